// The miner jobs executor: the worker process that takes every job queued for
// miners (reboot, sleep, resume, fault light on and off), finds the miner's
// password through its subnetwork, runs the command through MinerDevice with a
// bounded number at once, marks the miner's live status, and removes the job
// on success or counts a failed attempt, dropping the job after the last one.
//
// Threading: everything runs on one event loop (one thread); the handlers,
// the slots and the logger passed in must outlive the coroutines that use
// them. Only the registry read of the password lookup leaves the loop, for a
// worker thread, because SQLite may wait for a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "core/asio.h"
#include "live/miners_jobs.h"
#include "live/miners_store.h"
#include "log/logger.h"
#include "miners/access.h"

namespace velkor::workers {

// Commands running at the same time in one process.
inline constexpr std::size_t MAX_CONCURRENT_JOBS = 40;
// Failed attempts after which a job is dropped.
inline constexpr std::int64_t MAX_JOB_ATTEMPTS = 3;

// An awaitable counting semaphore, first come first served. A waiter parks on
// a timer of its own that release() cancels, so the semaphore itself holds no
// I/O object and may outlive the event loop that its waiters ran on.
class JobSlots {
 public:
  // Gives its slot back when destroyed.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(JobSlots* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { reset(); }
    void reset();

   private:
    JobSlots* owner_ = nullptr;
  };

  explicit JobSlots(std::size_t count) : free_(count) {}
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  // Waits for a free slot. Cancelling the wait throws and takes no slot.
  awaitable<Slot> acquire();
  std::size_t available() const { return free_; }

 private:
  struct Waiter {
    asio::steady_timer* timer;
    bool granted = false;
  };
  void release();

  std::size_t free_;
  std::list<Waiter*> waiters_;
};

struct JobsExecutorOptions {
  std::chrono::milliseconds empty_queue_pause{1000};
  std::chrono::milliseconds cycle_pause{10000};
  // How long MinerDevice waits after a command before it asks the miner back,
  // and how it reaches the miner.
  miners::CommandWaits command_waits{};
  miners::AccessOptions access{};
  // Stop after this many turns of the loop (empty ones included); none runs
  // for ever. Lets tests end the loop with no work left on the event loop.
  std::optional<int> cycles;
};

// What one process's jobs share.
struct JobsExecutorContext {
  log::Logger& logger;
  live::RedisMinersHandler& miners;
  JobSlots& slots;
  JobsExecutorOptions options{};
};

// The password of the first registered subnetwork that contains `ip`, trimmed;
// none when that subnetwork has none, when no subnetwork contains the address,
// or when `ip` is no address. Blocking (reads the registry).
std::optional<std::string> get_password_for_ip(const std::string& ip, log::Logger& logger);

// The five commands: true when the command took effect; every failure is a
// CommandError carrying the command's own text around the cause.
awaitable<bool> command_reboot(std::string job_id, std::string ip,
                               std::optional<std::string> password,
                               live::RedisMinersHandler& miners, JobsExecutorOptions options = {});
awaitable<bool> command_sleep(std::string job_id, std::string ip,
                              std::optional<std::string> password, live::RedisMinersHandler& miners,
                              JobsExecutorOptions options = {});
awaitable<bool> command_resume(std::string job_id, std::string ip,
                               std::optional<std::string> password,
                               live::RedisMinersHandler& miners, JobsExecutorOptions options = {});
awaitable<bool> command_indicator_on(std::string job_id, std::string ip,
                                     std::optional<std::string> password,
                                     live::RedisMinersHandler& miners,
                                     JobsExecutorOptions options = {});
awaitable<bool> command_indicator_off(std::string job_id, std::string ip,
                                      std::optional<std::string> password,
                                      live::RedisMinersHandler& miners,
                                      JobsExecutorOptions options = {});

// One job from start to its removal or counted attempt. Never throws for a
// failure of the job itself; those are logged.
awaitable<void> process_job(live::RedisMinersJobsHandler::Job job,
                            live::RedisMinersJobsHandler& queue, JobsExecutorContext& context);

// The loop: every turn takes all queued jobs and runs them side by side,
// waiting for the last before the next turn.
awaitable<void> run_miners_jobs_collector(JobsExecutorContext& context);

// Entry routine of the "MinersJobsCollector" process; returns its exit status.
int run_miners_jobs_collector_process();

}  // namespace velkor::workers
