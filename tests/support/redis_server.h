// Test support: a real redis-server (from PATH) on a free loopback port with a
// temporary working folder and no persistence (see ServerProcess).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/server_process.h"

namespace velkor::testing {

class RedisServer : public ServerProcess {
 public:
  // Starts the server and waits until it answers PING. Starting it again
  // after stop() gives an empty server.
  RedisServer();

  // VELKOR_REDIS_HOST / VELKOR_REDIS_PORT pointing at this server.
  std::map<std::string, std::string> env() const;

 protected:
  std::vector<std::string> command() override;
  bool ready() const override;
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
