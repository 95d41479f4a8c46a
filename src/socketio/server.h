// The Socket.IO endpoint of the agent's server: Engine.IO 4 (HTTP
// long-polling, WebSocket, upgrade from polling) and Socket.IO 5 on the main
// namespace, with the events "test", "logs" and "disconnect".
//
// "test" is relayed from any client. "logs" is relayed only from clients that
// presented the agent's log token in their CONNECT auth payload, so a browser
// cannot inject lines into the operators' live log.
//
// Every client has a bounded send queue and at most one write in flight; when
// a slow client's queue is full its oldest messages are dropped, so one slow
// browser neither stalls the others nor grows memory.
//
// Threading: everything runs on the one thread of the server's io_context.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/message.h"
#include "core/asio.h"

namespace velkor::log {
class Logger;
}

namespace velkor::socketio {

struct ServerOptions {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::chrono::milliseconds upgrade_timeout{10000};
  std::size_t max_payload = 1000000;
  // Bytes queued for one client before its oldest messages are dropped:
  // room for a burst of some 30,000 log lines.
  std::size_t send_queue_bytes = 4 << 20;
  std::size_t max_sessions = 1000;
  // Decides a CONNECT from a client without the log token, given its auth
  // payload and address. None: every client may connect.
  std::function<awaitable<bool>(nlohmann::json auth, std::string address)> authorize;
};

struct Session;

class Server {
 public:
  Server(asio::any_io_executor executor, log::Logger& logger, std::string log_token,
         ServerOptions options = {});
  ~Server();

  static bool is_endpoint(const std::string& path) { return path.rfind("/socket.io/", 0) == 0; }

  // A polling request (handshake, GET or POST). May wait for packets.
  awaitable<web::Response> handle_polling(web::Request& request);
  // A WebSocket upgrade request; serves the connection until it ends.
  awaitable<void> handle_websocket(beast::tcp_stream stream, web::RawRequest request,
                                   std::map<std::string, std::string> query, std::string remote);

  const ServerOptions& options() const { return options_; }
  std::size_t session_count() const { return sessions_.size(); }
  std::size_t connected_count() const { return connected_.size(); }

 private:
  friend struct Session;
  std::shared_ptr<Session> create_session(bool websocket, const std::string& remote);
  awaitable<void> authorize_connect(std::shared_ptr<Session> session, nlohmann::json auth);
  void accept_connect(const std::shared_ptr<Session>& session);
  std::string open_packet(const Session& session) const;
  void on_packet(const std::shared_ptr<Session>& session, std::string_view packet);
  void on_socketio(const std::shared_ptr<Session>& session, std::string_view packet);
  void broadcast(const std::string& packet);
  void close_session(const std::shared_ptr<Session>& session);
  awaitable<void> ping_loop(std::shared_ptr<Session> session);
  awaitable<void> ws_write_loop(std::shared_ptr<Session> session);
  awaitable<void> ws_read_loop(std::shared_ptr<Session> session);
  static web::Response error_answer(int code, const std::string& message);

  asio::any_io_executor executor_;
  log::Logger& logger_;
  std::string log_token_;
  ServerOptions options_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> connected_;  // in order of connection
};

}  // namespace velkor::socketio
