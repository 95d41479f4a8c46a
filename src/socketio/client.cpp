/*
 * Connects to a Socket.IO server over a WebSocket and exchanges text packets with it. The
 * connection is built in a fixed order: TCP, WebSocket handshake, Engine.IO open packet, then the
 * namespace CONNECT and its answer. After that the caller drives the link by reading packets and
 * answering pings itself. Reads share one buffer, so they must not overlap.
 */
#include "socketio/client.h"

#include <charconv>
#include <stdexcept>

namespace velkor::socketio {

Address parse_address(const std::string& text) {
  constexpr std::string_view kScheme = "http://";
  std::string_view s(text);
  if (s.substr(0, kScheme.size()) != kScheme)
    throw std::invalid_argument("unsupported Socket.IO address: " + text);
  s.remove_prefix(kScheme.size());
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  Address a;
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    a.host = std::string(s);
  } else {
    a.host = std::string(s.substr(0, colon));
    auto digits = s.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The port is parsed into a wider type so that 65536 is refused here instead of wrapping to 0
    // in the cast. Comparing the end pointer refuses trailing text such as "80x".
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
      throw std::invalid_argument("bad port in Socket.IO address: " + text);
    a.port = static_cast<std::uint16_t>(port);
  }
  if (a.host.empty()) throw std::invalid_argument("no host in Socket.IO address: " + text);
  return a;
}

// For example, event "test" with payload {"a":1} gives 42["test",{"a":1}].
std::string event_packet(const std::string& event, const nlohmann::json& payload) {
  nlohmann::json args = nlohmann::json::array();
  args.push_back(event);
  args.push_back(payload);
  return "42" + args.dump();
}

Client::Client(asio::any_io_executor executor) : ws_(std::move(executor)) {}

awaitable<void> Client::connect(const Address& address, const nlohmann::json& auth,
                                std::chrono::steady_clock::duration timeout) {
  auto& stream = beast::get_lowest_layer(ws_);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto endpoints =
      co_await resolver.async_resolve(address.host, std::to_string(address.port), use_awaitable);
  stream.expires_after(timeout);
  co_await stream.async_connect(endpoints, use_awaitable);
  // The WebSocket layer has its own timeouts, set below, and the TCP stream's timer must not run
  // alongside them.
  stream.expires_never();

  websocket::stream_base::timeout opts{};
  opts.handshake_timeout = timeout;
  opts.idle_timeout = websocket::stream_base::none();
  opts.keep_alive_pings = false;
  ws_.set_option(opts);
  ws_.text(true);
  std::string host = address.host + ":" + std::to_string(address.port);
  co_await ws_.async_handshake(host, "/socket.io/?EIO=4&transport=websocket", use_awaitable);

  // The whole exchange up to the namespace answer is bounded by the timeout.
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(timeout);
  // Cancelling the socket makes the pending read or write throw out of connect(). When the timer
  // itself is cancelled, ec is set and the socket is left alone.
  deadline.async_wait([this](beast::error_code ec) {
    if (!ec) beast::get_lowest_layer(ws_).cancel();
  });
  std::string open = co_await read_packet();
  if (open.empty() || open[0] != '0') throw std::runtime_error("no Engine.IO open packet");
  const std::string connect_packet = "40" + (auth.is_null() ? std::string() : auth.dump());
  co_await write_packet(connect_packet);
  // Pings and other packets may arrive before the namespace answer, so pings are answered and
  // unrelated packets skipped.
  for (;;) {
    std::string packet = co_await read_packet();
    if (packet == "2") {
      const std::string pong = "3";
      co_await write_packet(pong);
      continue;
    }
    // 40{"sid":"abc"} sets sid_ to "abc". An answer without a readable sid still counts as
    // connected and leaves sid_ unchanged.
    if (packet.rfind("40", 0) == 0) {
      auto body = nlohmann::json::parse(packet.substr(2), nullptr, false);
      if (body.is_object() && body.contains("sid") && body["sid"].is_string())
        sid_ = body["sid"].get<std::string>();
      break;
    }
    if (packet.rfind("44", 0) == 0) throw std::runtime_error("connection refused: " + packet);
  }
  deadline.cancel();
}

awaitable<std::string> Client::read_packet() {
  buffer_.clear();
  co_await ws_.async_read(buffer_, use_awaitable);
  co_return beast::buffers_to_string(buffer_.data());
}

// The buffer only points at the packet's bytes, so the string must live until the write has
// finished.
awaitable<void> Client::write_packet(const std::string& packet) {
  co_await ws_.async_write(asio::buffer(packet), use_awaitable);
}

awaitable<void> Client::emit(const std::string& event, const nlohmann::json& payload) {
  co_await write_packet(event_packet(event, payload));
}

awaitable<void> Client::disconnect() {
  try {
    if (ws_.is_open()) {
      const std::string disconnect_packet = "41";
      co_await write_packet(disconnect_packet);
      co_await ws_.async_close(websocket::close_code::normal, use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

// Closes the socket with no closing handshake, so pending operations end with an error. Use
// disconnect() for an orderly end.
void Client::cancel() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace velkor::socketio
