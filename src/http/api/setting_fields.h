// Settings edited as a group through one JSON body: each API key names a
// setting that is a flag (bool) or a whole number. Shared by the route groups
// that read, check and store such groups.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "settings/config_key.h"

namespace velkor::api {

struct SettingField {
  const char* api_key;
  settings::ConfigKey key;
  bool is_flag;  // bool; otherwise a whole number
};

// A body that carries no data: null, or an empty object, array or text.
bool is_empty_body(const nlohmann::json& body);

// "a, b, c"
std::string join_keys(const std::vector<std::string>& keys);

// A JSON whole number that fits the settings store.
bool is_whole_number(const nlohmann::json& value);
// A JSON number without a fraction (1 and 1.0 alike) that fits the store's
// integers, as that integer; nothing otherwise.
std::optional<std::int64_t> whole_number(const nlohmann::json& value);

// The API keys the body lacks, in the group's order.
std::vector<std::string> missing_fields(std::span<const SettingField> fields,
                                        const nlohmann::json& body);
// The first field (in the group's order) whose value is of the wrong kind;
// its refusal text "Некорректный тип для '{key}': ожидался {bool|int}".
std::optional<std::string> wrong_kind(std::span<const SettingField> fields,
                                      const nlohmann::json& body);
// {api key: stored value} of every field.
nlohmann::json read_fields(std::span<const SettingField> fields);
// Stores each field of a checked body; the API keys of those that had no row.
std::vector<std::string> store_fields(std::span<const SettingField> fields,
                                      const nlohmann::json& body);

}  // namespace velkor::api
