// The outbox of commands for field equipment in Redis database 3, from the
// HTTP command handlers to the MQTT publisher process: a sorted set of job
// ids ("jobs_queue", score = available time minus one millisecond per
// priority step), one hash per job ("job:{id}") with "topic", "message",
// "created_time", "available_time" and "priority", and the id counter
// "job_id_counter". Nothing expires: a job stays until the publisher removes
// it once the broker has it, or until database 3 is emptied (ids then start
// again from 1).
//
// Threading: a handler's coroutine operations belong to the executor it was
// made with and must be awaited there (its one Redis client queues them).
// The *_sync forms are for threads that run no event loop: each runs on a
// private event loop of the calling thread with a connection of its own, so
// they may be called from any thread at once. Producers are many, the
// consumer is one; the id counter is atomic on the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/asio.h"
#include "live/redis_client.h"

namespace velkor::live {

// Failures: a Redis failure reaches the caller as the RedisError it is
// (unreachable server: "Redis {host}:{port} unavailable: {cause}"); the
// outbox neither retries nor logs. The callers put their own lead-in before
// it (the command API, the publisher's loop line).
class RedisMqttSendsHandler {
 public:
  // The hash's fields ("topic", "message", "created_time", "available_time",
  // "priority") plus "job_id".
  using Job = std::map<std::string, std::string>;

  static constexpr int kDatabase = 3;
  static constexpr const char* JOB_QUEUE_KEY = "jobs_queue";
  static constexpr const char* JOB_ID_COUNTER_KEY = "job_id_counter";
  static constexpr double PRIORITY_DELTA = 0.001;  // seconds of score per priority step
  // Bound of a *_sync call: a connect and a few exchanges, each already
  // limited by the Redis client's own time limit.
  static constexpr std::chrono::seconds kSyncLimit{15};

  // Redis from VELKOR_REDIS_HOST / VELKOR_REDIS_PORT (default localhost:6379).
  explicit RedisMqttSendsHandler(asio::any_io_executor executor);
  RedisMqttSendsHandler(asio::any_io_executor executor, std::string host, std::uint16_t port,
                        int db = kDatabase);

  // Queues `message` for `topic`, ready `delay` seconds from now (each
  // priority step one millisecond earlier), and returns the job's id ("1"
  // first). The record is written before the id is queued. A delay that is
  // not a finite number is refused with std::invalid_argument before
  // anything is written.
  awaitable<std::string> add_job(std::string topic, std::string message, double delay = 0,
                                 std::int64_t priority = 0);
  // Up to `limit` jobs whose score has come, earliest score first (equal
  // scores by id text). Ids whose record is gone are dropped from the queue
  // and do not take a place of the limit.
  awaitable<std::vector<Job>> get_ready_jobs(std::size_t limit = 10);
  // Every queued job whatever its score, in the same order; ids whose record
  // is gone are dropped.
  awaitable<std::vector<Job>> get_all_jobs();
  // Takes the id out of the queue and deletes its record (also when the id
  // was not queued); true when the id was queued.
  awaitable<bool> remove_job(std::string job_id);

  // The same operations from a thread without an event loop; each returns
  // once Redis has answered and throws the operation's failure, or a
  // RedisError when it has not finished within kSyncLimit.
  std::string add_job_sync(std::string topic, std::string message, double delay = 0,
                           std::int64_t priority = 0) const;
  std::vector<Job> get_ready_jobs_sync(std::size_t limit = 10) const;
  bool remove_job_sync(std::string job_id) const;

 private:
  // The operations over a given connection, so the sync forms share them.
  static awaitable<std::string> add_job_on(RedisClient& client, std::string topic,
                                           std::string message, double delay,
                                           std::int64_t priority);
  static awaitable<std::vector<Job>> get_ready_jobs_on(RedisClient& client, std::size_t limit);
  static awaitable<std::vector<Job>> get_all_jobs_on(RedisClient& client);
  static awaitable<bool> remove_job_on(RedisClient& client, std::string job_id);
  // The records of `ids` in their order; ids whose record is gone are
  // dropped from the queue.
  static awaitable<std::vector<Job>> read_jobs(RedisClient& client, std::vector<std::string> ids);

  std::string host_;
  std::uint16_t port_;
  int db_;
  RedisClient client_;
};

}  // namespace velkor::live
