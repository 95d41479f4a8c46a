// A small Socket.IO client (protocol 5 over Engine.IO 4, WebSocket transport
// only) for the agent's own processes. It connects to the main namespace and
// exchanges raw Engine.IO packets; the owner answers pings.
//
// Threading: use from one strand. At most one read and one write may be in
// flight at a time.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/asio.h"

namespace velkor::socketio {

struct Address {
  std::string host;
  std::uint16_t port = 80;
};

// Parses "http://host:port" (or "http://host", port 80). Throws
// std::invalid_argument for anything else.
Address parse_address(const std::string& text);

class Client {
 public:
  explicit Client(asio::any_io_executor executor);

  // Opens the WebSocket, reads the Engine.IO open packet and connects to the
  // main namespace with the auth payload. Throws on failure or timeout.
  awaitable<void> connect(const Address& address, const nlohmann::json& auth,
                          std::chrono::steady_clock::duration timeout);
  // Next Engine.IO packet as text ("2" ping, "42[...]" event, ...).
  awaitable<std::string> read_packet();
  awaitable<void> write_packet(const std::string& packet);
  awaitable<void> emit(const std::string& event, const nlohmann::json& payload);
  // Sends the namespace DISCONNECT and closes the WebSocket; never throws.
  awaitable<void> disconnect();
  void cancel();
  const std::string& sid() const { return sid_; }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string sid_;
};

// Builds the text of an EVENT packet for the main namespace.
std::string event_packet(const std::string& event, const nlohmann::json& payload);

}  // namespace velkor::socketio
