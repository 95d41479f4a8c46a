/*
 * Describes three device tables and runs the registry operations against them. Each description is
 * a RegistryTable naming the columns a caller supplies, with their kinds, and the key order of its
 * records. The shared template operations find their table through registry() and forward to it,
 * while each create goes straight to its own table with one value per described column, matched by
 * position. Changing a column list therefore means changing the matching create as well.
 */
#include "db/equipment_repository.h"

#include "db/registry_table.h"

namespace velkor::db {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using K = ColumnKind;

// Built on the first call and then shared; C++ makes that first initialization thread-safe. The
// two lists differ in order on purpose: create() supplies enable before number, but records show
// number before enable.
const RegistryTable& elmeters() {
  static const RegistryTable table(
      RegistryDef{"Elmeters",
                  "elmeters",
                  {{"enable", K::kBoolean},
                   {"number", K::kInteger},
                   {"topic", K::kText},
                   {"transformation_ratio", K::kInteger},
                   {"max_kwh", K::kReal}},
                  {"id", "number", "enable", "topic", "transformation_ratio", "max_kwh"}});
  return table;
}

// "timestamp" stands in the record's keys but not among the columns, so create() passes thirteen
// values and none for the time.
const RegistryTable& frequency_changers() {
  static const RegistryTable table(RegistryDef{
      "Frequency Changers",
      "frequency_changers",
      {{"enable", K::kBoolean},
       {"name", K::kText},
       {"min_frequency", K::kInteger},
       {"max_frequency", K::kInteger},
       {"pid_controller_id", K::kInteger},
       {"topic_frequency_set", K::kText},
       {"topic_frequency_get", K::kText},
       {"topic_start_set", K::kText},
       {"topic_reset_set", K::kText},
       {"topic_mode_get", K::kText},
       {"topic_current_get", K::kText},
       {"topic_power_get", K::kText},
       {"topic_error_get", K::kText}},
      {"id", "enable", "name", "min_frequency", "max_frequency", "pid_controller_id",
       "topic_frequency_set", "topic_frequency_get", "topic_start_set", "topic_reset_set",
       "topic_mode_get", "topic_current_get", "topic_power_get", "topic_error_get", "timestamp"}});
  return table;
}

// The two nullptr entries leave optional settings unset, because the list title after them can
// only be reached by position. That title gives list failures the plural name, while the other
// failures keep "PID Controller".
const RegistryTable& pid_controllers() {
  static const RegistryTable table(RegistryDef{
      "PID Controller",
      "pid_controllers",
      {{"enable", K::kBoolean},
       {"name", K::kText},
       {"topic_enabled_set", K::kText},
       {"topic_enabled_get", K::kText},
       {"topic_target_temperature_set", K::kText},
       {"topic_target_temperature_get", K::kText},
       {"topic_proportional_coefficient_set", K::kText},
       {"topic_proportional_coefficient_get", K::kText},
       {"topic_integral_coefficient_set", K::kText},
       {"topic_integral_coefficient_get", K::kText},
       {"topic_differential_coefficient_set", K::kText},
       {"topic_differential_coefficient_get", K::kText}},
      {"id", "enable", "name", "topic_enabled_set", "topic_enabled_get",
       "topic_target_temperature_set", "topic_target_temperature_get",
       "topic_proportional_coefficient_set", "topic_proportional_coefficient_get",
       "topic_integral_coefficient_set", "topic_integral_coefficient_get",
       "topic_differential_coefficient_set", "topic_differential_coefficient_get", "timestamp"},
      nullptr,
      nullptr,
      "PID Controllers"});
  return table;
}

// The PID case breaks to the final return so that every path returns a table. A new kind needs its
// own case here, or it would be served from the PID controller table.
const RegistryTable& registry(EquipmentKind kind) {
  switch (kind) {
    case EquipmentKind::kElmeters:
      return elmeters();
    case EquipmentKind::kFrequencyChangers:
      return frequency_changers();
    case EquipmentKind::kPIDControllers:
      break;
  }
  return pid_controllers();
}

// A meter found by id shows no number; by number or in the list it does.
const RowKeys* by_id_keys(EquipmentKind kind) {
  // Static because its address is handed out and must outlive the call. The other kinds get null,
  // meaning no special key list.
  static const RowKeys meter{"id", "enable", "topic", "transformation_ratio", "max_kwh"};
  return kind == EquipmentKind::kElmeters ? &meter : nullptr;
}

// Stored flags are integers, and the explicit 64-bit type settles which kind of Value is built.
Value flag(bool b) {
  return std::int64_t{b ? 1 : 0};
}

// Both branches are spelled as Value because the conditional needs one common type. Only an absent
// optional becomes null; one holding an empty string stays an empty text.
template <class T>
Value or_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

}  // namespace

// The record type is ordered_json because plain nlohmann::json sorts its keys and would lose the
// promised order.
template <EquipmentKind E>
std::optional<EquipmentRecord> EquipmentRegistry<E>::get_by_id(std::int64_t id) {
  return registry(E).template get_by_id<ordered_json>(id, by_id_keys(E));
}
template <EquipmentKind E>
std::vector<EquipmentRecord> EquipmentRegistry<E>::list_all() {
  return registry(E).template list_all<ordered_json>();
}
template <EquipmentKind E>
bool EquipmentRegistry<E>::update(std::int64_t id, const json& values) {
  return registry(E).update(id, values);
}
template <EquipmentKind E>
bool EquipmentRegistry<E>::remove(std::int64_t id) {
  return registry(E).remove(id);
}

// The values follow the column list of elmeters(), not its record order. The flag and the number
// both travel as integers, so swapping them would not show up in the types.
std::int64_t ElmetersRepository::create(bool enable, std::int64_t number, const std::string& topic,
                                        std::int64_t transformation_ratio, double max_kwh) {
  return elmeters().create({flag(enable), number, topic, transformation_ratio, max_kwh});
}

// Passes no key list of its own, so the record keeps the table's full order, number included.
std::optional<EquipmentRecord> ElmetersRepository::get_by_number(std::int64_t number) {
  return elmeters().get_by<ordered_json>("number", number);
}

// An absent controller is stored as null, not as id 0: SQLite does not check a null foreign key,
// but a given id must name an existing controller.
std::int64_t FrequencyChangersRepository::create(const FrequencyChangerFields& f) {
  return frequency_changers().create(
      {flag(f.enable), f.name, f.min_frequency, f.max_frequency, or_null(f.pid_controller_id),
       or_null(f.topic_frequency_set), or_null(f.topic_frequency_get), or_null(f.topic_start_set),
       or_null(f.topic_reset_set), or_null(f.topic_mode_get), or_null(f.topic_current_get),
       or_null(f.topic_power_get), or_null(f.topic_error_get)});
}

// The ten topics are all plain strings matched by position only, so each set and get pair must
// stay in the order of the column list.
std::int64_t PIDControllersRepository::create(const PIDControllerFields& f) {
  return pid_controllers().create(
      {flag(f.enable), f.name, f.topic_enabled_set, f.topic_enabled_get,
       f.topic_target_temperature_set, f.topic_target_temperature_get,
       f.topic_proportional_coefficient_set, f.topic_proportional_coefficient_get,
       f.topic_integral_coefficient_set, f.topic_integral_coefficient_get,
       f.topic_differential_coefficient_set, f.topic_differential_coefficient_get});
}

// The member templates are defined in this source only, so these instantiations supply the code
// that the header's extern declarations promise. A new kind needs a line in both places.
template class EquipmentRegistry<EquipmentKind::kElmeters>;
template class EquipmentRegistry<EquipmentKind::kFrequencyChangers>;
template class EquipmentRegistry<EquipmentKind::kPIDControllers>;

}  // namespace velkor::db
