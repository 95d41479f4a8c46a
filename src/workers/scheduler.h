// The scheduled management process ("SchedulerManagementCollector"): every
// few seconds it reads the power windows open now, expands each one's enabled
// subnetwork into its addresses and, for every address with a live miner
// record in the wrong power state, queues a sleep or resume job for the jobs
// executor. A window only asks while it is open; nothing is undone when it
// closes. The process keeps nothing between passes.
//
// Threading: everything runs on one event loop (one thread); the Redis
// handlers and the logger passed in must outlive the coroutines that use
// them. The table and registry reads of a pass leave the loop for a worker
// thread, because SQLite may wait for a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/ip_range.h"
#include "db/scheduler_management_repository.h"
#include "core/asio.h"
#include "live/miners_jobs.h"
#include "live/miners_store.h"
#include "log/logger.h"

namespace velkor::workers {

struct SchedulerSettings {
  bool enabled = true;
  std::int64_t max_concurrent_tasks = 20;
  std::int64_t main_loop_interval_seconds = 5;
  std::int64_t miner_data_retrieve_timeout_seconds = 15;
  std::int64_t miner_ping_timeout_seconds = 2;  // shown in the start line only
  bool auto_reboot_on_failure = false;          // shown in the start line only

  // The six settings as stored. Blocking; storage and type failures pass.
  static SchedulerSettings load();
};

// The current time in whole seconds since the epoch (core/clock.h).
std::int64_t current_seconds();
// start_time < t < end_time for a window whose two times are numbers.
bool is_time_in_range(const nlohmann::json& window, std::int64_t t);

// One open window with the addresses of its subnetwork: one task per address.
struct ScheduledWindow {
  nlohmann::json window;
  AddressList addresses;
};

// The windows open at t whose subnetwork exists, is enabled and names a
// valid address or network (of a size expand_ip_subnet accepts), in the
// order of get_by_timestamp. Blocking; a registry failure is thrown.
std::vector<ScheduledWindow> collect_windows(const db::SchedulerManagementHandler& windows,
                                             std::int64_t t);

class SchedulerManagementCollector {
 public:
  SchedulerManagementCollector(SchedulerSettings settings, log::Logger& logger,
                               live::RedisMinersHandler& miners, live::RedisMinersJobsHandler& jobs,
                               db::SchedulerManagementHandler windows = {});

  // The scheduling loop; returns at once when the process is disabled.
  // `passes` ends it after that many passes (for tests; none runs for ever),
  // without the pause after the last.
  awaitable<void> run(std::optional<int> passes = std::nullopt);
  // One pass over the windows open now; its failures are thrown.
  awaitable<void> pass();
  // One address of one window. Logs its own failures; a failure to mark the
  // miner after a refused job is thrown.
  awaitable<void> process_task(std::string ip, const nlohmann::json& window);
  // Ends the loop at its next pause.
  void stop();

 private:
  struct Cursor;
  awaitable<void> worker(Cursor& cursor);

  SchedulerSettings settings_;
  log::Logger& logger_;
  live::RedisMinersHandler& miners_;
  live::RedisMinersJobsHandler& jobs_;
  db::SchedulerManagementHandler windows_;
  bool stopped_ = false;
  std::unique_ptr<asio::steady_timer> pause_;
};

// Entry routine of the "SchedulerManagementCollector" process; returns its
// exit status.
int collector_scheduler();

}  // namespace velkor::workers
