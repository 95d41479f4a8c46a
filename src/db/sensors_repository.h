// The field sensor registries: the electrical sensors (voltage, current,
// power, each with the coefficient applied to its readings) and the climate
// sensors (humidity, temperature) in groups that carry their comfort bands.
// Rows are handed out as JSON objects of column name to value ("enable" a
// boolean, "timestamp" the stored local date-time text); which columns a row
// map shows is fixed per table below.
//
// A missing row is an ordinary result (nothing, or false). Every other
// failure is raised as std::runtime_error whose text is the operation's
// lead-in ("Ошибка при создании ", "Ошибка при получении ", "Ошибка при
// получении списка ", "Ошибка при обновлении ", "Ошибка при удалении "), the
// table's name ("Sensors_Current"), ": " and SQLite's text. Deleting a group
// deletes its sensors (CASCADE); deleting an electrical sensor deletes its
// statistics rows, deleting a climate sensor leaves them.
//
// Threading: stateless; each call uses the calling thread's connection, so
// calls block and belong on a worker thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velkor::db {

enum class ElectricalKind { kVoltage, kCurrent, kPower };
enum class ClimateKind { kHumidity, kTemperature };

// Row map: "id", "enable", "name", "topic", "coefficient", "timestamp".
template <ElectricalKind K>
class ElectricalSensorRepository {
 public:
  static std::int64_t create(bool enable, const std::string& name, const std::string& topic,
                             std::int64_t coefficient);
  static std::optional<nlohmann::json> get_by_id(std::int64_t sensor_id);
  static std::vector<nlohmann::json> list_all();  // id order
  // `values`: column name to new value, any column but "id" and "timestamp".
  // True when the row exists, also when nothing changes.
  static bool update(std::int64_t sensor_id, const nlohmann::json& values);
  static bool remove(std::int64_t sensor_id);
};

class SensorVoltageRepository : public ElectricalSensorRepository<ElectricalKind::kVoltage> {};
class SensorCurrentRepository : public ElectricalSensorRepository<ElectricalKind::kCurrent> {};
class SensorPowerRepository : public ElectricalSensorRepository<ElectricalKind::kPower> {};

// Row map: "id", "name", then the success minimum and maximum and the
// warning minimum and maximum ("success_humidity_min" ... or
// "success_temp_min" ...).
template <ClimateKind K>
class SensorGroupsRepository {
 public:
  static std::int64_t create(const std::string& name, double success_min, double success_max,
                             double warning_min, double warning_max);
  static std::optional<nlohmann::json> get_by_id(std::int64_t group_id);
  static std::vector<nlohmann::json> list_all();
  static bool update(std::int64_t group_id, const nlohmann::json& values);
  // Its sensors go with it.
  static bool remove(std::int64_t group_id);
};

class SensorHumidityGroupsRepository : public SensorGroupsRepository<ClimateKind::kHumidity> {};
class SensorTemperatureGroupsRepository : public SensorGroupsRepository<ClimateKind::kTemperature> {
};

// Row map: "id", "enable", "group_id", "name", "topic" (and "unit" for
// temperature). A sensor can neither be created in nor moved ("group_id")
// to a group that does not exist.
template <ClimateKind K>
class ClimateSensorRepository {
 public:
  static std::optional<nlohmann::json> get_by_id(std::int64_t sensor_id);
  static std::vector<nlohmann::json> list_all();
  static bool update(std::int64_t sensor_id, const nlohmann::json& values);
  static bool remove(std::int64_t sensor_id);
};

class SensorHumidityRepository : public ClimateSensorRepository<ClimateKind::kHumidity> {
 public:
  static std::int64_t create(bool enable, std::int64_t group_id, const std::string& name,
                             const std::string& topic);
};

class SensorTemperatureRepository : public ClimateSensorRepository<ClimateKind::kTemperature> {
 public:
  // `unit`: "C" or "F"; anything else is refused by the table.
  static std::int64_t create(bool enable, std::int64_t group_id, const std::string& name,
                             const std::string& topic, const std::string& unit);
};

extern template class ElectricalSensorRepository<ElectricalKind::kVoltage>;
extern template class ElectricalSensorRepository<ElectricalKind::kCurrent>;
extern template class ElectricalSensorRepository<ElectricalKind::kPower>;
extern template class SensorGroupsRepository<ClimateKind::kHumidity>;
extern template class SensorGroupsRepository<ClimateKind::kTemperature>;
extern template class ClimateSensorRepository<ClimateKind::kHumidity>;
extern template class ClimateSensorRepository<ClimateKind::kTemperature>;

}  // namespace velkor::db
