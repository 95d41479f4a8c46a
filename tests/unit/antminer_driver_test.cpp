// The stock Antminer reading from recorded replies: an S9 (raw RPC text with
// the missing comma, chains in slots 6-8, rates as text, fixed fan
// positions) and an S19j Pro (dash temperatures, the JSON CGIs' fault list
// and board serials) with a missing board and a dead fan.
#include <gtest/gtest.h>

#include "miners/cgminer_api.h"
#include "miners/drivers/antminer_stock.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

// The text is taken by value and grown by one NUL that counts in its size, so the parser is handed
// the terminator as part of the reply. A literal ending in \0 would not do, since building a
// std::string from it stops at the first NUL.
std::string with_nul(std::string s) {
  s.push_back('\0');
  return s;
}

// Both S9 tests start from this set, and each call builds a fresh one, so a test may change its
// copy freely. The figures agree with each other: chain rates 4540.12 + 4530.10 + 4542.12 give the
// 13612.34 of GHS 5s, and the chain errors 40 + 30 + 50 give the 120 of the summary. Keep such
// sums in step when a number changes.
AntminerReplies s9_replies() {
  AntminerReplies r;
  r.version = parse_rpc_reply(with_nul(
      R"J({"STATUS":[{"STATUS":"S","When":1700000000,"Code":22,"Msg":"BMMiner versions","Description":"bmminer 1.0.0"}],)J"
      R"J("VERSION":[{"BMMiner":"2.0.0","API":"3.1","Miner":"16.8.1.3","CompileTime":"Fri Nov 17 17:37:49 CST 2017","Type":"Antminer S9"}],"id":1})J"));
  r.summary = parse_rpc_reply(with_nul(
      R"J({"STATUS":[{"STATUS":"S","When":1700000000,"Code":11,"Msg":"Summary","Description":"bmminer 1.0.0"}],)J"
      R"J("SUMMARY":[{"Elapsed":7260,"GHS 5s":"13612.34","GHS av":13590.12,"Accepted":812,"Rejected":3,)J"
      R"J("Hardware Errors":120,"Get Failures":0,"Remote Failures":0,"Pool Rejected%":0.37,"Pool Stale%":0.0}],"id":1})J"));
  r.pools = parse_rpc_reply(with_nul(
      R"J({"STATUS":[{"STATUS":"S","When":1700000000,"Code":7,"Msg":"3 Pool(s)","Description":"bmminer 1.0.0"}],"POOLS":[)J"
      R"J({"POOL":0,"URL":"stratum+tcp://pool.example:3333","Status":"Alive","Priority":0,"Accepted":812,"Rejected":3,)J"
      R"J("Get Failures":0,"Remote Failures":1,"User":"farm.w1","Stratum Active":true,"Pool Rejected%":0.37,"Pool Stale%":0.0},)J"
      R"J({"POOL":1,"URL":"stratum+tcp://backup.example:3333","Status":"Dead","Priority":1,"Accepted":0,"Rejected":0,)J"
      R"J("Get Failures":2,"Remote Failures":0,"User":"farm.w1","Stratum Active":false}],"id":1})J"));
  // The header and the data object written back to back, as S9 firmware does;
  // unpopulated slots 1-5 are listed with zeros, fans at fixed positions.
  r.stats = parse_rpc_reply(with_nul(
      R"J({"STATUS":[{"STATUS":"S","When":1700000000,"Code":70,"Msg":"BMMiner stats","Description":"bmminer 1.0.0"}],"STATS":[)J"
      R"J({"BMMiner":"2.0.0","Miner":"16.8.1.3","CompileTime":"Fri Nov 17 17:37:49 CST 2017","Type":"Antminer S9"})J"
      R"J({"STATS":0,"ID":"BC50","Elapsed":7260,"GHS 5s":"13612.34","GHS av":13590.12,"miner_count":3,"frequency":"650",)J"
      R"J("fan_num":2,"fan1":0,"fan2":0,"fan3":5880,"fan4":0,"fan5":0,"fan6":6000,"fan7":0,"fan8":0,)J"
      R"J("temp_num":3,"temp1":0,"temp2":0,"temp3":0,"temp4":0,"temp5":0,"temp6":62,"temp7":64,"temp8":60,)J"
      R"J("temp2_1":0,"temp2_6":78,"temp2_7":80,"temp2_8":76,)J"
      R"J("chain_acn1":0,"chain_acn2":0,"chain_acn3":0,"chain_acn4":0,"chain_acn5":0,"chain_acn6":63,"chain_acn7":63,"chain_acn8":62,)J"
      R"J("chain_acs1":"","chain_acs6":" oooooooo oooooooo","chain_acs7":" oooooooo oooooooo","chain_acs8":" oooooooo ooooooox",)J"
      R"J("chain_hw6":40,"chain_hw7":30,"chain_hw8":50,)J"
      R"J("chain_rate1":"","chain_rate6":"4540.12","chain_rate7":"4530.10","chain_rate8":"4542.12","total_rateideal":13500.0}],"id":1})J"));
  r.system_info = json::parse(
      R"J({"minertype":"Antminer S9","nettype":"DHCP","netdevice":"eth0","macaddr":"A4:3B:FA:01:02:0A",)J"
      R"J("hostname":"antMiner","ipaddress":"10.0.0.9","system_mode":"GNU/Linux",)J"
      R"J("system_filesystem_version":"Fri Nov 17 17:37:49 CST 2017","firmware_type":"Release"})J");
  // The fan control switch is off while a speed of "100" is still stored, and the third pool row
  // is blank; the reading has to pass over both.
  r.miner_conf = json::parse(
      R"J({"pools":[{"url":"stratum+tcp://pool.example:3333","user":"farm.w1","pass":"x"},)J"
      R"J({"url":"stratum+tcp://backup.example:3333","user":"farm.w1","pass":"x"},{"url":"","user":"","pass":""}],)J"
      R"J("api-listen":true,"bitmain-fan-ctrl":false,"bitmain-fan-pwm":"100","bitmain-work-mode":"0"})J");
  r.blink = json::parse(R"J({"blink":false})J");
  return r;  // no JSON CGIs (404) on this generation
}

TEST(AntminerStockReading, S9WithItsOddlyWrittenStats) {
  MinerReading r = antminer_stock_reading(s9_replies());
  EXPECT_EQ(r.make, "Antminer");
  EXPECT_EQ(r.firmware, "Stock");
  EXPECT_EQ(r.model, "S9");
  EXPECT_EQ(r.algo, "SHA256");
  EXPECT_EQ(r.mac, "a4:3b:fa:01:02:0a");
  EXPECT_EQ(r.hostname, "antMiner");
  EXPECT_EQ(r.fw_ver, "Fri Nov 17 17:37:49 CST 2017");
  EXPECT_EQ(r.api_ver, "3.1");
  EXPECT_EQ(r.uptime, 7260);
  // GHS 5s arrives as the text "13612.34" in GH/s and becomes 13612.34e9 H/s. The short-term
  // figure is taken, not the average of 13590.12.
  EXPECT_DOUBLE_EQ(*r.hashrate, 13612.34e9);
  EXPECT_DOUBLE_EQ(*r.expected_hashrate, 13500e9);
  EXPECT_EQ(r.expected_hashboards, 3);
  // Expected chips are boards times chips per board, 3 * 63 = 189; the chips present add up to
  // 188, as the last board reports 62.
  EXPECT_EQ(r.expected_chips, 189);
  EXPECT_FALSE(r.wattage);

  // An ASSERT stops the test here on a wrong count, so the loop below cannot index past the end.
  // The five slots reported with zero chips must not show up as missing boards.
  ASSERT_EQ(r.hashboards.size(), 3u);
  const double rates[] = {4540.12e9, 4530.10e9, 4542.12e9};
  const std::int64_t temps[] = {62, 64, 60}, chip_temps[] = {78, 80, 76}, chips[] = {63, 63, 62};
  for (int i = 0; i < 3; ++i) {
    const auto& b = r.hashboards[i];
    // Chains 6, 7 and 8 become slots 0, 1 and 2. The arrays above follow that order, temps from
    // temp6 to temp8 and chip_temps from temp2_6 to temp2_8.
    EXPECT_EQ(b.slot, i);
    EXPECT_FALSE(b.missing) << i;
    EXPECT_DOUBLE_EQ(*b.hashrate, rates[i]);
    EXPECT_EQ(b.temp, temps[i]);
    EXPECT_EQ(b.chip_temp, chip_temps[i]);
    EXPECT_EQ(b.chips, chips[i]);
    EXPECT_EQ(b.expected_chips, 63);
    EXPECT_EQ(b.active, true);
    EXPECT_FALSE(b.serial_number);
  }
  // Only the two positions that hold fans.
  ASSERT_EQ(r.fans.size(), 2u);
  EXPECT_EQ(r.fans[0].speed, 5880);
  EXPECT_EQ(r.fans[1].speed, 6000);
  EXPECT_EQ(r.expected_fans, 2);

  ASSERT_EQ(r.pools.size(), 2u);
  EXPECT_EQ(r.pools[0].url, "stratum+tcp://pool.example:3333");
  EXPECT_TRUE(r.pools[0].active && r.pools[0].alive);
  EXPECT_FALSE(r.pools[1].alive);
  EXPECT_EQ(r.pools[1].get_failures, 2);
  // The RPC pool list gives no password, so the live pool has none; the one checked further down
  // comes from miner_conf.
  EXPECT_FALSE(r.pools[0].password);

  ASSERT_TRUE(r.config);
  ASSERT_EQ(r.config->pool_groups.size(), 1u);
  ASSERT_EQ(r.config->pool_groups[0].size(), 2u);  // the empty row configures nothing
  EXPECT_EQ(r.config->pool_groups[0][1].url, "stratum+tcp://backup.example:3333");
  EXPECT_EQ(r.config->pool_groups[0][1].password, "x");
  EXPECT_EQ(r.config->fan_mode->name, "normal");
  // With bitmain-fan-ctrl false the stored pwm of "100" is not in force, so the mode carries no
  // speed.
  EXPECT_FALSE(r.config->fan_mode->speed);
  EXPECT_EQ(r.config->mining_mode, "normal");
  EXPECT_EQ(r.is_sleep, false);
  EXPECT_EQ(r.is_mining, true);
  EXPECT_EQ(r.fault_light, false);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.fan_psu.is_null());
}

TEST(AntminerStockReading, S9WithoutIdealRateOrVersionFallsBackToWhatItKnows) {
  AntminerReplies replies = s9_replies();
  // Element 0 of STATS is the header and element 1 the data, which holds only because
  // parse_rpc_reply has already coped with the missing comma between them.
  replies.stats["STATS"][1].erase("total_rateideal");
  replies.version = json();  // the model then comes from the stats header
  MinerReading r = antminer_stock_reading(replies);
  EXPECT_EQ(r.model, "S9");
  // No reply holds 13500 once total_rateideal is gone, so the reading must supply it: 13.5e12 H/s
  // equals the 13500 GH/s erased above.
  EXPECT_DOUBLE_EQ(*r.expected_hashrate, 13.5e12);
  EXPECT_EQ(r.fw_ver, "Fri Nov 17 17:37:49 CST 2017");
}

// These replies are well formed and go straight to json::parse. Here too the figures agree:
// 34745.12 + 34726.08 gives 69471.20, and 126 + 120 chips give the total of 246 checked after
// finish_reading.
AntminerReplies s19_replies() {
  AntminerReplies r;
  r.version = json::parse(
      R"J({"STATUS":[{"STATUS":"S","Code":22,"Description":"bmminer 1.0.0"}],)J"
      R"J("VERSION":[{"BMMiner":"2.0.0","API":"3.1","Miner":"49.0.1.3","CompileTime":"Tue Mar 19 11:20:08 CST 2024","Type":"Antminer S19j Pro"}]})J");
  r.summary = json::parse(
      R"J({"STATUS":[{"STATUS":"S","Code":11,"Msg":"Summary"}],"SUMMARY":[{"Elapsed":3600,"GHS 5s":"69471.20","GHS av":69400.5}]})J");
  r.pools = json::parse(
      R"J({"STATUS":[{"STATUS":"S","Code":7}],"POOLS":[{"POOL":0,"URL":"stratum+tcp://pool.example:3333",)J"
      R"J("Status":"Alive","Accepted":10,"User":"farm.w2","Stratum Active":true}]})J");
  // Chain 2 is gone: its keys are absent while miner_count still says 3;
  // fan 3 stands still.
  r.stats = json::parse(
      R"J({"STATUS":[{"STATUS":"S","Code":70}],"STATS":[)J"
      R"J({"BMMiner":"2.0.0","Miner":"49.0.1.3","CompileTime":"Tue Mar 19 11:20:08 CST 2024","Type":"Antminer S19j Pro"},)J"
      R"J({"STATS":0,"ID":"BC50","Elapsed":3600,"GHS 5s":"69471.20","rate_unit":"GH","miner_count":3,)J"
      R"J("fan_num":4,"fan1":6000,"fan2":6120,"fan3":0,"fan4":6060,"temp_num":3,)J"
      R"J("temp1":55,"temp3":54,"temp_pcb1":"40-40-55-57","temp_pcb3":"41-41-54-54",)J"
      R"J("temp2_1":"60-60-74-75","temp2_3":"61-61-73-73","temp_chip1":"60-60-74-75","temp_chip3":"61-61-73-73",)J"
      R"J("chain_acn1":126,"chain_acn3":120,"chain_acs1":" oooooooo","chain_acs3":" ooooxooo",)J"
      R"J("chain_rate1":"34745.12","chain_rate3":"34726.08","total_rateideal":104000}]})J");
  r.system_info = json::parse(
      R"J({"minertype":"Antminer S19j Pro","macaddr":"02-00-0A-00-00-13","hostname":"rack4-07",)J"
      R"J("system_filesystem_version":"Tue Mar 19 11:20:08 CST 2024","Algorithm":"SHA256d","serinum":"JYZZ1234"})J");
  r.miner_conf = json::parse(
      R"J({"pools":[{"url":"stratum+tcp://pool.example:3333","user":"farm.w2","pass":"123"}],)J"
      R"J("bitmain-fan-ctrl":true,"bitmain-fan-pwm":"80","bitmain-work-mode":"0"})J");
  r.blink = json::parse(R"J({"blink":true})J");
  // Unlike in the RPC replies, STATUS here is an object, and the faults sit in the status list of
  // the SUMMARY element. Entries marked "s" report nothing wrong, and a code may be a number or a
  // text.
  r.summary_cgi = json::parse(
      R"J({"STATUS":{"STATUS":"S","when":1700000000,"Msg":"summary","api_version":"1.0.0"},)J"
      R"J("INFO":{"miner_version":"49.0.1.3","type":"Antminer S19j Pro"},)J"
      R"J("SUMMARY":[{"elapsed":3600,"rate_5s":69471.2,"rate_ideal":104000.0,"rate_unit":"GH/s","status":[)J"
      R"J({"type":"rate","status":"w","code":131,"msg":"Hashrate is low"},)J"
      R"J({"type":"network","status":"s","code":0,"msg":""},)J"
      R"J({"type":"fans","status":"e","code":"F3","msg":"Fan 3 speed is 0"},)J"
      R"J({"type":"temp","status":"s","code":0,"msg":""}]}]})J");
  // index counts from 0 while the RPC keys count from 1, so index 2 is chain 3. The missing board
  // has no entry, which leaves the board of slot 2 as the second element: serials have to be
  // matched by index, not by position.
  r.stats_cgi = json::parse(
      R"J({"STATUS":{"STATUS":"S"},"STATS":[{"chain_num":2,"fan_num":4,"fan":[6000,6120,0,6060],"chain":[)J"
      R"J({"index":0,"rate_real":34745.0,"asic_num":126,"sn":"JYZZB0001"},)J"
      R"J({"index":2,"rate_real":34726.0,"asic_num":120,"sn":"JYZZB0003"}]}]})J");
  return r;
}

TEST(AntminerStockReading, S19WithAMissingBoardADeadFanAndItsOwnFaults) {
  MinerReading r = antminer_stock_reading(s19_replies());
  EXPECT_EQ(r.model, "S19j Pro");
  EXPECT_EQ(r.mac, "02:00:0a:00:00:13");
  EXPECT_EQ(r.hostname, "rack4-07");
  EXPECT_DOUBLE_EQ(*r.hashrate, 69471.20e9);
  EXPECT_DOUBLE_EQ(*r.expected_hashrate, 104e12);
  EXPECT_EQ(r.expected_chips, 378);

  ASSERT_EQ(r.hashboards.size(), 3u);
  // first, gone and third refer into r.hashboards, so they hold only while that vector is not
  // resized; their last use comes before finish_reading changes r.
  const auto& first = r.hashboards[0];
  EXPECT_EQ(first.slot, 0);
  // The rate comes from chain_rate1, 34745.12, and not from the rate_real of 34745.0 in the CGI
  // reply.
  EXPECT_DOUBLE_EQ(*first.hashrate, 34745.12e9);
  EXPECT_EQ(first.temp, 57);  // the hottest point of the dash string
  EXPECT_EQ(first.chip_temp, 75);
  EXPECT_EQ(first.chips, 126);
  EXPECT_EQ(first.expected_chips, 126);
  EXPECT_EQ(first.serial_number, "JYZZB0001");
  // The gap keeps its place in the list so that chain 3 stays at slot 2. Chips and rate are unset,
  // not zero, while the expected count is still filled in.
  const auto& gone = r.hashboards[1];
  EXPECT_EQ(gone.slot, 1);
  EXPECT_TRUE(gone.missing);
  EXPECT_EQ(gone.active, false);
  EXPECT_FALSE(gone.chips);
  EXPECT_FALSE(gone.hashrate);
  EXPECT_EQ(gone.expected_chips, 126);
  const auto& third = r.hashboards[2];
  EXPECT_EQ(third.slot, 2);
  EXPECT_FALSE(third.missing);
  EXPECT_EQ(third.chips, 120);
  EXPECT_EQ(third.temp, 54);
  EXPECT_EQ(third.serial_number, "JYZZB0003");

  ASSERT_EQ(r.fans.size(), 4u);
  EXPECT_EQ(r.fans[2].speed, 0);  // a fan that stopped shows as stopped
  EXPECT_EQ(r.expected_fans, 4);

  // Of the four status entries the two marked "s" give no error; the "w" and "e" entries both do,
  // in the order of the list. The numeric code 131 turns into text, so it shares one type with
  // "F3".
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].message, "Hashrate is low");
  EXPECT_EQ(r.errors[0].code, "131");
  EXPECT_EQ(r.errors[1].message, "Fan 3 speed is 0");
  EXPECT_EQ(r.errors[1].code, "F3");

  EXPECT_EQ(r.config->fan_mode->name, "manual");
  EXPECT_EQ(r.config->fan_mode->speed, 80);
  EXPECT_EQ(r.fault_light, true);
  EXPECT_EQ(r.is_mining, true);

  finish_reading(r);
  EXPECT_EQ(r.total_chips, 246);
  // (57 + 54) / 2 = 55.5 rounds to 56; counting the missing board as 0 would give 37.
  EXPECT_EQ(r.temperature_avg, 56);  // the missing board does not count
}

// A board count or chain number past any unit's slots is garbage: the
// reading keeps its real boards and lists at most 64 slots (a miner_count of
// 10^9 once made it list a billion missing boards and run out of memory).
TEST(AntminerStockReading, ABoardCountPastEverySlotIsHeldToTheSlots) {
  struct Case {
    const char* what;
    // nlohmann turns a brace list of pairs that each begin with a string into an object, so every
    // row is a set of keys to write over, or add to, the data element of STATS.
    json members;
    std::size_t boards;
  };
  const std::vector<Case> cases = {
      {"miner_count of a billion", {{"miner_count", 1000000000}}, 64},
      {"miner_count of 64", {{"miner_count", 64}}, 64},
      {"a chain numbered 9999", {{"chain_acn9999", 5}, {"chain_rate9999", "1.0"}}, 64},
      {"miner_count below the boards", {{"miner_count", 1}}, 3},
  };
  for (const Case& c : cases) {
    AntminerReplies replies = s19_replies();
    for (const auto& [key, value] : c.members.items()) replies.stats["STATS"][1][key] = value;
    MinerReading r = antminer_stock_reading(replies);
    ASSERT_EQ(r.hashboards.size(), c.boards) << c.what;
    EXPECT_EQ(r.hashboards[0].chips, 126) << c.what;
    EXPECT_EQ(r.hashboards[2].chips, 120) << c.what;
    // With 64 slots the last one is padding and must be missing; with 3 the last is the real third
    // board. A miner_count of 1 does not cut the list, because chain 3 still reports.
    EXPECT_TRUE(r.hashboards.back().missing || c.boards == 3) << c.what;
  }
}

TEST(AntminerStockReading, SleepWinsOverTheDecayingHashRate) {
  AntminerReplies replies = s19_replies();
  // Only the work mode changes: GHS 5s still reads 69471.20, so a reading that judged by the rate
  // alone would call the miner busy.
  replies.miner_conf["bitmain-work-mode"] = "1";
  MinerReading r = antminer_stock_reading(replies);
  EXPECT_EQ(r.is_sleep, true);
  EXPECT_EQ(r.is_mining, false);
  EXPECT_EQ(r.config->mining_mode, "sleep");
}

// The lookup ignores case, does without the Antminer prefix and passes over a suffix in brackets,
// yet keeps S19 Pro (114 chips) apart from S19j Pro (126).
TEST(AntminerModelFacts, NamesMatchLooselyAndUnknownModelsUseWhatTheBoardsSay) {
  EXPECT_EQ(antminer_model_facts("Antminer S19j Pro (vnish 1.2.6)")->chips_per_board, 126);
  EXPECT_EQ(antminer_model_facts("antminer s9")->fans, 2);
  EXPECT_EQ(antminer_model_facts("S19 Pro")->chips_per_board, 114);
  EXPECT_FALSE(antminer_model_facts("Antminer S21"));

  AntminerReplies replies = s19_replies();
  replies.version["VERSION"][0]["Type"] = "Antminer S21";
  // With the switch absent the mode falls back to normal, although bitmain-fan-pwm still holds
  // "80".
  replies.miner_conf.erase("bitmain-fan-ctrl");
  MinerReading r = antminer_stock_reading(replies);
  EXPECT_EQ(r.hashboards[0].expected_chips, 126);  // the largest count seen
  EXPECT_EQ(r.expected_fans, 4);                   // fan_num
  EXPECT_EQ(r.config->fan_mode->name, "normal");
}

}  // namespace
}  // namespace velkor::miners
