// The queue of commands for miners in Redis database 1: a sorted set of job
// ids ("jobs_queue", score = available time minus one millisecond per
// priority step), one hash per job ("job:{id}", 300 s of life renewed by each
// failed attempt) and one lock per miner and job type ("lock:{ip}:{type}",
// 300 s from the job's creation) that refuses a second unfinished job of the
// same type for the same miner. A delayed job and its lock live their delay
// longer, so the job is still there when its time comes.
//
// Threading: a handler belongs to the executor it was made with and its
// operations must be awaited there (its one Redis client queues them).
// Several processes share the queue; the lock, the id counter and the attempt
// counter are atomic on the server.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/asio.h"
#include "live/redis_client.h"

namespace velkor::live {

class RedisMinersJobsHandler {
 public:
  // The hash's fields ("miner_ip", "job_type", "created_time",
  // "available_time", "priority", "attempts") plus "job_id".
  using Job = std::map<std::string, std::string>;

  static constexpr int kDatabase = 1;
  static constexpr const char* kJobQueueKey = "jobs_queue";
  static constexpr const char* kJobIdCounterKey = "job_id_counter";
  static constexpr double kPriorityDelta = 0.001;  // seconds of score per priority step
  static constexpr int kJobTtl = 300;              // seconds of a job record and of its lock
  static constexpr double kMaxDelay = 31536000;     // a year: the longest delay a job may have

  static constexpr const char* kReboot = "reboot";
  static constexpr const char* kSleep = "sleep";
  static constexpr const char* kResume = "resume";
  static constexpr const char* kIndicatorOn = "indicator_on";
  static constexpr const char* kIndicatorOff = "indicator_off";

  // Redis from VELKOR_REDIS_HOST / VELKOR_REDIS_PORT (default localhost:6379).
  explicit RedisMinersJobsHandler(asio::any_io_executor executor);
  RedisMinersJobsHandler(asio::any_io_executor executor, std::string host, std::uint16_t port,
                         int db = kDatabase);

  // Queues a job and returns its id. Throws DuplicateJobError when a job of
  // that type for that miner is still unfinished (nothing is written), and
  // std::invalid_argument for an empty address or type or a delay that is
  // not a finite number or beyond kMaxDelay (a negative one moves the job
  // ahead). Redis failures (RedisError) pass unchanged; a job
  // that failed to be queued does not keep its lock.
  awaitable<std::string> add_job(std::string miner_ip, std::string job_type, double delay = 0,
                                 std::int64_t priority = 0);
  awaitable<std::string> job_reboot(std::string miner_ip, double delay = 0,
                                    std::int64_t priority = 0);
  awaitable<std::string> job_sleep(std::string miner_ip, double delay = 0,
                                   std::int64_t priority = 0);
  awaitable<std::string> job_resume(std::string miner_ip, double delay = 0,
                                    std::int64_t priority = 0);
  awaitable<std::string> job_indicator_on(std::string miner_ip, double delay = 0,
                                          std::int64_t priority = 0);
  awaitable<std::string> job_indicator_off(std::string miner_ip, double delay = 0,
                                           std::int64_t priority = 0);

  // Removes the job from the queue, deletes its record and frees its lock.
  // True when the id was queued.
  awaitable<bool> remove_job(std::string job_id);
  // Counts one failed attempt, gives the job another 300 s and returns the
  // new count; 0 when the job is gone (expired or removed), in which case
  // nothing is written.
  awaitable<std::int64_t> increment_attempts(std::string job_id);
  // Every queued job, earliest score first (equal scores by id text). Ids
  // whose record has expired are dropped from the queue.
  awaitable<std::vector<Job>> get_all_jobs();
  // As get_all_jobs, only jobs whose score has come, at most `limit` of them.
  awaitable<std::vector<Job>> get_ready_jobs(std::size_t limit = 10);

  // True when `delay` may be given to add_job.
  static bool valid_delay(double delay) { return std::isfinite(delay) && delay <= kMaxDelay; }

 private:
  // The records of `ids` in their order; ids whose record is gone are
  // dropped from the queue.
  awaitable<std::vector<Job>> read_jobs(std::vector<std::string> ids);

  RedisClient client_;
};

}  // namespace velkor::live
