/*
 * Reads, clears and rewrites the stored table of power windows, reporting each outcome as a line
 * on the handler's stream. Reads collect rows into a vector owned by the caller's frame, so a
 * failure part way can still return what was read. Writes are atomic at two levels: bulk_create
 * works inside a savepoint, and replace_all wraps the delete and that savepoint in one
 * transaction. The private delete_rows throws its failures so that replace_all can tell a failed
 * delete from an empty table, while delete_all turns them into 0.
 */
#include "db/scheduler_management_repository.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "db/sqlite.h"

namespace velkor::db {
namespace {

using nlohmann::json;

const std::string kPrefix = "[handle_scheduler_management_cache]: ";
const std::string kSelect =
    "SELECT \"id\", \"status\", \"id_ip\", \"password\", \"power_state\", \"start_time\", "
    "\"end_time\", \"timestamp\" FROM \"jobs_schedulermanagement\"";
// The column order here must match both the seven placeholders below and the order in which
// bulk_create fills its parameters.
const std::string kInsertHead =
    "INSERT INTO \"jobs_schedulermanagement\" (\"status\", \"id_ip\", \"password\", "
    "\"power_state\", \"start_time\", \"end_time\", \"timestamp\") VALUES ";
const std::string kRowPlaceholders = "(?, ?, ?, ?, ?, ?, ?)";

// A failure that may pass by itself: a lock held too long, the file out of
// reach for a moment.
bool is_operational(const SqliteError& e) {
  // The low byte is the primary result code; extended codes add detail above it.
  // SQLITE_BUSY_SNAPSHOT, 517, masks to 5, which is SQLITE_BUSY, and so counts as operational too.
  switch (e.code() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Runs the query, adding each row to `rows` as it is read, so that a failure
// part way leaves the rows read before it.
void read_rows(const std::string& sql, const std::vector<Value>& params, std::vector<json>& rows) {
  Statement st(connection(), sql);
  st.bind_all(params);
  while (st.step()) rows.push_back(st.row());
}

// A missing key and an explicit null both become SQL null; whether that is allowed is left to the
// column's own constraint.
Value column_value(const json& window, const char* key) {
  auto it = window.find(key);
  if (it == window.end() || it->is_null()) return nullptr;
  if (it->is_boolean()) return static_cast<std::int64_t>(it->get<bool>() ? 1 : 0);
  // Must come before the integer test, which is also true for unsigned numbers. A value above the
  // signed 64-bit maximum is bound as a double instead of wrapping to a negative.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return it->get<double>();
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return it->get<double>();
  if (it->is_string()) return it->get<std::string>();
  // What remains, such as an array or an object, has no column form, and the exception makes
  // bulk_create fail as a whole.
  throw std::invalid_argument(std::string("недопустимое значение поля ") + key + ": " + it->dump());
}

// The order of tests matters: indexing a const JSON value is valid only for an object that has the
// key. Anything that is not an object counts as lacking the field.
bool lacks(const json& window, const char* key) {
  return !window.is_object() || !window.contains(key) || window[key].is_null();
}

// Undoes everything since its savepoint unless released, so bulk_create is
// all or nothing inside or outside a caller's transaction.
class Savepoint {
 public:
  // Outside a transaction SAVEPOINT opens one, and releasing it commits. Inside a transaction the
  // release only merges the work into the outer one.
  explicit Savepoint(Connection& c) : conn_(c) { conn_.exec("SAVEPOINT bulk_create"); }
  ~Savepoint() {
    if (released_) return;
    try {
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so the release is needed to
      // close it. Errors are swallowed because an exception leaving a destructor ends the program.
      conn_.exec("ROLLBACK TO bulk_create");
      conn_.exec("RELEASE bulk_create");
    } catch (const std::exception&) {
    }
  }
  void release() {
    conn_.exec("RELEASE bulk_create");
    // Set only after the release succeeded; if it throws, the destructor still rolls back.
    released_ = true;
  }

 private:
  Connection& conn_;
  bool released_ = false;
};

}  // namespace

SchedulerManagementHandler::SchedulerManagementHandler() : SchedulerManagementHandler(std::cout) {}

SchedulerManagementHandler::SchedulerManagementHandler(std::ostream& out, Pause pause)
    : out_(&out), pause_(std::move(pause)) {
  // An empty std::function throws when called, so a missing pause is replaced by a real sleep.
  if (!pause_) pause_ = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
}

void SchedulerManagementHandler::print(const std::string& line) const {
  *out_ << line + "\n" << std::flush;
}

std::vector<json> SchedulerManagementHandler::get() const {
  for (int attempt = 1;; ++attempt) {
    // Declared inside the loop so that a retry starts empty; otherwise rows read before a failure
    // would appear twice.
    std::vector<json> rows;
    try {
      // Windows written together share their timestamp; the id keeps them
      // in the order they were given.
      read_rows(kSelect + " ORDER BY \"timestamp\" DESC, \"id\" ASC", {}, rows);
      return rows;
    } catch (const SqliteError& e) {
      if (!is_operational(e)) {
        print(kPrefix + "Общая ошибка при получении данных: " + e.what());
        return rows;
      }
      print(kPrefix + "Ошибка при обращении к базе данных: " + e.what());
      // With three attempts there are two pauses of 5 seconds, and the third operational failure
      // is thrown to the caller.
      if (attempt >= kGetAttempts) throw;
    } catch (const std::exception& e) {
      print(kPrefix + "Общая ошибка при получении данных: " + e.what());
      return rows;
    }
    pause_(kRetryPause);
  }
}

std::vector<json> SchedulerManagementHandler::get_by_timestamp(std::int64_t t) const {
  std::vector<json> rows;
  try {
    // Both bounds are strict: a window from 100 to 200 is found at t = 150 but not at 100 or 200.
    read_rows(kSelect +
                  " WHERE \"start_time\" < ? AND \"end_time\" > ? ORDER BY \"start_time\" ASC, "
                  "\"id\" ASC",
              {t, t}, rows);
  } catch (const std::exception& e) {
    print(kPrefix + "Ошибка при получении данных по переданному timestamp: " + e.what());
  }
  return rows;
}

bool SchedulerManagementHandler::bulk_create(const std::vector<json>& windows,
                                             std::size_t batch_size) const {
  // A batch size of 0 would never equal the row count below, so every window would end up in a
  // single statement; it is raised to 1.
  batch_size = std::max<std::size_t>(batch_size, 1);
  try {
    // Taken once, so all batches share it; get then orders these windows by id.
    const std::string stamp = now_text();
    Connection& conn = connection();
    Savepoint savepoint(conn);
    std::vector<Value> params;
    std::size_t rows = 0;
    // Writes the collected rows as one multi-row INSERT and resets the collection. With 250
    // windows and a batch size of 100 it writes 100, 100 and, in the call after the loop, 50. With
    // nothing collected it does nothing, so an empty list succeeds.
    auto insert_batch = [&] {
      if (rows == 0) return;
      std::string sql = kInsertHead;
      for (std::size_t i = 0; i < rows; ++i) sql += (i ? ", " : "") + kRowPlaceholders;
      try {
        Statement st(conn, sql);
        st.bind_all(params);
        st.run();
      } catch (const std::exception& e) {
        print(kPrefix + "Ошибка при вставке пакета записей: " + e.what());
        // Rethrown so that the savepoint also undoes the batches already reported as inserted.
        throw;
      }
      print("Вставлено " + std::to_string(rows) + " записей.");
      params.clear();
      rows = 0;
    };
    for (const json& window : windows) {
      if (lacks(window, "start_time") || lacks(window, "end_time")) {
        print(kPrefix + "start_time и end_time должны быть указаны для каждой записи.");
        // Leaving here destroys the unreleased savepoint, which undoes the batches written for
        // earlier windows.
        return false;
      }
      // The status. This and the six values after it follow the column order of kInsertHead.
      params.emplace_back(std::in_place_type<std::int64_t>, 0);
      params.push_back(column_value(window, "id_ip"));
      params.push_back(column_value(window, "password"));
      params.push_back(column_value(window, "power_state"));
      params.push_back(column_value(window, "start_time"));
      params.push_back(column_value(window, "end_time"));
      params.emplace_back(stamp);
      if (++rows == batch_size) insert_batch();
    }
    insert_batch();
    savepoint.release();
    print(kPrefix +
          "Массовое создание заданий по управлению питанием по графику успешно завершено.");
    return true;
  } catch (const std::exception& e) {
    print(kPrefix +
          "Ошибка при массовом создании заданий по управлению питанием по графику: " + e.what());
    return false;
  }
}

std::int64_t SchedulerManagementHandler::delete_rows() const {
  try {
    std::int64_t deleted = execute("DELETE FROM \"jobs_schedulermanagement\"");
    print(kPrefix + "Удалено " + std::to_string(deleted) + " записей из расписания.");
    return deleted;
  } catch (const std::exception& e) {
    print(kPrefix + "Ошибка при удалении всех записей: " + e.what());
    throw;
  }
}

std::int64_t SchedulerManagementHandler::delete_all() const {
  try {
    return delete_rows();
  } catch (const std::exception&) {
    return 0;
  }
}

// An empty list is valid: the old schedule is deleted, nothing is inserted and the result is true.
// The savepoint in bulk_create nests in this transaction, so its release does not yet make the new
// rows permanent; only the commit does.
bool SchedulerManagementHandler::replace_all(const std::vector<json>& windows) const {
  // The write lock from the start: no other writer slips in between the
  // delete and the insert.
  Transaction tx(Transaction::Mode::kImmediate);
  try {
    delete_rows();
  } catch (const std::exception&) {
    return false;
  }
  if (!bulk_create(windows)) return false;
  tx.commit();
  return true;
}

}  // namespace velkor::db
