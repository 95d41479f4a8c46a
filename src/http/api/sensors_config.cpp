/*
 * Serves the settings of two sensor families, electrical (current, power, voltage) and climate
 * (humidity, temperature), with one set of handler templates per family. What differs between
 * kinds sits in electrical<K>() and Climate<C>: paths, words, repositories and field names. A
 * handler that takes a body checks it field by field and answers the first refusal with 400, then
 * hands the repository call to web::offload; an id the repository does not find becomes 404 and an
 * exception 500. Climate creates and updates answer with the row read back in the same
 * transaction, electrical ones with a message. Registration functions and named wrappers at the
 * end fix the kinds.
 */
#include "http/api/sensors_config.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sensors_repository.h"
#include "db/sqlite.h"
#include "http/offload.h"
#include "settings/settings_repository.h"

namespace velkor::api {
namespace {

using db::ClimateKind;
using db::ElectricalKind;
using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;

// ---------------------------------------------------------------- values

// A member of the body; null when absent or when the body is no object (a
// body of another shape carries no fields).
json member(const json& body, const char* key) {
  // Without this check find on a list or a plain value would not be a key lookup, and a null body
  // has no members to search.
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

// Tells a key sent as null from a key not sent, which member cannot. Updates need the difference:
// an absent key leaves the column alone, a null one is refused.
bool has(const json& body, const char* key) {
  return body.is_object() && body.contains(key);
}

// Absent, null or an empty text.
bool missing_or_empty(const json& value) {
  // 0, false and [] are not missing, so {"name": 0} is told that the field must be a string rather
  // than that it is absent.
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// null, or an empty object.
bool no_data(const json& body) {
  // A list or a plain value counts as no data too, since it has no named fields.
  return !body.is_object() || body.empty();
}

// These texts are shared by create and update handlers, so the same wrong value is answered with
// the same words in both.
std::string must_be_text(const std::string& key) {
  return "Поле '" + key + "' должно быть строкой.";
}
std::string must_be_number(const std::string& key) {
  return "Поле '" + key + "' должно быть числом.";
}
std::string must_be_whole(const std::string& key) {
  return "Поле '" + key + "' должно быть целым числом.";
}
constexpr const char* kEnableNotBool = "Поле 'enable' должно быть булевым.";
constexpr const char* kBadUnit = "Поле 'unit' должно быть 'C' или 'F'.";
constexpr const char* kNoData = "Нет данных для обновления.";
constexpr const char* kNoFields = "Нет полей для обновления.";

// The whole part of a JSON number, when it fits the store's integers (a
// fraction is dropped, as the integer column would drop it).
std::optional<std::int64_t> whole_part(const json& value) {
  // Unsigned goes first because is_number_integer is true for it as well; read as signed, a value
  // above the 64-bit signed maximum would turn negative.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. The bounds sit just inside the
    // 64-bit range of about 9.223e18, since casting a double beyond it is undefined.
    double x = std::trunc(value.get<double>());
    if (std::isfinite(x) && x >= -9.2e18 && x <= 9.2e18) return static_cast<std::int64_t>(x);
  }
  return std::nullopt;
}

// A JSON number without a fraction that fits the store's integers.
std::optional<std::int64_t> whole_number(const json& value) {
  // 3.0 passes and gives 3, 3.5 is refused. Used for group ids, where dropping a fraction would
  // quietly name another group.
  if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>())
    return std::nullopt;
  return whole_part(value);
}

// The refusal of a value given for a column, by the column's kind; nothing
// when the value fits. null is refused everywhere: no column takes it.
enum class Kind { kText, kFlag, kReal, kCoefficient, kGroupId };

// Checks one value against its column's kind and returns the text of the refusal. The caller has
// already made sure the key is present.
std::optional<std::string> kind_refusal(const std::string& key, Kind kind, const json& value) {
  switch (kind) {
    case Kind::kText:
      if (!value.is_string()) return must_be_text(key);
      break;
    case Kind::kFlag:
      // The text names 'enable' whatever the key is, so this kind suits only a column of that
      // name.
      if (!value.is_boolean()) return std::string(kEnableNotBool);
      break;
    case Kind::kReal:
      if (!value.is_number()) return must_be_number(key);
      break;
    case Kind::kCoefficient:
      if (!value.is_number()) return must_be_number(key);
      // Any number whose whole part fits is accepted, so 1.7 passes and is later stored as 1,
      // while 1e19 is refused as out of range.
      if (!whole_part(value)) return "Поле '" + key + "' вне допустимого диапазона.";
      break;
    case Kind::kGroupId:
      // Stricter than a coefficient: a fraction is refused here, not dropped.
      if (!whole_number(value)) return must_be_whole(key);
      break;
  }
  return std::nullopt;
}

// The key is both the name looked up in the body and the name under which the value is handed to
// the repository.
struct Column {
  const char* key;
  Kind kind;
};

// The accepted keys present in an update's body, checked by kind; the values
// as the registry takes them (a coefficient as its whole part).
struct Changes {
  json values = json::object();
  std::optional<std::string> refusal;
};

// Keys outside the accepted list are ignored, so {"coefficient": 2.9, "other": 1} gives
// {"coefficient": 2}. The order of the list decides which refusal is reported when several values
// are wrong. Empty values mean that no accepted key was sent.
Changes collect_changes(const json& body, const std::vector<Column>& accepted) {
  Changes changes;
  for (const Column& column : accepted) {
    if (!has(body, column.key)) continue;
    const json& value = body.at(column.key);
    // Only the first refusal is kept. Collecting goes on after it, so callers have to look at
    // refusal before they use values.
    if (!changes.refusal) changes.refusal = kind_refusal(column.key, column.kind, value);
    // The fallback 0 is reached only for a value that cannot be read as a number in range, and
    // then a refusal is already set, so the 0 is never stored.
    if (column.kind == Kind::kCoefficient || column.kind == Kind::kGroupId)
      changes.values[column.key] = whole_part(value).value_or(0);
    else
      changes.values[column.key] = value;
  }
  return changes;
}

web::Response refuse(const std::string& text) {
  return web::Response::error(text, 400);
}
web::Response not_found(const std::string& text) {
  return web::Response::error(text, 404);
}
// The lead-in has to end with its own separator, as the exception's text is appended directly.
web::Response failed(const char* lead_in, const std::exception& e) {
  return web::Response::error(std::string(lead_in) + e.what(), 500);
}
web::Response message(const std::string& text, unsigned status = 200) {
  return web::Response::json(json{{"message", text}}, status);
}

// A stored local date-time written as an HTTP date (a time without zone
// counts as UTC), as every date-time in an answer.
json with_http_date(json row) {
  // A row without a timestamp, with one that is not a text, or with one that cannot be read comes
  // back unchanged.
  auto it = row.find("timestamp");
  if (it != row.end() && it->is_string())
    if (auto seconds = db::datetime_as_utc_seconds(it->get<std::string>()))
      *it = web::http_date(std::chrono::system_clock::time_point(std::chrono::seconds(*seconds)));
  return row;
}

// ------------------------------------------------------ electrical sensors

struct ElectricalMember {
  const char* path;    // under /api/configs
  const char* word;    // the kind in the texts: "тока"
  const char* module;  // the kind in the switch's texts: "current"
  ConfigKey key;
};

// Declared without a body: a kind that lacks its own specialisation below fails at link time
// instead of running with wrong texts.
template <ElectricalKind K>
const ElectricalMember& electrical();
template <>
const ElectricalMember& electrical<ElectricalKind::kCurrent>() {
  // A function-local static is built once, on first use, and lives to the end of the program, so
  // handing out a reference is fine. The word is in the genitive because it follows "Датчик" or
  // "датчиков" in the texts.
  static const ElectricalMember m{"current_sensors", "тока", "current",
                                  ConfigKey::MODULE_SENSORS_CURRENT_ENABLED};
  return m;
}
template <>
const ElectricalMember& electrical<ElectricalKind::kPower>() {
  static const ElectricalMember m{"power_sensors", "мощности", "power",
                                  ConfigKey::MODULE_SENSORS_POWER_ENABLED};
  return m;
}
template <>
const ElectricalMember& electrical<ElectricalKind::kVoltage>() {
  static const ElectricalMember m{"voltage_sensors", "напряжения", "voltage",
                                  ConfigKey::MODULE_SENSORS_VOLTAGE_ENABLED};
  return m;
}

// Builds the start of an error text: "Ошибка создания датчика " for the current kind gives "Ошибка
// создания датчика тока: ". The action must end with a space.
template <ElectricalKind K>
std::string lead_in(const char* action) {
  return std::string(action) + electrical<K>().word + ": ";
}

// The 404 text shared by update and delete.
template <ElectricalKind K>
std::string sensor_not_found(std::int64_t id) {
  return std::string("Датчик ") + electrical<K>().word + " с ID " + std::to_string(id) +
         " не найден.";
}

template <ElectricalKind K>
awaitable<web::Response> list_electrical(web::Request&) {
  using Repository = db::ElectricalSensorRepository<K>;
  // Built before the try block so that the catch below can still use it.
  const std::string lead = lead_in<K>("Ошибка получения конфигурации датчиков ");
  try {
    auto work = [] { return Repository::list_all(); };
    std::vector<json> rows = co_await web::offload(work);
    // Starts as an array, so that having no sensors is answered as [] and not null.
    json answer = json::array();
    for (json& row : rows) answer.push_back(with_http_date(std::move(row)));
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return failed(lead.c_str(), e);
  }
}

// Checks name, then topic, then coefficient, and answers the first one that fails. Each is tested
// for presence before type, so an absent field and a wrong type get different texts.
template <ElectricalKind K>
awaitable<web::Response> create_electrical(web::Request& request) {
  using Repository = db::ElectricalSensorRepository<K>;
  const std::string lead = lead_in<K>("Ошибка создания датчика ");
  try {
    json body = request.json();
    json name = member(body, "name");
    // An empty body or one that is no object is answered as a missing name.
    if (no_data(body) || missing_or_empty(name))
      co_return refuse("Отсутствует обязательное поле 'name'.");
    if (!name.is_string()) co_return refuse(must_be_text("name"));
    json topic = member(body, "topic");
    if (missing_or_empty(topic)) co_return refuse("Отсутствует обязательное поле 'topic'.");
    if (!topic.is_string()) co_return refuse(must_be_text("topic"));
    json coefficient = member(body, "coefficient");
    // Only absent or null counts as missing; a coefficient of 0 is accepted.
    if (coefficient.is_null()) co_return refuse("Отсутствует обязательное поле 'coefficient'.");
    if (auto refusal = kind_refusal("coefficient", Kind::kCoefficient, coefficient))
      co_return refuse(*refusal);

    // A new sensor is always enabled; an "enable" in the body is not read.
    std::string name_text = name.get<std::string>();
    std::string topic_text = topic.get<std::string>();
    // The dereference relies on kind_refusal above, which has already refused a number without a
    // usable whole part. 2.9 becomes 2.
    std::int64_t factor = *whole_part(coefficient);
    // The captured locals live in the coroutine's frame, which stays suspended until the work has
    // finished, so references are enough.
    auto work = [&] { return Repository::create(true, name_text, topic_text, factor); };
    std::int64_t id = co_await web::offload(work);
    co_return message(std::string("Датчик ") + electrical<K>().word + " " + std::to_string(id) +
                          " успешно создан.",
                      201);
  } catch (const std::exception& e) {
    co_return failed(lead.c_str(), e);
  }
}

// Changes only the columns named in the body and leaves the others as they are. The answer is a
// message, not the changed row.
template <ElectricalKind K>
awaitable<web::Response> update_electrical(web::Request& request) {
  using Repository = db::ElectricalSensorRepository<K>;
  const std::string lead = lead_in<K>("Ошибка обновления датчика ");
  try {
    // The name must match the <int:sensor_id> part of the route in register_electrical.
    const std::int64_t id = request.int_param("sensor_id");
    json body = request.json();
    if (no_data(body)) co_return refuse(kNoData);
    // Built once per kind and only read afterwards, so requests can share it.
    static const std::vector<Column> accepted = {{"enable", Kind::kFlag},
                                                 {"name", Kind::kText},
                                                 {"topic", Kind::kText},
                                                 {"coefficient", Kind::kCoefficient}};
    Changes changes = collect_changes(body, accepted);
    // Differs from the check above: here the body has fields, but none that this update accepts,
    // such as {"id": 5}.
    if (changes.values.empty()) co_return refuse(kNoFields);
    if (changes.refusal) co_return refuse(*changes.refusal);

    auto work = [&] { return Repository::update(id, changes.values); };
    bool found = co_await web::offload(work);
    // A false from the repository is answered as an unknown id.
    if (!found) co_return not_found(sensor_not_found<K>(id));
    co_return message(std::string("Датчик ") + electrical<K>().word + " " + std::to_string(id) +
                      " успешно обновлён.");
  } catch (const std::exception& e) {
    co_return failed(lead.c_str(), e);
  }
}

// Takes no body; the id comes from the path alone, and a false from the repository becomes 404.
template <ElectricalKind K>
awaitable<web::Response> delete_electrical(web::Request& request) {
  using Repository = db::ElectricalSensorRepository<K>;
  const std::string lead = lead_in<K>("Ошибка удаления датчика ");
  try {
    const std::int64_t id = request.int_param("sensor_id");
    auto work = [id] { return Repository::remove(id); };
    bool removed = co_await web::offload(work);
    if (!removed) co_return not_found(sensor_not_found<K>(id));
    co_return message(std::string("Датчик ") + electrical<K>().word + " " + std::to_string(id) +
                      " успешно удалён.");
  } catch (const std::exception& e) {
    co_return failed(lead.c_str(), e);
  }
}

// Reads the switch of the whole kind, stored as one setting and separate from the "enable" of a
// single sensor.
template <ElectricalKind K>
awaitable<web::Response> get_module(web::Request&) {
  const std::string lead =
      std::string("Ошибка получения статуса модуля ") + electrical<K>().module + ": ";
  try {
    const ConfigKey key = electrical<K>().key;
    auto work = [key] { return SettingsRepository::get_bool(key); };
    bool enable = co_await web::offload(work);
    co_return web::Response::json(json{{"enable", enable}});
  } catch (const std::exception& e) {
    co_return failed(lead.c_str(), e);
  }
}

// Sets the switch of the whole kind. Needs a real boolean: 1 and "true" are refused, and a null is
// refused as a wrong type, not as a missing field.
template <ElectricalKind K>
awaitable<web::Response> update_module(web::Request& request) {
  const std::string module = electrical<K>().module;
  const std::string lead = "Ошибка обновления модуля " + module + ": ";
  try {
    json body = request.json();
    if (!has(body, "enable")) co_return refuse("Отсутствует обязательное поле 'enable'.");
    const json& value = body.at("enable");
    if (!value.is_boolean()) co_return refuse(kEnableNotBool);
    const bool enable = value.get<bool>();
    const ConfigKey key = electrical<K>().key;
    auto work = [key, enable] { return SettingsRepository::set(key, enable); };
    bool saved = co_await web::offload(work);
    // There is no id to be missing here, so a false from the store is a server error and not a
    // 404.
    if (!saved)
      co_return web::Response::error("Не удалось сохранить конфигурацию модуля " + module + ".",
                                     500);
    // Echoes the value that was sent; the setting is not read back.
    co_return web::Response::json(
        json{{"message", "Модуль " + module + " успешно обновлён."}, {"enable", enable}});
  } catch (const std::exception& e) {
    co_return failed(lead.c_str(), e);
  }
}

// Mounts the six routes of one kind under its own path. PUT serves both a sensor, by its integer
// id, and the switch, under /module.
template <ElectricalKind K>
void register_electrical(web::Router& router) {
  const std::string base = std::string("/api/configs/") + electrical<K>().path;
  router.add(http::verb::get, base, list_electrical<K>);
  router.add(http::verb::post, base, create_electrical<K>);
  router.add(http::verb::put, base + "/<int:sensor_id>", update_electrical<K>);
  router.add(http::verb::delete_, base + "/<int:sensor_id>", delete_electrical<K>);
  router.add(http::verb::get, base + "/module", get_module<K>);
  router.add(http::verb::put, base + "/module", update_module<K>);
}

// --------------------------------------------------------- climate sensors

template <ClimateKind C>
struct Climate;
// Everything in which the climate kinds differ: repositories, path, whether a unit exists, bound
// names and the create call. The handlers reach these only through Climate<C>, so a new kind needs
// a specialisation with the same members; a kind without one does not compile.
template <>
struct Climate<ClimateKind::kHumidity> {
  using Sensors = db::SensorHumidityRepository;
  using Groups = db::SensorHumidityGroupsRepository;
  static constexpr const char* kPath = "humidity_sensors";
  // Humidity has no unit, so a "unit" in the body is neither checked nor stored.
  static constexpr bool kUnit = false;
  // create_group passes the bounds on by position, so this order has to stay that of
  // Groups::create: success minimum, success maximum, warning minimum, warning maximum.
  static constexpr const char* kBounds[4] = {"success_humidity_min", "success_humidity_max",
                                             "warning_humidity_min", "warning_humidity_max"};
  // Takes a unit and drops it, so that the shared handler can call both kinds with the same five
  // arguments.
  static std::int64_t create(bool enable, std::int64_t group_id, const std::string& name,
                             const std::string& topic, const std::string&) {
    return Sensors::create(enable, group_id, name, topic);
  }
};
template <>
struct Climate<ClimateKind::kTemperature> {
  using Sensors = db::SensorTemperatureRepository;
  using Groups = db::SensorTemperatureGroupsRepository;
  static constexpr const char* kPath = "temperature_sensors";
  // Turns on the unit checks in create and update and makes "unit" an accepted column.
  static constexpr bool kUnit = true;
  // Same order of bounds as for humidity, since the same create_group fills both.
  static constexpr const char* kBounds[4] = {"success_temp_min", "success_temp_max",
                                             "warning_temp_min", "warning_temp_max"};
  static std::int64_t create(bool enable, std::int64_t group_id, const std::string& name,
                             const std::string& topic, const std::string& unit) {
    return Sensors::create(enable, group_id, name, topic, unit);
  }
};

// Comparing JSON with a text is false for null, numbers and other types, so no type check is
// needed first. Case counts: "c" is refused.
bool is_unit(const json& value) {
  return value == "C" || value == "F";
}

std::string required(const std::string& key) {
  return "Поле '" + key + "' обязательно.";
}

// Unlike the electrical text, this one names no kind and serves humidity and temperature alike.
std::string climate_sensor_not_found(std::int64_t id) {
  return "Датчик с ID " + std::to_string(id) + " не найден.";
}
std::string group_not_found(std::int64_t id) {
  return "Группа с ID " + std::to_string(id) + " не найдена.";
}

// Lists the sensors with the name of their group added to each. Both tables are read in the same
// offloaded job.
template <ClimateKind C>
awaitable<web::Response> list_climate_sensors(web::Request&) {
  using M = Climate<C>;
  try {
    auto work = [] {
      std::vector<json> sensors = M::Sensors::list_all();
      // Group names by id, so that each sensor finds its group without a query of its own.
      std::map<std::int64_t, json> names;
      for (const json& group : M::Groups::list_all())
        names[group.at("id").get<std::int64_t>()] = group.at("name");
      json answer = json::array();
      for (json& sensor : sensors) {
        // Stays null for a sensor without a group id or with an id that no listed group has; the
        // sensor is still shown.
        json name = nullptr;
        const json& group_id = sensor.at("group_id");
        if (group_id.is_number_integer())
          if (auto it = names.find(group_id.get<std::int64_t>()); it != names.end())
            name = it->second;
        sensor["group_name"] = name;
        answer.push_back(std::move(sensor));
      }
      return answer;
    };
    json answer = co_await web::offload(work);
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return failed("Ошибка получения списка датчиков: ", e);
  }
}

// Checks name, topic, unit, group_id and enable in that order and answers the first failure.
// Unlike the electrical create, it reads "enable" from the body and answers with the new row.
template <ClimateKind C>
awaitable<web::Response> create_climate_sensor(web::Request& request) {
  using M = Climate<C>;
  try {
    json body = request.json();
    json name = member(body, "name");
    if (missing_or_empty(name)) co_return refuse(required("name"));
    if (!name.is_string()) co_return refuse(must_be_text("name"));
    json topic = member(body, "topic");
    if (missing_or_empty(topic)) co_return refuse(required("topic"));
    if (!topic.is_string()) co_return refuse(must_be_text("topic"));
    json unit = member(body, "unit");
    // For temperature an absent unit is refused like a wrong one; humidity skips the check.
    if (M::kUnit && !is_unit(unit)) co_return refuse(kBadUnit);
    json group_id = member(body, "group_id");
    if (group_id.is_null()) co_return refuse(required("group_id"));
    // A whole number written as a fraction passes: 3.0 is taken as 3, 3.5 is refused.
    if (!whole_number(group_id)) co_return refuse(must_be_whole("group_id"));
    // Absent or null: enabled.
    json enable = member(body, "enable");
    if (!enable.is_null() && !enable.is_boolean()) co_return refuse(kEnableNotBool);

    // The checked values as plain types, filled by position, so the initialisers must follow the
    // order of the members. The dereference of the group id relies on the check above.
    struct Input {
      bool enable;
      std::int64_t group_id;
      std::string name, topic, unit;
    } input{enable.is_boolean() ? enable.get<bool>() : true, *whole_number(group_id),
            name.get<std::string>(), topic.get<std::string>(),
            unit.is_string() ? unit.get<std::string>() : std::string()};
    auto work = [&] {
      // Read back in the same transaction: the answer is the row as stored.
      db::Transaction tx(db::Transaction::Mode::kImmediate);
      std::int64_t id =
          M::create(input.enable, input.group_id, input.name, input.topic, input.unit);
      // If the read finds no row, the answer is a JSON null.
      json row = M::Sensors::get_by_id(id).value_or(json(nullptr));
      tx.commit();
      return row;
    };
    json row = co_await web::offload(work);
    co_return web::Response::json(row, 201);
  } catch (const std::exception& e) {
    co_return failed("Ошибка создания датчика: ", e);
  }
}

// Changes the columns that were sent and answers with the whole row as it then stands.
template <ClimateKind C>
awaitable<web::Response> update_climate_sensor(web::Request& request) {
  using M = Climate<C>;
  try {
    const std::int64_t id = request.int_param("sensor_id");
    json body = request.json();
    if (no_data(body)) co_return refuse(kNoData);
    // Checked apart from the other columns because the kind kText would let any text through. It
    // also runs first, so a wrong unit is reported before a wrong name. A null unit is refused
    // here as well.
    if (M::kUnit && has(body, "unit") && !is_unit(body.at("unit"))) co_return refuse(kBadUnit);
    // Name, topic, unit, enable, group_id: with several wrong values, the earliest in this list is
    // the one reported.
    std::vector<Column> accepted = {{"name", Kind::kText}, {"topic", Kind::kText}};
    // Without this entry a humidity body holding only "unit" has no accepted field and is refused
    // as such.
    if (M::kUnit) accepted.push_back({"unit", Kind::kText});
    accepted.push_back({"enable", Kind::kFlag});
    accepted.push_back({"group_id", Kind::kGroupId});
    Changes changes = collect_changes(body, accepted);
    if (changes.values.empty()) co_return refuse(kNoFields);
    if (changes.refusal) co_return refuse(*changes.refusal);

    auto work = [&]() -> std::optional<json> {
      db::Transaction tx(db::Transaction::Mode::kImmediate);
      // Leaves before the commit, since there is nothing to keep; the empty result becomes the 404
      // below.
      if (!M::Sensors::update(id, changes.values)) return std::nullopt;
      std::optional<json> row = M::Sensors::get_by_id(id);
      tx.commit();
      return row;
    };
    std::optional<json> row = co_await web::offload(work);
    if (!row) co_return not_found(climate_sensor_not_found(id));
    co_return web::Response::json(*row);
  } catch (const std::exception& e) {
    co_return failed("Ошибка обновления датчика: ", e);
  }
}

// The success text names only the id, not the kind of sensor.
template <ClimateKind C>
awaitable<web::Response> delete_climate_sensor(web::Request& request) {
  using M = Climate<C>;
  try {
    const std::int64_t id = request.int_param("sensor_id");
    auto work = [id] { return M::Sensors::remove(id); };
    bool removed = co_await web::offload(work);
    if (!removed) co_return not_found(climate_sensor_not_found(id));
    co_return message("Датчик " + std::to_string(id) + " успешно удалён.");
  } catch (const std::exception& e) {
    co_return failed("Ошибка удаления датчика: ", e);
  }
}

// The groups are shown as the repository returns them, without their sensors.
template <ClimateKind C>
awaitable<web::Response> list_groups(web::Request&) {
  using M = Climate<C>;
  try {
    auto work = [] { return M::Groups::list_all(); };
    std::vector<json> groups = co_await web::offload(work);
    json answer = json::array();
    // Each row is moved into the answer, as the vector is not used again.
    for (json& group : groups) answer.push_back(std::move(group));
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return failed("Ошибка получения списка групп датчиков: ", e);
  }
}

// Needs a name and all four bounds; the answer is the stored row with its id.
template <ClimateKind C>
awaitable<web::Response> create_group(web::Request& request) {
  using M = Climate<C>;
  try {
    json body = request.json();
    json name = member(body, "name");
    if (missing_or_empty(name)) co_return refuse(required("name"));
    if (!name.is_string()) co_return refuse(must_be_text("name"));
    // The bounds are stored as sent: a minimum above its maximum is kept.
    double bounds[4];
    // Runs in the order of kBounds, so the first bound missing or mistyped is the one named. Only
    // absent or null counts as missing: 0 is a valid bound, and a whole 40 is taken as 40.0.
    for (int i = 0; i < 4; ++i) {
      json bound = member(body, M::kBounds[i]);
      if (bound.is_null()) co_return refuse(required(M::kBounds[i]));
      if (!bound.is_number()) co_return refuse(must_be_number(M::kBounds[i]));
      bounds[i] = bound.get<double>();
    }
    std::string name_text = name.get<std::string>();
    auto work = [&] {
      db::Transaction tx(db::Transaction::Mode::kImmediate);
      // The four doubles go in by position, so this call relies on the order of kBounds.
      std::int64_t id = M::Groups::create(name_text, bounds[0], bounds[1], bounds[2], bounds[3]);
      json row = M::Groups::get_by_id(id).value_or(json(nullptr));
      tx.commit();
      return row;
    };
    json row = co_await web::offload(work);
    co_return web::Response::json(row, 201);
  } catch (const std::exception& e) {
    co_return failed("Ошибка создания группы датчиков: ", e);
  }
}

// Takes any subset of the name and the four bounds. A bound sent alone is not compared with its
// counterpart.
template <ClimateKind C>
awaitable<web::Response> update_group(web::Request& request) {
  using M = Climate<C>;
  try {
    const std::int64_t id = request.int_param("group_id");
    json body = request.json();
    if (no_data(body)) co_return refuse(kNoData);
    std::vector<Column> accepted = {{"name", Kind::kText}};
    // The accepted keys come from the same list as in create_group, so both know the same bounds
    // for a kind.
    for (const char* bound : M::kBounds) accepted.push_back({bound, Kind::kReal});
    Changes changes = collect_changes(body, accepted);
    if (changes.values.empty()) co_return refuse(kNoFields);
    if (changes.refusal) co_return refuse(*changes.refusal);

    // Update and read share one transaction, so the answer shows the row as this request left it.
    // An unknown id returns before the commit.
    auto work = [&]() -> std::optional<json> {
      db::Transaction tx(db::Transaction::Mode::kImmediate);
      if (!M::Groups::update(id, changes.values)) return std::nullopt;
      std::optional<json> row = M::Groups::get_by_id(id);
      tx.commit();
      return row;
    };
    std::optional<json> row = co_await web::offload(work);
    if (!row) co_return not_found(group_not_found(id));
    co_return web::Response::json(*row);
  } catch (const std::exception& e) {
    co_return failed("Ошибка обновления группы датчиков: ", e);
  }
}

// Works on the group id alone and does not look at sensors that carry it.
template <ClimateKind C>
awaitable<web::Response> delete_group(web::Request& request) {
  using M = Climate<C>;
  try {
    const std::int64_t id = request.int_param("group_id");
    auto work = [id] { return M::Groups::remove(id); };
    bool removed = co_await web::offload(work);
    if (!removed) co_return not_found(group_not_found(id));
    co_return message("Группа " + std::to_string(id) + " успешно удалена.");
  } catch (const std::exception& e) {
    co_return failed("Ошибка удаления группы датчиков: ", e);
  }
}

// Mounts list, create, update and delete of one kind's sensors. The part named sensor_id in the
// path is what the handlers ask for through int_param, so the two must be renamed together.
template <ClimateKind C>
void register_climate_sensors(web::Router& router) {
  const std::string base = std::string("/api/configs/") + Climate<C>::kPath;
  router.add(http::verb::get, base, list_climate_sensors<C>);
  router.add(http::verb::post, base, create_climate_sensor<C>);
  router.add(http::verb::put, base + "/<int:sensor_id>", update_climate_sensor<C>);
  router.add(http::verb::delete_, base + "/<int:sensor_id>", delete_climate_sensor<C>);
}

// Kept apart from the sensor routes, so a caller has to register both to get the full set for a
// kind. The handlers read the path part as group_id.
template <ClimateKind C>
void register_groups(web::Router& router) {
  const std::string base = std::string("/api/configs/") + Climate<C>::kPath + "/groups";
  router.add(http::verb::get, base, list_groups<C>);
  router.add(http::verb::post, base, create_group<C>);
  router.add(http::verb::put, base + "/<int:group_id>", update_group<C>);
  router.add(http::verb::delete_, base + "/<int:group_id>", delete_group<C>);
}

// Short names for the kinds, used as template arguments in the registrations and wrappers below.
constexpr auto kCurrent = ElectricalKind::kCurrent;
constexpr auto kPower = ElectricalKind::kPower;
constexpr auto kVoltage = ElectricalKind::kVoltage;
constexpr auto kHumidity = ClimateKind::kHumidity;
constexpr auto kTemperature = ClimateKind::kTemperature;

}  // namespace

// From here on, one plain function per route group fixes the kind, so code outside needs to know
// neither the templates nor the kinds.
void register_configs_humidity_sensors(web::Router& router) {
  register_climate_sensors<kHumidity>(router);
}
void register_humidity_groups(web::Router& router) {
  register_groups<kHumidity>(router);
}
void register_configs_temperature_sensors(web::Router& router) {
  register_climate_sensors<kTemperature>(router);
}
void register_temperature_groups(web::Router& router) {
  register_groups<kTemperature>(router);
}
// Covers the sensors and the /module switch of its kind in one call, where a climate kind needs
// two.
void register_configs_current_sensors(web::Router& router) {
  register_electrical<kCurrent>(router);
}
void register_configs_power_sensors(web::Router& router) {
  register_electrical<kPower>(router);
}
void register_configs_voltage_sensors(web::Router& router) {
  register_electrical<kVoltage>(router);
}

// The named handlers of the route map.
#define VELKOR_HANDLER(name, target)                     \
  awaitable<web::Response> name(web::Request& request) { \
    return target(request);                              \
  }

// Plain functions that pass the request by reference to the template and return its awaitable, so
// the request has to live until that has finished. The routes above are bound to the templates
// directly, not to these names; a change of behaviour therefore belongs in the template, where
// both ways in see it. There are six wrappers for each electrical kind and eight for each climate
// kind. The macro splits its arguments at commas, so a target with two template arguments would
// not fit.
VELKOR_HANDLER(get_configs_topics_current, list_electrical<kCurrent>)
VELKOR_HANDLER(create_configs_topic_current, create_electrical<kCurrent>)
VELKOR_HANDLER(update_configs_topic_current, update_electrical<kCurrent>)
VELKOR_HANDLER(delete_configs_topic_current, delete_electrical<kCurrent>)
VELKOR_HANDLER(get_module_current, get_module<kCurrent>)
VELKOR_HANDLER(update_module_current, update_module<kCurrent>)
VELKOR_HANDLER(get_configs_topics_power, list_electrical<kPower>)
VELKOR_HANDLER(create_configs_topic_power, create_electrical<kPower>)
VELKOR_HANDLER(update_configs_topic_power, update_electrical<kPower>)
VELKOR_HANDLER(delete_configs_topic_power, delete_electrical<kPower>)
VELKOR_HANDLER(get_module_power, get_module<kPower>)
VELKOR_HANDLER(update_module_power, update_module<kPower>)
VELKOR_HANDLER(get_configs_topics_voltage, list_electrical<kVoltage>)
VELKOR_HANDLER(create_configs_topic_voltage, create_electrical<kVoltage>)
VELKOR_HANDLER(update_configs_topic_voltage, update_electrical<kVoltage>)
VELKOR_HANDLER(delete_configs_topic_voltage, delete_electrical<kVoltage>)
VELKOR_HANDLER(get_module_voltage, get_module<kVoltage>)
VELKOR_HANDLER(update_module_voltage, update_module<kVoltage>)
VELKOR_HANDLER(get_configs_humidity_sensors, list_climate_sensors<kHumidity>)
VELKOR_HANDLER(create_configs_humidity_sensor, create_climate_sensor<kHumidity>)
VELKOR_HANDLER(update_configs_humidity_sensor, update_climate_sensor<kHumidity>)
VELKOR_HANDLER(delete_configs_humidity_sensor, delete_climate_sensor<kHumidity>)
VELKOR_HANDLER(get_configs_humidity_sensor_groups, list_groups<kHumidity>)
VELKOR_HANDLER(create_configs_humidity_sensor_group, create_group<kHumidity>)
VELKOR_HANDLER(update_configs_humidity_sensor_group, update_group<kHumidity>)
VELKOR_HANDLER(delete_configs_humidity_sensor_group, delete_group<kHumidity>)
VELKOR_HANDLER(get_configs_temperature_sensors, list_climate_sensors<kTemperature>)
VELKOR_HANDLER(create_configs_temperature_sensor, create_climate_sensor<kTemperature>)
VELKOR_HANDLER(update_configs_temperature_sensor, update_climate_sensor<kTemperature>)
VELKOR_HANDLER(delete_configs_temperature_sensor, delete_climate_sensor<kTemperature>)
VELKOR_HANDLER(get_configs_temperature_sensor_groups, list_groups<kTemperature>)
VELKOR_HANDLER(create_configs_temperature_sensor_group, create_group<kTemperature>)
VELKOR_HANDLER(update_configs_temperature_sensor_group, update_group<kTemperature>)
VELKOR_HANDLER(delete_configs_temperature_sensor_group, delete_group<kTemperature>)

#undef VELKOR_HANDLER

}  // namespace velkor::api
