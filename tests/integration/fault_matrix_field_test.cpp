// The fault matrix's rows for the agent's two brokers: the site's MQTT broker
// and the cloud's Kafka broker, each killed for half a minute and started
// again on the same port, against the built agent with its real services.
// Each row checks that the agent finds the broker again by itself, that what
// it accepted meanwhile goes out afterwards, and prints the processes the
// supervisor started again (see `scripts/fault-matrix`).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud/jwe.h"
#include "settings/settings_repository.h"
#include "integration/fault_matrix.h"
#include "support/database.h"
#include "support/field_sim.h"
#include "support/http_client.h"
#include "support/kafka_server.h"
#include "support/mosquitto_server.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/stub_server.h"

namespace velkor::testing {
namespace {

using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kOutage = 30s;


std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}


// The built agent with its real Redis and a stand-in Bot API (so that the
// notifications process has a chat and runs); the rows add their broker.
class BrokerRow : public ::testing::Test {
 protected:
  void start_agent(const std::map<std::string, std::string>& extra) {
    api_.set_reply({200, R"({"ok":true,"result":{"message_id":1}})"});
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::NOTIFICATIONS_TG_TOKEN,
                                        std::string("7700654321:AAH-field_s3cr3t")));
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::NOTIFICATIONS_TG_ID, std::string("-100444")));
    std::map<std::string, std::string> env = {{"PORT", std::to_string(port_)},
                                              {"VELKOR_ROOT", database_.root().str()},
                                              {"VELKOR_REDIS_HOST", "127.0.0.1"},
                                              {"VELKOR_REDIS_PORT", std::to_string(redis_.port())},
                                              {"VELKOR_TELEGRAM_API_URL", api_.url("")},
                                              {"VELKOR_UI_DIR", "<unset>"}};
    for (const auto& [k, v] : extra) env[k] = v;
    agent_ = std::make_unique<Process>(VELKOR_AGENT_PATH, env, database_.root().path());
    ASSERT_TRUE(eventually([&] { return get("/api/configs/main").status == 200; }, 60s))
        << agent_->err();
  }
  void stop_agent() {
    agent_->signal(SIGTERM);
    ASSERT_TRUE(agent_->wait(60s));
    agent_.reset();
  }
  void TearDown() override {
    if (!agent_) return;
    stop_agent();
    const std::string text = log();
    const auto again = restarts(text);
    std::cout << "[ restarts ] " << ::testing::PrintToString(again) << std::endl;
    // Started again only after it ended.
    for (const std::string& name : again)
      EXPECT_NE(text.find(name + " завершился (exitcode: "), std::string::npos) << name;
  }

  HttpReply get(const std::string& target) { return http_request(port_, http::verb::get, target); }
  HttpReply send(http::verb verb, const std::string& target, const json& body) {
    return http_request(port_, verb, target, body.dump(), "application/json");
  }
  std::string log() const { return read_file(todays_log(database_.root().path())); }
  // The log's last lines, without the miners' rounds (no miners here).
  std::string log_tail() const {
    std::string out;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);)
      if (line.find("[MinersDataCollector]") == std::string::npos &&
          line.find("[MinersAnalyzerCollector]") == std::string::npos)
        out += line + "\n";
    return out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
  }

  RedisServer redis_;
  StubHttpServer api_;
  TempDatabase database_;
  std::uint16_t port_ = free_port();
  std::unique_ptr<Process> agent_;
};

// The field: a drive with its PID controller and a voltage sensor played by
// the field simulator over a real mosquitto.
class FaultMatrixMqtt : public BrokerRow {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<FieldSim>(FieldSimOptions{.broker_port = broker_.port(),
                                                      .prefix = "fm44",
                                                      .sensors = {"voltage:fm44/v:230:0.5"},
                                                      .rate = 1,
                                                      .drives = 1,
                                                      .state_rate = 1,
                                                      .extra_args = {}});
    const json equipment = sim_->equipment();
    drive_ = equipment["drives"].at(0);
    const json pid = equipment["controllers"].at(0);
    sensor_ = sim_->sensors().at(0)["name"].get<std::string>();

    start_agent(broker_.env());
    json main = get("/api/configs/main").json();
    main["mqtt_connection"] = true;
    main["mqtt_address"] = broker_.host();
    ASSERT_EQ(send(http::verb::put, "/api/configs/main", main).status, 200);
    HttpReply created = send(http::verb::post, "/api/configs/voltage_sensors",
                             {{"name", "Ввод 1"}, {"topic", "fm44/v"}, {"coefficient", 1}});
    ASSERT_EQ(created.status, 201) << created.body;
    voltage_ = get("/api/configs/voltage_sensors").json().at(0)["id"];

    json pid_body = {{"enable", true}, {"name", "Зал 1"}};
    for (const char* q : {"enabled", "target_temperature", "proportional_coefficient",
                          "integral_coefficient", "differential_coefficient"})
      for (const char* way : {"set", "get"}) {
        const std::string field = std::string("topic_") + q + "_" + way;
        pid_body[field] = pid["topics"][field];
      }
    created = send(http::verb::post, "/api/configs/pid_controllers", pid_body);
    ASSERT_EQ(created.status, 201) << created.body;
    json drive_body = {
        {"enable", true},
        {"name", "Вентилятор 1"},
        {"min_frequency", 0},
        {"max_frequency", 50},
        {"pid_controller_id", get("/api/configs/pid_controllers").json().at(0)["id"]}};
    for (const char* field :
         {"topic_frequency_set", "topic_frequency_get", "topic_start_set", "topic_reset_set",
          "topic_mode_get", "topic_current_get", "topic_power_get", "topic_error_get"})
      drive_body[field] = drive_["topics"][field];
    created = send(http::verb::post, "/api/configs/frequency_changers", drive_body);
    ASSERT_EQ(created.status, 201) << created.body;
    changer_ = get("/api/configs/frequency_changers").json().at(0)["id"];

    // Sensors and devices are read when the MQTT processes start.
    stop_agent();
    start_agent(broker_.env());
    ASSERT_TRUE(eventually([&] { return !voltage()["timestamp"].is_null(); }, 90s)) << log_tail();
  }

  // The voltage sensor's item of GET /api/sensors/voltage.
  json voltage() {
    const json listed = get("/api/sensors/voltage").json();
    for (const json& item : listed["data"])
      if (item["id"] == voltage_) return item;
    return nullptr;
  }
  std::string drive_name() const { return drive_["name"].get<std::string>(); }
  bool received(const std::string& topic, const std::string& payload) {
    const json drive = sim_->device("drives", drive_name());
    for (const json& entry : drive["history"])
      if (entry["topic"] == topic && entry["payload"] == payload) return true;
    return false;
  }

  MosquittoServer broker_;
  std::unique_ptr<FieldSim> sim_;
  json drive_;
  std::string sensor_;
  std::int64_t voltage_ = 0;
  std::int64_t changer_ = 0;
};

TEST_F(FaultMatrixMqtt, BrokerGoneForThirtySecondsThenReadingsResumeAndQueuedCommandsGoOut) {
  const std::string base = "/api/frequency_changers/" + std::to_string(changer_) + "/";
  const std::string frequency_set = drive_["topics"]["topic_frequency_set"];
  const std::string start_set = drive_["topics"]["topic_start_set"];
  const json before = sim_->device("drives", drive_name());
  ASSERT_EQ(before["run"], true);
  ASSERT_NE(before["setpoint"], 40.0);

  const auto gone = Clock::now();
  broker_.stop();
  // Commands accepted while the broker is away: manual control, a frequency,
  // then stop.
  ASSERT_TRUE(eventually([&] { return !sim_->status()["connected"].get<bool>(); }, 30s));
  HttpReply reply = get(base + "pid/disabled");
  ASSERT_EQ(reply.status, 200) << reply.body;
  reply = send(http::verb::post, base + "frequency", {{"frequency", 40}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["message"], "Задача на установку частоты 40.0 создана");
  reply = get(base + "disabled");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::this_thread::sleep_until(gone + kOutage);
  ASSERT_FALSE(received(frequency_set, "8000.0")) << "sent with no broker";

  broker_.start();
  const std::int64_t back = unix_now();
  ASSERT_TRUE(sim_->wait_connected(2, 60s)) << sim_->status().dump();

  // The commands queued meanwhile reach the drive once the broker is back.
  EXPECT_TRUE(eventually(
      [&] { return received(frequency_set, "8000.0") && received(start_set, "0"); }, 120s))
      << sim_->device("drives", drive_name()).dump() << "\n"
      << log_tail();
  const json after = sim_->device("drives", drive_name());
  EXPECT_EQ(after["setpoint"], 40.0) << after.dump();
  EXPECT_EQ(after["run"], false) << after.dump();

  // Readings taken after the broker came back reach the API.
  sim_->set(sensor_, {{"value", 231.25}});
  json item;
  EXPECT_TRUE(eventually(
      [&] {
        item = voltage();
        return item["value"] == 231.25 && item["timestamp"].get<double>() >= back;
      },
      120s))
      << item.dump() << "\n"
      << log_tail();
}

// Cloud telemetry to a real Kafka broker, the agent's heartbeat every second.
class FaultMatrixKafka : public BrokerRow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::VELKOR_CLOUD_ADDRESS, broker_.bootstrap()));
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::VELKOR_CLOUD_USER, broker_.user()));
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::VELKOR_CLOUD_PASSWORD, broker_.password()));
    start_agent({{"VELKOR_KAFKA_AGENT_PAUSE", "1"},
                 {"VELKOR_KAFKA_MINERS_PAUSE", "2"},
                 {"VELKOR_KAFKA_SENSORS_PAUSE", "2"}});
    ASSERT_TRUE(eventually(
        [&] { return log().find("Успешно подключились к Kafka-брокеру") != std::string::npos; },
        120s))
        << log_tail();
  }

  // The times of the heartbeats in "stats.agent", opened with the password;
  // waits for at least `at_least` of them.
  std::vector<std::int64_t> heartbeats(std::size_t at_least) {
    JWEUtility jwe;
    std::vector<std::int64_t> times;
    for (const KafkaRecord& r : read_topic(broker_, "stats.agent", at_least, 60s)) {
      const json opened =
          jwe.decrypt(json::parse(r.value)["token"].get<std::string>(), broker_.password());
      times.push_back(opened["last_activity_timestamp"]);
    }
    return times;
  }

  KafkaServer broker_{"fm45-agent"};
};

TEST_F(FaultMatrixKafka, BrokerGoneForThirtySecondsThenTelemetryResumesAndNothingSentIsLost) {
  const std::string sent = "[AGENT-KAFKA-SEND]";
  const std::string failed = "Ошибка при чтении/отправке данных";
  ASSERT_TRUE(eventually([&] { return count(log(), sent) >= 3; }, 60s)) << log_tail();

  const std::int64_t stopped = unix_now();
  const auto gone = Clock::now();
  broker_.stop();
  std::this_thread::sleep_until(gone + kOutage);
  const auto restart = Clock::now();
  broker_.start();
  const std::int64_t back = unix_now();
  std::cout << "[ kafka  ] broker ready again "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - restart).count()
            << " s after its start" << std::endl;

  // Sends made meanwhile failed only after the client's delivery limit, each
  // with its delivery report's reason.
  EXPECT_NE(log().find(failed), std::string::npos) << log_tail();
  EXPECT_NE(log().find("Message timed out"), std::string::npos) << log_tail();

  // Heartbeats flow again.
  ASSERT_TRUE(eventually(
      [&] {
        const auto times = heartbeats(count(log(), sent));
        return !times.empty() && times.back() > back;
      },
      180s))
      << log_tail();
  // Every heartbeat the agent counted as sent is in the topic, those of
  // before the outage too (the broker kept its data); and the one sealed
  // while the broker was away, still within its delivery limit when the
  // broker came back, went out after it.
  const std::size_t logged = count(log(), sent);
  const auto times = heartbeats(logged);
  EXPECT_GE(times.size(), logged);
  EXPECT_TRUE(std::any_of(times.begin(), times.end(), [&](std::int64_t t) { return t < stopped; }));
  EXPECT_TRUE(std::any_of(times.begin(), times.end(),
                          [&](std::int64_t t) { return t >= stopped && t < back; }))
      << "stopped " << stopped << ", back " << back << ", heartbeats "
      << ::testing::PrintToString(times) << "\n"
      << log_tail();
  EXPECT_EQ(log().find("Kafka Producer Collector завершился"), std::string::npos);
  EXPECT_EQ(agent_->wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace velkor::testing
