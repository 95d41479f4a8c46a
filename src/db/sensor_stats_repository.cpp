/*
 * Serves the statistics calls of the electrical and climate series by forwarding them to one table
 * object per series. The template argument picks that object through electrical() or climate(), so
 * a repository class holds no state of its own. What sets the series apart (table, sensor key,
 * value columns, error lead-ins) sits in the definitions at the top, and the template methods
 * below only put their arguments in the order those definitions expect.
 */
#include "db/sensor_stats_repository.h"

#include "db/registry_table.h"

namespace velkor::db {
namespace {

using nlohmann::json;
using K = ColumnKind;

// Building is left to the first call: whichever kind is asked for, the three objects are
// constructed together, once, and the language makes that initialisation thread-safe. The returned
// reference therefore stays valid for later calls from other threads.
const SeriesTable& electrical(ElectricalKind kind) {
  // The value columns are matched by position with the list that create() passes, so a column
  // added or moved here needs the same change there.
  auto def = [](const char* table, const char* sensor, const char* create, const char* latest,
                const char* list) {
    return SeriesDef{table,
                     {sensor, K::kInteger},
                     {{"original_value", K::kReal},
                      {"transformed_value", K::kReal},
                      {"coefficient", K::kInteger}},
                     create,
                     latest,
                     list};
  };
  static const SeriesTable voltage(def(
      "stats_sensors_voltage", "sensor_voltage_id", "Ошибка при создании Stats_Sensors_Voltage: ",
      "Ошибка при получении последних данных Stats_Sensors_Voltage: ",
      "Ошибка при получении списка Stats_Sensors_Voltage: "));
  static const SeriesTable current(def(
      "stats_sensors_current", "sensor_current_id", "Ошибка при создании Stats_Sensors_Current: ",
      "Ошибка при получении последних данных Stats_Sensors_Current: ",
      "Ошибка при получении списка Stats_Sensors_Current: "));
  static const SeriesTable power(def("stats_sensors_power", "sensor_power_id",
                                     "Ошибка при создании Stats_Sensors_Power: ",
                                     "Ошибка при получении последних данных Stats_Sensors_Power: ",
                                     "Ошибка при получении списка Stats_Sensors_Power: "));
  // There is no default label, which lets a compiler warn about an enumerator without a case.
  // kPower leaves the switch so that the function returns on each path.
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

// Here the sensor key is spelled "id_sensor_...", unlike the electrical "sensor_..._id". Callers
// meet that name as a key of the latest row, so it cannot be unified without changing the JSON.
const SeriesTable& climate(ClimateKind kind) {
  static const SeriesTable humidity(
      SeriesDef{"stats_sensor_humidity",
                {"id_sensor_humidity", K::kInteger},
                {{"value", K::kReal}},
                "Ошибка при создании записи в Stats_Sensor_Humidity: ",
                "Ошибка при получении последних данных из Stats_Sensor_Humidity: ",
                "Ошибка при получении данных списка из Stats_Sensor_Humidity: "});
  static const SeriesTable temperature(
      SeriesDef{"stats_sensor_temperature",
                {"id_sensor_temperature", K::kInteger},
                {{"value", K::kReal}},
                "Ошибка при создании записи в stats_sensor_temperature: ",
                "[handle_cache]: Ошибка при получении данных из stats_sensor_temperature: ",
                "Ошибка при получении данных списка в stats_sensor_temperature: "});
  // Whatever is not humidity gets the temperature table; a third ClimateKind would land there
  // without a compile error.
  return kind == ClimateKind::kHumidity ? humidity : temperature;
}

}  // namespace

template <ElectricalKind E>
std::int64_t ElectricalSeriesRepository<E>::create(const std::string& topic, std::int64_t sensor_id,
                                                   double original_value, double transformed_value,
                                                   std::int64_t coefficient) {
  // For a reading of 230.5 with coefficient 10 the caller passes 230.5, 2305.0 and 10, stored in
  // that order. The product is neither computed nor checked here.
  return electrical(E).create(topic, sensor_id, {original_value, transformed_value, coefficient});
}
template <ElectricalKind E>
std::optional<json> ElectricalSeriesRepository<E>::get_latest_data(std::int64_t sensor_id) {
  return electrical(E).get_latest_data(sensor_id);
}
template <ElectricalKind E>
std::vector<json> ElectricalSeriesRepository<E>::list_data(std::int64_t sensor_id,
                                                           clock::TimePoint start,
                                                           clock::TimePoint end) {
  return electrical(E).list_data(sensor_id, start, end);
}
template <ElectricalKind E>
void ElectricalSeriesRepository<E>::visit_data(
    std::int64_t sensor_id, clock::TimePoint start, clock::TimePoint end,
    const std::function<void(std::string_view, double)>& visit) {
  // The name must be one of the value columns defined in electrical(); it decides which number the
  // callback receives beside the timestamp.
  electrical(E).visit_data(sensor_id, start, end, "transformed_value", visit);
}

template <ClimateKind C>
std::int64_t ClimateSeriesRepository<C>::create(const std::string& topic, std::int64_t sensor_id,
                                                double value) {
  return climate(C).create(topic, sensor_id, {value});
}
template <ClimateKind C>
std::optional<json> ClimateSeriesRepository<C>::get_latest_data(std::int64_t sensor_id) {
  return climate(C).get_latest_data(sensor_id);
}
template <ClimateKind C>
std::vector<json> ClimateSeriesRepository<C>::list_data(std::int64_t sensor_id,
                                                        clock::TimePoint start,
                                                        clock::TimePoint end) {
  return climate(C).list_data(sensor_id, start, end);
}
template <ClimateKind C>
void ClimateSeriesRepository<C>::visit_data(
    std::int64_t sensor_id, clock::TimePoint start, clock::TimePoint end,
    const std::function<void(std::string_view, double)>& visit) {
  climate(C).visit_data(sensor_id, start, end, "value", visit);
}

// The template bodies are visible in this source file only, so other files link against these
// instantiations. A new kind needs a line here and its extern twin in the header.
template class ElectricalSeriesRepository<ElectricalKind::kVoltage>;
template class ElectricalSeriesRepository<ElectricalKind::kCurrent>;
template class ElectricalSeriesRepository<ElectricalKind::kPower>;
template class ClimateSeriesRepository<ClimateKind::kHumidity>;
template class ClimateSeriesRepository<ClimateKind::kTemperature>;

}  // namespace velkor::db
