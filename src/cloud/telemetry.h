// The cloud telemetry: topic producers that each read a kind of data, seal
// every item for the cloud and send it to a Kafka topic of their own, in a
// loop with a pause; and the process that connects once and runs them all.
//
// A producer kind registers itself with VELKOR_KAFKA_PRODUCER in a file of
// its own under cloud/producers/; discover_producers() builds one of each,
// so a new topic is one new file there.
//
// Threading: every producer's run() is a task of the process's one event
// loop; they share the one client and nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/kafka_client.h"
#include "core/asio.h"
#include "log/logger.h"

namespace velkor::cloud {

class BaseKafkaProducer {
 public:
  virtual ~BaseKafkaProducer() = default;
  virtual std::string topic() const = 0;
  // The producer's loop; catches its own failures and never returns.
  virtual awaitable<void> run(KafkaProducerClient& client) = 0;
};

using ProducerFactory = std::function<std::unique_ptr<BaseKafkaProducer>()>;
bool register_producer_kind(std::string module, ProducerFactory make);
// One producer of every registered kind, in the order of their module names.
std::vector<std::unique_ptr<BaseKafkaProducer>> discover_producers();

// The cloud user and password as read at the start of a cycle.
struct CloudCredentials {
  std::string user;
  std::string password;
};
CloudCredentials read_credentials();

// The message value around a token, in the topics' three JSON spellings:
// blanks after ',' and ':' with non-ASCII escaped (miners), the same with
// UTF-8 kept (agent), compact with non-ASCII escaped (sensors).
enum class EnvelopeStyle { kSpacedAscii, kSpacedUtf8, kCompactAscii };
std::string envelope(const std::string& agent_id, const std::string& token, EnvelopeStyle style);

// The pauses after each cycle: 60, 180 and 300 s unless the internal
// environment variables VELKOR_KAFKA_AGENT_PAUSE, VELKOR_KAFKA_MINERS_PAUSE
// and VELKOR_KAFKA_SENSORS_PAUSE (seconds, for tests and demos) say otherwise.
std::chrono::milliseconds agent_pause();
std::chrono::milliseconds miners_pause();
std::chrono::milliseconds sensors_pause();

// The process: waits for the three cloud settings, connects, runs every
// producer until one fails. Returns the exit status.
int run_kafka_producer_collector();

}  // namespace velkor::cloud

#define VELKOR_KAFKA_PRODUCER(module, Class)                                    \
  namespace {                                                                   \
  [[maybe_unused]] const bool velkor_registered_##Class =                       \
      ::velkor::cloud::register_producer_kind(module, [] {                      \
        return std::unique_ptr<::velkor::cloud::BaseKafkaProducer>(new Class()); \
      });                                                                       \
  }
