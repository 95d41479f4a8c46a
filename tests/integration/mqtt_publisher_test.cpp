// The MQTT publisher process as the supervisor starts it (the built agent
// with VELKOR_PROCESS), against a real Redis, a real mosquitto broker and a
// libmosquitto subscriber of the test's own as the field equipment: the
// settings that end it, jobs published in outbox order with QoS 1 and
// removed only once the broker has acknowledged them, and the faults that
// must not lose a command (the broker killed and back 30 s later, the
// publisher killed and started again, Redis away for a while).
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "core/asio.h"
#include "live/mqtt_outbox.h"
#include "live/redis_client.h"
#include "settings/settings_repository.h"
#include "support/database.h"
#include "support/mosquitto_server.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/run_sync.h"

namespace velkor {
namespace {

using settings::ConfigKey;
using settings::SettingsRepository;
using velkor::testing::Process;
using namespace std::chrono_literals;

const std::string kTag = " [MQTTPublisherCollector]: ";

// A broker that keeps its sessions in a file (saved every second), as a
// site's broker does: a subscriber's session and subscription outlive a
// crash of the broker, so what is published after the restart waits for it.
class PersistentBroker : public velkor::testing::MosquittoServer {
 public:
  PersistentBroker() : MosquittoServer(false) { start(); }

 protected:
  std::vector<std::string> command() override {
    const std::string config = (folder() / "persistent.conf").string();
    std::ofstream out(config);
    out << "listener " << port() << " " << host() << "\n"
        << "allow_anonymous true\n"
        << "persistence true\n"
        << "persistence_location " << folder().string() << "/\n"
        << "autosave_interval 1\n"
        << "user root\n"
        << "log_dest stderr\n";
    const std::string broker =
        ::access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
    return {broker, "-c", config};
  }
};

// The field equipment: a libmosquitto client with a lasting session
// (MQTT 3.1.1, clean session off) subscribed with QoS 1 to the command
// topics, reconnecting by itself; records every message in arrival order.
class Equipment {
 public:
  struct Message {
    std::string topic, payload;
    int qos;
  };

  Equipment(std::uint16_t port, const std::string& filter) : filter_(filter) {
    mosquitto_lib_init();
    client_ = mosquitto_new("velkor-test-equipment", false, this);
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
      auto* e = static_cast<Equipment*>(self);
      if (rc == 0) mosquitto_subscribe(m, nullptr, e->filter_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* e = static_cast<Equipment*>(self);
      std::lock_guard lock(e->mutex_);
      ++e->subscriptions_;
      e->changed_.notify_all();
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* e = static_cast<Equipment*>(self);
      std::lock_guard lock(e->mutex_);
      e->messages_.push_back(
          {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->qos});
      e->changed_.notify_all();
    });
    EXPECT_EQ(mosquitto_connect(client_, "127.0.0.1", port, 60), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(client_);
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return subscriptions_ > 0; }));
  }
  ~Equipment() {
    // The loop thread ends by itself once the disconnection is handled;
    // cancelling it (force) could leave one of the library's mutexes
    // locked when the client is destroyed.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const Message& m : messages()) out.push_back(m.payload);
    return out;
  }
  // Payloads in the order they were first seen.
  std::vector<std::string> first_seen() const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& p : payloads())
      if (seen.insert(p).second) out.push_back(p);
    return out;
  }
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit) const {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
      if (done()) return true;
    return done();
  }
  bool wait_distinct(std::size_t n, std::chrono::seconds limit) const {
    return wait([&] { return first_seen().size() >= n; }, limit);
  }

 private:
  std::string filter_;
  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int subscriptions_ = 0;
  std::vector<Message> messages_;
};

std::string command_text(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "c%04d", i);
  return text;
}

std::vector<std::string> commands(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(command_text(i));
  return out;
}

class MqttPublisherProcess : public ::testing::Test {
 protected:
  void configure(bool enabled, const std::string& address) {
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::MQTT_ENABLED, enabled));
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::MQTT_ADDRESS, address));
  }
  std::unique_ptr<Process> start() {
    std::map<std::string, std::string> env = redis_.env();
    for (auto& [k, v] : broker_.env()) env[k] = v;
    env["VELKOR_PROCESS"] = "MQTTPublisherCollector";
    env["VELKOR_ROOT"] = database_.root().str();
    env["PORT"] = std::to_string(velkor::testing::free_port());  // no log relay listens
    return std::make_unique<Process>(VELKOR_AGENT_PATH, env, output_.path());
  }
  static bool wait_line(const Process& p, const std::string& line,
                        std::chrono::milliseconds limit = 30s) {
    return velkor::testing::wait_for_text(p.err_file(), line, limit);
  }
  // Commands c0001..c{n}, alternating between two devices' topics.
  void enqueue(int from, int to) {
    for (int i = from; i <= to; ++i)
      outbox_.add_job_sync(i % 2 ? "farm/cmd/fc1/frequency/set" : "farm/cmd/pid2/enabled/set",
                           command_text(i));
  }
  std::size_t queued() { return outbox_.get_ready_jobs_sync(1000000).size(); }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  velkor::testing::RedisServer redis_;
  PersistentBroker broker_;
  velkor::testing::TempDatabase database_;
  velkor::testing::TempDir output_;
  asio::io_context io_;
  live::RedisMqttSendsHandler outbox_{io_.get_executor(), redis_.host(), redis_.port()};
};

TEST_F(MqttPublisherProcess, StartUpLinesAndExitStatus) {
  const std::string started = "[INFO]" + kTag + "Запуск процесса MQTT Publisher Collector.";
  const std::string publishing = "[INFO]" + kTag + "Начало публикации в MQTT...";
  const struct {
    bool enabled;
    std::string address, line;
    int signal;  // sent once publishing has begun; 0: the process ends by itself
    int status;
  } cases[] = {
      {false, "127.0.0.1", "[INFO]" + kTag + "MQTT публикация отключена в конфигурации.", 0, 0},
      {true, "", "[ERROR]" + kTag + "MQTT адрес не задан или пуст.", 0, 0},
      {true, " \t", "[ERROR]" + kTag + "MQTT адрес не задан или пуст.", 0, 0},
      {true, "localhost", "[ERROR]" + kTag + "Неправильный MQTT IP: localhost", 0, 0},
      {true, " 127.0.0.256 ", "[ERROR]" + kTag + "Неправильный MQTT IP:  127.0.0.256 ", 0, 0},
      // Blanks around an address are trimmed.
      {true, " 127.0.0.1\t", "[INFO]" + kTag + "Остановлено по Ctrl+C.", SIGINT, 0},
      // The supervisor's SIGTERM ends it without a line of its own.
      {true, "127.0.0.1", "", SIGTERM, -SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " signal " + std::to_string(c.signal));
    configure(c.enabled, c.address);
    auto process = start();
    if (c.signal) {
      ASSERT_TRUE(wait_line(*process, publishing)) << process->err();
      process->signal(c.signal);
    }
    EXPECT_EQ(process->wait(30s), c.status);
    const std::string err = process->err();
    EXPECT_NE(err.find(started), std::string::npos) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(err.find(publishing) != std::string::npos, c.signal != 0) << err;
    EXPECT_EQ(err.find("Подключение к MQTT брокеру успешно.") != std::string::npos, c.signal != 0)
        << err;
    EXPECT_EQ(err.find("Критическая ошибка"), std::string::npos) << err;
  }
}

// A pass publishes its batch and removes each job only after the broker's
// PUBACK: with the broker frozen, nothing is removed, nothing is logged as
// published and nothing is sent twice while the pass waits.
TEST_F(MqttPublisherProcess, JobsGoOutInOrderWithQos1AndLeaveOnlyOnceAcknowledged) {
  configure(true, "127.0.0.1");
  Equipment equipment(broker_.port(), "farm/cmd/#");
  enqueue(1, 120);
  auto process = start();
  ASSERT_TRUE(equipment.wait_distinct(120, 60s)) << process->err();
  EXPECT_EQ(equipment.payloads(), commands(1, 120));
  const auto messages = equipment.messages();
  for (const auto& m : messages) EXPECT_EQ(m.qos, 1) << m.payload;
  EXPECT_EQ(messages[0].topic, "farm/cmd/fc1/frequency/set");
  EXPECT_EQ(messages[1].topic, "farm/cmd/pid2/enabled/set");
  ASSERT_TRUE(equipment.wait([&] { return queued() == 0; }, 30s));
  std::string err = process->err();
  EXPECT_NE(err.find("[INFO]" + kTag + "Published job 1 \u2192 farm/cmd/fc1/frequency/set: c0001"),
            std::string::npos)
      << err;
  EXPECT_LT(err.find("Published job 50 "), err.find("Published job 51 "));
  EXPECT_EQ(count(err, "Published job "), 120u);

  // Frozen broker: the connection stays up, no PUBACK comes.
  broker_.pause();
  enqueue(121, 125);
  std::this_thread::sleep_for(4s);  // several polls
  EXPECT_EQ(queued(), 5u);
  err = process->err();
  EXPECT_EQ(err.find("Published job 121 "), std::string::npos) << err;
  broker_.resume();
  ASSERT_TRUE(equipment.wait_distinct(125, 30s)) << process->err();
  ASSERT_TRUE(equipment.wait([&] { return queued() == 0; }, 30s));
  // Sent once: the waiting pass did not publish them again.
  EXPECT_EQ(equipment.payloads(), commands(1, 125));
  EXPECT_EQ(count(process->err(), "Published job 121 "), 1u);
  EXPECT_EQ(count(process->err(), "Publish failed"), 0u);
}

TEST_F(MqttPublisherProcess, BrokerDownFor30SecondsWith1000CommandsQueuedLosesNone) {
  configure(true, "127.0.0.1");
  Equipment equipment(broker_.port(), "farm/cmd/#");
  std::this_thread::sleep_for(1500ms);  // the broker has saved the subscription
  enqueue(1, 1000);
  auto process = start();
  ASSERT_TRUE(equipment.wait_distinct(100, 60s)) << process->err();

  // Frozen first, so the next pass's batch is in flight, unanswered, when
  // the broker dies.
  broker_.pause();
  ASSERT_TRUE(equipment.wait([&] { return process->err().find("Published job 100 ") !=
                                          std::string::npos; }, 30s));
  std::this_thread::sleep_for(2500ms);
  broker_.stop();
  const std::size_t before = equipment.first_seen().size();
  std::this_thread::sleep_for(30s);
  ASSERT_TRUE(wait_line(*process, "[ERROR]" + kTag + "Publish failed for job ")) << process->err();
  broker_.start();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(equipment.wait_distinct(1000, 120s))
      << equipment.first_seen().size() << " of 1000\n"
      << process->err();
  const auto all_in = std::chrono::steady_clock::now();
  ASSERT_TRUE(equipment.wait([&] { return queued() == 0; }, 60s));

  EXPECT_EQ(equipment.first_seen(), commands(1, 1000));
  const std::size_t total = equipment.payloads().size();
  std::printf(
      "[ figures  ] broker down 30 s with %zu of 1000 delivered before: all delivered %.1f s "
      "after the restart, %zu messages for 1000 commands (%zu again)\n",
      before, std::chrono::duration<double>(all_in - restarted).count(), total, total - 1000);
  EXPECT_EQ(process->wait(0ms), std::nullopt);  // still running
}

TEST_F(MqttPublisherProcess, KilledMidStreamAndStartedAgainLosesNoCommand) {
  configure(true, "127.0.0.1");
  Equipment equipment(broker_.port(), "farm/cmd/#");
  enqueue(1, 300);
  auto first = start();
  ASSERT_TRUE(equipment.wait_distinct(75, 60s)) << first->err();
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(30s), -SIGKILL);
  const std::size_t before = equipment.first_seen().size();
  const std::size_t left = queued();
  EXPECT_GT(left, 0u);
  EXPECT_LE(left + before, 300u + 50u);  // at most one batch both delivered and still queued

  auto second = start();
  ASSERT_TRUE(equipment.wait_distinct(300, 60s)) << second->err();
  ASSERT_TRUE(equipment.wait([&] { return queued() == 0; }, 30s));
  EXPECT_EQ(equipment.first_seen(), commands(1, 300));
  std::printf("[ figures  ] killed after %zu of 300: %zu messages in all (%zu again)\n", before,
              equipment.payloads().size(), equipment.payloads().size() - 300);
}

TEST_F(MqttPublisherProcess, RedisAwayIsLoggedEachPassAndPublishingGoesOnWhenItIsBack) {
  configure(true, "127.0.0.1");
  Equipment equipment(broker_.port(), "farm/cmd/#");
  auto process = start();
  ASSERT_TRUE(wait_line(*process, "Начало публикации в MQTT...")) << process->err();
  redis_.stop();
  const std::string failure = "[ERROR]" + kTag + "Error in publisher loop: Redis " +
                              redis_.host() + ":" + std::to_string(redis_.port()) +
                              " unavailable: ";
  ASSERT_TRUE(equipment.wait([&] { return count(process->err(), failure) >= 3; }, 30s))
      << process->err();
  EXPECT_EQ(process->wait(0ms), std::nullopt);

  redis_.start();  // empty again
  // A record without its topic, first in line: it cannot be sent and stays,
  // and the jobs behind it go out.
  live::RedisClient raw(io_.get_executor(), redis_.host(), redis_.port(),
                        live::RedisMqttSendsHandler::kDatabase);
  velkor::testing::run_sync(io_, raw.command({"HSET", "job:999", "message", "x"}));
  velkor::testing::run_sync(io_, raw.command({"ZADD", "jobs_queue", "0", "999"}));
  enqueue(1, 3);
  ASSERT_TRUE(equipment.wait_distinct(3, 30s)) << process->err();
  EXPECT_EQ(equipment.payloads(), commands(1, 3));
  EXPECT_TRUE(equipment.wait([&] { return queued() == 1; }, 30s));
  EXPECT_TRUE(wait_line(*process, "[ERROR]" + kTag + "Publish failed for job 999"));
}

}  // namespace
}  // namespace velkor
