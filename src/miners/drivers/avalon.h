// Canaan Avalon units (cgminer with the Avalon driver) over the cgminer API
// on 4028. `version` names the product in PROD ("AvalonMiner 1246"); the
// extended statistics (`estats`) carry the unit's whole state in one text
// per controller module, "MM ID0", made of NAME[value] words: per-board
// hash rate (MGHS), temperatures (MTmax, MTavg), per-chip temperatures
// (PVT_T<n>), fans (Fan<n>), power (PS), the unit's own fault words (ECHU per
// board, ECMM for the controller), soft-off state, LED and working mode.
// Commands go through `ascset` on device 0: softoff/softon (sleep and
// resume), reboot, and led.
//
// A handle is used from one coroutine at a time on the caller's executor;
// the parse functions are pure.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "miners/driver.h"
#include "miners/drivers/generic_cgminer.h"

namespace velkor::miners {

// A board at or above this chip temperature (°C, MTmax) is reported as
// overheated.
inline constexpr std::int64_t kAvalonOverheatC = 95;

// The NAME[value] words of an "MM ID" text; a repeated name keeps its first
// value.
std::map<std::string, std::string> avalon_words(std::string_view text);

// The first "MM ID<n>" text of an estats/stats envelope (empty when none),
// a tree or a JsonView.
template <class Json>
std::string avalon_mm_text(const Json& stats_envelope);

// "summary", "pools", "estats".
using AvalonReplies = CgminerReports;
using AvalonReplyViews = CgminerReportViews;
// The reading without its ip and finishing figures. The trees are read as
// the replies would be, in place.
MinerReading avalon_reading(const AvalonReplyViews& replies);
MinerReading avalon_reading(const AvalonReplies& replies);

class AvalonHandle : public MinerHandle {
 public:
  AvalonHandle(std::string ip, AccessOptions options, std::string version)
      : MinerHandle(std::move(ip), std::move(options)), version_(std::move(version)) {}

  std::string make() const override { return "Avalon"; }
  std::string firmware() const override { return "Stock"; }
  awaitable<BoxedReading> read() override;
  awaitable<bool> is_mining() override;
  awaitable<bool> is_sleeping() override;
  awaitable<void> stop_mining() override;
  awaitable<void> resume_mining() override;
  awaitable<void> reboot() override;
  awaitable<void> fault_light(bool on) override;

 private:
  awaitable<void> ascset(std::string parameter);

  std::string version_;  // the `version` reply as its text
};

}  // namespace velkor::miners
