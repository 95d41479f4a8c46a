/*
 * Serves HTTP routes that manage the records of frequency changers and PID controllers, show their
 * latest readings, and turn commands into MQTT jobs. Registry requests are checked against a table
 * of columns before create_record or the repository's update sees the values. Database work goes
 * through web::offload, and the coroutine resumes afterwards to build the response. A command is
 * described by a Command, checked by resolve and enqueued by run_command, which answers with the
 * job's id without waiting for the device. The register functions bind the paths, whose parameter
 * names must match the ones the handlers read.
 */
#include "http/api/frequency_changers.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "core/number_text.h"
#include "db/equipment_repository.h"
#include "db/equipment_stats_repository.h"
#include "db/sqlite.h"
#include "http/api/sensors_readings.h"
#include "http/api/setting_fields.h"
#include "http/offload.h"
#include "live/mqtt_outbox.h"

namespace velkor::api {
namespace frequency_changers {
namespace {

using nlohmann::json;

// null, false, 0, "", [] or {}: a body that carries nothing.
bool falsy(const json& body) {
  if (body.is_null()) return true;
  if (body.is_boolean()) return !body.get<bool>();
  // Compared as a double, so 0, 0.0 and -0.0 all count as nothing.
  if (body.is_number()) return body.get<double>() == 0;
  if (body.is_string()) return body.get_ref<const std::string&>().empty();
  if (body.is_array() || body.is_object()) return body.empty();
  return false;
}

}  // namespace

// Returns the refusal text, or nullopt when the body is an object whose field holds a number. The
// order of the tests picks the text: {} carries no data, [1] and {"other": 1} lack the field, and
// {"frequency": "5"} or {"frequency": true} is not a number. {"frequency": 0} passes, because the
// emptiness test looks at the whole body and not at the field.
std::optional<std::string> command_body_refusal(const json& body, const char* field) {
  if (falsy(body)) return std::string("Нет данных в запросе.");
  if (!body.is_object() || !body.contains(field))
    return "Отсутствует обязательное поле: " + std::string(field) + ".";
  if (!body.at(field).is_number())
    return "Поле '" + std::string(field) + "' должно быть числом.";
  return std::nullopt;
}

}  // namespace frequency_changers

namespace {

using db::EquipmentRecord;
using db::FrequencyChangersRepository;
using db::PIDControllersRepository;
using frequency_changers::command_body_refusal;
using nlohmann::json;

// A request that cannot be carried out as sent, answered with 400. The live view and the commands
// also use it for a device that does not exist, where the registry routes answer 404.
web::Response refuse(const std::string& text) {
  return web::Response::error(text, 400);
}
// The lead-in ends in its own separator, so the exception's text is appended directly.
web::Response failed(const char* lead_in, const std::exception& e) {
  return web::Response::error(std::string(lead_in) + e.what(), 500);
}
web::Response message(const std::string& text, unsigned status = 200) {
  return web::Response::json(json{{"message", text}}, status);
}

// Same test as the one above, which lies in the unnamed namespace inside frequency_changers and is
// not found by an unqualified call from here. The two must change together, or registry bodies and
// command bodies will disagree on what counts as empty.
bool falsy(const json& body) {
  if (body.is_null()) return true;
  if (body.is_boolean()) return !body.get<bool>();
  if (body.is_number()) return body.get<double>() == 0;
  if (body.is_string()) return body.get_ref<const std::string&>().empty();
  if (body.is_array() || body.is_object()) return body.empty();
  return false;
}

// False for a body that is not an object, so an array or a bare string is treated by the callers
// as lacking every field instead of making at() throw.
bool has(const json& body, const char* key) {
  return body.is_object() && body.contains(key);
}

// The kinds of the registry columns.
enum class Kind { kFlag, kText, kTextOrNull, kWhole, kWholeOrNull };

// Returns the refusal text for a value of the wrong kind, or nullopt when it fits. The OrNull
// kinds let null through and otherwise fall into the strict case, so the text never mentions that
// null is allowed. Strict means no conversion: 1 is not a flag and 5 is not a text. An empty
// string is a valid text here; resolve later treats an empty topic as not set.
std::optional<std::string> kind_refusal(const std::string& key, Kind kind, const json& value) {
  switch (kind) {
    case Kind::kFlag:
      if (!value.is_boolean()) return "Поле '" + key + "' должно быть булевым.";
      break;
    case Kind::kTextOrNull:
      if (value.is_null()) break;
      [[fallthrough]];
    case Kind::kText:
      if (!value.is_string()) return "Поле '" + key + "' должно быть строкой.";
      break;
    case Kind::kWholeOrNull:
      if (value.is_null()) break;
      [[fallthrough]];
    case Kind::kWhole:
      // The same whole_number call is dereferenced unchecked in create_record, so what passes here
      // must be exactly what it can convert.
      if (!whole_number(value)) return "Поле '" + key + "' должно быть целым числом.";
      break;
  }
  return std::nullopt;
}

// The key is a borrowed pointer. It must refer to a literal or to a string that lives as long as
// the program, because the registries holding these columns are never destroyed before exit.
struct Column {
  const char* key;
  Kind kind;
};

// A stored local date-time written as an HTTP date (a time without zone
// counts as UTC), as every date-time in an answer.
json with_http_date(const EquipmentRecord& record) {
  // The record is copied into the answer, so the caller's row keeps its stored text. A timestamp
  // that is missing, is not a string or cannot be parsed is passed on as it is.
  json row = record;
  auto it = row.find("timestamp");
  if (it != row.end() && it->is_string())
    if (auto seconds = db::datetime_as_utc_seconds(it->get<std::string>()))
      *it = web::http_date(std::chrono::system_clock::time_point(std::chrono::seconds(*seconds)));
  return row;
}

// Expects null or a string; get throws on anything else, so the kind check has to come first.
std::optional<std::string> opt_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// ------------------------------------------------------ registries

// What differs between the changers' and the controllers' registry routes.
struct Registry {
  // Name of the path parameter holding the id; it must equal the name in the route pattern.
  const char* param;
  std::vector<Column> create_fields;  // required, in the order they are tested
  std::vector<Column> update_fields;  // kept from an update's body
  const char* list_failed;
  const char* create_failed;
  const char* update_failed;
  const char* delete_failed;
  // Plain function pointers, so the lambdas assigned to them cannot capture anything.
  std::string (*created)(std::int64_t id);
  std::string (*not_found)(std::int64_t id);
  std::string (*deleted)(std::int64_t id);
};

// Topics of a changer may be null, meaning the device has no such topic. A command that needs a
// null topic is refused by resolve.
std::vector<Column> changer_topics() {
  std::vector<Column> out;
  for (const char* key : {"topic_frequency_set", "topic_frequency_get", "topic_start_set",
                          "topic_reset_set", "topic_mode_get", "topic_current_get",
                          "topic_power_get", "topic_error_get"})
    out.push_back({key, Kind::kTextOrNull});
  return out;
}

// Builds ten keys from five names and two endings, in the order topic_enabled_set,
// topic_enabled_get, topic_target_temperature_set and so on. Unlike the changer's topics, these
// are plain texts, so null is refused.
std::vector<Column> pid_topics() {
  // The keys outlive the columns that point at them.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const char* what : {"enabled", "target_temperature", "proportional_coefficient",
                             "integral_coefficient", "differential_coefficient"})
      for (const char* end : {"_set", "_get"}) names.push_back(std::string("topic_") + what + end);
    return names;
  }();
  std::vector<Column> out;
  // c_str() stays valid because kNames is static and const: its strings are neither moved nor
  // changed after it has been built.
  for (const std::string& name : kNames) out.push_back({name.c_str(), Kind::kText});
  return out;
}

// Built on the first call and shared from then on; the language guarantees that a static local is
// initialised once even if several threads arrive together. The order of the fields decides which
// one a refusal names when several are wrong, and it differs between creation, which starts with
// enable, and update, which starts with name.
const Registry& changers() {
  static const Registry r = [] {
    Registry r;
    r.param = "frequency_changer_id";
    r.create_fields = {{"enable", Kind::kFlag},
                       {"name", Kind::kText},
                       {"min_frequency", Kind::kWhole},
                       {"max_frequency", Kind::kWhole},
                       {"pid_controller_id", Kind::kWholeOrNull}};
    for (const Column& c : changer_topics()) r.create_fields.push_back(c);
    r.update_fields = {{"name", Kind::kText},
                       {"enable", Kind::kFlag},
                       {"min_frequency", Kind::kWhole},
                       {"max_frequency", Kind::kWhole},
                       {"pid_controller_id", Kind::kWholeOrNull}};
    for (const Column& c : changer_topics()) r.update_fields.push_back(c);
    r.list_failed = "Ошибка получения списка частотных преобразователей: ";
    r.create_failed = "Ошибка создания Frequency Changer: ";
    r.update_failed = "Ошибка обновления Frequency Changer: ";
    r.delete_failed = "Ошибка удаления Frequency Changer: ";
    r.created = [](std::int64_t id) {
      return "Частотный преобразователь " + std::to_string(id) + " успешно создан.";
    };
    r.not_found = [](std::int64_t id) {
      return "Frequency Changer с ID " + std::to_string(id) + " не найден.";
    };
    r.deleted = [](std::int64_t id) {
      return "Frequency Changer " + std::to_string(id) + " успешно удалён.";
    };
    return r;
  }();
  return r;
}

// Works like changers(), but has no frequency limits and no link, only the flag, the name and the
// ten topics.
const Registry& controllers() {
  static const Registry r = [] {
    Registry r;
    r.param = "pid_controller_id";
    r.create_fields = {{"enable", Kind::kFlag}, {"name", Kind::kText}};
    for (const Column& c : pid_topics()) r.create_fields.push_back(c);
    r.update_fields = {{"name", Kind::kText}, {"enable", Kind::kFlag}};
    for (const Column& c : pid_topics()) r.update_fields.push_back(c);
    r.list_failed = "Ошибка получения списка ПИД-регуляторов: ";
    r.create_failed = "Ошибка создания ПИД-регулятора: ";
    r.update_failed = "Ошибка обновления ПИД-регулятора: ";
    r.delete_failed = "Ошибка удаления ПИД-регулятора: ";
    r.created = [](std::int64_t id) {
      return "ПИД-регулятор " + std::to_string(id) + " успешно создан.";
    };
    r.not_found = [](std::int64_t id) {
      return "ПИД-регулятор с ID " + std::to_string(id) + " не найден.";
    };
    r.deleted = [](std::int64_t id) {
      return "ПИД-регулятор " + std::to_string(id) + " успешно удалён.";
    };
    return r;
  }();
  return r;
}

// Declared without a body on purpose of selection by type: only the two specialisations below can
// be used, and a further repository needs its own.
template <class Repository>
const Registry& registry_of();
template <>
const Registry& registry_of<FrequencyChangersRepository>() {
  return changers();
}
template <>
const Registry& registry_of<PIDControllersRepository>() {
  return controllers();
}

// The pointer parameter is never read; its type alone selects the overload for create_device. Each
// key is read with at(), which throws when it is absent, so every key used here must also stand in
// create_fields. Otherwise a missing field would end as a 500 instead of a 400 that names it.
std::int64_t create_record(FrequencyChangersRepository*, const json& body) {
  db::FrequencyChangerFields f;
  f.enable = body.at("enable").get<bool>();
  f.name = body.at("name").get<std::string>();
  f.min_frequency = *whole_number(body.at("min_frequency"));
  f.max_frequency = *whole_number(body.at("max_frequency"));
  const json& link = body.at("pid_controller_id");
  // A null link leaves the field at its default. The key itself is still required in the body.
  if (!link.is_null()) f.pid_controller_id = *whole_number(link);
  f.topic_frequency_set = opt_text(body.at("topic_frequency_set"));
  f.topic_frequency_get = opt_text(body.at("topic_frequency_get"));
  f.topic_start_set = opt_text(body.at("topic_start_set"));
  f.topic_reset_set = opt_text(body.at("topic_reset_set"));
  f.topic_mode_get = opt_text(body.at("topic_mode_get"));
  f.topic_current_get = opt_text(body.at("topic_current_get"));
  f.topic_power_get = opt_text(body.at("topic_power_get"));
  f.topic_error_get = opt_text(body.at("topic_error_get"));
  return FrequencyChangersRepository::create(f);
}

// The controller's counterpart, chosen by the pointer's type. Its topics are read as plain
// strings, which relies on the kText check having refused null.
std::int64_t create_record(PIDControllersRepository*, const json& body) {
  db::PIDControllerFields f;
  f.enable = body.at("enable").get<bool>();
  f.name = body.at("name").get<std::string>();
  auto text = [&](const char* key) { return body.at(key).get<std::string>(); };
  f.topic_enabled_set = text("topic_enabled_set");
  f.topic_enabled_get = text("topic_enabled_get");
  f.topic_target_temperature_set = text("topic_target_temperature_set");
  f.topic_target_temperature_get = text("topic_target_temperature_get");
  f.topic_proportional_coefficient_set = text("topic_proportional_coefficient_set");
  f.topic_proportional_coefficient_get = text("topic_proportional_coefficient_get");
  f.topic_integral_coefficient_set = text("topic_integral_coefficient_set");
  f.topic_integral_coefficient_get = text("topic_integral_coefficient_get");
  f.topic_differential_coefficient_set = text("topic_differential_coefficient_set");
  f.topic_differential_coefficient_get = text("topic_differential_coefficient_get");
  return PIDControllersRepository::create(f);
}

// Joins each changer with the name of its controller in memory: both tables are read once, and an
// id-to-name map replaces a lookup per row. With a controller 3 named "A", a changer linked to 3
// gets pid_controller_name "A".
awaitable<web::Response> list_changers_config(web::Request&) {
  try {
    auto work = [] {
      std::vector<EquipmentRecord> rows = FrequencyChangersRepository::list_all();
      std::map<std::int64_t, json> names;
      for (const EquipmentRecord& pid : PIDControllersRepository::list_all())
        names[pid.at("id").get<std::int64_t>()] = pid.at("name");
      json answer = json::array();
      for (const EquipmentRecord& row : rows) {
        json item = with_http_date(row);
        // Stays null both for a changer without a link and for a link whose controller is not in
        // the map, so the key is present in each item.
        json name = nullptr;
        const auto& link = row.at("pid_controller_id");
        if (link.is_number_integer())
          if (auto it = names.find(link.get<std::int64_t>()); it != names.end()) name = it->second;
        item["pid_controller_name"] = name;
        answer.push_back(std::move(item));
      }
      return answer;
    };
    json answer = co_await web::offload(work);
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return failed(changers().list_failed, e);
  }
}

// Returns the controllers' rows as stored apart from the timestamp; no join is needed here.
awaitable<web::Response> list_controllers_config(web::Request&) {
  try {
    auto work = [] {
      json answer = json::array();
      for (const EquipmentRecord& row : PIDControllersRepository::list_all())
        answer.push_back(with_http_date(row));
      return answer;
    };
    json answer = co_await web::offload(work);
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return failed(controllers().list_failed, e);
  }
}

// Checks the body completely before any database work, then inserts the record and answers 201
// with the new id in the text.
template <class Repository>
awaitable<web::Response> create_device(web::Request& request) {
  const Registry& reg = registry_of<Repository>();
  try {
    json body = request.json();
    // An empty body becomes an empty object, so it is answered with the first required field,
    // enable, and not with a separate text.
    if (falsy(body)) body = json::object();
    // Presence is tested for all fields before the kind of any. A changer body of {"enable": 1} is
    // therefore refused for the missing name, and only a complete body is told that enable is not
    // boolean.
    for (const Column& c : reg.create_fields)
      if (!has(body, c.key)) co_return refuse("Поле '" + std::string(c.key) + "' обязательно.");
    for (const Column& c : reg.create_fields)
      if (auto r = kind_refusal(c.key, c.kind, body.at(c.key))) co_return refuse(*r);
    // Captures by reference: body lives in the coroutine's frame, which stays alive while the work
    // runs and this coroutine is suspended. The null pointer only carries the type that selects
    // create_record.
    auto work = [&] { return create_record(static_cast<Repository*>(nullptr), body); };
    std::int64_t id = co_await web::offload(work);
    co_return message(reg.created(id), 201);
  } catch (const std::exception& e) {
    co_return failed(reg.create_failed, e);
  }
}

// Changes just the known fields found in the body and answers with the whole row as it then
// stands. Unknown keys are dropped without complaint, so {"name": "A", "x": 1} updates the name
// alone, while {"x": 1} is refused for having no valid fields.
template <class Repository>
awaitable<web::Response> update_device(web::Request& request) {
  const Registry& reg = registry_of<Repository>();
  try {
    const std::int64_t id = request.int_param(reg.param);
    json body = request.json();
    if (falsy(body)) co_return refuse("Нет данных для обновления.");
    json values = json::object();
    std::optional<std::string> refusal;
    for (const Column& c : reg.update_fields) {
      if (!has(body, c.key)) continue;
      const json& value = body.at(c.key);
      // Keeps the first refusal, in the order of update_fields. For {"enable": 1, "name": 5} the
      // text is about name, because name comes first in the table whatever the order in the body.
      if (!refusal) refusal = kind_refusal(c.key, c.kind, value);
      values[c.key] = value;
    }
    if (values.empty()) co_return refuse("Нет валидных полей для обновления.");
    if (refusal) co_return refuse(*refusal);
    auto work = [&]() -> std::optional<json> {
      // Update and read-back share one transaction, so the row returned is the one this update
      // left, with no other writer in between.
      db::Transaction tx(db::Transaction::Mode::kImmediate);
      // False means that no record was updated; the work then ends before the commit and the
      // handler answers 404.
      if (!Repository::update(id, values)) return std::nullopt;
      std::optional<EquipmentRecord> row = Repository::get_by_id(id);
      tx.commit();
      if (!row) return std::nullopt;
      return with_http_date(*row);
    };
    std::optional<json> row = co_await web::offload(work);
    if (!row) co_return web::Response::error(reg.not_found(id), 404);
    co_return web::Response::json(*row);
  } catch (const std::exception& e) {
    co_return failed(reg.update_failed, e);
  }
}

// The repository's result decides the answer: true gives the success text, false gives 404 with
// the registry's not_found text.
template <class Repository>
awaitable<web::Response> delete_device(web::Request& request) {
  const Registry& reg = registry_of<Repository>();
  try {
    const std::int64_t id = request.int_param(reg.param);
    auto work = [id] { return Repository::remove(id); };
    bool removed = co_await web::offload(work);
    if (!removed) co_return web::Response::error(reg.not_found(id), 404);
    co_return message(reg.deleted(id));
  } catch (const std::exception& e) {
    co_return failed(reg.delete_failed, e);
  }
}

// ------------------------------------------------------------ live view

template <class Series>
json latest_value(const json& device_id) {
  if (device_id.is_null()) return nullptr;
  auto row = Series::get_latest_data(device_id);
  return row ? row->at("value") : json(nullptr);
}

// Short form for the list. It makes four series lookups for the changer and two more when a
// controller is linked, so the cost of the list grows with the number of devices. It reads the
// database and has to run inside offloaded work.
json list_item(const EquipmentRecord& changer) {
  const json id = changer.at("id");
  const json link = changer.at("pid_controller_id");
  json item = json::object();
  item["id"] = id;
  item["name"] = changer.at("name");
  item["min_frequency"] = changer.at("min_frequency");
  item["max_frequency"] = changer.at("max_frequency");
  item["mode"] = latest_value<db::FrequencyChangersModeStatsRepository>(id);
  item["current"] = latest_value<db::FrequencyChangersCurrentStatsRepository>(id);
  item["power"] = latest_value<db::FrequencyChangersPowerStatsRepository>(id);
  item["frequency"] = latest_value<db::FrequencyChangersFrequencyStatsRepository>(id);
  item["pid_enabled"] = latest_value<db::PidControllersEnabledStatsRepository>(link);
  item["target_temperature"] = latest_value<db::PidControllersTemperatureStatsRepository>(link);
  return item;
}

// Full form for one device: adds the enable flag, the error and the three coefficients, up to ten
// series lookups. The target temperature is called pid_target_temperature here but
// target_temperature in list_item, so a client cannot share one reader for both.
json single_item(const EquipmentRecord& changer) {
  const json id = changer.at("id");
  const json link = changer.at("pid_controller_id");
  json item = json::object();
  item["id"] = id;
  item["name"] = changer.at("name");
  item["enable"] = changer.at("enable");
  item["min_frequency"] = changer.at("min_frequency");
  item["max_frequency"] = changer.at("max_frequency");
  item["mode"] = latest_value<db::FrequencyChangersModeStatsRepository>(id);
  item["current"] = latest_value<db::FrequencyChangersCurrentStatsRepository>(id);
  item["power"] = latest_value<db::FrequencyChangersPowerStatsRepository>(id);
  item["frequency"] = latest_value<db::FrequencyChangersFrequencyStatsRepository>(id);
  item["error"] = latest_value<db::FrequencyChangersErrorStatsRepository>(id);
  item["pid_enabled"] = latest_value<db::PidControllersEnabledStatsRepository>(link);
  item["pid_target_temperature"] =
      latest_value<db::PidControllersTemperatureStatsRepository>(link);
  item["pid_proportional_coefficient"] =
      latest_value<db::PidControllersProportionalCoefficientStatsRepository>(link);
  item["pid_integral_coefficient"] =
      latest_value<db::PidControllersIntegralCoefficientStatsRepository>(link);
  item["pid_differential_coefficient"] =
      latest_value<db::PidControllersDifferentialCoefficientStatsRepository>(link);
  return item;
}

// An absent parameter gives nullopt, which lets the caller supply its default with value_or.
std::optional<std::int64_t> query_param(const web::Request& request, const char* name) {
  auto it = request.query.find(name);
  if (it == request.query.end()) return std::nullopt;
  return readings::whole_number_param(it->second);
}

// Items are built for all changers before the page is cut, so paging shortens the answer but not
// the database work.
awaitable<web::Response> list_live(web::Request& request) {
  try {
    auto work = [] {
      std::vector<json> items;
      for (const EquipmentRecord& changer : FrequencyChangersRepository::list_all())
        items.push_back(list_item(changer));
      return items;
    };
    std::vector<json> items = co_await web::offload(work);
    // Counts all changers, not those on the page; it also serves as the default page size, so a
    // request without per_page asks for the whole list.
    const std::size_t total = items.size();
    const std::int64_t page = query_param(request, "page").value_or(1);
    const std::int64_t per_page =
        query_param(request, "per_page").value_or(static_cast<std::int64_t>(total));
    auto [first, last] = readings::page_bounds(total, page, per_page);
    json data = json::array();
    // The bounds are half open: with first 2 and last 4, items 2 and 3 are sent. Moving them out
    // is fine because items is not read again.
    for (std::size_t i = first; i < last; ++i) data.push_back(std::move(items[i]));
    co_return web::Response::json(json{{"data", std::move(data)}, {"total", total}});
  } catch (const std::exception& e) {
    co_return failed(changers().list_failed, e);
  }
}

// Runs in two steps with different error handling: a failure to load the record gets this route's
// own text, while one in reading the series leaves the handler as an exception. An unknown id is
// answered with 400, not 404.
awaitable<web::Response> single_live(web::Request& request) {
  const std::int64_t id = request.int_param("frequency_changer_id");
  std::optional<EquipmentRecord> changer;
  try {
    auto work = [id] { return FrequencyChangersRepository::get_by_id(id); };
    changer = co_await web::offload(work);
  } catch (const std::exception& e) {
    co_return failed("Ошибка доступа к репозиторию: ", e);
  }
  if (!changer) co_return refuse("Преобразователь не найден");
  // The series are read outside the guard: their failure is the server's
  // own 500.
  const EquipmentRecord record = *changer;
  auto work = [&record] { return single_item(record); };
  json item = co_await web::offload(work);
  co_return web::Response::json(json{{"data", std::move(item)}});
}

// Answers 501 at once, without looking at the id or the database.
awaitable<web::Response> stats_live(web::Request&) {
  co_return web::Response::error("Not implemented", 501);
}

// ------------------------------------------------------------- commands

// The texts of one family of command handlers.
struct Texts {
  const char* changer_failed;
  const char* no_changer;
  const char* no_link;
  const char* pid_failed;
  const char* no_pid;
  const char* enqueue_failed;
};

constexpr Texts kDriveTexts{"Ошибка доступа к репозиторию частотных преобразователей: ",
                            "Частотный преобразователь с указанным ID не найден",
                            "Для данного частотного преобразователя не задан PID контроллер",
                            "Ошибка доступа к репозиторию PID контроллеров: ",
                            "PID контроллер с указанным ID не найден",
                            "Ошибка при отправке команды в MQTT: "};
constexpr Texts kTemperatureTexts{"Ошибка репозитория FrequencyChangers: ",
                                  "Частотный преобразователь не найден",
                                  "Для этого преобразователя не задан PID контроллер",
                                  "Ошибка репозитория PIDControllers: ",
                                  "PID контроллер не найден",
                                  "Ошибка при отправке в MQTT: "};
constexpr Texts kCoefficientTexts{"Ошибка FrequencyChangersRepository: ",
                                  "FrequencyChangers с таким ID не найден",
                                  "PID контроллер не привязан",
                                  "Ошибка PIDControllersRepository: ",
                                  "PID контроллер не найден",
                                  "Ошибка при отправке в MQTT: "};

// Describes one command completely, so that resolve and run_command need no knowledge of which one
// they run. The handlers fill it by position; a field inserted in the middle shifts all the values
// after it. Leaving out the last one keeps bare_failures false, which only drive_reset changes.
struct Command {
  const Texts* texts;
  bool on_pid;            // the topic is the linked controller's
  const char* topic_key;  // the record's field holding the topic
  std::string no_topic;
  // Refusals of the value, checked before and after the topic.
  std::optional<std::string> before_topic, after_topic;
  std::string payload;
  // The success text; "{job_id}" in it is replaced by the job's id.
  std::string success;
  // The reset command answers every failure from enqueueing on, and any
  // other, with 500 and the failure's bare text.
  bool bare_failures = false;
};

// Either refusal is set and topic is empty, or refusal is nullopt and topic holds a non-empty name
// to publish to.
struct Resolution {
  std::optional<std::string> refusal;
  std::string topic;
};

// The device checks of a command, in their order, on the blocking pool.
Resolution resolve(std::int64_t changer_id, const Command& c) {
  const Texts& t = *c.texts;
  std::optional<EquipmentRecord> changer;
  try {
    changer = FrequencyChangersRepository::get_by_id(changer_id);
  } catch (const std::exception& e) {
    return {std::string(t.changer_failed) + e.what(), {}};
  }
  if (!changer) return {std::string(t.no_changer), {}};
  std::optional<EquipmentRecord> pid;
  if (c.on_pid) {
    // Only commands aimed at the controller need the link; a changer without one can still be
    // started, stopped, reset or given a frequency.
    const auto& link = changer->at("pid_controller_id");
    if (link.is_null()) return {std::string(t.no_link), {}};
    try {
      pid = PIDControllersRepository::get_by_id(link.get<std::int64_t>());
    } catch (const std::exception& e) {
      return {std::string(t.pid_failed) + e.what(), {}};
    }
    if (!pid) return {std::string(t.no_pid), {}};
  }
  if (c.before_topic) return {c.before_topic, {}};
  // Reading pid is valid here because on_pid commands have already returned if it was not found.
  const auto& topic = (c.on_pid ? *pid : *changer).at(c.topic_key);
  // Null and the empty string both mean that no topic is set, which matters for controllers, whose
  // topics cannot be null but may be empty.
  if (topic.is_null() || (topic.is_string() && topic.get_ref<const std::string&>().empty()))
    return {c.no_topic, {}};
  if (c.after_topic) return {c.after_topic, {}};
  return {std::nullopt, topic.get<std::string>()};
}

// Takes the Command by value, so the coroutine's frame owns it. Several callers are plain
// functions whose local Command is gone as soon as they return the awaitable, and a reference
// would dangle. The request is only referenced and must outlive the whole command.
awaitable<web::Response> run_command(web::Request& request, Command c) {
  try {
    const std::int64_t id = request.int_param("frequency_changer_id");
    auto work = [id, &c] { return resolve(id, c); };
    Resolution r = co_await web::offload(work);
    // Refusals from resolve are 400 for all commands, the reset included; bare_failures affects
    // exceptions only.
    if (r.refusal) co_return refuse(*r.refusal);

    live::RedisMqttSendsHandler outbox(co_await asio::this_coro::executor);
    std::string job_id;
    // No inner guard for the reset: an exception from add_job goes to the outer handler, which
    // answers 500 with the bare text.
    if (c.bare_failures) {
      job_id = co_await outbox.add_job(r.topic, c.payload);
    } else {
      // For the other commands a failed enqueue becomes a 400 with the family's own lead-in.
      // Without this inner guard it would reach the outer handler and turn into a 500.
      std::optional<std::string> failure;
      try {
        job_id = co_await outbox.add_job(r.topic, c.payload);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) co_return refuse(c.texts->enqueue_failed + *failure);
    }
    std::string text = c.success;
    // Replaces the first placeholder only; a text without one is left unchanged. With job id 17
    // the reset's text begins "Задача #17". The id is also returned in its own field for all
    // commands.
    if (auto at = text.find("{job_id}"); at != std::string::npos)
      text.replace(at, std::string_view("{job_id}").size(), job_id);
    co_return web::Response::json(json{{"message", text}, {"job_id", job_id}});
  } catch (const std::exception& e) {
    if (c.bare_failures) co_return web::Response::error(e.what(), 500);
    co_return failed("Внутренняя ошибка сервера: ", e);
  }
}

// Switches between automatic control (payload "1") and manual control (payload "0") through the
// linked controller's topic, so it is refused for a changer that has no link.
awaitable<web::Response> pid_enabled(web::Request& request, bool enable) {
  Command c{&kDriveTexts,
            true,
            "topic_enabled_set",
            "Топик для установки режима управления не задан в PID контроллере",
            std::nullopt,
            std::nullopt,
            enable ? "1" : "0",
            enable ? "Задача на изменение режима на автоматическое управление создана"
                   : "Задача на изменение режима на ручное управление создана"};
  return run_command(request, std::move(c));
}

// Starts or stops the drive through the changer's own topic. It neither reads nor changes the
// enable flag of the registry record.
awaitable<web::Response> drive_enabled(web::Request& request, bool enable) {
  Command c{&kDriveTexts,
            false,
            "topic_start_set",
            "Топик для запуска/остановки не задан в частотном преобразователе",
            std::nullopt,
            std::nullopt,
            enable ? "1" : "0",
            std::string("Задача на ") + (enable ? "запуск" : "остановка") +
                " частотного преобразователя создана"};
  return run_command(request, std::move(c));
}

// Sends a fixed "1". The trailing true selects the bare failure texts, and this is the one success
// text that carries the job id's placeholder.
awaitable<web::Response> drive_reset(web::Request& request) {
  Command c{&kDriveTexts,
            false,
            "topic_reset_set",
            "Топик для сброса ошибки не задан в частотном преобразователе",
            std::nullopt,
            std::nullopt,
            "1",
            "Задача #{job_id} на сброс ошибки частотного преобразователя создана",
            true};
  return run_command(request, std::move(c));
}

// The number of a command's body, or the body check's refusal. The body is
// read outside the handler's guard: a body that is not JSON gets the
// server's own 415 or 400.
struct BodyNumber {
  // When set, this is the finished answer and value means nothing; the handler must return it
  // before using value.
  std::optional<web::Response> refusal;
  double value = 0;
};

BodyNumber body_number(web::Request& request, const char* field) {
  const json body = request.json();
  if (auto r = command_body_refusal(body, field)) return {refuse(*r), 0};
  return {std::nullopt, body.at(field).get<double>()};
}

// Limits are inclusive: 0 and 50 are accepted, 50.5 and -1 are not. The range text is not returned
// at once but handed on as before_topic, so that a missing changer is reported first.
awaitable<web::Response> drive_frequency(web::Request& request) {
  BodyNumber in = body_number(request, "frequency");
  if (in.refusal) co_return std::move(*in.refusal);
  const double frequency = in.value;
  std::optional<std::string> range;
  if (frequency > 50)
    range = "Частота не может быть более 50";
  else if (frequency < 0)
    range = "Частота не может быть отрицательной";
  // The payload is the frequency times 200, so 25 is sent as 5000 and the limit of 50 as 10000,
  // while the success text shows the number as the client gave it.
  Command c{&kDriveTexts,
            false,
            "topic_frequency_set",
            "Топик для установки частоты не задан в частотном преобразователе",
            range,
            std::nullopt,
            number_text(frequency * 200),
            "Задача на установку частоты " + number_text(frequency) + " создана"};
  co_return co_await run_command(request, std::move(c));
}

// Accepts -60 and 60 themselves. The range text goes into after_topic, so it is seen only once
// changer, controller and topic have all been found in order. The value is sent unscaled.
awaitable<web::Response> pid_target_temperature(web::Request& request) {
  BodyNumber in = body_number(request, "target_temperature");
  if (in.refusal) co_return std::move(*in.refusal);
  const double temperature = in.value;
  std::optional<std::string> range;
  if (temperature < -60.0 || temperature > 60.0)
    range = "Целевая температура должна быть в диапазоне от -60.0 до 60.0";
  Command c{&kTemperatureTexts,
            true,
            "topic_target_temperature_set",
            "Топик для целевой температуры не задан",
            std::nullopt,
            range,
            number_text(temperature),
            "Задача на установку целевой температуры " + number_text(temperature) + " создана"};
  co_return co_await run_command(request, std::move(c));
}

// Serves the three coefficients: which forms both the body's field and the topic's key, and word
// goes into the success text. For "integral" the field is integral_coefficient and the key
// topic_integral_coefficient_set. No range is checked, so any number is sent on.
awaitable<web::Response> pid_coefficient(web::Request& request, const char* which,
                                         const char* word) {
  const std::string field = std::string(which) + "_coefficient";
  BodyNumber in = body_number(request, field.c_str());
  if (in.refusal) co_return std::move(*in.refusal);
  const std::string topic = "topic_" + field + "_set";
  static const std::vector<std::string> kTopics = {
      "topic_proportional_coefficient_set", "topic_integral_coefficient_set",
      "topic_differential_coefficient_set"};
  // Finds the static copy of the key, since Command holds only a pointer. It stays null unless
  // which is proportional, integral or differential, so a new coefficient must be added to kTopics
  // as well.
  const char* topic_key = nullptr;
  for (const std::string& known : kTopics)
    if (known == topic) topic_key = known.c_str();
  Command c{&kCoefficientTexts,
            true,
            topic_key,
            "Топик " + topic + " не задан",
            std::nullopt,
            std::nullopt,
            number_text(in.value),
            std::string("Задача на установку ") + word + " коэффициента " +
                number_text(in.value) + " создана"};
  co_return co_await run_command(request, std::move(c));
}

}  // namespace

// This wrapper and those after it are plain functions: they start no coroutine of their own but
// hand back the awaitable of the handler they choose, fixing its repository type or arguments.
awaitable<web::Response> get_configs_frequency_changers(web::Request& r) {
  return list_changers_config(r);
}
awaitable<web::Response> create_configs_frequency_changer(web::Request& r) {
  return create_device<FrequencyChangersRepository>(r);
}
awaitable<web::Response> update_configs_frequency_changer(web::Request& r) {
  return update_device<FrequencyChangersRepository>(r);
}
awaitable<web::Response> delete_configs_frequency_changer(web::Request& r) {
  return delete_device<FrequencyChangersRepository>(r);
}
awaitable<web::Response> get_configs_pid_controllers(web::Request& r) {
  return list_controllers_config(r);
}
awaitable<web::Response> create_configs_pid_controller(web::Request& r) {
  return create_device<PIDControllersRepository>(r);
}
awaitable<web::Response> update_configs_pid_controller(web::Request& r) {
  return update_device<PIDControllersRepository>(r);
}
awaitable<web::Response> delete_configs_pid_controller(web::Request& r) {
  return delete_device<PIDControllersRepository>(r);
}
awaitable<web::Response> get_frequency_changers(web::Request& r) {
  return list_live(r);
}
awaitable<web::Response> get_frequency_changer(web::Request& r) {
  return single_live(r);
}
awaitable<web::Response> get_frequency_changer_stats(web::Request& r) {
  return stats_live(r);
}
awaitable<web::Response> command_pid_controller_enable(web::Request& r) {
  return pid_enabled(r, true);
}
awaitable<web::Response> command_pid_controller_disable(web::Request& r) {
  return pid_enabled(r, false);
}
awaitable<web::Response> command_frequency_changer_enable(web::Request& r) {
  return drive_enabled(r, true);
}
awaitable<web::Response> command_frequency_changer_disable(web::Request& r) {
  return drive_enabled(r, false);
}
awaitable<web::Response> command_frequency_changer_reset_error(web::Request& r) {
  return drive_reset(r);
}
awaitable<web::Response> command_frequency_changer_change_frequency(web::Request& r) {
  return drive_frequency(r);
}
awaitable<web::Response> command_pid_controller_change_target_temperature(web::Request& r) {
  return pid_target_temperature(r);
}
// The last argument is a Russian adjective in the genitive, because it stands before
// "коэффициента" in the success text.
awaitable<web::Response> command_pid_controller_change_proportional_coefficient(web::Request& r) {
  return pid_coefficient(r, "proportional", "пропорционального");
}
awaitable<web::Response> command_pid_controller_change_integral_coefficient(web::Request& r) {
  return pid_coefficient(r, "integral", "интегрального");
}
awaitable<web::Response> command_pid_controller_change_differential_coefficient(
    web::Request& r) {
  return pid_coefficient(r, "differential", "дифференциального");
}

// The parameter name in the path must equal param in changers(), since update_device and
// delete_device look the id up by it.
void register_configs_frequency_changers(web::Router& router) {
  const std::string base = "/api/configs/frequency_changers";
  router.add(http::verb::get, base, get_configs_frequency_changers);
  router.add(http::verb::post, base, create_configs_frequency_changer);
  router.add(http::verb::put, base + "/<int:frequency_changer_id>",
             update_configs_frequency_changer);
  router.add(http::verb::delete_, base + "/<int:frequency_changer_id>",
             delete_configs_frequency_changer);
}

// Commands that need no value are GET routes and those that read a number from the body are POST.
// All of them, including the ones under /pid, take the changer's id; the controller is found
// through the changer's link.
void register_frequency_changers(web::Router& router) {
  const std::string base = "/api/frequency_changers";
  const std::string one = base + "/<int:frequency_changer_id>";
  router.add(http::verb::get, base, get_frequency_changers);
  router.add(http::verb::get, one, get_frequency_changer);
  router.add(http::verb::get, one + "/pid/enabled", command_pid_controller_enable);
  router.add(http::verb::get, one + "/pid/disabled", command_pid_controller_disable);
  router.add(http::verb::get, one + "/enabled", command_frequency_changer_enable);
  router.add(http::verb::get, one + "/disabled", command_frequency_changer_disable);
  router.add(http::verb::get, one + "/reset_error", command_frequency_changer_reset_error);
  router.add(http::verb::post, one + "/frequency", command_frequency_changer_change_frequency);
  router.add(http::verb::post, one + "/pid/target_temperature",
             command_pid_controller_change_target_temperature);
  router.add(http::verb::post, one + "/pid/proportional_coefficient",
             command_pid_controller_change_proportional_coefficient);
  router.add(http::verb::post, one + "/pid/integral_coefficient",
             command_pid_controller_change_integral_coefficient);
  router.add(http::verb::post, one + "/pid/differential_coefficient",
             command_pid_controller_change_differential_coefficient);
  router.add(http::verb::get, one + "/stats", get_frequency_changer_stats);
}

// Here the path carries the controller's own id, under the name set in controllers(), unlike the
// /pid commands of the live routes.
void register_configs_pid_controllers(web::Router& router) {
  const std::string base = "/api/configs/pid_controllers";
  router.add(http::verb::get, base, get_configs_pid_controllers);
  router.add(http::verb::post, base, create_configs_pid_controller);
  router.add(http::verb::put, base + "/<int:pid_controller_id>", update_configs_pid_controller);
  router.add(http::verb::delete_, base + "/<int:pid_controller_id>",
             delete_configs_pid_controller);
}

}  // namespace velkor::api
