// Test support: the agent's HTTP/Socket.IO server run in-process on its own
// thread, and a Socket.IO listener that collects broadcast events.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/app.h"
#include "socketio/client.h"
#include "log/logger.h"

namespace velkor::testing {

class TestServer {
 public:
  // Serves the app on 127.0.0.1:port (0 picks a free port).
  explicit TestServer(web::App app, std::uint16_t port = 0);
  ~TestServer();
  std::uint16_t port() const { return port_; }
  log::Logger& logger() { return logger_; }
  // Runs f on the server's thread and waits for it.
  template <class F>
  auto on_server(F f) {
    std::promise<decltype(f())> p;
    asio::post(io_, [&] { p.set_value(f()); });
    return p.get_future().get();
  }

 private:
  asio::io_context io_;
  log::Logger logger_{"TestServer"};
  std::unique_ptr<web::AgentServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Connects to the main namespace (optionally with auth) and records every
// event it receives as [name, payload...].
class Listener {
 public:
  Listener(std::uint16_t port, nlohmann::json auth = nullptr);
  ~Listener();
  void emit(const std::string& event, const nlohmann::json& payload);
  // Waits until at least n events have arrived; returns what has arrived.
  std::vector<nlohmann::json> wait_for(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<nlohmann::json> events();

 private:
  asio::io_context io_;
  std::unique_ptr<socketio::Client> client_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool connected_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace velkor::testing
