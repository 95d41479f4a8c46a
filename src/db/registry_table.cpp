/*
 * Turns constant table descriptions into SQL and runs it with bound values, for registries edited
 * row by row and for series of timestamped readings. Registry methods assemble their statement on
 * each call, while a series builds its three statements once in the constructor and reuses them.
 * On the way out, as_kind turns stored values into JSON of the column's kind; on the way in,
 * bind_as coerces the values of an update and the fractions of a reading. Most public methods run
 * inside guarded, so a failure reaches the caller as a runtime_error that starts with the
 * operation's lead-in.
 */
#include "db/registry_table.h"

#include <cmath>
#include <stdexcept>

namespace velkor::db {
namespace {

using nlohmann::json;

// Wraps a name as an SQL identifier without escaping quotes inside it, so it suits only the fixed
// names of the table descriptions.
std::string quoted(const char* name) {
  return "\"" + std::string(name) + "\"";
}

// Runs f, giving any failure the operation's lead-in.
template <class F>
auto guarded(const std::string& lead_in, F f) -> decltype(f()) {
  // The original exception type is lost here: callers can catch std::runtime_error but can no
  // longer tell a SQLite error from a bad argument. Nesting two guarded calls would put two
  // lead-ins in the text.
  try {
    return f();
  } catch (const std::exception& e) {
    throw std::runtime_error(lead_in + e.what());
  }
}

// A stored value as the row map gives it. Values of another kind can only
// come from outside the agent (SQLite keeps what it is given); they are
// handed out as stored.
json as_kind(const json& stored, ColumnKind kind) {
  // Null is not a number, so it passes through every case unchanged.
  switch (kind) {
    case ColumnKind::kBoolean:
      return stored.is_number() ? json(stored.get<double>() != 0) : stored;
    case ColumnKind::kInteger:
      // The cast drops the fraction toward zero: a stored 2.7 is handed out as 2 and -2.7 as -2.
      return stored.is_number_float() ? json(static_cast<std::int64_t>(stored.get<double>()))
                                      : stored;
    case ColumnKind::kReal:
      // An integer 5 becomes 5.0, so a real column gives a JSON float whatever form the number was
      // stored in.
      return stored.is_number() ? json(stored.get<double>()) : stored;
    case ColumnKind::kText:
      return stored;
  }
  return stored;
}

// Being noreturn, it ends the switch cases in bind_as that finish with it; without that they would
// run on into the next case.
[[noreturn]] void wrong_kind(const ColumnDef& column, const char* what, const json& v) {
  throw std::invalid_argument("column " + std::string(column.name) + " takes " + what + ", not " +
                              v.dump());
}

// A caller's value bound as its column's kind. A fraction given for an
// integer column is dropped (toward zero), as a cast to the column's type
// would; otherwise SQLite would keep 2.7 as a real in an integer column.
Value bind_as(const ColumnDef& column, const json& v) {
  if (v.is_null()) return nullptr;  // refused by the column's NOT NULL
  switch (column.kind) {
    case ColumnKind::kText:
      if (!v.is_string()) wrong_kind(column, "a text", v);
      return v.get<std::string>();
    case ColumnKind::kBoolean:
      // Both forms are stored as 0 or 1, so true, 3 and 0.5 all become 1.
      if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
      if (v.is_number()) return std::int64_t{v.get<double>() != 0 ? 1 : 0};
      wrong_kind(column, "a boolean", v);
    case ColumnKind::kInteger:
      if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
      // nlohmann::json also counts unsigned numbers as integers, hence the second test. Signed
      // values return here; an unsigned 5 goes through the double branch below and comes out as 5.
      if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
      if (v.is_number()) {
        double x = std::trunc(v.get<double>());
        // The bounds lie just inside the 64-bit range, whose edge is about 9.22e18, because
        // casting a double outside that range is undefined. NaN and infinity fail isfinite and end
        // in wrong_kind.
        if (std::isfinite(x) && x >= -9.2e18 && x <= 9.2e18) return static_cast<std::int64_t>(x);
      }
      wrong_kind(column, "an integer", v);
    case ColumnKind::kReal:
      // Stricter than the integer case: a boolean is not a JSON number, so it is refused here.
      if (!v.is_number()) wrong_kind(column, "a number", v);
      return v.get<double>();
  }
  wrong_kind(column, "a value", v);
}

}  // namespace

// Copies just the requested keys. With ordered_json the insertion order of this loop is the key
// order of the result. A key that the row does not have makes row.at throw, and the calling
// method's guarded adds its lead-in.
template <class Json>
Json RegistryTable::row_map(const json& row, const RowKeys& keys) const {
  Json out = Json::object();
  for (const char* key : keys) {
    // Text is the starting kind because as_kind leaves text as stored; a key that matches neither
    // "id" nor a column is therefore handed out unconverted.
    ColumnKind kind = ColumnKind::kText;  // `timestamp`
    if (std::string_view(key) == "id") kind = ColumnKind::kInteger;
    for (const ColumnDef& c : def_.columns)
      if (std::string_view(key) == c.name) kind = c.kind;
    out[key] = Json(as_kind(row.at(key), kind));
  }
  return out;
}

// Values are bound as given, without the coercion that update applies, so the caller must supply
// them in the right kind and in column order.
std::int64_t RegistryTable::create(const std::vector<Value>& values) const {
  return guarded(std::string("Ошибка при создании ") + def_.label + ": ", [&] {
    std::string names, marks;
    // The new id is one above the larger of both maxima: with 4 as the highest id here and 7 as
    // the highest kept id, the row gets 8. Each coalesce turns the null of an empty table into 0,
    // because SQLite's two-argument max gives null if either side is null. With both tables empty
    // the first id is 1.
    if (def_.kept_by_table) {
      // SQLite would give max(id) + 1, reusing the id of a deleted last row.
      names = "\"id\", ";
      marks = "1 + max(coalesce((SELECT max(\"id\") FROM " + quoted(def_.table) +
              "), 0), coalesce((SELECT max(" + quoted(def_.kept_by_column) + ") FROM " +
              quoted(def_.kept_by_table) + "), 0)), ";
    }
    // Names and marks grow in the same pass so that each placeholder stands at its column's
    // position; the timestamp closes both lists.
    for (const ColumnDef& c : def_.columns) {
      names += quoted(c.name) + ", ";
      marks += "?, ";
    }
    std::vector<Value> params = values;
    params.emplace_back(now_text());
    Connection& conn = connection();
    execute("INSERT INTO " + quoted(def_.table) + " (" + names + "\"timestamp\") VALUES (" + marks +
                "?)",
            params);
    // SQLite keeps the last insert id per connection, so it has to be read before this thread
    // inserts anything else.
    return conn.last_insert_id();
  });
}

template <class Json>
std::optional<Json> RegistryTable::get_by_id(std::int64_t id, const RowKeys* keys) const {
  return guarded(std::string("Ошибка при получении ") + def_.label + ": ", [&] {
    auto row = query_one("SELECT * FROM " + quoted(def_.table) + " WHERE \"id\" = ?", {id});
    // A missing row is an empty optional, not a failure. The caller's keys, when given, replace
    // the default row_keys.
    return row ? std::optional<Json>(row_map<Json>(*row, keys ? *keys : def_.row_keys))
               : std::nullopt;
  });
}

template <class Json>
std::optional<Json> RegistryTable::get_by(const char* column, const Value& value,
                                          const RowKeys* keys) const {
  return guarded(std::string("Ошибка при получении ") + def_.label + ": ", [&] {
    // The lookup is what lets a column name into the SQL: the statement uses the name from the
    // description, not the caller's text. Names outside `columns` are refused before any query
    // runs.
    const ColumnDef* found = nullptr;
    for (const ColumnDef& c : def_.columns)
      if (std::string_view(column) == c.name) found = &c;
    if (!found) throw std::invalid_argument("no such column: " + std::string(column));
    // The order makes the answer repeatable when several rows hold the value. A null value matches
    // no row, since SQL's = is not true for null.
    auto row = query_one("SELECT * FROM " + quoted(def_.table) + " WHERE " + quoted(found->name) +
                             " = ? ORDER BY \"id\" LIMIT 1",
                         {value});
    return row ? std::optional<Json>(row_map<Json>(*row, keys ? *keys : def_.row_keys))
               : std::nullopt;
  });
}

template <class Json>
std::vector<Json> RegistryTable::list_all(const RowKeys* keys) const {
  const char* label = def_.list_label ? def_.list_label : def_.label;
  return guarded(std::string("Ошибка при получении списка ") + label + ": ", [&] {
    std::vector<Json> rows;
    for (const json& row : query("SELECT * FROM " + quoted(def_.table) + " ORDER BY \"id\""))
      rows.push_back(row_map<Json>(row, keys ? *keys : def_.row_keys));
    return rows;
  });
}

// The template bodies live in this source file, so other sources can link only to the
// instantiations named here. Another JSON type needs its own lines.
template std::optional<json> RegistryTable::get_by_id<json>(std::int64_t, const RowKeys*) const;
template std::optional<nlohmann::ordered_json> RegistryTable::get_by_id<nlohmann::ordered_json>(
    std::int64_t, const RowKeys*) const;
template std::optional<json> RegistryTable::get_by<json>(const char*, const Value&,
                                                         const RowKeys*) const;
template std::optional<nlohmann::ordered_json> RegistryTable::get_by<nlohmann::ordered_json>(
    const char*, const Value&, const RowKeys*) const;
template std::vector<json> RegistryTable::list_all<json>(const RowKeys*) const;
template std::vector<nlohmann::ordered_json> RegistryTable::list_all<nlohmann::ordered_json>(
    const RowKeys*) const;

bool RegistryTable::update(std::int64_t id, const json& values) const {
  return guarded(std::string("Ошибка при обновлении ") + def_.label + ": ", [&] {
    // An empty object would leave nothing between SET and WHERE, which is not valid SQL.
    if (!values.is_object() || values.empty()) throw std::invalid_argument("no values to update");
    std::string assignments;
    std::vector<Value> params;
    // Each pass adds one assignment and one parameter, which keeps the placeholders and the bound
    // values in step whatever order the object yields its keys. An unknown name or a wrong kind
    // throws before the statement runs, so no column is changed.
    for (const auto& [name, value] : values.items()) {
      const ColumnDef* column = nullptr;
      for (const ColumnDef& c : def_.columns)
        if (name == c.name) column = &c;
      if (!column) throw std::invalid_argument("no such column: " + name);
      assignments += (assignments.empty() ? "" : ", ") + quoted(column->name) + " = ?";
      params.push_back(bind_as(*column, value));
    }
    // Goes last because its placeholder, in the WHERE clause, follows all those of SET.
    params.emplace_back(id);
    // Counts the matched row also when every value is unchanged.
    return execute("UPDATE " + quoted(def_.table) + " SET " + assignments + " WHERE \"id\" = ?",
                   params) > 0;
  });
}

bool RegistryTable::remove(std::int64_t id) const {
  return guarded(std::string("Ошибка при удалении ") + def_.label + ": ", [&] {
    // Deleting an id that does not exist gives false rather than a failure.
    return execute("DELETE FROM " + quoted(def_.table) + " WHERE \"id\" = ?", {id}) > 0;
  });
}

// Prepares the SQL texts from the description. The order in which columns are added here fixes the
// order in which create must bind its values and the positions visit_data reads.
SeriesTable::SeriesTable(SeriesDef def) : def_(std::move(def)) {
  std::string value_names, marks, listed_names;
  for (const ColumnDef& c : def_.values) {
    value_names += ", " + quoted(c.name);
    marks += ", ?";
    // An empty `listed` means every value column is shown. A column left out is still inserted and
    // still part of the latest row; only the window query omits it.
    bool listed = def_.listed.empty();
    for (const char* name : def_.listed) listed = listed || std::string_view(name) == c.name;
    if (!listed) continue;
    listed_.push_back(c);
    listed_names += ", " + quoted(c.name);
  }
  const std::string table = quoted(def_.table);
  const std::string sensor = quoted(def_.sensor.name);
  // For two value columns a and b the marks come to "?, ?, ?, ?, ?": topic, sensor, a, b and
  // timestamp.
  insert_sql_ = "INSERT INTO " + table + " (\"topic\", " + sensor + value_names +
                ", \"timestamp\") VALUES (?, ?" + marks + ", ?)";
  // The last inserted row, not the latest time: the clock can step back.
  latest_sql_ = "SELECT " + sensor + value_names + ", \"timestamp\" FROM " + table + " WHERE " +
                sensor + " = ? ORDER BY \"id\" DESC LIMIT 1";
  // Date-time texts of one shape compare as the times they name.
  list_sql_ = "SELECT \"timestamp\"" + listed_names + " FROM " + table + " WHERE " + sensor +
              " = ? AND \"timestamp\" >= ? AND \"timestamp\" <= ? ORDER BY \"timestamp\", \"id\"";
}

std::int64_t SeriesTable::create(const std::string& topic, std::int64_t sensor_id,
                                 const std::vector<Value>& values) const {
  return guarded(def_.create_lead_in, [&] {
    // Checked first because def_.values[i] is indexed by the position in `values` below.
    if (values.size() != def_.values.size())
      throw std::invalid_argument("expected " + std::to_string(def_.values.size()) + " values");
    std::vector<Value> params{topic, sensor_id};
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Only a double meant for an integer column is coerced, 2.7 becoming 2; an infinite or NaN
      // one is refused by bind_as. Everything else is bound as given.
      const double* fraction = std::get_if<double>(&values[i]);
      if (def_.values[i].kind == ColumnKind::kInteger && fraction)
        params.push_back(bind_as(def_.values[i], json(*fraction)));
      else
        params.push_back(values[i]);
    }
    params.emplace_back(now_text());
    Connection& conn = connection();
    execute(insert_sql_, params);
    return conn.last_insert_id();
  });
}

std::optional<json> SeriesTable::get_latest_data(std::int64_t sensor_id) const {
  return guarded(def_.latest_lead_in, [&]() -> std::optional<json> {
    // The highest id wins even if its timestamp is earlier than another row's. A sensor without
    // rows gives an empty optional.
    auto row = query_one(latest_sql_, {sensor_id});
    if (!row) return std::nullopt;
    json out = json::object();
    out[def_.sensor.name] = as_kind(row->at(def_.sensor.name), def_.sensor.kind);
    for (const ColumnDef& c : def_.values) out[c.name] = as_kind(row->at(c.name), c.kind);
    out["timestamp"] = row->at("timestamp");
    return out;
  });
}

std::optional<json> SeriesTable::get_latest_data(const json& sensor_id) const {
  // Only the key conversion is guarded here; the call at the end has its own guard, so the lead-in
  // appears once.
  std::int64_t key = guarded(def_.latest_lead_in, [&] {
    if (sensor_id.is_number_integer() && !sensor_id.is_number_unsigned())
      return sensor_id.get<std::int64_t>();
    if (sensor_id.is_number()) {
      const double x = sensor_id.get<double>();
      // 7.0 is taken as 7 while 7.5 is refused. NaN fails the comparison with its own truncation,
      // and infinity fails the range test.
      if (x == std::trunc(x) && x >= -9.2e18 && x <= 9.2e18) return static_cast<std::int64_t>(x);
    }
    throw std::invalid_argument("the device key must be a whole number, not " + sensor_id.dump());
  });
  return get_latest_data(key);
}

std::string SeriesTable::latest_data_plan() const {
  std::string plan;
  // EXPLAIN QUERY PLAN describes the statement without running it, so the bound sensor id 0 need
  // not exist. Failures here carry no lead-in.
  for (const json& step : query("EXPLAIN QUERY PLAN " + latest_sql_, {std::int64_t{0}}))
    plan += step.at("detail").get<std::string>() + "\n";
  return plan;
}

std::vector<json> SeriesTable::list_data(std::int64_t sensor_id, clock::TimePoint start,
                                         clock::TimePoint end) const {
  return guarded(def_.list_lead_in, [&] {
    std::vector<json> rows;
    // Both ends of the window are included, and a start later than the end gives an empty list.
    for (const json& row :
         query(list_sql_, {sensor_id, datetime_text(start), datetime_text(end)})) {
      json out = json::object();
      out["timestamp"] = row.at("timestamp");
      for (const ColumnDef& c : listed_) out[c.name] = as_kind(row.at(c.name), c.kind);
      rows.push_back(std::move(out));
    }
    return rows;
  });
}

// The visitor runs while the statement is still open. It must copy the timestamp to keep it,
// because the view points into SQLite's buffer, which the next step invalidates. An exception from
// the visitor stops the walk and comes out with the list lead-in.
void SeriesTable::visit_data(
    std::int64_t sensor_id, clock::TimePoint start, clock::TimePoint end, const std::string& column,
    const std::function<void(std::string_view timestamp, double value)>& visit) const {
  guarded(def_.list_lead_in, [&] {
    Statement st(connection(), list_sql_);
    st.bind_all({sensor_id, datetime_text(start), datetime_text(end)});
    // Searches the columns of the window query, so a value column left out of `listed` is not
    // found, and the call fails before the first row.
    int index = -1;
    for (int i = 0; i < st.columns(); ++i)
      if (st.column_name(i) == column) index = i;
    if (index < 0) throw std::invalid_argument("нет столбца " + column);
    sqlite3_stmt* raw = st.handle();
    while (st.step()) {
      // The type is tested before reading because sqlite3_column_double would turn a null into
      // 0.0.
      const int kind = sqlite3_column_type(raw, index);
      if (kind != SQLITE_INTEGER && kind != SQLITE_FLOAT) continue;
      // Column 0 is the timestamp, which list_sql_ selects first. The text is fetched before its
      // byte count, so that the count refers to the converted text.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      visit(std::string_view(text ? text : "",
                             static_cast<std::size_t>(sqlite3_column_bytes(raw, 0))),
            sqlite3_column_double(raw, index));
    }
  });
}

}  // namespace velkor::db
