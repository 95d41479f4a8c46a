// Braiins OS readings from recorded replies: the 4028 reports and the REST
// details joined into one reading, and the quirks of real units (numbers
// as text, boards listed out of order in one section, a board gone, a
// paused miner, sections that did not come).
#include <gtest/gtest.h>

#include "miners/drivers/braiins.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

// Wraps the rows of one section in the envelope of a reply. `list` has to be the array of rows
// itself; every section gets the same status block.
json envelope(const char* section, json list) {
  return json{
      {"STATUS", {{{"STATUS", "S"}, {"Code", 11}, {"Description", "BOSer boser-buildroot"}}}},
      {section, std::move(list)},
      {"id", 1}};
}

// The base case: tests take their own copy and change only what they are about. Figures that could
// be mixed up differ on purpose-built rows, such as 54 in DEVS against 55.0 in TEMPS for board 0,
// so a value taken from the wrong section is noticed.
BraiinsReplies healthy_s19j() {
  BraiinsReplies r;
  r.version =
      envelope("VERSION", json::parse(R"([{"BOSer":"boser-buildroot 0.1.0","API":"3.7"}])"));
  r.rpc["summary"] = envelope("SUMMARY", json::parse(R"([{"Elapsed":5400,"MHS 5s":"104235123.5",
      "MHS av":104100000.0,"Accepted":10,"Rejected":1}])"));
  r.rpc["pools"] = envelope("POOLS", json::parse(R"([
      {"POOL":0,"URL":"stratum+tcp://pool.example:3333","Status":"Alive","Stratum Active":true,
       "Accepted":10,"Rejected":1,"User":"farm.w1"},
      {"POOL":1,"URL":"stratum+tcp://backup.example:3333","Status":"Dead","Stratum Active":false,
       "User":"farm.w1"}])"));
  r.rpc["devs"] = envelope("DEVS", json::parse(R"([
      {"ASC":0,"ID":0,"Status":"Alive","MHS 5s":34745000.0,"Nominal MHS":34666000.0,"Temperature":54},
      {"ASC":1,"ID":1,"Status":"Alive","MHS 5s":"34700000","Nominal MHS":"34666000","Temperature":55},
      {"ASC":2,"ID":2,"Status":"Alive","MHS 5s":34790123.5,"Nominal MHS":34668000.0,"Temperature":56}])"));
  // Board 2 counts 120 chips, as text, where the others have 126: six chips short of the model's
  // layout.
  r.rpc["devdetails"] = envelope("DEVDETAILS", json::parse(R"([
      {"DEVDETAILS":0,"ID":0,"Model":"Antminer S19j Pro","Chips":126,"Voltage":13.2},
      {"DEVDETAILS":1,"ID":1,"Model":"Antminer S19j Pro","Chips":126,"Voltage":13.2},
      {"DEVDETAILS":2,"ID":2,"Model":"Antminer S19j Pro","Chips":"120","Voltage":13.2}])"));
  // Listed out of board order: matched by ID.
  r.rpc["temps"] = envelope("TEMPS", json::parse(R"([
      {"TEMPS":0,"ID":2,"Board":57.6,"Chip":72.0},
      {"TEMPS":1,"ID":0,"Board":55.0,"Chip":70.0},
      {"TEMPS":2,"ID":1,"Board":"56","Chip":"71.4"}])"));
  r.rpc["fans"] = envelope("FANS", json::parse(R"([
      {"FANS":0,"ID":0,"RPM":6000,"Speed":70},{"FANS":1,"ID":1,"RPM":6120,"Speed":70},
      {"FANS":2,"ID":2,"RPM":"6000","Speed":70},{"FANS":3,"ID":3,"RPM":6060,"Speed":70}])"));
  r.rpc["tunerstatus"] = envelope("TUNERSTATUS", json::parse(R"([{"PowerLimit":3250,
      "ApproximateMinerPowerConsumption":"3100","TunerChainStatus":[
        {"Index":0,"Status":"Stable"},{"Index":1,"Status":"Testing performance profile"},
        {"Index":2,"Status":"Stable"}]}])"));
  r.details = json::parse(R"({"uid":"x1","miner_identity":{"brand":"Antminer",
      "model":"Antminer S19j Pro","name":"rack3"},"hostname":"braiins-miner",
      "mac_address":"02:1A:2B:3C:4D:5E","system_uptime_s":7200,
      "bos_version":{"current":"23.12","major":"23.12"},"status":"MINER_STATUS_NORMAL"})");
  // Here the reply is a bare true; the paused test below gives it as an object with "enabled", and
  // both forms must be understood.
  r.locate = true;
  return r;
}

TEST(BraiinsReading, JoinsReportsAndRestDetails) {
  MinerReading r = braiins_reading(healthy_s19j());
  EXPECT_EQ(r.make, "Antminer");
  EXPECT_EQ(r.firmware, "Braiins OS");
  // The brand is cut from the front of "Antminer S19j Pro" because it already stands in `make`.
  EXPECT_EQ(r.model, "S19j Pro");
  EXPECT_EQ(r.mac, "02:1a:2b:3c:4d:5e");
  EXPECT_EQ(r.hostname, "braiins-miner");
  EXPECT_EQ(r.fw_ver, "23.12");
  EXPECT_EQ(r.api_ver, "3.7");
  // The uptime is the summary's Elapsed, 5400, not the 7200 of system_uptime_s.
  EXPECT_EQ(r.uptime, 5400);
  // "MHS 5s" wins over "MHS av" when both are there, and its text is read as a number: 104235123.5
  // MH/s times 1e6.
  EXPECT_DOUBLE_EQ(*r.hashrate, 104235123.5e6);
  EXPECT_DOUBLE_EQ(*r.expected_hashrate, (34666000.0 + 34666000.0 + 34668000.0) * 1e6);
  EXPECT_EQ(r.wattage, 3100);
  EXPECT_EQ(r.wattage_limit, 3250);
  EXPECT_EQ(r.fault_light, true);
  EXPECT_EQ(r.is_sleep, false);
  EXPECT_EQ(r.is_mining, true);
  EXPECT_EQ(r.expected_hashboards, 3);
  // Three boards of 126 make 378; the unit's own counts would add up to 372 and hide the missing
  // chips.
  EXPECT_EQ(r.expected_chips, 378);
  EXPECT_EQ(r.expected_fans, 4);

  ASSERT_EQ(r.hashboards.size(), 3u);
  struct Board {
    std::int64_t slot, temp, chip_temp, chips;
    bool tuned;
  };
  // Temperatures are rounded to the nearest whole degree: 57.6 gives 58 and 71.4 gives 71. A board
  // counts as tuned when its chain says "Stable", so board 1, still testing a profile, does not.
  const Board want[] = {{0, 55, 70, 126, true}, {1, 56, 71, 126, false}, {2, 58, 72, 120, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Puts the board's index into the message of any check that fails in this round.
    SCOPED_TRACE(i);
    const auto& b = r.hashboards[i];
    EXPECT_EQ(b.slot, want[i].slot);
    EXPECT_EQ(b.temp, want[i].temp);
    EXPECT_EQ(b.chip_temp, want[i].chip_temp);
    EXPECT_EQ(b.chips, want[i].chips);
    EXPECT_EQ(b.expected_chips, 126);  // the model's, not the unit's count
    EXPECT_EQ(b.tuned, want[i].tuned);
    EXPECT_EQ(b.active, true);
  }
  EXPECT_DOUBLE_EQ(*r.hashboards[1].hashrate, 34700000e6);

  ASSERT_EQ(r.fans.size(), 4u);
  EXPECT_EQ(r.fans[2].speed, 6000);
  ASSERT_EQ(r.pools.size(), 2u);
  EXPECT_TRUE(r.pools[0].active && r.pools[0].alive);
  EXPECT_FALSE(r.pools[1].alive);

  r.ip = "127.0.0.7";
  // The totals checked below are read after this step: 126 + 126 + 120 = 372 chips, and (55 + 56 +
  // 58) / 3 = 56.33, given as 56.
  finish_reading(r);
  EXPECT_EQ(r.total_chips, 372);
  EXPECT_NEAR(*r.percent_expected_chips, 100.0 * 372 / 378, 1e-9);
  EXPECT_EQ(r.temperature_avg, 56);
}

TEST(BraiinsReading, PausedUnitWithAGoneBoardAndADeadOne) {
  BraiinsReplies replies = healthy_s19j();
  // The status from REST is what marks the unit as asleep; the rates are set to 0 as well, as a
  // paused unit would report them.
  replies.details["status"] = "MINER_STATUS_PAUSED";
  replies.locate = json::parse(R"({"enabled":false})");
  replies.rpc["summary"] = envelope("SUMMARY", json::parse(R"([{"Elapsed":90,"MHS 5s":0}])"));
  // Board 1 no longer listed; board 2 answers but does not hash.
  replies.rpc["devs"] = envelope("DEVS", json::parse(R"([
      {"ASC":0,"ID":0,"Status":"Alive","MHS 5s":0,"Nominal MHS":34666000.0},
      {"ASC":2,"ID":2,"Status":"Dead","MHS 5s":0,"Nominal MHS":34668000.0}])"));

  MinerReading r = braiins_reading(replies);
  EXPECT_EQ(r.is_sleep, true);
  EXPECT_EQ(r.is_mining, false);
  EXPECT_EQ(r.fault_light, false);
  ASSERT_EQ(r.hashboards.size(), 2u);
  // Two boards are listed, yet three are still expected, so the one that is gone can be noticed.
  EXPECT_EQ(r.expected_hashboards, 3);
  // Position is the slot; the sections still match by the board's ID.
  EXPECT_EQ(r.hashboards[1].slot, 1);
  // 57.6 rounded, the TEMPS row with ID 2. Matching by slot 1 would have given board 1's figures
  // instead: 56 degrees, 126 chips and not tuned.
  EXPECT_EQ(r.hashboards[1].temp, 58);
  EXPECT_EQ(r.hashboards[1].chips, 120);
  EXPECT_EQ(r.hashboards[1].tuned, true);
  // This board says "Alive" but hashes at 0, so the status word alone does not make a board
  // active.
  EXPECT_EQ(r.hashboards[0].active, false);
  EXPECT_EQ(r.hashboards[1].active, false);
}

TEST(BraiinsReading, MissingSectionsLeaveTheirFiguresUnknown) {
  BraiinsReplies replies;
  // Only the average rate is given, and as text, so the reading has to fall back on it.
  replies.rpc["summary"] = envelope("SUMMARY", json::parse(R"([{"Elapsed":60,"MHS av":"1000"}])"));
  replies.rpc["devdetails"] =
      envelope("DEVDETAILS", json::parse(R"([{"ID":0,"Model":"Antminer S21"}])"));
  replies.rpc["devs"] =
      envelope("DEVS", json::parse(R"([{"ID":0,"Status":"Alive","MHS av":"1000"}])"));
  replies.details = json::parse(R"({"mac_address":"not a mac","status":"MINER_STATUS_NORMAL"})");

  MinerReading r = braiins_reading(replies);
  EXPECT_EQ(r.make, "Antminer");
  EXPECT_EQ(r.model, "S21");  // from devdetails when REST names none
  // The devdetails row has no chip count, so the 324 comes from what is known of the model.
  EXPECT_EQ(r.expected_chips, 324);
  // Text that is no MAC address is dropped rather than passed on.
  EXPECT_FALSE(r.mac);
  EXPECT_FALSE(r.fw_ver);
  EXPECT_FALSE(r.api_ver);
  EXPECT_FALSE(r.expected_hashrate);
  EXPECT_FALSE(r.wattage);
  EXPECT_FALSE(r.wattage_limit);
  EXPECT_FALSE(r.fault_light);
  EXPECT_TRUE(r.fans.empty());
  EXPECT_TRUE(r.pools.empty());
  ASSERT_EQ(r.hashboards.size(), 1u);
  // The board falls back on its "MHS av" too: "1000" MH/s is 1e9 hashes per second.
  EXPECT_DOUBLE_EQ(*r.hashboards[0].hashrate, 1e9);
  EXPECT_FALSE(r.hashboards[0].temp);
  EXPECT_FALSE(r.hashboards[0].tuned);
  EXPECT_EQ(r.is_mining, true);
}

TEST(AntminerLayout, KnownModelsByTheirNames) {
  struct Case {
    const char* model;
    std::optional<std::int64_t> chips_per_board;
  };
  // Case, the leading brand and a remark in brackets make no difference. The rest of the name must
  // match in full: "S19j" and "S19j Pro+" give no layout rather than the figures of a near
  // neighbour such as "S19j Pro".
  const Case cases[] = {
      {"Antminer S19j Pro", 126},
      {"S19j Pro", 126},
      {"antminer s19j pro", 126},
      {"Antminer S19j Pro (vnish 1.2.6)", 126},
      {"Antminer S19", 76},
      {"Antminer S19 Pro", 114},
      {"Antminer S9", 63},
      {"Antminer S19j", std::nullopt},
      {"Antminer S19j Pro+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto layout = antminer_layout(c.model);
    // Turns "no layout" and "layout with a count" into one optional, so that known and unknown
    // models go through the same comparison.
    EXPECT_EQ(layout ? std::optional<std::int64_t>(layout->chips_per_board) : std::nullopt,
              c.chips_per_board);
  }
  EXPECT_EQ(antminer_layout("Antminer S9")->fans, 2);
}

}  // namespace
}  // namespace velkor::miners
