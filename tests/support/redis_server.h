// Test support: a real redis-server (from PATH) on a free loopback port with a
// temporary working folder, no persistence, owned by the test that starts it.
// Not thread-safe; use from the test's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/process.h"

namespace velkor::testing {

class RedisServer {
 public:
  // Starts the server and waits until it answers PING.
  RedisServer();
  ~RedisServer();  // kills the server if still running
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // Starts again on the same port after stop(); the data is gone.
  void start();
  void stop();
  // SIGSTOP / SIGCONT: the port still accepts connections, nobody answers.
  void pause();
  void resume();
  std::string log() const;
  // VELKOR_REDIS_HOST / VELKOR_REDIS_PORT pointing at this server.
  std::map<std::string, std::string> env() const;

 private:
  void spawn();
  bool wait_ready();

  TempDir dir_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// Sets environment variables for its lifetime, restoring the previous values.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velkor::testing
