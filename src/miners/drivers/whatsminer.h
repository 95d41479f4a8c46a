// Whatsminer (btminer) over its own dialect of the cgminer API on 4028:
// requests carry "cmd" instead of "command", joins are not understood, so
// a reading sends its five reports on five connections at once. Control
// commands need the vendor's encrypted token exchange, which the agent does
// not speak: every command fails with MinerApiError naming the make.
//
// A handle is used from one coroutine at a time on the caller's executor;
// the parse function is pure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "miners/driver.h"

namespace velkor::miners {

// Throws MinerApiError when the reply refuses: STATUS as a list, an object,
// or (btminer's `status` and its refusals) a bare letter beside the Code.
void check_whatsminer_status(const nlohmann::json& reply);

// {"cmd": cmd} on its own connection, checked.
awaitable<nlohmann::json> whatsminer_command(const RpcTarget& target, const std::string& cmd);

struct WhatsminerReplies {
  nlohmann::json summary, pools, edevs, devdetails, status;
};
// The reading without its ip and finishing figures.
MinerReading whatsminer_reading(const WhatsminerReplies& replies);

class WhatsminerHandle : public MinerHandle {
 public:
  WhatsminerHandle(std::string ip, AccessOptions options)
      : MinerHandle(std::move(ip), std::move(options)) {}

  std::string make() const override { return "Whatsminer"; }
  std::string firmware() const override { return "Stock"; }
  awaitable<MinerReading> read() override;
  awaitable<bool> is_mining() override;
  awaitable<bool> is_sleeping() override;
  awaitable<void> stop_mining() override;
  awaitable<void> resume_mining() override;
  awaitable<void> reboot() override;
  awaitable<void> fault_light(bool on) override;

 private:
  MinerApiError unsupported(const std::string& action) const;
};

}  // namespace velkor::miners
