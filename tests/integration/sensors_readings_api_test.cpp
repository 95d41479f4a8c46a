// The sensor readings routes through the real server, client and database
// file: the lists with their latest values and paging, and the history
// averaged into buckets, with rows stamped at chosen times.
#include <gtest/gtest.h>

#include <ctime>

#include "core/clock.h"
#include "db/sensors_repository.h"
#include "db/sqlite.h"
#include "http/api/sensors_readings.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/servers.h"

namespace velkor {
namespace {

using nlohmann::json;
using testing::HttpReply;

// 2025-06-01 12:00:00 UTC, a whole number of 30-minute steps after the epoch.
constexpr std::int64_t kNoon = 1748779200;

class SensorsReadingsApiTest : public ::testing::Test {
 protected:
  static web::App make_app() {
    web::App app;
    api::register_sensor_humidity(app.router);
    api::register_sensor_temperature(app.router);
    api::register_sensor_voltage(app.router);
    api::register_sensor_power(app.router);
    api::register_sensor_current(app.router);
    return app;
  }
  ~SensorsReadingsApiTest() override { clock::set_for_testing(nullptr); }

  HttpReply get(const std::string& target) {
    return testing::http_request(server_.port(), http::verb::get, target);
  }

  // The stored text of a moment: the local date-time the collectors write.
  static std::string stamp(std::int64_t unix_seconds, std::int64_t micros = 0) {
    return db::datetime_text(clock::TimePoint(std::chrono::seconds(unix_seconds)) +
                             std::chrono::microseconds(micros));
  }
  static void electrical_row(const std::string& kind, std::int64_t sensor, double value,
                             std::int64_t at, std::int64_t micros = 0) {
    db::execute("INSERT INTO stats_sensors_" + kind + " (topic, sensor_" + kind +
                    "_id, original_value, transformed_value, coefficient, timestamp) "
                    "VALUES ('t', ?, ?, ?, 1, ?)",
                {sensor, value, value, stamp(at, micros)});
  }
  static void climate_row(const std::string& kind, std::int64_t sensor, double value,
                          std::int64_t at) {
    db::execute("INSERT INTO stats_sensor_" + kind + " (topic, id_sensor_" + kind +
                    ", value, timestamp) VALUES ('t', ?, ?, ?)",
                {sensor, value, stamp(at)});
  }
  // GET .../stats with the given window; the answer's "data".
  json stats(const std::string& kind, std::int64_t sensor, const std::string& query) {
    HttpReply r = get("/api/sensors/" + kind + "/" + std::to_string(sensor) + "/stats" + query);
    EXPECT_EQ(r.status, 200u) << query << " " << r.body;
    json answer = r.json();
    EXPECT_EQ(answer.at("total"), answer.at("data").size()) << r.body;
    return answer.at("data");
  }
  static std::string window(std::int64_t start, std::int64_t end) {
    return "?start=" + std::to_string(start) + "&end=" + std::to_string(end);
  }

  testing::TempDatabase database_;
  testing::TestServer server_{make_app()};
};

TEST_F(SensorsReadingsApiTest, ListsArePagedLikeSlicesWithTheFullTotal) {
  for (const char* kind : {"current", "power", "voltage", "humidity", "temperature"}) {
    HttpReply none = get(std::string("/api/sensors/") + kind);
    ASSERT_EQ(none.status, 200u) << none.body;
    EXPECT_EQ(none.json(), (json{{"data", json::array()}, {"total", 0}})) << kind;
  }
  for (const char* name : {"A", "B", "C"}) db::SensorCurrentRepository::create(true, name, "t", 1);

  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {"A", "B", "C"}},
      {"?page=2&per_page=2", {"C"}},
      {"?page=1&per_page=2", {"A", "B"}},
      {"?page=0", {}},
      {"?per_page=0", {}},
      {"?page=abc", {"A", "B", "C"}},
      {"?page=2&per_page=abc", {}},  // per_page defaults to the whole list
      {"?page=9&per_page=2", {}},
      // Negative bounds count from the end: -4 -> 0 and -2 -> 1.
      {"?page=-1&per_page=2", {"A"}},
      // -1 -> 2 and -2 -> 1: the first bound is not below the second.
      {"?page=2&per_page=-1", {}},
      {"?page=1&per_page=-1", {"A", "B"}},
      {"?page=99999999999999999999999&per_page=2", {}},
      // Held at -10^18, not wrapped round to a large positive count.
      {"?page=1&per_page=-9999999999999999999", {}},
      {"?page=+1&per_page=%202", {"A", "B"}},
  };
  for (const Case& c : cases) {
    HttpReply r = get("/api/sensors/current" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    const json answer = r.json();
    std::vector<std::string> names;
    for (const json& item : answer.at("data")) names.push_back(item.at("name"));
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(answer.at("total"), 3) << c.query;
  }
}

TEST_F(SensorsReadingsApiTest, ListsShowTheLastInsertedReadingOfEachSensor) {
  db::SensorCurrentRepository::create(true, "Ввод", "t", 1);
  db::SensorCurrentRepository::create(false, "Пустой", "t", 1);
  db::SensorPowerRepository::create(true, "Мощность", "t", 1);
  // The last inserted row counts, not the latest time.
  electrical_row("current", 1, 12.5, kNoon);
  electrical_row("current", 1, 7.25, kNoon - 3600, 900000);
  electrical_row("power", 1, 480, kNoon - 1200);
  electrical_row("power", 1, 500, kNoon - 60);

  HttpReply current = get("/api/sensors/current");
  ASSERT_EQ(current.status, 200u) << current.body;
  EXPECT_EQ(current.json(), json::parse(R"({"total": 2, "data": [
    {"id": 1, "name": "Ввод", "enable": true, "value": 7.25, "timestamp": )" +
                                        std::to_string(kNoon - 3600) + R"(},
    {"id": 2, "name": "Пустой", "enable": false, "value": null, "timestamp": null}]})"));

  // Power is listed in kilowatts, its history stays in the stored watts.
  HttpReply power = get("/api/sensors/power");
  ASSERT_EQ(power.status, 200u) << power.body;
  EXPECT_EQ(power.json().at("data")[0].at("value"), 0.5);
  EXPECT_EQ(power.json().at("data")[0].at("timestamp"), kNoon - 60);
  EXPECT_EQ(stats("power", 1, window(kNoon - 3600, kNoon)),
            json::parse(R"([{"id": 5, "timestamp": )" + std::to_string(kNoon - 1200) +
                        R"(, "value": 480.0}, {"id": 6, "timestamp": )" +
                        std::to_string(kNoon - 600) + R"(, "value": 500.0}])"));
}

TEST_F(SensorsReadingsApiTest, ClimateListsCarryTheGroupAndNoTimestamp) {
  db::SensorTemperatureGroupsRepository::create("Холодный коридор", 18, 27, 15, 32);
  db::SensorTemperatureRepository::create(true, 1, "Т1", "t/1", "F");
  db::SensorTemperatureRepository::create(true, 1, "Т2", "t/2", "C");
  climate_row("temperature", 1, 80.5, kNoon);
  db::SensorHumidityGroupsRepository::create("Зал", 30, 60, 20, 70);
  db::SensorHumidityRepository::create(false, 1, "В1", "h/1");
  climate_row("humidity", 1, 45, kNoon);

  HttpReply temperature = get("/api/sensors/temperature");
  ASSERT_EQ(temperature.status, 200u) << temperature.body;
  const json group = json::parse(R"({"id": 1, "name": "Холодный коридор",
    "success_temp_min": 18.0, "success_temp_max": 27.0,
    "warning_temp_min": 15.0, "warning_temp_max": 32.0})");
  EXPECT_EQ(temperature.json(), (json{{"total", 2},
                                      {"data",
                                       {{{"id", 1},
                                         {"name", "Т1"},
                                         {"enable", true},
                                         {"unit", "F"},
                                         {"value", 80.5},
                                         {"group", group}},
                                        {{"id", 2},
                                         {"name", "Т2"},
                                         {"enable", true},
                                         {"unit", "C"},
                                         {"value", nullptr},
                                         {"group", group}}}}}));

  HttpReply humidity = get("/api/sensors/humidity?per_page=1");
  ASSERT_EQ(humidity.status, 200u) << humidity.body;
  EXPECT_EQ(humidity.json(), json::parse(R"({"total": 1, "data": [
    {"id": 1, "name": "В1", "enable": false, "value": 45.0, "group": {"id": 1, "name": "Зал",
     "success_humidity_min": 30.0, "success_humidity_max": 60.0,
     "warning_humidity_min": 20.0, "warning_humidity_max": 70.0}}]})"));
}

TEST_F(SensorsReadingsApiTest, StatsAverageEachBucketRoundedToTwoDecimals) {
  const std::int64_t start = kNoon - 3600;
  // Bucket 1: 20.004 and 20.0 give 20.0. Bucket 3: 1, 2 and 2 give 1.67.
  // Bucket 2 is empty and gives no item; the ids keep their positions.
  climate_row("humidity", 4, 20.004, start + 1);
  climate_row("humidity", 4, 20.0, start + 599);
  for (double v : {1.0, 2.0, 2.0}) climate_row("humidity", 4, v, start + 1200);
  // A tie on the double's exact value goes to the even digit: 0.125 -> 0.12.
  climate_row("humidity", 4, 0.125, start + 1800);
  // Another sensor's rows are not counted.
  climate_row("humidity", 5, 99, start + 1);
  EXPECT_EQ(
      stats("humidity", 4, window(start, kNoon)),
      json::parse(R"([{"id": 1, "timestamp": )" + std::to_string(start) +
                  R"(, "value": 20.0}, {"id": 3, "timestamp": )" + std::to_string(start + 1200) +
                  R"(, "value": 1.67}, {"id": 4, "timestamp": )" + std::to_string(start + 1800) +
                  R"(, "value": 0.12}])"));
  // A sensor without rows, or without a registry entry.
  HttpReply empty = get("/api/sensors/temperature/77/stats");
  ASSERT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.json(), (json{{"data", json::array()}, {"total", 0}}));
}

TEST_F(SensorsReadingsApiTest, StatsWindowsAndTheirBuckets) {
  clock::set_for_testing([] {
    return clock::TimePoint(std::chrono::seconds(kNoon) + std::chrono::microseconds(250));
  });
  db::SensorVoltageRepository::create(true, "U", "t", 1);
  electrical_row("voltage", 1, 230, kNoon - 10);          // last 10-minute bucket
  electrical_row("voltage", 1, 220, kNoon - 86400 + 10);  // first one
  electrical_row("voltage", 1, 210, kNoon - 86400 - 10);  // before the day

  // No parameters: the last 24 hours (from now, to the microsecond) in 144
  // buckets of 10 minutes.
  json day = stats("voltage", 1, "");
  ASSERT_EQ(day.size(), 2u) << day.dump();
  EXPECT_EQ(day[0], (json{{"id", 1}, {"timestamp", kNoon - 86400}, {"value", 220.0}}));
  EXPECT_EQ(day[1], (json{{"id", 144}, {"timestamp", kNoon - 600}, {"value", 230.0}}));
  // 0 and texts that are not whole numbers count as absent.
  EXPECT_EQ(stats("voltage", 1, "?start=0&end=abc"), day);

  // A day and a second: 30-minute buckets, 49 of them; the last one holds the
  // final second.
  electrical_row("voltage", 1, 240, kNoon);
  json longer = stats("voltage", 1, window(kNoon - 86400, kNoon + 1));
  ASSERT_FALSE(longer.empty());
  EXPECT_EQ(longer.back(), (json{{"id", 49}, {"timestamp", kNoon}, {"value", 240.0}}));
  EXPECT_EQ(longer.front(), (json{{"id", 1}, {"timestamp", kNoon - 86400}, {"value", 220.0}}));

  // A window of whole buckets: a row stamped exactly at its end falls in none.
  json hour = stats("voltage", 1, window(kNoon - 3600, kNoon));
  ASSERT_EQ(hour.size(), 1u) << hour.dump();
  EXPECT_EQ(hour[0], (json{{"id", 6}, {"timestamp", kNoon - 600}, {"value", 230.0}}));
}

TEST_F(SensorsReadingsApiTest, StatsRefuseAWindowThatDoesNotOpenBeforeItEnds) {
  const std::string error = "Параметр start должен быть меньше end";
  for (const std::string& query : {window(1000, 1000), window(2000, 1000),
                                   std::string("?start=") + std::to_string(kNoon + 5)}) {
    clock::set_for_testing([] { return clock::TimePoint(std::chrono::seconds(kNoon)); });
    HttpReply r = get("/api/sensors/current/1/stats" + query);
    EXPECT_EQ(r.status, 400u) << query;
    EXPECT_EQ(r.json(), (json{{"error", error}})) << query;
  }
  // Times no calendar date can hold are the handler's failure.
  HttpReply far = get("/api/sensors/temperature/1/stats?end=999999999999999");
  EXPECT_EQ(far.status, 500u);
  EXPECT_EQ(far.json(), (json{{"error",
                               "Ошибка получения статистики датчика: Параметр end вне "
                               "допустимого диапазона дат"}}));
  // A calendar date past the system clock's last year (2262) is a window
  // like any other, read up to that year.
  HttpReply late = get("/api/sensors/voltage/1/stats?start=12737964800&end=12738051200");
  EXPECT_EQ(late.status, 200u) << late.body;
}

// Local wall-clock seconds of a moment, and back: the calendar the rows are
// stamped in.
std::int64_t wall(std::int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  return timegm(&tm);
}
std::int64_t unix_of_wall(std::int64_t wall_seconds) {
  std::time_t t = wall_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST_F(SensorsReadingsApiTest, AFarBackStartAnswersAsTheBucketByBucketWalkWould) {
  // start=1 makes close to a million 30-minute buckets; the answer must be
  // what walking every bucket of the window gives.
  const std::int64_t start = 1, end = kNoon + 7;
  const std::vector<std::pair<std::int64_t, double>> readings = {
      {start, 1},           {start + 1799, 3},    {start + 1800, 10},  // buckets 1 and 2
      {86400 * 365 + 2, 4}, {86400 * 365 + 3, 8},                      // one in 1971
      {kNoon - 1800, 5},    {kNoon - 1, 6},       {kNoon + 6, 9},      // the last buckets
  };
  for (const auto& [at, value] : readings) climate_row("temperature", 3, value, at);
  climate_row("temperature", 3, 100, end + 1);  // after the window

  json expected = json::array();
  const std::int64_t s = wall(start), e = wall(end);
  const std::int64_t b = 1800, n = (e - s + b - 1) / b;
  for (std::int64_t i = 0; i < n; ++i) {
    double sum = 0;
    int count = 0;
    for (const auto& [at, value] : readings) {
      if (s + i * b <= wall(at) && wall(at) < s + (i + 1) * b) {
        sum += value;
        ++count;
      }
    }
    if (count > 0)
      expected.push_back(
          json{{"id", i + 1}, {"timestamp", unix_of_wall(s + i * b)}, {"value", sum / count}});
  }
  ASSERT_EQ(expected.size(), 6u) << expected.dump();
  EXPECT_EQ(stats("temperature", 3, window(start, end)), expected);
}

}  // namespace
}  // namespace velkor
