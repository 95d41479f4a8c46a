// The sensor collectors against a real database file and a real Redis: which
// sensors each one listens for, what one message leaves in the series and
// the live values, and what a bad payload or a failing store leaves behind.
#include "field/sensor_collectors.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "core/number_text.h"
#include "db/sensor_stats_repository.h"
#include "db/sqlite.h"
#include "settings/settings_repository.h"
#include "support/database.h"
#include "support/redis_fixture.h"

namespace velkor::field {
namespace {

using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;
using Strings = std::vector<std::string>;

// Each test runs against its own SQLite file, a Redis server from the base fixture, and two string
// buffers that take the place of the collectors' output and error streams. Tests create sensors
// first and build the collector afterwards, because a collector keeps the sensors it found when it
// was built.
class SensorCollectorsTest : public velkor::testing::RedisFixture {
 protected:
  // The fixture is given the same database number the live handler uses, so redis(), exists() and
  // ttl() look at the keys the collectors write.
  SensorCollectorsTest() : RedisFixture(live::RedisSensorsHandler::kDatabase) {}

  live::RedisSensorsHandler live_values() const {
    return live::RedisSensorsHandler(server_.host(), server_.port());
  }
  // The collector receives pointers to the fixture's buffers, not copies. The buffers are members,
  // so they outlive a collector that is local to a test body.
  CollectorStreams streams() { return {&out_, &err_}; }
  // The table name is joined into the SQL text because a placeholder cannot stand for a table
  // name. Pass only literal names here.
  static std::int64_t count(const std::string& table) {
    return db::query("SELECT COUNT(*) AS n FROM " + table, {}).at(0)["n"].get<std::int64_t>();
  }

  velkor::testing::TempDatabase database_;
  std::ostringstream out_, err_;
};

TEST_F(SensorCollectorsTest, ElectricalSensorsAreScaledByACoefficientOfAtLeastOne) {
  // The table stores whole coefficients; 0 and negatives mean 1.
  const struct {
    const char* topic;
    json coefficient;
    // The numbers are exact in binary (10 × 2.5 = 25, 1 × -4 = -4), so the comparisons below can
    // use plain equality on doubles.
    double received, stored_coefficient, product;
  } cases[] = {
      {"feed/a", 10, 2.5, 10, 25.0},
      {"feed/b", 0, 2.5, 1, 2.5},
      {"feed/d", -3, -4.0, 1, -4.0},
      {"feed/e", 1, 0.25, 1, 0.25},
  };
  for (const auto& c : cases) {
    const auto id = db::SensorCurrentRepository::create(true, c.topic, c.topic, 1);
    // The sensor is created with coefficient 1 and the case's value is written over it, so 0 and
    // -3 really are in the table when the collector reads it.
    db::SensorCurrentRepository::update(id, {{"coefficient", c.coefficient}});
  }
  CurrentStatsCollector collector(streams());
  EXPECT_EQ(collector.topics(), (Strings{"feed/a", "feed/b", "feed/d", "feed/e"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    collector.handle(c.topic, number_text(c.received));
    const auto sensor = db::query("SELECT id FROM sensors_current WHERE topic = ?", {c.topic});
    const auto row =
        db::SensorCurrentStatsRepository::get_latest_data(sensor.at(0)["id"].get<std::int64_t>());
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["original_value"], c.received);
    // The series records the coefficient that was applied, not the one in the sensor's row: for
    // feed/d the sensor holds -3 and the reading holds 1.
    EXPECT_EQ((*row)["coefficient"], c.stored_coefficient);
    EXPECT_EQ((*row)["transformed_value"], c.product);
  }
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SensorCollectorsTest, ElectricalCollectorsListenOnlyForEnabledSensorsWithATopicAndTheirSwitch) {
  const auto p1 = db::SensorPowerRepository::create(true, "p1", "room/p1", 1);
  db::SensorPowerRepository::create(false, "p2", "room/p2", 1);
  db::SensorPowerRepository::create(true, "p3", "", 1);
  db::SensorPowerRepository::create(true, "p4", "room/p1", 1);  // shares p1's topic
  db::SensorVoltageRepository::create(true, "v1", "room/v1", 1);
  PowerStatsCollector power(streams());
  VoltageStatsCollector voltage(streams());
  // There is one entry per listening sensor, so a shared topic appears twice. The disabled p2 and
  // the topicless p3 are left out.
  EXPECT_EQ(power.topics(), (Strings{"room/p1", "room/p1"}));
  EXPECT_EQ(voltage.topics(), (Strings{"room/v1"}));

  // A shared topic: the first sensor in registry order takes every reading;
  // another kind's topic is none of this collector's business.
  power.handle("room/p1", "5");
  // p2 exists in the table but is disabled, so this reading must leave no row.
  power.handle("room/p2", "5");
  voltage.handle("room/p1", "5");
  // The whole result is compared, which proves both that a single row was written and that it
  // belongs to p1 rather than p4.
  EXPECT_EQ(db::query("SELECT sensor_power_id AS id FROM stats_sensors_power"),
            (std::vector<json>{{{"id", p1}}}));
  EXPECT_EQ(count("stats_sensors_voltage"), 0);

  // The switch is changed before a new collector is built; the new one then has no topics even
  // though p1 and p4 are still enabled.
  ASSERT_TRUE(SettingsRepository::set(ConfigKey::MODULE_SENSORS_POWER_ENABLED, false));
  PowerStatsCollector off(streams());
  EXPECT_TRUE(off.topics().empty());
  off.handle("room/p1", "5");
  // The one row is p1's reading from before the switch was turned off.
  EXPECT_EQ(count("stats_sensors_power"), 1);
}

TEST_F(SensorCollectorsTest, ElectricalFailuresGoToTheErrorStreamAndStoreNothing) {
  // The coefficient of 10 is needed by the last case: 1e308 fits a double, but ten times that is
  // above the largest double, about 1.8e308.
  const auto id = db::SensorVoltageRepository::create(true, "v", "feed/v", 10);
  VoltageStatsCollector collector(streams());
  const struct {
    const char* payload;
    const char* cause;
  } cases[] = {
      {"21,75", "значение '21,75' не является числом"},
      {"nan", "значение 'nan' не является конечным числом"},
      {"", "пустое значение"},
      // A finite reading whose product is not.
      {"1e308", "значение 1e+308 × 10 выходит за пределы числа"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The buffer is emptied for each case, so the prefix check below sees this case's message and
    // not an earlier one.
    err_.str("");
    collector.handle("feed/v", c.payload);
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with".
    EXPECT_EQ(err_.str().rfind("Ошибка при обработке статистики Voltage for topic feed/v: ", 0), 0u)
        << err_.str();
    EXPECT_NE(err_.str().find(c.cause), std::string::npos) << err_.str();
  }
  EXPECT_EQ(count("stats_sensors_voltage"), 0);

  // The sensor deleted after the collector was built: the series refuses.
  db::SensorVoltageRepository::remove(id);
  err_.str("");
  // The collector still holds the deleted sensor, so the reading passes the number checks and
  // fails only when its row is inserted.
  collector.handle("feed/v", "230");
  EXPECT_NE(err_.str().find("Ошибка при создании Stats_Sensors_Voltage: "), std::string::npos)
      << err_.str();
  collector.handle("feed/other", "230");  // no sensor there: silence
  EXPECT_EQ(count("stats_sensors_voltage"), 0);
}

TEST_F(SensorCollectorsTest, AClimateReadingIsStoredPrintedAndKeptLive) {
  // The clock is fixed so the live value's timestamp can be compared exactly.
  set_time(1'700'000'000);
  const auto room = db::SensorHumidityGroupsRepository::create("Зал 1", 30, 60, 20, 70);
  const auto first = db::SensorHumidityRepository::create(true, room, "h1", "farm/row1/h1");
  db::SensorHumidityRepository::create(true, room, "h2", "farm/row1/h1");  // same topic
  db::SensorHumidityRepository::create(false, room, "h3", "farm/row1/h3");
  SensorHumidityCollector collector(live_values(), streams());
  EXPECT_EQ(collector.topics(), (Strings{"farm/row1/h1", "farm/row1/h1"}));
  EXPECT_EQ(collector.sensors().at(0)["group_name"], "Зал 1");

  // The spaces and the line break around the number are deliberate: the payload must be trimmed
  // and read as 45.5.
  collector.handle("farm/row1/h1", " 45.5\n");
  // Flush before looking at Redis. The checks must not rely on the live value having been written
  // by the time handle returns.
  collector.flush_live_values();
  const auto row = db::SensorHumidityStatsRepository::get_latest_data(first);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["value"], 45.5);
  EXPECT_EQ(count("stats_sensor_humidity"), 1);  // the first sensor on the topic only
  // The record number is 1 because the table was empty, and a second row for h2 would also break
  // the count above.
  EXPECT_EQ(out_.str(), "[farm/row1/h1] Sensor #" + std::to_string(first) +
                            " (h1, группа=Зал 1) — записан humidity=45.5, record_id=1\n");
  const std::string key = "humidity:" + std::to_string(first);
  EXPECT_EQ(redis({"HGET", key, "value"}).as_string(), "45.5");
  EXPECT_EQ(redis({"HGET", key, "topic"}).as_string(), "farm/row1/h1");
  EXPECT_EQ(redis({"HGET", key, "timestamp"}).as_string(), "1700000000");
  // The live value expires, so a silent sensor does not look current for ever. Only a lower bound
  // is checked, because time passes between the write and this call.
  EXPECT_GT(ttl(key), 290);

  // Temperatures are stored as they come, whatever the sensor's unit.
  const auto hall = db::SensorTemperatureGroupsRepository::create("Зал 2", 18, 28, 10, 35);
  const auto t = db::SensorTemperatureRepository::create(true, hall, "t1", "farm/t1", "F");
  SensorTemperatureCollector temperature(live_values(), streams());
  out_.str("");
  temperature.handle("farm/t1", "72");
  temperature.flush_live_values();
  // The payload 72 is printed and kept as 72.0. The line names no group, unlike the humidity one,
  // and record_id starts again at 1 because temperatures have their own table.
  EXPECT_EQ(out_.str(), "[farm/t1] Sensor #" + std::to_string(t) +
                            " (t1) — записан temperature=72.0, record_id=1\n");
  EXPECT_EQ(redis({"HGET", "temperature:" + std::to_string(t), "value"}).as_string(), "72.0");
}

TEST_F(SensorCollectorsTest, ClimateFailuresAreThrownWithTheirTextsAndLeaveWhatTheyShould) {
  const auto room = db::SensorHumidityGroupsRepository::create("Зал", 30, 60, 20, 70);
  const auto id = db::SensorHumidityRepository::create(true, room, "h", "farm/h");
  SensorHumidityCollector collector(live_values(), streams());
  const std::string key = "humidity:" + std::to_string(id);

  for (const std::string payload : {"21,75", "nan", "-inf", "abc"}) {
    SCOPED_TRACE(payload);
    try {
      collector.handle("farm/h", payload);
      // Reaching this line means handle did not throw. Climate collectors report a bad payload by
      // exception, where the electrical ones write to the error stream.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Невалидное значение для сенсора 'farm/h': значение '", 0),
                0u)
          << e.what();
    }
  }
  EXPECT_EQ(count("stats_sensor_humidity"), 0);
  // A refused payload leaves no trace at all: no row, no live key and no printed line.
  EXPECT_FALSE(exists(key));
  EXPECT_EQ(out_.str(), "");

  // Redis gone: the row stays, the live store's own failure goes to the
  // collector's failure log.
  std::vector<std::string> failures;
  // The failure log may be called from a thread other than the test's, so the list is guarded both
  // in the callback and where it is read.
  std::mutex failures_mutex;
  collector.set_failure_log([&](const std::string& text) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(text);
  });
  server_.stop();
  // This call must not throw although Redis is down; an exception here would fail the test.
  collector.handle("farm/h", "50");
  collector.flush_live_values();
  EXPECT_EQ(count("stats_sensor_humidity"), 1);
  {
    std::lock_guard lock(failures_mutex);
    // One lost live value gives exactly one report. Flushing first makes sure the report has
    // arrived.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Ошибка при сохранении актуальных данных сенсора humidity#" +
                                    std::to_string(id) + ": ",
                                0),
              0u)
        << failures[0];
  }

  // The table gone: the saving failure, and no live value.
  server_.start();
  // Redis is running again at this point, so a missing live value below is the result of the
  // failed save and not of an unreachable server.
  db::execute("DROP TABLE stats_sensor_humidity", {});
  try {
    collector.handle("farm/h", "50");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    // The text is built in two layers: the collector's lead-in with the topic, then the
    // repository's own message. The database's wording after that is not pinned.
    EXPECT_EQ(std::string(e.what()).rfind("Ошибка при сохранении данных сенсора 'farm/h': "
                                          "Ошибка при создании записи в Stats_Sensor_Humidity: ",
                                          0),
              0u)
        << e.what();
  }
  collector.flush_live_values();
  // (The fixture's own connection went with the first server.)
  EXPECT_FALSE(live::RedisSensorsHandler::run_sync(
      live_values().get_current(live::SensorType::HUMIDITY, id)));
}

}  // namespace
}  // namespace velkor::field
