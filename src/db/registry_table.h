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
#include <nlohmann/json.hpp>
#include <functional>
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

// A registry: rows that operators create, change and delete.
struct RegistryDef {
  const char* label;                  // table name in failure texts ("Sensors_Current")
  const char* table;                  // table name in the file
  std::vector<ColumnDef> columns;     // every column but `id` and `timestamp`
  std::vector<const char*> row_keys;  // keys of a row map, in order
  // Where rows of another table keep this table's ids after a delete (no
  // reference): a new row's id is then above every id kept there, so a new
  // row never inherits a deleted one's rows.
  const char* kept_by_table = nullptr;
  const char* kept_by_column = nullptr;
};

class RegistryTable {
 public:
  explicit RegistryTable(RegistryDef def) : def_(std::move(def)) {}

  // `values` holds one value per column, in the order of `columns`; the
  // row's timestamp is now.
  std::int64_t create(const std::vector<Value>& values) const;
  std::optional<nlohmann::json> get_by_id(std::int64_t id) const;
  std::vector<nlohmann::json> list_all() const;  // id order
  // Sets the named columns (any of `columns`), each value coerced to its
  // column's kind. True when the row exists. No values, a name that is not a
  // column, or a value of the wrong kind is a failure.
  bool update(std::int64_t id, const nlohmann::json& values) const;
  bool remove(std::int64_t id) const;

 private:
  nlohmann::json row_map(const nlohmann::json& row) const;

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
};

class SeriesTable {
 public:
  explicit SeriesTable(SeriesDef def);

  // `values` holds one value per column of `values`; the timestamp is now.
  std::int64_t create(const std::string& topic, std::int64_t sensor_id,
                      const std::vector<Value>& values) const;
  // {sensor column, value columns..., "timestamp"} of the sensor's last
  // inserted row.
  std::optional<nlohmann::json> get_latest_data(std::int64_t sensor_id) const;
  // {"timestamp", value columns...} of the sensor's rows with start <=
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
  std::string insert_sql_;
  std::string latest_sql_;
  std::string list_sql_;
};

}  // namespace velkor::db
