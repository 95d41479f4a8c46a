// Field equipment as an operator meets it: the built agent with a real Redis
// and a real mosquitto, and the field simulator playing a fan drive steered by
// a PID controller and an electricity meter. The devices are registered
// through the API and the agent started again (devices are read at start);
// the live view and the meter list show what the devices report, and every
// command reaches the simulated device, checked on the device itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>

#include "support/database.h"
#include "support/field_sim.h"
#include "support/http_client.h"
#include "support/mosquitto_server.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace velkor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using velkor::testing::HttpReply;
using velkor::testing::Process;

// Polls until the condition holds or the limit runs out. An exception counts as "not yet", so a
// condition may call a server that is still starting or read a field that is not there.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  // The pause sits in the loop's step expression, so the first attempt is made at once and later
  // ones follow 100 ms after the previous one ended.
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    try {
      if (done()) return true;
    } catch (const std::exception&) {
      // not answering yet
    }
  }
  // One last attempt after the deadline, outside the try block: a condition that still throws now
  // passes its exception on to the test, so the cause is shown instead of a bare false.
  return done();
}

// Holds one real Redis, one real broker, one database root and one port for the whole test, while
// the agent process can be stopped and started on top of them. Commands go in through HTTP, and
// their effect is read from the simulator's history or from the agent's own answers.
class EquipmentEndToEnd : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this function, and
  // the calling test goes on.
  void start_agent() {
    std::map<std::string, std::string> env = {{"PORT", std::to_string(port_)},
                                              {"VELKOR_ROOT", database_.root().str()},
                                              {"VELKOR_REDIS_HOST", "127.0.0.1"},
                                              {"VELKOR_REDIS_PORT", std::to_string(redis_.port())},
                                              {"VELKOR_UI_DIR", "<unset>"}};
    // The broker's own variables are laid over the map, so they win where a name occurs twice.
    for (auto& [k, v] : broker_.env()) env[k] = v;
    agent_ = std::make_unique<Process>(VELKOR_AGENT_PATH, env, output_.path());
    // The process exists long before it can serve, so the start counts as done only when the API
    // answers 200. On a timeout the agent's error output is printed.
    ASSERT_TRUE(eventually([&] { return get("/api/configs/main").status == 200; }, 60s))
        << agent_->err();
  }
  void stop_agent() {
    agent_->signal(SIGTERM);
    ASSERT_TRUE(agent_->wait(60s));
    // Clearing the pointer tells TearDown that there is nothing left to stop, and start_agent may
    // then create a new process.
    agent_.reset();
  }
  // Also runs after a failed assertion in the test body, so the agent is stopped while Redis and
  // the broker are still up.
  void TearDown() override {
    if (agent_) stop_agent();
  }

  HttpReply get(const std::string& target) {
    return velkor::testing::http_request(port_, http::verb::get, target);
  }
  HttpReply send(http::verb verb, const std::string& target, const json& body) {
    return velkor::testing::http_request(port_, verb, target, body.dump(), "application/json");
  }
  // Reads the file anew on each call, so it can be polled while the agent is writing.
  std::string log() const {
    return velkor::testing::read_file(velkor::testing::todays_log(database_.root().path()));
  }
  // The commands the simulated device received, as "topic payload".
  std::vector<std::string> received(const std::string& kind, const std::string& name) {
    std::vector<std::string> out;
    // Asks the simulator each time, so polling sees new commands. The answer is kept in a local
    // because the loop walks a reference into it.
    const json device = sim_->device(kind, name);
    for (const json& entry : device["history"])
      out.push_back(entry["topic"].get<std::string>() + " " + entry["payload"].get<std::string>());
    return out;
  }
  bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Members are destroyed in reverse order, so the servers and directories declared here outlast
  // the agent and the simulator that use them.
  velkor::testing::RedisServer redis_;
  velkor::testing::MosquittoServer broker_;
  velkor::testing::TempDatabase database_;
  velkor::testing::TempDir output_;
  // Picked once per fixture, so the restarted agent answers on the same port as before.
  std::uint16_t port_ = velkor::testing::free_port();
  std::unique_ptr<Process> agent_;
  std::unique_ptr<velkor::testing::FieldSim> sim_;
};

TEST_F(EquipmentEndToEnd, DevicesReportThroughTheAgentAndEveryCommandReachesThem) {
  sim_ = std::make_unique<velkor::testing::FieldSim>(velkor::testing::FieldSimOptions{
      .broker_port = broker_.port(), .prefix = "e2e", .drives = 1, .meters = 1, .state_rate = 5});
  const json equipment = sim_->equipment();
  const json drive = equipment["drives"].at(0);
  const json pid = equipment["controllers"].at(0);
  const json meter = equipment["meters"].at(0);

  start_agent();
  // The whole configuration is read and sent back with two fields changed, so the other settings
  // keep their values.
  json main = get("/api/configs/main").json();
  main["mqtt_connection"] = true;
  main["mqtt_address"] = "127.0.0.1";
  ASSERT_EQ(send(http::verb::put, "/api/configs/main", main).status, 200);

  // The topics as the simulator names them, registered as an operator would.
  json pid_body = {{"enable", true}, {"name", "Зал 1"}};
  // Builds ten field names, for example "topic_" + "target_temperature" + "_" + "get". The
  // simulator and the API use the same names, so one string serves as the key on both sides.
  for (const char* q : {"enabled", "target_temperature", "proportional_coefficient",
                        "integral_coefficient", "differential_coefficient"})
    for (const char* way : {"set", "get"}) {
      const std::string field = std::string("topic_") + q + "_" + way;
      pid_body[field] = pid["topics"][field];
    }
  HttpReply created = send(http::verb::post, "/api/configs/pid_controllers", pid_body);
  ASSERT_EQ(created.status, 201) << created.body;
  // The database starts empty, so the first entry is the controller just created. The same holds
  // for the changer's id below.
  const std::int64_t pid_id = get("/api/configs/pid_controllers").json().at(0)["id"];
  json drive_body = {{"enable", true},         {"name", "Вентилятор 1"},
                     {"min_frequency", 0},     {"max_frequency", 50},
                     {"pid_controller_id", pid_id}};
  for (const char* field : {"topic_frequency_set", "topic_frequency_get", "topic_start_set",
                            "topic_reset_set", "topic_mode_get", "topic_current_get",
                            "topic_power_get", "topic_error_get"})
    drive_body[field] = drive["topics"][field];
  created = send(http::verb::post, "/api/configs/frequency_changers", drive_body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::int64_t fc = get("/api/configs/frequency_changers").json().at(0)["id"];
  created = send(http::verb::post, "/api/configs/elmeters/topics",
                 {{"number", 4401}, {"topic", meter["topic"]}, {"transformation_ratio", 1},
                  {"max_kwh", 1000}});
  ASSERT_EQ(created.status, 201) << created.body;

  stop_agent();
  start_agent();
  ASSERT_TRUE(eventually(
      [&] { return log().find("Начинаем прослушивание MQTT-сообщений...") != std::string::npos; }))
      << log();

  // The live view and the meter list follow what the devices report.
  const std::string view = "/api/frequency_changers/" + std::to_string(fc);
  json live;
  // live is assigned inside the condition so that the last answer seen can be printed on failure.
  // A field stays null until a report for it has arrived, and a missing field also reads as null
  // here, so both mean "wait".
  ASSERT_TRUE(eventually([&] {
    live = get(view).json()["data"];
    return !live["frequency"].is_null() && !live["mode"].is_null() && !live["power"].is_null() &&
           !live["pid_enabled"].is_null() && !live["pid_target_temperature"].is_null();
  })) << live.dump();
  EXPECT_EQ(live["pid_enabled"], 1);
  json meters;
  ASSERT_TRUE(eventually([&] {
    meters = get("/api/elmeters").json();
    return !meters["data"].at(0)["transformed_value"].is_null();
  })) << meters.dump();
  EXPECT_EQ(meters["data"].at(0)["number"], 4401);

  // Manual control, run, a frequency: the drive takes 25 Hz as 5000.0 and
  // reports it back through the agent.
  const std::string base = view + "/";
  const std::string drive_name = drive["name"], pid_name = pid["name"];
  ASSERT_EQ(get(base + "pid/disabled").status, 200);
  ASSERT_EQ(get(base + "enabled").status, 200);
  // The answer only confirms that a job was created, as the job_id shows, so the effect has to be
  // awaited on the device. 25 Hz reaches the drive as 5000.0, which is 200 units per hertz, and
  // the live view must show 25.0 again.
  HttpReply frequency = send(http::verb::post, base + "frequency", {{"frequency", 25}});
  ASSERT_EQ(frequency.status, 200) << frequency.body;
  EXPECT_EQ(frequency.json()["message"], "Задача на установку частоты 25.0 создана");
  EXPECT_TRUE(frequency.json()["job_id"].is_string());
  const std::string set_topic = drive["topics"]["topic_frequency_set"];
  ASSERT_TRUE(eventually([&] { return has(received("drives", drive_name), set_topic + " 5000.0"); }))
      << sim_->device("drives", drive_name).dump();
  // Both values must be present in the same answer: the new frequency and the controller switched
  // off.
  ASSERT_TRUE(eventually([&] {
    live = get(view).json()["data"];
    return live["frequency"] == 25.0 && live["pid_enabled"] == 0;
  })) << live.dump();

  // The other commands, each as the device received it.
  ASSERT_EQ(get(base + "reset_error").status, 200);
  ASSERT_EQ(get(base + "disabled").status, 200);
  ASSERT_EQ(send(http::verb::post, base + "pid/target_temperature", {{"target_temperature", 22}})
                .status,
            200);
  // The coefficient's name is both the last part of the path and the key in the body.
  for (const char* q : {"proportional_coefficient", "integral_coefficient",
                        "differential_coefficient"})
    ASSERT_EQ(send(http::verb::post, base + "pid/" + q, {{q, 0.5}}).status, 200) << q;
  ASSERT_EQ(get(base + "pid/enabled").status, 200);
  const std::string start_topic = drive["topics"]["topic_start_set"];
  const std::string reset_topic = drive["topics"]["topic_reset_set"];
  // has() searches the whole history, so the start command " 1" sent by the earlier "enabled"
  // request is found next to the " 0" sent by "disabled". The order of arrival is not checked.
  ASSERT_TRUE(eventually([&] {
    const auto got = received("drives", drive_name);
    return has(got, start_topic + " 1") && has(got, reset_topic + " 1") &&
           has(got, start_topic + " 0");
  })) << sim_->device("drives", drive_name).dump();
  ASSERT_TRUE(eventually([&] {
    // The " 0" on the enabled topic dates from the switch to manual control and the " 1" from the
    // last request. Numbers arrive with a decimal part, so the requested 22 is looked for as
    // "22.0".
    const auto got = received("controllers", pid_name);
    const json& t = pid["topics"];
    return has(got, t["topic_enabled_set"].get<std::string>() + " 0") &&
           has(got, t["topic_target_temperature_set"].get<std::string>() + " 22.0") &&
           has(got, t["topic_proportional_coefficient_set"].get<std::string>() + " 0.5") &&
           has(got, t["topic_integral_coefficient_set"].get<std::string>() + " 0.5") &&
           has(got, t["topic_differential_coefficient_set"].get<std::string>() + " 0.5") &&
           has(got, t["topic_enabled_set"].get<std::string>() + " 1");
  })) << sim_->device("controllers", pid_name).dump();
  // Closes the circle: the values sent to the controller must come back as its reported state and
  // show in the live view.
  ASSERT_TRUE(eventually([&] {
    live = get(view).json()["data"];
    return live["pid_target_temperature"] == 22.0 && live["pid_proportional_coefficient"] == 0.5;
  })) << live.dump();

  // Refusals answer their texts and queue nothing.
  const struct {
    // Each entry breaks one rule: 50.5 is over the changer's own max_frequency of 50, -1 is below
    // zero, "25" is text, the empty object has no data, 60.1 is just past the upper temperature
    // limit, and 999 is an id no changer has.
    std::string path;
    json body;
    std::string error;
  } refusals[] = {
      {base + "frequency", {{"frequency", 50.5}}, "Частота не может быть более 50"},
      {base + "frequency", {{"frequency", -1}}, "Частота не может быть отрицательной"},
      {base + "frequency", {{"frequency", "25"}}, "Поле 'frequency' должно быть числом."},
      {base + "frequency", json::object(), "Нет данных в запросе."},
      {base + "pid/target_temperature", {{"target_temperature", 60.1}},
       "Целевая температура должна быть в диапазоне от -60.0 до 60.0"},
      {"/api/frequency_changers/999/frequency", {{"frequency", 10}},
       "Частотный преобразователь с указанным ID не найден"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path + " " + r.body.dump());
    HttpReply reply = send(http::verb::post, r.path, r.body);
    // An unknown changer answers 400 like the other refusals, not 404.
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error"], r.error);
  }
}

}  // namespace
}  // namespace velkor
