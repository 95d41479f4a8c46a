/*
 * Checks a JSON body against a list of SettingField entries and moves values between it and
 * SettingsRepository. The steps build on each other: missing_fields should come back empty before
 * wrong_kind runs, and wrong_kind should find nothing before store_fields runs, because the later
 * ones read members with at(), which throws on an absent key. Nothing is held between calls.
 */
#include "http/api/setting_fields.h"

#include <cmath>

#include <limits>

#include "settings/settings_repository.h"

namespace velkor::api {

using settings::SettingsRepository;

bool is_empty_body(const nlohmann::json& body) {
  if (body.is_null()) return true;
  if (body.is_string()) return body.get_ref<const std::string&>().empty();
  return body.is_structured() && body.empty();
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// nlohmann counts an unsigned value as an integer too, so it is bounded first: 9223372036854775808
// is refused here instead of wrapping to a negative number in store_fields. 1.0 is a float and is
// refused as well, unlike in whole_number.
bool is_whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return value.is_number_integer();
}

std::optional<std::int64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // The bounds stay just inside the int64 range (about ±9.223e18), so the cast cannot overflow.
    // 2.0 gives 2; 2.5 fails the trunc test.
    if (std::trunc(x) == x && x >= -9.2e18 && x <= 9.2e18) return static_cast<std::int64_t>(x);
  }
  return std::nullopt;
}

std::vector<std::string> missing_fields(std::span<const SettingField> fields,
                                        const nlohmann::json& body) {
  std::vector<std::string> missing;
  for (const auto& f : fields)
    if (!body.contains(f.api_key)) missing.push_back(f.api_key);
  return missing;
}

std::optional<std::string> wrong_kind(std::span<const SettingField> fields,
                                      const nlohmann::json& body) {
  for (const auto& f : fields) {
    const nlohmann::json& value = body.at(f.api_key);
    if (f.is_flag ? !value.is_boolean() : !is_whole_number(value))
      return std::string("Некорректный тип для '") + f.api_key + "': ожидался " +
             (f.is_flag ? "bool" : "int");
  }
  return std::nullopt;
}

nlohmann::json read_fields(std::span<const SettingField> fields) {
  nlohmann::json data = nlohmann::json::object();
  for (const auto& f : fields) {
    if (f.is_flag)
      data[f.api_key] = SettingsRepository::get_bool(f.key);
    else
      data[f.api_key] = SettingsRepository::get_int(f.key);
  }
  return data;
}

std::vector<std::string> store_fields(std::span<const SettingField> fields,
                                      const nlohmann::json& body) {
  std::vector<std::string> not_stored;
  for (const auto& f : fields) {
    const nlohmann::json& value = body.at(f.api_key);
    settings::SettingValue setting;
    if (f.is_flag)
      setting.emplace<bool>(value.get<bool>());
    else
      setting.emplace<std::int64_t>(value.get<std::int64_t>());
    // A field that is not stored does not stop the loop, and the fields stored before it stay
    // stored.
    if (!SettingsRepository::set(f.key, setting)) not_stored.push_back(f.api_key);
  }
  return not_stored;
}

}  // namespace velkor::api
