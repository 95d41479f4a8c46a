// Any cgminer-speaking device that detection knows by no firmware of its
// own (Hiveon and other custom Antminer firmware): read over the
// standard reports on 4028; commands fail with MinerApiError naming the
// make and firmware. Also the helpers the other cgminer drivers in this
// directory share: running a reading's requests at the same time, the
// `version` element, and the refusal of an unsupported command.
//
// Handles are used from one coroutine at a time on the caller's executor;
// the parse functions are pure.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "miners/driver.h"

namespace velkor::miners {

// Runs every task at once on the caller's executor and waits for all of
// them; the first failure (in the order failures happen) is rethrown once
// all have ended, so no task outlives the caller's frame.
awaitable<void> run_all(std::vector<std::function<awaitable<void>()>> tasks);

// The VERSION element of a `version` reply (the envelope, or the element
// itself); null when there is none.
const nlohmann::json& version_element(const nlohmann::json& version);
JsonView version_element(JsonView version);

// The MinerApiError a command that this firmware cannot carry out throws:
// "<ip>: <make> (<firmware>): <action> is not supported (<why>)".
MinerApiError unsupported_command(const std::string& ip, const std::string& make,
                                  const std::string& firmware, const std::string& action,
                                  const std::string& why);

// Make, firmware and model as a `version` reply names them.
struct CgminerIdentity {
  std::string make = "Unknown", firmware = "Unknown";
  std::optional<std::string> model;
};
// `Json` is a tree or a JsonView.
template <class Json>
CgminerIdentity cgminer_identity(const Json& version);

// Boards from a DEVS list in the miner's order (slot = position from 0):
// rate from "MHS 5s" (or "MHS av"), "Temperature", and active when the
// board says "Alive" and hashes.
std::vector<BoardFigure> devs_boards(JsonView devs_envelope);

// The replies of a reading made of reports asked on 4028 beside the
// `version` detection found (LuxOS, Avalon, any other cgminer), parsed
// (trees) or read in place (views).
template <class Json>
struct BasicCgminerReports {
  Json version;                     // envelope from detection
  std::map<std::string, Json> rpc;  // the reports' envelopes, by command
};
using CgminerReports = BasicCgminerReports<nlohmann::json>;
using CgminerReportViews = BasicCgminerReports<JsonView>;
// A reading without its ip and finishing figures.
using CgminerReading = MinerReading (*)(const CgminerReportViews&);

// `reading` of trees, read as the replies would be, in place.
MinerReading reading_of_trees(const CgminerReports& trees, CgminerReading reading);

// Asks `commands` (kept as rpc_reports_kept keeps them) and builds `reading`
// from them and the `version` text in place: the reading of the miner at
// `ip`, finished.
awaitable<BoxedReading> read_reports(RpcTarget target, std::vector<std::string> commands,
                                     const std::string& version, CgminerReading reading,
                                     std::string ip);

// "summary", "pools", "devs".
using GenericCgminerReplies = CgminerReports;
using GenericCgminerReplyViews = CgminerReportViews;
// The reading without its ip and finishing figures. The trees are read as
// the replies would be, in place.
MinerReading generic_cgminer_reading(const GenericCgminerReplyViews& replies);
MinerReading generic_cgminer_reading(const GenericCgminerReplies& replies);

class GenericCgminerHandle : public MinerHandle {
 public:
  GenericCgminerHandle(std::string ip, AccessOptions options, std::string version);

  std::string make() const override { return identity_.make; }
  std::string firmware() const override { return identity_.firmware; }
  awaitable<BoxedReading> read() override;
  awaitable<bool> is_mining() override;
  // No firmware here reports a sleep state we could read: false.
  awaitable<bool> is_sleeping() override;
  awaitable<void> stop_mining() override;
  awaitable<void> resume_mining() override;
  awaitable<void> reboot() override;
  awaitable<void> fault_light(bool on) override;

 private:
  MinerApiError unsupported(const std::string& action) const;

  std::string version_;  // the `version` reply as its text
  CgminerIdentity identity_;
};

}  // namespace velkor::miners
