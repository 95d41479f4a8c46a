/*
 * Reads and writes typed settings in a table that has one column for each kind of value. A read
 * finds the key's row, or inserts it with the default, and then checks the stored value against
 * the key's declared type. A write checks the type first and then updates the row, but does not
 * create one. The type name from the key table drives both the choice of column and the checks.
 */
#include "settings/settings_repository.h"

#include "db/sqlite.h"
#include "log/logger.h"

namespace velkor::settings {
namespace {

// For example, "int" gives value_int. The result is pasted into SQL text, so the type name must
// come from the key table and not from input.
std::string value_column(const std::string& type_name) {
  return "value_" + type_name;
}

// The case numbers follow the order of alternatives in SettingValue and must change with it. A
// bool is stored as 1 or 0, which get() turns back.
db::Value to_db(const SettingValue& v) {
  switch (v.index()) {
    case 0:
      return std::get<std::int64_t>(v);
    case 1:
      return std::get<double>(v);
    case 2:
      return std::get<std::string>(v);
    default:
      return static_cast<std::int64_t>(std::get<bool>(v) ? 1 : 0);
  }
}

log::Logger& logger() {
  static log::Logger& l = log::setup_logger("SettingsRepository");
  return l;
}

}  // namespace

std::string json_kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    // The JSON library keeps parsed non-negative numbers as unsigned, so both integer kinds count
    // as "int".
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "int";
    case nlohmann::json::value_t::number_float:
      return "float";
    case nlohmann::json::value_t::string:
      return "str";
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array:
      return "list";
    default:
      return "dict";
  }
}

nlohmann::json SettingsRepository::fetch_row(ConfigKey key) {
  const ConfigKeyInfo& k = info(key);
  const std::string select = "SELECT * FROM \"settings\" WHERE \"key\" = ? LIMIT 1";
  if (auto row = db::query_one(select, {std::string(k.key_name)})) return *row;
  // Another process may insert the same key at this moment: the unique index
  // keeps one row, and the row that was stored is the one used.
  db::execute("INSERT OR IGNORE INTO \"settings\" (\"key\", \"type\", \"" +
                  value_column(k.type_name) + "\") VALUES (?, ?, ?)",
              {std::string(k.key_name), std::string(k.type_name), to_db(k.default_value)});
  return *db::query_one(select, {std::string(k.key_name)});
}

SettingValue SettingsRepository::get(ConfigKey key) {
  const ConfigKeyInfo& k = info(key);
  nlohmann::json row;
  try {
    row = fetch_row(key);
  } catch (const db::SqliteError& e) {
    // Only a missing table falls back to the default; other storage errors reach the caller, so
    // they cannot pass for a default setting.
    if (!e.is_no_such_table()) throw;
    logger().warning(
        std::string("Таблица `settings` отсутствует. Использую значение по умолчанию для `") +
        k.key_name + "`.");
    return k.default_value;
  }
  const nlohmann::json& v = row[value_column(k.type_name)];
  std::string type = k.type_name;
  std::string found = json_kind_name(v);
  if (type == "int" && found == "int") return v.get<std::int64_t>();
  // A whole number is accepted for a "float" key, so 5 comes back as 5.0.
  if (type == "float" && (found == "float" || found == "int")) return v.get<double>();
  if (type == "str" && found == "str") return v.get<std::string>();
  // A boolean column holds 0 or 1.
  if (type == "bool" && found == "int") return v.get<std::int64_t>() != 0;
  throw SettingTypeError(std::string("Для `") + k.key_name + "` ожидался `" + type + "`, а в БД `" +
                         found + "`");
}

// The key must be declared as "int": for another type std::get throws std::bad_variant_access. The
// two getters below follow the same rule.
std::int64_t SettingsRepository::get_int(ConfigKey key) {
  return std::get<std::int64_t>(get(key));
}
bool SettingsRepository::get_bool(ConfigKey key) {
  return std::get<bool>(get(key));
}
std::string SettingsRepository::get_str(ConfigKey key) {
  return std::get<std::string>(get(key));
}

bool SettingsRepository::set(ConfigKey key, const SettingValue& value) {
  const ConfigKeyInfo& k = info(key);
  std::string type = k.type_name;
  std::string given = kind_name(value);
  SettingValue stored = value;
  if (type == "int" && given == "bool") {
    stored = static_cast<std::int64_t>(std::get<bool>(value) ? 1 : 0);
  } else if (type != given) {
    throw SettingTypeError(std::string("Неверный тип для `") + k.key_name + "`: " + given +
                           " (ожидался " + type + ")");
  }
  // A missing table is an error here, unlike in get(). SettingTypeError also derives from
  // std::runtime_error, so a caller that tells the two apart must catch it first.
  try {
    return db::execute(
               "UPDATE \"settings\" SET \"" + value_column(type) + "\" = ? WHERE \"key\" = ?",
               {to_db(stored), std::string(k.key_name)}) > 0;
  } catch (const db::SqliteError& e) {
    throw std::runtime_error(std::string("Ошибка при сохранении настройки `") + k.key_name +
                             "`: " + e.what());
  }
}

// Picks the variant alternative from the JSON kind and leaves the type check to set(). For a
// "float" key 5.0 is accepted and 5 is refused; true for an "int" key is stored as 1.
bool SettingsRepository::set_json(ConfigKey key, const nlohmann::json& value) {
  const ConfigKeyInfo& k = info(key);
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return set(key, value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return set(key, value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return set(key, value.get<double>());
    case nlohmann::json::value_t::string:
      return set(key, value.get<std::string>());
    default:
      throw SettingTypeError(std::string("Неверный тип для `") + k.key_name +
                             "`: " + json_kind_name(value) + " (ожидался " + k.type_name + ")");
  }
}

}  // namespace velkor::settings
