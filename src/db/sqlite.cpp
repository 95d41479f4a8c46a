/*
 * Wraps SQLite for the rest of the program: connections, prepared statements, transactions and the
 * text form of timestamps. Each thread gets its own Connection from connection(), opened on first
 * use, and the helpers query, query_one, execute and Transaction all work on that one, so a
 * transaction covers the calls its own thread makes. Failures leave as SqliteError with SQLite's
 * code and text. Reads prepare a statement per call, while execute() reuses statements cached in
 * the connection.
 */
#include "db/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/env.h"

namespace velkor::db {

// SQLite reports a missing table under its general error code, so only the message tells it apart.
bool SqliteError::is_no_such_table() const {
  std::string text = what();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("no such table") != std::string::npos;
}

std::string database_path() {
  return env::path("/var/lib/velkor/database/velkor_data.db");
}

Connection::Connection(const std::string& path) : path_(path) {
  std::filesystem::path file(path);
  std::error_code ec;
  // The error_code overloads keep directory failures from throwing here; they show up as a failed
  // open below. An existing directory keeps its mode.
  if (!std::filesystem::exists(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    // The file holds the cloud password, the bot token and miner passwords.
    ::chmod(file.parent_path().c_str(), 0700);
  }
  // A new file is made readable by its owner only. O_EXCL: an existing file
  // is never opened here, since closing any descriptor of it would drop
  // every POSIX lock this process holds on it, the locks of the other
  // connections included, and a connection that then closes may take
  // itself for the last one and reset the write-ahead log under a reader
  // ("database disk image is malformed").
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // SQLite accepts the empty file as a new database. A negative descriptor mostly means the file
  // was already there, and sqlite3_open_v2 reports any real obstacle.
  if (fd >= 0) ::close(fd);
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle. Its message must be copied before the close, and
    // the close must happen here because a throwing constructor never reaches the destructor.
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(rc, text);
  }
  sqlite3_extended_result_codes(db_, 1);
  // Waits up to 60 seconds for another connection's lock before a call fails as busy.
  sqlite3_busy_timeout(db_, 60000);
  exec("PRAGMA foreign_keys = ON");
  // In the write-ahead log (the file's journal mode, set by init_db) a commit
  // then needs no sync of its own and survives a crash of the process; only
  // a power loss can take the last commits back.
  exec("PRAGMA synchronous = NORMAL");
}

Connection::~Connection() {
  // Cached statements belong to the connection and are finalized before it closes.
  for (auto& [sql, stmt] : cached_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

// The cache keeps ownership. When it is full the whole cache is dropped, so a cached Statement
// must be finished before a new text is requested; two live ones with the same text would share a
// single cursor.
sqlite3_stmt* Connection::cached_statement(const std::string& sql) {
  if (auto found = cached_.find(sql); found != cached_.end()) return found->second;
  if (cached_.size() >= kCachedStatements) {
    for (auto& [text, stmt] : cached_) sqlite3_finalize(stmt);
    cached_.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK)
    fail();
  cached_.emplace(sql, stmt);
  return stmt;
}

void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db_), text);
  }
}

// Call it straight after the failing call: SQLite keeps only the latest error of a connection.
void Connection::fail() const {
  throw SqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

namespace {
thread_local std::unique_ptr<Connection> thread_connection;
}

Connection& connection() {
  std::string path = database_path();
  // A changed path replaces the connection, which invalidates references and statements taken from
  // the old one. If opening throws, the pointer stays empty and the next call tries again.
  if (!thread_connection || thread_connection->path() != path) {
    thread_connection.reset();
    thread_connection = std::make_unique<Connection>(path);
  }
  return *thread_connection;
}

void close_thread_connection() {
  thread_connection.reset();
}

Statement::Statement(Connection& c, std::string_view sql) : conn_(c) {
  if (sqlite3_prepare_v2(c.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    c.fail();
}

Statement::Statement(Connection& c, const std::string& sql, Cached)
    : conn_(c), stmt_(c.cached_statement(sql)), cached_(true) {}

Statement::~Statement() {
  if (!cached_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends the run and releases its locks; clearing the bindings keeps old values from
  // reaching the next user of the statement.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text, so the Value may go away
// before step().
Statement& Statement::bind(int index, const Value& v) {
  int rc = std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return sqlite3_bind_null(stmt_, index);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return sqlite3_bind_int64(stmt_, index, x);
        else if constexpr (std::is_same_v<T, double>)
          return sqlite3_bind_double(stmt_, index, x);
        else
          return sqlite3_bind_text(stmt_, index, x.data(), static_cast<int>(x.size()),
                                   SQLITE_TRANSIENT);
      },
      v);
  if (rc != SQLITE_OK) conn_.fail();
  return *this;
}

Statement& Statement::bind_all(const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_.fail();
}

Value Statement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_NULL:
      return nullptr;
    default: {
      // The text is fetched before its length because the fetch may convert the value. Using the
      // byte count preserves embedded zero bytes.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      return std::string(text ? text : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
  }
}

nlohmann::json Statement::row() const {
  nlohmann::json out = nlohmann::json::object();
  for (int i = 0; i < columns(); ++i) {
    Value v = column(i);
    // NULL becomes JSON null, and of two columns with the same name the later one wins.
    std::visit([&](const auto& x) { out[column_name(i)] = x; }, v);
  }
  return out;
}

std::vector<nlohmann::json> query(const std::string& sql, const std::vector<Value>& params) {
  Statement st(connection(), sql);
  st.bind_all(params);
  std::vector<nlohmann::json> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

std::optional<nlohmann::json> query_one(const std::string& sql, const std::vector<Value>& params) {
  Statement st(connection(), sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  return st.row();
}

int execute(const std::string& sql, const std::vector<Value>& params) {
  Connection& c = connection();
  // Writes run the same few texts over and over (a series insert per
  // reading): each is prepared once per connection.
  Statement st(c, sql, Statement::Cached{});
  st.bind_all(params);
  st.run();
  return c.changes();
}

Transaction::Transaction(Mode mode) {
  // BEGIN IMMEDIATE takes the write lock at once; plain BEGIN waits until a statement needs a
  // lock.
  connection().exec(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  // Also runs when COMMIT has thrown, since done_ is set only afterwards. Exceptions are swallowed
  // because one leaving a destructor would end the process.
  if (!done_) {
    try {
      connection().exec("ROLLBACK");
    } catch (const std::exception&) {
    }
  }
}

void Transaction::commit() {
  connection().exec("COMMIT");
  done_ = true;
}

std::string datetime_text(std::chrono::system_clock::time_point t) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  // Before 1970 the remainder is negative: -250000 becomes 750000.
  if (micros < 0) micros += 1000000;
  std::string text = clock::format_local(t, "%Y-%m-%d %H:%M:%S");
  // A quarter second gives ".250000", a whole second no fraction. The fixed six digits keep text
  // order equal to time order within a second.
  if (micros != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    text += frac;
  }
  return text;
}

std::string now_text() {
  return datetime_text(clock::now());
}

// Reads the fields as if they were UTC, whatever the local zone: "1970-01-02 00:00:10" gives
// 86410. A fraction is ignored, and fewer than six numbers give nothing.
std::optional<std::int64_t> datetime_as_utc_seconds(const std::string& text) {
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
    return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace velkor::db
