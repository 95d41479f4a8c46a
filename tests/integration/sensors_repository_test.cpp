// The sensor registries and their statistics series over a real database
// file: row maps, missing ids, references between groups, sensors and
// readings, time windows and the failure texts the APIs pass on.
#include <gtest/gtest.h>

#include <functional>

#include "core/clock.h"
#include "db/sensor_stats_repository.h"
#include "db/sensors_repository.h"
#include "db/sqlite.h"
#include "support/database.h"

namespace velkor::db {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A fixed local time with a fraction, and the clock held at it.
class SensorTables : public ::testing::Test {
 protected:
  // The lambda captures the fixture and reads now_ on each call, so a test moves time simply by
  // assigning now_. The constructor body runs after the members are initialised, so the clock
  // never reads an unset now_.
  SensorTables() {
    clock::set_for_testing([this] { return now_; });
  }
  // The installed lambda holds `this`, so it has to be replaced before the fixture goes away. The
  // destructor body runs while the members are still alive, which leaves no moment when the clock
  // reads a dead now_.
  ~SensorTables() override { clock::set_for_testing({}); }

  // Turns a failure into a string that can be compared. Only std::runtime_error and its subclasses
  // are caught; another exception type passes through and fails the test. A call that succeeds
  // gives "(no failure)", which matches none of the expected texts.
  std::string failure_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }
  // Counts rows straight from the table, past the repositories, so a test can see rows that no
  // repository call would return. The table must have an id column.
  std::size_t rows_in(const std::string& table) {
    return query("SELECT id FROM \"" + table + "\"").size();
  }

  // gtest builds a new fixture for each test, so each test starts with its own database and ids or
  // dropped tables do not carry over.
  testing::TempDatabase database_;
  // The 123456 microseconds make the stamps carry a non-zero fraction, so a timestamp cut to whole
  // seconds would not equal datetime_text(now_).
  clock::TimePoint now_ = std::chrono::system_clock::from_time_t(1737986585) + 123456us;
};

// One registry seen through the same few operations.
struct Registry {
  // Names the registry in failure traces; its "_groups" suffix also tells the test that the table
  // may already hold rows.
  std::string table;
  // Each call must insert a further row with the same values, because the test calls it twice and
  // compares the ids.
  std::function<std::int64_t()> create;  // makes the row `expected` describes
  json expected;                         // its row map, "id" left out
  // Uses only keys that are also in `expected`, since the test looks up the old value of each key
  // to learn its number kind.
  json change;                           // values for update
  std::function<std::optional<json>(std::int64_t)> get;
  std::function<std::vector<json>()> list;
  std::function<bool(std::int64_t, const json&)> update;
  std::function<bool(std::int64_t)> remove;
};

// The four shared operations are taken as static members of R, so a repository whose signature
// does not fit fails to compile. Only create differs in its parameters between repositories, which
// is why it comes in as a closure.
template <class R>
Registry registry(std::string table, std::function<std::int64_t()> create, json expected,
                  json change) {
  return {std::move(table), std::move(create), std::move(expected), std::move(change),
          &R::get_by_id,    &R::list_all,      &R::update,          &R::remove};
}

TEST_F(SensorTables, EveryRegistryCreatesReadsUpdatesAndDeletesItsRows) {
  // Taken once from the starting time. The loop puts now_ back to that time before creating rows,
  // so the one stamp fits the voltage, current and power rows alike.
  const std::string stamp = datetime_text(now_);
  // Sensors refer to their group by foreign key, so the groups must exist before a humidity or
  // temperature sensor can be created.
  std::int64_t hall = SensorTemperatureGroupsRepository::create("hall", 18, 27.5, 10, 35);
  std::int64_t wet = SensorHumidityGroupsRepository::create("wet", 30, 60, 20, 80);
  // A second valid group, so that the humidity registry can test moving a sensor by changing its
  // group_id.
  std::int64_t other_wet = SensorHumidityGroupsRepository::create("other", 0, 1, 0, 1);

  // The closures for humidity and temperature sensors capture the group ids by reference, which
  // holds because they are called only within this test.
  const Registry registries[] = {
      registry<SensorVoltageRepository>(
          "sensors_voltage", [] { return SensorVoltageRepository::create(true, "L1", "v/1", 3); },
          {{"enable", true},
           {"name", "L1"},
           {"topic", "v/1"},
           {"coefficient", 3},
           {"timestamp", stamp}},
          {{"enable", false}, {"topic", "v/2"}}),
      registry<SensorCurrentRepository>(
          "sensors_current", [] { return SensorCurrentRepository::create(false, "I", "i/1", 1); },
          {{"enable", false},
           {"name", "I"},
           {"topic", "i/1"},
           {"coefficient", 1},
           {"timestamp", stamp}},
          {{"coefficient", 40}}),
      registry<SensorPowerRepository>(
          "sensors_power", [] { return SensorPowerRepository::create(true, "P", "p/1", 1000); },
          {{"enable", true},
           {"name", "P"},
           {"topic", "p/1"},
           {"coefficient", 1000},
           {"timestamp", stamp}},
          {{"name", "P2"}}),
      registry<SensorHumidityRepository>(
          "sensors_humidity",
          [&] { return SensorHumidityRepository::create(true, wet, "h1", "h/1"); },
          {{"enable", true}, {"group_id", wet}, {"name", "h1"}, {"topic", "h/1"}},
          {{"group_id", other_wet}}),
      registry<SensorTemperatureRepository>(
          "sensors_temperature",
          [&] { return SensorTemperatureRepository::create(true, hall, "t1", "t/1", "F"); },
          {{"enable", true}, {"group_id", hall}, {"name", "t1"}, {"topic", "t/1"}, {"unit", "F"}},
          {{"unit", "C"}, {"enable", false}}),
      registry<SensorHumidityGroupsRepository>(
          "sensors_humidity_groups",
          [] { return SensorHumidityGroupsRepository::create("dry", 20.5, 40, 10, 50); },
          {{"name", "dry"},
           {"success_humidity_min", 20.5},
           {"success_humidity_max", 40.0},
           {"warning_humidity_min", 10.0},
           {"warning_humidity_max", 50.0}},
          {{"warning_humidity_max", 55.5}}),
      registry<SensorTemperatureGroupsRepository>(
          "sensors_temperature_groups",
          [] { return SensorTemperatureGroupsRepository::create("cold", -5, 5, -10, 10); },
          {{"name", "cold"},
           {"success_temp_min", -5.0},
           {"success_temp_max", 5.0},
           {"warning_temp_min", -10.0},
           {"warning_temp_max", 10.0}},
          {{"name", "colder"}, {"success_temp_min", -7}}),
  };

  const clock::TimePoint start = now_;
  for (const Registry& r : registries) {
    SCOPED_TRACE(r.table);
    // The previous registry's pass moved the clock on by an hour; without this reset the expected
    // stamp would no longer match.
    now_ = start;
    // The group tables already hold the rows made at the top of the test, so only the sensor
    // tables can be expected to start empty.
    bool groups = r.table.ends_with("_groups");
    if (!groups) EXPECT_TRUE(r.list().empty()) << "an empty table lists nothing";
    // This is 2 for humidity groups, 1 for temperature groups and 0 for the sensor tables. The
    // later size and index checks are relative to it.
    std::size_t before = r.list().size();

    std::int64_t first = r.create();
    std::int64_t second = r.create();
    EXPECT_GT(second, first);
    json expected = r.expected;
    // The id is known only after the insert, so it is added here to a copy of the expected map.
    expected["id"] = first;
    auto row = r.get(first);
    // A fatal check, because the next line dereferences the optional. It ends the whole test, so
    // the remaining registries are not run either.
    ASSERT_TRUE(row);
    // Comparing whole maps catches an extra or missing key as well as a wrong value. A JSON
    // boolean never equals a number, so enable returned as 1 would fail.
    EXPECT_EQ(*row, expected) << "the row map has exactly its keys, enable as a boolean";
    auto rows = r.list();
    ASSERT_EQ(rows.size(), before + 2);
    // Rows come back in creation order, so the two new ones follow those that were there before.
    EXPECT_EQ(rows[before]["id"], first);
    EXPECT_EQ(rows[before + 1]["id"], second);

    // Missing ids are ordinary results.
    EXPECT_FALSE(r.get(9999));
    // The values are valid for the table, so the false result is due to the missing id alone.
    EXPECT_FALSE(r.update(9999, r.change));
    EXPECT_FALSE(r.remove(9999));

    // Only the named columns change; the second row is untouched.
    now_ += 1h;
    EXPECT_TRUE(r.update(first, r.change));
    // SQLite counts the rows an UPDATE matches, even if their values stay equal, so the result
    // means "the row exists" and not "something changed".
    EXPECT_TRUE(r.update(first, r.change)) << "a row whose values stay the same still exists";
    json changed = expected;
    // A whole number given for a fractional column is expected back as a double: -7 for
    // success_temp_min, which held -5.0, becomes -7.0. Values for integer, text and boolean
    // columns are taken as they are.
    for (const auto& [key, value] : r.change.items())
      changed[key] =
          value.is_number() && expected[key].is_number_float() ? json(value.get<double>()) : value;
    EXPECT_EQ(*r.get(first), changed);
    // Both rows began with the same name, so an update without a filter on the id would rename
    // this one too, as with "P2" or "colder".
    EXPECT_EQ(r.get(second)->at("name"), expected["name"]);

    EXPECT_TRUE(r.remove(first));
    EXPECT_FALSE(r.get(first));
    EXPECT_FALSE(r.remove(first));
    // One of the two created rows is left, which shows that remove took only the row it was given.
    EXPECT_EQ(r.list().size(), before + 1);
  }
}

TEST_F(SensorTables, UpdatesKeepTheColumnsKind) {
  std::int64_t id = SensorCurrentRepository::create(true, "I", "i/1", 1);
  struct Case {
    json value;
    // A string here can only be the marker, because the coefficient is read back as a number.
    json stored;  // "fails" when the update is refused
  };
  // Fractions are cut towards zero: -2.7 gives -2, where rounding down would give -3. A boolean
  // becomes 1. The string "3" is refused although it looks numeric, and so is 1e30, which is far
  // beyond the 64-bit range of about 9.2e18.
  const Case cases[] = {
      {2.7, 2}, {-2.7, -2}, {5, 5}, {true, 1}, {"3", "fails"}, {nullptr, "fails"}, {1e30, "fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    json values = {{"coefficient", c.value}};
    if (c.stored == "fails") {
      // rfind with position 0 yields 0 only if the text starts with the prefix. The cause after
      // the colon is left open, since it may differ between the refused kinds.
      EXPECT_EQ(failure_of([&] {
                  SensorCurrentRepository::update(id, values);
                }).rfind("Ошибка при обновлении Sensors_Current: ", 0),
                0u);
      continue;
    }
    ASSERT_TRUE(SensorCurrentRepository::update(id, values));
    EXPECT_EQ(SensorCurrentRepository::get_by_id(id)->at("coefficient"), c.stored);
    // SQLite's integer columns accept 2.7 and keep it as a REAL, so the declared column type
    // proves nothing. typeof reports how this one value is really stored.
    EXPECT_EQ(query_one("SELECT typeof(coefficient) AS t FROM sensors_current")->at("t"), "integer")
        << "a fraction must not be kept in an integer column";
  }
}

// Each text is an operation prefix, the table name and the cause. The constraint causes are
// SQLite's own wording, so the comparison is sensitive to that wording too.
TEST_F(SensorTables, RegistryFailuresNameTheOperationAndTheTable) {
  std::int64_t hall = SensorTemperatureGroupsRepository::create("hall", 18, 27, 10, 35);
  std::int64_t sensor = SensorTemperatureRepository::create(true, hall, "t1", "t/1", "C");
  std::int64_t power = SensorPowerRepository::create(true, "P", "p/1", 1);

  struct Case {
    std::string what;
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {"humidity sensor in a missing group",
       [] { SensorHumidityRepository::create(true, 42, "h", "h/1"); },
       "Ошибка при создании Sensors_Humidity: FOREIGN KEY constraint failed"},
      {"unit K", [&] { SensorTemperatureRepository::create(true, hall, "t", "t/2", "K"); },
       "Ошибка при создании Sensors_Temperature: CHECK constraint failed: unit"},
      {"move to a missing group",
       [&] {
         // The group reference is enforced on updates as well as on inserts, so a sensor cannot be
         // moved to a group that does not exist.
         SensorTemperatureRepository::update(sensor, {{"group_id", 42}});
       },
       "Ошибка при обновлении Sensors_Temperature: FOREIGN KEY constraint failed"},
      {"no values", [&] { SensorPowerRepository::update(power, json::object()); },
       "Ошибка при обновлении Sensors_Power: no values to update"},
      {"not a column",
       [&] {
         SensorPowerRepository::update(power, {{"colour", "red"}});
       },
       "Ошибка при обновлении Sensors_Power: no such column: colour"},
      {"the key is not a value",
       [&] {
         // The table does have an id column, so this refusal comes from the repository's own check
         // of the keys, not from SQLite.
         SensorPowerRepository::update(power, {{"id", 7}});
       },
       "Ошибка при обновлении Sensors_Power: no such column: id"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.call), c.text) << c.what;
  // The refused calls must leave no trace: no humidity row, only the first temperature sensor, and
  // that sensor still in its old group.
  EXPECT_EQ(rows_in("sensors_humidity"), 0u);
  EXPECT_EQ(rows_in("sensors_temperature"), 1u);
  EXPECT_EQ(SensorTemperatureRepository::get_by_id(sensor)->at("group_id"), hall);

  // With the table gone, each of the five operations fails with the same cause, so only the
  // prefixes differ. This comes last because the table stays gone for the rest of the test.
  execute("DROP TABLE sensors_voltage");
  EXPECT_EQ(failure_of([] { SensorVoltageRepository::create(true, "V", "v", 1); }),
            "Ошибка при создании Sensors_Voltage: no such table: sensors_voltage");
  EXPECT_EQ(failure_of([] { SensorVoltageRepository::get_by_id(1); }),
            "Ошибка при получении Sensors_Voltage: no such table: sensors_voltage");
  EXPECT_EQ(failure_of([] { SensorVoltageRepository::list_all(); }),
            "Ошибка при получении списка Sensors_Voltage: no such table: sensors_voltage");
  // There is no row 1 either, but SQLite looks up the table when it prepares the statement, so the
  // result is an error and not the false of a missing id.
  EXPECT_EQ(failure_of([] {
              SensorVoltageRepository::update(1, {{"enable", true}});
            }),
            "Ошибка при обновлении Sensors_Voltage: no such table: sensors_voltage");
  EXPECT_EQ(failure_of([] { SensorVoltageRepository::remove(1); }),
            "Ошибка при удалении Sensors_Voltage: no such table: sensors_voltage");
}

TEST_F(SensorTables, DeletingAGroupTakesItsSensorsButNotTheirReadings) {
  std::int64_t hall = SensorTemperatureGroupsRepository::create("hall", 18, 27, 10, 35);
  std::int64_t yard = SensorTemperatureGroupsRepository::create("yard", 0, 30, -20, 40);
  std::int64_t t1 = SensorTemperatureRepository::create(true, hall, "t1", "t/1", "C");
  std::int64_t t2 = SensorTemperatureRepository::create(true, hall, "t2", "t/2", "C");
  std::int64_t t3 = SensorTemperatureRepository::create(true, yard, "t3", "t/3", "C");
  // All three readings share one topic, so they can be told apart only by their sensor id.
  for (std::int64_t t : {t1, t2, t3}) SensorTemperatureStatsRepository::create("t", t, 20.5);
  std::int64_t wet = SensorHumidityGroupsRepository::create("wet", 30, 60, 20, 80);
  std::int64_t h1 = SensorHumidityRepository::create(true, wet, "h1", "h/1");
  SensorHumidityStatsRepository::create("h/1", h1, 55);

  // Takes t1 and t2 with it, while t3 belongs to the other group and has to survive.
  EXPECT_TRUE(SensorTemperatureGroupsRepository::remove(hall));
  EXPECT_TRUE(SensorHumidityGroupsRepository::remove(wet));

  auto left = SensorTemperatureRepository::list_all();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], t3);
  EXPECT_TRUE(SensorHumidityRepository::list_all().empty());
  EXPECT_EQ(rows_in("stats_sensor_temperature"), 3u) << "readings outlive their sensors";
  // The latest reading is found by sensor id in the series table alone, so it is still there for a
  // sensor whose row is gone.
  EXPECT_EQ(SensorTemperatureStatsRepository::get_latest_data(t1)->at("value"), 20.5);
  EXPECT_EQ(SensorHumidityStatsRepository::get_latest_data(h1)->at("value"), 55.0);
}

// One series seen through the same operations: `add` inserts a reading of
// `value` for a sensor, `latest` and `list` read back as {key: value}.
struct Series {
  std::string name;
  std::string key;                            // the sensor key of get_latest_data
  // The electrical series need a real sensor row because of their foreign key; for the climate
  // series an unused number is enough.
  std::function<std::int64_t()> make_sensor;  // a sensor that may own rows
  std::function<std::int64_t(std::int64_t, double)> add;
  std::function<std::optional<json>(std::int64_t)> latest;
  // Takes the sensor, the start and the end of the window, with both ends included.
  std::function<std::vector<json>(std::int64_t, clock::TimePoint, clock::TimePoint)> list;
  std::string value_key;  // the column that carries `value`
};

// Parent is the registry that owns the sensors of series R. The transformed value is the tested
// one and the original is a third of it, to agree with coefficient 3: adding 2.5 stores 2.5 / 3
// and 2.5.
template <class R, class Parent>
Series electrical_series(std::string name, std::string key) {
  return {std::move(name),
          std::move(key),
          [] { return Parent::create(true, "s", "s/1", 3); },
          [](std::int64_t sensor, double v) { return R::create("s/1", sensor, v / 3, v, 3); },
          &R::get_latest_data,
          &R::list_data,
          "transformed_value"};
}

template <class R>
Series climate_series(std::string name, std::string key) {
  // Each instantiation has its own counter, so humidity and temperature both start at 100. It is
  // static so that the captureless lambda can use it; the ids only have to differ within a series.
  static std::int64_t next = 100;
  return {std::move(name),
          std::move(key),
          [] { return next++; },
          [](std::int64_t sensor, double v) { return R::create("s/1", sensor, v); },
          &R::get_latest_data,
          &R::list_data,
          "value"};
}

// Only builds the table of functions. The database is touched when one of them is called, so that
// must happen while a fixture is alive.
std::vector<Series> all_series() {
  return {
      electrical_series<SensorVoltageStatsRepository, SensorVoltageRepository>("voltage",
                                                                               "sensor_voltage_id"),
      electrical_series<SensorCurrentStatsRepository, SensorCurrentRepository>("current",
                                                                               "sensor_current_id"),
      electrical_series<SensorPowerStatsRepository, SensorPowerRepository>("power",
                                                                           "sensor_power_id"),
      climate_series<SensorHumidityStatsRepository>("humidity", "id_sensor_humidity"),
      climate_series<SensorTemperatureStatsRepository>("temperature", "id_sensor_temperature"),
  };
}

TEST_F(SensorTables, SeriesGiveTheLastInsertedRowAndInclusiveWindowsInTimeOrder) {
  // The same second as the fixture's starting time but without the fraction, which makes one
  // window bound a whole second and the other a fractional one.
  const clock::TimePoint whole = std::chrono::system_clock::from_time_t(1737986585);
  for (const Series& s : all_series()) {
    SCOPED_TRACE(s.name);
    std::int64_t sensor = s.make_sensor();
    // Gives the filter on the sensor something to exclude.
    std::int64_t other = s.make_sensor();
    EXPECT_FALSE(s.latest(sensor)) << "no rows yet";
    EXPECT_TRUE(s.list(sensor, whole - 24h, whole + 24h).empty());

    // Inserted out of time order, two of them at the same instant, the bound
    // times with and without a fraction of a second.
    struct Reading {
      clock::TimePoint at;
      double value;
    };
    const Reading readings[] = {
        {whole - 1us, 1},          // just before the window
        {whole + 500ms, 4},        // the window's end
        {whole, 2},                // the window's start
        {whole + 200ms, 3},        // equal times: kept in insertion order
        {whole + 200ms, 3.5},      //
        {whole + 500ms + 1us, 5},  // just after the window
        {whole + 100ms, 2.5},      // inserted last, not the latest time
    };
    for (const Reading& r : readings) {
      // create takes no time argument; the stamp comes from the clock, so now_ has to be set
      // before each insert.
      now_ = r.at;
      s.add(sensor, r.value);
    }
    // This row lies inside the window and has the highest id in the table. A query that ignored
    // the sensor would give 99 as the latest value or as an extra row in the list.
    now_ = whole + 300ms;
    s.add(other, 99);

    auto latest = s.latest(sensor);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->at(s.key), sensor);
    // The greatest time belongs to the value 5, at 500 ms and 1 us, but 2.5 was inserted after it.
    EXPECT_EQ(latest->at(s.value_key), 2.5) << "the highest id, not the greatest timestamp";
    EXPECT_EQ(latest->at("timestamp"), datetime_text(whole + 100ms));
    if (s.value_key == "value")
      EXPECT_EQ(latest->size(), 3u);
    else
      EXPECT_EQ(*latest, (json{{s.key, sensor},
                               {"original_value", 2.5 / 3},
                               {"transformed_value", 2.5},
                               {"coefficient", 3},
                               {"timestamp", datetime_text(whole + 100ms)}}));

    std::vector<double> values;
    std::vector<std::string> times;
    // The window leaves out 1 and 5, each a microsecond outside it, and sorts the rest by time.
    // That puts 2.5, inserted last at 100 ms, between 2 and 3, while 3 and 3.5 share 200 ms and
    // keep their insertion order.
    for (const json& row : s.list(sensor, whole, whole + 500ms)) {
      values.push_back(row.at(s.value_key));
      times.push_back(row.at("timestamp"));
      EXPECT_FALSE(row.contains(s.key)) << "a window's rows carry no sensor key";
    }
    EXPECT_EQ(values, (std::vector<double>{2, 2.5, 3, 3.5, 4}));
    EXPECT_EQ(times.front(), datetime_text(whole));
    EXPECT_EQ(times.back(), datetime_text(whole + 500ms));
    EXPECT_TRUE(s.list(sensor, whole + 600ms, whole + 24h).empty());
    // With both ends inclusive, a window of zero length still finds the two readings made at
    // exactly that instant.
    EXPECT_EQ(s.list(sensor, whole + 200ms, whole + 200ms).size(), 2u);
  }
}

TEST_F(SensorTables, ElectricalReadingsGoWithTheirSensorClimateReadingsStay) {
  // No sensor 999 exists. The electrical series refer to their sensor by foreign key, so the
  // reading is refused and nothing is stored.
  EXPECT_EQ(failure_of([] { SensorVoltageStatsRepository::create("v/1", 999, 230, 230, 1); }),
            "Ошибка при создании Stats_Sensors_Voltage: FOREIGN KEY constraint failed");
  EXPECT_EQ(rows_in("stats_sensors_voltage"), 0u);

  std::int64_t power = SensorPowerRepository::create(true, "P", "p/1", 2);
  std::int64_t kept = SensorPowerRepository::create(true, "P2", "p/2", 2);
  SensorPowerStatsRepository::create("p/1", power, 10, 20, 2);
  SensorPowerStatsRepository::create("p/2", kept, 10, 20, 2);
  // Deleting the sensor deletes its readings too, while those of the second sensor stay.
  EXPECT_TRUE(SensorPowerRepository::remove(power));
  EXPECT_FALSE(SensorPowerStatsRepository::get_latest_data(power));
  EXPECT_TRUE(SensorPowerStatsRepository::get_latest_data(kept));

  std::int64_t wet = SensorHumidityGroupsRepository::create("wet", 30, 60, 20, 80);
  std::int64_t gone = SensorHumidityRepository::create(true, wet, "h1", "h/1");
  SensorHumidityStatsRepository::create("h/1", gone, 41.5);
  // The reading stays behind under the old id, so giving that id to a later sensor would attach
  // 41.5 to it.
  EXPECT_TRUE(SensorHumidityRepository::remove(gone));
  // It was the last row: SQLite alone would hand its id out again.
  std::int64_t fresh = SensorHumidityRepository::create(true, wet, "h1", "h/1");
  // Fatal, because with equal ids the two checks below would ask opposite things of the same
  // sensor.
  ASSERT_NE(fresh, gone);
  EXPECT_FALSE(SensorHumidityStatsRepository::get_latest_data(fresh))
      << "a new sensor on the same topic does not inherit readings";
  EXPECT_EQ(
      *SensorHumidityStatsRepository::get_latest_data(gone),
      (json{{"id_sensor_humidity", gone}, {"value", 41.5}, {"timestamp", datetime_text(now_)}}));
  // No temperature sensor is created in this test, so the insert succeeds only because the series
  // does not check the id.
  EXPECT_GT(SensorTemperatureStatsRepository::create("t/x", 123456, -3), 0)
      << "climate series take any sensor id";
}

TEST_F(SensorTables, EachSeriesFailsWithItsOwnTexts) {
  // All the series tables go first, so each call below fails for the same reason and only the
  // wording around it is tested.
  for (const char* table : {"stats_sensors_voltage", "stats_sensors_current", "stats_sensors_power",
                            "stats_sensor_humidity", "stats_sensor_temperature"})
    execute(std::string("DROP TABLE ") + table);
  // The window's bounds do not matter, because the query fails before it can compare a time.
  const auto t = now_;
  struct Case {
    std::function<void()> call;
    // Written out in full because the wording follows no common pattern: the climate series phrase
    // their prefixes differently from the electrical ones, and the temperature texts use the
    // lower-case table name, one of them behind a "[handle_cache]: " tag.
    std::string text;
  };
  const Case cases[] = {
      {[] { SensorCurrentStatsRepository::create("x", 1, 1, 1, 1); },
       "Ошибка при создании Stats_Sensors_Current: no such table: stats_sensors_current"},
      {[] { SensorCurrentStatsRepository::get_latest_data(1); },
       "Ошибка при получении последних данных Stats_Sensors_Current: no such table: "
       "stats_sensors_current"},
      {[&] { SensorCurrentStatsRepository::list_data(1, t, t); },
       "Ошибка при получении списка Stats_Sensors_Current: no such table: stats_sensors_current"},
      {[] { SensorPowerStatsRepository::create("x", 1, 1, 1, 1); },
       "Ошибка при создании Stats_Sensors_Power: no such table: stats_sensors_power"},
      {[] { SensorPowerStatsRepository::get_latest_data(1); },
       "Ошибка при получении последних данных Stats_Sensors_Power: no such table: "
       "stats_sensors_power"},
      {[&] { SensorPowerStatsRepository::list_data(1, t, t); },
       "Ошибка при получении списка Stats_Sensors_Power: no such table: stats_sensors_power"},
      {[] { SensorVoltageStatsRepository::create("x", 1, 1, 1, 1); },
       "Ошибка при создании Stats_Sensors_Voltage: no such table: stats_sensors_voltage"},
      {[] { SensorVoltageStatsRepository::get_latest_data(1); },
       "Ошибка при получении последних данных Stats_Sensors_Voltage: no such table: "
       "stats_sensors_voltage"},
      {[&] { SensorVoltageStatsRepository::list_data(1, t, t); },
       "Ошибка при получении списка Stats_Sensors_Voltage: no such table: stats_sensors_voltage"},
      {[] { SensorHumidityStatsRepository::create("x", 1, 1); },
       "Ошибка при создании записи в Stats_Sensor_Humidity: no such table: "
       "stats_sensor_humidity"},
      {[] { SensorHumidityStatsRepository::get_latest_data(1); },
       "Ошибка при получении последних данных из Stats_Sensor_Humidity: no such table: "
       "stats_sensor_humidity"},
      {[&] { SensorHumidityStatsRepository::list_data(1, t, t); },
       "Ошибка при получении данных списка из Stats_Sensor_Humidity: no such table: "
       "stats_sensor_humidity"},
      {[] { SensorTemperatureStatsRepository::create("x", 1, 1); },
       "Ошибка при создании записи в stats_sensor_temperature: no such table: "
       "stats_sensor_temperature"},
      {[] { SensorTemperatureStatsRepository::get_latest_data(1); },
       "[handle_cache]: Ошибка при получении данных из stats_sensor_temperature: no such table: "
       "stats_sensor_temperature"},
      {[&] { SensorTemperatureStatsRepository::list_data(1, t, t); },
       "Ошибка при получении данных списка в stats_sensor_temperature: no such table: "
       "stats_sensor_temperature"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.call), c.text);
}

}  // namespace
}  // namespace velkor::db
