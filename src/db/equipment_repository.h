// The field equipment registries: electricity meters, frequency changers
// (fan drives) and PID controllers, each row holding a device's settings and
// the MQTT topics it reports on and takes commands from. A frequency changer
// may name one PID controller (`pid_controller_id`); deleting the controller
// sets that link to null in every changer that named it.
//
// Records are nlohmann::ordered_json objects whose keys come in the fixed
// order given with each repository ("enable" a boolean, "timestamp" the
// stored local date-time text, a null topic or link as null).
//
// A missing device is an ordinary result (nothing, or false). Every other
// failure is raised as std::runtime_error whose text is the operation's
// lead-in ("Ошибка при создании ", "Ошибка при получении ", "Ошибка при
// получении списка ", "Ошибка при обновлении ", "Ошибка при удалении "), the
// registry's name ("Elmeters", "Frequency Changers", "PID Controller" — and
// "PID Controllers" for the list), ": " and SQLite's text: a duplicate meter
// number, a link to a controller that does not exist, a missing table.
// Deleting a device deletes its statistics series (CASCADE).
//
// Threading: stateless; each call is one statement on the calling thread's
// connection, so calls block and belong on a worker thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velkor::db {

enum class EquipmentKind { kElmeters, kFrequencyChangers, kPIDControllers };

using EquipmentRecord = nlohmann::ordered_json;

// The operations every registry shares.
template <EquipmentKind K>
class EquipmentRegistry {
 public:
  static std::optional<EquipmentRecord> get_by_id(std::int64_t id);
  static std::vector<EquipmentRecord> list_all();  // ascending id
  // `values`: column name to new value, any column but "id" and
  // "timestamp", each coerced to its column's kind (a fraction for an
  // integer column is cut toward zero; a text for a number is refused).
  // True when the row exists, also when nothing changes.
  static bool update(std::int64_t id, const nlohmann::json& values);
  static bool remove(std::int64_t id);
};

// get_by_id record: "id", "enable", "topic", "transformation_ratio",
// "max_kwh". get_by_number and list_all records: "id", "number", "enable",
// "topic", "transformation_ratio", "max_kwh". No "timestamp".
class ElmetersRepository : public EquipmentRegistry<EquipmentKind::kElmeters> {
 public:
  // A number another meter has is refused (unique constraint).
  static std::int64_t create(bool enable, std::int64_t number, const std::string& topic,
                             std::int64_t transformation_ratio, double max_kwh);
  static std::optional<EquipmentRecord> get_by_number(std::int64_t number);
};

// A new frequency changer, members in the order of the record.
struct FrequencyChangerFields {
  bool enable = true;
  std::string name;
  std::int64_t min_frequency = 0;
  std::int64_t max_frequency = 0;
  std::optional<std::int64_t> pid_controller_id{};  // must name a PID controller
  std::optional<std::string> topic_frequency_set{};
  std::optional<std::string> topic_frequency_get{};
  std::optional<std::string> topic_start_set{};
  std::optional<std::string> topic_reset_set{};
  std::optional<std::string> topic_mode_get{};
  std::optional<std::string> topic_current_get{};
  std::optional<std::string> topic_power_get{};
  std::optional<std::string> topic_error_get{};
};

// Record: "id", "enable", "name", "min_frequency", "max_frequency",
// "pid_controller_id", "topic_frequency_set", "topic_frequency_get",
// "topic_start_set", "topic_reset_set", "topic_mode_get",
// "topic_current_get", "topic_power_get", "topic_error_get", "timestamp".
class FrequencyChangersRepository : public EquipmentRegistry<EquipmentKind::kFrequencyChangers> {
 public:
  static std::int64_t create(const FrequencyChangerFields& fields);
};

// A new PID controller; every topic is required.
struct PIDControllerFields {
  bool enable = true;
  std::string name;
  std::string topic_enabled_set;
  std::string topic_enabled_get;
  std::string topic_target_temperature_set;
  std::string topic_target_temperature_get;
  std::string topic_proportional_coefficient_set;
  std::string topic_proportional_coefficient_get;
  std::string topic_integral_coefficient_set;
  std::string topic_integral_coefficient_get;
  std::string topic_differential_coefficient_set;
  std::string topic_differential_coefficient_get;
};

// Record: "id", "enable", "name", the ten topics in the order of
// PIDControllerFields, "timestamp". Deleting a controller leaves its
// frequency changers with a null "pid_controller_id".
class PIDControllersRepository : public EquipmentRegistry<EquipmentKind::kPIDControllers> {
 public:
  static std::int64_t create(const PIDControllerFields& fields);
};

extern template class EquipmentRegistry<EquipmentKind::kElmeters>;
extern template class EquipmentRegistry<EquipmentKind::kFrequencyChangers>;
extern template class EquipmentRegistry<EquipmentKind::kPIDControllers>;

}  // namespace velkor::db
