// Avalon readings from recorded replies: the NAME[value] words of the
// extended statistics, boards with chips and temperatures, fans, power,
// the unit's own fault words, soft off, and what the health rules make of
// an overheated board and a dead fan.
#include <gtest/gtest.h>

#include <algorithm>

#include "miners/access.h"
#include "miners/drivers/avalon.h"
#include "miners/health.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

// Joins one temperature per chip with blanks, the live chips first and then a 0 for each dead one:
// chips(2, 1, 74) gives "74 74 0".
std::string chips(int alive, int dead, int temp) {
  std::string out;
  for (int i = 0; i < alive + dead; ++i)
    out += (i ? " " : "") + std::to_string(i < alive ? temp : 0);
  return out;
}

// A 1246 with three boards of 120 chips; the blanks to change per case.
std::string mm_id(const std::string& fans, const std::string& mtmax, const std::string& echu,
                  const std::string& soft_off, int dead_chips = 0) {
  // Dead chips are taken from board 1 alone and out of its 120, so each PVT_T list still has 120
  // entries and only the zeros tell a dead chip. With dead_chips 9, board 1 lists 111 times 75 and
  // nine times 0.
  return "Ver[1246-N-21042601_4ec6bb0_61407fa] DNA[020100008c9d5f2a] MEMFREE[1416732.1361204] "
         "NETFAIL[0 0 0 0 0 0 0 0] SSID[] RSSI[0] NF[0] AMAC[b4:a2:eb:3f:4a:2c] "
         "SYSTEMSTATU[Work: In Work, Hash Board: 3 ] Elapsed[3412] BOOTBY[0x04.00000000] "
         "LW[12484848] MH[0 0 0] DHW[0] HW[12] DH[1.776%] ITemp[31] Temp[28] TMax[82] TAvg[75] "
         "TarT[80] " +
         fans +
         " FanR[65%] Vo[294] PS[0 1215 1280 257 3286 1280 3306] "
         "PVT_T0[" +
         chips(120, 0, 74) + "] PVT_T1[" + chips(120 - dead_chips, dead_chips, 75) + "] PVT_T2[" +
         chips(120, 0, 76) +
         "] GHSspd[85512.56] DHspd[1.776%] GHSmm[87023.76] "
         "GHSavg[84392.58] WU[1179005.20] Freq[542.04] Led[1] MGHS[28151.43 28080.72 28160.43] "
         "MTmax[" +
         mtmax +
         "] MTavg[75 74 75] TA[360] Core[A3206] PING[122] POWS[0] "
         "HASHS[0 0 0] POOLS[0] SoftOFF[" +
         soft_off + "] ECHU[" + echu +
         "] ECMM[0] "
         "CRC[0 0 0] WORKMODE[1] WORKLEVEL[0] MPO[3420]";
}

// Wraps the given MM text in a full set of replies; the version reply has its own member, while
// the others are keyed by command name.
AvalonReplies replies(const std::string& mm) {
  AvalonReplies r;
  r.version = json::parse(R"({"STATUS":[{"STATUS":"S","Code":22,"Description":"cgminer 4.11.1"}],
      "VERSION":[{"CGMiner":"4.11.1","API":"3.7","STM8":"20.08.01","PROD":"AvalonMiner 1246",
      "MODEL":"1246-N","VERSION":"21042601_4ec6bb0_61407fa","MAC":"b4a2eb3f4a2c"}],"id":1})");
  r.rpc["summary"] = json::parse(R"({"STATUS":[{"STATUS":"S","Code":11}],
      "SUMMARY":[{"Elapsed":3412,"MHS av":84392580.0,"MHS 5s":85512560.0}],"id":1})");
  r.rpc["pools"] = json::parse(R"({"STATUS":[{"STATUS":"S","Code":7}],
      "POOLS":[{"POOL":0,"URL":"stratum+tcp://p:3333","Status":"Alive","Stratum Active":true,
      "User":"farm.a1","Accepted":10,"Rejected":1}],"id":1})");
  // In these nested braces a list of name and value pairs becomes an object, and one more pair of
  // braces around it an array. STATS is thus an array of two objects, of which only the first
  // carries an "MM ID0" text.
  r.rpc["estats"] =
      json{{"STATUS", {{{"STATUS", "S"}, {"Code", 70}}}},
           {"STATS",
            {{{"STATS", 0}, {"ID", "AVA100"}, {"MM ID0", mm}}, {{"STATS", 1}, {"ID", "POOL0"}}}},
           {"id", 1}};
  return r;
}

const std::string kFans = "Fan1[5190] Fan2[5220] Fan3[5160] Fan4[5190]";

TEST(AvalonWords, NamesAndBracketedValues) {
  // Values hold blanks, colons and commas themselves, so splitting the text at blanks would break
  // SYSTEMSTATU and PS; only the brackets bound a value.
  auto w = avalon_words(
      "Ver[1246-N-2104] SSID[] SYSTEMSTATU[Work: In Work, Hash Board: 3 ] "
      "PS[0 1215 3306] Fan1[5190]PVT_T0[1 2]");
  EXPECT_EQ(w["Ver"], "1246-N-2104");
  EXPECT_EQ(w["SSID"], "");
  EXPECT_EQ(w["SYSTEMSTATU"], "Work: In Work, Hash Board: 3 ");
  EXPECT_EQ(w["PS"], "0 1215 3306");
  EXPECT_EQ(w["Fan1"], "5190");
  EXPECT_EQ(w["PVT_T0"], "1 2");  // no blank after the previous ']'
  EXPECT_TRUE(avalon_words("").empty());
  // A word whose bracket never closes gives no entry at all, not a cut value.
  EXPECT_TRUE(avalon_words("Ver[unclosed").empty());
}

TEST(AvalonReading, BoardsChipsTemperaturesFansAndPower) {
  MinerReading r = avalon_reading(replies(mm_id(kFans, "82 81 82", "0 0 0", "0", 9)));
  EXPECT_EQ(r.make, "Avalon");
  EXPECT_EQ(r.model, "1246");
  EXPECT_EQ(r.mac, "b4:a2:eb:3f:4a:2c");
  EXPECT_EQ(r.fw_ver, "21042601_4ec6bb0_61407fa");
  ASSERT_EQ(r.hashboards.size(), 3u);
  // The second figure of MGHS, 28080.72, times 1e9 gives hashes per second.
  EXPECT_DOUBLE_EQ(*r.hashboards[1].hashrate, 28080.72e9);
  // The board's temperature is the middle figure of MTavg[75 74 75], its chip temperature the
  // middle one of the MTmax passed in, "82 81 82".
  EXPECT_EQ(r.hashboards[1].temp, 74);
  EXPECT_EQ(r.hashboards[1].chip_temp, 81);
  EXPECT_EQ(r.hashboards[0].chips, 120);
  EXPECT_EQ(r.hashboards[1].chips, 111);  // nine chips read 0
  // The expected count stays at the full 120 although 111 chips answer; that gap is what the
  // health rules report further down.
  EXPECT_EQ(r.hashboards[1].expected_chips, 120);
  EXPECT_EQ(r.expected_chips, 360);
  ASSERT_EQ(r.fans.size(), 4u);
  EXPECT_EQ(r.fans[2].speed, 5160);
  EXPECT_EQ(r.expected_fans, 4);
  // 3306 is the last figure of PS; MPO[3420] must not be taken for the power drawn.
  EXPECT_EQ(r.wattage, 3306);
  EXPECT_EQ(r.env_temp, 28);
  EXPECT_EQ(r.fault_light, true);
  EXPECT_EQ(r.is_sleep, false);
  EXPECT_EQ(r.is_mining, true);
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->mining_mode, "high");
  ASSERT_EQ(r.pools.size(), 1u);
  EXPECT_EQ(r.pools[0].user, "farm.a1");
  EXPECT_TRUE(r.errors.empty());

  r.ip = "10.0.0.5";
  // The replies hold no address, so it is set by hand before the reading is completed and turned
  // into the record that the analyzer judges.
  finish_reading(r);
  MinerDataModel record = build_record(r);
  MinerStatusAnalyzer analyzer(record);
  // Its result is not needed here, but errors() is read only after status() has been called, as in
  // the next test; keep that order.
  analyzer.status();
  bool chips_missing = false;
  // The flag gathers over the whole list, so other errors beside the missing chips do not fail the
  // test.
  for (const auto& e : analyzer.errors()) chips_missing |= e.code == ErrorCode::CHIPS_MISSING;
  EXPECT_TRUE(chips_missing);
}

TEST(AvalonReading, HealthRulesFindAnOverheatedBoardAndADeadFan) {
  std::string fans = "Fan1[5190] Fan2[0] Fan3[5160] Fan4[5190]";
  // Three faults in one reading: 98 as the second MTmax figure, 512 as the second ECHU figure, and
  // Fan2 at 0.
  MinerReading r = avalon_reading(replies(mm_id(fans, "82 98 82", "0 512 0", "0")));
  r.ip = "10.0.0.5";
  finish_reading(r);
  MinerDataModel record = build_record(r);
  MinerStatusAnalyzer analyzer(record);
  EXPECT_EQ(analyzer.status(), MinerStatus::ERROR);
  std::vector<std::string> messages;
  for (const auto& e : analyzer.errors()) messages.push_back(e.message);
  auto has = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  };
  // Boards count from 0 and fans from 1, so the second board is "board 1" while Fan2 is "fan 2".
  // The messages are compared whole, so any change of wording shows up here.
  EXPECT_TRUE(has("Avalon hash board 1 overheated: 98 °C")) << ::testing::PrintToString(messages);
  EXPECT_TRUE(has("Avalon fan 2 stopped")) << ::testing::PrintToString(messages);
  EXPECT_TRUE(has("Avalon hash board 1 error word ECHU 512")) << ::testing::PrintToString(messages);
}

TEST(AvalonReading, SoftOffIsSleepAndIdleFansAreNoFault) {
  std::string fans = "Fan1[0] Fan2[0] Fan3[0] Fan4[0]";
  auto rep = replies(mm_id(fans, "30 30 30", "0 0 0", "1"));
  // Both rates must be cleared, since replies() gives a unit hashing at about 85 TH/s and a
  // soft-off unit should not report that.
  rep.rpc["summary"]["SUMMARY"][0]["MHS 5s"] = 0.0;
  rep.rpc["summary"]["SUMMARY"][0]["MHS av"] = 0.0;
  MinerReading r = avalon_reading(rep);
  EXPECT_EQ(r.is_sleep, true);
  EXPECT_EQ(r.is_mining, false);
  EXPECT_EQ(r.config->mining_mode, "sleep");
  // Four fans at 0 leave no error while SoftOFF is 1; the test above has a single stopped fan in a
  // working unit, which is a fault.
  EXPECT_TRUE(r.errors.empty());
  r.ip = "10.0.0.5";
  finish_reading(r);
  // The temporary record lives until the end of this full expression, so it is still there while
  // status() runs.
  EXPECT_EQ(MinerStatusAnalyzer(build_record(r)).status(), MinerStatus::SLEEP);
}

}  // namespace
}  // namespace velkor::miners
