// Test support: a stand-in for an outside HTTP endpoint that the agent calls
// (release information, bot APIs), served on 127.0.0.1 from a thread of its
// own. Every request gets the reply set last; what was asked is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.h"

namespace velkor::testing {

class StubHttpServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // a slow endpoint: wait this long before answering
  };
  struct Received {
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;  // of the request
    unsigned answered = 0;     // the status it was given
  };

  StubHttpServer();
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><target>"
  std::string url(const std::string& target) const;
  void set_reply(Reply reply);
  std::vector<Received> received() const;

 private:
  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Reply reply_;
  std::vector<Received> received_;
  std::thread thread_;
};

}  // namespace velkor::testing
