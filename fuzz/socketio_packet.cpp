// Engine.IO / Socket.IO packets from a client, as the server's polling
// transport takes them: a fresh server per input, two clients that made the
// handshake (the second connected to the main namespace, so that relayed
// events reach it), and the input as the body of the first client's POST,
// packets separated by 0x1E as Engine.IO 4 sends them: CONNECT with its
// auth payload, EVENT with its arguments and acknowledgement id, namespaces,
// pings, closes. Then both clients poll, so whatever was queued for them is
// written out.
//
// The first byte chooses the server's set-up: bit 0 an authorization check
// for clients without the log token (it accepts an auth payload holding a
// "login"), bit 1 a log token ("fuzz-token") or none.
#include <cstdlib>
#include <list>
#include <optional>
#include <string>

#include "core/asio.h"
#include "fuzz_input.h"
#include "log/logger.h"
#include "socketio/client.h"
#include "socketio/server.h"

namespace {

using namespace velkor;

web::Request polling(http::verb method, const std::string& sid, std::string body = {}) {
  web::Request r;
  r.raw.method(method);
  r.raw.target("/socket.io/");
  r.raw.body() = std::move(body);
  r.path = "/socket.io/";
  r.query = {{"EIO", "4"}, {"transport", "polling"}};
  if (!sid.empty()) r.query["sid"] = sid;
  r.remote = "127.0.0.1";
  return r;
}

// The sid of an open packet: 0{"sid":"...",...}.
std::string sid_of(const web::Response& open) {
  if (open.body.empty() || open.body[0] != '0') std::abort();
  auto value = nlohmann::json::parse(open.body.substr(1));
  return value.at("sid").get<std::string>();
}

// Outside the extern "C" function: g++ 12 names the coroutine lambdas of
// such a function alike and the assembler refuses the second.
void serve_packets(const std::uint8_t* data, std::size_t size) {
  static log::Logger logger("fuzz");
  if (size == 0) return;
  const std::uint8_t setup = data[0];
  std::string body(fuzz::as_text(data + 1, size - 1));
  try {
    socketio::parse_address(body);
  } catch (const std::invalid_argument&) {
  }

  // Requests and answers outlive the event loop: a poll left waiting still
  // refers to its request when the loop is torn down.
  struct Exchange {
    web::Request request;
    std::optional<web::Response> answer;
  };
  std::list<Exchange> exchanges;
  asio::io_context io;
  socketio::ServerOptions options;
  if (setup & 1)
    options.authorize = [](nlohmann::json auth, std::string) -> awaitable<bool> {
      co_return auth.is_object() && auth.contains("login");
    };
  socketio::Server server(io.get_executor(), logger, (setup & 2) ? "fuzz-token" : "", options);

  auto exchange = [&](web::Request request) -> std::optional<web::Response>& {
    Exchange& x = exchanges.emplace_back(Exchange{std::move(request), std::nullopt});
    asio::co_spawn(
        io,
        [&x, &server]() -> awaitable<void> { x.answer = co_await server.handle_polling(x.request); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.poll();  // a poll with nothing to send waits: leave it waiting
    return x.answer;
  };

  auto& open_a = exchange(polling(http::verb::get, ""));
  auto& open_b = exchange(polling(http::verb::get, ""));
  if (!open_a || !open_b) std::abort();
  std::string a = sid_of(*open_a), b = sid_of(*open_b);
  exchange(polling(http::verb::post, b, "40"));
  auto& posted = exchange(polling(http::verb::post, a, body));
  if (!posted) std::abort();  // a POST is answered at once
  exchange(polling(http::verb::get, a));
  exchange(polling(http::verb::get, b));
  io.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serve_packets(data, size);
  return 0;
}
