// The four telemetry producers: the agent's heartbeat ("stats.agent", every
// 60 s), every miner record ("stats.miner", every 180 s, keyed by the miner's
// address) and the live temperature and humidity values
// ("stats.sensors.temp", "stats.sensors.humidity", every 300 s). Each cycle
// reads its data and the cloud user and password, seals every item with the
// password, wraps the token in an envelope naming the user and sends it,
// waiting for each acknowledgement. A producer with the user or the password
// missing sends nothing that cycle and says which is missing: a token sealed
// with an empty password could be opened by anyone.
#pragma once

#include <string>

#include "cloud/jwe.h"
#include "cloud/telemetry.h"
#include "live/sensors_live.h"

namespace velkor::cloud {

class StatsProducerAgent : public BaseKafkaProducer {
 public:
  std::string topic() const override { return "stats.agent"; }
  awaitable<void> run(KafkaProducerClient& client) override;

 private:
  JWEUtility jwe_;
};

class StatsMinersProducer : public BaseKafkaProducer {
 public:
  std::string topic() const override { return "stats.miner"; }
  awaitable<void> run(KafkaProducerClient& client) override;

 private:
  JWEUtility jwe_;
};

// The two sensor producers differ only by kind, topic and log texts.
class SensorsProducer : public BaseKafkaProducer {
 public:
  struct Kind {
    live::SensorType type;
    const char* topic;
    const char* tag;        // "[TEMP]"
    const char* logger;     // the producer's logger
    const char* read_fail;  // the line for a failed read of the values
  };
  explicit SensorsProducer(Kind kind) : kind_(kind) {}
  std::string topic() const override { return kind_.topic; }
  awaitable<void> run(KafkaProducerClient& client) override;

 private:
  Kind kind_;
  JWEUtility jwe_;
};

class StatsTempSensorsProducer : public SensorsProducer {
 public:
  StatsTempSensorsProducer();
};

class StatsHumiditySensorsProducer : public SensorsProducer {
 public:
  StatsHumiditySensorsProducer();
};

}  // namespace velkor::cloud
