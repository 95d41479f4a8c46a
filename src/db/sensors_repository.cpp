/*
 * Serves the sensor and sensor group registries by forwarding each call to a table object chosen
 * by the template argument. Three selector functions, electrical(), groups() and climate(), hold
 * the definitions, each with its typed columns and the columns of a row map. Creation passes
 * values by position and so depends on the column order in those definitions, while updates pass a
 * JSON object keyed by column name. The objects are built on first use and shared by all threads.
 */
#include "db/sensors_repository.h"

#include <array>

#include "db/registry_table.h"

namespace velkor::db {
namespace {

using nlohmann::json;
using K = ColumnKind;

const RegistryTable& electrical(ElectricalKind kind) {
  auto def = [](const char* label, const char* table) {
    // The first list gives the columns that take a value, in the order create() supplies them. The
    // second gives the keys of a row map and adds "id" and "timestamp", which callers do not set.
    return RegistryDef{label,
                       table,
                       {{"name", K::kText},
                        {"enable", K::kBoolean},
                        {"topic", K::kText},
                        {"coefficient", K::kInteger}},
                       {"id", "enable", "name", "topic", "coefficient", "timestamp"}};
  };
  static const RegistryTable voltage(def("Sensors_Voltage", "sensors_voltage"));
  static const RegistryTable current(def("Sensors_Current", "sensors_current"));
  static const RegistryTable power(def("Sensors_Power", "sensors_power"));
  // Power is handled after the switch, so the function returns for each kind and a new enumerator
  // can still draw a compiler warning.
  switch (kind) {
    case ElectricalKind::kVoltage:
      return voltage;
    case ElectricalKind::kCurrent:
      return current;
    case ElectricalKind::kPower:
      break;
  }
  return power;
}

const RegistryTable& groups(ClimateKind kind) {
  // The bounds: success minimum and maximum, warning minimum and maximum.
  auto def = [](const char* label, const char* table, std::array<const char*, 4> b) {
    // The four names in b serve twice, as typed columns and as row map keys, so both lists stay in
    // step. Their order is also the order of the bounds in SensorGroupsRepository::create.
    return RegistryDef{label,
                       table,
                       {{"name", K::kText},
                        {b[0], K::kReal},
                        {b[1], K::kReal},
                        {b[2], K::kReal},
                        {b[3], K::kReal}},
                       {"id", "name", b[0], b[1], b[2], b[3]}};
  };
  static const RegistryTable humidity(def("Sensors_Humidity_Groups", "sensors_humidity_groups",
                                          {"success_humidity_min", "success_humidity_max",
                                           "warning_humidity_min", "warning_humidity_max"}));
  static const RegistryTable temperature(
      def("Sensors_Temperature_Groups", "sensors_temperature_groups",
          {"success_temp_min", "success_temp_max", "warning_temp_min", "warning_temp_max"}));
  return kind == ClimateKind::kHumidity ? humidity : temperature;
}

// The last two strings name the statistics table of the series and its sensor key column. They
// repeat names used in sensor_stats_repository.cpp and have to change together with them. The
// electrical definitions leave both out.
const RegistryTable& climate(ClimateKind kind) {
  static const RegistryTable humidity(RegistryDef{
      "Sensors_Humidity",
      "sensors_humidity",
      {{"enable", K::kBoolean}, {"group_id", K::kInteger}, {"name", K::kText}, {"topic", K::kText}},
      {"id", "enable", "group_id", "name", "topic"},
      "stats_sensor_humidity",
      "id_sensor_humidity"});
  static const RegistryTable temperature(
      RegistryDef{"Sensors_Temperature",
                  "sensors_temperature",
                  {{"enable", K::kBoolean},
                   {"group_id", K::kInteger},
                   {"name", K::kText},
                   {"topic", K::kText},
                   {"unit", K::kText}},
                  {"id", "enable", "group_id", "name", "topic", "unit"},
                  "stats_sensor_temperature",
                  "id_sensor_temperature"});
  return kind == ClimateKind::kHumidity ? humidity : temperature;
}

// Statement::bind has no branch for bool, so a flag travels as the integer 1 or 0.
Value flag(bool b) {
  return std::int64_t{b ? 1 : 0};
}

}  // namespace

template <ElectricalKind E>
std::int64_t ElectricalSensorRepository<E>::create(bool enable, const std::string& name,
                                                   const std::string& topic,
                                                   std::int64_t coefficient) {
  // The order differs from the parameters: name comes before enable, as in the definition.
  // create(true, "L1", "t/1", 10) thus stores name "L1", enable 1, topic "t/1" and coefficient 10;
  // following the parameter order would put the flag into the name column.
  return electrical(E).create({name, flag(enable), topic, coefficient});
}
template <ElectricalKind E>
std::optional<json> ElectricalSensorRepository<E>::get_by_id(std::int64_t sensor_id) {
  return electrical(E).get_by_id(sensor_id);
}
template <ElectricalKind E>
std::vector<json> ElectricalSensorRepository<E>::list_all() {
  return electrical(E).list_all();
}
template <ElectricalKind E>
bool ElectricalSensorRepository<E>::update(std::int64_t sensor_id, const json& values) {
  return electrical(E).update(sensor_id, values);
}
template <ElectricalKind E>
bool ElectricalSensorRepository<E>::remove(std::int64_t sensor_id) {
  return electrical(E).remove(sensor_id);
}

template <ClimateKind C>
std::int64_t SensorGroupsRepository<C>::create(const std::string& name, double success_min,
                                               double success_max, double warning_min,
                                               double warning_max) {
  // With bounds 40, 60, 30, 70 a humidity group gets success 40 to 60 and warning 30 to 70.
  // Nothing here checks that a minimum lies below its maximum.
  return groups(C).create({name, success_min, success_max, warning_min, warning_max});
}
template <ClimateKind C>
std::optional<json> SensorGroupsRepository<C>::get_by_id(std::int64_t group_id) {
  return groups(C).get_by_id(group_id);
}
template <ClimateKind C>
std::vector<json> SensorGroupsRepository<C>::list_all() {
  return groups(C).list_all();
}
template <ClimateKind C>
bool SensorGroupsRepository<C>::update(std::int64_t group_id, const json& values) {
  return groups(C).update(group_id, values);
}
template <ClimateKind C>
bool SensorGroupsRepository<C>::remove(std::int64_t group_id) {
  // The cascade to the group's sensors works only because each Connection switches foreign keys
  // on; SQLite leaves them off by default.
  return groups(C).remove(group_id);
}

template <ClimateKind C>
std::optional<json> ClimateSensorRepository<C>::get_by_id(std::int64_t sensor_id) {
  return climate(C).get_by_id(sensor_id);
}
template <ClimateKind C>
std::vector<json> ClimateSensorRepository<C>::list_all() {
  return climate(C).list_all();
}
template <ClimateKind C>
bool ClimateSensorRepository<C>::update(std::int64_t sensor_id, const json& values) {
  return climate(C).update(sensor_id, values);
}
template <ClimateKind C>
bool ClimateSensorRepository<C>::remove(std::int64_t sensor_id) {
  return climate(C).remove(sensor_id);
}

// The two climate kinds take different arguments, so create() lives in the derived classes, not in
// the shared template. Here the flag does come first, unlike in the electrical tables.
std::int64_t SensorHumidityRepository::create(bool enable, std::int64_t group_id,
                                              const std::string& name, const std::string& topic) {
  return climate(ClimateKind::kHumidity).create({flag(enable), group_id, name, topic});
}

std::int64_t SensorTemperatureRepository::create(bool enable, std::int64_t group_id,
                                                 const std::string& name, const std::string& topic,
                                                 const std::string& unit) {
  // The unit goes last because "unit" is the fifth typed column of the temperature definition.
  return climate(ClimateKind::kTemperature).create({flag(enable), group_id, name, topic, unit});
}

// Only the templates need instantiating; the two climate create() functions above are ordinary
// members.
template class ElectricalSensorRepository<ElectricalKind::kVoltage>;
template class ElectricalSensorRepository<ElectricalKind::kCurrent>;
template class ElectricalSensorRepository<ElectricalKind::kPower>;
template class SensorGroupsRepository<ClimateKind::kHumidity>;
template class SensorGroupsRepository<ClimateKind::kTemperature>;
template class ClimateSensorRepository<ClimateKind::kHumidity>;
template class ClimateSensorRepository<ClimateKind::kTemperature>;

}  // namespace velkor::db
