// Test support: a real mosquitto broker (from /usr/sbin or PATH) on a free
// loopback port with a temporary config file, anonymous clients allowed and
// no persistence (see ServerProcess).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace velkor::testing {

class MosquittoServer : public ServerProcess {
 public:
  // Picks a free port; starts the broker and waits until it takes
  // connections unless `start_now` is false (then start() does).
  explicit MosquittoServer(bool start_now = true);

  // VELKOR_MQTT_PORT pointing at this broker.
  std::map<std::string, std::string> env() const;

 protected:
  std::vector<std::string> command() override;
  bool ready() const override;
};

}  // namespace velkor::testing
