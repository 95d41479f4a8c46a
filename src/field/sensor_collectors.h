// The collectors of the site's environment sensors. Each sensor publishes its
// reading as a plain number on a topic of its own; the collector of its kind
// finds the sensor by the exact topic and stores the reading in its series.
//
// Two families:
// - electrical (current, power, voltage): a module switch each; the reading
//   is multiplied by the sensor's coefficient (never below 1) and stored with
//   it and the product; failures are written to the error stream only, never
//   to the agent's log, and the message is dropped;
// - climate (temperature, humidity): the reading is stored unchanged, one
//   line is printed per stored reading and the reading becomes the sensor's
//   live value in Redis; failures to store the reading are thrown to the
//   subscriber, which logs them. The live value is written behind the feed
//   (only a sensor's latest reading matters there), so a busy feed is not
//   held to one Redis round trip per reading; its failures go to the
//   collector's failure log.
//
// Each collector reads its sensors (enabled, with a topic) once, when it is
// built; later changes take effect when the agent starts again.
//
// A payload is a reading when it is a decimal number, blanks around it
// allowed: sign, digits with or without a point (5, 5., .5), an exponent,
// single underscores between digits. Infinite and not-a-number values are
// not readings: a series row cannot hold them and a chart cannot show them.
//
// Threading: built on one thread, then handle() on one thread at a time
// (the MQTT network thread); database and Redis calls block.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/sensors_repository.h"
#include "field/mqtt_collector.h"
#include "live/sensors_live.h"

namespace velkor::field {

// A payload that is not a reading; the text says why.
class ReadingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The reading a payload holds. Throws ReadingError.
double parse_reading(std::string_view payload);

// Where the collectors write besides the database; the standard streams
// unless a test gives its own.
struct CollectorStreams {
  std::ostream* out = nullptr;  // printed lines of the climate collectors
  std::ostream* err = nullptr;  // failure lines of the electrical collectors
};

template <db::ElectricalKind K>
class ElectricalCollector : public BaseMqttCollector {
 public:
  explicit ElectricalCollector(CollectorStreams streams = {});

  const std::vector<std::string>& topics() const override { return topics_; }
  void handle(const std::string& topic, const std::string& payload) override;
  const char* name() const override;

  const std::vector<nlohmann::json>& sensors() const { return sensors_; }

 private:
  std::ostream& err_;
  std::vector<nlohmann::json> sensors_;
  std::vector<std::string> topics_;
};

class CurrentStatsCollector : public ElectricalCollector<db::ElectricalKind::kCurrent> {
 public:
  using ElectricalCollector::ElectricalCollector;
};
class PowerStatsCollector : public ElectricalCollector<db::ElectricalKind::kPower> {
 public:
  using ElectricalCollector::ElectricalCollector;
};
class VoltageStatsCollector : public ElectricalCollector<db::ElectricalKind::kVoltage> {
 public:
  using ElectricalCollector::ElectricalCollector;
};

template <db::ClimateKind K>
class ClimateCollector : public BaseMqttCollector {
 public:
  // Live values go to Redis from VELKOR_REDIS_HOST / VELKOR_REDIS_PORT.
  explicit ClimateCollector(CollectorStreams streams = {});
  ClimateCollector(live::RedisSensorsHandler live_values, CollectorStreams streams);

  const std::vector<std::string>& topics() const override { return topics_; }
  // Throws "Невалидное значение для сенсора '…': …" or "Ошибка при
  // сохранении данных сенсора '…': …"; the live value follows a stored row.
  void handle(const std::string& topic, const std::string& payload) override;
  const char* name() const override;
  void set_failure_log(std::function<void(const std::string& text)> log) override;
  // Waits until the live values of the readings handled so far are written.
  void flush_live_values() { live_values_->flush(); }

  // Each with "group_name" added (null when its group is not listed).
  const std::vector<nlohmann::json>& sensors() const { return sensors_; }

 private:
  std::ostream& out_;
  std::unique_ptr<live::SensorsLiveFeed> live_values_;
  std::vector<nlohmann::json> sensors_;
  std::vector<std::string> topics_;
};

class SensorTemperatureCollector : public ClimateCollector<db::ClimateKind::kTemperature> {
 public:
  using ClimateCollector::ClimateCollector;
};
class SensorHumidityCollector : public ClimateCollector<db::ClimateKind::kHumidity> {
 public:
  using ClimateCollector::ClimateCollector;
};

extern template class ElectricalCollector<db::ElectricalKind::kCurrent>;
extern template class ElectricalCollector<db::ElectricalKind::kPower>;
extern template class ElectricalCollector<db::ElectricalKind::kVoltage>;
extern template class ClimateCollector<db::ClimateKind::kTemperature>;
extern template class ClimateCollector<db::ClimateKind::kHumidity>;

}  // namespace velkor::field
