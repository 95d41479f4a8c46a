// Typed reads and writes of the settings table. No cache: every read goes to
// the database, so a value written by one process is seen by the next read in
// any other.
//
// Threading: uses the calling thread's database connection.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "settings/config_key.h"

namespace velkor::settings {

// A value of the wrong kind, from the database or from a caller.
class SettingTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SettingsRepository {
 public:
  // The stored value (the row is created with the default when missing); the
  // default with a WARNING when the table does not exist yet. Throws
  // SettingTypeError when the stored value is not of the key's type.
  static SettingValue get(ConfigKey key);
  static std::int64_t get_int(ConfigKey key);
  static bool get_bool(ConfigKey key);
  static std::string get_str(ConfigKey key);

  // Writes the value into the key's row; false when there is no row. A bool
  // is accepted for an "int" key (stored as 1 or 0); nothing else is
  // converted. Throws SettingTypeError before touching the database, or
  // std::runtime_error "Ошибка при сохранении настройки ..." on a storage
  // failure.
  static bool set(ConfigKey key, const SettingValue& value);
  // The same for a value from a JSON body: its JSON kind must match.
  static bool set_json(ConfigKey key, const nlohmann::json& value);

  // The key's row, inserted with the default when missing.
  static nlohmann::json fetch_row(ConfigKey key);
};

// The kind name of a JSON value as the type texts use it.
std::string json_kind_name(const nlohmann::json& value);

}  // namespace velkor::settings
