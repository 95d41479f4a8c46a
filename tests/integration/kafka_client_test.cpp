// Our static librdkafka against a real Kafka 4.3.1 broker: SCRAM-SHA-256 login
// on SASL_PLAINTEXT, keyed delivery read back by Kafka's own console consumer,
// a refused login, and delivery that resumes after the broker crashed and came
// back. One broker serves the whole suite.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/kafka_server.h"
#include "support/process.h"

namespace velkor::testing {
namespace {

struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
using KafkaHandle = std::unique_ptr<rd_kafka_t, KafkaDeleter>;

struct Delivery {
  std::string key;
  rd_kafka_resp_err_t err;
};

// What the callbacks saw; librdkafka calls them from rd_kafka_poll/flush on
// the test's thread, the error callback possibly from its own threads.
struct Reports {
  std::mutex mutex;
  std::vector<Delivery> deliveries;
  std::vector<rd_kafka_resp_err_t> errors;
};

class Producer {
 public:
  Producer(const std::string& bootstrap, const std::string& user, const std::string& password) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    const std::vector<std::pair<std::string, std::string>> settings{
        {"bootstrap.servers", bootstrap},
        {"security.protocol", "SASL_PLAINTEXT"},
        {"sasl.mechanisms", "SCRAM-SHA-256"},
        {"sasl.username", user},
        {"sasl.password", password},
        {"acks", "all"},
        {"enable.idempotence", "true"},
        // Long enough to outlive a broker restart.
        {"message.timeout.ms", "120000"},
        {"reconnect.backoff.max.ms", "1000"}};
    char err[512];
    for (const auto& [name, value] : settings)
      if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), err, sizeof err) !=
          RD_KAFKA_CONF_OK)
        throw std::runtime_error(name + ": " + err);
    rd_kafka_conf_set_opaque(conf, &reports_);
    rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
      auto* reports = static_cast<Reports*>(opaque);
      std::lock_guard lock(reports->mutex);
      reports->deliveries.push_back(
          {std::string(static_cast<const char*>(m->key), m->key_len), m->err});
    });
    rd_kafka_conf_set_error_cb(conf, [](rd_kafka_t*, int err, const char*, void* opaque) {
      auto* reports = static_cast<Reports*>(opaque);
      std::lock_guard lock(reports->mutex);
      reports->errors.push_back(static_cast<rd_kafka_resp_err_t>(err));
    });
    rk_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err));
    if (!rk_) {
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(std::string("rd_kafka_new: ") + err);
    }
  }

  // rd_kafka_new succeeds with the broker down or the login refused; a
  // metadata request within a time limit tells whether we are in.
  rd_kafka_resp_err_t metadata(int timeout_ms) {
    const rd_kafka_metadata_t* md = nullptr;
    const rd_kafka_resp_err_t err = rd_kafka_metadata(rk_.get(), 1, nullptr, &md, timeout_ms);
    if (md) rd_kafka_metadata_destroy(md);
    return err;
  }

  rd_kafka_resp_err_t produce(const std::string& topic, const std::string& key,
                              const std::string& value) {
    return rd_kafka_producev(
        rk_.get(), RD_KAFKA_V_TOPIC(topic.c_str()),
        RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
  }

  // Names of the topics the broker knows, or nothing if it cannot be asked.
  std::optional<std::vector<std::string>> topic_names(int timeout_ms) {
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(rk_.get(), 1, nullptr, &md, timeout_ms) != RD_KAFKA_RESP_ERR_NO_ERROR)
      return std::nullopt;
    std::vector<std::string> names;
    for (int i = 0; i < md->topic_cnt; ++i) names.push_back(md->topics[i].topic);
    rd_kafka_metadata_destroy(md);
    return names;
  }

  // Waits (bounded) until every queued message has its delivery report.
  void flush(int timeout_ms) { rd_kafka_flush(rk_.get(), timeout_ms); }
  void poll(int timeout_ms) { rd_kafka_poll(rk_.get(), timeout_ms); }

  std::vector<Delivery> deliveries() {
    std::lock_guard lock(reports_.mutex);
    return reports_.deliveries;
  }
  std::vector<rd_kafka_resp_err_t> errors() {
    std::lock_guard lock(reports_.mutex);
    return reports_.errors;
  }

 private:
  Reports reports_;
  KafkaHandle rk_;  // destroyed first: it may still call back into reports_
};

class KafkaClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = std::make_unique<KafkaServer>("velkor-agent"); }
  static void TearDownTestSuite() { broker_.reset(); }

  static std::unique_ptr<KafkaServer> broker_;
};

std::unique_ptr<KafkaServer> KafkaClientTest::broker_;

TEST(KafkaLibraryTest, LinkedLibrdkafkaIsRecentEnoughForScramWithKafka4) {
  // 2.6.1 fixed the SCRAM client-final message that Kafka 4 brokers refuse.
  EXPECT_GE(rd_kafka_version(), 0x020601ff) << rd_kafka_version_str();
  // The library we run is the one we compiled against, linked in rather than
  // loaded from a shared librdkafka of the system's.
  EXPECT_EQ(rd_kafka_version(), RD_KAFKA_VERSION);
  EXPECT_EQ(read_file("/proc/self/maps").find("librdkafka"), std::string::npos);
}

TEST_F(KafkaClientTest, LogsInWithScramAndDeliversKeyedMessagesInOrder) {
  Producer producer(broker_->bootstrap(), broker_->user(), broker_->password());
  ASSERT_EQ(producer.metadata(30000), RD_KAFKA_RESP_ERR_NO_ERROR);

  const std::string topic = "telemetry-delivery";
  std::vector<KafkaRecord> sent;
  for (int i = 0; i < 20; ++i)
    sent.push_back({"miner-" + std::to_string(i % 3), "reading " + std::to_string(i)});
  for (const auto& r : sent) ASSERT_EQ(producer.produce(topic, r.key, r.value), 0);
  producer.flush(60000);

  const auto deliveries = producer.deliveries();
  ASSERT_EQ(deliveries.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(deliveries[i].key, sent[i].key);
    EXPECT_EQ(deliveries[i].err, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(deliveries[i].err);
  }
  // One partition: the console consumer sees them in the order sent.
  EXPECT_EQ(read_topic(*broker_, topic, sent.size()), sent);
}

TEST_F(KafkaClientTest, RefusesWrongCredentials) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
  };
  const std::vector<Case> cases{
      {"wrong password", broker_->user(), broker_->password() + "x"},
      {"unknown user", "intruder", broker_->password()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Producer producer(broker_->bootstrap(), c.user, c.password);
    EXPECT_NE(producer.metadata(10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    // The refusal is reported as a failed authentication, not as a broker
    // that cannot be reached.
    producer.poll(100);
    const auto errors = producer.errors();
    EXPECT_NE(std::find(errors.begin(), errors.end(), RD_KAFKA_RESP_ERR__AUTHENTICATION),
              errors.end());
    // Nothing produced under a refused login reaches the topic.
    ASSERT_EQ(producer.produce("telemetry-refused", "k", "v"), 0);
  }
  // A refused client could not even create the topic it wrote to.
  Producer admitted(broker_->bootstrap(), broker_->user(), broker_->password());
  const auto topics = admitted.topic_names(30000);
  ASSERT_TRUE(topics.has_value());
  EXPECT_EQ(std::find(topics->begin(), topics->end(), "telemetry-refused"), topics->end());
}

TEST_F(KafkaClientTest, DeliveryResumesAfterTheBrokerCrashedAndCameBack) {
  Producer producer(broker_->bootstrap(), broker_->user(), broker_->password());
  ASSERT_EQ(producer.metadata(30000), RD_KAFKA_RESP_ERR_NO_ERROR);
  const std::string topic = "telemetry-restart";
  ASSERT_EQ(producer.produce(topic, "before", "1"), 0);
  producer.flush(60000);
  ASSERT_EQ(producer.deliveries().size(), 1u);
  ASSERT_EQ(producer.deliveries()[0].err, RD_KAFKA_RESP_ERR_NO_ERROR);

  broker_->stop();
  // Queued while the broker is down; delivered once it is back.
  ASSERT_EQ(producer.produce(topic, "during", "2"), 0);
  producer.poll(500);
  broker_->start();
  ASSERT_EQ(producer.produce(topic, "after", "3"), 0);
  producer.flush(110000);

  const auto deliveries = producer.deliveries();
  ASSERT_EQ(deliveries.size(), 3u);
  for (const auto& d : deliveries)
    EXPECT_EQ(d.err, RD_KAFKA_RESP_ERR_NO_ERROR) << d.key << ": " << rd_kafka_err2str(d.err);
  // The record from before the crash survived it, and nothing was doubled.
  const std::vector<KafkaRecord> expected{{"before", "1"}, {"during", "2"}, {"after", "3"}};
  EXPECT_EQ(read_topic(*broker_, topic, expected.size()), expected);
}

}  // namespace
}  // namespace velkor::testing
