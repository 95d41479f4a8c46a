// The shared machinery of the registry and statistics repositories: a table
// described once (its columns and their kinds, the keys of its row maps, its
// failure lead-ins) and the few statements every repository runs over it.
// Table and column names come only from these descriptions, never from a
// caller; every value is bound.
//
// Threading: stateless apart from the constant descriptions; each call uses
// the calling thread's connection, so calls block and belong on a worker
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "db/sqlite.h"

namespace velkor::db {

enum class ColumnKind { kInteger, kReal, kBoolean, kText };

struct ColumnDef {
  const char* name;
  ColumnKind kind;
};

// The keys of a row map, in order: "id", "timestamp" or column names.
using RowKeys = std::vector<const char*>;

// A registry: rows that operators create, change and delete.
struct RegistryDef {
  const char* label;               // table name in failure texts ("Sensors_Current")
  const char* table;               // table name in the file
  std::vector<ColumnDef> columns;  // every column but `id` and `timestamp`
  RowKeys row_keys;                // keys of a row map, in order
  // Where rows of another table keep this table's ids after a delete (no
  // reference): a new row's id is then above every id kept there, so a new
  // row never inherits a deleted one's rows.
  const char* kept_by_table = nullptr;
  const char* kept_by_column = nullptr;
  // The table's name in list_all failure texts, when not `label`.
  const char* list_label = nullptr;
};

class RegistryTable {
 public:
  explicit RegistryTable(RegistryDef def) : def_(std::move(def)) {}

  // `values` holds one value per column, in the order of `columns`; the
  // row's timestamp is now.
  std::int64_t create(const std::vector<Value>& values) const;
  // Row maps come as nlohmann::json (keys sorted) or nlohmann::ordered_json
  // (keys in the order of `keys`, by default `row_keys`).
  template <class Json = nlohmann::json>
  std::optional<Json> get_by_id(std::int64_t id, const RowKeys* keys = nullptr) const;
  // The row with the lowest id whose `column` (one of `columns`) holds
  // `value`; failures carry the get_by_id lead-in.
  template <class Json = nlohmann::json>
  std::optional<Json> get_by(const char* column, const Value& value,
                             const RowKeys* keys = nullptr) const;
  template <class Json = nlohmann::json>
  std::vector<Json> list_all(const RowKeys* keys = nullptr) const;  // id order
  // Sets the named columns (any of `columns`), each value coerced to its
  // column's kind. True when the row exists. No values, a name that is not a
  // column, or a value of the wrong kind is a failure.
  bool update(std::int64_t id, const nlohmann::json& values) const;
  bool remove(std::int64_t id) const;

 private:
  template <class Json>
  Json row_map(const nlohmann::json& row, const RowKeys& keys) const;

  RegistryDef def_;
};

// A statistics series: rows inserted once per reading and read back per
// sensor, the latest alone or a window of time.
struct SeriesDef {
  const char* table;              // table name in the file
  ColumnDef sensor;               // the column that names the sensor
  std::vector<ColumnDef> values;  // the reading's columns
  const char* create_lead_in;     // failure texts: lead-in + SQLite's text
  const char* latest_lead_in;
  const char* list_lead_in;
  // The value columns a window's rows show (list_data, visit_data), when not
  // all of `values`.
  std::vector<const char*> listed = {};
};

class SeriesTable {
 public:
  explicit SeriesTable(SeriesDef def);

  // `values` holds one value per column of `values`; the timestamp is now.
  // A fraction given for an integer column is dropped (toward zero).
  std::int64_t create(const std::string& topic, std::int64_t sensor_id,
                      const std::vector<Value>& values) const;
  // {sensor column, value columns..., "timestamp"} of the sensor's last
  // inserted row.
  std::optional<nlohmann::json> get_latest_data(std::int64_t sensor_id) const;
  // The same with a key that comes as a JSON value (a record's reference
  // column): anything but a whole number, null included, is a failure with
  // the latest lead-in.
  std::optional<nlohmann::json> get_latest_data(const nlohmann::json& sensor_id) const;
  // SQLite's plan for the get_latest_data statement, one detail per line,
  // to show that it is a single index seek.
  std::string latest_data_plan() const;
  // {"timestamp", listed value columns...} of the sensor's rows with start <=
  // timestamp <= end, oldest first; rows of equal time in insertion order.
  std::vector<nlohmann::json> list_data(std::int64_t sensor_id, clock::TimePoint start,
                                        clock::TimePoint end) const;
  // The same rows one at a time, as the timestamp text and the value of
  // `column` (one of `values`; a null or non-numeric value is skipped),
  // without holding the window in memory. Failures carry the list lead-in.
  void visit_data(std::int64_t sensor_id, clock::TimePoint start, clock::TimePoint end,
                  const std::string& column,
                  const std::function<void(std::string_view timestamp, double value)>& visit) const;

 private:
  SeriesDef def_;
  std::vector<ColumnDef> listed_;
  std::string insert_sql_;
  std::string latest_sql_;
  std::string list_sql_;
};

}  // namespace velkor::db
