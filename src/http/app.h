// The server process: the application (routes, UI bundle, Socket.IO) and its
// entry routine.
#pragma once

#include <memory>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "socketio/server.h"

namespace velkor::log {
class Logger;
}

namespace velkor::web {

// Registers the API route groups, in the order of the route map.
void register_blueprints(Router& router);

struct App {
  Router router;
  std::string secret_key;  // signing secret; nothing is signed yet
  HttpOptions http;
  socketio::ServerOptions socketio;
};

// Builds the application once at start; logs when it is complete.
App create_app(log::Logger& logger);

// The application bound to an io_context: HTTP and Socket.IO on one port.
class AgentServer {
 public:
  AgentServer(asio::io_context& io, App app, log::Logger& logger);
  void listen(const tcp::endpoint& endpoint) { http_.listen(endpoint); }
  std::uint16_t port() const { return http_.port(); }
  socketio::Server& socketio() { return socketio_; }

 private:
  App app_;
  socketio::Server socketio_;
  HttpServer http_;
};

// Entry routine of the "HTTP_SocketIO_Server" process. Returns the exit status
// (1 when the port cannot be opened); otherwise serves until terminated.
int run_socketio_server();

}  // namespace velkor::web
