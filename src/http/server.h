// The agent's HTTP server: one coroutine per connection on one io_context,
// carrying the API routes, the UI bundle with its fallback page, CORS, and the
// Socket.IO endpoint on the same port.
//
// What a client can make the server hold is bounded: header and body sizes,
// the time to send a request, idle keep-alive connections, and the number of
// open connections.
//
// Threading: run the io_context on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.h"
#include "http/router.h"

namespace velkor::log {
class Logger;
}
namespace velkor::socketio {
class Server;
}

namespace velkor::web {

struct HttpOptions {
  std::size_t body_limit = 2 * 1024 * 1024;
  std::size_t header_limit = 16 * 1024;
  std::chrono::seconds read_timeout{30};  // to send a whole request, or take a response
  std::chrono::seconds idle_timeout{60};  // keep-alive connection without a request
  // Open connections, WebSocket sessions included; the agent takes every
  // descriptor the system allows at start, so this, not the descriptors,
  // is what bounds a crowd of clients.
  std::size_t max_connections = 4096;
  std::string ui_dir;
  // Checks a request for an API route before its handler runs; an answer
  // to send instead when it is refused. None: every route is open.
  std::function<awaitable<std::optional<Response>>(const Request&)> guard;
};

class HttpServer {
 public:
  HttpServer(asio::io_context& io, const Router& router, socketio::Server& socketio,
             log::Logger& logger, HttpOptions options);

  // Binds and starts accepting; throws boost::system::system_error when the
  // address cannot be bound.
  void listen(const tcp::endpoint& endpoint);
  std::uint16_t port() const;
  std::size_t connections() const { return *connections_; }

 private:
  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
  awaitable<Response> dispatch(Request& request);
  Response ui_page() const;

  asio::io_context& io_;
  const Router& router_;
  socketio::Server& socketio_;
  log::Logger& logger_;
  HttpOptions options_;
  tcp::acceptor acceptor_;
  // Shared with each connection, so a connection ended after the server
  // (when its event loop is torn down) never touches freed memory.
  std::shared_ptr<std::size_t> connections_ = std::make_shared<std::size_t>(0);
};

}  // namespace velkor::web
