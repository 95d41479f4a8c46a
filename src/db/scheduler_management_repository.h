// The stored schedule: power windows over the table Jobs_SchedulerManagement,
// each asking one subnetwork's miners to sleep (power_state 0) or work (1)
// while start_time < t < end_time. Windows are handed out as JSON objects with
// the keys "id", "status", "id_ip", "password", "power_state", "start_time",
// "end_time" and "timestamp" (the stored local date-time text). The handler
// reports on standard output, not in the log, every line starting with
// "[handle_scheduler_management_cache]: " (the batch line excepted).
//
// Threading: every call uses the calling thread's database connection and may
// block (a lock wait, the pause between read attempts); call it from a worker
// thread, never from an event loop. A handler object only holds its output
// and pause, so one may be shared by threads whose output stream is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velkor::db {

class SchedulerManagementHandler {
 public:
  static constexpr const char* kTable = "jobs_schedulermanagement";
  static constexpr std::size_t kBatchSize = 100;
  // get() gives up after this many reads that met an operational failure
  // (a lock, an I/O error), pausing kRetryPause between them.
  static constexpr int kGetAttempts = 3;
  static constexpr std::chrono::seconds kRetryPause{5};

  using Pause = std::function<void(std::chrono::seconds)>;

  // Lines go to `out` (standard output by default); `pause` waits between
  // read attempts (sleeps the calling thread by default).
  SchedulerManagementHandler();
  explicit SchedulerManagementHandler(std::ostream& out, Pause pause = {});

  // Every window, newest timestamp first (windows written together in the
  // order they were given). An operational failure is retried; after the
  // last attempt its SqliteError is thrown. Any other failure gives the rows
  // read so far.
  std::vector<nlohmann::json> get() const;
  // The windows open at t (start_time < t < end_time), earliest start first.
  // Never throws: a failure gives the rows read so far.
  std::vector<nlohmann::json> get_by_timestamp(std::int64_t t) const;
  // Writes the windows (objects with "id_ip", "password", "power_state",
  // "start_time", "end_time"), `batch_size` rows per statement, all with
  // status 0 and one timestamp. All or nothing: false, with nothing
  // written, when a window lacks start_time or end_time or the database
  // refuses a batch.
  bool bulk_create(const std::vector<nlohmann::json>& windows,
                   std::size_t batch_size = kBatchSize) const;
  // The number of windows deleted; 0 on failure.
  std::int64_t delete_all() const;
  // delete_all then bulk_create in one transaction: true when the new
  // schedule is stored; false, with the old one left as it was, when the
  // database refused either. A failure to begin or commit the transaction
  // is thrown.
  bool replace_all(const std::vector<nlohmann::json>& windows) const;

 private:
  void print(const std::string& line) const;
  // delete_all, throwing its failure after printing it.
  std::int64_t delete_rows() const;

  std::ostream* out_;
  Pause pause_;
};

}  // namespace velkor::db
