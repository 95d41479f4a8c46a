// The field simulator against a real mosquitto broker, with a plain
// libmosquitto subscriber as the listener: readings on their topics as
// decimal text at about the rate, fixed values, stopping and starting one
// sensor, raw payloads delivered byte for byte, bursts that deliver exactly K
// readings per sensor, a broker that comes up late or is killed and
// restarted, and the command line's refusals.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/field_sim.h"
#include "support/mosquitto_server.h"

// Designated initializers that leave options at their defaults are the point.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velkor::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Message {
  std::string topic, payload;
};

// Subscribes to a filter (QoS 0: the broker passes every message on at once)
// and keeps what arrives, in order. The constructor returns once the broker
// has confirmed the subscription.
class Listener {
 public:
  Listener(std::uint16_t port, const std::string& filter) : filter_(filter) {
    static const int init = mosquitto_lib_init();
    (void)init;
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0)
        mosquitto_subscribe(m, nullptr, static_cast<Listener*>(self)->filter_.c_str(), 0);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* l = static_cast<Listener*>(self);
      std::lock_guard lock(l->mutex_);
      l->subscribed_ = true;
      l->changed_.notify_all();
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* l = static_cast<Listener*>(self);
      std::lock_guard lock(l->mutex_);
      l->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen))});
      l->changed_.notify_all();
    });
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("listener cannot connect to the broker");
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return subscribed_; }))
      throw std::runtime_error("listener got no subscription");
  }
  ~Listener() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> out;
    for (const auto& m : messages())
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }
  std::size_t count(const std::string& topic) const { return payloads(topic).size(); }
  // Waits until the predicate over all messages holds.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(messages_); });
  }
  bool wait_count(const std::string& topic, std::size_t n,
                  std::chrono::milliseconds timeout = 30s) const {
    return wait(
        [&](const std::vector<Message>& all) {
          return std::size_t(std::count_if(all.begin(), all.end(), [&](const Message& m) {
                   return m.topic == topic;
                 })) >= n;
        },
        timeout);
  }

 private:
  std::string filter_;
  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<Message> messages_;
};

const std::regex kDecimal(R"(-?\d+\.\d{2})");

TEST(FieldSim, ReadingsArriveOnTheirTopicsAsDecimalTextAtAboutTheRate) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/readings/#");
  const auto started = Clock::now();
  FieldSim sim({.broker_port = broker.port(), .per_kind = 2, .prefix = "t/readings", .rate = 5});

  // Each kind's usual range, widened by its noise.
  const std::map<std::string, std::pair<double, double>> range{{"temperature", {21.7, 30.3}},
                                                               {"humidity", {34, 61}},
                                                               {"voltage", {226.5, 233.5}},
                                                               {"current", {9.5, 40.5}},
                                                               {"power", {1950, 5050}}};
  json sensors = sim.sensors();
  ASSERT_EQ(sensors.size(), 10u);
  for (const auto& [kind, bounds] : range)
    for (int i = 1; i <= 2; ++i) {
      const std::string topic = "t/readings/" + kind + "/" + std::to_string(i);
      auto it = std::find_if(sensors.begin(), sensors.end(),
                             [&](const json& s) { return s["topic"] == topic; });
      ASSERT_NE(it, sensors.end()) << topic;
      EXPECT_EQ((*it)["name"], kind + "-" + std::to_string(i));
      EXPECT_EQ((*it)["kind"], kind);
      ASSERT_TRUE(listener.wait_count(topic, 5)) << topic << ": " << listener.count(topic);
      for (const auto& p : listener.payloads(topic)) {
        ASSERT_TRUE(std::regex_match(p, kDecimal)) << topic << ": '" << p << "'";
        double v = std::stod(p);
        EXPECT_GE(v, bounds.first) << topic;
        EXPECT_LE(v, bounds.second) << topic;
      }
    }
  // Timers are only ever late, so no sensor can have published more than the
  // rate allows over the time that has passed.
  auto counts = sim.sensors();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  for (const auto& s : counts) {
    EXPECT_LE(s["published"].get<double>(), 5 * elapsed + 1) << s["name"];
    EXPECT_EQ(s["skipped"], 0) << s["name"];
    EXPECT_TRUE(s["last"].is_string()) << s["name"];
  }
  for (const auto& m : listener.messages())
    EXPECT_TRUE(m.topic.rfind("t/readings/", 0) == 0) << m.topic;
}

TEST(FieldSim, FixedValueBaseAndStoppingOneSensor) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/set/#");
  FieldSim sim({.broker_port = broker.port(),
                .sensors = {"temperature:t/set/a:25:0.5", "humidity:t/set/b"},
                .rate = 10});
  const std::string a = "t/set/a", b = "t/set/b";
  auto settled_count = [&] {
    // Everything the sensor has published has arrived.
    auto published = sim.sensor("temperature-1")["published"].get<std::size_t>();
    EXPECT_TRUE(listener.wait_count(a, published));
    return published;
  };

  // A fixed value: published at once and from then on.
  json answer = sim.set("temperature-1", {{"value", 31.25}, {"publish", true}});
  EXPECT_EQ(answer["value"], 31.25);
  EXPECT_EQ(answer["last"], "31.25");
  std::size_t from = settled_count();
  ASSERT_TRUE(listener.wait_count(a, from + 3));
  auto seen = listener.payloads(a);
  ASSERT_EQ(seen[from - 1], "31.25");
  for (std::size_t i = from - 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], "31.25") << i;

  // Back to base and noise; a new base without noise reads exactly.
  sim.set("temperature-1", {{"value", nullptr}, {"base", 40}, {"noise", 0}});
  from = settled_count();
  ASSERT_TRUE(listener.wait_count(a, from + 2));
  seen = listener.payloads(a);
  for (std::size_t i = from; i < seen.size(); ++i) EXPECT_EQ(seen[i], "40.00") << i;

  // Stopped: nothing more on its topic while the other sensor goes on.
  EXPECT_EQ(sim.set("temperature-1", {{"running", false}})["running"], false);
  std::size_t stopped_at = settled_count();
  std::size_t other = listener.count(b);
  ASSERT_TRUE(listener.wait_count(b, other + 5));
  EXPECT_EQ(listener.count(a), stopped_at);
  EXPECT_EQ(sim.sensor("temperature-1")["published"], stopped_at);

  // Started again.
  sim.set("temperature-1", {{"running", true}});
  EXPECT_TRUE(listener.wait_count(a, stopped_at + 2));
}

TEST(FieldSim, RawPublicationsArriveByteForByte) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/raw/#");
  FieldSim sim({.broker_port = broker.port(), .sensors = {"voltage:t/raw/v"}, .stopped = true});
  const std::vector<Message> sent{{"t/raw/v", "abc"},
                                  {"t/raw/v", "21,75"},
                                  {"t/raw/v", "nan"},
                                  {"t/raw/v", ""},
                                  {"t/raw/v", " 1_000.5e-1\n"},
                                  {"t/raw/v", "\xd0\x96"},
                                  {"t/raw/nobody/listens/here", "21.75"}};
  for (const auto& m : sent) {
    json answer = sim.publish(m.topic, m.payload);
    EXPECT_EQ(answer["acknowledged"], true) << m.payload;
    EXPECT_EQ(answer["payload"], m.payload);
  }
  ASSERT_TRUE(listener.wait([&](const auto& all) { return all.size() >= sent.size(); }));
  auto got = listener.messages();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].topic, sent[i].topic) << i;
    EXPECT_EQ(got[i].payload, sent[i].payload) << i;
  }
  EXPECT_EQ(sim.sensor("voltage-1")["published"], 0);  // stopped sensors stay quiet
}

TEST(FieldSim, ControlRefusesBadRequestsAndChangesNothing) {
  MosquittoServer broker;
  FieldSim sim(
      {.broker_port = broker.port(), .sensors = {"power:t/bad/p:3000:0"}, .stopped = true});
  struct Case {
    http::verb verb;
    std::string target, body;
    unsigned status;
    std::string error_part;
  };
  const std::vector<Case> cases{
      {http::verb::post, "/sensors/power-1", R"({"value": "abc"})", 400, "value must be"},
      {http::verb::post, "/sensors/power-1", R"({"noise": -1})", 400, "noise must be"},
      {http::verb::post, "/sensors/power-1", R"({"running": 1})", 400, "running must be"},
      {http::verb::post, "/sensors/power-1", R"({"speed": 2})", 400, "unknown field 'speed'"},
      {http::verb::post, "/sensors/power-1", "not json", 400, "JSON object"},
      {http::verb::post, "/sensors/nobody", R"({"value": 1})", 404, "no sensor named 'nobody'"},
      {http::verb::post, "/publish", R"({"topic": "t/#", "payload": "1"})", 400, "without + or #"},
      {http::verb::post, "/publish", R"({"topic": "", "payload": "1"})", 400, "non-empty"},
      {http::verb::post, "/publish", R"({"topic": "t/x"})", 400, "payload is required"},
      {http::verb::post, "/burst", R"({"count": 0})", 400, "count must be"},
      {http::verb::post, "/burst", R"({"count": 1, "sensors": ["x"]})", 400, "no sensor named"},
      {http::verb::delete_, "/sensors/power-1", "", 405, "use GET or POST"},
      {http::verb::get, "/nothing", "", 404, "no such resource"},
  };
  for (const auto& c : cases) {
    auto reply = sim.control(c.verb, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
    EXPECT_NE(reply.json()["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.target << " " << c.body << ": " << reply.body;
  }
  json s = sim.sensor("power-1");
  EXPECT_EQ(s["value"], nullptr);
  EXPECT_EQ(s["noise"], 0);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["published"], 0);
}

TEST(FieldSim, BurstDeliversExactlyCountReadingsPerSensor) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/burst/#");
  FieldSim sim({.broker_port = broker.port(), .per_kind = 2, .prefix = "t/burst", .stopped = true});
  constexpr int kCount = 300;
  json report = sim.burst({{"count", kCount}, {"in_flight", 20}});
  EXPECT_EQ(report["sensors"], 10);
  EXPECT_EQ(report["per_sensor"], kCount);
  EXPECT_EQ(report["sent"], 10 * kCount);
  EXPECT_EQ(report["acknowledged"], 10 * kCount);
  EXPECT_EQ(report["complete"], true);
  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_GT(report["elapsed_ms"].get<double>(), 0);

  // Only the named sensor, a second time.
  report = sim.burst({{"count", 7}, {"sensors", {"power-2"}}});
  EXPECT_EQ(report["acknowledged"], 7);

  ASSERT_TRUE(listener.wait([&](const auto& all) { return all.size() >= 10 * kCount + 7; }))
      << listener.messages().size();
  // A quiet moment: nothing beyond what was asked may follow.
  std::this_thread::sleep_for(300ms);
  std::map<std::string, int> per_topic;
  for (const auto& m : listener.messages()) {
    ++per_topic[m.topic];
    ASSERT_TRUE(std::regex_match(m.payload, kDecimal)) << m.topic << ": " << m.payload;
  }
  ASSERT_EQ(per_topic.size(), 10u);
  for (const auto& [topic, n] : per_topic)
    EXPECT_EQ(n, topic == "t/burst/power/2" ? kCount + 7 : kCount) << topic;
  EXPECT_EQ(sim.sensor("power-2")["published"], kCount + 7);
  EXPECT_EQ(sim.sensor("power-2")["running"], false);
}

TEST(FieldSim, ReconnectsAfterTheBrokerIsKilledAndRestarted) {
  MosquittoServer broker;
  FieldSim sim({.broker_port = broker.port(), .sensors = {"current:t/again/c"}, .rate = 10});
  {
    Listener listener(broker.port(), "t/again/#");
    ASSERT_TRUE(listener.wait_count("t/again/c", 3));
  }
  broker.stop();
  const auto deadline = Clock::now() + 30s;
  while (sim.status()["connected"] == true && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sim.status()["connected"], false);
  auto refused =
      sim.control(http::verb::post, "/publish", R"({"topic": "t/again/x", "payload": "1"})");
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_NE(refused.body.find("not connected"), std::string::npos) << refused.body;
  // Readings due while the broker is away are skipped, not queued.
  while (sim.sensor("current-1")["skipped"] == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(sim.sensor("current-1")["skipped"].get<int>(), 0);

  broker.start();
  ASSERT_TRUE(sim.wait_connected(2)) << sim.process().out();
  Listener listener(broker.port(), "t/again/#");
  EXPECT_TRUE(listener.wait_count("t/again/c", 3));
  EXPECT_EQ(sim.publish("t/again/x", "1")["acknowledged"], true);
  const std::string out = sim.process().out();
  EXPECT_NE(out.find("lost the broker at 127.0.0.1:" + std::to_string(broker.port())),
            std::string::npos)
      << out;
}

TEST(FieldSim, WaitsForABrokerThatComesUpLate) {
  MosquittoServer broker(false);
  FieldSim sim({.broker_port = broker.port(),
                .sensors = {"humidity:t/late/h"},
                .rate = 10,
                .wait_connected = false});
  EXPECT_EQ(sim.status()["connected"], false);
  broker.start();
  ASSERT_TRUE(sim.wait_connected()) << sim.process().out();
  Listener listener(broker.port(), "t/late/#");
  EXPECT_TRUE(listener.wait_count("t/late/h", 2));
  EXPECT_NE(sim.process().out().find("field-sim: connected to the broker at 127.0.0.1:" +
                                     std::to_string(broker.port())),
            std::string::npos);
}

TEST(FieldSim, SensorsFromAFileAndTheCommandLine) {
  MosquittoServer broker;
  TempDir dir;
  const auto file = dir.path() / "sensors.json";
  std::ofstream(file) << R"({"sensors": [
      {"kind": "temperature", "topic": "hall/a/t", "name": "hall-a", "base": 18.5, "noise": 0},
      {"kind": "temperature", "topic": "hall/b/t", "decimals": 1}]})";
  FieldSim sim({.broker_port = broker.port(),
                .per_kind = 1,
                .prefix = "p",
                .sensors = {"temperature:cli/t"},
                .stopped = true,
                .extra_args = {"--sensors", file.string()}});
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& s : sim.sensors()) names.emplace_back(s["name"], s["topic"]);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"temperature-1", "p/temperature/1"},
      {"humidity-1", "p/humidity/1"},
      {"voltage-1", "p/voltage/1"},
      {"current-1", "p/current/1"},
      {"power-1", "p/power/1"},
      {"temperature-2", "cli/t"},
      {"hall-a", "hall/a/t"},
      {"temperature-3", "hall/b/t"}};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(sim.set("hall-a", {{"publish", true}})["last"], "18.50");
  EXPECT_EQ(sim.set("temperature-3", {{"value", 21.75}, {"publish", true}})["last"], "21.8");
}

TEST(FieldSim, CommandLineMistakesAreRefusedWithAMessage) {
  TempDir dir;
  const auto twice = dir.path() / "twice.json", bad_name = dir.path() / "bad-name.json";
  std::ofstream(twice) << R"([{"kind": "power", "topic": "a", "name": "x"},
                              {"kind": "power", "topic": "b", "name": "x"}])";
  std::ofstream(bad_name) << R"([{"kind": "power", "topic": "a", "name": "a/b"}])";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--control", "127.0.0.1:0"}, "--broker and --control are required"},
      {{"--broker", "10.1.2.3:1883", "--control", "127.0.0.1:0"}, "expected 127.x.y.z:PORT"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--sensor", "wind:t/w"},
       "unknown kind 'wind'"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--sensor", "power:t/#"},
       "no + or #"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--rate", "0"},
       "expected readings per second"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--sensors", "/nonexistent"},
       "cannot read the file"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--sensors", twice.string()},
       "two sensors are named 'x'"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--sensors", bad_name.string()},
       "sensor name 'a/b'"},
  };
  for (const auto& c : cases) {
    Process p(FIELD_SIM_PATH, c.args, {}, dir.path());
    EXPECT_EQ(p.wait(10s), 2) << c.message;
    EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
  }
  Process help(FIELD_SIM_PATH, {"--help"}, {}, dir.path());
  EXPECT_EQ(help.wait(10s), 0);
  for (const char* documented :
       {"--per-kind", "--rate", "POST /burst", "POST /publish", "GET  /status"})
    EXPECT_NE(help.out().find(documented), std::string::npos) << documented;
}

}  // namespace
}  // namespace velkor::testing
