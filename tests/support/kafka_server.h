// Test support: a real Apache Kafka 4.3.1 broker (scripts/kafka-broker, KRaft,
// one node, on Java 17) on free loopback ports. Clients log in on its
// SASL_PLAINTEXT listener with SCRAM-SHA-256 as the user created when its
// storage was formatted. stop() kills it like a crash; start() brings it back
// on the same ports with the same data (see ServerProcess). A broker starts in
// seconds: share one per test suite where the tests allow it.
//
// read_topic() reads a topic back with Kafka's own console consumer from the
// same jars: a client we did not write. Not thread-safe; use from the test's
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace velkor::testing {

class KafkaServer : public ServerProcess {
 public:
  // Formats a fresh storage with the SCRAM-SHA-256 user, starts the broker
  // and waits until it has started.
  explicit KafkaServer(std::string user = "velkor-agent", std::string password = "");

  // "127.0.0.1:<port>" of the SASL_PLAINTEXT listener.
  std::string bootstrap() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // Kafka client settings (console tools) logging in as user().
  std::filesystem::path client_properties() const;

 protected:
  std::vector<std::string> command() override;
  bool ready() const override;
  std::chrono::milliseconds start_timeout() const override;

 private:
  std::string user_;
  std::string password_;
  std::uint16_t controller_port_ = 0;
  std::uint16_t internal_port_ = 0;
  std::size_t starts_seen_ = 0;  // "started" lines in the log before this start
};

// The folder of the Kafka jars: VELKOR_KAFKA_LIBS, or the install step's cache.
std::string kafka_libs();

struct KafkaRecord {
  std::string key;
  std::string value;
  bool operator==(const KafkaRecord&) const = default;
};

// Reads `topic` from its beginning until `count` records have come or
// `timeout` has passed, with Kafka's console consumer logged in as the
// broker's user. Keys and values must hold no tab or line break. Throws when
// the consumer fails for another reason than the time limit.
std::vector<KafkaRecord> read_topic(const KafkaServer& broker, const std::string& topic,
                                    std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace velkor::testing
