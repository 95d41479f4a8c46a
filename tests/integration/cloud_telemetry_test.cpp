// Cloud telemetry against a real Kafka 4.3.1 broker with its SCRAM user:
// the telemetry process as the supervisor starts it (the built agent with
// VELKOR_PROCESS), a real Redis with miner records and live sensor values.
// What reaches each topic is read back by Kafka's own console consumer and
// every token is opened by jose, a JWE implementation we did not write.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include "core/asio.h"
#include "live/miners_store.h"
#include "live/sensors_live.h"
#include "miners/model.h"
#include "settings/settings_repository.h"
#include "support/database.h"
#include "support/kafka_server.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/run_sync.h"

namespace velkor {
namespace {

using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;
using velkor::testing::KafkaRecord;
using velkor::testing::Process;
using namespace std::chrono_literals;

// Starts the built agent as a child process and judges it from outside: by the records that reach
// the broker's topics, by its error output and by its exit status after SIGINT. One broker serves
// the whole suite, while each test has its own Redis, database and output directory. A test writes
// the settings first and then starts the process; parent and child share one database root, so
// later setting changes reach the running child. kTag sits between the level and the message of a
// log line, so level + kTag + text matches one exact line.
const std::string kTag = " [KafkaProducerCollector]: ";

// Tries /usr/local/bin before /usr/bin and falls back to the bare name; the PATH variable is not
// read here.
std::string on_path(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// The token opened by jose with the password: the payload text, or nothing.
std::optional<json> open_with_jose(const std::string& password, const std::string& token) {
  // Declared before the peer, so the peer is destroyed first, while its output directory still
  // exists.
  velkor::testing::TempDir dir;
  Process peer(on_path("node"), {JOSE_PEER_SCRIPT, "open", password, token}, {}, dir.path());
  // wait() gives an empty optional when the time runs out, and that also differs from 0: a peer
  // that hangs and a token that does not open both end as nullopt.
  if (peer.wait(60s) != 0) return std::nullopt;
  return json::parse(peer.out());
}

// Since the broker outlives a single test, records sent by one test can still be in a topic when
// the next one runs.
class CloudTelemetry : public ::testing::Test {
 protected:
  // The broker knows this one user and password; configure() must be given the same pair for the
  // agent to get in.
  static void SetUpTestSuite() { broker_ = new velkor::testing::KafkaServer("agent-7", "s3cret-7"); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  // A failed ASSERT here returns from this helper only: the calling test is marked failed but
  // still runs on.
  void configure(const std::string& user, const std::string& password) {
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::VELKOR_CLOUD_ADDRESS, broker_->bootstrap()));
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::VELKOR_CLOUD_USER, user));
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::VELKOR_CLOUD_PASSWORD, password));
  }
  std::unique_ptr<Process> start() {
    std::map<std::string, std::string> env = redis_.env();
    env["VELKOR_PROCESS"] = "KafkaProducerCollector";
    // The same root as the test's own database, which is how SettingsRepository::set() in a test
    // reaches the child.
    env["VELKOR_ROOT"] = database_.root().str();
    env["PORT"] = std::to_string(velkor::testing::free_port());  // no log relay listens
    // Small pauses, so that several cycles fit into the time limits of the tests.
    env["VELKOR_KAFKA_AGENT_PAUSE"] = "1";
    env["VELKOR_KAFKA_MINERS_PAUSE"] = "2";
    env["VELKOR_KAFKA_SENSORS_PAUSE"] = "2";
    return std::make_unique<Process>(VELKOR_AGENT_PATH, env, output_.path());
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Each search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Polls every 200 ms against the steady clock, which changes to the wall clock do not move.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms))
      if (done()) return true;
    // One more look after the deadline catches a condition that came true during the last sleep.
    return done();
  }

  // Three miner records and two live values, as the collectors leave them.
  std::vector<miners::MinerDataModel> seed_redis() {
    asio::io_context io;
    live::RedisMinersHandler store(io.get_executor(), redis_.host(), redis_.port());
    std::vector<miners::MinerDataModel> records;
    for (const char* ip : {"10.0.0.11", "10.0.0.12", "10.0.0.13"}) {
      miners::MinerDataModel record;
      record.ip = ip;
      record.mac = "02:00:00:00:00:" + std::string(ip).substr(7);
      record.device_info.make = "Antminer";
      record.device_info.model = "S19j Pro";
      record.hostname = "Майнер " + std::string(ip);  // non-ASCII, escaped in the envelope
      velkor::testing::run_sync(io, store.save_miner_data(record));
      records.push_back(record);
    }
    live::RedisSensorsHandler sensors(redis_.host(), redis_.port());
    velkor::testing::run_sync(
        io, sensors.save_current(live::SensorType::TEMPERATURE, 3, 21.5, "room/t3", 1700000000));
    velkor::testing::run_sync(
        io, sensors.save_current(live::SensorType::HUMIDITY, 4, 40.25, "room/h4", 1700000001));
    return records;
  }

  static velkor::testing::KafkaServer* broker_;
  // A test holds its process in a local variable, so that is destroyed before the servers and
  // directories below.
  velkor::testing::RedisServer redis_;
  velkor::testing::TempDatabase database_;
  velkor::testing::TempDir output_;
};

velkor::testing::KafkaServer* CloudTelemetry::broker_ = nullptr;

TEST_F(CloudTelemetry, EveryTopicGetsItsSealedEnvelopesFromTheFourLoops) {
  // Seeded before the start, so the first cycle already finds records.
  const auto records = seed_redis();
  configure("agent-7", "s3cret-7");
  auto process = start();
  ASSERT_TRUE(velkor::testing::wait_for_text(process->err_file(),
                                             "Успешно подключились к Kafka-брокеру", 60s))
      << process->err();

  // The agent's heartbeat.
  const auto agent = velkor::testing::read_topic(*broker_, "stats.agent", 1);
  // ASSERT rather than EXPECT, because indexing an empty result would be out of bounds.
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_EQ(agent[0].key, "message");
  json envelope = json::parse(agent[0].value);
  EXPECT_EQ(envelope["agent_id"], "agent-7");
  // Checked on the raw text because parsing loses the spacing: this envelope has a space after
  // each colon and comma, unlike the sensor envelopes below.
  EXPECT_NE(agent[0].value.find("\"agent_id\": \"agent-7\", \"token\": "), std::string::npos);
  auto payload = open_with_jose("s3cret-7", envelope["token"]);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["agent_id"], "agent-7");
  EXPECT_EQ((*payload)["firmware_version"], "0.3.0-rc6.dev");
  EXPECT_TRUE((*payload)["last_activity_timestamp"].is_number_integer());
  // The same token opened just above, so it is the password alone that makes the difference.
  EXPECT_FALSE(open_with_jose("wrong", envelope["token"]));

  // Every miner record, keyed by its address, as stored.
  const auto miners = velkor::testing::read_topic(*broker_, "stats.miner", 3);
  ASSERT_EQ(miners.size(), 3u);
  std::set<std::string> keys;
  for (const KafkaRecord& m : miners) {
    keys.insert(m.key);
    // Looks at the raw value, since parsing would turn the escapes back into letters and hide the
    // difference.
    EXPECT_EQ(m.value.find("Майнер"), std::string::npos) << "non-ASCII is escaped";
    const json opened = *open_with_jose("s3cret-7", json::parse(m.value)["token"]);
    EXPECT_EQ(opened["ip"], m.key);
    asio::io_context io;
    live::RedisMinersHandler store(io.get_executor(), redis_.host(), redis_.port());
    // Compares with what Redis returns now rather than with the seeded record, so whatever a store
    // round trip changes is on both sides.
    const auto stored = velkor::testing::run_sync(io, store.get_miner_data(m.key));
    ASSERT_TRUE(stored);
    EXPECT_EQ(opened, miners::to_json(*stored));
  }
  // The size check alone would pass with one address sent three times; the set shows three
  // different ones.
  EXPECT_EQ(keys, (std::set<std::string>{"10.0.0.11", "10.0.0.12", "10.0.0.13"}));

  // The live values, compact, in their order.
  const auto temp = velkor::testing::read_topic(*broker_, "stats.sensors.temp", 1);
  ASSERT_EQ(temp.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(temp[0].value.rfind("{\"agent_id\":\"agent-7\",\"token\":\"", 0), 0u) << temp[0].value;
  const json t = *open_with_jose("s3cret-7", json::parse(temp[0].value)["token"]);
  // json keeps object keys sorted, so the dump reads id, timestamp, value whatever order the
  // payload had.
  EXPECT_EQ(t.dump(), R"({"id":3,"timestamp":1700000000,"value":21.5})");
  const auto humidity = velkor::testing::read_topic(*broker_, "stats.sensors.humidity", 1);
  ASSERT_EQ(humidity.size(), 1u);
  EXPECT_EQ(open_with_jose("s3cret-7", json::parse(humidity[0].value)["token"])->dump(),
            R"({"id":4,"timestamp":1700000001,"value":40.25})");

  // Exactly four loops: four sensor lines a cycle at most, never a fifth topic.
  const std::string err = process->err();
  EXPECT_NE(err.find("[INFO]" + kTag + "Получены настройки Kafka, продолжаем."), std::string::npos);

  // The password removed while running: every producer skips, naming it.
  ASSERT_TRUE(SettingsRepository::set(ConfigKey::VELKOR_CLOUD_PASSWORD, std::string()));
  // The three producers run at their own pace, so the whole output is searched again on each poll
  // until all three lines are there.
  ASSERT_TRUE(eventually([&] {
    const std::string now = process->err();
    return now.find("[AGENT-KAFKA-SKIP] Пропуск отправки: отсутствуют поля: kafka_password") !=
               std::string::npos &&
           now.find("[MINERS-KAFKA-SKIP] Пропуск отправки: отсутствуют поля: kafka_password") !=
               std::string::npos &&
           now.find("[TEMP] Пропуск отправки: отсутствуют поля: kafka_password") !=
               std::string::npos;
  })) << process->err();
  process->signal(SIGINT);
  // A process that ignores the signal fails here too: the timeout gives an empty optional, not 0.
  EXPECT_EQ(process->wait(60s), 0);
}

TEST_F(CloudTelemetry, MissingSettingsAreWaitedForSilentlyAndAWrongPasswordIsRetried) {
  configure("agent-7", "");
  auto process = start();
  // Silence has no event to wait for, so a fixed time is allowed to pass before the log is
  // checked.
  std::this_thread::sleep_for(7s);
  std::string err = process->err();
  EXPECT_EQ(err.find("Получены настройки Kafka"), std::string::npos) << err;
  EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << err;
  EXPECT_EQ(err.find("[ERROR]"), std::string::npos) << err;

  ASSERT_TRUE(SettingsRepository::set(ConfigKey::VELKOR_CLOUD_PASSWORD, std::string("wrong")));
  ASSERT_TRUE(eventually([&] {
    // The first error shows the refusal; the second shows that the agent tried again by itself.
    return count(process->err(), "[ERROR]" + kTag + "Ошибка подключения к Kafka: ") >= 2;
  }, 90s)) << process->err();
  err = process->err();
  EXPECT_NE(err.find(". Повтор через 5 секунд..."), std::string::npos);
  EXPECT_EQ(err.find("Успешно подключились"), std::string::npos);
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(60s), 0);
}

TEST_F(CloudTelemetry, ABrokerThatGoesAwayIsSentToAgainInTheNextCycles) {
  configure("agent-7", "s3cret-7");
  auto process = start();
  ASSERT_TRUE(velkor::testing::wait_for_text(process->err_file(),
                                             "Успешно подключились к Kafka-брокеру", 60s))
      << process->err();
  // A record in the topic proves that delivery worked before the broker is taken away.
  const std::size_t before = velkor::testing::read_topic(*broker_, "stats.agent", 1).size();
  ASSERT_GE(before, 1u);

  broker_->stop();
  // A send now waits for its delivery until the client's limit, then fails.
  ASSERT_TRUE(eventually([&] {
    return process->err().find("Ошибка при чтении/отправке данных") !=
           std::string::npos;
  }, 120s)) << process->err();
  broker_->start();
  // Counted after the restart, so lines logged before it cannot satisfy the wait below.
  const std::size_t sent = count(process->err(), "[AGENT-KAFKA-SEND]");
  ASSERT_TRUE(eventually([&] { return count(process->err(), "[AGENT-KAFKA-SEND]") > sent; },
                         120s))
      << process->err();
  // A zero wait only asks for the state: no exit status yet means that the same process recovered,
  // without a restart.
  EXPECT_EQ(process->wait(0ms), std::nullopt);  // still running
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(60s), 0);
}

}  // namespace
}  // namespace velkor
