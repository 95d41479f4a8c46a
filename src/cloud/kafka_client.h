// One Kafka producer client (librdkafka) to the cloud's cluster over
// SASL_PLAINTEXT with SCRAM-SHA-256. Creating it connects to nothing: the
// library connects lazily, so connect() asks the cluster for its metadata
// within a time limit to learn whether the cluster answers and accepts the
// login. send() completes when the message's delivery report has come.
//
// Threading: one client is shared by the telemetry producers of one event
// loop; send() may be awaited from any executor, many at once. A thread of
// the client's own serves the library's callbacks and hands each delivery
// report to the executor its send() was awaited on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/asio.h"

struct rd_kafka_s;

namespace velkor::cloud {

class KafkaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct KafkaSettings {
  std::string bootstrap;  // "host:port"
  std::string user;
  std::string password;
};

class KafkaProducerClient {
 public:
  // How long a message may wait for its delivery; a cluster that is away
  // fails the send after this instead of holding the producer's cycle.
  static constexpr std::chrono::seconds kDeliveryLimit{30};

  // Throws KafkaError when the library refuses the configuration.
  explicit KafkaProducerClient(const KafkaSettings& settings);
  ~KafkaProducerClient();  // waits briefly for messages in flight, then stops
  KafkaProducerClient(const KafkaProducerClient&) = delete;
  KafkaProducerClient& operator=(const KafkaProducerClient&) = delete;

  // Asks the cluster for its metadata; throws KafkaError with the reason
  // (the login refused, the cluster unreachable) when no answer comes within
  // `limit`. Blocks the calling thread.
  void connect(std::chrono::milliseconds limit);

  // Sends one message; completes once the cluster has acknowledged it, or
  // throws KafkaError with the delivery report's reason.
  awaitable<void> send(std::string topic, std::string key, std::string value);

  // The library's version text ("2.16.0").
  static std::string library_version();

 private:
  struct Deleter {
    void operator()(rd_kafka_s* handle) const;
  };

  void serve();
  void note_error(const std::string& text);

  std::unique_ptr<rd_kafka_s, Deleter> handle_;
  std::mutex error_mutex_;
  std::string last_error_;  // the latest error the library reported
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

}  // namespace velkor::cloud
