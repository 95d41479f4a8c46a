// LuxOS readings from recorded replies: the board sections as Braiins OS
// writes them, and identity, the red LED and curtailment from `config`.
#include <gtest/gtest.h>

#include "miners/drivers/luxos.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

// Wraps a list of entries as one command's reply: a successful STATUS, the list under its section
// name, and the id. The same wrapping serves the version reply and those in rpc.
json envelope(const char* section, json list) {
  return json{{"STATUS", {{{"STATUS", "S"}, {"Code", 11}, {"Description", "LUXminer 2024.1.1"}}}},
              {section, std::move(list)},
              {"id", 1}};
}

// Builds the replies of one healthy three-board unit. The total rate mhs goes into the summary and
// a third of it to each board, so the two reports agree; red_led and curtail reach the config
// section as given.
LuxosReplies luxos_s19j(const char* red_led, const char* curtail, double mhs) {
  LuxosReplies r;
  r.version = envelope("VERSION", json::parse(
                                      R"([{"LUXminer":"2024.1.1.184523-6a2ff38","API":"3.7",
                                          "Type":"Antminer S19j Pro"}])"));
  // The outer braces make an array with one object, because a section holds a list even for a
  // single entry.
  json summary = {{{"Elapsed", 3600}, {"MHS 5s", mhs}, {"MHS av", mhs}}};
  r.rpc["summary"] = envelope("SUMMARY", summary);
  r.rpc["pools"] = envelope("POOLS", json::parse(R"([{"POOL":0,"URL":"stratum+tcp://p:3333",
      "Status":"Alive","Stratum Active":true,"User":"farm.l1"}])"));
  json devs = json::array();
  json details = json::array();
  json temps = json::array();
  for (int i = 0; i < 3; ++i) {
    devs.push_back({{"ASC", i},
                    {"ID", i},
                    {"Status", "Alive"},
                    {"MHS 5s", mhs / 3},
                    {"Nominal MHS", 34666000.0}});
    details.push_back({{"ID", i}, {"Model", "Antminer S19j Pro"}, {"Chips", 126}});
    // The readings rise with the board's ID, so a mix-up between boards would show: board 2 has 50
    // + 2 = 52 and 65 + 2 = 67.
    temps.push_back({{"ID", i}, {"Board", 50 + i}, {"Chip", 65 + i}});
  }
  r.rpc["devs"] = envelope("DEVS", devs);
  r.rpc["devdetails"] = envelope("DEVDETAILS", details);
  r.rpc["temps"] = envelope("TEMPS", temps);
  r.rpc["fans"] = envelope("FANS", json::parse(R"([{"ID":0,"RPM":5400},{"ID":1,"RPM":5460},
      {"ID":2,"RPM":5400},{"ID":3,"RPM":5520}])"));
  r.rpc["config"] = envelope("CONFIG", json{{{"ASC Count", 3},
                                             {"Hostname", "luxos-miner"},
                                             {"MACAddr", "02-AA-BB-CC-DD-01"},
                                             {"RedLed", red_led},
                                             {"CurtailMode", curtail},
                                             {"Model", "Antminer S19j Pro"}}});
  return r;
}

TEST(LuxosReading, MapsReportsAndConfig) {
  MinerReading r = luxos_reading(luxos_s19j("off", "None", 104000000.0));
  EXPECT_EQ(r.make, "Antminer");
  EXPECT_EQ(r.firmware, "LuxOS");
  EXPECT_EQ(r.model, "S19j Pro");
  EXPECT_EQ(r.fw_ver, "2024.1.1.184523-6a2ff38");
  EXPECT_EQ(r.api_ver, "3.7");
  // The reply writes the MAC with dashes and capitals; the reading has colons and small letters.
  EXPECT_EQ(r.mac, "02:aa:bb:cc:dd:01");
  EXPECT_EQ(r.hostname, "luxos-miner");
  EXPECT_EQ(r.uptime, 3600);
  // Rates arrive in MH/s and are kept in H/s: 104000000 times 1e6 is 104e12.
  EXPECT_DOUBLE_EQ(*r.hashrate, 104e12);
  // Sums the nominal rates of the three boards, 103.998e12 H/s in total, which is not the measured
  // rate.
  EXPECT_DOUBLE_EQ(*r.expected_hashrate, 3 * 34666000.0 * 1e6);
  // 126 chips on each of three boards.
  EXPECT_EQ(r.expected_chips, 378);
  ASSERT_EQ(r.hashboards.size(), 3u);
  EXPECT_EQ(r.hashboards[2].temp, 52);
  EXPECT_EQ(r.hashboards[2].chip_temp, 67);
  EXPECT_EQ(r.hashboards[2].chips, 126);
  EXPECT_FALSE(r.hashboards[2].tuned);  // LuxOS reports no tuner state per board
  EXPECT_EQ(r.fans.size(), 4u);
  EXPECT_EQ(r.pools.size(), 1u);
  // No reply carries a power figure, so the value stays absent instead of becoming zero.
  EXPECT_FALSE(r.wattage);
}

TEST(LuxosReading, SleepAndLedFromConfig) {
  struct Case {
    const char* red_led;
    const char* curtail;
    double mhs;
    bool light, sleep, mining;
  };
  // Both "blink" and "on" count as a lit LED. Sleep follows the curtail mode and not the rate:
  // 20e6 with "Sleep" is asleep and not mining, while a rate of 0 with "None" is neither mining
  // nor asleep.
  const Case cases[] = {
      {"off", "None", 104e6, false, false, true},
      {"blink", "None", 104e6, true, false, true},
      {"on", "None", 104e6, true, false, true},
      // Curtailed: the rate still decays, but the unit is asleep already.
      {"off", "Sleep", 20e6, false, true, false},
      {"off", "None", 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.red_led) + "/" + c.curtail + "/" + std::to_string(c.mhs));
    MinerReading r = luxos_reading(luxos_s19j(c.red_led, c.curtail, c.mhs));
    EXPECT_EQ(r.fault_light, c.light);
    EXPECT_EQ(r.is_sleep, c.sleep);
    EXPECT_EQ(r.is_mining, c.mining);
  }
}

TEST(LuxosReading, ModelFromConfigWhenVersionNamesNone) {
  LuxosReplies replies = luxos_s19j("off", "None", 1e6);
  // A null version reply leaves the firmware version absent, and the model then comes from config.
  replies.version = json();
  replies.rpc.erase("temps");
  MinerReading r = luxos_reading(replies);
  EXPECT_EQ(r.model, "S19j Pro");
  EXPECT_FALSE(r.fw_ver);
  // The boards do not depend on the temps reply: all three remain, without temperatures.
  ASSERT_EQ(r.hashboards.size(), 3u);
  EXPECT_FALSE(r.hashboards[0].temp);
  EXPECT_FALSE(r.hashboards[0].chip_temp);

  // Takes away the next source as well. The MAC goes with it, while the model is still found.
  replies.rpc.erase("config");
  r = luxos_reading(replies);
  EXPECT_EQ(r.model, "S19j Pro");  // devdetails, last
  EXPECT_FALSE(r.mac);
  EXPECT_FALSE(r.is_sleep);
  EXPECT_FALSE(r.fault_light);
}

}  // namespace
}  // namespace velkor::miners
