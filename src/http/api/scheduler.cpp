/*
 * Answers the schedule and scheduler-settings requests by turning JSON bodies into checked values
 * and stored rows back into JSON. Reading the schedule joins each window to its subnet's address
 * and brings its times to whole seconds through epoch_seconds. Replacing it goes through
 * replace_schedule, which checks the entire list before a single replace_all call and reports back
 * in an Outcome. The settings handlers share the table kSchedulerFields: the update checks
 * presence and kind first, and store_scheduler_settings relies on those checks. An exception in a
 * handler's work ends in a 500 answer.
 */
#include "http/api/scheduler.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <string_view>
#include <vector>

#include "db/scheduler_management_repository.h"
#include "db/sqlite.h"
#include "db/subnetworks_repository.h"
#include "http/api/setting_fields.h"
#include "http/offload.h"
#include "settings/settings_repository.h"

namespace velkor::api {
namespace {

using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;
using web::Request;
using web::Response;

constexpr std::string_view kBlanks = " \t\n\r\v\f";

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  // A blank text has no first character to keep, and substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Optional sign and decimal digits, blanks around allowed.
std::optional<std::int64_t> whole_number_text(std::string_view raw) {
  std::string text(trim(raw));
  if (text.empty()) return std::nullopt;
  std::size_t digits = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // A lone sign or any other character refuses the whole text: "+", "12.5" and "1 2" give nothing,
  // while " -7 " gives -7.
  if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos)
    return std::nullopt;
  // strtoll reports overflow only through errno, and success does not reset it, so an old ERANGE
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Local calendar fields to epoch seconds by way of mktime. The ranges are checked first because
// mktime would otherwise carry the excess over, turning month 13 into January of the next year.
// Second 60 is let through as a leap second.
std::optional<std::int64_t> local_seconds(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 60)
    return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: January 2025 becomes tm_year 125, tm_mon 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative flag makes mktime work out for itself whether daylight saving applies at that local
  // time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// "2025-01-27 14:03:05" with an optional fraction (or a "T" between date and
// time), or "2025-01-27"; the whole text must be one of them.
std::optional<std::int64_t> date_time_text(const std::string& text) {
  int y, mo, d, h, mi, s, used = 0;
  char sep;
  // %n stores how many characters were read and is not counted in the result, so a full match is
  // 7, not 8. For "2025-01-27 14:03:05.250" used is 19 and the rest is ".250", which passes as a
  // fraction and is dropped.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                  &used) == 7 &&
      (sep == ' ' || sep == 'T')) {
    std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(used));
    bool fraction_only =
        rest.empty() || (rest[0] == '.' && rest.size() > 1 &&
                         rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
    if (fraction_only) return local_seconds(y, mo, d, h, mi, s);
    return std::nullopt;
  }
  // The first scan writes used only if it reaches its end. The date-only scan then has to cover
  // the full text, so "2025-01-27x" is refused with used at 10 and a size of 11.
  used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 &&
      static_cast<std::size_t>(used) == text.size())
    return local_seconds(y, mo, d, 0, 0, 0);
  return std::nullopt;
}

// A window as answers show it: never its password.
json public_window(const json& window, const std::map<std::int64_t, json>& subnet_ips) {
  // Stays null when the window has no whole-number subnet id or when no listed subnet has that id,
  // so the window is still shown.
  json ip = nullptr;
  const json& id_ip = window.at("id_ip");
  if (id_ip.is_number_integer())
    if (auto it = subnet_ips.find(id_ip.get<std::int64_t>()); it != subnet_ips.end())
      ip = it->second;
  return json{{"id", window.at("id")},
              {"id_ip_addr", id_ip},
              {"ip_addr", ip},
              {"status", window.at("status")},
              {"power_state", window.at("power_state")},
              {"start_time", epoch_seconds(window.at("start_time"))},
              {"end_time", epoch_seconds(window.at("end_time"))},
              {"timestamp", epoch_seconds(window.at("timestamp"))}};
}

// Takes the id as a JSON integer or as a text holding one: 5 and " 5 " both give 5, while 5.0,
// true and null give nothing.
std::optional<std::int64_t> subnet_id(const json& raw) {
  // is_number_integer is true for unsigned numbers as well, so they are excluded here and get
  // their own range check below. Without it a value above INT64_MAX would turn negative.
  if (raw.is_number_integer() && !raw.is_number_unsigned()) return raw.get<std::int64_t>();
  if (raw.is_number_unsigned() && raw.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(raw.get<std::uint64_t>());
  if (raw.is_string()) return whole_number_text(raw.get_ref<const std::string&>());
  return std::nullopt;
}

// The refused value for an error text: a string without its quotes, anything else as JSON.
std::string as_sent(const json& raw) {
  return raw.is_string() ? raw.get<std::string>() : raw.dump();
}

// Carries the result from the blocking pool back to the coroutine. create_scheduler takes status
// 201 as the success mark, so that number has to change in both places together.
struct Outcome {
  unsigned status;
  std::string text;  // "error" of a refusal, "message" of a success
};

// The checks of every element in order, then the replacement. Blocking.
Outcome replace_schedule(const json& tasks) {
  // Windows are only gathered here; nothing is written until every task has passed, so one bad
  // task leaves the stored schedule as it was. An empty array passes the loop and hands
  // replace_all an empty list.
  std::vector<json> windows;
  for (const json& task : tasks) {
    if (!task.is_object() || !task.contains("id_ip_addr"))
      return {400, "Каждая задача должна содержать 'id_ip_addr'"};
    const json& raw = task["id_ip_addr"];
    std::optional<std::int64_t> id_ip = subnet_id(raw);
    if (!id_ip) return {400, "Неправильный формат id_ip_addr: " + as_sent(raw)};
    std::optional<json> subnet = db::SubnetworksRepository::get_by_id(*id_ip);
    if (!subnet) return {400, "Не найдена подсеть для id_ip_addr: " + std::to_string(*id_ip)};
    // Only presence is checked; the three values go to the store as sent, null included.
    for (const char* field : {"power_state", "start_time", "end_time"})
      if (!task.contains(field))
        return {400,
                "Задача с id_ip_addr " + std::to_string(*id_ip) + " лишена поля '" + field + "'"};
    json password = task.contains("password") ? task["password"] : json(nullptr);
    // An absent, null or empty password falls back to the one stored with the subnet.
    bool given = !password.is_null() &&
                 !(password.is_string() && password.get_ref<const std::string&>().empty());
    if (!given) password = subnet->at("password");
    windows.push_back(json{{"id_ip", *id_ip},
                           {"password", password},
                           {"power_state", task["power_state"]},
                           {"start_time", task["start_time"]},
                           {"end_time", task["end_time"]}});
  }
  if (!db::SchedulerManagementHandler().replace_all(windows))
    return {500, "Ошибка при обновлении расписания"};
  return {201, "Расписание успешно обновлено"};
}

// One row per setting: the key in the JSON body, the key in the settings store, and whether it is
// a flag (bool) or a whole number. Reading, checking and storing all run over this table.
constexpr SettingField kSchedulerFields[] = {
    {"enabled", ConfigKey::SCHEDULER_ENABLED, true},
    {"main_loop_interval_seconds", ConfigKey::SCHEDULER_MAIN_LOOP_INTERVAL_SECONDS, false},
    {"max_concurrent_tasks", ConfigKey::SCHEDULER_MAX_CONCURRENT_TASKS, false},
    {"miner_ping_timeout_seconds", ConfigKey::SCHEDULER_MINER_PING_TIMEOUT_SECONDS, false},
    {"miner_data_retrieve_timeout_seconds",
     ConfigKey::SCHEDULER_MINER_DATA_RETRIEVE_TIMEOUT_SECONDS, false},
    {"auto_reboot_miner_on_failure", ConfigKey::SCHEDULER_AUTO_REBOOT_ON_FAILURE, true},
};

// Stores the six settings together. A key whose row does not exist yet (the
// initialiser has not run) gets it first, so an accepted value is never
// dropped.
void store_scheduler_settings(const json& data) {
  // One transaction spans all rows and commits after the last, so a throw on the way leaves the
  // loop before the commit.
  db::Transaction tx(db::Transaction::Mode::kImmediate);
  for (const SettingField& f : kSchedulerFields) {
    const json& value = data.at(f.api_key);
    // emplace names the alternative outright, so a flag is held as bool and a count as a 64-bit
    // integer. The at and get calls throw on a missing or wrongly typed field, hence the checks in
    // the handler beforehand.
    settings::SettingValue setting;
    if (f.is_flag)
      setting.emplace<bool>(value.get<bool>());
    else
      setting.emplace<std::int64_t>(value.get<std::int64_t>());
    if (SettingsRepository::set(f.key, setting)) continue;
    SettingsRepository::fetch_row(f.key);
    if (!SettingsRepository::set(f.key, setting))
      throw std::runtime_error(std::string("Не удалось сохранить настройку ") + f.api_key);
  }
  tx.commit();
}

}  // namespace

// The date forms are tried before the plain number; they need their hyphens, so "1737986585" falls
// through to the number.
json epoch_seconds(const json& value) {
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    double v = value.get<double>();
    // 9.2e18 lies just under the 64-bit limit of about 9.223e18; casting a double beyond that
    // limit is undefined. 1737986585.9 gives 1737986585.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return nullptr;
    return static_cast<std::int64_t>(std::trunc(v));
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (auto seconds = date_time_text(text)) return *seconds;
    if (auto number = whole_number_text(text)) return *number;
  }
  return nullptr;
}

awaitable<Response> get_scheduler(Request&) {
  try {
    json answer = co_await web::offload([] {
      std::vector<json> windows = db::SchedulerManagementHandler().get();
      // Addresses are indexed by subnet id once, so the windows need no query each.
      std::map<std::int64_t, json> subnet_ips;
      for (const json& subnet : db::SubnetworksRepository::list_all())
        subnet_ips[subnet.at("id").get<std::int64_t>()] = subnet.at("ip");
      // Starts as an array so that an empty schedule is answered as [] and not null.
      json out = json::array();
      for (const json& window : windows) out.push_back(public_window(window, subnet_ips));
      return out;
    });
    co_return Response::json(answer);
  } catch (const std::exception& e) {
    // The details go to the log only; the client gets the general text.
    std::cout << std::string("Ошибка при получении расписания: ") + e.what() + "\n" << std::flush;
    co_return Response::error("Ошибка при получении расписания", 500);
  }
}

awaitable<Response> create_scheduler(Request& request) {
  try {
    json tasks = request.json();
    if (!tasks.is_array()) co_return Response::error("Данные отсутствуют или некорректны", 400);
    // tasks lives in the coroutine's frame, which stays suspended until the work is done, so the
    // reference holds.
    Outcome outcome = co_await web::offload([&tasks] { return replace_schedule(tasks); });
    if (outcome.status == 201) co_return Response::json({{"message", outcome.text}}, 201);
    co_return Response::error(outcome.text, outcome.status);
  } catch (const std::exception& e) {
    std::cout << std::string("Ошибка в create_scheduler: ") + e.what() + "\n" << std::flush;
    co_return Response::error(std::string("Внутренняя ошибка сервера: ") + e.what(), 500);
  }
}

awaitable<Response> get_config_scheduler_management(Request&) {
  try {
    json data = co_await web::offload([] { return read_fields(kSchedulerFields); });
    co_return Response::json(data);
  } catch (const std::exception& e) {
    co_return Response::error(
        std::string("Ошибка получения конфигурации scheduler_management: ") + e.what(), 500);
  }
}

awaitable<Response> update_config_scheduler_management(Request& request) {
  try {
    // No body at all is the same refusal as an empty one, whatever its type.
    if (trim(request.raw.body()).empty()) co_return Response::error("Нет данных в запросе.", 400);
    json body = request.json();
    if (is_empty_body(body)) co_return Response::error("Нет данных в запросе.", 400);
    // A list or a plain value goes on as an object without keys, so missing_fields can treat it
    // like any other body.
    json data = body.is_object() ? body : json::object();
    std::vector<std::string> missing = missing_fields(kSchedulerFields, data);
    if (!missing.empty())
      co_return Response::error("Отсутствуют обязательные поля: " + join_keys(missing) + ".", 400);
    if (auto refusal = wrong_kind(kSchedulerFields, data))
      co_return Response::error(*refusal + ".", 400);
    // Reached only after the presence and kind checks, which store_scheduler_settings needs.
    co_await web::offload([&data] { store_scheduler_settings(data); });
    co_return Response::json({{"message", "Конфигурация scheduler_management успешно обновлена."}});
  } catch (const std::exception& e) {
    co_return Response::error(std::string("Внутренняя ошибка сервера: ") + e.what(), 500);
  }
}

void register_scheduler(web::Router& router) {
  router.add(http::verb::get, "/api/scheduler", get_scheduler);
  router.add(http::verb::post, "/api/scheduler", create_scheduler);
}

void register_configs_scheduler(web::Router& router) {
  router.add(http::verb::get, "/api/configs/scheduler", get_config_scheduler_management);
  router.add(http::verb::put, "/api/configs/scheduler", update_config_scheduler_management);
}

}  // namespace velkor::api
