// The MQTT subscriber process as the supervisor starts it (the built agent
// with VELKOR_PROCESS), against a real mosquitto broker, Redis and database
// file, with mosquitto_pub as the sensors: the settings that end it, the
// subscriptions it makes, readings stored from the broker, a bad message
// that does not stop the next one, and a broker restart while readings flow.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "db/sensor_stats_repository.h"
#include "db/sensors_repository.h"
#include "db/sqlite.h"
#include "settings/settings_repository.h"
#include "support/database.h"
#include "support/mosquitto_server.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace velkor {
namespace {

using settings::ConfigKey;
using settings::SettingsRepository;
using velkor::testing::Process;
using namespace std::chrono_literals;

// Checks the MQTT subscriber process from the outside, by its log lines, its exit status and the
// rows it leaves in the database. A test writes the settings and sensors first, then starts the
// agent, which is pointed at the same broker, Redis and database folder through its environment.
// Readings travel from mosquitto_pub through the broker to the agent and into the tables, which
// the test reads itself. Since nothing tells the test when a message has been handled, results are
// polled for, and the "listening" line is awaited before publishing or signalling.
const std::string kTag = " [MQTTSubscriberCollector]: ";

class MqttSubscriberProcess : public ::testing::Test {
 protected:
  // Must run before start(): the cases expect the agent to act on these values as it comes up. A
  // failed ASSERT here leaves only this helper, so the test body would carry on with the settings
  // half written.
  void configure(bool enabled, const std::string& address) {
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::MQTT_ENABLED, enabled));
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::MQTT_ADDRESS, address));
  }
  // The broker's variables are laid over those of Redis and the test's own come last, so on an
  // equal name the later one wins.
  std::unique_ptr<Process> start() {
    std::map<std::string, std::string> env = redis_.env();
    for (auto& [k, v] : broker_.env()) env[k] = v;
    env["VELKOR_PROCESS"] = "MQTTSubscriberCollector";
    env["VELKOR_ROOT"] = database_.root().str();
    env["PORT"] = std::to_string(velkor::testing::free_port());  // no log relay listens
    return std::make_unique<Process>(VELKOR_AGENT_PATH, env, output_.path());
  }
  // Waits for the line in the process's error output.
  static bool wait_line(const Process& p, const std::string& line) {
    return velkor::testing::wait_for_text(p.err_file(), line, 30s);
  }
  // With QoS 1 the tool waits for the broker's acknowledgement, so status 0 means the broker has
  // the message, not that the agent has stored it. Callers must still wait for the row.
  void pub(const std::string& topic, const std::string& payload) {
    Process p("/usr/bin/mosquitto_pub",
              {"-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-V", "5", "-q", "1", "-t",
               topic, "-m", payload},
              {}, output_.path());
    ASSERT_EQ(p.wait(20s), 0) << p.err();
  }
  // A table name cannot be a bound parameter, so it is joined into the statement; callers pass
  // literals. COUNT yields one row even for an empty table, so at(0) holds.
  static std::int64_t count(const std::string& table) {
    return db::query("SELECT COUNT(*) AS n FROM " + table).at(0)["n"].get<std::int64_t>();
  }
  // The limit is looked at only between calls of done, so a slow condition can run past it. The
  // last call after the loop catches a condition that came true during the final sleep.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
      if (done()) return true;
    return done();
  }

  velkor::testing::RedisServer redis_;
  velkor::testing::MosquittoServer broker_;
  velkor::testing::TempDatabase database_;
  velkor::testing::TempDir output_;
};

TEST_F(MqttSubscriberProcess, SettingsThatEndTheProcessAtStart) {
  const struct {
    bool enabled;
    std::string address, line;
  } cases[] = {
      {false, "127.0.0.1", "[INFO]" + kTag + "MQTT сбор отключён в конфигурации."},
      {true, "", "[ERROR]" + kTag + "MQTT адрес не задан или пуст."},
      {true, " \t", "[ERROR]" + kTag + "MQTT адрес не задан или пуст."},
      {true, " 127.0.0.1", "[ERROR]" + kTag + "Неправильный MQTT IP:  127.0.0.1"},
      {true, "localhost", "[ERROR]" + kTag + "Неправильный MQTT IP: localhost"},
      {true, "127.0.0.256", "[ERROR]" + kTag + "Неправильный MQTT IP: 127.0.0.256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    configure(c.enabled, c.address);
    auto process = start();
    EXPECT_EQ(process->wait(30s), 0);
    const std::string err = process->err();
    EXPECT_NE(err.find("[INFO]" + kTag + "Процесс локального MQTT коллектора запущен."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // The broker is running in each case, so the missing connection line shows that the settings
    // were judged before any attempt to connect.
    EXPECT_EQ(err.find("Подключение к MQTT брокеру"), std::string::npos) << err;
  }
}

TEST_F(MqttSubscriberProcess, WithoutSensorsItListensWithNoSubscriptionAndStopsOnCtrlC) {
  configure(true, "127.0.0.1");
  auto process = start();
  // Waiting for this line makes the signal reach a process that is already listening, not one
  // still starting up.
  ASSERT_TRUE(wait_line(*process, "Начинаем прослушивание MQTT-сообщений...")) << process->err();
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(30s), 0);
  const std::string err = process->err();
  EXPECT_EQ(err.find("Subscribed "), std::string::npos) << err;
  EXPECT_EQ(err.find("Не найдено ни одного MQTT-коллектора."), std::string::npos) << err;
  EXPECT_NE(err.find("[INFO]" + kTag + "Остановлено по Ctrl+C."), std::string::npos) << err;
}

TEST_F(MqttSubscriberProcess, StoresReadingsFromTheBrokerAndSurvivesBadMessagesAndARestart) {
  configure(true, "127.0.0.1");
  const auto room = db::SensorHumidityGroupsRepository::create("Зал", 30, 60, 20, 70);
  const auto hall = db::SensorTemperatureGroupsRepository::create("Зал", 18, 28, 10, 35);
  // The sensors exist before the process starts, as the subscriptions are checked right after its
  // start-up.
  const auto h = db::SensorHumidityRepository::create(true, room, "h", "farm/h");
  // A temperature sensor sharing the humidity topic: both collectors see it.
  const auto t = db::SensorTemperatureRepository::create(true, hall, "t", "farm/h", "C");
  // The final 10 scales the reading: 2.5 published below is expected back as a transformed value
  // of 25.0.
  const auto c = db::SensorCurrentRepository::create(true, "c", "farm/c", 10);
  db::SensorCurrentRepository::create(false, "off", "farm/off", 1);

  auto process = start();
  ASSERT_TRUE(wait_line(*process, "Начинаем прослушивание MQTT-сообщений...")) << process->err();
  std::string err = process->err();
  for (const std::string line :
       {"Subscribed CurrentStatsCollector to 'farm/c'", "Subscribed SensorHumidityCollector to 'farm/h'",
        "Subscribed SensorTemperatureCollector to 'farm/h'"})
    EXPECT_NE(err.find("[INFO]" + kTag + line), std::string::npos) << err;
  EXPECT_EQ(err.find("farm/off"), std::string::npos) << err;
  // Humidity is discovered before temperature.
  EXPECT_LT(err.find("SensorHumidityCollector to"), err.find("SensorTemperatureCollector to"));

  pub("farm/h", "21,75");  // fails in both climate collectors
  pub("farm/h", "45.5");
  pub("farm/c", "2.5");
  pub("farm/unknown", "1");
  // Exact counts matter: had "21,75" been stored as well, the climate tables would hold two rows
  // each.
  ASSERT_TRUE(eventually([&] {
    return count("stats_sensor_humidity") == 1 && count("stats_sensor_temperature") == 1 &&
           count("stats_sensors_current") == 1;
  })) << process->err();
  EXPECT_EQ((*db::SensorHumidityStatsRepository::get_latest_data(h))["value"], 45.5);
  EXPECT_EQ((*db::SensorTemperatureStatsRepository::get_latest_data(t))["value"], 45.5);
  EXPECT_EQ((*db::SensorCurrentStatsRepository::get_latest_data(c))["transformed_value"], 25.0);
  err = process->err();
  EXPECT_NE(err.find("[ERROR]" + kTag +
                     "Ошибка обработки MQTT-сообщения в SensorHumidityCollector (топик 'farm/h'): "
                     "Невалидное значение для сенсора 'farm/h': значение '21,75' не является числом"),
            std::string::npos)
      << err;
  // This line is looked for in standard output, not the error log. Record 1 shows that the refused
  // reading used up no id.
  EXPECT_NE(process->out().find("] Sensor #" + std::to_string(h) +
                                " (h, группа=Зал) — записан humidity=45.5, record_id=1"),
            std::string::npos);

  // The broker goes away and comes back: readings are stored again without
  // restarting anything.
  broker_.stop();
  broker_.start();
  // Publishes anew on each poll, because a reading sent before the agent is connected again may
  // not reach it. Several may therefore be stored, hence at least two rows and not exactly two.
  ASSERT_TRUE(eventually([&] {
    pub("farm/c", "3");
    return count("stats_sensors_current") >= 2;
  }, 60s)) << process->err();
  EXPECT_EQ(process->wait(0ms), std::nullopt);  // still running
}

}  // namespace
}  // namespace velkor
