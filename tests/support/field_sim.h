// Test support: the field simulator (build/field-sim) as a child process,
// with its control interface. The constructor returns once the control
// interface answers and, unless told otherwise, the simulator is connected
// to its broker; the destructor stops the process.
//
// Not thread-safe; the control calls block (each is one HTTP exchange).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace velkor::testing {

struct FieldSimOptions {
  std::uint16_t broker_port = 0;  // on 127.0.0.1
  int per_kind = 0;
  std::string prefix;  // for per_kind; empty: the simulator's default
  // "KIND:TOPIC[:BASE[:NOISE]]" each.
  std::vector<std::string> sensors;
  double rate = 1.0;
  bool stopped = false;  // every sensor starts stopped
  int drives = 0;        // generated drives, each with its controller, under prefix
  int meters = 0;        // generated meters under prefix
  double state_rate = 0;  // equipment state reports per second; 0: the simulator's default
  bool wait_connected = true;
  // Further command-line arguments, e.g. {"--seed", "7"}.
  std::vector<std::string> extra_args;
};

class FieldSim {
 public:
  explicit FieldSim(FieldSimOptions options);
  ~FieldSim();
  FieldSim(const FieldSim&) = delete;
  FieldSim& operator=(const FieldSim&) = delete;

  std::uint16_t control_port() const { return port_; }
  Process& process() { return *process_; }

  // The control routes; throw std::runtime_error unless the answer is 200.
  nlohmann::json status();                                                    // GET /status
  nlohmann::json sensors();                                                   // GET /sensors
  nlohmann::json sensor(const std::string& name);                             // GET /sensors/NAME
  nlohmann::json set(const std::string& name, const nlohmann::json& change);  // POST /sensors/NAME
  nlohmann::json set_all(const nlohmann::json& change);                       // POST /sensors
  nlohmann::json publish(const std::string& topic, const std::string& payload);  // POST /publish
  nlohmann::json burst(const nlohmann::json& request);                           // POST /burst
  // Equipment: kind is "drives", "controllers" or "meters".
  nlohmann::json equipment();                                            // GET /equipment
  nlohmann::json device(const std::string& kind, const std::string& name);  // GET /KIND/NAME
  nlohmann::json set_device(const std::string& kind, const std::string& name,
                            const nlohmann::json& change);  // POST /KIND/NAME
  // Any control exchange, whatever its status.
  HttpReply control(http::verb verb, const std::string& target, const std::string& body = "");

  // Polls GET /status until the simulator is connected, with its command
  // topics subscribed, and has made at least `connections` connections;
  // false after the timeout.
  bool wait_connected(int connections = 1, std::chrono::milliseconds timeout = 30s);

  // Stops the simulator (SIGTERM, then SIGKILL); returns its exit status.
  std::optional<int> stop();

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool stopped_ = false;
};

}  // namespace velkor::testing
