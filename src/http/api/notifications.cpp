/*
 * Serves the ignored-address list and the notification settings as coroutine handlers that share
 * one pattern. A handler that takes a body parses it, has a check function return the text of the
 * first refusal, and only then passes the database work to web::offload and awaits it. The checks
 * must come first, because the later steps read the body's fields without testing their types
 * again. Exceptions do not leave a handler: its catch blocks turn them into responses. The
 * settings handlers and their check work from the one kSettings table, so reading, checking and
 * storing cover the same fields.
 */
#include "http/api/notifications.h"

#include "http/api/setting_fields.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ip_address.h"
#include "db/notification_ignored_ips_repository.h"
#include "http/api_response.h"
#include "http/offload.h"
#include "settings/settings_repository.h"

namespace velkor::api {
namespace {

using nlohmann::json;
using Repository = db::NotificationIgnoredIPsRepository;
using settings::ConfigKey;
using settings::SettingsRepository;
using settings::SettingValue;

// Refusal texts kept in one place because the handlers, and the checks for creating and for
// changing an entry, give the same ones.
constexpr const char* kNoData = "Нет данных в запросе";
constexpr const char* kBadIp = "Некорректный формат IP";
constexpr const char* kIpNotText = "'ip_addr' должно быть строкой";
constexpr const char* kEnabledNotBool = "'enabled' должно быть bool";
constexpr const char* kCommentNotText = "'comment' должно быть строкой или null";

// The keys an entry's update may carry.
constexpr const char* kEntryKeys[] = {"ip_addr", "enabled", "comment"};

// The notification settings in the order their texts list them.
constexpr SettingField kSettings[] = {
    {"send_errors", ConfigKey::NOTIFICATIONS_SEND_ERRORS, true},
    {"send_warnings", ConfigKey::NOTIFICATIONS_SEND_WARNINGS, true},
    {"min_runtime_minutes", ConfigKey::NOTIFICATIONS_MIN_RUNTIME_MINUTES, false},
};

// The explanation comes first here and the short code second, the reverse of what
// BadRequestResponse takes, so that most callers can leave the code out.
web::Response bad(const std::string& error, const std::string& message = "BAD_REQUEST") {
  return web::BadRequestResponse(message, error).to_json();
}
// Goes through bad(), so it is the same kind of response as a validation refusal; the "CONFLICT"
// message is what tells a client the two apart. not_found() works the same way.
web::Response conflict() {
  return bad("IP уже существует", "CONFLICT");
}
web::Response not_found() {
  return bad("Запись не найдена", "NOT_FOUND");
}
web::Response ok() {
  return web::SuccessResponse().to_json();
}
// Called inside a catch block: answers the failure being handled.
web::Response failure() {
  // std::current_exception() is null when no exception is being handled, so this call has to stay
  // inside the catch block.
  return web::InternalServerErrorResponse(std::current_exception()).to_json();
}

// null, or an empty object, list or text.
// A body of another shape than an object is a failure of the request, not a
// validation refusal.
void require_object(const json& body) {
  if (!body.is_object()) throw std::runtime_error("Тело запроса должно быть JSON-объектом");
}

// The first refusal of a new entry's body, or nothing when it may be created.
std::optional<std::string> check_new_entry(const json& body) {
  auto ip = body.find("ip_addr");
  // A null address counts as a missing one: {} and {"ip_addr": null} get this text, while
  // {"ip_addr": 5} gets kIpNotText.
  if (ip == body.end() || ip->is_null()) return "'ip_addr' — обязательное поле";
  if (!ip->is_string()) return kIpNotText;
  if (!is_valid_ip(ip->get_ref<const std::string&>())) return kBadIp;
  auto comment = body.find("comment");
  if (comment != body.end() && !comment->is_null() && !comment->is_string()) return kCommentNotText;
  auto enabled = body.find("enabled");
  // Null is refused here although it is accepted for the comment; leaving the key out is the way
  // to get the default.
  if (enabled != body.end() && !enabled->is_boolean()) return kEnabledNotBool;
  return std::nullopt;
}

// The first refusal of an entry's changes, or nothing when they may be
// applied.
std::optional<std::string> check_changes(const json& body) {
  // Unknown keys are gathered before any value is looked at, so one answer names them all: {"b":
  // 1, "a": 2, "ip_addr": 5} is refused for a and b, not for the address.
  std::vector<std::string> unknown;
  for (const auto& item : body.items()) {
    if (std::none_of(std::begin(kEntryKeys), std::end(kEntryKeys),
                     [&](const char* key) { return item.key() == key; }))
      unknown.push_back(item.key());
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    return "Неизвестные поля: " + join_keys(unknown);
  }
  if (auto ip = body.find("ip_addr"); ip != body.end()) {
    // Unlike in a new entry, a null address is reported as not being text, since here the key
    // itself may be left out.
    if (!ip->is_string()) return kIpNotText;
    if (!is_valid_ip(ip->get_ref<const std::string&>())) return kBadIp;
  }
  if (auto enabled = body.find("enabled"); enabled != body.end() && !enabled->is_boolean())
    return kEnabledNotBool;
  if (auto comment = body.find("comment");
      comment != body.end() && !comment->is_null() && !comment->is_string())
    return kCommentNotText;
  // Only {} gets this far without a known key, because a body with nothing but unknown keys was
  // refused above.
  if (body.empty()) return "Нет валидных полей для обновления";
  return std::nullopt;
}

// The first refusal of a settings body, or nothing when it may be stored.
std::optional<std::string> check_settings(const json& body) {
  auto missing = missing_fields(kSettings, body);
  // Absent fields are reported before wrong types, and a partial body is refused: all the settings
  // have to be sent together.
  if (!missing.empty()) return "Отсутствуют обязательные поля: " + join_keys(missing);
  return wrong_kind(kSettings, body);
}

}  // namespace

awaitable<web::Response> list_ignored_ips(web::Request&) {
  try {
    auto work = [] { return Repository::list_all(); };
    std::vector<json> entries = co_await web::offload(work);
    // Starts as an explicit array so that an empty list is answered as [] and not as null.
    json data = json::array();
    for (auto& entry : entries) data.push_back(std::move(entry));
    co_return web::SuccessResponse(std::move(data)).to_json();
  } catch (...) {
    co_return failure();
  }
}

awaitable<web::Response> create_ignored_ip(web::Request& request) {
  try {
    json body = request.json();
    if (is_empty_body(body)) co_return bad(kNoData);
    require_object(body);
    if (auto refusal = check_new_entry(body)) co_return bad(*refusal);

    std::string ip_addr = body.at("ip_addr").get<std::string>();
    // value() would throw on a type other than boolean; check_new_entry has already ruled that
    // out, so true applies only when the key is absent.
    bool enabled = body.value("enabled", true);
    std::optional<std::string> comment;
    // An absent and a null comment both leave the optional empty.
    if (auto it = body.find("comment"); it != body.end() && it->is_string())
      comment = it->get<std::string>();
    // Capturing by reference works because these locals live in the coroutine frame, which stays
    // alive until the awaited work has finished.
    auto work = [&] { return Repository::create(ip_addr, enabled, comment); };
    std::int64_t id = co_await web::offload(work);
    json data = json::object();
    data["id"] = id;
    co_return web::SuccessResponse(std::move(data), 201).to_json();
  } catch (const db::DuplicateIpError&) {
    // Has to stand before the catch-all, which would otherwise answer a duplicate address as an
    // internal error.
    co_return conflict();
  } catch (...) {
    co_return failure();
  }
}

awaitable<web::Response> update_ignored_ip(web::Request& request) {
  try {
    json body = request.json();
    // Only null is refused here. An empty object goes on to check_changes, which has its own text
    // for it, and an empty list or text fails in require_object.
    if (body.is_null()) co_return bad(kNoData);
    require_object(body);
    if (auto refusal = check_changes(body)) co_return bad(*refusal);

    std::int64_t id = request.int_param("id");
    // The whole body is handed over, which is why check_changes lets only the kEntryKeys through.
    // A null comment is passed on as null, so it stays distinct from an absent one.
    auto work = [&] { return Repository::update(id, body); };
    // A false result means there was no entry to change and becomes the not-found answer.
    if (!co_await web::offload(work)) co_return not_found();
    co_return ok();
  } catch (const db::DuplicateIpError&) {
    co_return conflict();
  } catch (...) {
    co_return failure();
  }
}

awaitable<web::Response> delete_ignored_ip(web::Request& request) {
  try {
    std::int64_t id = request.int_param("id");
    auto work = [id] { return Repository::remove(id); };
    if (!co_await web::offload(work)) co_return not_found();
    co_return ok();
  } catch (...) {
    co_return failure();
  }
}

awaitable<web::Response> get_configs_notification(web::Request&) {
  try {
    json data = co_await web::offload([] { return read_fields(kSettings); });
    co_return web::SuccessResponse(std::move(data)).to_json();
  } catch (...) {
    co_return failure();
  }
}

awaitable<web::Response> update_configs_notification(web::Request& request) {
  try {
    json body = request.json();
    if (is_empty_body(body)) co_return bad(kNoData);
    require_object(body);
    if (auto refusal = check_settings(body)) co_return bad(*refusal);

    auto work = [&] { return store_fields(kSettings, body); };
    // Returns the names of the fields that could not be stored; an empty list is success, and
    // otherwise the answer names them.
    std::vector<std::string> not_stored = co_await web::offload(work);
    if (!not_stored.empty()) {
      std::runtime_error reason("Не удалось обновить поля: " + join_keys(not_stored) + ".");
      co_return web::InternalServerErrorResponse(reason).to_json();
    }
    co_return ok();
  } catch (...) {
    co_return failure();
  }
}

void register_configs_notifications(web::Router& router) {
  const std::string list = "/api/configs/notifications/ignored_ips";
  // The parameter name in the pattern must stay "id", since the update and delete handlers read it
  // with int_param("id").
  const std::string entry = list + "/<int:id>";
  const std::string settings = "/api/configs/notifications/";
  router.add(http::verb::get, list, list_ignored_ips);
  router.add(http::verb::post, list, create_ignored_ip);
  router.add(http::verb::put, entry, update_ignored_ip);
  router.add(http::verb::delete_, entry, delete_ignored_ip);
  router.add(http::verb::get, settings, get_configs_notification);
  router.add(http::verb::put, settings, update_configs_notification);
}

}  // namespace velkor::api
