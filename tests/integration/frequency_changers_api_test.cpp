// The frequency changer and PID controller routes through the real server,
// client and database file, with a real Redis as the MQTT outbox: the
// registries with their checks, the live view, the eight commands (topic and
// payload as queued, the checks in their order, Redis away), and the
// commands as a real subscriber receives them once the agent's publisher
// process sends them through a real mosquitto broker.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/asio.h"
#include "db/equipment_repository.h"
#include "db/equipment_stats_repository.h"
#include "http/api/frequency_changers.h"
#include "live/mqtt_outbox.h"
#include "settings/settings_repository.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/mosquitto_server.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/servers.h"

namespace velkor {
namespace {

using nlohmann::json;
using testing::HttpReply;
using namespace std::chrono_literals;

// Fills all ten topics under one prefix, so a test that needs a topic missing blanks it
// afterwards. The coefficients use one-letter segments: prefix "pid/1" gives "pid/1/p/set", which
// is the text the command cases expect.
db::PIDControllerFields pid_fields(const std::string& name, const std::string& prefix) {
  db::PIDControllerFields f;
  f.name = name;
  f.topic_enabled_set = prefix + "/enabled/set";
  f.topic_enabled_get = prefix + "/enabled/get";
  f.topic_target_temperature_set = prefix + "/target_temperature/set";
  f.topic_target_temperature_get = prefix + "/target_temperature/get";
  f.topic_proportional_coefficient_set = prefix + "/p/set";
  f.topic_proportional_coefficient_get = prefix + "/p/get";
  f.topic_integral_coefficient_set = prefix + "/i/set";
  f.topic_integral_coefficient_get = prefix + "/i/get";
  f.topic_differential_coefficient_set = prefix + "/d/set";
  f.topic_differential_coefficient_get = prefix + "/d/get";
  return f;
}

// Each test gets its own Redis, database file and server, filled with the same two PID controllers
// and three changers. The ids in routes and expected replies are literals that follow from the
// order of the inserts in SetUp, so a new row belongs after the existing ones.
class FrequencyChangersApiTest : public ::testing::Test {
 protected:
  // Static because it runs inside the initializer of server_, before the fixture is fully
  // constructed. Only routes registered here can be reached by the tests.
  static web::App make_app() {
    web::App app;
    api::register_configs_frequency_changers(app.router);
    api::register_frequency_changers(app.router);
    api::register_configs_pid_controllers(app.router);
    return app;
  }

  // PID 1 with every topic; PID 2 without the command topics of the loop
  // switch, the target temperature and the differential coefficient.
  // Changer 1 steers through PID 1 with every topic, changer 2 has no PID
  // and no topics, changer 3 steers through PID 2.
  void SetUp() override {
    // The PID controllers go in before the changers: pid_controller_id is a foreign key, and the
    // database refuses a changer that names a PID row which does not exist yet.
    db::PIDControllersRepository::create(pid_fields("ПИД 1", "pid/1"));
    db::PIDControllerFields second = pid_fields("ПИД 2", "pid/2");
    second.topic_enabled_set = "";
    second.topic_target_temperature_set = "";
    second.topic_differential_coefficient_set = "";
    db::PIDControllersRepository::create(second);
    db::FrequencyChangerFields one;
    one.name = "ЧП 1";
    one.min_frequency = 10;
    one.max_frequency = 50;
    // The id that the first insert above receives in a fresh database.
    one.pid_controller_id = 1;
    one.topic_frequency_set = "fc/1/frequency/set";
    one.topic_frequency_get = "fc/1/frequency/get";
    one.topic_start_set = "fc/1/start/set";
    one.topic_reset_set = "fc/1/reset/set";
    one.topic_mode_get = "fc/1/mode";
    one.topic_current_get = "fc/1/current";
    one.topic_power_get = "fc/1/power";
    one.topic_error_get = "fc/1/error";
    db::FrequencyChangersRepository::create(one);
    db::FrequencyChangerFields two;
    // A disabled changer is still expected in the live list and in its total; only its stored
    // values decide what is shown there.
    two.enable = false;
    two.name = "ЧП 2";
    db::FrequencyChangersRepository::create(two);
    db::FrequencyChangerFields three;
    three.name = "ЧП 3";
    three.pid_controller_id = 2;
    three.topic_frequency_set = "";
    db::FrequencyChangersRepository::create(three);
  }

  HttpReply get(const std::string& target) {
    return testing::http_request(server_.port(), http::verb::get, target);
  }
  HttpReply send(http::verb verb, const std::string& target, const std::string& body,
                 const std::string& type = "application/json") {
    return testing::http_request(server_.port(), verb, target, body, type);
  }
  // An empty body selects GET, any other text POST. "null" and "{}" are therefore real POST
  // bodies, while a POST with nothing in it cannot be sent through this helper.
  HttpReply call(const std::string& route, const std::string& body) {
    const std::string target = "/api/frequency_changers" + route;
    return body.empty() ? get(target) : send(http::verb::post, target, body);
  }
  // The limit of 1000 is far above what a test queues, so the result holds every ready job and its
  // size can be compared exactly.
  std::vector<live::RedisMqttSendsHandler::Job> jobs() { return outbox_.get_ready_jobs_sync(1000); }

  // The declaration order is the start order: Redis has to run before its settings enter the
  // environment, and both they and the database must be in place before the server is built.
  // Destruction goes the other way, so the server goes away before the database and Redis.
  testing::RedisServer redis_;
  testing::ScopedEnv redis_env_{redis_.env()};
  testing::TempDatabase database_;
  testing::TestServer server_{make_app()};
  asio::io_context io_;
  // The test's own view of the outbox, on the same Redis that the server is pointed to. It takes
  // its executor from io_, which therefore has to be declared before it.
  live::RedisMqttSendsHandler outbox_{io_.get_executor(), redis_.host(), redis_.port()};
};

// One accepted command: the request in route and body, the job expected in the outbox in topic and
// payload, and the text of the HTTP reply in message.
struct CommandCase {
  std::string route, body;  // a GET without a body
  std::string topic, payload, message;
};

// Every command of the API on changer 1 and its PID, in this order.
const std::vector<CommandCase>& command_cases() {
  // The position of a case is part of the expectation: ids count from 1, and the reset reply
  // spells out "#5" because it is the fifth command. A case inserted before it changes that text.
  // Frequencies are queued as the value times 200, so 25 becomes 5000.0 and 50 becomes 10000.0,
  // while the reply keeps the value as given. Whole numbers gain ".0" (22 becomes 22.0), and very
  // small or large ones take exponent form, such as 1e-05 and 1e+16.
  static const std::vector<CommandCase> cases = {
      {"/1/pid/enabled", "", "pid/1/enabled/set", "1",
       "Задача на изменение режима на автоматическое управление создана"},
      {"/1/pid/disabled", "", "pid/1/enabled/set", "0",
       "Задача на изменение режима на ручное управление создана"},
      {"/1/enabled", "", "fc/1/start/set", "1", "Задача на запуск частотного преобразователя создана"},
      {"/1/disabled", "", "fc/1/start/set", "0",
       "Задача на остановка частотного преобразователя создана"},
      {"/1/reset_error", "", "fc/1/reset/set", "1",
       "Задача #5 на сброс ошибки частотного преобразователя создана"},
      {"/1/frequency", R"({"frequency": 25})", "fc/1/frequency/set", "5000.0",
       "Задача на установку частоты 25.0 создана"},
      {"/1/frequency", R"({"frequency": 50})", "fc/1/frequency/set", "10000.0",
       "Задача на установку частоты 50.0 создана"},
      {"/1/frequency", R"({"frequency": 0})", "fc/1/frequency/set", "0.0",
       "Задача на установку частоты 0.0 создана"},
      {"/1/pid/target_temperature", R"({"target_temperature": 22})",
       "pid/1/target_temperature/set", "22.0",
       "Задача на установку целевой температуры 22.0 создана"},
      {"/1/pid/target_temperature", R"({"target_temperature": -60.0})",
       "pid/1/target_temperature/set", "-60.0",
       "Задача на установку целевой температуры -60.0 создана"},
      {"/1/pid/proportional_coefficient", R"({"proportional_coefficient": 0.00001})",
       "pid/1/p/set", "1e-05", "Задача на установку пропорционального коэффициента 1e-05 создана"},
      {"/1/pid/integral_coefficient", R"({"integral_coefficient": 1e16})", "pid/1/i/set",
       "1e+16", "Задача на установку интегрального коэффициента 1e+16 создана"},
      {"/1/pid/differential_coefficient", R"({"differential_coefficient": -2.5})",
       "pid/1/d/set", "-2.5", "Задача на установку дифференциального коэффициента -2.5 создана"},
  };
  return cases;
}

// Sends all commands first and reads the outbox once afterwards, so the comparison covers the
// order of the jobs as well as their content.
TEST_F(FrequencyChangersApiTest, EachCommandQueuesItsPayloadOnItsTopic) {
  const auto& cases = command_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CommandCase& c = cases[i];
    HttpReply r = call(c.route, c.body);
    // Stops at the first refused command, because one that queued nothing would shift every later
    // job id and bury the real cause under follow-up failures.
    ASSERT_EQ(r.status, 200u) << c.route << " " << r.body;
    // The job id is a JSON text.
    EXPECT_EQ(r.json(), (json{{"message", c.message}, {"job_id", std::to_string(i + 1)}}))
        << c.route;
  }
  const auto queued = jobs();
  // Has to be an ASSERT: the loop below indexes queued by the position in cases and would run past
  // the end if a job were missing.
  ASSERT_EQ(queued.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(queued[i].at("job_id"), std::to_string(i + 1));
    EXPECT_EQ(queued[i].at("topic"), cases[i].topic) << cases[i].route;
    EXPECT_EQ(queued[i].at("message"), cases[i].payload) << cases[i].route;
    // The outbox hands its fields back as texts, so the priority is compared with "0" and not with
    // a number.
    EXPECT_EQ(queued[i].at("priority"), "0");
    // Equal times mean the job was queued without a delay and may be sent at once.
    EXPECT_EQ(queued[i].at("available_time"), queued[i].at("created_time"));
  }
}

// Many cases break two rules at once, and the error that is answered shows which check runs first.
// Changing the order of checks in a handler shows up here even if each check still works.
TEST_F(FrequencyChangersApiTest, CommandChecksRunInOrderAndQueueNothing) {
  struct Case {
    std::string route, body, error;
  };
  // Bodies that are null or empty in any form (0, [], "", {}) count as no data; [25] is not empty,
  // so it gets as far as the missing field. Changer 99 with frequency 60 is reported as unknown,
  // so the lookup precedes the range. Changer 2 with 50.5 also lacks a topic yet gets the range
  // error, whereas changer 3 with target 99 gets the topic error. The wording for an unknown
  // changer or a missing PID differs between routes, so the texts cannot be merged into one.
  const Case cases[] = {
      // Body checks come first, before the device is looked up.
      {"/99/frequency", "null", "Нет данных в запросе."},
      {"/1/frequency", "{}", "Нет данных в запросе."},
      {"/1/frequency", "0", "Нет данных в запросе."},
      {"/1/frequency", "[]", "Нет данных в запросе."},
      {"/1/frequency", R"("")", "Нет данных в запросе."},
      {"/1/frequency", R"({"value": 25})", "Отсутствует обязательное поле: frequency."},
      {"/1/frequency", "[25]", "Отсутствует обязательное поле: frequency."},
      {"/1/frequency", R"({"frequency": "25"})", "Поле 'frequency' должно быть числом."},
      {"/1/frequency", R"({"frequency": true})", "Поле 'frequency' должно быть числом."},
      {"/1/frequency", R"({"frequency": null})", "Поле 'frequency' должно быть числом."},
      {"/1/pid/target_temperature", R"({"t": 1})",
       "Отсутствует обязательное поле: target_temperature."},
      {"/1/pid/integral_coefficient", R"({"integral_coefficient": "1"})",
       "Поле 'integral_coefficient' должно быть числом."},
      // Loop switch, run/stop, reset and frequency.
      {"/99/pid/enabled", "", "Частотный преобразователь с указанным ID не найден"},
      {"/2/pid/disabled", "", "Для данного частотного преобразователя не задан PID контроллер"},
      {"/3/pid/enabled", "", "Топик для установки режима управления не задан в PID контроллере"},
      {"/99/enabled", "", "Частотный преобразователь с указанным ID не найден"},
      {"/2/disabled", "", "Топик для запуска/остановки не задан в частотном преобразователе"},
      {"/99/reset_error", "", "Частотный преобразователь с указанным ID не найден"},
      {"/2/reset_error", "", "Топик для сброса ошибки не задан в частотном преобразователе"},
      {"/99/frequency", R"({"frequency": 60})",
       "Частотный преобразователь с указанным ID не найден"},
      // The range comes before the topic; min/max of the changer are not read.
      {"/2/frequency", R"({"frequency": 50.5})", "Частота не может быть более 50"},
      {"/2/frequency", R"({"frequency": -1})", "Частота не может быть отрицательной"},
      {"/2/frequency", R"({"frequency": 5})",
       "Топик для установки частоты не задан в частотном преобразователе"},
      {"/3/frequency", R"({"frequency": 5})",
       "Топик для установки частоты не задан в частотном преобразователе"},
      // Target temperature: the topic comes before the range.
      {"/99/pid/target_temperature", R"({"target_temperature": 20})",
       "Частотный преобразователь не найден"},
      {"/2/pid/target_temperature", R"({"target_temperature": 20})",
       "Для этого преобразователя не задан PID контроллер"},
      {"/3/pid/target_temperature", R"({"target_temperature": 99})",
       "Топик для целевой температуры не задан"},
      {"/1/pid/target_temperature", R"({"target_temperature": 60.1})",
       "Целевая температура должна быть в диапазоне от -60.0 до 60.0"},
      {"/1/pid/target_temperature", R"({"target_temperature": -60.5})",
       "Целевая температура должна быть в диапазоне от -60.0 до 60.0"},
      // Coefficients.
      {"/99/pid/proportional_coefficient", R"({"proportional_coefficient": 1})",
       "FrequencyChangers с таким ID не найден"},
      {"/2/pid/integral_coefficient", R"({"integral_coefficient": 1})",
       "PID контроллер не привязан"},
      {"/3/pid/differential_coefficient", R"({"differential_coefficient": 1})",
       "Топик topic_differential_coefficient_set не задан"},
  };
  for (const Case& c : cases) {
    HttpReply r = call(c.route, c.body);
    EXPECT_EQ(r.status, 400u) << c.route << " " << c.body;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.route << " " << c.body;
  }
  // Read once after all refusals: a single job left by any of the cases above fails the test.
  EXPECT_TRUE(jobs().empty());

  // The body is read outside the handler: the server's own answers.
  HttpReply text = send(http::verb::post, "/api/frequency_changers/1/frequency",
                        R"({"frequency": 25})", "text/plain");
  // Valid JSON under the wrong content type: the same text sent as application/json would be
  // accepted and queued. Only the status is fixed here, the body is just printed on failure.
  EXPECT_EQ(text.status, 415u) << text.body;
  HttpReply broken = send(http::verb::post, "/api/frequency_changers/1/frequency", "{");
  EXPECT_EQ(broken.status, 400u) << broken.body;
  // Repeated because the two requests above came after the first look at the outbox.
  EXPECT_TRUE(jobs().empty());
}

// All cases address changer 1, which has every topic and a PID, with values inside the ranges.
// They pass each check and can fail only at the enqueue.
TEST_F(FrequencyChangersApiTest, CommandsWithRedisAwayAnswerTheirEnqueueFailure) {
  // Stopped after the server is already running, so this covers a Redis lost during operation and
  // not one that was missing at start.
  redis_.stop();
  // Host and port of the stopped Redis, as the server is expected to name them in its error.
  const std::string cause =
      "Redis " + redis_.host() + ":" + std::to_string(redis_.port()) + " unavailable";
  struct Case {
    std::string route, body;
    unsigned status;
    std::string lead_in;
  };
  // The lead-in differs by command group: the loop switch, run and frequency commands use the
  // longer text, the target temperature and the coefficients the shorter one.
  const Case cases[] = {
      {"/1/pid/enabled", "", 400, "Ошибка при отправке команды в MQTT: "},
      {"/1/enabled", "", 400, "Ошибка при отправке команды в MQTT: "},
      {"/1/frequency", R"({"frequency": 25})", 400, "Ошибка при отправке команды в MQTT: "},
      {"/1/pid/target_temperature", R"({"target_temperature": 20})", 400,
       "Ошибка при отправке в MQTT: "},
      {"/1/pid/proportional_coefficient", R"({"proportional_coefficient": 1})", 400,
       "Ошибка при отправке в MQTT: "},
      // The reset command has no guard of its own: the bare failure, 500.
      {"/1/reset_error", "", 500, ""},
  };
  for (const Case& c : cases) {
    HttpReply r = call(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << r.body;
    const std::string error = r.json().at("error");
    // rfind with position 0 is a prefix test: the error has to begin with lead-in and cause, and
    // whatever detail follows the cause is left open. With the empty lead-in of the reset command
    // the cause itself must come first.
    EXPECT_EQ(error.rfind(c.lead_in + cause, 0), 0u) << c.route << " " << error;
  }
}

// Goes from an empty database to filled series, then checks the single view, the list, its paging
// and the changer without a PID. The later parts rely on the rows inserted in the middle.
TEST_F(FrequencyChangersApiTest, LiveViewShowsTheLatestValuesWithNullsWhereNoneCame) {
  // Nothing reported yet.
  HttpReply empty = get("/api/frequency_changers/1");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  // Name, enable and the limits come from the registry and are present from the start; each
  // reported value is null, not 0, until a row arrives.
  EXPECT_EQ(empty.json(), json::parse(R"({"data": {"id": 1, "name": "ЧП 1", "enable": true,
    "min_frequency": 10, "max_frequency": 50, "mode": null, "current": null, "power": null,
    "frequency": null, "error": null, "pid_enabled": null, "pid_target_temperature": null,
    "pid_proportional_coefficient": null, "pid_integral_coefficient": null,
    "pid_differential_coefficient": null}})"));

  // The last inserted row of each series counts.
  db::FrequencyChangersModeStatsRepository::create("fc/1/mode", 1, 1);
  // The newer row wins over the 1 above, and its fraction is cut off, not rounded: 2.7 is expected
  // as mode 2. The JSON comparison treats 2 and 2.0 as equal, but would reject 3 or 2.7.
  db::FrequencyChangersModeStatsRepository::create("fc/1/mode", 1, 2.7);
  db::FrequencyChangersCurrentStatsRepository::create("fc/1/current", 1, 12.5);
  db::FrequencyChangersPowerStatsRepository::create("fc/1/power", 1, 3.25);
  db::FrequencyChangersFrequencyStatsRepository::create("fc/1/frequency/get", 1, 48.5);
  db::FrequencyChangersErrorStatsRepository::create("fc/1/error", 1, 0);
  db::PidControllersEnabledStatsRepository::create("pid/1/enabled/get", 1, 1);
  db::PidControllersTemperatureStatsRepository::create("pid/1/target_temperature/get", 1, 22.5);
  db::PidControllersProportionalCoefficientStatsRepository::create("pid/1/p/get", 1, 0.5);
  db::PidControllersIntegralCoefficientStatsRepository::create("pid/1/i/get", 1, 0.25);
  db::PidControllersDifferentialCoefficientStatsRepository::create("pid/1/d/get", 1, 0.125);
  // Rows of changer 2 and of PID 2 that the view of changer 1 must not show.
  db::FrequencyChangersPowerStatsRepository::create("x", 2, 7);
  // The topic "x" belongs to no registry entry, yet the list below shows 7.0 for changer 2 and
  // 30.0 for changer 3, which steers through PID 2. Rows are thus matched by device id and not by
  // topic.
  db::PidControllersTemperatureStatsRepository::create("x", 2, 30);

  HttpReply one = get("/api/frequency_changers/1");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(one.json(), json::parse(R"({"data": {"id": 1, "name": "ЧП 1", "enable": true,
    "min_frequency": 10, "max_frequency": 50, "mode": 2, "current": 12.5, "power": 3.25,
    "frequency": 48.5, "error": 0.0, "pid_enabled": 1, "pid_target_temperature": 22.5,
    "pid_proportional_coefficient": 0.5, "pid_integral_coefficient": 0.25,
    "pid_differential_coefficient": 0.125}})"));

  HttpReply list = get("/api/frequency_changers");
  ASSERT_EQ(list.status, 200u) << list.body;
  // The list carries fewer fields than the single view: no enable, no error and no coefficients.
  // The target temperature is called target_temperature here but pid_target_temperature there, so
  // the two shapes are not interchangeable. Unset limits read 0, not null.
  EXPECT_EQ(list.json(), json::parse(R"({"total": 3, "data": [
    {"id": 1, "name": "ЧП 1", "min_frequency": 10, "max_frequency": 50, "mode": 2,
     "current": 12.5, "power": 3.25, "frequency": 48.5, "pid_enabled": 1,
     "target_temperature": 22.5},
    {"id": 2, "name": "ЧП 2", "min_frequency": 0, "max_frequency": 0, "mode": null,
     "current": null, "power": 7.0, "frequency": null, "pid_enabled": null,
     "target_temperature": null},
    {"id": 3, "name": "ЧП 3", "min_frequency": 0, "max_frequency": 0, "mode": null,
     "current": null, "power": null, "frequency": null, "pid_enabled": null,
     "target_temperature": 30.0}]})"));

  struct Page {
    std::string query;
    std::vector<int> ids;
  };
  // With one row per page, page 2 holds id 2. Page 0 gives an empty page instead of an error, and
  // unreadable numbers fall back to defaults that show all three rows.
  for (const Page& p : {Page{"?page=2&per_page=1", {2}}, Page{"?page=0", {}},
                        Page{"?per_page=2", {1, 2}}, Page{"?page=x&per_page=y", {1, 2, 3}}}) {
    HttpReply r = get("/api/frequency_changers" + p.query);
    ASSERT_EQ(r.status, 200u) << p.query;
    const json answer = r.json();
    std::vector<int> ids;
    for (const json& item : answer.at("data")) ids.push_back(item.at("id"));
    EXPECT_EQ(ids, p.ids) << p.query;
    // The total counts all changers whatever the page holds, so it stays 3 even for the empty page
    // 0.
    EXPECT_EQ(answer.at("total"), 3) << p.query;
  }

  // A changer without a PID shows no PID values; an unknown one is 400.
  HttpReply two = get("/api/frequency_changers/2");
  ASSERT_EQ(two.status, 200u);
  // Changer 2 and PID 2 share an id, and PID 2 has 30 stored. Null here shows that the PID values
  // are looked up through pid_controller_id and not through the changer's own id.
  EXPECT_EQ(two.json().at("data").at("pid_target_temperature"), nullptr);
  EXPECT_EQ(two.json().at("data").at("power"), 7.0);
  HttpReply missing = get("/api/frequency_changers/999");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.json(), (json{{"error", "Преобразователь не найден"}}));
  HttpReply stats = get("/api/frequency_changers/1/stats");
  EXPECT_EQ(stats.status, 501u);
  EXPECT_EQ(stats.json(), (json{{"error", "Not implemented"}}));
}

// Timestamps depend on the time of the run, so only their form is checked. regex_match needs the
// whole text to fit, which rejects anything before the weekday or after GMT.
const std::regex kHttpDate(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");

// Follows one record through refused creation, creation, listing, update and deletion. The steps
// share changer 4, so each part depends on the one before it.
TEST_F(FrequencyChangersApiTest, ChangerRegistryChecksAnswer400And404) {
  // Listed in the order in which the server checks them. The loop below relies on it: a different
  // order would name another field than the one expected.
  const std::vector<std::string> fields = {
      "enable",          "name",           "min_frequency",     "max_frequency",
      "pid_controller_id", "topic_frequency_set", "topic_frequency_get", "topic_start_set",
      "topic_reset_set", "topic_mode_get", "topic_current_get", "topic_power_get",
      "topic_error_get"};
  // A body that is accepted as it stands. The null topics are deliberate content: for a changer a
  // topic may be null, but the key has to be present.
  const json full = {{"enable", true},
                     {"name", "ЧП 4"},
                     {"min_frequency", 5},
                     {"max_frequency", 45},
                     {"pid_controller_id", 2},
                     {"topic_frequency_set", "fc/4/f/set"},
                     {"topic_frequency_get", nullptr},
                     {"topic_start_set", "fc/4/start"},
                     {"topic_reset_set", nullptr},
                     {"topic_mode_get", nullptr},
                     {"topic_current_get", nullptr},
                     {"topic_power_get", nullptr},
                     {"topic_error_get", nullptr}};
  const std::string base = "/api/configs/frequency_changers";
  // Each field missing in turn: the first missing one is named.
  json partial = json::object();
  for (const std::string& field : fields) {
    // The first round sends {} and is told that 'enable' is missing, the second sends only enable
    // and is told about 'name', and so on. An empty object gets no error of its own here, unlike
    // in the update route.
    HttpReply r = send(http::verb::post, base, partial.dump());
    EXPECT_EQ(r.status, 400u) << field;
    EXPECT_EQ(r.json(), (json{{"error", "Поле '" + field + "' обязательно."}}));
    // Added only after the check, with a valid value, so the next round fails on the next field
    // and not on this one. After the last round partial equals full, but it is not sent.
    partial[field] = full.at(field);
  }
  HttpReply none = send(http::verb::post, base, "null");
  // A null body is answered like an empty object: as one that lacks the first field.
  EXPECT_EQ(none.json(), (json{{"error", "Поле 'enable' обязательно."}}));

  struct Kind {
    std::string key;
    json value;
    std::string error;
  };
  // Each case changes one key of the valid body, so only that key can cause the error. Null is
  // refused for the name although topics accept it, and 4.5 is refused because the limits are
  // whole numbers.
  const Kind kinds[] = {
      {"enable", "yes", "Поле 'enable' должно быть булевым."},
      {"name", nullptr, "Поле 'name' должно быть строкой."},
      {"max_frequency", 4.5, "Поле 'max_frequency' должно быть целым числом."},
      {"pid_controller_id", "2", "Поле 'pid_controller_id' должно быть целым числом."},
      {"topic_error_get", 5, "Поле 'topic_error_get' должно быть строкой."},
  };
  for (const Kind& k : kinds) {
    json body = full;
    body[k.key] = k.value;
    HttpReply r = send(http::verb::post, base, body.dump());
    EXPECT_EQ(r.status, 400u) << k.key;
    EXPECT_EQ(r.json(), (json{{"error", k.error}})) << k.key;
  }
  json unknown_pid = full;
  // The type is right, so the field checks let it pass and the foreign key in the database refuses
  // it. That is why the answer is 500 with the database's text and not 400.
  unknown_pid["pid_controller_id"] = 77;
  HttpReply refused = send(http::verb::post, base, unknown_pid.dump());
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.json(), (json{{"error",
                                   "Ошибка создания Frequency Changer: Ошибка при создании "
                                   "Frequency Changers: FOREIGN KEY constraint failed"}}));

  HttpReply created = send(http::verb::post, base, full.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  // The fixture made ids 1 to 3; the new row gets 4, so none of the refused attempts above may
  // leave a row behind.
  EXPECT_EQ(created.json(), (json{{"message", "Частотный преобразователь 4 успешно создан."}}));

  HttpReply list = get(base);
  ASSERT_EQ(list.status, 200u);
  ASSERT_EQ(list.json().size(), 4u);
  json fourth = list.json()[3];
  EXPECT_TRUE(std::regex_match(fourth.at("timestamp").get<std::string>(), kHttpDate))
      << fourth.dump();
  // Removed once its form is checked, so that the rest of the record can be compared as a whole.
  fourth.erase("timestamp");
  // The stored record has to equal the body that was sent, nulls included, plus the new id and the
  // name looked up from PID 2.
  json expected = full;
  expected["id"] = 4;
  expected["pid_controller_name"] = "ПИД 2";
  EXPECT_EQ(fourth, expected);
  // Changer 2 has no PID: the key must still be there with null, since at() throws on a missing
  // key.
  EXPECT_EQ(list.json()[1].at("pid_controller_name"), nullptr);

  struct Update {
    std::string target, body;
    unsigned status;
    std::string error;
  };
  // Changer 99 with a text as min_frequency gets 400, with a valid name 404: the fields are
  // checked before the record is looked up. The keys id and timestamp cannot be updated and are
  // skipped; a body with nothing else is refused.
  const Update updates[] = {
      {base + "/4", "{}", 400, "Нет данных для обновления."},
      {base + "/4", R"({"id": 9, "timestamp": "x"})", 400, "Нет валидных полей для обновления."},
      {base + "/99", R"({"min_frequency": "5"})", 400,
       "Поле 'min_frequency' должно быть целым числом."},
      {base + "/99", R"({"name": "x"})", 404, "Frequency Changer с ID 99 не найден."},
  };
  for (const Update& u : updates) {
    HttpReply r = send(http::verb::put, u.target, u.body);
    EXPECT_EQ(r.status, u.status) << u.body;
    EXPECT_EQ(r.json(), (json{{"error", u.error}})) << u.body;
  }
  // A null pid_controller_id in an update is a value, not an omission: it unlinks the PID.
  HttpReply changed =
      send(http::verb::put, base + "/4", R"({"name": "ЧП 4б", "pid_controller_id": null})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(changed.json().at("name"), "ЧП 4б");
  EXPECT_EQ(changed.json().at("pid_controller_id"), nullptr);
  // The update answers the bare record; the looked-up PID name appears only in the list.
  EXPECT_FALSE(changed.json().contains("pid_controller_name"));
  EXPECT_TRUE(std::regex_match(changed.json().at("timestamp").get<std::string>(), kHttpDate));

  HttpReply gone = testing::http_request(server_.port(), http::verb::delete_, base + "/4");
  EXPECT_EQ(gone.status, 200u);
  EXPECT_EQ(gone.json(), (json{{"message", "Frequency Changer 4 успешно удалён."}}));
  HttpReply again = testing::http_request(server_.port(), http::verb::delete_, base + "/4");
  // The second delete shows that the first one removed the row and that a repeat is reported, not
  // silently accepted.
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.json(), (json{{"error", "Frequency Changer с ID 4 не найден."}}));
}

// Changer 1 is linked to PID 1 by the fixture; the last part deletes that PID and follows the
// effect into the database and the command routes.
TEST_F(FrequencyChangersApiTest, PidRegistryAndDeletingAPidUnlinksItsChangers) {
  const std::string base = "/api/configs/pid_controllers";
  HttpReply missing = send(http::verb::post, base, R"({"enable": true, "name": "ПИД 3"})");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.json(), (json{{"error", "Поле 'topic_enabled_set' обязательно."}}));

  // The loops add the ten topic keys from five names and two endings, for example
  // "topic_enabled_set" with the value "pid/3/enabled_set".
  json body = {{"enable", true}, {"name", "ПИД 3"}};
  for (const char* what : {"enabled", "target_temperature", "proportional_coefficient",
                           "integral_coefficient", "differential_coefficient"})
    for (const char* end : {"_set", "_get"})
      body[std::string("topic_") + what + end] = std::string("pid/3/") + what + end;
  json null_topic = body;
  // Unlike the topics of a changer, those of a PID controller may not be null.
  null_topic["topic_integral_coefficient_get"] = nullptr;
  HttpReply refused = send(http::verb::post, base, null_topic.dump());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.json(),
            (json{{"error", "Поле 'topic_integral_coefficient_get' должно быть строкой."}}));
  HttpReply created = send(http::verb::post, base, body.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_EQ(created.json(), (json{{"message", "ПИД-регулятор 3 успешно создан."}}));

  HttpReply list = get(base);
  ASSERT_EQ(list.status, 200u);
  ASSERT_EQ(list.json().size(), 3u);
  EXPECT_EQ(list.json()[2].at("topic_differential_coefficient_get"),
            "pid/3/differential_coefficient_get");
  EXPECT_TRUE(std::regex_match(list.json()[2].at("timestamp").get<std::string>(), kHttpDate));

  HttpReply none = send(http::verb::put, base + "/99", R"({"enable": false})");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.json(), (json{{"error", "ПИД-регулятор с ID 99 не найден."}}));
  // The key "pid" is no column of the record, so nothing is left to update although the body is
  // not empty.
  HttpReply no_fields = send(http::verb::put, base + "/3", R"({"pid": 1})");
  EXPECT_EQ(no_fields.json(), (json{{"error", "Нет валидных полей для обновления."}}));
  HttpReply changed = send(http::verb::put, base + "/3", R"({"enable": false})");
  ASSERT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.json().at("enable"), false);

  // Deleting PID 1 leaves changer 1 in place without a PID.
  HttpReply gone = testing::http_request(server_.port(), http::verb::delete_, base + "/1");
  EXPECT_EQ(gone.status, 200u);
  EXPECT_EQ(gone.json(), (json{{"message", "ПИД-регулятор 1 успешно удалён."}}));
  // Read straight from the database, so the unlinking is proved independently of the API. value()
  // throws if the changer itself was deleted along with its PID.
  EXPECT_EQ(json(db::FrequencyChangersRepository::get_by_id(1).value()).at("pid_controller_id"),
            nullptr);
  // Changer 1 accepted this command while it was linked; now it gets the same answer as changer 2,
  // which never had a PID.
  HttpReply enable = call("/1/pid/enabled", "");
  EXPECT_EQ(enable.json(),
            (json{{"error", "Для данного частотного преобразователя не задан PID контроллер"}}));
  HttpReply coefficient = call("/1/pid/proportional_coefficient",
                               R"({"proportional_coefficient": 1})");
  EXPECT_EQ(coefficient.json(), (json{{"error", "PID контроллер не привязан"}}));
  HttpReply again = testing::http_request(server_.port(), http::verb::delete_, base + "/1");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.json(), (json{{"error", "ПИД-регулятор с ID 1 не найден."}}));
}

// The commands as the field equipment receives them: the agent's publisher
// process drains the outbox into a real broker and mosquitto_sub reads them.
TEST_F(FrequencyChangersApiTest, PublisherDeliversTheQueuedCommandsInOrder) {
  testing::MosquittoServer broker;
  // The settings go into the test's database before the publisher starts; the publisher is given
  // the same root further down.
  ASSERT_TRUE(settings::SettingsRepository::set(settings::ConfigKey::MQTT_ENABLED, true));
  ASSERT_TRUE(settings::SettingsRepository::set(settings::ConfigKey::MQTT_ADDRESS, "127.0.0.1"));
  testing::TempDir output;
  // stdbuf -oL makes the subscriber write its output line by line, as otherwise messages could sit
  // in its buffer while the test waits. The -d option prints the SUBACK that is awaited below, and
  // the MSG prefix tells messages apart from these debug lines.
  const std::vector<std::string> sub_args = {
      "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
      "-q",  "1", "-t", "fc/#", "-t", "pid/#", "-d", "-F", "MSG %t %p"};
  testing::Process subscriber("/usr/bin/stdbuf", sub_args, {}, output.path());
  // The subscription has to be confirmed before anything is published: a broker does not pass
  // earlier messages that were not retained to a later subscriber.
  ASSERT_TRUE(testing::wait_for_text(subscriber.out_file(), "SUBACK", 20s)) << subscriber.err();

  // One command of each kind, the run command twice in a row.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"/1/enabled", ""},
      {"/1/disabled", ""},
      {"/1/frequency", R"({"frequency": 25})"},
      {"/1/reset_error", ""},
      {"/1/pid/enabled", ""},
      {"/1/pid/target_temperature", R"({"target_temperature": 22})"},
      {"/1/pid/integral_coefficient", R"({"integral_coefficient": 0.75})"},
  };
  for (const auto& [route, body] : commands) {
    HttpReply r = call(route, body);
    ASSERT_EQ(r.status, 200u) << route << " " << r.body;
  }

  // Starts from the Redis settings and adds those of the broker, which win if both set the same
  // key.
  std::map<std::string, std::string> env = redis_.env();
  for (const auto& [k, v] : broker.env()) env[k] = v;
  env["VELKOR_PROCESS"] = "MQTTPublisherCollector";
  env["VELKOR_ROOT"] = database_.root().str();
  env["PORT"] = std::to_string(testing::free_port());  // no log relay listens
  // Started only after all seven commands are queued, so it meets a filled outbox and the order of
  // delivery comes from the queue, not from the timing of the requests.
  testing::Process publisher(VELKOR_AGENT_PATH, env, output.path());

  // Run and stop share one topic, so a swap of the two would leave the drive in the wrong state;
  // the text therefore fixes the order line by line.
  const std::string expected =
      "MSG fc/1/start/set 1\n"
      "MSG fc/1/start/set 0\n"
      "MSG fc/1/frequency/set 5000.0\n"
      "MSG fc/1/reset/set 1\n"
      "MSG pid/1/enabled/set 1\n"
      "MSG pid/1/target_temperature/set 22.0\n"
      "MSG pid/1/i/set 0.75\n";
  // Waits for the command that was queued last; when it arrives, the earlier ones should already
  // be in the file.
  ASSERT_TRUE(testing::wait_for_text(subscriber.out_file(), "MSG pid/1/i/set 0.75", 60s))
      << subscriber.out() << publisher.err();
  std::string received;
  std::istringstream lines(subscriber.out());
  // Keeps only the message lines and drops the debug output. getline strips the line end, so it is
  // put back for the comparison.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("MSG ", 0) == 0) received += line + "\n";
  EXPECT_EQ(received, expected);
  // Sent jobs leave the outbox.
  for (int i = 0; i < 100 && !jobs().empty(); ++i) std::this_thread::sleep_for(50ms);
  // A message can reach the subscriber before its job is removed, hence the polling above: up to
  // 100 pauses of 50 ms, about 5 seconds, before this final look decides.
  EXPECT_TRUE(jobs().empty());
}

}  // namespace
}  // namespace velkor
