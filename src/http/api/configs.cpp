/*
 * Serves three groups of agent settings over HTTP: the main ones, the operator's credentials and
 * the miner polling ones. An update follows one path: parse the body, refuse an empty one, check
 * the fields, then write on the blocking pool, so a refused request stores nothing. Two tables
 * drive the main and polling groups, and both the read and the update walk them. The handlers keep
 * no state between requests; the settings store, the credential store and Redis hold it.
 */
#include "http/api/configs.h"

#include <nlohmann/json.hpp>

#include "http/api/setting_fields.h"
#include "http/api_response.h"
#include "http/auth.h"
#include "http/offload.h"
#include "live/redis_admin.h"
#include "settings/settings_repository.h"

namespace velkor::api {
namespace {

using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;
using web::Request;
using web::Response;

// The boolean flag picks both the getter on a read and the JSON type demanded on an update: true
// means get_bool and a JSON bool, false means get_str and a JSON string.
struct Field {
  const char* json_key;
  ConfigKey key;
  bool boolean;
};

// The main settings in the order of their checks and stores.
constexpr Field kMainFields[] = {
    {"agent_name", ConfigKey::AGENT_NAME, false},
    {"agent_id", ConfigKey::VELKOR_CLOUD_USER, false},
    {"agent_api_key", ConfigKey::VELKOR_CLOUD_PASSWORD, false},
    {"mqtt_connection", ConfigKey::MQTT_ENABLED, true},
    {"mqtt_address", ConfigKey::MQTT_ADDRESS, false},
    {"telegram_token", ConfigKey::NOTIFICATIONS_TG_TOKEN, false},
    {"telegram_group_id", ConfigKey::NOTIFICATIONS_TG_ID, false},
    {"timezone", ConfigKey::AGENT_TIMEZONE, false},
    {"velkor_cloud_address", ConfigKey::VELKOR_CLOUD_ADDRESS, false},
};
// Counted from the head of the table, so position matters: the first eight entries are demanded by
// the PUT and returned by the GET, while what follows them is optional and left out of the answer.
// A new required field goes before velkor_cloud_address and raises this number.
constexpr std::size_t kRequiredMainFields = 8;  // all but velkor_cloud_address

// Never returned, and an empty text keeps the stored value.
bool write_only(const Field& f) {
  return f.key == ConfigKey::VELKOR_CLOUD_PASSWORD || f.key == ConfigKey::NOTIFICATIONS_TG_TOKEN;
}

// The read, the presence check, the kind check and the store all take this one table, so a row
// added here becomes part of the answer and a required field of the PUT at once.
constexpr SettingField kMonitoringFields[] = {
    {"enabled", ConfigKey::MODULE_MINERS_DATA_ENABLED, true},
    {"max_tasks", ConfigKey::MODULE_MINERS_DATA_MAX_TASKS, false},
    {"delay", ConfigKey::MODULE_MINERS_DATA_DELAY, false},
    {"miner_timeout", ConfigKey::MODULE_MINERS_DATA_MINER_TIMEOUT, false},
    {"miner_retries", ConfigKey::MODULE_MINERS_DATA_MINER_RETRIES, false},
    {"miner_delay", ConfigKey::MODULE_MINERS_DATA_MINER_DELAY, false},
    {"ping_timeout", ConfigKey::MODULE_MINERS_DATA_PING_TIMEOUT, false},
    {"ping_retries", ConfigKey::MODULE_MINERS_DATA_PING_RETRIES, false},
    {"ping_delay", ConfigKey::MODULE_MINERS_DATA_PING_DELAY, false},
};

// A JSON body as an object; anything else has no members.
json members(const json& body) {
  // An array that gets past the empty check thus ends as a list of missing fields, since contains
  // finds nothing in an empty object.
  return body.is_object() ? body : json::object();
}

// -- configs_main -----------------------------------------------------------

awaitable<Response> get_configs_main(Request&) {
  co_return co_await web::offload([] {
    json out = json::object();
    for (std::size_t i = 0; i < kRequiredMainFields; ++i) {
      const Field& f = kMainFields[i];
      // The key stays in the answer with an empty text, so a client can send the whole answer
      // back: update_configs_main skips that empty text and the stored secret survives.
      if (write_only(f))
        out[f.json_key] = "";
      else if (f.boolean)
        out[f.json_key] = SettingsRepository::get_bool(f.key);
      else
        out[f.json_key] = SettingsRepository::get_str(f.key);
    }
    return Response::json(out);
  });
}

awaitable<Response> update_configs_main(Request& req) {
  try {
    json body = req.json();
    if (is_empty_body(body)) co_return Response::error("Нет данных в запросе.", 400);
    json data = members(body);
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < kRequiredMainFields; ++i)
      if (!data.contains(kMainFields[i].json_key)) missing.push_back(kMainFields[i].json_key);
    if (!missing.empty())
      co_return Response::error("Отсутствуют обязательные поля: " + join_keys(missing) + ".", 400);
    for (const Field& f : kMainFields) {
      // On a non-const json, operator[] would insert a null for an absent key, so contains comes
      // first. Past the check above, only the optional field can be absent.
      if (!data.contains(f.json_key)) continue;
      const json& v = data[f.json_key];
      if (f.boolean ? !v.is_boolean() : !v.is_string())
        co_return Response::error(std::string("Некорректный тип для '") + f.json_key +
                                      "': ожидался " + (f.boolean ? "bool" : "str") + ".",
                                  400);
    }
    // The lambda borrows data from the coroutine frame, which stays alive while the coroutine
    // waits for the result.
    std::vector<std::string> failed = co_await web::offload([&] {
      std::vector<std::string> not_stored;
      for (const Field& f : kMainFields) {
        if (!data.contains(f.json_key)) continue;
        const json& v = data[f.json_key];
        // get_ref throws on a value that is not a string, so a write-only setting must be a text
        // entry in the table; the type loop above has then vouched for v.
        if (write_only(f) && v.get_ref<const std::string&>().empty()) continue;
        // A failed store does not stop the loop: if mqtt_address fails, the fields after it are
        // still written and the 500 names mqtt_address alone.
        if (!SettingsRepository::set_json(f.key, v)) not_stored.push_back(f.json_key);
      }
      return not_stored;
    });
    if (!failed.empty())
      co_return Response::error("Не удалось обновить поля: " + join_keys(failed) + ".", 500);
    co_return Response::json({{"message", "Конфигурация успешно обновлена."}});
  } catch (const std::exception& e) {
    co_return Response::error(std::string("Внутренняя ошибка сервера: ") + e.what(), 500);
  }
}

awaitable<Response> clear_cache_data(Request&) {
  try {
    // The reply text below spells out the same range, so the two change together.
    std::vector<int> dbs = {0, 1, 2, 3};
    co_await live::flush_databases(co_await asio::this_coro::executor, dbs);
    co_return Response::json(
        {{"message", "Все данные в Redis успешно очищены во всех базах (0–3)."}});
  } catch (const std::exception& e) {
    co_return Response::error(std::string("Ошибка при очистке данных Redis: ") + e.what(), 500);
  }
}

// -- configs_security -------------------------------------------------------

awaitable<Response> update_configs_security(Request& req) {
  try {
    json body = req.json();
    if (is_empty_body(body)) co_return Response::error("Нет данных для обновления.", 400);
    json data = members(body);
    // True only for a key that is present, a string and not empty; the short-circuit order keeps
    // get_ref away from other types.
    auto text = [&](const char* key) {
      return data.contains(key) && data[key].is_string() &&
             !data[key].get_ref<const std::string&>().empty();
    };
    if (!text("login") || !text("password"))
      co_return Response::error("Поля 'login' и 'password' обязательны.", 400);
    std::string login = data["login"], password = data["password"];
    bool saved = co_await web::offload([&] { return web::CredentialStore::save(login, password); });
    if (!saved) co_return Response::error("Не удалось сохранить конфигурацию.", 500);
    co_return Response::json({{"message", "Настройки безопасности успешно обновлены."}});
  } catch (const std::exception& e) {
    co_return Response::error(std::string("Ошибка обновления настроек безопасности: ") + e.what(),
                              500);
  }
}

// -- configs_monitoring -----------------------------------------------------

awaitable<Response> get_config_monitoring_miners(Request&) {
  try {
    json data = co_await web::offload([] { return read_fields(kMonitoringFields); });
    co_return web::SuccessResponse(std::move(data)).to_json();
  } catch (const std::exception& e) {
    co_return web::InternalServerErrorResponse(e).to_json();
  }
}

awaitable<Response> update_config_monitoring_miners(Request& req) {
  try {
    json body = req.json();
    if (is_empty_body(body))
      co_return web::BadRequestResponse("BAD_REQUEST", "Нет данных в запросе").to_json();
    json data = members(body);
    auto missing = missing_fields(kMonitoringFields, data);
    if (!missing.empty())
      co_return web::BadRequestResponse("BAD_REQUEST",
                                        "Отсутствуют обязательные поля: " + join_keys(missing))
          .to_json();
    // Runs after the presence check, so a field named in this refusal was sent with a wrong value,
    // not left out.
    if (auto refusal = wrong_kind(kMonitoringFields, data))
      co_return web::BadRequestResponse("BAD_REQUEST", *refusal).to_json();
    auto work = [&] { return store_fields(kMonitoringFields, data); };
    std::vector<std::string> failed = co_await web::offload(work);
    if (!failed.empty())
      co_return web::InternalServerErrorResponse(
          std::runtime_error("Не удалось обновить поля: " + join_keys(failed) + "."))
          .to_json();
    co_return web::SuccessResponse().to_json();
  } catch (const std::exception& e) {
    co_return web::InternalServerErrorResponse(e).to_json();
  }
}

}  // namespace

void register_configs_main(web::Router& router) {
  router.add(http::verb::get, "/api/configs/main", get_configs_main);
  router.add(http::verb::put, "/api/configs/main", update_configs_main);
  router.add(http::verb::get, "/api/configs/main/clear/cache", clear_cache_data);
}

void register_configs_security(web::Router& router) {
  router.add(http::verb::put, "/api/configs/security", update_configs_security);
}

void register_configs_monitoring(web::Router& router) {
  router.add(http::verb::get, "/api/configs/monitoring", get_config_monitoring_miners);
  router.add(http::verb::put, "/api/configs/monitoring", update_config_monitoring_miners);
}

}  // namespace velkor::api
