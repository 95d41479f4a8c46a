// Test support: a real mosquitto broker (from /usr/sbin or PATH) on a free
// loopback port with a temporary config file, anonymous clients allowed and
// no persistence, owned by the test that starts it. stop() kills it like a
// crash and start() brings it back on the same port. Not thread-safe; use
// from the test's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "support/process.h"

namespace velkor::testing {

class MosquittoServer {
 public:
  // Picks a free port; starts the broker and waits until it takes
  // connections unless `start_now` is false (then start() does).
  explicit MosquittoServer(bool start_now = true);
  ~MosquittoServer();  // kills the broker if still running
  MosquittoServer(const MosquittoServer&) = delete;
  MosquittoServer& operator=(const MosquittoServer&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }
  void start();
  // SIGKILL: the clients see the connection drop, nothing is said goodbye.
  void stop();
  std::string log() const;
  // VELKOR_MQTT_PORT pointing at this broker.
  std::map<std::string, std::string> env() const;

 private:
  void spawn();
  bool wait_ready();

  TempDir dir_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velkor::testing
