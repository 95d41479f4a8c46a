// The field simulator against a real mosquitto broker, with a plain
// libmosquitto subscriber as the listener: readings on their topics as
// decimal text at about the rate, fixed values, stopping and starting one
// sensor, raw payloads delivered byte for byte, bursts that deliver exactly K
// readings per sensor, a broker that comes up late or is killed and
// restarted, and the command line's refusals. The equipment: a drive
// following run/stop/frequency/reset commands sent by mosquitto_pub, a PID
// controller holding its simulated room at the target, a meter's rising
// total, and devices gone silent.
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

// One publication as the listener received it. The payload keeps its exact length, so empty
// payloads and control characters can be compared as they are.
struct Message {
  std::string topic, payload;
};

// Subscribes to a filter (QoS 0: the broker passes every message on at once)
// and keeps what arrives, in order. The constructor returns once the broker
// has confirmed the subscription.
class Listener {
 public:
  Listener(std::uint16_t port, const std::string& filter) : filter_(filter) {
    // A function-local static runs this once, for the first listener, however many are built
    // later. libmosquitto wants it done before any other of its functions is called.
    static const int init = mosquitto_lib_init();
    (void)init;
    // A null id makes the library use a generated one, so several listeners can be connected to
    // one broker without displacing each other; the library allows this only with a clean session,
    // the true here. The last argument is handed to every callback as self.
    client_ = mosquitto_new(nullptr, true, this);
    // Subscribing waits for this callback because the broker takes subscriptions only from an
    // accepted connection. It also runs after a reconnection by the library's loop, where a clean
    // session has forgotten the filter. The loop thread reads filter_ without the lock, which
    // holds because filter_ is never changed after construction.
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0)
        mosquitto_subscribe(m, nullptr, static_cast<Listener*>(self)->filter_.c_str(), 0);
    });
    // Runs on the library's thread when the broker answers the subscription. The flag is set under
    // the mutex, so the constructor's wait cannot miss the change between testing it and going to
    // sleep.
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* l = static_cast<Listener*>(self);
      std::lock_guard lock(l->mutex_);
      l->subscribed_ = true;
      l->changed_.notify_all();
    });
    // The library frees the message once this callback returns, so topic and payload are copied
    // here. The payload is copied by length since it is arbitrary bytes, not a C string.
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* l = static_cast<Listener*>(self);
      std::lock_guard lock(l->mutex_);
      l->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen))});
      l->changed_.notify_all();
    });
    // The callbacks must be in place before this point: from mosquitto_loop_start on, the
    // library's own thread delivers the answers and messages.
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("listener cannot connect to the broker");
    std::unique_lock lock(mutex_);
    // The predicate also covers a confirmation that came in before the wait began. Returning only
    // after it matters to the tests: what the simulator publishes afterwards is not lost for want
    // of a subscription, so counts can be compared exactly.
    if (!changed_.wait_for(lock, 30s, [&] { return subscribed_; }))
      throw std::runtime_error("listener got no subscription");
  }
  ~Listener() {
    // The loop thread ends by itself once the disconnection is handled;
    // cancelling it (force) could leave one of the library's mutexes
    // locked when the client is destroyed.
    mosquitto_disconnect(client_);
    // This joins the loop thread, which is why it follows the disconnection and comes before the
    // destroy call: afterwards no callback can touch the mutex or the messages while they are
    // being torn down.
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }

  // Returns a copy, so a test can walk it without the lock while the loop thread goes on adding.
  // Two calls in a row may therefore differ in length, but the later one begins with everything in
  // the earlier one.
  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Payloads of one topic in order of arrival. Since messages are only ever appended, a position
  // found in one snapshot means the same reading in every later one; tests rely on this when they
  // remember a count and later check from that index on.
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
    // The predicate runs with the mutex held, so it must look only at the vector it is given.
    // Calling messages(), payloads() or count() from inside it would lock the same non-recursive
    // mutex again and hang. Polling with eventually() is the way to use those methods in a
    // condition.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(messages_); });
  }
  // The number n is a total since the listener subscribed, not a number of new messages. To wait
  // for three more, pass the present count plus three: with 12 seen, wait_count(topic, 15). False
  // means the time ran out.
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
  // Guards subscribed_ and messages_, which the library's thread writes and the test's thread
  // reads. It is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<Message> messages_;
};

// Used with regex_match, so the whole payload has to fit: "31.25" and "-0.50" pass, while "31.2",
// "nan" or a trailing newline do not.
const std::regex kDecimal(R"(-?\d+\.\d{2})");

// One QoS 1 publication by mosquitto_pub, waited for: the agent's side of a
// command, written by a client we did not write.
void mosquitto_pub(std::uint16_t port, const std::string& topic, const std::string& payload) {
  TempDir dir;
  Process p("/usr/bin/mosquitto_pub",
            {"-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t", topic, "-m", payload},
            {}, dir.path());
  // With QoS 1 the client ends after the broker's acknowledgement. Success thus means that the
  // broker has the command, not that the simulator has acted on it, so tests poll for the effect.
  // A failed ASSERT leaves only this helper; the calling test carries on with the failure
  // recorded.
  ASSERT_EQ(p.wait(20s), 0) << p.err();
}

// Polls on the test's own thread without holding any lock, so the predicate may query the
// simulator and call the listener's locking methods, unlike one given to Listener::wait.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so it is tried at least once even with a zero
  // timeout, and a late success still counts.
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}


TEST(FieldSim, ReadingsArriveOnTheirTopicsAsDecimalTextAtAboutTheRate) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/readings/#");
  // Taken before the simulator exists, so the time measured from here is never shorter than the
  // time its sensors had for publishing. The upper bound at the end needs that.
  const auto started = Clock::now();
  FieldSim sim({.broker_port = broker.port(), .per_kind = 2, .prefix = "t/readings", .rate = 5});

  // Each kind's usual range, widened by its noise.
  const std::map<std::string, std::pair<double, double>> range{{"temperature", {21.7, 30.3}},
                                                               {"humidity", {34, 61}},
                                                               {"voltage", {226.5, 233.5}},
                                                               {"current", {9.5, 40.5}},
                                                               {"power", {1950, 5050}}};
  json sensors = sim.sensors();
  // Two sensors of each of the five kinds in the range table.
  ASSERT_EQ(sensors.size(), 10u);
  for (const auto& [kind, bounds] : range)
    for (int i = 1; i <= 2; ++i) {
      const std::string topic = "t/readings/" + kind + "/" + std::to_string(i);
      auto it = std::find_if(sensors.begin(), sensors.end(),
                             [&](const json& s) { return s["topic"] == topic; });
      ASSERT_NE(it, sensors.end()) << topic;
      EXPECT_EQ((*it)["name"], kind + "-" + std::to_string(i));
      EXPECT_EQ((*it)["kind"], kind);
      // The listener subscribed before the simulator was started, and five readings per topic give
      // the pattern and range checks below more than a single sample.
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
  // The clock is read after the counts, so the delay of the query can only loosen the bound. After
  // 2 s at 5 a second a sensor may have published at most 5 * 2 + 1 = 11; the extra one allows for
  // a reading at the very start.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  for (const auto& s : counts) {
    EXPECT_LE(s["published"].get<double>(), 5 * elapsed + 1) << s["name"];
    EXPECT_EQ(s["skipped"], 0) << s["name"];
    EXPECT_TRUE(s["last"].is_string()) << s["name"];
  }
  // rfind with position 0 is a starts-with test. The filter t/readings/# also matches the bare
  // topic t/readings, which the trailing slash here would catch.
  for (const auto& m : listener.messages())
    EXPECT_TRUE(m.topic.rfind("t/readings/", 0) == 0) << m.topic;
}

TEST(FieldSim, FixedValueBaseAndStoppingOneSensor) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/set/#");
  // The first sensor is given its base and noise, 25 and 0.5, while the second names only its kind
  // and topic. Neither has a name of its own, so they are addressed as temperature-1 and
  // humidity-1.
  FieldSim sim({.broker_port = broker.port(),
                .sensors = {"temperature:t/set/a:25:0.5", "humidity:t/set/b"},
                .rate = 10});
  const std::string a = "t/set/a", b = "t/set/b";
  // Asks the simulator for its count first and then waits until the listener has that many. The
  // result is also the index of the first reading published after the question: with 12 published,
  // indexes 0 to 11 are here and the next is 12.
  auto settled_count = [&] {
    // Everything the sensor has published has arrived.
    auto published = sim.sensor("temperature-1")["published"].get<std::size_t>();
    EXPECT_TRUE(listener.wait_count(a, published));
    return published;
  };

  // A fixed value: published at once and from then on.
  json answer = sim.set("temperature-1", {{"value", 31.25}, {"publish", true}});
  // 31.25 has an exact binary form, so comparing the number that went through JSON for equality is
  // sound, and two decimals show it without rounding.
  EXPECT_EQ(answer["value"], 31.25);
  EXPECT_EQ(answer["last"], "31.25");
  std::size_t from = settled_count();
  ASSERT_TRUE(listener.wait_count(a, from + 3));
  auto seen = listener.payloads(a);
  // The request above published a reading itself, so the last one counted must already carry the
  // fixed value. Checking therefore starts at from - 1, the earliest position of which this is
  // certain; the reading before it may still be a noisy one.
  ASSERT_EQ(seen[from - 1], "31.25");
  for (std::size_t i = from - 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], "31.25") << i;

  // Back to base and noise; a new base without noise reads exactly.
  sim.set("temperature-1", {{"value", nullptr}, {"base", 40}, {"noise", 0}});
  from = settled_count();
  ASSERT_TRUE(listener.wait_count(a, from + 2));
  seen = listener.payloads(a);
  // This time nothing was published by the request, so the reading at from - 1 may still be an old
  // 31.25. Only those from index from on are sure to come after the change.
  for (std::size_t i = from; i < seen.size(); ++i) EXPECT_EQ(seen[i], "40.00") << i;

  // Stopped: nothing more on its topic while the other sensor goes on.
  EXPECT_EQ(sim.set("temperature-1", {{"running", false}})["running"], false);
  // Counted after the answer that the sensor is no longer running, so the figure is final and
  // readings still on their way have been waited for.
  std::size_t stopped_at = settled_count();
  std::size_t other = listener.count(b);
  // The other sensor serves as the clock: both run at the same rate, so in the time of five more
  // readings here a sensor still running would have published too.
  ASSERT_TRUE(listener.wait_count(b, other + 5));
  EXPECT_EQ(listener.count(a), stopped_at);
  // The simulator's own count has to agree, which rules out readings that were sent but had not
  // arrived yet.
  EXPECT_EQ(sim.sensor("temperature-1")["published"], stopped_at);

  // Started again.
  sim.set("temperature-1", {{"running", true}});
  EXPECT_TRUE(listener.wait_count(a, stopped_at + 2));
}

TEST(FieldSim, RawPublicationsArriveByteForByte) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/raw/#");
  // The sensor is stopped so that no readings of its own mix with the raw payloads; the comparison
  // below goes by position and needs an exact total.
  FieldSim sim({.broker_port = broker.port(), .sensors = {"voltage:t/raw/v"}, .stopped = true});
  // Payloads a reader of decimal numbers may stumble over: plain text, a decimal comma, nan,
  // nothing at all, blanks with an underscore, exponent and newline, and a non-ASCII character in
  // UTF-8. The last goes to a topic that belongs to no sensor but still falls under the listener's
  // filter.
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
  // The wait asks for at least as many messages as were sent; the equality check after it then
  // refuses any surplus that has arrived and keeps the indexing below within bounds.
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
  // One drive and one meter are added so that requests naming drive-1 and meter-1 reach a device
  // and fail on the field or method, not on the name. There is no controller, which the pid-1 case
  // depends on.
  FieldSim sim({.broker_port = broker.port(),
                .sensors = {"power:t/bad/p:3000:0"},
                .stopped = true,
                .extra_args = {"--drive", "t/bad/d", "--meter", "t/bad/m"}});
  // The error is compared by a fragment, so the rest of a message can be reworded without touching
  // the table.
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
      {http::verb::post, "/drives/drive-9", R"({"fault": 1})", 404, "no drive named 'drive-9'"},
      {http::verb::post, "/drives/drive-1", R"({"fault": 1.5})", 400, "fault must be"},
      {http::verb::post, "/drives/drive-1", R"({"fault": -1})", 400, "fault must be"},
      {http::verb::post, "/drives/drive-1", R"({"silent": "yes"})", 400, "silent must be"},
      {http::verb::post, "/drives/drive-1", R"({"load": 3})", 400, "unknown field 'load'"},
      {http::verb::post, "/meters/meter-1", R"({"power": -5})", 400, "power must be 0 or more"},
      {http::verb::get, "/controllers/pid-1", "", 404, "no controller named 'pid-1'"},
      {http::verb::delete_, "/meters/meter-1", "", 405, "use GET or POST"},
  };
  for (const auto& c : cases) {
    auto reply = sim.control(c.verb, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
    // Every refusal must have a JSON body with a string under "error"; if it is absent, get throws
    // and the test fails there.
    EXPECT_NE(reply.json()["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.target << " " << c.body << ": " << reply.body;
  }
  // One look after all the refusals is enough: everything is stopped, so a value that differs from
  // the start could only come from a request that was applied in spite of its error. A null value
  // means that no fixed value is set.
  json s = sim.sensor("power-1");
  EXPECT_EQ(s["value"], nullptr);
  EXPECT_EQ(s["noise"], 0);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["published"], 0);
  json drive = sim.device("drives", "drive-1");
  EXPECT_EQ(drive["error"], 0);
  EXPECT_EQ(drive["silent"], false);
  // The meter was added without a power, so 50 is the one it starts with.
  EXPECT_EQ(sim.device("meters", "meter-1")["power"], 50);
}

TEST(FieldSim, BurstDeliversExactlyCountReadingsPerSensor) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/burst/#");
  // All ten sensors are stopped, so every reading that reaches the listener comes from a burst.
  FieldSim sim({.broker_port = broker.port(), .per_kind = 2, .prefix = "t/burst", .stopped = true});
  constexpr int kCount = 300;
  // 300 readings for each of 10 sensors, so 3000 in total have to be both sent and acknowledged
  // before the report may call itself complete.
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

  // Both bursts together: 10 * 300 + 7 = 3007 messages.
  ASSERT_TRUE(listener.wait([&](const auto& all) { return all.size() >= 10 * kCount + 7; }))
      << listener.messages().size();
  // A quiet moment: nothing beyond what was asked may follow.
  std::this_thread::sleep_for(300ms);
  std::map<std::string, int> per_topic;
  for (const auto& m : listener.messages()) {
    ++per_topic[m.topic];
    ASSERT_TRUE(std::regex_match(m.payload, kDecimal)) << m.topic << ": " << m.payload;
  }
  // Exactly ten topics: a missing one would otherwise go unnoticed, because the loop below visits
  // only topics that were heard.
  ASSERT_EQ(per_topic.size(), 10u);
  // The second burst went to power-2 alone, so its topic has 300 + 7 = 307 readings and each of
  // the others 300.
  for (const auto& [topic, n] : per_topic)
    EXPECT_EQ(n, topic == "t/burst/power/2" ? kCount + 7 : kCount) << topic;
  // Burst readings count as published, and a burst does not set a stopped sensor running.
  EXPECT_EQ(sim.sensor("power-2")["published"], kCount + 7);
  EXPECT_EQ(sim.sensor("power-2")["running"], false);
}

TEST(FieldSim, ReconnectsAfterTheBrokerIsKilledAndRestarted) {
  MosquittoServer broker;
  FieldSim sim({.broker_port = broker.port(),
                .sensors = {"current:t/again/c"},
                .rate = 10,
                .extra_args = {"--drive", "t/again/d"}});
  {
    // This listener lives only in its own block, so it is gone before the broker stops. The one
    // made after the restart begins with no messages, and its three readings must therefore be
    // new.
    Listener listener(broker.port(), "t/again/#");
    ASSERT_TRUE(listener.wait_count("t/again/c", 3));
  }
  broker.stop();
  // One deadline serves both polling loops. If the first uses it up, the assertion after it
  // reports the failure.
  const auto deadline = Clock::now() + 30s;
  while (sim.status()["connected"] == true && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sim.status()["connected"], false);
  // A raw publication without a broker is refused at once with 503, while the control interface
  // itself goes on answering.
  auto refused =
      sim.control(http::verb::post, "/publish", R"({"topic": "t/again/x", "payload": "1"})");
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_NE(refused.body.find("not connected"), std::string::npos) << refused.body;
  // Readings due while the broker is away are skipped, not queued.
  while (sim.sensor("current-1")["skipped"] == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Checked again after the loop, which also ends when the deadline passes.
  EXPECT_GT(sim.sensor("current-1")["skipped"].get<int>(), 0);

  // The simulator was told the port only once, when it was built, so the broker has to come back
  // on the same one.
  broker.start();
  ASSERT_TRUE(sim.wait_connected(2)) << sim.process().out();
  Listener listener(broker.port(), "t/again/#");
  EXPECT_TRUE(listener.wait_count("t/again/c", 3));
  EXPECT_EQ(sim.publish("t/again/x", "1")["acknowledged"], true);
  // The new session has its command topics subscribed again.
  mosquitto_pub(broker.port(), "t/again/d/start_set", "1");
  EXPECT_TRUE(eventually([&] { return sim.device("drives", "drive-1")["run"] == true; }));
  const std::string out = sim.process().out();
  EXPECT_NE(out.find("lost the broker at 127.0.0.1:" + std::to_string(broker.port())),
            std::string::npos)
      << out;
}

TEST(FieldSim, WaitsForABrokerThatComesUpLate) {
  // The broker has its port but is not running yet, so the simulator can be given an address where
  // nothing answers.
  MosquittoServer broker(false);
  // With wait_connected off the constructor must come back although there is no broker to connect
  // to; the test connects the two itself further down.
  FieldSim sim({.broker_port = broker.port(),
                .sensors = {"humidity:t/late/h"},
                .rate = 10,
                .wait_connected = false});
  // The control interface has to work before the first connection, or a late broker could not be
  // told from a dead simulator.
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
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the simulator is started to read it.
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
  // The order is generated sensors, then those from the command line, then those from the file.
  // Unnamed sensors are numbered per kind across all three sources: the generated one is
  // temperature-1, cli/t becomes temperature-2, and hall/b/t becomes temperature-3 because hall-a
  // has its own name and uses up no number.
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
  // The sensors are stopped, yet a request with publish still sends one reading. Without noise the
  // base of 18.5 comes out exactly, with the usual two decimals.
  EXPECT_EQ(sim.set("hall-a", {{"publish", true}})["last"], "18.50");
  // The file asked for one decimal here, so 21.75 is rounded to "21.8" rather than printed in
  // full.
  EXPECT_EQ(sim.set("temperature-3", {{"value", 21.75}, {"publish", true}})["last"], "21.8");
}

TEST(FieldSim, CommandLineMistakesAreRefusedWithAMessage) {
  TempDir dir;
  // Names are part of control paths such as /sensors/power-1, so they have to be unique and may
  // not contain a slash. These two files break one rule each.
  const auto twice = dir.path() / "twice.json", bad_name = dir.path() / "bad-name.json";
  std::ofstream(twice) << R"([{"kind": "power", "topic": "a", "name": "x"},
                              {"kind": "power", "topic": "b", "name": "x"}])";
  std::ofstream(bad_name) << R"([{"kind": "power", "topic": "a", "name": "a/b"}])";
  const auto equipment = dir.path() / "equipment.json";
  // The drive exists and the controller refers to it correctly, so the refusal can only be about
  // the controller's missing topics.
  std::ofstream(equipment) << R"({"drives": [{"name": "fan"}],
                                  "controllers": [{"drive": "fan", "topic_enabled_set": "e"}]})";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each row should have just one mistake, since the first one found decides the message. In the
  // row with --drives 1 the generated drive already uses the topics under farm/sim/drive/1, so
  // giving that prefix again makes the command topics collide.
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
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--controller", "p/c:fan"},
       "steers no drive named 'fan'"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--drives", "1", "--drive",
        "farm/sim/drive/1"},
       "command topic 'farm/sim/drive/1/frequency_set' is used twice"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--drive", "a", "--controller",
        "p:drive-1", "--controller", "q:drive-1"},
       "drive 'drive-1' is steered by two controllers"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--meter", "t/m:abc"},
       "KW must be a number"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--drive", "t/+/d"},
       "expected a topic prefix without + or #"},
      {{"--broker", "127.0.0.1:1883", "--control", "127.0.0.1:0", "--sensors", equipment.string()},
       "controller 0: topic_enabled_get is required"},
  };
  for (const auto& c : cases) {
    Process p(FIELD_SIM_PATH, c.args, {}, dir.path());
    // No broker runs in this test, so ending with status 2 shows that the arguments are judged
    // without needing a connection.
    EXPECT_EQ(p.wait(10s), 2) << c.message;
    EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
  }
  // Help that was asked for is not an error: status 0 and text on standard output, where the
  // refusals write to standard error.
  Process help(FIELD_SIM_PATH, {"--help"}, {}, dir.path());
  EXPECT_EQ(help.wait(10s), 0);
  for (const char* documented :
       {"--per-kind", "--rate", "POST /burst", "POST /publish", "GET  /status", "--drives",
        "--meters", "POST /drives/NAME", "GET  /equipment"})
    EXPECT_NE(help.out().find(documented), std::string::npos) << documented;
}

// --- equipment --------------------------------------------------------------

std::string latest(const Listener& listener, const std::string& topic) {
  // Gives an empty string as long as the topic has been silent. std::stod throws on that, so
  // callers that want a number must first make sure a message has arrived.
  auto all = listener.payloads(topic);
  return all.empty() ? std::string() : all.back();
}

TEST(FieldSimEquipment, DriveFollowsRunStopFrequencyAndResetCommands) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/fc/#");
  // Every topic of the drive under t/fc/1/, ramping 25 Hz a second.
  TempDir dir;
  const auto file = dir.path() / "drive.json";
  json drive{{"ramp", 25}};
  // Each field becomes a key like topic_start_set with the topic t/fc/1/start_set, so the test can
  // build any topic from the field's name alone.
  for (const char* field : {"frequency_set", "start_set", "reset_set", "frequency_get", "mode_get",
                            "current_get", "power_get", "error_get"})
    drive[std::string("topic_") + field] = std::string("t/fc/1/") + field;
  // nlohmann's braces make an object of the pair and a one-element array of {drive}, which gives
  // {"drives": [{...}]}.
  std::ofstream(file) << json{{"drives", {drive}}}.dump();
  FieldSim sim({.broker_port = broker.port(),
                .state_rate = 5,
                .extra_args = {"--sensors", file.string()}});
  const std::string at = "t/fc/1/";
  // The drive's state topics all show the expected payloads at one moment.
  auto shows = [&](const std::map<std::string, std::string>& expected) {
    // Every pass starts again from the first field, so a field that matched earlier but has since
    // changed does not count.
    return eventually([&] {
      for (const auto& [field, payload] : expected)
        if (latest(listener, at + field) != payload) return false;
      return true;
    });
  };
  auto power = [&] { return std::stod(latest(listener, at + "power_get")); };
  auto current = [&] { return std::stod(latest(listener, at + "current_get")); };

  struct Step {
    std::string field, payload;
    std::map<std::string, std::string> shown;
    // The set-point expected in hertz, the payload divided by 200: 5000.0 gives 25, 1e+04 gives 50
    // and " 3000.0\n" gives 15. It changes even while the drive is stopped, when the reported
    // frequency stays at 0.00.
    double setpoint;
    bool run;
  };
  // Set-points arrive as the agent writes them: hertz times 200.
  const std::vector<Step> steps{
      {"frequency_set", "5000.0", {{"frequency_get", "0.00"}, {"mode_get", "0"}}, 25, false},
      {"start_set", "1", {{"frequency_get", "25.00"}, {"mode_get", "1"}, {"error_get", "0"}}, 25,
       true},
      {"frequency_set", "2000", {{"frequency_get", "10.00"}}, 10, true},
      {"frequency_set", "1e+04", {{"frequency_get", "50.00"}}, 50, true},
      {"start_set", "0",
       {{"frequency_get", "0.00"}, {"mode_get", "0"}, {"power_get", "0.00"}, {"current_get", "0.00"}},
       50, false},
      {"frequency_set", " 3000.0\n", {{"frequency_get", "0.00"}}, 15, false},
      {"start_set", "1", {{"frequency_get", "15.00"}, {"mode_get", "1"}}, 15, true},
  };
  std::vector<std::pair<double, double>> at_speed;  // power, current while running
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    mosquitto_pub(broker.port(), at + step.field, step.payload);
    // Each step sends one command, so step k is done when the count reaches k + 1. Without this
    // wait the state left by the step before could satisfy the check: " 3000.0\n" expects 0.00,
    // which the stopped drive was already showing.
    ASSERT_TRUE(eventually([&] { return sim.device("drives", "drive-1")["commands"] == k + 1; }));
    ASSERT_TRUE(shows(step.shown)) << step.field << " " << step.payload << ": "
                                   << sim.device("drives", "drive-1").dump();
    json drive = sim.device("drives", "drive-1");
    EXPECT_EQ(drive["setpoint"], step.setpoint) << step.payload;
    EXPECT_EQ(drive["run"], step.run) << step.payload;
    if (step.run) {
      // One whole report at this speed (the fault code comes last in each).
      const auto reports = listener.count(at + "error_get");
      ASSERT_TRUE(listener.wait_count(at + "error_get", reports + 1));
      at_speed.emplace_back(power(), current());
    }
  }
  // Current and power follow the speed: 25, 10, 50 and 15 Hz.
  ASSERT_EQ(at_speed.size(), 4u);
  // By rising speed the indexes are 1, 3, 0, 2, for 10, 15, 25 and 50 Hz.
  EXPECT_LT(at_speed[1], at_speed[3]);
  EXPECT_LT(at_speed[3], at_speed[0]);
  EXPECT_LT(at_speed[0], at_speed[2]);
  EXPECT_GT(at_speed[1].first, 0);

  // Payloads a drive does not take change nothing and are kept as refused.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"frequency_set", "abc"},  {"frequency_set", "10000.5"}, {"frequency_set", "-1"},
      {"frequency_set", "0x10"}, {"start_set", "2"},           {"reset_set", "0"}};
  // 10000.5 lies just above 10000, the 50 Hz accepted earlier, and -1 just below zero. Each client
  // is waited for before the next one starts, which fixes the order that the history check
  // expects.
  for (const auto& [field, payload] : refused) mosquitto_pub(broker.port(), at + field, payload);
  // Refused commands are counted as well: 7 steps and 6 refusals make 13.
  ASSERT_TRUE(eventually([&] { return sim.device("drives", "drive-1")["commands"] == 13; }));

  // A fault trips the drive: its code, the fault mode and no output, at once.
  sim.set_device("drives", "drive-1", {{"fault", 14}});
  // The fault was set over control and not by a command topic, so it adds nothing to the history
  // compared below.
  ASSERT_TRUE(shows({{"error_get", "14"}, {"mode_get", "2"}, {"frequency_get", "0.00"}}));
  mosquitto_pub(broker.port(), at + "start_set", "1");  // no restart while faulted
  ASSERT_TRUE(shows({{"error_get", "14"}, {"mode_get", "2"}}));
  mosquitto_pub(broker.port(), at + "reset_set", "1");
  // The last step left the drive commanded to run at 15 Hz, and neither the trip nor the refused
  // payloads changed that. Clearing the fault is therefore enough to bring it back to that speed.
  ASSERT_TRUE(shows({{"error_get", "0"}, {"mode_get", "1"}, {"frequency_get", "15.00"}}));

  // Every command reached the drive, in order, with its payload as sent.
  json history = sim.device("drives", "drive-1")["history"];
  std::vector<std::tuple<std::string, std::string, bool>> got, expected;
  // Fifteen entries: the 7 steps, the 6 refusals, then the start and the reset. The start sent
  // during the fault is listed as accepted although it did not turn the drive.
  for (const auto& h : history) got.emplace_back(h["topic"], h["payload"], h["accepted"]);
  for (const auto& step : steps) expected.emplace_back(at + step.field, step.payload, true);
  for (const auto& [field, payload] : refused) expected.emplace_back(at + field, payload, false);
  expected.emplace_back(at + "start_set", "1", true);
  expected.emplace_back(at + "reset_set", "1", true);
  EXPECT_EQ(got, expected);
  // The last payload of each topic is kept whether it was accepted or not; 0x10 was the last one
  // sent to frequency_set, and it was refused.
  EXPECT_EQ(sim.device("drives", "drive-1")["received"][at + "frequency_set"], "0x10");
}

TEST(FieldSimEquipment, ControllerOnAutomaticHoldsTheRoomNearItsTarget) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/room/#");
  TempDir dir;
  const auto file = dir.path() / "room.json";
  // The controller finds its drive by name, so "fan" must match the drive defined below. It starts
  // switched off with the room at 30 degrees, which leaves the fan at its own 10 Hz for the first
  // part of the test.
  json controller{{"name", "room"}, {"drive", "fan"}, {"enabled", false}, {"temperature", 30},
                  {"topic_room_temperature", "t/room/temperature"}};
  // Five settings with a command and a state topic each, such as t/room/pid/enabled_set and
  // t/room/pid/enabled_get.
  for (const char* q : {"enabled", "target_temperature", "proportional_coefficient",
                        "integral_coefficient", "differential_coefficient"})
    for (const char* side : {"_set", "_get"})
      controller[std::string("topic_") + q + side] = std::string("t/room/pid/") + q + side;
  json drive{{"name", "fan"},
             {"topic_frequency_set", "t/room/fan/frequency_set"},
             {"topic_frequency_get", "t/room/fan/frequency_get"},
             {"run", true},
             {"frequency", 10}};
  std::ofstream(file) << json{{"drives", {drive}}, {"controllers", {controller}}}.dump();
  FieldSim sim({.broker_port = broker.port(),
                .state_rate = 5,
                .extra_args = {"--sensors", file.string()}});
  // Before the first reading this gives 0.0, which is neither above 31 nor near any target used
  // here, so the polls simply go on.
  auto room = [&] {
    auto t = latest(listener, "t/room/temperature");
    return t.empty() ? 0.0 : std::stod(t);
  };
  auto fan = [&] { return std::stod(latest(listener, "t/room/fan/frequency_get")); };
  // Held: within 0.3 K of the target, then the next 10 readings within 0.5 K.
  auto holds = [&](double target) {
    // For a target of 26 a reading between 25.7 and 26.3 starts the check. That alone could be the
    // temperature passing through on its way down, which is why the readings after it have to stay
    // between 25.5 and 26.5.
    if (!eventually([&] { return std::abs(room() - target) < 0.3; }, 120s)) return false;
    const auto from = listener.count("t/room/temperature");
    if (!listener.wait_count("t/room/temperature", from + 10)) return false;
    auto all = listener.payloads("t/room/temperature");
    // The snapshot may hold more than the ten readings waited for; all those after from are
    // checked.
    for (std::size_t i = from; i < all.size(); ++i)
      if (std::abs(std::stod(all[i]) - target) >= 0.5) return false;
    return true;
  };

  // On manual at 10 Hz the room heats well past any sensible target.
  ASSERT_TRUE(eventually([&] { return room() > 31; }, 60s)) << room();

  // The loop's settings as the agent writes them, echoed on the state topics.
  const std::vector<std::tuple<std::string, std::string, std::string>> settings{
      {"target_temperature", "26.0", "26"},
      {"proportional_coefficient", "4.0", "4"},
      {"integral_coefficient", "0.5", "0.5"},
      {"differential_coefficient", "1e-05", "1e-05"},
      {"enabled", "1", "1"}};
  // The switch to automatic comes last in the list and each echo is awaited before the next
  // command, so the loop takes over with its target and coefficients already set.
  for (const auto& [q, payload, echo] : settings) {
    mosquitto_pub(broker.port(), "t/room/pid/" + q + "_set", payload);
    // The names from the structured binding are captured through copies, because not every
    // compiler lets a lambda capture such names directly.
    ASSERT_TRUE(eventually([&, q = q, echo = echo] {
      return latest(listener, "t/room/pid/" + q + "_get") == echo;
    })) << q;
  }
  json state = sim.device("controllers", "room");
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["target_temperature"], 26);
  EXPECT_EQ(state["differential_coefficient"], 1e-05);

  ASSERT_TRUE(holds(26)) << room() << " " << sim.device("controllers", "room").dump();
  // Held by the fan turning faster than its manual set-point, within range.
  const double at_26 = fan();
  // Below 50 the fan still has speed in reserve, which the lower target that follows will need.
  EXPECT_GT(at_26, 10);
  EXPECT_LT(at_26, 50);

  // A lower target takes more air.
  mosquitto_pub(broker.port(), "t/room/pid/target_temperature_set", "24.5");
  ASSERT_TRUE(holds(24.5)) << room();
  // Holding a cooler room has to show as a higher speed than the one noted at 26 degrees.
  EXPECT_GT(fan(), at_26);

  // Back on manual the drive returns to its own set-point and the room warms.
  mosquitto_pub(broker.port(), "t/room/pid/enabled_set", "0");
  // 10.00 is the frequency from the file: steering by the controller must not have overwritten the
  // drive's own set-point.
  ASSERT_TRUE(eventually([&] { return latest(listener, "t/room/fan/frequency_get") == "10.00"; }));
  // The room was last held within half a degree of 24.5, so at most just under 25; passing 26 is a
  // real rise and not the loop's wobble.
  EXPECT_TRUE(eventually([&] { return room() > 26; }, 60s)) << room();
  EXPECT_EQ(sim.device("drives", "fan")["automatic"], nullptr);
}

TEST(FieldSimEquipment, MeterTotalRises) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/meter/#");
  // 7200 kW is 2 kWh a second; with a ratio of 2 the reading climbs 1 a second.
  FieldSim sim({.broker_port = broker.port(),
                .state_rate = 5,
                .extra_args = {"--meter", "t/meter/1:7200:2"}});
  const std::string topic = "t/meter/1";
  ASSERT_TRUE(listener.wait_count(topic, 8));
  auto readings = listener.payloads(topic);
  const std::regex three_decimals(R"(\d+\.\d{3})");
  for (std::size_t i = 0; i < readings.size(); ++i) {
    ASSERT_TRUE(std::regex_match(readings[i], three_decimals)) << readings[i];
    // The readings must rise strictly. At 1 a second and five reports a second each is about 0.2
    // above the last, far more than the 0.001 that three decimals can show.
    if (i > 0) EXPECT_GT(std::stod(readings[i]), std::stod(readings[i - 1])) << i;
  }
  json meter = sim.device("meters", "meter-1");
  // Both numbers come from one answer, so no energy is added between them and the product with the
  // ratio of 2 must match but for floating-point error.
  EXPECT_NEAR(meter["reading"].get<double>() * 2, meter["total"].get<double>(), 1e-9);
  EXPECT_EQ(meter["ratio"], 2);

  // A total set over control carries on rising from there.
  sim.set_device("meters", "meter-1", {{"total", 5000}, {"publish", true}});
  // A total of 5000 with the ratio of 2 is a reading of 2500. Older readings were small, so the
  // first one at or above 2500 marks the change.
  ASSERT_TRUE(eventually([&] { return std::stod(latest(listener, topic)) >= 2500; }));
  const auto from = listener.count(topic);
  ASSERT_TRUE(listener.wait_count(topic, from + 3));
  auto later = listener.payloads(topic);
  for (std::size_t i = from; i < later.size(); ++i) {
    EXPECT_GT(std::stod(later[i]), std::stod(later[i - 1])) << i;
    // At 1 a second, 2600 is 100 seconds away, so the bound catches a jump without depending on
    // the machine's speed.
    EXPECT_LT(std::stod(later[i]), 2600) << i;
  }
}

TEST(FieldSimEquipment, GeneratedDevicesAndASilentDeviceStopsPublishing) {
  MosquittoServer broker;
  Listener listener(broker.port(), "t/quiet/#");
  // The listener is already subscribed, so it hears everything from the first publication on. The
  // comparison with the simulator's own counts below needs both to start from zero.
  FieldSim sim({.broker_port = broker.port(),
                .prefix = "t/quiet",
                .drives = 1,
                .meters = 1,
                .state_rate = 10});
  // The generated devices carry the topics an operator registers.
  json all = sim.equipment();
  ASSERT_EQ(all["drives"].size(), 1u);
  // Only a drive and a meter were asked for; the generated drive brings a controller with it,
  // named as its own in the drive's entry.
  ASSERT_EQ(all["controllers"].size(), 1u);
  ASSERT_EQ(all["meters"].size(), 1u);
  EXPECT_EQ(all["drives"][0]["name"], "drive-1");
  EXPECT_EQ(all["drives"][0]["controller"], "pid-1");
  EXPECT_EQ(all["drives"][0]["topics"]["topic_start_set"], "t/quiet/drive/1/start_set");
  EXPECT_EQ(all["drives"][0]["topics"]["topic_error_get"], "t/quiet/drive/1/error_get");
  EXPECT_EQ(all["controllers"][0]["topics"]["topic_integral_coefficient_set"],
            "t/quiet/pid/1/integral_coefficient_set");
  EXPECT_EQ(all["controllers"][0]["topics"]["topic_room_temperature"],
            "t/quiet/pid/1/room_temperature");
  EXPECT_EQ(all["controllers"][0]["enabled"], true);
  EXPECT_EQ(all["meters"][0]["topic"], "t/quiet/meter/1");

  // What the devices published under a prefix (the listener hears the
  // commands too).
  auto under = [&](const std::string& prefix) {
    // Commands end in _set and are sent by others, so they are left out; otherwise the total could
    // not equal the device's published count.
    std::size_t n = 0;
    for (const auto& m : listener.messages())
      n += m.topic.rfind(prefix, 0) == 0 && !m.topic.ends_with("_set");
    return n;
  };
  // The member other is the prefix of a second device that has to go on publishing while the first
  // is silent.
  struct Case {
    std::string kind, name, prefix, other;
  };
  const std::vector<Case> cases{{"drives", "drive-1", "t/quiet/drive/1/", "t/quiet/meter/1"},
                                {"controllers", "pid-1", "t/quiet/pid/1/", "t/quiet/drive/1/"},
                                {"meters", "meter-1", "t/quiet/meter/1", "t/quiet/pid/1/"}};
  for (const auto& c : cases) {
    // The device must have been heard first, or its silence would prove nothing.
    ASSERT_TRUE(eventually([&] { return under(c.prefix) > 0; })) << c.name;
    json answer = sim.set_device(c.kind, c.name, {{"silent", true}});
    EXPECT_EQ(answer["silent"], true);
    // Everything published before has arrived.
    const auto published = [&] {
      json d = sim.device(c.kind, c.name);
      return d["published"].get<std::size_t>();
    };
    // Read after the answer that the device is silent, so it is the final number; the next line
    // then waits for messages still under way.
    const std::size_t quiet_at = published();
    ASSERT_TRUE(eventually([&] { return under(c.prefix) == quiet_at; })) << c.name;
    if (c.kind == "drives")  // still takes commands, without a word
      mosquitto_pub(broker.port(), "t/quiet/drive/1/start_set", "0");
    // The silence is measured by another device's next ten publications instead of a fixed sleep,
    // so a slow machine only makes the check take longer.
    const std::size_t others = under(c.other);
    ASSERT_TRUE(eventually([&] { return under(c.other) >= others + 10; })) << c.other;
    EXPECT_EQ(under(c.prefix), quiet_at) << c.name;
    // The simulator's count must stand still too, which shows that nothing was sent and not merely
    // that nothing arrived.
    EXPECT_EQ(published(), quiet_at) << c.name;

    // Each device is given its voice back before the next case, because the drive silenced first
    // is the one the controller's case listens to.
    sim.set_device(c.kind, c.name, {{"silent", false}});
    EXPECT_TRUE(eventually([&] { return under(c.prefix) > quiet_at; })) << c.name;
  }
  json drive = sim.device("drives", "drive-1");
  // The stop command arrived while the drive was silent, so its effect and its place at the end of
  // the history show that silence does not stop a drive from obeying.
  EXPECT_EQ(drive["run"], false);
  EXPECT_EQ(drive["history"].back()["payload"], "0");
}

}  // namespace
}  // namespace velkor::testing
