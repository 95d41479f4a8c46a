// Building the agent's record from a reading: pools matched to the
// configured pools by user, the configuration summary, the preliminary
// status, and figures copied as read.
#include <gtest/gtest.h>

#include "miners/access.h"

namespace velkor::miners {
namespace {

// Builds a reading whose configuration has the given pools as one single group; a test that needs
// more groups appends them to pool_groups afterwards. The arguments are taken by value so they can
// be moved in.
MinerReading reading_with_pools(std::vector<PoolFigure> figures,
                                std::vector<ConfiguredPool> configured) {
  MinerReading r;
  r.ip = "10.0.0.7";
  r.pools = std::move(figures);
  MinerConfiguration config;
  config.pool_groups = {std::move(configured)};
  r.config = std::move(config);
  return r;
}

TEST(BuildRecord, PoolsTakeMissingPasswordAndUrlFromTheConfiguredPoolOfTheSameUser) {
  struct Case {
    const char* name;
    PoolFigure figure;
    std::optional<std::string> password;
    std::optional<std::string> url;
  };
  // One configured pool serves the whole table. The match goes by user alone: in the first row the
  // live URL differs from this one and the password x1 is still taken over.
  const ConfiguredPool configured{"stratum+tcp://cfg:3333", "farm.1", "x1"};
  // The two fields are filled under different conditions: a password when it is absent, a URL when
  // it is empty. An empty URL without a counterpart becomes unset rather than staying an empty
  // string.
  const Case cases[] = {
      {"same user, no password",
       {.url = "stratum+tcp://live:3333", .user = "farm.1"},
       "x1",
       "stratum+tcp://live:3333"},
      {"other user",
       {.url = "stratum+tcp://live:3333", .user = "farm.2"},
       std::nullopt,
       "stratum+tcp://live:3333"},
      {"own password wins", {.url = "u", .user = "farm.1", .password = "own"}, "own", "u"},
      {"empty url, same user", {.url = "", .user = "farm.1"}, "x1", "stratum+tcp://cfg:3333"},
      {"empty url, other user", {.url = "", .user = "farm.9"}, std::nullopt, std::nullopt},
      {"no user", {.url = "u"}, std::nullopt, "u"},
  };
  for (const auto& c : cases) {
    MinerDataModel m = build_record(reading_with_pools({c.figure}, {configured}));
    ASSERT_EQ(m.pools.size(), 1u) << c.name;
    EXPECT_EQ(m.pools[0].password, c.password) << c.name;
    EXPECT_EQ(m.pools[0].url, c.url) << c.name;
  }

  // The first configured pool of that user is the counterpart, across groups.
  MinerReading r =
      reading_with_pools({{.url = "", .user = "w"}}, {{"first", "w", "p1"}, {"second", "w", "p2"}});
  // The three pools share the user w, so the order alone decides, and the first entry of the first
  // group wins.
  r.config->pool_groups.push_back({{"third", "w", "p3"}});
  MinerDataModel m = build_record(r);
  EXPECT_EQ(m.pools[0].url, "first");
  // The summary joins the URLs of both groups in order, without regard to users.
  EXPECT_EQ(m.config->pools, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(BuildRecord, ConfigurationSummary) {
  struct Case {
    const char* name;
    std::optional<FanModeConfig> fan;
    std::optional<std::int64_t> minimum_speed;
    std::optional<std::int64_t> minimum_fans;
  };
  // FanModeConfig is filled by position: name, minimum fans, minimum speed, fixed speed. The first
  // row gives minimum 0 and fixed 60, so 0 counts as not set and 60 is used; the second gives 30
  // and 60, and 30 stays.
  const Case cases[] = {
      {"minimum 0 falls back to the fixed speed", FanModeConfig{"manual", 1, 0, 60}, 60, 1},
      {"minimum speed kept", FanModeConfig{"normal", 2, 30, 60}, 30, 2},
      {"no minimum, fixed speed", FanModeConfig{"manual", {}, {}, 70}, 70, {}},
      {"neither", FanModeConfig{"immersion", {}, {}, {}}, std::nullopt, {}},
      {"no fan mode", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    MinerReading r;
    r.ip = "10.0.0.7";
    MinerConfiguration config;
    config.fan_mode = c.fan;
    config.temperature_target = 70;
    config.temperature_hot = 80;
    config.temperature_danger = 90;
    config.mining_mode = "normal";
    r.config = config;
    MinerDataModel m = build_record(r);
    ASSERT_TRUE(m.config) << c.name;
    EXPECT_EQ(m.config->fan_minimum_speed, c.minimum_speed) << c.name;
    EXPECT_EQ(m.config->fan_minimum_fans, c.minimum_fans) << c.name;
    EXPECT_EQ(m.config->fan_mode, c.fan ? std::optional(c.fan->name) : std::nullopt) << c.name;
    EXPECT_EQ(m.config->temperature_hot, 80) << c.name;
    EXPECT_EQ(m.config->mining_mode, "normal") << c.name;
    EXPECT_TRUE(m.config->pools.empty()) << c.name;
  }

  // Without a configuration in the reading the record has none either, instead of a summary with
  // empty fields.
  MinerReading bare;
  bare.ip = "10.0.0.7";
  EXPECT_FALSE(build_record(bare).config);
}

TEST(BuildRecord, PreliminaryStatus) {
  struct Case {
    const char* name;
    bool fault;
    std::optional<double> percent;
    std::optional<bool> sleep, mining;
    MinerStatus status;
  };
  // The rows fix the order of precedence: a fault first, then sleep, then the 80 % limit. At 10 %
  // while asleep the result is SLEEP, not WARNING. Sleep does not count while the miner is still
  // mining, and a missing percentage raises no warning.
  const Case cases[] = {
      {"miner reports a fault", true, 100, false, true, MinerStatus::ERROR},
      {"fault wins over sleep", true, 0, true, false, MinerStatus::ERROR},
      {"below 80 % awake", false, 79.9, false, true, MinerStatus::WARNING},
      {"exactly 80 %", false, 80, false, true, MinerStatus::STABLE},
      {"below 80 % asleep", false, 10, true, false, MinerStatus::SLEEP},
      {"asleep but still mining", false, 100, true, true, MinerStatus::STABLE},
      {"no percentage", false, std::nullopt, std::nullopt, std::nullopt, MinerStatus::STABLE},
  };
  for (const auto& c : cases) {
    MinerReading r;
    r.ip = "10.0.0.7";
    if (c.fault) r.errors.push_back({"Fan lost", "F21"});
    r.percent_expected_hashrate = c.percent;
    r.is_sleep = c.sleep;
    r.is_mining = c.mining;
    EXPECT_EQ(build_record(r).status, c.status) << c.name;
  }
}

TEST(BuildRecord, FiguresAsReadAndTheMinersOwnFaults) {
  MinerReading r;
  r.ip = "10.0.0.7";
  r.make = "Antminer";
  r.model = "S19j Pro";
  r.firmware = "Stock";
  r.algo = "SHA256";
  r.mac = "aa:bb:cc:dd:ee:01";
  r.hashrate = 104e12;
  r.expected_hashrate = 100e12;
  r.fan_psu = 4200;
  r.errors = {{"Fan lost", "F21"}};
  // A speed of 0 is a reading in its own right and must not be dropped as if it were absent.
  r.fans = {{6000, 6800}, {0, {}}};
  r.hashboards = {{.slot = 0, .hashrate = 34e12, .temp = 60, .chips = 126, .expected_chips = 126},
                  {.slot = 1, .expected_chips = 126, .missing = true}};
  finish_reading(r);
  MinerDataModel m = build_record(r);
  EXPECT_EQ(m.device_info, (DeviceInfo{"Antminer", "S19j Pro", "Stock", "SHA256"}));
  EXPECT_EQ(m.fan_psu, 4200);
  // The missing board adds no error of its own here; just the fault the miner reported is copied.
  ASSERT_EQ(m.errors.size(), 1u);
  EXPECT_EQ(m.errors[0], (ErrorData{"Fan lost", "F21", std::nullopt}));
  EXPECT_EQ(m.fans[1].speed, 0);
  EXPECT_EQ(m.hashboards[0].hashrate, 34e12);
  EXPECT_TRUE(m.hashboards[1].missing);
  EXPECT_FALSE(m.hashboards[1].hashrate);
  // The missing board gives neither chips nor a temperature, so the total is board 0's 126 and the
  // average is its 60. The percentage is 104e12 / 100e12 * 100 = 104.
  EXPECT_EQ(m.total_chips, 126);
  EXPECT_DOUBLE_EQ(*m.percent_expected_hashrate, 104.0);
  EXPECT_EQ(m.temperature_avg, 60);
  EXPECT_TRUE(m.timestamp);
  EXPECT_EQ(deserialize_miner_data(serialize_miner_data(m)), m);
}

}  // namespace
}  // namespace velkor::miners
