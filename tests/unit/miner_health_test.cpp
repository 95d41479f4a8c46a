// The health rules by a table of readings: each case changes a healthy
// record and names the status and the finding codes it must give.
#include <gtest/gtest.h>

#include <functional>

#include "miners/health.h"

namespace velkor::miners {
namespace {

// A record that passes the rules: the rate equals the expected one and the counts of boards, chips
// and fans match. Each call returns a new record, so a change made for one case cannot reach the
// next.
MinerDataModel healthy() {
  MinerDataModel r;
  r.ip = "10.0.0.5";
  r.mac = "AA:BB:CC:DD:EE:FF";
  r.fw_ver = "2024.1";
  r.hashrate = 100e12;
  r.expected_hashrate = 100e12;
  r.expected_hashboards = 3;
  r.hashboards = {HashboardData{.slot = 0}, HashboardData{.slot = 1}, HashboardData{.slot = 2}};
  r.expected_chips = 300;
  r.total_chips = 300;
  r.expected_fans = 4;
  r.fans = std::vector<FanData>(4);
  r.pools = {PoolData{.url = "stratum+tcp://pool:3333"}};
  return r;
}

std::vector<std::string> codes(MinerStatusAnalyzer& a) {
  std::vector<std::string> out;
  for (const auto& f : a.errors()) out.push_back(f.code ? code_value(*f.code) : "<none>");
  return out;
}

TEST(MinerStatusAnalyzer, StatusAndFindingsByCase) {
  using S = MinerStatus;
  using Codes = std::vector<std::string>;
  struct Case {
    const char* name;
    // Takes the record by reference and spoils it in place before the analyzer sees it.
    std::function<void(MinerDataModel&)> change;
    S status;
    Codes found;
  };
  // The expected rate is 100e12, so 40e12 is 40 %. Below half is an error, from half up to but not
  // including 80 % a warning, and from 80 % there is no finding.
  const Case cases[] = {
      {"healthy", [](auto&) {}, S::STABLE, {}},
      {"hash rate absent", [](auto& r) { r.hashrate.reset(); }, S::ERROR, {"HASHRATE_ZERO"}},
      {"40 %", [](auto& r) { r.hashrate = 40e12; }, S::ERROR, {"HASHRATE_MAX_LOW"}},
      {"exactly half", [](auto& r) { r.hashrate = 50e12; }, S::WARNING, {"HASHRATE_LOW"}},
      {"70 %", [](auto& r) { r.hashrate = 70e12; }, S::WARNING, {"HASHRATE_LOW"}},
      {"exactly 80 %", [](auto& r) { r.hashrate = 80e12; }, S::STABLE, {}},
      {"no expected hash rate",
       [](auto& r) {
         // An expected rate of zero gives nothing to compare with. The rate of 1.0 keeps the rule
         // for a zero rate out of this case.
         r.expected_hashrate = 0.0;
         r.hashrate = 1.0;
       },
       S::STABLE,
       {}},
      {"asleep, no hash rate, no pools",
       [](auto& r) {
         // Sleep excuses the missing hash rate but not the empty pools. That finding is listed,
         // yet the status remains SLEEP.
         r.is_sleep = true;
         r.hashrate = 0.0;
         r.pools.clear();
       },
       S::SLEEP,
       {"POOLS_EMPTY"}},
      {"asleep at 70 %",
       [](auto& r) {
         // The same rate gives HASHRATE_LOW when the unit is awake.
         r.is_sleep = true;
         r.hashrate = 70e12;
       },
       S::SLEEP,
       {}},
      {"three fans of four", [](auto& r) { r.fans.pop_back(); }, S::ERROR, {"FANS_MISSING"}},
      {"fans not expected",
       [](auto& r) {
         // Without an expected count, an empty fan list is no finding.
         r.expected_fans.reset();
         r.fans.clear();
       },
       S::STABLE,
       {}},
      {"a board missing",
       [](auto& r) { r.hashboards.pop_back(); },
       S::ERROR,
       {"HASHBOARDS_MISSING"}},
      {"a board flagged missing still counts",
       [](auto& r) { r.hashboards[2].missing = true; },
       S::STABLE,
       {}},
      {"chips absent", [](auto& r) { r.total_chips.reset(); }, S::ERROR, {"CHIPS_MISSING"}},
      {"no MAC, no firmware, no address",
       [](auto& r) {
         // An empty text counts as missing, just like an absent value.
         r.mac = "";
         r.fw_ver.reset();
         r.ip = "";
       },
       S::ERROR,
       {"MAC_MISSING", "FIRMWARE_MISSING", "IP_MISSING"}},
      {"error rules in order, no warning after an error",
       [](auto& r) {
         // 10 % is also below the warning limit, but the error alone is reported.
         r.hashrate = 10e12;
         r.pools.clear();
         r.fans.clear();
       },
       S::ERROR,
       {"HASHRATE_MAX_LOW", "POOLS_EMPTY", "FANS_MISSING"}},
      {"processing without findings", [](auto& r) { r.status = S::PROCESSING; }, S::PROCESSING, {}},
      {"processing with an error",
       [](auto& r) {
         // PROCESSING stays while there are no findings; the missing MAC turns it into ERROR.
         r.status = S::PROCESSING;
         r.mac.reset();
       },
       S::ERROR,
       {"MAC_MISSING"}},
      {"offline whatever it holds",
       [](auto& r) {
         // OFFLINE skips the rules: the absent rate and the empty pools would otherwise give two
         // findings.
         r.status = S::OFFLINE;
         r.hashrate.reset();
         r.pools.clear();
       },
       S::OFFLINE,
       {}},
      {"faults the miner reported",
       [](auto& r) {
         // A reported code is kept when it names a known one. "E05" does not, and the third fault
         // has none, so both become findings without a code.
         r.errors = {ErrorData{.error_message = "fan lost", .error_code = "FANS_MISSING"},
                     ErrorData{.error_message = "E05 board", .error_code = "E05"},
                     ErrorData{.error_message = "no code"}};
       },
       S::ERROR,
       {"FANS_MISSING", "<none>", "<none>"}},
  };
  for (const auto& c : cases) {
    MinerDataModel r = healthy();
    c.change(r);
    MinerStatusAnalyzer analyzer(r);
    EXPECT_EQ(analyzer.status(), c.status) << c.name;
    // Read after status() here; the next test calls errors() first.
    EXPECT_EQ(codes(analyzer), c.found) << c.name;
  }
}

TEST(MinerStatusAnalyzer, FindingsCarryTheirMessageAndLevel) {
  MinerDataModel r = healthy();
  r.hashrate = 70e12;
  MinerStatusAnalyzer analyzer(r);
  ASSERT_EQ(analyzer.errors().size(), 1u) << "errors() judges the record when status() has not";
  const ErrorInfo& f = analyzer.errors()[0];
  EXPECT_EQ(f.message, "Hashrate менее 80% от ожидаемого");
  EXPECT_EQ(f.level, ErrorLevel::WARNING);
  // The conversion turns the code into its name and the level into small letters.
  EXPECT_EQ(to_error_data(f), (ErrorData{.error_message = "Hashrate менее 80% от ожидаемого",
                                         .error_code = "HASHRATE_LOW",
                                         .error_severity = "warning"}));
  EXPECT_STREQ(error_message(ErrorCode::POOLS_EMPTY), "Пулы не настроены (должен быть хотя бы 1)");
  // No case in the table gives this code, so its severity is looked up directly.
  EXPECT_EQ(error_severity(ErrorCode::WATTAGE_OVER_LIMIT), ErrorLevel::WARNING);
  EXPECT_EQ(code_from_value("IP_MISSING"), ErrorCode::IP_MISSING);
}

}  // namespace
}  // namespace velkor::miners
