/*
 * Each operation builds SQL text with quoted column names, binds its values and runs through the
 * query_one, query or execute helpers. Rows that are read pass through one conversion, so single
 * lookups and the full list give objects of the same shape. Each operation's body runs inside one
 * wrapper that turns an exception into a std::runtime_error with a Russian lead-in. No state is
 * kept between calls.
 */
#include "db/subnetworks_repository.h"

#include <stdexcept>

#include "db/sqlite.h"

namespace velkor::db {
namespace {

using nlohmann::json;

// Stops before WHERE and ORDER BY, so what a caller appends must start with a space.
const std::string kColumns =
    "SELECT \"id\", \"enable\", \"name\", \"password\", \"ip\", \"timestamp\" FROM \"subnetworks\"";

// The stored integer becomes a bool, any non-zero value counting as true; a NULL there makes get
// throw, which guarded reports.
json entry(const json& row) {
  return json{{"id", row.at("id")},     {"enable", row.at("enable").get<std::int64_t>() != 0},
              {"name", row.at("name")}, {"password", row.at("password")},
              {"ip", row.at("ip")},     {"timestamp", row.at("timestamp")}};
}

std::optional<json> first_entry(const std::string& sql, const std::vector<Value>& params) {
  auto row = query_one(sql, params);
  if (!row) return std::nullopt;
  return entry(*row);
}

// Null, arrays and objects throw; update skips nulls before calling this.
Value to_value(const json& v) {
  if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  throw std::invalid_argument("unsupported value " + v.dump());
}

// Runs f, giving any failure the operation's lead-in.
template <class F>
auto guarded(const char* lead_in, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    // Only the text survives: a caller can no longer read SqliteError's code or ask
    // is_unique_violation().
    throw std::runtime_error(lead_in + std::string(e.what()));
  }
}

}  // namespace

std::int64_t SubnetworksRepository::create(bool enable, const std::optional<std::string>& name,
                                           const std::string& ip,
                                           const std::optional<std::string>& password) {
  return guarded("Ошибка при создании Subnetworks: ", [&] {
    Value name_value = name ? Value(*name) : Value(nullptr);
    Value password_value = password ? Value(*password) : Value(nullptr);
    execute(
        "INSERT INTO \"subnetworks\" (\"enable\", \"name\", \"ip\", \"password\", \"timestamp\") "
        "VALUES (?, ?, ?, ?, ?)",
        {static_cast<std::int64_t>(enable ? 1 : 0), name_value, ip, password_value, now_text()});
    // SQLite keeps this id per connection and the connection is the thread's own, so an insert on
    // another thread cannot change it.
    return connection().last_insert_id();
  });
}

std::optional<json> SubnetworksRepository::get_by_id(std::int64_t id) {
  return guarded("Ошибка при получении Subnetworks: ",
                 [&] { return first_entry(kColumns + " WHERE \"id\" = ?", {id}); });
}

std::optional<json> SubnetworksRepository::get_by_ip(const std::string& ip) {
  return guarded("Ошибка при получении Subnetworks: ", [&] {
    return first_entry(kColumns + " WHERE \"ip\" = ? ORDER BY \"id\" LIMIT 1", {ip});
  });
}

std::vector<json> SubnetworksRepository::list_all() {
  return guarded("Ошибка при получении списка Subnetworks: ", [&] {
    std::vector<json> entries;
    for (const json& row : query(kColumns + " ORDER BY \"id\"")) entries.push_back(entry(row));
    return entries;
  });
}

bool SubnetworksRepository::update(std::int64_t id, const json& fields) {
  return guarded("Ошибка при обновлении Subnetworks: ", [&] {
    // Column names come from this fixed list only; values are always bound.
    std::string assignments;
    std::vector<Value> params;
    for (const char* column : {"ip", "name", "enable"}) {
      if (!fields.is_object() || !fields.contains(column) || fields[column].is_null()) continue;
      // With name "A" and enable true this builds "name" = ?, "enable" = ? and the parameters "A",
      // 1.
      assignments += (assignments.empty() ? "\"" : ", \"") + std::string(column) + "\" = ?";
      params.push_back(to_value(fields[column]));
    }
    // Without this an empty SET list would reach SQLite as a syntax error.
    if (params.empty()) return false;
    // Bound last because the WHERE placeholder follows those of the SET list.
    params.emplace_back(std::in_place_type<std::int64_t>, id);
    return execute("UPDATE \"subnetworks\" SET " + assignments + " WHERE \"id\" = ?", params) > 0;
  });
}

bool SubnetworksRepository::remove(std::int64_t id) {
  return guarded("Ошибка при удалении Subnetworks: ",
                 [&] { return execute("DELETE FROM \"subnetworks\" WHERE \"id\" = ?", {id}) > 0; });
}

}  // namespace velkor::db
