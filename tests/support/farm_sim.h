// Test support: the farm simulator (build/farm-sim) as a child process, with
// its control interface. The constructor returns once every miner listens;
// the destructor stops the process. Miners answer on 127.x.y.z addresses with
// the default ports (4028 and 80), so tests that run side by side pick
// distinct address blocks through `first`.
//
// Not thread-safe; the control calls block (each is one HTTP exchange).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace velkor::testing {

struct FarmSimOptions {
  int count = 5;
  std::string first = "127.0.1.1";
  std::string mix;      // "stock,vnish,..."; empty: all five makes
  std::string latency;  // "MIN-MAX" milliseconds; empty: none
  std::string password;
  // Further command-line arguments, e.g. {"--reboot-ms", "500"}. Outliers are
  // off unless these switch them on.
  std::vector<std::string> extra_args;
};

class FarmSim {
 public:
  explicit FarmSim(FarmSimOptions options = {});
  ~FarmSim();
  FarmSim(const FarmSim&) = delete;
  FarmSim& operator=(const FarmSim&) = delete;

  std::uint16_t control_port() const { return port_; }
  Process& process() { return *process_; }

  // GET /miners, GET /miners/<ip>, POST /miners/<ip>; throw std::runtime_error
  // unless the answer is 200.
  nlohmann::json miners();
  nlohmann::json miner(const std::string& ip);
  nlohmann::json set(const std::string& ip, const nlohmann::json& changes);
  // Any control exchange, whatever its status.
  HttpReply control(http::verb verb, const std::string& target, const std::string& body = "");

  // Stops the simulator (SIGTERM, then SIGKILL); returns its exit status.
  std::optional<int> stop();

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool stopped_ = false;
};

}  // namespace velkor::testing
