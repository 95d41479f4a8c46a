// The electricity meters routes through the real server, client and database
// file: the module switch, the registry with its checks in order, the list
// with the latest reading and the recent consumption, and the hourly series,
// checked against a literal hour-by-hour walk of the readings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "core/clock.h"
#include "db/equipment_repository.h"
#include "db/sqlite.h"
#include "http/api/elmeters.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/servers.h"

namespace velkor {
namespace {

using api::elmeters::HourlyPoint;
using api::elmeters::MeterReading;
using api::readings::WallTime;
using nlohmann::json;
using testing::HttpReply;

constexpr std::int64_t kHourSeconds = 3600;
// 2025-06-01 00:00:00 UTC: a whole hour in every zone of whole-hour offset.
constexpr std::int64_t kDay = 1748736000;

// Each test gets its own fixture object, and with it a new database and server. The tests lean on
// this: the first meter they create has id 1, and nothing stored by another test shows up in a
// list.
class ElmetersApiTest : public ::testing::Test {
 protected:
  // Both route groups are needed: the switch and the registry live under /api/configs/elmeters,
  // while the list and the hourly series live under /api/elmeters.
  static web::App make_app() {
    web::App app;
    api::register_configs_elmeters(app.router);
    api::register_elmeters(app.router);
    return app;
  }

  HttpReply get(const std::string& target) {
    return testing::http_request(server_.port(), http::verb::get, target);
  }
  // The content type is fixed to JSON here, so a test that needs another type or sends no body
  // calls testing::http_request itself.
  HttpReply send(http::verb verb, const std::string& target, const std::string& body) {
    return testing::http_request(server_.port(), verb, target, body, "application/json");
  }
  // The fraction is passed apart from the seconds so that a test can place a reading, say, one
  // microsecond before an hour: seconds 3599 past kDay with micros 999999.
  static std::string stamp(std::int64_t unix_seconds, std::int64_t micros = 0) {
    return db::datetime_text(clock::TimePoint(std::chrono::seconds(unix_seconds)) +
                             std::chrono::microseconds(micros));
  }
  // Writes the row straight into the table, past the server. The topic 'm' and the ratio 1 are the
  // same for every row, whatever the meter's own settings are, so the ratio of 40 expected in the
  // list must come from the meter and not from its reading.
  static void reading(std::int64_t meter, double original, double transformed, std::int64_t at,
                      std::int64_t micros = 0) {
    db::execute(
        "INSERT INTO stats_elmeter (topic, elmeter_id, original_value, transformed_value, "
        "transformation_ratio, timestamp) VALUES ('m', ?, ?, ?, 1, ?)",
        {meter, original, transformed, stamp(at, micros)});
  }
  HttpReply stats(std::int64_t meter, std::int64_t start, std::int64_t end) {
    return get("/api/elmeters/" + std::to_string(meter) + "/stats?start=" +
               std::to_string(start) + "&end=" + std::to_string(end));
  }

  // Members are built in the order of declaration and destroyed in reverse, so the database is
  // there before the server starts and stays until the server is gone. Keep this order.
  testing::TempDatabase database_;
  testing::TestServer server_{make_app()};
};

// The switch reads as enabled before anything has been written, and the value accepted by the last
// case is the one read back at the end.
TEST_F(ElmetersApiTest, ModuleSwitchIsReadAndWrittenWithItsChecks) {
  HttpReply initial = get("/api/configs/elmeters");
  ASSERT_EQ(initial.status, 200u) << initial.body;
  EXPECT_EQ(initial.json(), (json{{"enable", true}}));

  struct Case {
    std::string body;
    unsigned status;
    json answer;
  };
  const std::string missing = "Отсутствует обязательное поле 'enable'.";
  // A misspelt key counts as a missing one, and neither the string "true" nor the number 0 is
  // converted to a boolean. The accepted body must stay last, since the check after the loop
  // expects its false to be stored.
  const Case cases[] = {
      {"{}", 400, {{"error", missing}}},
      {"null", 400, {{"error", missing}}},
      {R"({"enabled": false})", 400, {{"error", missing}}},
      {R"({"enable": "true"})", 400, {{"error", "Поле 'enable' должно быть булевым."}}},
      {R"({"enable": 0})", 400, {{"error", "Поле 'enable' должно быть булевым."}}},
      {R"({"enable": false})",
       200,
       {{"message", "Модуль elmeters успешно обновлён."}, {"enable", false}}},
  };
  for (const Case& c : cases) {
    HttpReply r = send(http::verb::put, "/api/configs/elmeters", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json(), c.answer) << c.body;
  }
  EXPECT_EQ(get("/api/configs/elmeters").json(), (json{{"enable", false}}));

  // The body "{}" sent as JSON gets a 400 for the missing field. Sent as text/plain it gets a 500
  // instead, so the content type is looked at before the fields.
  HttpReply text = testing::http_request(server_.port(), http::verb::put,
                                         "/api/configs/elmeters", "{}", "text/plain");
  EXPECT_EQ(text.status, 500u);
  // rfind with position 0 can match only at the very start, so this is a "starts with" check;
  // whatever follows the prefix in the message is left open.
  EXPECT_EQ(text.json().at("error").get<std::string>().rfind(
                "Ошибка обновления модуля elmeters: 415 Unsupported Media Type", 0),
            0u)
      << text.body;
}

TEST_F(ElmetersApiTest, CreationChecksRunInOrderAndTheFirstFailureAnswers) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The bodies get one field further at a time: number, topic, transformation_ratio, max_kwh.
  // Several hold more than one mistake, and the answer names the first. An empty topic counts as
  // missing, as does a null ratio. With "number": "7" and "topic": 5 both of the wrong kind, the
  // number is reported.
  const Case cases[] = {
      {"null", "Отсутствует обязательное поле 'number' или оно равно null."},
      {"{}", "Отсутствует обязательное поле 'number' или оно равно null."},
      {"[1]", "Отсутствует обязательное поле 'number' или оно равно null."},
      {R"({"number": null, "topic": ""})",
       "Отсутствует обязательное поле 'number' или оно равно null."},
      {R"({"number": 7, "topic": ""})", "Отсутствует обязательное поле 'topic'."},
      {R"({"number": 7, "topic": "m/7"})",
       "Отсутствует обязательное поле 'transformation_ratio'."},
      {R"({"number": 7, "topic": "m/7", "transformation_ratio": null, "max_kwh": 1})",
       "Отсутствует обязательное поле 'transformation_ratio'."},
      {R"({"number": 7, "topic": "m/7", "transformation_ratio": 40})",
       "Отсутствует обязательное поле 'max_kwh'."},
      // Kinds are checked once every field is present, in the fields' order.
      {R"({"number": "7", "topic": 5, "transformation_ratio": 40, "max_kwh": 1})",
       "Поле 'number' должно быть целым числом."},
      {R"({"number": 7.5, "topic": "m", "transformation_ratio": 40, "max_kwh": 1})",
       "Поле 'number' должно быть целым числом."},
      {R"({"number": 7, "topic": 5, "transformation_ratio": 40, "max_kwh": 1})",
       "Поле 'topic' должно быть строкой."},
      {R"({"number": 7, "topic": "m", "transformation_ratio": 0.5, "max_kwh": 1})",
       "Поле 'transformation_ratio' должно быть целым числом."},
      {R"({"number": 7, "topic": "m", "transformation_ratio": 40, "max_kwh": "1"})",
       "Поле 'max_kwh' должно быть числом."},
  };
  for (const Case& c : cases) {
    HttpReply r = send(http::verb::post, "/api/configs/elmeters/topics", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.body;
  }

  // A new meter is enabled whatever the body says; a whole float is a whole
  // number.
  HttpReply created = send(http::verb::post, "/api/configs/elmeters/topics",
                           R"({"number": 7.0, "topic": "m/7", "transformation_ratio": 40,
                               "max_kwh": 1500.5, "enable": false, "id": 99})");
  // Id 1 in the answer also shows that the id 99 in the body was ignored.
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_EQ(created.json(), (json{{"message", "Электрический счетчик 1 успешно создан."}}));
  HttpReply duplicate = send(http::verb::post, "/api/configs/elmeters/topics",
                             R"({"number": 7, "topic": "x", "transformation_ratio": 1,
                                 "max_kwh": 1})");
  // The clash is on the number alone, as topic, ratio and limit all differ from the first meter's.
  // On creation it is a 400 with its own message, whereas an update that runs into the same clash
  // answers 500.
  EXPECT_EQ(duplicate.status, 400u);
  EXPECT_EQ(duplicate.json(),
            (json{{"error", "Электрический счетчик с номером 7 уже существует."}}));

  // One row in the list proves that neither the refused bodies nor the duplicate left anything
  // behind.
  HttpReply list = get("/api/configs/elmeters/topics");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.json(), json::parse(R"([{"id": 1, "number": 7, "enable": true, "topic": "m/7",
                                          "transformation_ratio": 40, "max_kwh": 1500.5}])"));
}

TEST_F(ElmetersApiTest, UpdateAndDeleteAnswerMissingMetersWith404) {
  // Stored through the repository, so these two get ids 1 and 2. Meter 8 is there only to own the
  // number that the update further down tries to take.
  db::ElmetersRepository::create(true, 7, "m/7", 40, 1500);
  db::ElmetersRepository::create(true, 8, "m/8", 1, 10);
  struct Case {
    std::string target, body;
    unsigned status;
    json answer;
  };
  const std::string one = "/api/configs/elmeters/topics/1";
  // An empty object, null and an empty string are "no data"; a body that has content but no
  // updatable key, such as [1] or an id, is "no fields". Id 9 does not exist, yet a wrong kind
  // sent to it gives 400; only a valid body reaches the 404.
  const Case cases[] = {
      {one, "{}", 400, {{"error", "Нет данных для обновления."}}},
      {one, "null", 400, {{"error", "Нет данных для обновления."}}},
      {one, R"("")", 400, {{"error", "Нет данных для обновления."}}},
      {one, "[1]", 400, {{"error", "Нет полей для обновления."}}},
      {one, R"({"id": 5, "name": "x"})", 400, {{"error", "Нет полей для обновления."}}},
      // Emptiness and the keys first, then the kinds, then the meter.
      {"/api/configs/elmeters/topics/9", R"({"enable": "no"})", 400,
       {{"error", "Поле 'enable' должно быть булевым."}}},
      {one, R"({"topic": null})", 400, {{"error", "Поле 'topic' должно быть строкой."}}},
      {one, R"({"max_kwh": true})", 400, {{"error", "Поле 'max_kwh' должно быть числом."}}},
      {"/api/configs/elmeters/topics/9", R"({"enable": false})", 404,
       {{"error", "Электрический счетчик с ID 9 не найден."}}},
      {one, R"({"enable": false, "topic": "m/new", "max_kwh": 2.5, "other": 1})", 200,
       {{"message", "Электрический счетчик 1 успешно обновлён."}}},
  };
  // The order matters: only the last case changes meter 1, and the stored record is compared right
  // after the loop.
  for (const Case& c : cases) {
    HttpReply r = send(http::verb::put, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json(), c.answer) << c.body;
  }
  // The ratio was not sent and keeps its 40, and the unknown key "other" leaves no trace. The
  // record's JSON form carries no number, so the expected object has none either.
  EXPECT_EQ(json(db::ElmetersRepository::get_by_id(1).value()),
            json::parse(R"({"id": 1, "enable": false, "topic": "m/new",
                            "transformation_ratio": 40, "max_kwh": 2.5})"));

  // Another meter's number: the store refuses it.
  HttpReply taken = send(http::verb::put, one, R"({"number": 8})");
  // The message is nested: the route's prefix, then the repository's, then SQLite's own constraint
  // text. A change to any of the three layers shows up here.
  EXPECT_EQ(taken.status, 500u);
  EXPECT_EQ(taken.json(), (json{{"error",
                                 "Ошибка обновления электрического счетчика: Ошибка при "
                                 "обновлении Elmeters: UNIQUE constraint failed: "
                                 "elmeters.number"}}));

  // Deleting takes the readings with it.
  reading(1, 1, 40, kDay);
  HttpReply gone = testing::http_request(server_.port(), http::verb::delete_, one);
  EXPECT_EQ(gone.status, 200u);
  EXPECT_EQ(gone.json(), (json{{"message", "Электрический счетчик 1 успешно удалён."}}));
  // The query covers the whole table, which is enough because the one reading stored in this test
  // belonged to the deleted meter.
  EXPECT_EQ(db::query("SELECT id FROM stats_elmeter").size(), 0u);
  HttpReply again = testing::http_request(server_.port(), http::verb::delete_, one);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.json(), (json{{"error", "Электрический счетчик с ID 1 не найден."}}));
}

TEST_F(ElmetersApiTest, ListShowsTheLatestReadingAndTheLastHoursConsumption) {
  // Ids and numbers both run from 1 to 4. Meter 4 is disabled and has no readings, yet it must
  // still be listed, with null in place of the reading and the consumption.
  for (int n = 1; n <= 4; ++n) db::ElmetersRepository::create(n != 4, n, "m", 40, 100);
  // Meter 1: 100.0 at 09:30 and 102.5 at 11:10, 2.5 kWh over 6000 s.
  reading(1, 2.5, 100.0, kDay + 9 * kHourSeconds + 1800);
  // The earlier reading lies 100 minutes back, so the difference is scaled to one hour: 2.5 / 6000
  // * 3600 = 1.5. The original value 2.5625 is shown as 2.56.
  reading(1, 2.5625, 102.5, kDay + 11 * kHourSeconds + 600);
  // Meter 2: one reading, so no consumption; values to two decimals (0.125
  // is a tie and goes to the even digit, 5.005 lies just below its half).
  reading(2, 0.125, 5.005, kDay + 8 * kHourSeconds);
  // Meter 3: readings only within the last hour: the rate over their span.
  reading(3, 1, 10, kDay + 10 * kHourSeconds, 500000);
  // One kWh over half an hour is a rate of 2.0 per hour. The time 10:30:00.9 is expected as
  // 10:30:00 in the reply, so the fraction is cut off and not rounded up.
  reading(3, 1, 11, kDay + 10 * kHourSeconds + 1800, 900000);

  HttpReply r = get("/api/elmeters");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The timestamps are spliced into the text so that they follow kDay. nlohmann::json compares
  // integers and floats by value, so 100.0 here would also match a 100 in the reply.
  const json expected = json::parse(R"({"total": 4, "data": [
    {"id": 1, "number": 1, "enable": true, "topic": "m", "transformation_ratio": 40,
     "max_kwh": 100.0, "original_value": 2.56, "transformed_value": 102.5,
     "timestamp": )" + std::to_string(kDay + 11 * kHourSeconds + 600) +
                                    R"(, "kwh": 1.5},
    {"id": 2, "number": 2, "enable": true, "topic": "m", "transformation_ratio": 40,
     "max_kwh": 100.0, "original_value": 0.12, "transformed_value": 5.0,
     "timestamp": )" + std::to_string(kDay + 8 * kHourSeconds) +
                                    R"(, "kwh": null},
    {"id": 3, "number": 3, "enable": true, "topic": "m", "transformation_ratio": 40,
     "max_kwh": 100.0, "original_value": 1.0, "transformed_value": 11.0,
     "timestamp": )" + std::to_string(kDay + 10 * kHourSeconds + 1800) +
                                    R"(, "kwh": 2.0},
    {"id": 4, "number": 4, "enable": false, "topic": "m", "transformation_ratio": 40,
     "max_kwh": 100.0, "original_value": null, "transformed_value": null,
     "timestamp": null, "kwh": null}]})");
  EXPECT_EQ(r.json(), expected);

  HttpReply page = get("/api/elmeters?page=2&per_page=2");
  ASSERT_EQ(page.status, 200u);
  // The total counts all meters, not those on the page: page 2 of two holds ids 3 and 4, and the
  // total stays 4.
  EXPECT_EQ(page.json().at("total"), 4);
  ASSERT_EQ(page.json().at("data").size(), 2u);
  EXPECT_EQ(page.json().at("data")[0].at("id"), 3);
  // Page parameters that are not numbers raise no error; the reply equals the one given without
  // them.
  EXPECT_EQ(get("/api/elmeters?page=abc&per_page=x").json(), expected);
}

TEST_F(ElmetersApiTest, StatsGiveOnePointPerWholeHourOfTheWindow) {
  db::ElmetersRepository::create(true, 1, "m", 40, 100);
  const std::int64_t h9 = kDay + 9 * kHourSeconds;
  reading(1, 2.5, 100.0, h9 + 1800);                  // 09:30
  reading(1, 2.5625, 102.5, h9 + 2 * kHourSeconds + 600);  // 11:10

  // 10:30 to 11:30: one point, 11:00, the 11:10 reading against 09:30.
  HttpReply r = stats(1, h9 + 5400, h9 + 9000);
  ASSERT_EQ(r.status, 200u) << r.body;
  // The point carries the hour, 11:00, not the 11:10 of its reading as the list does. The 09:30
  // reading lies before the window's start at 10:30, so readings from ahead of the window have to
  // be taken into account.
  EXPECT_EQ(r.json(), json::parse(R"({"total": 1, "data": [{"id": 1, "timestamp": )" +
                                  std::to_string(h9 + 2 * kHourSeconds) +
                                  R"(, "original_value": 2.56, "transformed_value": 102.5,
                                       "kwh": 1.5}]})"));

  // Inside one clock hour: nothing. 10:00 to 12:00: three points, the hours
  // without both readings at zero.
  HttpReply inside = stats(1, h9 + 4500, h9 + 6300);
  // The window 10:15 to 10:45 contains no whole hour, so the reply is an empty array rather than a
  // null or an error.
  EXPECT_EQ(inside.json(), (json{{"data", json::array()}, {"total", 0}}));
  HttpReply three = stats(1, h9 + kHourSeconds, h9 + 3 * kHourSeconds);
  ASSERT_EQ(three.status, 200u);
  // The 09:30 reading does not help the 10:00 point: that point needs one reading from 08:00 to
  // 09:00 and one from 10:00 to 11:00, and has neither.
  const json zero_10 = {{"id", 1},
                        {"timestamp", h9 + kHourSeconds},
                        {"original_value", 0.0},
                        {"transformed_value", 0.0},
                        {"kwh", 0.0}};
  // The id is the point's place in the series, counted from 1, and has nothing to do with the
  // meter's id. Hours without data take a place too, so 12:00 is number 3.
  const json zero_12 = {{"id", 3},
                        {"timestamp", h9 + 3 * kHourSeconds},
                        {"original_value", 0.0},
                        {"transformed_value", 0.0},
                        {"kwh", 0.0}};
  EXPECT_EQ(three.json().at("total"), 3);
  EXPECT_EQ(three.json().at("data")[0], zero_10);
  EXPECT_EQ(three.json().at("data")[1].at("kwh"), 1.5);
  EXPECT_EQ(three.json().at("data")[2], zero_12);

  // A meter that does not exist gives zero points, not an error.
  HttpReply unknown = stats(42, h9 + kHourSeconds, h9 + 2 * kHourSeconds);
  // Both ends count, so 10:00 to 11:00 gives two points, and index 1 below is the 11:00 one.
  ASSERT_EQ(unknown.status, 200u);
  EXPECT_EQ(unknown.json().at("data")[1].at("kwh"), 0.0);
}

TEST_F(ElmetersApiTest, StatsRefuseMissingReversedAndOverlongWindows) {
  struct Case {
    std::string query;
    std::string error;
  };
  const std::string year = std::to_string(366 * 86400);
  // A value that is not a whole number, such as abc or 1.5, gets the same answer as a missing one.
  // The window of 366 days and one second is just past the limit. The last pair is in order and
  // only one second apart, so it passes the order and length checks and fails on the date range
  // alone.
  const Case cases[] = {
      {"", "Параметры start и end обязательны"},
      {"?start=abc&end=100", "Параметры start и end обязательны"},
      {"?start=100", "Параметры start и end обязательны"},
      {"?start=100&end=1.5", "Параметры start и end обязательны"},
      {"?start=100&end=100", "start должен быть меньше end"},
      {"?start=200&end=100", "start должен быть меньше end"},
      // Every hour since 1970 is not built: at most a year and a day.
      {"?start=1&end=" + std::to_string(kDay), "Период между start и end не может превышать 366 дней"},
      {"?start=" + std::to_string(kDay) + "&end=" + std::to_string(kDay + 366 * 86400 + 1),
       "Период между start и end не может превышать 366 дней"},
      {"?start=999999999999999&end=1000000000000000",
       "Параметр start вне допустимого диапазона дат"},
  };
  for (const Case& c : cases) {
    HttpReply r = get("/api/elmeters/1/stats" + c.query);
    EXPECT_EQ(r.status, 400u) << c.query;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.query;
  }
  // Exactly 366 days is allowed: every whole hour, both ends included.
  HttpReply longest = stats(1, kDay, kDay + 366 * 86400);
  ASSERT_EQ(longest.status, 200u);
  // 366 * 24 = 8784 steps of an hour make 8785 points. The extra one appears because kDay, and so
  // the end as well, falls on a whole hour.
  EXPECT_EQ(longest.json().at("total"), 366 * 24 + 1);
}

// ------------------------------------------------- against a literal walk

WallTime wall_of(std::int64_t unix_seconds) {
  // The result is dereferenced directly, so pass only times that can be converted; the callers
  // here stay within hours of kDay.
  return *api::readings::wall_time_of(unix_seconds);
}

// The hourly series as first written: for each whole hour, look through all
// the window's readings for the one nearest to the hour before and the one
// nearest to the hour itself.
std::vector<HourlyPoint> literal_walk(std::int64_t start, std::int64_t end,
                                      const std::vector<MeterReading>& all) {
  // WallTime counts microseconds, which is why the test below can add a row's micros to it
  // directly.
  constexpr WallTime kH = 3600 * api::readings::kSecond;
  const WallTime s = wall_of(start), e = wall_of(end);
  std::vector<MeterReading> fetched;
  // Two hours back and one ahead is all the loop can use: the first hour h is not before s and
  // looks back to h - 2 * kH, the last is not after e and looks ahead to less than h + kH.
  for (const MeterReading& r : all)
    if (s - 2 * kH <= r.at && r.at <= e + kH) fetched.push_back(r);
  // In C++ the remainder of a negative number is negative, so kH is added and the remainder taken
  // again. For t = -1 this gives kH - 1, and the result is -kH, the hour below, not 0.
  auto floor_hour = [&](WallTime t) { return t - ((t % kH) + kH) % kH; };
  WallTime first = floor_hour(s);
  // The start is rounded up and the end down. If no whole hour lies between them, first ends up
  // past last and the loop below does not run.
  if (first < s) first += kH;
  const WallTime last = floor_hour(e);
  std::vector<HourlyPoint> out;
  std::int64_t id = 1;
  for (WallTime h = first; h <= last; h += kH, ++id) {
    const MeterReading* previous = nullptr;
    const MeterReading* current = nullptr;
    for (const MeterReading& r : fetched) {
      // The earlier reading comes from the hour [h - 2 * kH, h - kH), so the nearest is the latest
      // one there. The strict < keeps the first of equal times: for the point two hours past kDay,
      // the values 13 and 14 share the time 3599.999999 s, and 13 is taken.
      if (h - 2 * kH <= r.at && r.at < h - kH &&
          (!previous || std::llabs(r.at - (h - kH)) < std::llabs(previous->at - (h - kH))))
        previous = &r;
      // The current reading comes from [h, h + kH), so the nearest is the earliest one there, and
      // a reading exactly on the hour counts for that hour.
      if (h <= r.at && r.at < h + kH &&
          (!current || std::llabs(r.at - h) < std::llabs(current->at - h)))
        current = &r;
    }
    HourlyPoint p{id, h, 0.0, 0.0, 0.0};
    // With either reading absent the point stays at zero in all three values, even if the current
    // reading exists.
    if (previous && current) {
      const std::int64_t now = api::readings::unix_seconds_of(current->at);
      const std::int64_t old = api::readings::unix_seconds_of(previous->at);
      // The rate uses the unrounded values and is rounded once at the end; the elapsed time is in
      // whole seconds. In wall time the two readings are more than an hour apart, since one lies
      // before h - kH and the other not before h.
      p.kwh = api::readings::round2((current->transformed_value - previous->transformed_value) /
                                    static_cast<double>(now - old) * 3600.0);
      p.original_value = api::readings::round2(current->original_value);
      p.transformed_value = api::readings::round2(current->transformed_value);
    }
    out.push_back(p);
  }
  return out;
}

json as_json(const std::vector<HourlyPoint>& points) {
  // Starting from an explicit array makes an empty series compare as [], the form the route
  // returns, and not as null.
  json out = json::array();
  for (const HourlyPoint& p : points)
    out.push_back(json{{"id", p.id},
                       {"timestamp", api::readings::unix_seconds_of(p.hour)},
                       {"original_value", p.original_value},
                       {"transformed_value", p.transformed_value},
                       {"kwh", p.kwh}});
  return out;
}

// Three results must agree for each window: the literal walk, hourly_series called directly, and
// the reply of the route, which reads the same rows back from the database.
TEST_F(ElmetersApiTest, OnePassSeriesMatchesTheLiteralWalk) {
  db::ElmetersRepository::create(true, 1, "m", 1, 100);
  // A small fixture with what can go wrong: readings exactly on hours and
  // just before them, equal times with different values (the first inserted
  // wins), hours without readings, and microsecond fractions.
  struct Row {
    std::int64_t at, micros;
    double value;
  };
  std::vector<Row> rows = {
      {kDay + 0, 0, 10},         {kDay + 0, 0, 11},          {kDay + 1800, 0, 12},
      {kDay + 3599, 999999, 13}, {kDay + 3599, 999999, 14},  {kDay + 3600, 0, 15},
      {kDay + 7200, 1, 17},      {kDay + 7199, 0, 16.5},     {kDay + 4 * 3600 + 5, 0, 20},
      {kDay + 5 * 3600 - 1, 0, 21}, {kDay + 5 * 3600, 0, 22}, {kDay + 8 * 3600 + 59, 0, 30},
  };
  // The seed is fixed and the sequence of mt19937 is set by the standard, so each run tests the
  // same rows. Offsets stay within ten hours, fractions are 0, 0.25 or 0.5 s, and the values do
  // not grow with time, so negative rates can occur too.
  std::mt19937 random(7);
  for (int i = 0; i < 60; ++i)
    rows.push_back({kDay + static_cast<std::int64_t>(random() % (10 * 3600)),
                    static_cast<std::int64_t>(random() % 3) * 250000,
                    40 + static_cast<double>(random() % 1000) / 7});
  // Rows go in unsorted, in the order of the vector; that order decides which of two readings with
  // equal times comes first.
  for (const Row& r : rows) reading(1, r.value / 3, r.value, r.at, r.micros);

  // The readings in the order the store gives them: by time, then insertion.
  std::vector<MeterReading> ordered;
  for (const Row& r : rows)
    ordered.push_back({wall_of(r.at) + r.micros, r.value / 3, r.value});
  // The sort has to be stable: a plain sort might swap the values 10 and 11, which share the time
  // kDay, and the expected series would no longer follow insertion order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const MeterReading& a, const MeterReading& b) { return a.at < b.at; });

  // In turn: the full span; a start two hours before any reading; a window with no whole hour
  // inside; ends one second off the hour, giving 01:00 to 08:00 past kDay; and a one-second window
  // that starts on an hour and yields a single point.
  const std::pair<std::int64_t, std::int64_t> windows[] = {
      {kDay, kDay + 10 * 3600},
      {kDay - 7200, kDay + 3 * 3600 + 1},
      {kDay + 1, kDay + 3599},
      {kDay + 1799, kDay + 9 * 3600 - 1},
      {kDay + 3 * 3600, kDay + 3 * 3600 + 1},
  };
  for (const auto& [start, end] : windows) {
    const json expected = as_json(literal_walk(start, end, ordered));
    // The function is handed all the readings, not just those near the window, so it must itself
    // pass over the ones that do not matter.
    EXPECT_EQ(as_json(api::elmeters::hourly_series(wall_of(start), wall_of(end), ordered)),
              expected)
        << start << " " << end;
    HttpReply r = stats(1, start, end);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json().at("data"), expected) << start << " " << end;
    EXPECT_EQ(r.json().at("total"), expected.size());
  }
}

// A plain TEST without the fixture, as the function needs neither server nor database. Its
// arguments are the new value and time, then the old value and time, with times in seconds.
TEST(AvgKwhPerHour, IsTheRateBetweenTwoReadingsAndRefusesNoTime) {
  EXPECT_EQ(api::elmeters::avg_kwh_per_hour(102.5, 6000, 100, 0), 1.5);
  // A meter that runs backwards is not an error: 99 after 100 over one hour gives -1.0.
  EXPECT_EQ(api::elmeters::avg_kwh_per_hour(99, 3600, 100, 0), -1.0);
  // 3600 is the same moment as the new reading and 3601 a later one; both have to be refused,
  // which also rules out a division by zero.
  for (std::int64_t old : {3600, 3601}) {
    try {
      api::elmeters::avg_kwh_per_hour(1, 3600, 0, old);
      // Reached only if the call returns normally. An exception of an unrelated type passes the
      // catch below and fails the test as well.
      ADD_FAILURE() << "no failure for " << old;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "timestamp_now должен быть больше, чем timestamp_old");
    }
  }
}

}  // namespace
}  // namespace velkor
