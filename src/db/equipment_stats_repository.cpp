/*
 * Maps every statistics series to a SeriesTable and forwards the repository calls to it. The ten
 * device series differ only in label, device column and value kind, so their tables are generated
 * from the rows of kMembers on first use and then looked up by enum value. The meter series
 * carries three values per row and has a hand-written description. Both groups share the same
 * table operations, and the values given to create must match the described columns by position.
 */
#include "db/equipment_stats_repository.h"

#include <array>
#include <cctype>
#include <memory>

#include "db/registry_table.h"

namespace velkor::db {
namespace {

using nlohmann::json;
using K = ColumnKind;

// One device series: its table's name as the failure texts give it, and the
// device column and the kind of its values.
struct Member {
  // Also the slot number of the finished table in series().
  EquipmentSeries series;
  // Serves twice: as written in the failure texts, and in lower case as the SQL table name, so a
  // spelling change here changes both.
  const char* label;
  const char* device;
  ColumnKind value;
};

// Rows may stand in any order, since each is placed by its series value, but every EquipmentSeries
// value needs exactly one. The values run from 0 to 9 and index an array of this same size, so the
// count has to grow together with the enum.
constexpr std::array<Member, 10> kMembers{{
    {EquipmentSeries::kFrequencyChangersCurrent, "Stats_Frequency_Changers_Current",
     "frequency_changer_id", K::kReal},
    {EquipmentSeries::kFrequencyChangersError, "Stats_Frequency_Changers_Error",
     "frequency_changer_id", K::kReal},
    {EquipmentSeries::kFrequencyChangersFrequency, "Stats_Frequency_Changers_Frequency",
     "frequency_changer_id", K::kReal},
    {EquipmentSeries::kFrequencyChangersMode, "Stats_Frequency_Changers_Mode",
     "frequency_changer_id", K::kInteger},
    {EquipmentSeries::kFrequencyChangersPower, "Stats_Frequency_Changers_Power",
     "frequency_changer_id", K::kReal},
    {EquipmentSeries::kPidControllersDifferentialCoefficient,
     "Stats_PID_Controllers_Differential_Coefficient", "pid_controller_id", K::kReal},
    {EquipmentSeries::kPidControllersEnabled, "Stats_PID_Controllers_Enabled", "pid_controller_id",
     K::kInteger},
    {EquipmentSeries::kPidControllersIntegralCoefficient,
     "Stats_PID_Controllers_Integral_Coefficient", "pid_controller_id", K::kReal},
    {EquipmentSeries::kPidControllersProportionalCoefficient,
     "Stats_PID_Controllers_Proportional_Coefficient", "pid_controller_id", K::kReal},
    {EquipmentSeries::kPidControllersTemperature, "Stats_PID_Controllers_Target_Temperature",
     "pid_controller_id", K::kReal},
}};

// The lead-ins outlive the table descriptions that point at them.
struct DeviceSeries {
  // The description receives pointers into this object's own strings, so the object has to stay at
  // one address: a moved short string would leave them pointing at the old place.
  explicit DeviceSeries(const Member& m)
      : table_name(lower(m.label)),
        create_lead_in(std::string("Ошибка при создании ") + m.label + ": "),
        latest_lead_in(std::string("[handle_cache]: Ошибка при получении данных из ") + m.label +
                       ": "),
        list_lead_in(std::string("Ошибка при получении данных списка в ") + m.label + ": "),
        table(SeriesDef{table_name.c_str(),
                        {m.device, K::kInteger},
                        {{"value", m.value}},
                        create_lead_in.c_str(),
                        latest_lead_in.c_str(),
                        list_lead_in.c_str()}) {}

  // "Stats_Frequency_Changers_Mode" becomes "stats_frequency_changers_mode". The cast to unsigned
  // char is needed because std::tolower is undefined for negative char values.
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Must stay declared ahead of table: members are built in declaration order, and table takes
  // c_str() of all four.
  std::string table_name, create_lead_in, latest_lead_in, list_lead_in;
  SeriesTable table;
};

// The first call builds all ten tables at once, and later calls only index the array. The
// unique_ptr keeps each DeviceSeries at a fixed heap address while the array of pointers itself is
// returned from the lambda.
const SeriesTable& series(EquipmentSeries s) {
  static const auto tables = [] {
    std::array<std::unique_ptr<DeviceSeries>, kMembers.size()> all;
    for (const Member& m : kMembers)
      all[static_cast<std::size_t>(m.series)] = std::make_unique<DeviceSeries>(m);
    return all;
  }();
  // at() throws std::out_of_range for a value beyond the last slot, where [] would read past the
  // array.
  return tables.at(static_cast<std::size_t>(s))->table;
}

// The closing list narrows what list_data returns to the reading and its transformed value; the
// ratio shows up only in the latest record.
const SeriesTable& elmeter_series() {
  static const SeriesTable table(
      SeriesDef{"stats_elmeter",
                {"elmeter_id", K::kInteger},
                {{"original_value", K::kReal},
                 {"transformed_value", K::kReal},
                 {"transformation_ratio", K::kReal}},
                "Ошибка при создании записи в stats_elmeter: ",
                "Ошибка при получении последних данных из stats_elmeter: ",
                "Ошибка при получении данных списка из stats_elmeter: ",
                {"original_value", "transformed_value"}});
  return table;
}

}  // namespace

// One value in the braces, matching the single "value" column every device series describes.
template <EquipmentSeries S>
std::int64_t EquipmentSeriesRepository<S>::create(const std::string& topic, std::int64_t device_id,
                                                  double value) {
  return series(S).create(topic, device_id, {value});
}
template <EquipmentSeries S>
std::optional<json> EquipmentSeriesRepository<S>::get_latest_data(std::int64_t device_id) {
  return series(S).get_latest_data(device_id);
}
// Without this overload a json argument could convert to int64_t implicitly, making 2.7 device 2.
// Passing the json on lets the table refuse such a key.
template <EquipmentSeries S>
std::optional<json> EquipmentSeriesRepository<S>::get_latest_data(const json& device_id) {
  return series(S).get_latest_data(device_id);
}
template <EquipmentSeries S>
std::vector<json> EquipmentSeriesRepository<S>::list_data(std::int64_t device_id,
                                                          clock::TimePoint start,
                                                          clock::TimePoint end) {
  return series(S).list_data(device_id, start, end);
}
// Names the one column to stream; the whole-number series reach the visitor as double too.
template <EquipmentSeries S>
void EquipmentSeriesRepository<S>::visit_data(
    std::int64_t device_id, clock::TimePoint start, clock::TimePoint end,
    const std::function<void(std::string_view, double)>& visit) {
  series(S).visit_data(device_id, start, end, "value", visit);
}
template <EquipmentSeries S>
std::string EquipmentSeriesRepository<S>::latest_data_plan() {
  return series(S).latest_data_plan();
}

// Nothing is multiplied here: the caller supplies the product, so a reading of 12.5 at ratio 40
// comes in as 12.5, 500 and 40. All three are doubles, so a wrong order would be stored without
// complaint.
std::int64_t ElmetersStatsRepository::create(const std::string& topic, std::int64_t id_elmeter,
                                             double original_value, double transformed_value,
                                             double transformation_ratio) {
  return elmeter_series().create(topic, id_elmeter,
                                 {original_value, transformed_value, transformation_ratio});
}
std::optional<json> ElmetersStatsRepository::get_latest_data(std::int64_t id_elmeter) {
  return elmeter_series().get_latest_data(id_elmeter);
}
std::vector<json> ElmetersStatsRepository::list_data(std::int64_t id_elmeter,
                                                     clock::TimePoint start, clock::TimePoint end) {
  return elmeter_series().list_data(id_elmeter, start, end);
}
// Streams the transformed value alone, whereas list_data gives the original reading beside it.
void ElmetersStatsRepository::visit_data(
    std::int64_t id_elmeter, clock::TimePoint start, clock::TimePoint end,
    const std::function<void(std::string_view, double)>& visit) {
  elmeter_series().visit_data(id_elmeter, start, end, "transformed_value", visit);
}

// Pairs with the extern declarations in the header. A new series needs its enum value, a row in
// kMembers and a line in both lists.
template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersCurrent>;
template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersError>;
template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersFrequency>;
template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersMode>;
template class EquipmentSeriesRepository<EquipmentSeries::kFrequencyChangersPower>;
template class EquipmentSeriesRepository<EquipmentSeries::kPidControllersDifferentialCoefficient>;
template class EquipmentSeriesRepository<EquipmentSeries::kPidControllersEnabled>;
template class EquipmentSeriesRepository<EquipmentSeries::kPidControllersIntegralCoefficient>;
template class EquipmentSeriesRepository<EquipmentSeries::kPidControllersProportionalCoefficient>;
template class EquipmentSeriesRepository<EquipmentSeries::kPidControllersTemperature>;

}  // namespace velkor::db
