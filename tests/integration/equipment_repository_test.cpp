// The equipment registries (meters, frequency changers, PID controllers) and
// their statistics series over a real database file: record keys and their
// order, the meter number and controller link rules, series going with their
// device, whole-number series, the latest row's lookup and the failure texts
// the APIs pass on.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/clock.h"
#include "db/equipment_repository.h"
#include "db/equipment_stats_repository.h"
#include "db/sqlite.h"
#include "support/database.h"

namespace velkor::db {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Puts the clock under the test's control: rows get their timestamps from now_, and a test moves
// time by assigning to it before it creates a row. The static helpers create devices with only the
// fields a test cares about and turn a failure into text that can be compared.
class EquipmentTables : public ::testing::Test {
 protected:
  EquipmentTables() {
    // The function reads now_ through this on each call, so a later assignment takes effect
    // without registering it again.
    clock::set_for_testing([this] { return now_; });
  }
  // The registered function points into this fixture and must be taken away before the fixture is
  // gone, or the next clock reading would use a dead object.
  ~EquipmentTables() override { clock::set_for_testing({}); }

  // Gives the text of the exception, so one EXPECT_EQ checks both that the call failed and what it
  // said. Only std::runtime_error is caught; an exception of an unrelated type escapes and fails
  // the test.
  static std::string failure_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    // Returned when nothing was thrown, so that a missing failure shows up as a readable mismatch.
    return "(no failure)";
  }
  static std::size_t rows_in(const std::string& table) {
    return query("SELECT id FROM \"" + table + "\"").size();
  }
  // Collects the keys in the order the record yields them, so that the order can be compared on
  // its own, apart from the values.
  static std::vector<std::string> keys_of(const EquipmentRecord& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    return keys;
  }

  // Fills the ten topics with the name and a running number, so each is distinct and can be traced
  // to its field: for "hall", topic_enabled_set is "hall/0" and topic_differential_coefficient_get
  // is "hall/9". The enable flag is left at its default.
  static std::int64_t pid(const std::string& name) {
    PIDControllerFields f;
    f.name = name;
    for (std::string* topic :
         {&f.topic_enabled_set, &f.topic_enabled_get, &f.topic_target_temperature_set,
          &f.topic_target_temperature_get, &f.topic_proportional_coefficient_set,
          &f.topic_proportional_coefficient_get, &f.topic_integral_coefficient_set,
          &f.topic_integral_coefficient_get, &f.topic_differential_coefficient_set,
          &f.topic_differential_coefficient_get})
      *topic = name + "/" + std::to_string(topic - &f.topic_enabled_set);
    return PIDControllersRepository::create(f);
  }
  // Fields not named here keep their defaults. Designated initializers must stay in the order in
  // which the struct declares its members.
  static std::int64_t changer(const std::string& name, std::optional<std::int64_t> link) {
    return FrequencyChangersRepository::create({.enable = true,
                                                .name = name,
                                                .min_frequency = 10,
                                                .max_frequency = 50,
                                                .pid_controller_id = link,
                                                .topic_frequency_set = name + "/f/set",
                                                .topic_mode_get = name + "/mode"});
  }

  testing::TempDatabase database_;
  // A whole second plus 123456 microseconds, so the default timestamp has a fraction that is not
  // zero.
  clock::TimePoint now_ = std::chrono::system_clock::from_time_t(1737986585) + 123456us;
};

TEST_F(EquipmentTables, RecordsCarryTheirKeysInOrder) {
  // Time stands still in this test, so the changer and the controller both carry this stamp.
  const std::string stamp = datetime_text(now_);
  std::int64_t meter = ElmetersRepository::create(true, 7001, "meters/7001", 40, 1500.5);
  std::int64_t hall = pid("hall");
  std::int64_t fan = FrequencyChangersRepository::create({.enable = false,
                                                          .name = "fan 1",
                                                          .min_frequency = 5,
                                                          .max_frequency = 50,
                                                          .pid_controller_id = hall,
                                                          .topic_frequency_set = "fc/1/f/set",
                                                          .topic_frequency_get = "fc/1/f",
                                                          .topic_start_set = "fc/1/start",
                                                          .topic_reset_set = "fc/1/reset",
                                                          .topic_mode_get = "fc/1/mode",
                                                          .topic_current_get = "fc/1/i",
                                                          .topic_power_get = "fc/1/p",
                                                          .topic_error_get = "fc/1/err"});

  // A meter's record has no timestamp, unlike those of changers and controllers.
  const EquipmentRecord listed_meter = {{"id", meter},
                                        {"number", 7001},
                                        {"enable", true},
                                        {"topic", "meters/7001"},
                                        {"transformation_ratio", 40},
                                        {"max_kwh", 1500.5}};
  // The expected record is made from the listed one by dropping a single key, so the two forms
  // cannot differ anywhere else.
  EquipmentRecord meter_by_id = listed_meter;
  meter_by_id.erase("number");
  EXPECT_EQ(*ElmetersRepository::get_by_id(meter), meter_by_id) << "found by id: no number";
  EXPECT_EQ(keys_of(*ElmetersRepository::get_by_id(meter)), keys_of(meter_by_id));
  EXPECT_EQ(keys_of(*ElmetersRepository::get_by_number(7001)), keys_of(listed_meter));
  EXPECT_EQ(*ElmetersRepository::get_by_number(7001), listed_meter);
  EXPECT_EQ(ElmetersRepository::list_all(), std::vector<EquipmentRecord>{listed_meter});
  // A number that is not registered gives an empty optional and does not throw.
  EXPECT_FALSE(ElmetersRepository::get_by_number(7002));

  // The timestamp comes last, after all the topics; the key comparison below pins that position.
  const EquipmentRecord fan_record = {{"id", fan},
                                      {"enable", false},
                                      {"name", "fan 1"},
                                      {"min_frequency", 5},
                                      {"max_frequency", 50},
                                      {"pid_controller_id", hall},
                                      {"topic_frequency_set", "fc/1/f/set"},
                                      {"topic_frequency_get", "fc/1/f"},
                                      {"topic_start_set", "fc/1/start"},
                                      {"topic_reset_set", "fc/1/reset"},
                                      {"topic_mode_get", "fc/1/mode"},
                                      {"topic_current_get", "fc/1/i"},
                                      {"topic_power_get", "fc/1/p"},
                                      {"topic_error_get", "fc/1/err"},
                                      {"timestamp", stamp}};
  EXPECT_EQ(*FrequencyChangersRepository::get_by_id(fan), fan_record);
  EXPECT_EQ(keys_of(FrequencyChangersRepository::list_all().at(0)), keys_of(fan_record));

  const auto hall_record = *PIDControllersRepository::get_by_id(hall);
  EXPECT_EQ(keys_of(hall_record),
            (std::vector<std::string>{
                "id", "enable", "name", "topic_enabled_set", "topic_enabled_get",
                "topic_target_temperature_set", "topic_target_temperature_get",
                "topic_proportional_coefficient_set", "topic_proportional_coefficient_get",
                "topic_integral_coefficient_set", "topic_integral_coefficient_get",
                "topic_differential_coefficient_set", "topic_differential_coefficient_get",
                "timestamp"}));
  EXPECT_EQ(hall_record["topic_enabled_set"], "hall/0");
  EXPECT_EQ(hall_record["topic_differential_coefficient_get"], "hall/9");
  // pid() does not set this flag, so the value is the default of PIDControllerFields.
  EXPECT_EQ(hall_record["enable"], true);
  EXPECT_EQ(hall_record["timestamp"], stamp);
}

// The operations all three registries share, seen the same way.
struct Registry {
  std::string name;
  std::function<std::int64_t(int)> create;  // the n-th device
  std::function<std::optional<EquipmentRecord>(std::int64_t)> get;
  std::function<std::vector<EquipmentRecord>()> list;
  // The result says whether a row with this id was found, not whether a value changed.
  std::function<bool(std::int64_t, const json&)> update;
  std::function<bool(std::int64_t)> remove;
  json change;  // a valid update
};

template <class R>
Registry registry(std::string name, std::function<std::int64_t(int)> create, json change) {
  // Only R has to be named at the call. The order of the values must follow the members of
  // Registry, and R's functions must be static, since they are stored as plain function pointers.
  return {std::move(name), std::move(create), &R::get_by_id,    &R::list_all,
          &R::update,      &R::remove,        std::move(change)};
}

TEST_F(EquipmentTables, EveryRegistryListsInIdOrderAndUpdatesAndDeletesByKey) {
  // The argument n becomes the meter's number, which must be unique, so the loop below never uses
  // the same n twice. The null for topic_error_get shows that this column can be cleared.
  const Registry registries[] = {
      registry<ElmetersRepository>(
          "meters", [](int n) { return ElmetersRepository::create(true, n, "m", 1, 10); },
          {{"topic", "meters/new"}, {"max_kwh", 99.5}, {"enable", false}}),
      registry<FrequencyChangersRepository>(
          "changers", [](int n) { return changer("fc" + std::to_string(n), std::nullopt); },
          {{"name", "renamed"}, {"topic_error_get", nullptr}, {"max_frequency", 45}}),
      registry<PIDControllersRepository>("controllers",
                                         [](int n) { return pid("pid" + std::to_string(n)); },
                                         {{"name", "renamed"}, {"topic_enabled_set", "x/set"}}),
  };
  for (const Registry& r : registries) {
    SCOPED_TRACE(r.name);
    std::vector<std::int64_t> ids;
    // The devices are created as 3, 1, 2 so that a list sorted by number or name would differ from
    // one sorted by id. Then the middle one is removed and another added: ids 1, 2, 3 become 1, 3,
    // 4, and ids holds exactly what the list must return.
    for (int n : {3, 1, 2}) ids.push_back(r.create(n));
    ASSERT_TRUE(r.remove(ids[1]));
    ids.erase(ids.begin() + 1);
    ids.push_back(r.create(4));

    std::vector<std::int64_t> listed;
    for (const EquipmentRecord& record : r.list()) listed.push_back(record["id"]);
    EXPECT_EQ(listed, ids) << "ascending id";

    // The update carries only some of the fields, by key. Each is read back below.
    ASSERT_TRUE(r.update(ids[0], r.change));
    // The stored value is turned into plain json, the type of the expected value, before the two
    // are compared.
    for (const auto& [key, value] : r.change.items())
      EXPECT_EQ(json(r.get(ids[0])->at(key)), value) << key;
    EXPECT_TRUE(r.update(ids[0], r.change)) << "unchanged values still match the row";
    // An id that does not exist gives false or an empty optional. It is not treated as a failure
    // and throws nothing.
    EXPECT_FALSE(r.update(999, r.change));
    EXPECT_FALSE(r.get(999));
    EXPECT_FALSE(r.remove(999));
    EXPECT_TRUE(r.remove(ids[0]));
    EXPECT_FALSE(r.get(ids[0]));
    // ids still contains the device removed just above, hence the minus one: three devices were
    // listed and two remain.
    EXPECT_EQ(r.list().size(), ids.size() - 1);
  }
}

TEST_F(EquipmentTables, MeterNumbersAreUnique) {
  std::int64_t first = ElmetersRepository::create(true, 7001, "m/1", 40, 100);
  std::int64_t second = ElmetersRepository::create(true, 7002, "m/2", 40, 100);
  // The number is taken even though the new meter would be disabled; uniqueness does not depend on
  // the enable flag.
  EXPECT_EQ(failure_of([] { ElmetersRepository::create(false, 7001, "m/3", 1, 1); }),
            "Ошибка при создании Elmeters: UNIQUE constraint failed: elmeters.number");
  // The rule holds for updates too: the second meter may not take over the first one's number.
  EXPECT_EQ(failure_of([&] {
              ElmetersRepository::update(second, {{"number", 7001}});
            }),
            "Ошибка при обновлении Elmeters: UNIQUE constraint failed: elmeters.number");
  // The refused calls must leave nothing behind: still two rows, and each number still leads to
  // its own meter.
  EXPECT_EQ(rows_in("elmeters"), 2u);
  EXPECT_EQ(ElmetersRepository::get_by_number(7001)->at("id"), first);
  EXPECT_EQ(ElmetersRepository::get_by_number(7002)->at("id"), second);
}

TEST_F(EquipmentTables, ChangerLinksNameExistingControllersAndAreClearedWithThem) {
  // No controller exists yet, so 42 names nothing and the insert is refused as a whole, without a
  // row that merely lacks its link.
  EXPECT_EQ(failure_of([] { changer("ghost", 42); }),
            "Ошибка при создании Frequency Changers: FOREIGN KEY constraint failed");
  EXPECT_EQ(rows_in("frequency_changers"), 0u);

  std::int64_t hall = pid("hall");
  std::int64_t yard = pid("yard");
  std::int64_t a = changer("a", hall);
  std::int64_t b = changer("b", hall);
  std::int64_t c = changer("c", yard);
  std::int64_t free = changer("free", std::nullopt);
  // "No controller" is stored as null and the key stays in the record.
  EXPECT_TRUE(FrequencyChangersRepository::get_by_id(free)->at("pid_controller_id").is_null());
  // Changing a link is checked like setting one at creation. The link of c must survive the
  // refusal, which the map further down confirms with yard.
  EXPECT_EQ(failure_of([&] {
              FrequencyChangersRepository::update(c, {{"pid_controller_id", 42}});
            }),
            "Ошибка при обновлении Frequency Changers: FOREIGN KEY constraint failed");

  // Deleting a controller clears the link in the changers that point to it and does not delete
  // them: a and b become null, c keeps yard, and free was null already.
  ASSERT_TRUE(PIDControllersRepository::remove(hall));
  // Keyed by id, so the comparison does not depend on the order of the list.
  std::map<std::int64_t, json> links;
  for (const EquipmentRecord& record : FrequencyChangersRepository::list_all())
    links[record["id"]] = json(record["pid_controller_id"]);
  EXPECT_EQ(links,
            (std::map<std::int64_t, json>{{a, nullptr}, {b, nullptr}, {c, yard}, {free, nullptr}}))
      << "the changers stay, unlinked";
  // A changer whose link was cleared is an ordinary unlinked one and can be given a new
  // controller.
  EXPECT_TRUE(FrequencyChangersRepository::update(a, {{"pid_controller_id", yard}}));
  EXPECT_EQ(FrequencyChangersRepository::get_by_id(a)->at("pid_controller_id"), yard);
}

TEST_F(EquipmentTables, RegistryFailuresNameTheOperationAndTheRegistry) {
  std::int64_t meter = ElmetersRepository::create(true, 1, "m", 1, 1);
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // Three kinds of refusal on a row that exists: a value of the wrong type, null in a column that
  // requires a value, and a key that is not a column. In each text the operation and the registry
  // come first and the cause follows.
  const Case refused[] = {
      {[&] {
         ElmetersRepository::update(meter, {{"transformation_ratio", "ten"}});
       },
       "Ошибка при обновлении Elmeters: column transformation_ratio takes an integer, not \"ten\""},
      {[&] {
         ElmetersRepository::update(meter, {{"topic", nullptr}});
       },
       "Ошибка при обновлении Elmeters: NOT NULL constraint failed: elmeters.topic"},
      {[&] {
         ElmetersRepository::update(meter, {{"timestamp", "now"}});
       },
       "Ошибка при обновлении Elmeters: no such column: timestamp"},
  };
  for (const Case& c : refused) EXPECT_EQ(failure_of(c.call), c.text);
  // The refused update to null has left the old topic in place.
  EXPECT_EQ(ElmetersRepository::get_by_number(1)->at("topic"), "m");

  // Dropping the tables is a sure way to make each operation fail with a known cause. It has to
  // come after the cases above, which need the meter's row.
  for (const char* table : {"elmeters", "frequency_changers", "pid_controllers"})
    execute(std::string("DROP TABLE ") + table);
  // Each operation has its own wording, and listing differs from getting by the word "списка". For
  // controllers only the list text uses the plural "PID Controllers". The comparison is exact, so
  // any change of wording has to be made here as well.
  const Case cases[] = {
      {[] { ElmetersRepository::create(true, 1, "m", 1, 1); },
       "Ошибка при создании Elmeters: no such table: elmeters"},
      {[] { ElmetersRepository::get_by_id(1); },
       "Ошибка при получении Elmeters: no such table: elmeters"},
      {[] { ElmetersRepository::get_by_number(1); },
       "Ошибка при получении Elmeters: no such table: elmeters"},
      {[] { ElmetersRepository::list_all(); },
       "Ошибка при получении списка Elmeters: no such table: elmeters"},
      {[] {
         ElmetersRepository::update(1, {{"enable", true}});
       },
       "Ошибка при обновлении Elmeters: no such table: elmeters"},
      {[] { ElmetersRepository::remove(1); },
       "Ошибка при удалении Elmeters: no such table: elmeters"},
      {[] { changer("x", std::nullopt); },
       "Ошибка при создании Frequency Changers: no such table: frequency_changers"},
      {[] { FrequencyChangersRepository::get_by_id(1); },
       "Ошибка при получении Frequency Changers: no such table: frequency_changers"},
      {[] { FrequencyChangersRepository::list_all(); },
       "Ошибка при получении списка Frequency Changers: no such table: frequency_changers"},
      {[] {
         FrequencyChangersRepository::update(1, {{"name", "n"}});
       },
       "Ошибка при обновлении Frequency Changers: no such table: frequency_changers"},
      {[] { FrequencyChangersRepository::remove(1); },
       "Ошибка при удалении Frequency Changers: no such table: frequency_changers"},
      {[] { pid("x"); }, "Ошибка при создании PID Controller: no such table: pid_controllers"},
      {[] { PIDControllersRepository::get_by_id(1); },
       "Ошибка при получении PID Controller: no such table: pid_controllers"},
      {[] { PIDControllersRepository::list_all(); },
       "Ошибка при получении списка PID Controllers: no such table: pid_controllers"},
      {[] {
         PIDControllersRepository::update(1, {{"name", "n"}});
       },
       "Ошибка при обновлении PID Controller: no such table: pid_controllers"},
      {[] { PIDControllersRepository::remove(1); },
       "Ошибка при удалении PID Controller: no such table: pid_controllers"},
  };
  // The calls are only stored in the table and run here, one at a time, when the tables are
  // already gone.
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.call), c.text);
}

// One device series seen through the same operations.
struct Series {
  std::string table;  // as the failure texts name it
  std::string key;    // the device key
  bool whole;         // keeps whole numbers
  // The arguments are the topic, the device's id and the value. The timestamp is not passed; it
  // comes from the clock.
  std::function<std::int64_t(const std::string&, std::int64_t, double)> create;
  std::function<std::optional<json>(std::int64_t)> latest;
  // Same lookup with the key as a json value, which may hold something other than a whole number;
  // see the test of the failure texts.
  std::function<std::optional<json>(const json&)> latest_of;
  std::function<std::vector<json>(std::int64_t, clock::TimePoint, clock::TimePoint)> list;
  // Hands each row to a callback instead of building a vector. The time arrives as a string_view,
  // which does not own its text, so a caller that wants to keep it must copy it.
  std::function<void(std::int64_t, clock::TimePoint, clock::TimePoint,
                     const std::function<void(std::string_view, double)>&)>
      visit;
  // The text of the plan the database chooses for the latest-row query.
  std::function<std::string()> plan;
};

template <class R>
Series series(std::string table, std::string key, bool whole) {
  // get_latest_data has an overload for an integer and one for json, so its bare address would be
  // ambiguous for std::function. The two lambdas pick the overload by their parameter type.
  return {std::move(table),
          std::move(key),
          whole,
          &R::create,
          [](std::int64_t id) { return R::get_latest_data(id); },
          [](const json& id) { return R::get_latest_data(id); },
          &R::list_data,
          &R::visit_data,
          &R::latest_data_plan};
}

// Names are in the mixed case of the failure texts; lower() turns them into the names of the
// tables. Only the mode series is marked as whole.
std::vector<Series> changer_series() {
  const char* fc = "frequency_changer_id";
  return {
      series<FrequencyChangersCurrentStatsRepository>("Stats_Frequency_Changers_Current", fc,
                                                      false),
      series<FrequencyChangersErrorStatsRepository>("Stats_Frequency_Changers_Error", fc, false),
      series<FrequencyChangersFrequencyStatsRepository>("Stats_Frequency_Changers_Frequency", fc,
                                                        false),
      series<FrequencyChangersModeStatsRepository>("Stats_Frequency_Changers_Mode", fc, true),
      series<FrequencyChangersPowerStatsRepository>("Stats_Frequency_Changers_Power", fc, false),
  };
}

// Only the enabled series keeps whole numbers. The temperature repository belongs to the table
// with Target_Temperature in its name, so the class name alone does not give the table.
std::vector<Series> controller_series() {
  const char* pid = "pid_controller_id";
  return {
      series<PidControllersDifferentialCoefficientStatsRepository>(
          "Stats_PID_Controllers_Differential_Coefficient", pid, false),
      series<PidControllersEnabledStatsRepository>("Stats_PID_Controllers_Enabled", pid, true),
      series<PidControllersIntegralCoefficientStatsRepository>(
          "Stats_PID_Controllers_Integral_Coefficient", pid, false),
      series<PidControllersProportionalCoefficientStatsRepository>(
          "Stats_PID_Controllers_Proportional_Coefficient", pid, false),
      series<PidControllersTemperatureStatsRepository>("Stats_PID_Controllers_Target_Temperature",
                                                       pid, false),
  };
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(EquipmentTables, SeriesGiveTheLastInsertedRowAndInclusiveWindowsInTimeOrder) {
  // A whole second, without the fraction of now_, so that the window's edges and the readings one
  // microsecond outside them are easy to see.
  const clock::TimePoint whole = std::chrono::system_clock::from_time_t(1737986585);
  // Pairs each series with a function that creates a device of the right kind, since the rows of a
  // changer series need a changer and those of a controller series a controller.
  std::vector<std::pair<Series, std::function<std::int64_t()>>> all;
  for (Series& s : changer_series())
    all.emplace_back(s, [] { return changer("fc", std::nullopt); });
  for (Series& s : controller_series()) all.emplace_back(s, [] { return pid("pid"); });

  for (const auto& [s, make_device] : all) {
    SCOPED_TRACE(s.table);
    std::int64_t device = make_device();
    // The second device is there to show that its rows do not leak into the answers for the first.
    std::int64_t other = make_device();
    // A device without rows gives an empty optional and an empty list, not a failure.
    EXPECT_FALSE(s.latest(device)) << "no rows yet";
    EXPECT_TRUE(s.list(device, whole - 24h, whole + 24h).empty());

    struct Reading {
      clock::TimePoint at;
      double value;
    };
    // Listed in order of insertion, which is deliberately not the order of time, so that sorting
    // by id and sorting by timestamp give different results.
    const Reading readings[] = {
        {whole - 1us, 1},          // just before the window
        {whole + 500ms, 4},        // the window's end
        {whole, 2},                // the window's start
        {whole + 200ms, 3},        // equal times: in insertion order
        {whole + 200ms, 5},        //
        {whole + 500ms + 1us, 6},  // just after the window
        {whole + 100ms, 7},        // inserted last, not the latest time
    };
    for (const Reading& r : readings) {
      // create() takes its timestamp from the clock, so the time has to be set before the call.
      now_ = r.at;
      s.create("t/" + s.table, device, r.value);
    }
    // This row has the highest id in the table and lies inside the window. A query that forgot to
    // filter by device would return its 99.
    now_ = whole + 300ms;
    s.create("t/other", other, 99);

    // Value 7 was inserted last at 100 ms, while value 6 has the later time, just after 500 ms.
    // The expected answer is 7.
    EXPECT_EQ(*s.latest(device),
              (json{{s.key, device}, {"value", 7}, {"timestamp", datetime_text(whole + 100ms)}}))
        << "the highest id, not the greatest timestamp";
    EXPECT_EQ(s.latest_of(json(device))->at("value"), 7);
    // A floating-point key is accepted as long as it is whole: 1.0 finds the same device as 1.
    EXPECT_EQ(s.latest_of(json(double(device)))->at("value"), 7);

    std::vector<double> values;
    for (const json& row : s.list(device, whole, whole + 500ms)) {
      values.push_back(row.at("value"));
      // Two keys per row, the value and its timestamp. The device's key is left out because the
      // caller has just passed it.
      EXPECT_EQ(row.size(), 2u) << row.dump();
    }
    // By time: 2 at 0 ms, 7 at 100, 3 and 5 both at 200, 4 at 500. Both edges belong to the
    // window, while 1 and 6 miss it by a microsecond. The equal times keep the order of insertion,
    // so 3 stands before 5.
    EXPECT_EQ(values, (std::vector<double>{2, 7, 3, 5, 4}));
    std::vector<double> visited;
    std::vector<std::string> times;
    s.visit(device, whole, whole + 500ms, [&](std::string_view at, double v) {
      // Copies the text, since the view may not stay valid after the callback returns.
      times.emplace_back(at);
      visited.push_back(v);
    });
    EXPECT_EQ(visited, values);
    EXPECT_EQ(times.front(), datetime_text(whole));
    EXPECT_EQ(times.back(), datetime_text(whole + 500ms));
    // The device has rows, but the newest lies just past 500 ms, before this window opens.
    EXPECT_TRUE(s.list(device, whole + 600ms, whole + 24h).empty());

    // The plan: a seek on the device column's index, already in id order.
    const std::string plan = s.plan();
    // The index is expected to be named after the table and the key, as in
    // stats_frequency_changers_mode_frequency_changer_id. Renaming either one therefore breaks
    // this check.
    EXPECT_NE(plan.find("SEARCH " + lower(s.table) + " USING INDEX " + lower(s.table) + "_" +
                        s.key + " (" + s.key + "=?)"),
              std::string::npos)
        << plan;
    // SQLite reports a separate sorting step as a TEMP B-TREE. None is needed here, because
    // entries with the same key lie in the index in order of row id.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    // The only line break is the last character, so the plan consists of exactly one line.
    EXPECT_EQ(plan.find('\n'), plan.size() - 1) << "one step: " << plan;
  }
}

TEST_F(EquipmentTables, WholeNumberSeriesCutTheFractionTowardZero) {
  std::int64_t fc = changer("fc", std::nullopt);
  std::int64_t hall = pid("hall");
  struct Case {
    double given;
    std::int64_t kept;
  };
  // The negative value tells cutting from rounding down: -2.7 becomes -2, where rounding down
  // would give -3. Likewise 3.9 becomes 3 and not 4.
  const Case cases[] = {{3.9, 3}, {-2.7, -2}, {0.5, 0}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    FrequencyChangersModeStatsRepository::create("fc/mode", fc, c.given);
    PidControllersEnabledStatsRepository::create("hall/on", hall, c.given);
    const json mode = FrequencyChangersModeStatsRepository::get_latest_data(fc)->at("value");
    // json compares 3 and 3.0 as equal, so the type needs a check of its own.
    EXPECT_TRUE(mode.is_number_integer());
    EXPECT_EQ(mode, c.kept);
    EXPECT_EQ(PidControllersEnabledStatsRepository::get_latest_data(hall)->at("value"), c.kept);
  }
  // Asks SQLite for the type each value is stored with. This shows that the fraction was cut
  // before writing and not merely when the row was read.
  for (const char* table : {"stats_frequency_changers_mode", "stats_pid_controllers_enabled"})
    EXPECT_EQ(
        query("SELECT id FROM " + std::string(table) + " WHERE typeof(value) <> 'integer'").size(),
        0u)
        << table;
  // The contrast: a series not marked as whole keeps 3.9 as it is.
  FrequencyChangersPowerStatsRepository::create("fc/p", fc, 3.9);
  EXPECT_EQ(FrequencyChangersPowerStatsRepository::get_latest_data(fc)->at("value"), 3.9);
  // 1e300 does not fit a 64-bit integer. It is refused with a message, not forced into some other
  // number.
  EXPECT_EQ(failure_of([&] { FrequencyChangersModeStatsRepository::create("fc/mode", fc, 1e300); }),
            "Ошибка при создании Stats_Frequency_Changers_Mode: column value takes an integer, "
            "not 1e+300");
}

TEST_F(EquipmentTables, SeriesGoWithTheirDevice) {
  std::int64_t gone_fc = changer("gone", std::nullopt);
  std::int64_t kept_fc = changer("kept", std::nullopt);
  std::int64_t gone_pid = pid("gone");
  std::int64_t kept_pid = pid("kept");
  std::int64_t gone_meter = ElmetersRepository::create(true, 1, "m/1", 10, 100);
  std::int64_t kept_meter = ElmetersRepository::create(true, 2, "m/2", 10, 100);
  // Each series gets one row for the device that will be removed and one for the device that
  // stays, so one row per table must be left at the end.
  for (const Series& s : changer_series())
    for (std::int64_t fc : {gone_fc, kept_fc}) s.create("t", fc, 1);
  for (const Series& s : controller_series())
    for (std::int64_t p : {gone_pid, kept_pid}) s.create("t", p, 1);
  // The meter series has its own columns and is not part of the Series tables: original value 1,
  // transformed value 10, ratio 10.
  for (std::int64_t m : {gone_meter, kept_meter})
    ElmetersStatsRepository::create("m", m, 1, 10, 10);

  ASSERT_TRUE(FrequencyChangersRepository::remove(gone_fc));
  ASSERT_TRUE(PIDControllersRepository::remove(gone_pid));
  ASSERT_TRUE(ElmetersRepository::remove(gone_meter));
  for (const Series& s : changer_series()) {
    EXPECT_FALSE(s.latest(gone_fc)) << s.table;
    EXPECT_TRUE(s.latest(kept_fc)) << s.table;
    // Counts the table's rows directly, because a lookup by device alone would not show rows that
    // were left behind.
    EXPECT_EQ(rows_in(lower(s.table)), 1u) << s.table;
  }
  for (const Series& s : controller_series()) {
    EXPECT_FALSE(s.latest(gone_pid)) << s.table;
    EXPECT_TRUE(s.latest(kept_pid)) << s.table;
    EXPECT_EQ(rows_in(lower(s.table)), 1u) << s.table;
  }
  EXPECT_FALSE(ElmetersStatsRepository::get_latest_data(gone_meter));
  EXPECT_TRUE(ElmetersStatsRepository::get_latest_data(kept_meter));

  // A row for a device that is not there is refused.
  EXPECT_EQ(failure_of([&] { FrequencyChangersModeStatsRepository::create("t", gone_fc, 1); }),
            "Ошибка при создании Stats_Frequency_Changers_Mode: FOREIGN KEY constraint failed");
  // The meter series applies the same rule, with its own wording of the failure.
  EXPECT_EQ(failure_of([&] { ElmetersStatsRepository::create("m", gone_meter, 1, 10, 10); }),
            "Ошибка при создании записи в stats_elmeter: FOREIGN KEY constraint failed");
}

TEST_F(EquipmentTables, MeterReadingsKeepTheRatioAndListTheirValues) {
  const clock::TimePoint whole = std::chrono::system_clock::from_time_t(1737986585);
  std::int64_t meter = ElmetersRepository::create(true, 7001, "m/7001", 40, 100);
  std::int64_t other = ElmetersRepository::create(true, 7002, "m/7002", 40, 100);
  // The reading with the later time is written first, so that "latest" by insertion and by time
  // point to different rows: the latest must be the 80 written second.
  now_ = whole + 1h;
  ElmetersStatsRepository::create("m/7001", meter, 2.5, 100, 40);
  now_ = whole;
  ElmetersStatsRepository::create("m/7001", meter, 2, 80, 40);
  // Falls inside the windows used below and has the highest id, so it would show up if the meter
  // were not filtered.
  ElmetersStatsRepository::create("m/7002", other, 9, 360, 40);

  // The ratio is stored with each reading: 2 times 40 gives 80. It is returned with the latest row
  // but not in the list below.
  EXPECT_EQ(*ElmetersStatsRepository::get_latest_data(meter),
            (json{{"elmeter_id", meter},
                  {"original_value", 2.0},
                  {"transformed_value", 80.0},
                  {"transformation_ratio", 40.0},
                  {"timestamp", datetime_text(whole)}}));
  // The list is in order of time, so the row inserted second comes first, and both ends of the
  // window are included.
  EXPECT_EQ(ElmetersStatsRepository::list_data(meter, whole, whole + 1h),
            (std::vector<json>{{{"timestamp", datetime_text(whole)},
                                {"original_value", 2.0},
                                {"transformed_value", 80.0}},
                               {{"timestamp", datetime_text(whole + 1h)},
                                {"original_value", 2.5},
                                {"transformed_value", 100.0}}}));
  // The window lies strictly between the two readings, at 0 and 60 minutes, and so holds nothing.
  EXPECT_TRUE(ElmetersStatsRepository::list_data(meter, whole + 1s, whole + 59min).empty());
  std::vector<double> visited;
  // Visiting hands over the transformed value, so 80 and 100 are expected and not 2 and 2.5.
  ElmetersStatsRepository::visit_data(meter, whole - 1h, whole + 2h,
                                      [&](std::string_view, double v) { visited.push_back(v); });
  EXPECT_EQ(visited, (std::vector<double>{80, 100}));
}

TEST_F(EquipmentTables, EachSeriesFailsWithItsOwnTexts) {
  std::int64_t fc = changer("fc", std::nullopt);
  EXPECT_EQ(
      failure_of([] { FrequencyChangersModeStatsRepository::get_latest_data(json(nullptr)); }),
      "[handle_cache]: Ошибка при получении данных из Stats_Frequency_Changers_Mode: the "
      "device key must be a whole number, not null");
  // A fraction in the key is refused, not cut, unlike a fraction in the value of a whole-number
  // series.
  EXPECT_EQ(failure_of([] { PidControllersEnabledStatsRepository::get_latest_data(json(1.5)); }),
            "[handle_cache]: Ошибка при получении данных из Stats_PID_Controllers_Enabled: the "
            "device key must be a whole number, not 1.5");
  // Text is not converted to a number, even if it consists only of digits.
  EXPECT_EQ(failure_of([] { PidControllersEnabledStatsRepository::get_latest_data(json("1")); }),
            "[handle_cache]: Ошибка при получении данных из Stats_PID_Controllers_Enabled: the "
            "device key must be a whole number, not \"1\"");
  // A valid key without rows gives an empty result, so "no data yet" and "bad key" stay
  // distinguishable.
  EXPECT_FALSE(FrequencyChangersModeStatsRepository::get_latest_data(json(fc)));

  std::vector<Series> all = changer_series();
  for (Series& s : controller_series()) all.push_back(s);
  // Has to follow the key checks above, because the last of them still reads a table.
  for (const Series& s : all) execute("DROP TABLE " + lower(s.table));
  execute("DROP TABLE stats_elmeter");
  // One instant serves as both ends of the window. The bounds do not matter here, since the query
  // fails on the missing table.
  const auto t = now_;
  for (const Series& s : all) {
    const std::string missing = "no such table: " + lower(s.table);
    EXPECT_EQ(failure_of([&] { s.create("t", 1, 1); }),
              "Ошибка при создании " + s.table + ": " + missing);
    // In this loop only the latest-row lookup puts "[handle_cache]: " in front of its text.
    EXPECT_EQ(failure_of([&] { s.latest(1); }),
              "[handle_cache]: Ошибка при получении данных из " + s.table + ": " + missing);
    EXPECT_EQ(failure_of([&] { s.list(1, t, t); }),
              "Ошибка при получении данных списка в " + s.table + ": " + missing);
    // Visiting reports the same text as listing, so the message does not tell which of the two was
    // called.
    EXPECT_EQ(failure_of([&] { s.visit(1, t, t, [](std::string_view, double) {}); }),
              "Ошибка при получении данных списка в " + s.table + ": " + missing);
  }
  // The texts of the meter series are built differently from those of the generic series, with
  // "записи в" on creation and "из" for the list, so they are checked separately.
  EXPECT_EQ(failure_of([] { ElmetersStatsRepository::create("m", 1, 1, 1, 1); }),
            "Ошибка при создании записи в stats_elmeter: no such table: stats_elmeter");
  EXPECT_EQ(failure_of([&] { ElmetersStatsRepository::list_data(1, t, t); }),
            "Ошибка при получении данных списка из stats_elmeter: no such table: stats_elmeter");
}

}  // namespace
}  // namespace velkor::db
