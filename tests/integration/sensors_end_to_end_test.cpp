// Field sensors as an operator meets them: the built agent with a real Redis
// and a real mosquitto; MQTT switched on and sensors of all five kinds in two
// groups registered through the API; the agent started again (sensors are
// read at start); the field simulator publishes good and bad readings; the
// readings API, the series and the live values show what was accepted.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "db/sqlite.h"
#include "live/redis_client.h"
#include "support/database.h"
#include "support/field_sim.h"
#include "support/http_client.h"
#include "support/mosquitto_server.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/run_sync.h"

namespace velkor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using velkor::testing::HttpReply;
using velkor::testing::Process;

// One test drives the agent as a separate process: it registers sensors over HTTP, restarts the
// agent, publishes to the broker and then looks for the result in the API, the database rows, the
// log and Redis. The fixture owns the servers, the database and the port, so both runs of the
// agent share them and the second finds what was registered in the first. The agent works on its
// own time, so the main results are awaited by polling with a limit. The order matters: register,
// restart, wait for the listening line in the log, and only then publish.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms))
    if (done()) return true;
  // One more try after the deadline: a condition met during the last sleep still counts, and done
  // runs at least once even with a zero limit.
  return done();
}

class SensorsEndToEnd : public ::testing::Test {
 protected:
  // Returns once the agent answers over HTTP, so callers can send requests straight away.
  // ASSERT_TRUE needs a void function, and its failure leaves this helper, not the test that
  // called it.
  void start_agent() {
    std::map<std::string, std::string> env = {{"PORT", std::to_string(port_)},
                                              {"VELKOR_ROOT", database_.root().str()},
                                              {"VELKOR_REDIS_HOST", "127.0.0.1"},
                                              {"VELKOR_REDIS_PORT", std::to_string(redis_.port())},
                                              {"VELKOR_UI_DIR", "<unset>"}};
    // Assignment, not insertion: a broker setting with the same name would replace the one above.
    for (auto& [k, v] : broker_.env()) env[k] = v;
    agent_ = std::make_unique<Process>(VELKOR_AGENT_PATH, env, output_.path());
    ASSERT_TRUE(eventually(
        [&] {
          try {
            return get("/api/configs/main").status == 200;
          } catch (const std::exception&) {
            return false;  // not listening yet
          }
        },
        60s))
        << agent_->err();
  }
  // Asks for an orderly end and waits for it, so a following start finds the port free. The
  // pointer is cleared last, which is how TearDown knows that nothing is left to stop.
  void stop_agent() {
    agent_->signal(SIGTERM);
    ASSERT_TRUE(agent_->wait(60s));
    agent_.reset();
  }
  // Runs after a failed assertion too; agent_ is null when the test ended between a stop and the
  // next start.
  void TearDown() override {
    if (agent_) stop_agent();
  }

  HttpReply get(const std::string& target) {
    return velkor::testing::http_request(port_, http::verb::get, target);
  }
  // A wrong status is recorded with EXPECT, so the test goes on and the body is still parsed. The
  // parsed reply gives callers the new ids.
  json send(http::verb verb, const std::string& target, const json& body, unsigned status) {
    HttpReply reply =
        velkor::testing::http_request(port_, verb, target, body.dump(), "application/json");
    EXPECT_EQ(reply.status, status) << target << " " << reply.body;
    return reply.json();
  }
  // Reads the file afresh on each call, so a polling lambda sees the lines added since its last
  // try.
  std::string log() const {
    return velkor::testing::read_file(velkor::testing::todays_log(database_.root().path()));
  }
  // The sensor's item of GET /api/sensors/<kind>.
  json item(const std::string& kind, std::int64_t id) {
    const json listed = get("/api/sensors/" + kind).json();
    for (const json& entry : listed["data"])
      if (entry["id"] == id) return entry;
    // Becomes a JSON null. Indexing it with ["value"] gives null again, which equals no number, so
    // a sensor not listed reads as "not yet" in a polling condition instead of throwing.
    return nullptr;
  }
  // Counts in the database directly, without the API, so it shows what was stored and not what a
  // route chooses to list. The table name is pasted into the SQL text.
  static std::int64_t rows(const std::string& table) {
    return db::query("SELECT COUNT(*) AS n FROM " + table).at(0)["n"].get<std::int64_t>();
  }

  // Members are destroyed in reverse order, so agent_ goes before the database and the two servers
  // it uses.
  velkor::testing::RedisServer redis_;
  velkor::testing::MosquittoServer broker_;
  velkor::testing::TempDatabase database_;
  velkor::testing::TempDir output_;
  // Chosen once per test, so get and send reach the agent at the same port after a restart.
  std::uint16_t port_ = velkor::testing::free_port();
  std::unique_ptr<Process> agent_;
};

TEST_F(SensorsEndToEnd, RegisteredSensorsAreReadFromTheBrokerAndShownByTheApi) {
  start_agent();
  // The whole object is read, two fields are changed and all of it is put back, so the other
  // settings return as they were served.
  json main = get("/api/configs/main").json();
  main["mqtt_connection"] = true;
  main["mqtt_address"] = "127.0.0.1";
  send(http::verb::put, "/api/configs/main", main, 200);

  // Groups come first because the sensors below need their ids. The success range lies inside the
  // warning range: 18 to 27 within 10 to 35.
  const json hall = send(http::verb::post, "/api/configs/temperature_sensors/groups",
                         {{"name", "Зал А"},
                          {"success_temp_min", 18},
                          {"success_temp_max", 27},
                          {"warning_temp_min", 10},
                          {"warning_temp_max", 35}},
                         201);
  const json room = send(http::verb::post, "/api/configs/humidity_sensors/groups",
                         {{"name", "Зал Б"},
                          {"success_humidity_min", 30},
                          {"success_humidity_max", 60},
                          {"warning_humidity_min", 20},
                          {"warning_humidity_max", 70}},
                         201);
  const std::int64_t t = send(http::verb::post, "/api/configs/temperature_sensors",
                              {{"name", "t1"}, {"topic", "e2e/t"}, {"unit", "C"},
                               {"group_id", hall["id"]}},
                              201)["id"];
  const std::int64_t h = send(http::verb::post, "/api/configs/humidity_sensors",
                              {{"name", "h1"}, {"topic", "e2e/h"}, {"group_id", room["id"]}},
                              201)["id"];
  // Only the current sensor has a coefficient other than 1, so a published 2.5 must be shown as
  // 25.0.
  for (const auto& [kind, topic, coefficient] :
       {std::tuple{"current", "e2e/c", 10}, {"power", "e2e/p", 1}, {"voltage", "e2e/v", 1}})
    send(http::verb::post, std::string("/api/configs/") + kind + "_sensors",
         {{"name", std::string(kind) + "1"}, {"topic", topic}, {"coefficient", coefficient}}, 201);
  // Taking the first entry is enough because one sensor of each of these kinds was registered;
  // at(0) throws if there is none.
  const auto id_of = [&](const std::string& kind) {
    return get("/api/configs/" + kind + "_sensors").json().at(0)["id"].get<std::int64_t>();
  };
  const std::int64_t c = id_of("current"), p = id_of("power"), v = id_of("voltage");

  // Sensors are read when the subscriber starts.
  stop_agent();
  start_agent();
  // An answer over HTTP does not show that the subscriptions are in place, and a broker does not
  // keep an ordinary message for a client that has not subscribed yet. Publishing therefore waits
  // for this line.
  ASSERT_TRUE(eventually(
      [&] { return log().find("Начинаем прослушивание MQTT-сообщений...") != std::string::npos; }))
      << log();
  // Checked without polling: the five subscription lines must already be in the log when the
  // listening line appears.
  for (const char* topic : {"e2e/t", "e2e/h", "e2e/c", "e2e/p", "e2e/v"})
    EXPECT_NE(log().find(std::string(" to '") + topic + "'"), std::string::npos) << topic;

  // Created stopped, so until it is set running only the explicit publish calls below add rows,
  // and the exact counts hold.
  velkor::testing::FieldSim sim({.broker_port = broker_.port(),
                                 .sensors = {"temperature:e2e/t:24:0"},
                                 .rate = 1,
                                 .stopped = true});
  // What is not a reading stores nothing; the next reading is stored.
  for (const std::string bad : {"abc", "21,75", "nan", "inf", ""}) sim.publish("e2e/h", bad);
  sim.publish("e2e/unknown", "12");
  sim.publish("e2e/h", "55.5");
  for (const std::string reading : {"20", "21", "22.5"}) sim.publish("e2e/t", reading);
  sim.publish("e2e/c", "2.5");
  sim.publish("e2e/p", "500");
  sim.publish("e2e/v", "230.4");

  // Current is 2.5 * 10 = 25.0, and power is listed in thousandths, 500 as 0.5. Temperature shows
  // the last of its three readings.
  ASSERT_TRUE(eventually([&] {
    return item("temperature", t)["value"] == 22.5 && item("humidity", h)["value"] == 55.5 &&
           item("current", c)["value"] == 25.0 && item("power", p)["value"] == 0.5 &&
           item("voltage", v)["value"] == 230.4;
  })) << get("/api/sensors/humidity").body << get("/api/sensors/current").body
         << get("/api/sensors/power").body << get("/api/sensors/voltage").body;
  EXPECT_EQ(rows("stats_sensor_humidity"), 1);
  EXPECT_EQ(rows("stats_sensor_temperature"), 3);
  const json temperature = item("temperature", t);
  EXPECT_EQ(temperature["unit"], "C");
  EXPECT_EQ(temperature["group"]["name"], "Зал А");
  EXPECT_FALSE(temperature.contains("timestamp"));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(item("voltage", v)["timestamp"].get<double>(), static_cast<double>(now), 60);
  EXPECT_NE(log().find("Невалидное значение для сенсора 'e2e/h': значение '21,75' не является "
                       "числом"),
            std::string::npos);

  // An hour ending half a minute from now: six 10-minute buckets, the
  // readings of the last minute in the last one.
  const std::string window =
      "?start=" + std::to_string(now - 3570) + "&end=" + std::to_string(now + 30);
  // The sixth bucket runs from now - 570 to now + 30, so a reading made just before now cannot
  // slip into the bucket before it.
  const json stats = get("/api/sensors/temperature/" + std::to_string(t) + "/stats" + window).json();
  ASSERT_EQ(stats["total"], 1) << stats.dump();
  EXPECT_EQ(stats["data"][0]["id"], 6);
  // (20 + 21 + 22.5) / 3 = 21.1666..., rounded to two decimals.
  EXPECT_EQ(stats["data"][0]["value"], 21.17);
  EXPECT_EQ(stats["data"][0]["timestamp"], now - 3570 + 5 * 600);
  // The history keeps the stored 500, while the list above showed 0.5 for the same reading.
  const json power = get("/api/sensors/power/" + std::to_string(p) + "/stats" + window).json();
  EXPECT_EQ(power["data"][0]["value"], 500.0) << power.dump();

  // Live values of the climate sensors, with their expiry.
  asio::io_context io;
  live::RedisClient raw(io.get_executor(), redis_.host(), redis_.port(), 0);
  for (const std::string key : {"temperature:" + std::to_string(t), "humidity:" + std::to_string(h)}) {
    SCOPED_TRACE(key);
    // TTL answers -2 for a missing key and -1 for a key without expiry, so waiting for a positive
    // number rejects both.
    long long ttl = -2;  // written just behind the row
    EXPECT_TRUE(eventually([&] {
      ttl = velkor::testing::run_sync(io, raw.command({"TTL", key})).as_int();
      return ttl > 0;
    }));
    EXPECT_LE(ttl, 300);
  }

  // The simulator's own periodic readings flow in too.
  sim.set_all({{"running", true}});
  // Three rows were there before, so five means that at least two periodic readings arrived.
  ASSERT_TRUE(eventually([&] { return rows("stats_sensor_temperature") >= 5; })) << log();
  EXPECT_EQ(item("temperature", t)["value"], 24.0);
}

}  // namespace
}  // namespace velkor
