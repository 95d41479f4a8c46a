// SQLite access: the agent's database file, one connection per thread, and
// small RAII types over statements and transactions.
//
// Every connection has foreign keys on, waits up to 60 s for a lock held by
// another connection and syncs the file only at checkpoints (the file is in
// WAL mode, see init_db). Connections are per thread (thread_local), so a
// connection is never shared between threads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velkor::db {

// A storage failure; what() is SQLite's own text.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }  // extended result code
  bool is_unique_violation() const { return code_ == SQLITE_CONSTRAINT_UNIQUE; }
  bool is_no_such_table() const;

 private:
  int code_;
};

// "/var/lib/velkor/database/velkor_data.db" under VELKOR_ROOT.
std::string database_path();

class Connection {
 public:
  // Opens (creating when absent) the file; the folder and the file are made
  // accessible to the agent's user only.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }
  void exec(const std::string& sql);
  std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  [[noreturn]] void fail() const;

  // A statement prepared once per connection and kept for the next call of
  // the same text (at most kCachedStatements texts; beyond that the cache
  // starts again). Used through Statement, which resets it when done.
  sqlite3_stmt* cached_statement(const std::string& sql);
  static constexpr std::size_t kCachedStatements = 64;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> cached_;
};

// The calling thread's connection to the agent's database, opened on first
// use (and again after close_thread_connection, or when VELKOR_ROOT names
// another file, as tests do).
Connection& connection();
void close_thread_connection();

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement {
 public:
  Statement(Connection& c, std::string_view sql);
  // The connection's cached statement for `sql`, reset and unbound again
  // when this object goes; only one such object per text at a time.
  struct Cached {};
  Statement(Connection& c, const std::string& sql, Cached);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const Value& v);  // 1-based
  Statement& bind_all(const std::vector<Value>& values);
  // Advances to the next row; false when done.
  bool step();
  void run() {
    while (step()) {
    }
  }
  int columns() const { return sqlite3_column_count(stmt_); }
  std::string column_name(int i) const { return sqlite3_column_name(stmt_, i); }
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  Value column(int i) const;
  // The current row as {column name: value}.
  nlohmann::json row() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

// Runs a query and gives every row as a JSON object.
std::vector<nlohmann::json> query(const std::string& sql, const std::vector<Value>& params = {});
std::optional<nlohmann::json> query_one(const std::string& sql,
                                        const std::vector<Value>& params = {});
// Runs a statement; returns the number of rows changed.
int execute(const std::string& sql, const std::vector<Value>& params = {});

// BEGIN ... COMMIT on the thread's connection; rolls back unless committed.
class Transaction {
 public:
  // kImmediate takes the write lock at once, for a read-then-write that must
  // not interleave with another writer.
  enum class Mode { kDeferred, kImmediate };
  explicit Transaction(Mode mode = Mode::kDeferred);
  ~Transaction();
  void commit();

 private:
  bool done_ = false;
};

// Local date and time as stored in date-time columns:
// "2025-01-27 14:03:05.123456", the fraction left out when it is zero.
std::string datetime_text(std::chrono::system_clock::time_point t);
std::string now_text();
// Reads a stored date-time text back as a time point, the text read as UTC.
std::optional<std::int64_t> datetime_as_utc_seconds(const std::string& text);

}  // namespace velkor::db
