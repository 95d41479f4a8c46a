// The equipment collectors against a real database file: which devices and
// topics each follows, the rows one message leaves, and the lines a bad
// payload or a failed write leaves on the error stream; and the discovery
// of every collector kind the agent holds.
#include "field/equipment_collectors.h"

#include <gtest/gtest.h>

#include <sstream>

#include "db/equipment_repository.h"
#include "db/equipment_stats_repository.h"
#include "db/sqlite.h"
#include "settings/settings_repository.h"
#include "support/database.h"

namespace velkor::field {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Devices are stored through the repositories first and the collector is built afterwards, because
// it follows the devices it finds when it is constructed. The tests then call handle() directly,
// with no broker, and check the rows in the database and the text in the two string streams the
// collector writes to.
class EquipmentCollectorsTest : public ::testing::Test {
 protected:
  CollectorStreams streams() { return {&out_, &err_}; }
  // The table name is pasted into the SQL text, so pass literal names only. COUNT(*) returns one
  // row even for an empty table, which is why at(0) holds.
  static std::int64_t count(const std::string& table) {
    return db::query("SELECT COUNT(*) AS n FROM " + table).at(0)["n"].get<std::int64_t>();
  }
  // A controller whose state topics are "<prefix>/<quantity>".
  static std::int64_t controller(const std::string& prefix, bool enable = true,
                                 const std::string& blank_topic = "") {
    db::PIDControllerFields f;
    f.enable = enable;
    f.name = prefix;
    // With the default blank_topic no quantity matches and all five state topics are filled. With
    // "i" the integral state topic becomes "" while the others keep the form "room2/p". The set
    // topics are not affected.
    auto topic = [&](const std::string& q) { return q == blank_topic ? "" : prefix + "/" + q; };
    f.topic_enabled_set = prefix + "/enabled/set";
    f.topic_enabled_get = topic("enabled");
    f.topic_target_temperature_set = prefix + "/target/set";
    f.topic_target_temperature_get = topic("target");
    f.topic_proportional_coefficient_set = prefix + "/p/set";
    f.topic_proportional_coefficient_get = topic("p");
    f.topic_integral_coefficient_set = prefix + "/i/set";
    f.topic_integral_coefficient_get = topic("i");
    f.topic_differential_coefficient_set = prefix + "/d/set";
    f.topic_differential_coefficient_get = topic("d");
    return db::PIDControllersRepository::create(f);
  }
  static std::int64_t changer(const std::string& prefix, std::optional<std::int64_t> pid,
                              bool enable = true) {
    db::FrequencyChangerFields f;
    f.enable = enable;
    f.name = prefix;
    f.pid_controller_id = pid;
    f.topic_frequency_set = prefix + "/frequency/set";
    f.topic_frequency_get = prefix + "/frequency";
    f.topic_mode_get = prefix + "/mode";
    f.topic_current_get = prefix + "/current";
    f.topic_power_get = prefix + "/power";
    f.topic_error_get = "";  // no fault topic: not followed
    return db::FrequencyChangersRepository::create(f);
  }

  // The repositories are called without a database handle, so this member has to exist before the
  // first device is created and last until the test ends.
  velkor::testing::TempDatabase database_;
  std::ostringstream out_, err_;
};

TEST_F(EquipmentCollectorsTest, MetersAreScaledByTheirRatioAndPrinted) {
  const auto meter = db::ElmetersRepository::create(true, 7001, "hall/meter", 40, 1000);
  // Neither of the next two meters may be followed: 7002 is disabled and 7003 has an empty topic.
  db::ElmetersRepository::create(false, 7002, "hall/off", 1, 1000);
  db::ElmetersRepository::create(true, 7003, "", 1, 1000);
  ElmeterStatsCollector collector(streams());
  EXPECT_EQ(collector.topics(), (Strings{"hall/meter"}));

  // 12.5 times the ratio 40 gives 500. The second message comes on a topic no meter has and must
  // leave neither a printed line nor a row, so the exact comparisons below cover it too.
  collector.handle("hall/meter", "12.5");
  collector.handle("hall/other", "12.5");
  EXPECT_EQ(out_.str(), "Получено значение: 12.5, трансформированное: 500.0\n");
  const auto rows = db::query("SELECT elmeter_id, original_value, transformed_value, "
                              "transformation_ratio FROM stats_elmeter");
  // Stops the test here if the count is wrong, since rows[0] would otherwise read past the end.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (json{{"elmeter_id", meter},
                           {"original_value", 12.5},
                           {"transformed_value", 500.0},
                           {"transformation_ratio", 40.0}}));

  // None of these may be taken as a reading: empty text, a word, "nan", and a number with a
  // decimal comma. The stream is emptied on each turn so that an earlier line cannot satisfy the
  // check.
  for (const std::string payload : {"", "много", "nan", "12,5"}) {
    SCOPED_TRACE(payload);
    err_.str("");
    collector.handle("hall/meter", payload);
    // rfind with position 0 can match only at the start, so this tests the beginning of the line
    // and leaves the reason after the colon open.
    EXPECT_EQ(err_.str().rfind("Ошибка при обработке статистики для топика hall/meter: ", 0), 0u)
        << err_.str();
  }
  EXPECT_EQ(count("stats_elmeter"), 1);

  // The module switch outranks the meter's own flag: the enabled meter is still in the table, yet
  // a collector built now follows nothing.
  ASSERT_TRUE(settings::SettingsRepository::set(settings::ConfigKey::MODULE_ELMETERS_ENABLED, false));
  EXPECT_TRUE(ElmeterStatsCollector(streams()).topics().empty());
}

TEST_F(EquipmentCollectorsTest, FrequencyChangersAreFollowedOnlyWhenLinkedAndEnabled) {
  const auto pid = controller("room1");
  const auto linked = changer("fan1", pid);
  changer("fan2", std::nullopt);   // steered by nothing
  changer("fan3", pid, false);     // switched off
  // The expected topics keep the order frequency, mode, current, power for the one changer that is
  // both enabled and linked to a controller.
  FrequencyChangersCollector collector(streams());
  EXPECT_EQ(collector.topics(),
            (Strings{"fan1/frequency", "fan1/mode", "fan1/current", "fan1/power"}));

  // The mode series keeps whole numbers, so 2.6 is stored as 2. Blanks and a line end around a
  // number are accepted, so " 49.5\n" is stored as 49.5.
  collector.handle("fan1/mode", "2.6");
  collector.handle("fan1/frequency", " 49.5\n");
  // These two must be ignored: fan2 has no controller, and the set topic carries commands, not
  // state. The sum of 2 below proves that neither left a row.
  collector.handle("fan2/mode", "1");
  collector.handle("fan1/frequency/set", "50");
  EXPECT_EQ((*db::FrequencyChangersModeStatsRepository::get_latest_data(linked))["value"], 2);
  EXPECT_EQ((*db::FrequencyChangersFrequencyStatsRepository::get_latest_data(linked))["value"],
            49.5);
  EXPECT_EQ(count("stats_frequency_changers_mode") + count("stats_frequency_changers_frequency"),
            2);

  collector.handle("fan1/power", "abc");
  EXPECT_EQ(err_.str(), "Невозможно распарсить 'abc' в число для топика fan1/power\n");
  EXPECT_EQ(count("stats_frequency_changers_power"), 0);

  // The device gone after the collector was built: the write fails, logged.
  db::FrequencyChangersRepository::remove(linked);
  // The collector still holds the removed id, so 3.5 parses and it is the insert that fails. The
  // stream is emptied because it still holds the parse message from "abc".
  err_.str("");
  collector.handle("fan1/power", "3.5");
  EXPECT_EQ(err_.str().rfind("Ошибка записи stats для топика fan1/power: ", 0), 0u) << err_.str();
}

TEST_F(EquipmentCollectorsTest, PidControllersNeedAllFiveStateTopicsAndTheLastEntryForATopicWins) {
  const auto first = controller("room1");
  controller("room2", true, "i");      // one state topic empty: not followed
  controller("room3", false);          // switched off
  // Two controllers now claim the same five topics. Each topic is listed once and its messages go
  // to the controller created later, so the first gets no rows.
  const auto second = controller("room1");  // the same topics as the first
  PIDControllersCollector collector(streams());
  EXPECT_EQ(collector.topics(),
            (Strings{"room1/enabled", "room1/target", "room1/p", "room1/i", "room1/d"}));

  collector.handle("room1/enabled", "1");
  collector.handle("room1/target", "24.5");
  collector.handle("room2/enabled", "1");
  EXPECT_FALSE(db::PidControllersEnabledStatsRepository::get_latest_data(first));
  EXPECT_EQ((*db::PidControllersEnabledStatsRepository::get_latest_data(second))["value"], 1);
  EXPECT_EQ((*db::PidControllersTemperatureStatsRepository::get_latest_data(second))["value"], 24.5);
  // One row in all: the message for room2 was dropped and the one for room1 was not stored twice.
  EXPECT_EQ(count("stats_pid_controllers_enabled"), 1);

  collector.handle("room1/p", "");
  EXPECT_EQ(err_.str(), "Невозможно распарсить payload '' в числе для топика room1/p\n");
  // Removing the winning controller does not hand its topics back to the first one. The collector
  // keeps the id it was built with, and the failure line names that id.
  db::PIDControllersRepository::remove(second);
  err_.str("");
  collector.handle("room1/p", "0.5");
  EXPECT_EQ(err_.str().rfind("Ошибка записи stats для PID-контроллера " + std::to_string(second) +
                                 ", топик room1/p: ",
                             0),
            0u)
      << err_.str();
}

TEST_F(EquipmentCollectorsTest, DiscoveryBuildsOneCollectorOfEveryKindInItsOrder) {
  Strings names;
  // The comparison covers both the set and the order, so a collector kind that is added, removed
  // or moved needs the same change in this list.
  for (const auto& collector : discover_collectors()) names.push_back(collector->name());
  EXPECT_EQ(names, (Strings{"ElmeterStatsCollector", "FrequencyChangersCollector",
                            "PIDControllersCollector", "CurrentStatsCollector",
                            "SensorHumidityCollector", "PowerStatsCollector",
                            "SensorTemperatureCollector", "VoltageStatsCollector"}));
}

}  // namespace
}  // namespace velkor::field
