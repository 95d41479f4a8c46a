// The statistics series of the field sensors: one row per accepted reading,
// inserted by the collectors and read back by the readings API. Electrical
// series keep the reading as it arrived, the coefficient and their product;
// climate series keep the reading alone, under a plain sensor id that
// outlives the sensor. A `create` for an electrical sensor that does not
// exist is refused (foreign key); the climate series take any id.
//
// Rows are handed out as JSON objects of column name to value, "timestamp"
// the stored local date-time text. "Latest" means last inserted (highest
// id), not the greatest timestamp. Every failure is raised as
// std::runtime_error whose text is the operation's lead-in (fixed per series)
// followed by SQLite's text.
//
// Threading: stateless; each call uses the calling thread's connection, so
// calls block and belong on a worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "db/sensors_repository.h"

namespace velkor::db {

// Sensor key: "sensor_voltage_id", "sensor_current_id" or "sensor_power_id".
template <ElectricalKind K>
class ElectricalSeriesRepository {
 public:
  static std::int64_t create(const std::string& topic, std::int64_t sensor_id,
                             double original_value, double transformed_value,
                             std::int64_t coefficient);
  // {sensor key, "original_value", "transformed_value", "coefficient",
  // "timestamp"}, or nothing when the sensor has no row.
  static std::optional<nlohmann::json> get_latest_data(std::int64_t sensor_id);
  // {"timestamp", "original_value", "transformed_value", "coefficient"} of
  // the rows with start <= timestamp <= end, in time order (equal times in
  // insertion order).
  static std::vector<nlohmann::json> list_data(std::int64_t sensor_id, clock::TimePoint start,
                                               clock::TimePoint end);
  // The rows of list_data one at a time (timestamp text, transformed
  // value), for windows too long to hold.
  static void visit_data(std::int64_t sensor_id, clock::TimePoint start, clock::TimePoint end,
                         const std::function<void(std::string_view, double)>& visit);
};

class SensorVoltageStatsRepository : public ElectricalSeriesRepository<ElectricalKind::kVoltage> {};
class SensorCurrentStatsRepository : public ElectricalSeriesRepository<ElectricalKind::kCurrent> {};
class SensorPowerStatsRepository : public ElectricalSeriesRepository<ElectricalKind::kPower> {};

// Sensor key: "id_sensor_humidity" or "id_sensor_temperature".
template <ClimateKind K>
class ClimateSeriesRepository {
 public:
  static std::int64_t create(const std::string& topic, std::int64_t sensor_id, double value);
  // {sensor key, "value", "timestamp"}, or nothing.
  static std::optional<nlohmann::json> get_latest_data(std::int64_t sensor_id);
  // {"timestamp", "value"}, as for the electrical series.
  static std::vector<nlohmann::json> list_data(std::int64_t sensor_id, clock::TimePoint start,
                                               clock::TimePoint end);
  // The rows of list_data one at a time (timestamp text, value).
  static void visit_data(std::int64_t sensor_id, clock::TimePoint start, clock::TimePoint end,
                         const std::function<void(std::string_view, double)>& visit);
};

class SensorHumidityStatsRepository : public ClimateSeriesRepository<ClimateKind::kHumidity> {};
class SensorTemperatureStatsRepository : public ClimateSeriesRepository<ClimateKind::kTemperature> {
};

extern template class ElectricalSeriesRepository<ElectricalKind::kVoltage>;
extern template class ElectricalSeriesRepository<ElectricalKind::kCurrent>;
extern template class ElectricalSeriesRepository<ElectricalKind::kPower>;
extern template class ClimateSeriesRepository<ClimateKind::kHumidity>;
extern template class ClimateSeriesRepository<ClimateKind::kTemperature>;

}  // namespace velkor::db
