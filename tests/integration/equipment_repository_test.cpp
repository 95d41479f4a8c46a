// The equipment registries (meters, frequency changers, PID controllers) over
// a real database file: record keys and their order, the meter number and
// controller link rules and the failure texts the APIs pass on.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/clock.h"
#include "db/equipment_repository.h"
#include "db/sqlite.h"
#include "support/database.h"

namespace velkor::db {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class EquipmentTables : public ::testing::Test {
 protected:
  EquipmentTables() {
    clock::set_for_testing([this] { return now_; });
  }
  ~EquipmentTables() override { clock::set_for_testing({}); }

  static std::string failure_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }
  static std::size_t rows_in(const std::string& table) {
    return query("SELECT id FROM \"" + table + "\"").size();
  }
  static std::vector<std::string> keys_of(const EquipmentRecord& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    return keys;
  }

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
  clock::TimePoint now_ = std::chrono::system_clock::from_time_t(1737986585) + 123456us;
};

TEST_F(EquipmentTables, RecordsCarryTheirKeysInOrder) {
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

  const EquipmentRecord listed_meter = {{"id", meter},
                                        {"number", 7001},
                                        {"enable", true},
                                        {"topic", "meters/7001"},
                                        {"transformation_ratio", 40},
                                        {"max_kwh", 1500.5}};
  EquipmentRecord meter_by_id = listed_meter;
  meter_by_id.erase("number");
  EXPECT_EQ(*ElmetersRepository::get_by_id(meter), meter_by_id) << "found by id: no number";
  EXPECT_EQ(keys_of(*ElmetersRepository::get_by_id(meter)), keys_of(meter_by_id));
  EXPECT_EQ(keys_of(*ElmetersRepository::get_by_number(7001)), keys_of(listed_meter));
  EXPECT_EQ(*ElmetersRepository::get_by_number(7001), listed_meter);
  EXPECT_EQ(ElmetersRepository::list_all(), std::vector<EquipmentRecord>{listed_meter});
  EXPECT_FALSE(ElmetersRepository::get_by_number(7002));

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
  EXPECT_EQ(hall_record["enable"], true);
  EXPECT_EQ(hall_record["timestamp"], stamp);
}

// The operations all three registries share, seen the same way.
struct Registry {
  std::string name;
  std::function<std::int64_t(int)> create;  // the n-th device
  std::function<std::optional<EquipmentRecord>(std::int64_t)> get;
  std::function<std::vector<EquipmentRecord>()> list;
  std::function<bool(std::int64_t, const json&)> update;
  std::function<bool(std::int64_t)> remove;
  json change;  // a valid update
};

template <class R>
Registry registry(std::string name, std::function<std::int64_t(int)> create, json change) {
  return {std::move(name), std::move(create), &R::get_by_id,    &R::list_all,
          &R::update,      &R::remove,        std::move(change)};
}

TEST_F(EquipmentTables, EveryRegistryListsInIdOrderAndUpdatesAndDeletesByKey) {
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
    for (int n : {3, 1, 2}) ids.push_back(r.create(n));
    ASSERT_TRUE(r.remove(ids[1]));
    ids.erase(ids.begin() + 1);
    ids.push_back(r.create(4));

    std::vector<std::int64_t> listed;
    for (const EquipmentRecord& record : r.list()) listed.push_back(record["id"]);
    EXPECT_EQ(listed, ids) << "ascending id";

    ASSERT_TRUE(r.update(ids[0], r.change));
    for (const auto& [key, value] : r.change.items())
      EXPECT_EQ(json(r.get(ids[0])->at(key)), value) << key;
    EXPECT_TRUE(r.update(ids[0], r.change)) << "unchanged values still match the row";
    EXPECT_FALSE(r.update(999, r.change));
    EXPECT_FALSE(r.get(999));
    EXPECT_FALSE(r.remove(999));
    EXPECT_TRUE(r.remove(ids[0]));
    EXPECT_FALSE(r.get(ids[0]));
    EXPECT_EQ(r.list().size(), ids.size() - 1);
  }
}

TEST_F(EquipmentTables, MeterNumbersAreUnique) {
  std::int64_t first = ElmetersRepository::create(true, 7001, "m/1", 40, 100);
  std::int64_t second = ElmetersRepository::create(true, 7002, "m/2", 40, 100);
  EXPECT_EQ(failure_of([] { ElmetersRepository::create(false, 7001, "m/3", 1, 1); }),
            "Ошибка при создании Elmeters: UNIQUE constraint failed: elmeters.number");
  EXPECT_EQ(failure_of([&] {
              ElmetersRepository::update(second, {{"number", 7001}});
            }),
            "Ошибка при обновлении Elmeters: UNIQUE constraint failed: elmeters.number");
  EXPECT_EQ(rows_in("elmeters"), 2u);
  EXPECT_EQ(ElmetersRepository::get_by_number(7001)->at("id"), first);
  EXPECT_EQ(ElmetersRepository::get_by_number(7002)->at("id"), second);
}

TEST_F(EquipmentTables, ChangerLinksNameExistingControllersAndAreClearedWithThem) {
  EXPECT_EQ(failure_of([] { changer("ghost", 42); }),
            "Ошибка при создании Frequency Changers: FOREIGN KEY constraint failed");
  EXPECT_EQ(rows_in("frequency_changers"), 0u);

  std::int64_t hall = pid("hall");
  std::int64_t yard = pid("yard");
  std::int64_t a = changer("a", hall);
  std::int64_t b = changer("b", hall);
  std::int64_t c = changer("c", yard);
  std::int64_t free = changer("free", std::nullopt);
  EXPECT_TRUE(FrequencyChangersRepository::get_by_id(free)->at("pid_controller_id").is_null());
  EXPECT_EQ(failure_of([&] {
              FrequencyChangersRepository::update(c, {{"pid_controller_id", 42}});
            }),
            "Ошибка при обновлении Frequency Changers: FOREIGN KEY constraint failed");

  ASSERT_TRUE(PIDControllersRepository::remove(hall));
  std::map<std::int64_t, json> links;
  for (const EquipmentRecord& record : FrequencyChangersRepository::list_all())
    links[record["id"]] = json(record["pid_controller_id"]);
  EXPECT_EQ(links,
            (std::map<std::int64_t, json>{{a, nullptr}, {b, nullptr}, {c, yard}, {free, nullptr}}))
      << "the changers stay, unlinked";
  EXPECT_TRUE(FrequencyChangersRepository::update(a, {{"pid_controller_id", yard}}));
  EXPECT_EQ(FrequencyChangersRepository::get_by_id(a)->at("pid_controller_id"), yard);
}

TEST_F(EquipmentTables, RegistryFailuresNameTheOperationAndTheRegistry) {
  std::int64_t meter = ElmetersRepository::create(true, 1, "m", 1, 1);
  struct Case {
    std::function<void()> call;
    std::string text;
  };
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
  EXPECT_EQ(ElmetersRepository::get_by_number(1)->at("topic"), "m");

  for (const char* table : {"elmeters", "frequency_changers", "pid_controllers"})
    execute(std::string("DROP TABLE ") + table);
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
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.call), c.text);
}

}  // namespace
}  // namespace velkor::db
