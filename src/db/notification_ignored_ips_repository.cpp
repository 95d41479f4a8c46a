/*
 * Keeps the table of ignored addresses and answers whether an address is on it. Reads select the
 * same five columns and pass through to_entry, which turns stored values into the JSON handed out;
 * updates go the other way through to_value. SQLite failures are caught in each operation and
 * raised again with its own phrase, and the two operations that can write an address go through
 * rethrow so that a duplicate gets its own type.
 */
#include "db/notification_ignored_ips_repository.h"

#include "db/sqlite.h"

namespace velkor::db {
namespace {

using nlohmann::json;

// All four selects must name every column to_entry reads, since its at() throws on a missing key
// and that exception is not a SqliteError, so the handlers here would not translate it.
constexpr const char* kSelectById =
    "SELECT \"id\", \"ip_addr\", \"enabled\", \"comment\", \"timestamp\" "
    "FROM \"notificationignoredips\" WHERE \"id\" = ? LIMIT 1";
constexpr const char* kSelectByIp =
    "SELECT \"id\", \"ip_addr\", \"enabled\", \"comment\", \"timestamp\" "
    "FROM \"notificationignoredips\" WHERE \"ip_addr\" = ? LIMIT 1";
constexpr const char* kSelectAll =
    "SELECT \"id\", \"ip_addr\", \"enabled\", \"comment\", \"timestamp\" "
    "FROM \"notificationignoredips\" ORDER BY \"id\"";
constexpr const char* kSelectEnabled =
    "SELECT \"id\", \"ip_addr\", \"enabled\", \"comment\", \"timestamp\" "
    "FROM \"notificationignoredips\" WHERE \"enabled\" = 1 ORDER BY \"id\"";

// The keys an update may change; also their column names.
constexpr const char* kUpdatable[] = {"ip_addr", "enabled", "comment"};

// Converts a stored row to the public form; id, address and comment are copied as they are.
json to_entry(const json& row) {
  json entry = json::object();
  entry["id"] = row.at("id");
  entry["ip_addr"] = row.at("ip_addr");
  // A stored number counts as true unless it is zero; of the other types only a JSON true does, so
  // null reads as false.
  const json& enabled = row.at("enabled");
  entry["enabled"] = enabled.is_number() ? enabled.get<double>() != 0 : enabled == true;
  entry["comment"] = row.at("comment");
  entry["timestamp"] = nullptr;
  // The entry keeps its null timestamp when the column holds no text or the text yields no time.
  const json& stamp = row.at("timestamp");
  if (stamp.is_string()) {
    if (auto seconds = datetime_as_utc_seconds(stamp.get<std::string>()))
      entry["timestamp"] = *seconds;
  }
  return entry;
}

// Chooses the column value by JSON type. A boolean has to become 1 or 0 because the queries
// compare enabled with 1; an explicit null is kept and clears the column.
Value to_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return nullptr;
    case json::value_t::boolean:
      return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return v.get<std::int64_t>();
    case json::value_t::number_float:
      return v.get<double>();
    case json::value_t::string:
      return v.get<std::string>();
    default:
      throw std::invalid_argument("a list or an object cannot be stored in a column");
  }
}

// The unique violation is tested first, since it would otherwise leave as a plain runtime_error.
// DuplicateIpError derives from that type, so a caller catching only the base still sees it, with
// the same text.
[[noreturn]] void rethrow(const char* phrase, const SqliteError& e) {
  if (e.is_unique_violation()) throw DuplicateIpError(phrase + std::string(e.what()));
  throw std::runtime_error(phrase + std::string(e.what()));
}

// Shared by both lookups, which therefore fail with the same phrase. No matching row is an empty
// result, not an error.
std::optional<json> one_entry(const char* sql, const Value& key) {
  try {
    if (auto row = query_one(sql, {key})) return to_entry(*row);
    return std::nullopt;
  } catch (const SqliteError& e) {
    throw std::runtime_error("Ошибка при получении NotificationIgnoredIPs: " +
                             std::string(e.what()));
  }
}

}  // namespace

std::int64_t NotificationIgnoredIPsRepository::create(const std::string& ip_addr, bool enabled,
                                                      const std::optional<std::string>& comment) {
  try {
    // Held in a variable because the new id must be asked of the same connection that ran the
    // insert.
    Connection& c = connection();
    Statement insert(c,
                     "INSERT INTO \"notificationignoredips\" "
                     "(\"ip_addr\", \"enabled\", \"comment\", \"timestamp\") VALUES (?, ?, ?, ?)");
    // Values follow the column order of the statement; an absent comment is stored as null, not as
    // an empty text.
    insert.bind_all({ip_addr, static_cast<std::int64_t>(enabled ? 1 : 0),
                     comment ? Value(*comment) : Value(nullptr), now_text()});
    insert.run();
    return c.last_insert_id();
  } catch (const SqliteError& e) {
    rethrow("Ошибка при создании NotificationIgnoredIPs: ", e);
  }
}

std::optional<json> NotificationIgnoredIPsRepository::get_by_id(std::int64_t id) {
  return one_entry(kSelectById, id);
}

std::optional<json> NotificationIgnoredIPsRepository::get_by_ip(const std::string& ip_addr) {
  return one_entry(kSelectByIp, ip_addr);
}

std::vector<json> NotificationIgnoredIPsRepository::list_all(bool only_enabled) {
  try {
    std::vector<json> entries;
    for (const json& row : query(only_enabled ? kSelectEnabled : kSelectAll))
      entries.push_back(to_entry(row));
    return entries;
  } catch (const SqliteError& e) {
    throw std::runtime_error("Ошибка при получении списка NotificationIgnoredIPs: " +
                             std::string(e.what()));
  }
}

// Builds the SET list from the keys present, so columns that are not mentioned keep their values.
// Anything but an object ends in false.
bool NotificationIgnoredIPsRepository::update(std::int64_t id, const json& changes) {
  // Column names come from the fixed list above, never from the caller's
  // keys; the values are bound.
  std::string assignments;
  std::vector<Value> params{id};  // ?1; the changes follow as ?2, ?3, ...
  if (changes.is_object()) {
    for (const char* column : kUpdatable) {
      auto it = changes.find(column);
      // A missing key is skipped, while a key present with null goes on and is written as null.
      if (it == changes.end()) continue;
      if (!assignments.empty()) assignments += ", ";
      // Pushed before the placeholder is written, so that the new size is its number: {"enabled":
      // false, "comment": "x"} gives "enabled" = ?2, "comment" = ?3 with the parameters id, 0,
      // "x". A list or an object throws std::invalid_argument here, outside the try, before any
      // SQL runs.
      params.push_back(to_value(*it));
      assignments += "\"" + std::string(column) + "\" = ?" + std::to_string(params.size());
    }
  }
  // An empty SET list would not be valid SQL.
  if (assignments.empty()) return false;
  try {
    // SQLite counts the rows matched, even if the new values equal the old, so the result tells
    // whether the id exists.
    return execute("UPDATE \"notificationignoredips\" SET " + assignments + " WHERE \"id\" = ?1",
                   params) > 0;
  } catch (const SqliteError& e) {
    rethrow("Ошибка при обновлении NotificationIgnoredIPs: ", e);
  }
}

// Deleting an id that is not there gives false rather than an error.
bool NotificationIgnoredIPsRepository::remove(std::int64_t id) {
  try {
    return execute("DELETE FROM \"notificationignoredips\" WHERE \"id\" = ?", {id}) > 0;
  } catch (const SqliteError& e) {
    throw std::runtime_error("Ошибка при удалении NotificationIgnoredIPs: " +
                             std::string(e.what()));
  }
}

// Only the presence of a row matters, hence SELECT 1. A listed but disabled address gives the same
// false as an unlisted one.
bool NotificationIgnoredIPsRepository::is_ignored(const std::string& ip_addr) {
  try {
    return query_one(
               "SELECT 1 FROM \"notificationignoredips\" WHERE \"ip_addr\" = ? AND \"enabled\" = 1 "
               "LIMIT 1",
               {ip_addr})
        .has_value();
  } catch (const SqliteError& e) {
    throw std::runtime_error("Ошибка при проверке is_ignored: " + std::string(e.what()));
  }
}

}  // namespace velkor::db
