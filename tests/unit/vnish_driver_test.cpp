// The VNish reading from recorded REST replies: identity from /info, state
// and LED from /status, figures from /summary with its developer-fee pool
// left out and a chain gone from the list.
#include <gtest/gtest.h>

#include "miners/drivers/vnish.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

// Each call parses a new set of replies, so a test may change or erase fields without touching
// another test's data. The values are chosen to tell sources apart: instant, realtime and nominal
// hashrate all differ, and the second listed chain has 124 chips instead of 126.
VnishReplies vnish_replies() {
  VnishReplies r;
  r.version = json::parse(
      R"J({"STATUS":[{"STATUS":"S","Code":22,"Description":"bmminer 1.0.0"}],)J"
      R"J("VERSION":[{"BMMiner":"2.0.0","API":"3.1","Type":"Antminer S19j Pro (vnish 1.2.6)"
}]
})J");
  r.info = json::parse(
      R"J({"miner":"Antminer S19j Pro","model":"Antminer S19j Pro","fw_name":"Vnish","fw_version":"1.2.6",)J"
      R"J("build_time":"2024-02-01","platform":"xil","install_type":"nand",)J"
      R"J("system":{"os":"GNU/Linux","network_status":{"mac":"02:00:0A:00:00:21","dhcp":true,"ip":"10.0.0.33",)J"
      R"J("netmask":"255.255.255.0","gateway":"10.0.0.1","dns":[],"hostname":"vnish-miner"},"uptime":"86400"}})J");
  r.status = json::parse(
      R"J({"miner_state":"running","miner_state_time":5000,"find_miner":false,"restart_required":false,)J"
      R"J("reboot_required":false,"unlocked":true})J");
  // Chain 2 is absent from the list; fan 2 stands still.
  r.summary = json::parse(R"J({"miner":{
    "miner_status":{"miner_state":"running","miner_state_time":5000},
    "miner_type":"Antminer S19j Pro (Vnish 1.2.6)","hr_stock":104000.0,"instant_hashrate":69300.0,
    "hr_realtime":69400.0,"hr_nominal":104000.0,"power_consumption":2050,"power_efficiency":29.5,
    "pools":[
      {"id":0,"url":"stratum+tcp://devfee.example:3333","pool_type":"DevFee","user":"devfee.s19","status":"working","accepted":5,"rejected":0},
      {"id":1,"url":"stratum+tcp://pool.example:3333","pool_type":"UserPool","user":"farm.w3","status":"active","accepted":900,"rejected":4},
      {"id":2,"url":"stratum+tcp://backup.example:3333","pool_type":"UserPool","user":"farm.w3","status":"offline","accepted":0,"rejected":0}],
    "cooling":{"fan_num":4,"fans":[{"id":0,"rpm":6000,"status":"ok","max_rpm":6800},{"id":1,"rpm":0,"status":"lost","max_rpm":6800},
      {"id":2,"rpm":6060,"status":"ok","max_rpm":6800},{"id":3,"rpm":6120,"status":"ok","max_rpm":6800}],
      "settings":{"mode":{"name":"auto"}},"fan_duty":70},
    "chains":[
      {"id":1,"frequency":525,"voltage":13.2,"hashrate_ideal":34666.0,"hashrate_rt":34700.0,"pcb_temp":{"min":40,"max":56},
       "chip_temp":{"min":60,"max":71},"status":{"state":"mining"},"serial":"JYZZB0101","chips":126},
      {"id":3,"frequency":525,"voltage":13.1,"hashrate_ideal":34666.0,"hashrate_rt":34700.0,"pcb_temp":{"min":41,"max":58},
       "chip_temp":{"min":61,"max":73},"status":{"state":"mining"},"serial":"JYZZB0103","chips":124}]}})J");
  return r;
}

// The full replies, where each preferred field is present and no fallback is needed.
TEST(VnishReading, MapsTheRestRepliesAndLeavesTheDevFeePoolOut) {
  MinerReading r = vnish_reading(vnish_replies());
  EXPECT_EQ(r.make, "Antminer");
  EXPECT_EQ(r.firmware, "VNish");
  EXPECT_EQ(r.model, "S19j Pro");
  // The reply writes the MAC in upper case; the reading carries it in lower case.
  EXPECT_EQ(r.mac, "02:00:0a:00:00:21");
  EXPECT_EQ(r.hostname, "vnish-miner");
  EXPECT_EQ(r.fw_ver, "1.2.6");
  // The reply gives the uptime as text, the reading as a number.
  EXPECT_EQ(r.uptime, 86400);
  // The summary counts in GH/s and the reading in H/s, hence the factor 1e9: 69400 becomes
  // 69400e9. The value is hr_realtime, not the instant 69300.
  EXPECT_DOUBLE_EQ(*r.hashrate, 69400e9);
  EXPECT_DOUBLE_EQ(*r.expected_hashrate, 104000e9);
  EXPECT_EQ(r.wattage, 2050);
  // Three boards of 126 chips. The listed chains hold only 126 + 124 = 250, so this figure cannot
  // be their sum.
  EXPECT_EQ(r.expected_chips, 378);
  EXPECT_EQ(r.is_mining, true);
  EXPECT_EQ(r.is_sleep, false);
  EXPECT_EQ(r.fault_light, false);

  // Two chains give three boards. Chain ids start at 1 and slots at 0, so chains 1 and 3 land in
  // slots 0 and 2, and the gap at slot 1 is filled with a board marked missing.
  ASSERT_EQ(r.hashboards.size(), 3u);
  EXPECT_EQ(r.hashboards[0].slot, 0);
  EXPECT_DOUBLE_EQ(*r.hashboards[0].hashrate, 34700e9);
  // Of the pair 40 and 56 the reading takes the maximum, as it does for the chip temperature.
  EXPECT_EQ(r.hashboards[0].temp, 56);
  EXPECT_EQ(r.hashboards[0].chip_temp, 71);
  EXPECT_DOUBLE_EQ(*r.hashboards[0].voltage, 13.2);
  EXPECT_EQ(r.hashboards[0].serial_number, "JYZZB0101");
  EXPECT_EQ(r.hashboards[0].expected_chips, 126);
  EXPECT_TRUE(r.hashboards[1].missing);
  EXPECT_EQ(r.hashboards[1].slot, 1);
  EXPECT_EQ(r.hashboards[2].slot, 2);
  EXPECT_EQ(r.hashboards[2].chips, 124);
  EXPECT_EQ(r.hashboards[2].serial_number, "JYZZB0103");

  ASSERT_EQ(r.fans.size(), 4u);
  // A fan at 0 rpm stays in the list with its maximum speed, so the fan count remains 4.
  EXPECT_EQ(r.fans[1].speed, 0);
  EXPECT_EQ(r.fans[1].max_speed, 6800);
  EXPECT_EQ(r.expected_fans, 4);

  // Dropping the fee pool does not renumber the others: they keep the ids 1 and 2 from the reply.
  ASSERT_EQ(r.pools.size(), 2u);
  EXPECT_EQ(r.pools[0].index, 1);
  EXPECT_EQ(r.pools[0].url, "stratum+tcp://pool.example:3333");
  // The status "active" sets both flags, and "offline" below clears both.
  EXPECT_TRUE(r.pools[0].active && r.pools[0].alive);
  EXPECT_EQ(r.pools[0].accepted, 900);
  EXPECT_EQ(r.pools[1].index, 2);
  EXPECT_FALSE(r.pools[1].active || r.pools[1].alive);

  // The config is optional and is dereferenced below, so the test stops here if it is absent.
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->fan_mode->name, "auto");
  ASSERT_EQ(r.config->pool_groups.size(), 1u);
  ASSERT_EQ(r.config->pool_groups[0].size(), 2u);
  EXPECT_EQ(r.config->pool_groups[0][0].user, "farm.w3");
  EXPECT_EQ(r.config->mining_mode, "normal");
}

// Takes preferred fields away one by one and checks the source that steps in for each.
TEST(VnishReading, StoppedMinerWithItsLightOnAndSparseReplies) {
  VnishReplies replies = vnish_replies();
  // Only the status reply changes; the summary still says "running", so the expected sleep state
  // shows that the status reply decides.
  replies.status["miner_state"] = "stopped";
  replies.status["find_miner"] = true;
  // Firmware without hr_realtime/hr_nominal, a devfee pool known only by its user.
  auto& miner = replies.summary["miner"];
  miner.erase("hr_realtime");
  miner.erase("hr_nominal");
  // With hr_realtime gone the hashrate falls back to this field. Zero must come through as a
  // value, not as an absent reading.
  miner["instant_hashrate"] = 0.0;
  miner["pools"][0].erase("pool_type");
  // Without both names the model comes from a longer text, "Antminer S19j Pro (vnish 1.2.6)", so
  // the firmware in brackets must be cut off as well as the maker's name.
  replies.info.erase("model");
  replies.info.erase("miner");
  MinerReading r = vnish_reading(replies);
  EXPECT_EQ(r.model, "S19j Pro");  // from the version's Type
  EXPECT_EQ(r.is_sleep, true);
  EXPECT_EQ(r.is_mining, false);
  EXPECT_EQ(r.fault_light, true);
  EXPECT_DOUBLE_EQ(*r.hashrate, 0);
  EXPECT_DOUBLE_EQ(*r.expected_hashrate, 104000e9);  // hr_stock
  // Still two: the pool without a type was recognised by its user "devfee.s19" and left out.
  EXPECT_EQ(r.pools.size(), 2u);
  EXPECT_EQ(r.config->mining_mode, "sleep");
}

}  // namespace
}  // namespace velkor::miners
