// The statistics series of the field equipment: one row per value a device
// reports on a state topic, appended by the equipment collectors and read
// back by the API. Five series per frequency changer (current, fault code,
// frequency, mode, power), five per PID controller (loop on/off, target
// temperature, the three coefficients) and one for the electricity meters
// (the reading as received, times the meter's ratio, and the ratio).
//
// Rows are never changed; they go only with their device (CASCADE), and a
// row for a device that does not exist is refused (foreign key). The mode
// and loop on/off series keep whole numbers: a value's fraction is cut
// toward zero (3.9 is kept as 3, -2.7 as -2).
//
// Rows are handed out as JSON objects of column name to value, "timestamp"
// the stored local date-time text. "Latest" means last inserted (highest
// id), not the greatest timestamp; it is one seek on the device column's
// index. Every failure is raised as std::runtime_error whose text is the
// operation's lead-in followed by SQLite's text: for the device series
// "Ошибка при создании {Table}: ", "[handle_cache]: Ошибка при получении
// данных из {Table}: " and "Ошибка при получении данных списка в {Table}: "
// ({Table} as "Stats_Frequency_Changers_Mode").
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

namespace velkor::db {

enum class EquipmentSeries {
  kFrequencyChangersCurrent,
  kFrequencyChangersError,
  kFrequencyChangersFrequency,
  kFrequencyChangersMode,  // whole numbers
  kFrequencyChangersPower,
  kPidControllersDifferentialCoefficient,
  kPidControllersEnabled,  // whole numbers
  kPidControllersIntegralCoefficient,
  kPidControllersProportionalCoefficient,
  kPidControllersTemperature,
};

// Device key: "frequency_changer_id" or "pid_controller_id".
template <EquipmentSeries S>
class EquipmentSeriesRepository {
 public:
  static std::int64_t create(const std::string& topic, std::int64_t device_id, double value);
  // {device key, "value", "timestamp"} of the device's last inserted row, or
  // nothing when it has none.
  static std::optional<nlohmann::json> get_latest_data(std::int64_t device_id);
  // The same for a key taken from a record: anything but a whole number
  // (null included) fails with the get_latest_data text.
  static std::optional<nlohmann::json> get_latest_data(const nlohmann::json& device_id);
  // {"timestamp", "value"} of the device's rows with start <= timestamp <=
  // end, in time order (equal times in insertion order).
  static std::vector<nlohmann::json> list_data(std::int64_t device_id, clock::TimePoint start,
                                               clock::TimePoint end);
  // The rows of list_data one at a time (timestamp text, value), for windows
  // too long to hold. Failures carry the list_data text.
  static void visit_data(std::int64_t device_id, clock::TimePoint start, clock::TimePoint end,
                         const std::function<void(std::string_view, double)>& visit);
  // SQLite's plan for get_latest_data, one step per line (diagnostics).
  static std::string latest_data_plan();
};

using FrequencyChangersCurrentStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersCurrent>;
using FrequencyChangersErrorStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersError>;
using FrequencyChangersFrequencyStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersFrequency>;
using FrequencyChangersModeStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersMode>;
using FrequencyChangersPowerStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersPower>;
using PidControllersDifferentialCoefficientStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kPidControllersDifferentialCoefficient>;
using PidControllersEnabledStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kPidControllersEnabled>;
using PidControllersIntegralCoefficientStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kPidControllersIntegralCoefficient>;
using PidControllersProportionalCoefficientStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kPidControllersProportionalCoefficient>;
using PidControllersTemperatureStatsRepository =
    EquipmentSeriesRepository<EquipmentSeries::kPidControllersTemperature>;

// The meter readings. Failure texts: "Ошибка при создании записи в
// stats_elmeter: ", "Ошибка при получении последних данных из stats_elmeter: ",
// "Ошибка при получении данных списка из stats_elmeter: ".
class ElmetersStatsRepository {
 public:
  static std::int64_t create(const std::string& topic, std::int64_t id_elmeter,
                             double original_value, double transformed_value,
                             double transformation_ratio);
  // {"elmeter_id", "original_value", "transformed_value",
  // "transformation_ratio", "timestamp"} of the meter's last inserted row.
  static std::optional<nlohmann::json> get_latest_data(std::int64_t id_elmeter);
  // {"timestamp", "original_value", "transformed_value"} of the meter's rows
  // with start <= timestamp <= end, in time order.
  static std::vector<nlohmann::json> list_data(std::int64_t id_elmeter, clock::TimePoint start,
                                               clock::TimePoint end);
  // The rows of list_data one at a time (timestamp text, transformed value).
  static void visit_data(std::int64_t id_elmeter, clock::TimePoint start, clock::TimePoint end,
                         const std::function<void(std::string_view, double)>& visit);
};

extern template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersCurrent>;
extern template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersError>;
extern template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersFrequency>;
extern template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersMode>;
extern template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersPower>;
extern template class EquipmentSeriesRepository<
    EquipmentSeries::kPidControllersDifferentialCoefficient>;
extern template class EquipmentSeriesRepository<EquipmentSeries::kPidControllersEnabled>;
extern template class EquipmentSeriesRepository<
    EquipmentSeries::kPidControllersIntegralCoefficient>;
extern template class EquipmentSeriesRepository<
    EquipmentSeries::kPidControllersProportionalCoefficient>;
extern template class EquipmentSeriesRepository<EquipmentSeries::kPidControllersTemperature>;

}  // namespace velkor::db
