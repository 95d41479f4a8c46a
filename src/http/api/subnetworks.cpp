/*
 * Serves the subnetwork entries as JSON over the db repository. The create and update handlers
 * bring the body into one object with the four members ip, name, password and enable, check their
 * kinds, and only then go to the database through web::offload. Entries that leave in an answer
 * pass through public_entry, which picks the members to show. Input errors are answered with 400
 * or 404, while exceptions end as a 500 carrying their text.
 */
#include "http/api/subnetworks.h"

#include <optional>
#include <string_view>

#include "db/sqlite.h"
#include "db/subnetworks_repository.h"
#include "http/offload.h"

namespace velkor::api {
namespace {

using nlohmann::json;
using Repository = db::SubnetworksRepository;

constexpr std::string_view kBlanks = " \t\n\r\v\f";

// An entry as answers show it: without the password, the stored local time
// written as an HTTP date (a stored time has no zone and counts as UTC).
json public_entry(const json& entry) {
  // A null time, or a text that cannot be read as a date-time, goes out as it is stored.
  json timestamp = entry.at("timestamp");
  if (timestamp.is_string())
    if (auto seconds = db::datetime_as_utc_seconds(timestamp.get<std::string>()))
      timestamp =
          web::http_date(std::chrono::system_clock::time_point(std::chrono::seconds(*seconds)));
  return json{{"enable", entry.at("enable")},
              {"id", entry.at("id")},
              {"ip", entry.at("ip")},
              {"name", entry.at("name")},
              {"timestamp", timestamp}};
}

// Makes an absent member and an explicit null look the same to the callers. The contains check is
// needed because operator[] on a const json must not be used with a missing key.
json member(const json& data, const char* key) {
  return data.contains(key) ? data[key] : json(nullptr);
}

// Wrong kinds of the members an entry stores, for the 400 answer; null is
// always allowed (absent, or left unchanged).
std::optional<std::string> kind_error(const json& fields, bool with_password) {
  // `fields` must hold all of these keys, since at() throws on a missing one; both callers build
  // it that way. An update passes with_password = false, so a password of the wrong kind does not
  // fail a request that would not store it.
  for (const char* key : {"ip", "name", "password"}) {
    if (!with_password && std::string_view(key) == "password") continue;
    const json& v = fields.at(key);
    if (!v.is_null() && !v.is_string())
      return std::string("Поле '") + key + "' должно быть строкой.";
  }
  const json& enable = fields.at("enable");
  if (!enable.is_null() && !enable.is_boolean())
    return std::string("Поле 'enable' должно быть логическим значением.");
  return std::nullopt;
}

// Expects null or a text, so kind_error has to pass first; get() throws on other kinds.
std::optional<std::string> opt_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

json clean_opt(const json& value) {
  if (!value.is_string()) return value;
  std::string_view text = value.get_ref<const std::string&>();
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return nullptr;
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

awaitable<web::Response> get_configs_subnetworks(web::Request&) {
  try {
    std::vector<json> entries = co_await web::offload([] { return Repository::list_all(); });
    json answer = json::array();
    for (const json& entry : entries) answer.push_back(public_entry(entry));
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return web::Response::error(std::string("Ошибка получения списка подсетей: ") + e.what(),
                                   500);
  }
}

awaitable<web::Response> create_configs_subnetwork(web::Request& request) {
  try {
    json data = request.json();
    if (!data.is_object() || !data.contains("ip"))
      co_return web::Response::error("Отсутствует обязательное поле 'ip'.", 400);
    // clean_opt hands a number or an object back unchanged, so an ip of 5 gets past the null test
    // and is refused by kind_error below, before it is read as a text.
    json ip = clean_opt(data["ip"]);
    if (ip.is_null())
      co_return web::Response::error("Поле 'ip' пустое или содержит только пробелы.", 400);
    // The ip and the password are trimmed, the name is kept as typed.
    json fields = {{"ip", ip},
                   {"name", member(data, "name")},
                   {"password", clean_opt(member(data, "password"))},
                   {"enable", member(data, "enable")}};
    // An explicit null reads as "not given", as it does in an update.
    if (fields["enable"].is_null()) fields["enable"] = true;
    if (auto error = kind_error(fields, true)) co_return web::Response::error(*error, 400);

    std::string ip_text = ip.get<std::string>();
    // The lambda may capture locals by reference because they live in the coroutine's frame, which
    // stays suspended until the work is done. An empty result means the ip is already taken; no
    // insert has been made in that case.
    std::optional<std::int64_t> id = co_await web::offload([&]() -> std::optional<std::int64_t> {
      // The check and the insert hold the write lock together, so two
      // requests with the same text cannot both create it.
      db::Transaction tx(db::Transaction::Mode::kImmediate);
      if (Repository::get_by_ip(ip_text)) return std::nullopt;
      std::int64_t created =
          Repository::create(fields["enable"].get<bool>(), opt_text(fields["name"]), ip_text,
                             opt_text(fields["password"]));
      tx.commit();
      return created;
    });
    if (!id) co_return web::Response::error("Подсеть " + ip_text + " уже существует.", 400);
    json answer = {{"message", "Подсеть " + ip_text + " успешно создана"}, {"id", *id}};
    co_return web::Response::json(answer, 201);
  } catch (const std::exception& e) {
    co_return web::Response::error(std::string("Ошибка создания подсети: ") + e.what(), 500);
  }
}

awaitable<web::Response> update_configs_subnetwork(web::Request& request) {
  try {
    const std::int64_t id = request.int_param("id");
    json data = request.json();
    if (!data.is_object() || data.empty())
      co_return web::Response::error("Нет данных для обновления.", 400);
    // The password is handed over like the rest, and the repository leaves it
    // alone: it is set only at creation.
    json fields = {{"ip", clean_opt(member(data, "ip"))},
                   {"name", member(data, "name")},
                   {"password", clean_opt(member(data, "password"))},
                   {"enable", member(data, "enable")}};
    if (auto error = kind_error(fields, false)) co_return web::Response::error(*error, 400);

    // Both ways to an empty result, no row updated and a row that vanished before it was read
    // back, lead to the same 404.
    std::optional<json> entry = co_await web::offload([&]() -> std::optional<json> {
      if (!Repository::update(id, fields)) return std::nullopt;
      // Gone again when a delete came in between.
      return Repository::get_by_id(id);
    });
    if (!entry)
      co_return web::Response::error("Подсеть с данным ID не найдена или нет изменений.", 404);
    json answer = public_entry(*entry);
    // The answer is the entry itself with a message added beside its members, not an envelope
    // around it.
    answer["message"] = "Подсеть " + entry->at("ip").get<std::string>() + " успешно обновлена";
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return web::Response::error(std::string("Ошибка обновления подсети: ") + e.what(), 500);
  }
}

awaitable<web::Response> delete_configs_subnetwork(web::Request& request) {
  try {
    const std::int64_t id = request.int_param("id");
    // Keeps "no such entry" (404) apart from "found but not removed" (500).
    struct Outcome {
      std::optional<json> entry;
      bool removed = false;
    };
    Outcome outcome = co_await web::offload([&] {
      Outcome o;
      // The entry is read before the removal because the answer names its ip, which could not be
      // looked up afterwards.
      o.entry = Repository::get_by_id(id);
      if (o.entry) o.removed = Repository::remove(id);
      return o;
    });
    if (!outcome.entry) co_return web::Response::error("Подсеть с данным ID не найдена.", 404);
    if (!outcome.removed) co_return web::Response::error("Не удалось удалить подсеть.", 500);
    json answer = {
        {"message", "Подсеть " + outcome.entry->at("ip").get<std::string>() + " успешно удалена"}};
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return web::Response::error(std::string("Ошибка удаления подсети: ") + e.what(), 500);
  }
}

void register_configs_subnetworks(web::Router& router) {
  const std::string base = "/api/configs/subnetworks";
  router.add(http::verb::get, base, get_configs_subnetworks);
  router.add(http::verb::post, base, create_configs_subnetwork);
  // The placeholder's name has to match the int_param("id") calls in the update and delete
  // handlers.
  router.add(http::verb::put, base + "/<int:id>", update_configs_subnetwork);
  router.add(http::verb::delete_, base + "/<int:id>", delete_configs_subnetwork);
}

}  // namespace velkor::api
