// LuxOS on Antminer hardware: everything over its cgminer-compatible API on
// 4028. Reports are joined; identity, the red LED and the curtailment state
// come from `config`. Commands need a session: the miner allows one at a
// time, so a live session of someone else is reported, never taken over,
// and ours is always ended (`logoff`) except after a whole-device reboot.
//
// A handle is used from one coroutine at a time on the caller's executor;
// the parse function is pure.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "miners/driver.h"
#include "miners/drivers/generic_cgminer.h"

namespace velkor::miners {

// "summary", "pools", ..., "config".
using LuxosReplies = CgminerReports;
using LuxosReplyViews = CgminerReportViews;
// The reading without its ip and finishing figures. The trees are read as
// the replies would be, in place.
MinerReading luxos_reading(const LuxosReplyViews& replies);
MinerReading luxos_reading(const LuxosReplies& replies);

class LuxosHandle : public MinerHandle {
 public:
  LuxosHandle(std::string ip, AccessOptions options, std::string version);

  std::string make() const override { return "Antminer"; }
  std::string firmware() const override { return "LuxOS"; }
  awaitable<BoxedReading> read() override;
  awaitable<bool> is_mining() override;
  awaitable<bool> is_sleeping() override;
  awaitable<void> stop_mining() override;
  awaitable<void> resume_mining() override;
  awaitable<void> reboot() override;
  awaitable<void> fault_light(bool on) override;

 private:
  // logon, the command with "<sid>" + suffix as its parameter, then logoff
  // unless `end_session` is false (the unit is going away). Literals only.
  awaitable<void> in_session(const char* command, const char* suffix, bool end_session);

  std::string version_;  // the `version` reply as its text
};

}  // namespace velkor::miners
