#include "live/miners_jobs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/clock.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/number_text.h"

namespace velkor::live {

namespace {

// Counting an attempt must not bring back a record that expired or was
// removed meanwhile: a record of "attempts" alone would read as a job
// without a miner or a type.
constexpr const char* kIncrementAttemptsScript = R"LUA(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local attempts = redis.call('HINCRBY', KEYS[1], 'attempts', 1)
redis.call('EXPIRE', KEYS[1], ARGV[1])
return attempts
)LUA";

std::string job_key(const std::string& job_id) {
  return "job:" + job_id;
}

std::string lock_key(const std::string& miner_ip, const std::string& job_type) {
  return "lock:" + miner_ip + ":" + job_type;
}

// Whole seconds and the fraction apart: the clock's count of nanoseconds
// does not fit a double exactly, and rounding it first would show in the
// shortest text (.25 read as .2499998).
double epoch_seconds() {
  const auto since = clock::now().time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
}

std::vector<std::string> strings_of(const Reply& reply) {
  std::vector<std::string> out;
  for (const Reply& item : reply.as_array()) out.push_back(item.as_string());
  return out;
}

}  // namespace

RedisMinersJobsHandler::RedisMinersJobsHandler(asio::any_io_executor executor)
    : client_(executor, env::redis_host(), env::redis_port(), kDatabase) {}

RedisMinersJobsHandler::RedisMinersJobsHandler(asio::any_io_executor executor, std::string host,
                                               std::uint16_t port, int db)
    : client_(executor, std::move(host), port, db) {}

awaitable<std::string> RedisMinersJobsHandler::add_job(std::string miner_ip, std::string job_type,
                                                       double delay, std::int64_t priority) {
  if (miner_ip.empty()) throw std::invalid_argument("Не указан IP-адрес майнера");
  if (job_type.empty()) throw std::invalid_argument("Не указан тип задачи");
  if (!valid_delay(delay))
    throw std::invalid_argument("Задержка задачи должна быть числом секунд не больше 31536000");
  // The record and the lock outlive the delay by the usual life of a job.
  const std::string life =
      std::to_string(kJobTtl + static_cast<std::int64_t>(std::ceil(std::max(delay, 0.0))));

  const std::string lock = lock_key(miner_ip, job_type);
  RedisClient::Command take_lock{"SET", lock, "1", "NX", "EX", life};
  Reply taken = co_await client_.command(std::move(take_lock));
  if (taken.is_nil())
    throw DuplicateJobError("Задача " + job_type + " для майнера " + miner_ip +
                            " уже поставлена и ещё не выполнена");

  std::string job_id;
  std::exception_ptr failure;
  try {
    const double now = epoch_seconds();
    const double available = now + delay;
    const double score = available - static_cast<double>(priority) * kPriorityDelta;

    RedisClient::Command next_id{"INCR", kJobIdCounterKey};
    Reply id = co_await client_.command(std::move(next_id));
    job_id = std::to_string(id.as_int());

    // Record and queue entry land together: no reader sees one without the other.
    const std::string key = job_key(job_id);
    std::vector<RedisClient::Command> commands;
    commands.push_back({"HSET", key, "miner_ip", miner_ip, "job_type", job_type, "created_time",
                        number_text(now), "available_time", number_text(available), "priority",
                        std::to_string(priority), "attempts", "0"});
    commands.push_back({"EXPIRE", key, life});
    commands.push_back({"ZADD", kJobQueueKey, number_text(score), job_id});
    co_await client_.transaction(std::move(commands));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    // A job that was not queued must not hold its lock: every retry would be
    // refused as a duplicate of a job nobody will carry out. Redis applies the rest of a
    // transaction around a failed command, so the record goes too.
    try {
      RedisClient::Command release{"DEL", lock};
      if (!job_id.empty()) release.push_back(job_key(job_id));
      co_await client_.command(std::move(release));
    } catch (const std::exception&) {
      // Redis is failing; the lock then ends with its expiry.
    }
    std::rethrow_exception(failure);
  }
  co_return job_id;
}

awaitable<std::string> RedisMinersJobsHandler::job_reboot(std::string miner_ip, double delay,
                                                          std::int64_t priority) {
  std::string type = kReboot;
  co_return co_await add_job(std::move(miner_ip), std::move(type), delay, priority);
}

awaitable<std::string> RedisMinersJobsHandler::job_sleep(std::string miner_ip, double delay,
                                                         std::int64_t priority) {
  std::string type = kSleep;
  co_return co_await add_job(std::move(miner_ip), std::move(type), delay, priority);
}

awaitable<std::string> RedisMinersJobsHandler::job_resume(std::string miner_ip, double delay,
                                                          std::int64_t priority) {
  std::string type = kResume;
  co_return co_await add_job(std::move(miner_ip), std::move(type), delay, priority);
}

awaitable<std::string> RedisMinersJobsHandler::job_indicator_on(std::string miner_ip, double delay,
                                                                std::int64_t priority) {
  std::string type = kIndicatorOn;
  co_return co_await add_job(std::move(miner_ip), std::move(type), delay, priority);
}

awaitable<std::string> RedisMinersJobsHandler::job_indicator_off(std::string miner_ip, double delay,
                                                                 std::int64_t priority) {
  std::string type = kIndicatorOff;
  co_return co_await add_job(std::move(miner_ip), std::move(type), delay, priority);
}

awaitable<bool> RedisMinersJobsHandler::remove_job(std::string job_id) {
  const std::string key = job_key(job_id);
  RedisClient::Command read{"HMGET", key, "miner_ip", "job_type"};
  Reply fields = co_await client_.command(std::move(read));
  const auto& owner = fields.as_array();

  std::vector<RedisClient::Command> commands;
  commands.push_back({"ZREM", kJobQueueKey, job_id});
  commands.push_back({"DEL", key});
  if (owner.size() == 2 && !owner[0].is_nil() && !owner[1].is_nil())
    commands.push_back({"DEL", lock_key(owner[0].as_string(), owner[1].as_string())});
  std::vector<Reply> replies = co_await client_.pipeline(std::move(commands));
  co_return replies.front().as_int() == 1;
}

awaitable<std::int64_t> RedisMinersJobsHandler::increment_attempts(std::string job_id) {
  RedisClient::Command eval{"EVAL", kIncrementAttemptsScript, "1", job_key(job_id),
                            std::to_string(kJobTtl)};
  Reply attempts = co_await client_.command(std::move(eval));
  co_return attempts.as_int();
}

awaitable<std::vector<RedisMinersJobsHandler::Job>> RedisMinersJobsHandler::read_jobs(
    std::vector<std::string> ids) {
  std::vector<Job> jobs;
  if (ids.empty()) co_return jobs;
  std::vector<RedisClient::Command> reads;
  for (const std::string& id : ids) reads.push_back({"HGETALL", job_key(id)});
  std::vector<Reply> records = co_await client_.pipeline(std::move(reads));

  RedisClient::Command forget{"ZREM", kJobQueueKey};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& flat = records[i].as_array();
    if (flat.empty()) {
      forget.push_back(ids[i]);
      continue;
    }
    Job job;
    for (std::size_t f = 0; f + 1 < flat.size(); f += 2)
      job[flat[f].as_string()] = flat[f + 1].as_string();
    job["job_id"] = ids[i];
    jobs.push_back(std::move(job));
  }
  if (forget.size() > 2) co_await client_.command(std::move(forget));
  co_return jobs;
}

awaitable<std::vector<RedisMinersJobsHandler::Job>> RedisMinersJobsHandler::get_all_jobs() {
  RedisClient::Command range{"ZRANGE", kJobQueueKey, "0", "-1"};
  Reply ids = co_await client_.command(std::move(range));
  std::vector<std::string> queued = strings_of(ids);
  co_return co_await read_jobs(std::move(queued));
}

awaitable<std::vector<RedisMinersJobsHandler::Job>> RedisMinersJobsHandler::get_ready_jobs(
    std::size_t limit) {
  std::vector<Job> ready;
  const std::string now = number_text(epoch_seconds());
  // Expired ids are removed as they are met, so the next batch starts after
  // the live jobs already taken.
  while (ready.size() < limit) {
    // Read in bounded pages, so an unlimited read stays a valid Redis count.
    const std::size_t wanted = std::min<std::size_t>(limit - ready.size(), 1000);
    RedisClient::Command range{
        "ZRANGEBYSCORE",       kJobQueueKey, "-inf", now, "LIMIT", std::to_string(ready.size()),
        std::to_string(wanted)};
    Reply reply = co_await client_.command(std::move(range));
    std::vector<std::string> ids = strings_of(reply);
    const std::size_t got = ids.size();
    std::vector<Job> jobs = co_await read_jobs(std::move(ids));
    for (Job& job : jobs) ready.push_back(std::move(job));
    if (got < wanted) break;
  }
  co_return ready;
}

}  // namespace velkor::live
