/*
 * Implements the job queue as static coroutines that take the connection as an argument, so one
 * implementation serves two ways of calling. The awaitable methods pass the handler's own client_;
 * the *_sync methods go through run_private, which makes an event loop and a client for that
 * single call from the stored host, port and database. Reading a job does not take it out: it is
 * returned again by later reads until remove_job_on deletes it, so a consumer has to remove what
 * it has handled.
 */
#include "live/mqtt_outbox.h"

#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <utility>

#include "core/clock.h"
#include "core/env.h"
#include "live/queued_records.h"
#include "core/number_text.h"

namespace velkor::live {

namespace {

std::string job_key(const std::string& job_id) {
  return "job:" + job_id;
}

// Whole seconds and the fraction apart: the clock's count of nanoseconds
// does not fit a double exactly, and rounding it first would show in the
// shortest text.
double epoch_seconds() {
  const auto since = clock::now().time_since_epoch();
  // Floor never goes past `since`, so the fraction is at least 0 and below one second: 1000.25 s
  // splits into 1000 and 250000000 ns, and the sum gives 1000.25 again.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
}

// Keeps the order of the reply, which carries the score order through to the jobs returned.
std::vector<std::string> strings_of(const Reply& reply) {
  std::vector<std::string> out;
  for (const Reply& item : reply.as_array()) out.push_back(item.as_string());
  return out;
}

// One operation on a private event loop and connection of the calling
// thread.
template <class T, class Operation>
T run_private(const std::string& host, std::uint16_t port, int db, Operation operation) {
  // Declared before the client so that it is destroyed after it; the client works on this loop's
  // executor.
  asio::io_context io;
  std::future<T> result;
  {
    RedisClient client(io.get_executor(), host, port, db);
    // The call only creates the coroutine; its body runs on this thread inside run_for, and its
    // value or exception ends up in the future.
    result = asio::co_spawn(io, operation(client), asio::use_future);
    io.run_for(RedisMqttSendsHandler::kSyncLimit);
    // A zero wait only polls. run_for returns when the loop has no work left or the limit has
    // passed, and this tells the two apart.
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Ends the exchange so the coroutine finishes before the client goes.
      client.close();
      // A loop that has run out of work stays stopped, and run_for would then return at once
      // without letting the coroutine unwind.
      io.restart();
      io.run_for(std::chrono::seconds(1));
      // Says only that no answer came in time (the text reads "15000 ms"); commands already sent
      // may still have taken effect in Redis.
      throw RedisError("Redis " + client.address() + " unavailable: no answer within " +
                       std::to_string(std::chrono::milliseconds(RedisMqttSendsHandler::kSyncLimit)
                                          .count()) +
                       " ms");
    }
  }
  // Rethrows the operation's own exception, so sync callers see the same failure types as awaiting
  // ones.
  return result.get();
}

}  // namespace

RedisMqttSendsHandler::RedisMqttSendsHandler(asio::any_io_executor executor)
    : RedisMqttSendsHandler(std::move(executor), env::redis_host(), env::redis_port(), kDatabase) {}

// Members are initialized in declaration order, so host_ copies the name before client_ moves it
// away. The copies are what run_private connects with later.
RedisMqttSendsHandler::RedisMqttSendsHandler(asio::any_io_executor executor, std::string host,
                                             std::uint16_t port, int db)
    : host_(host), port_(port), db_(db), client_(std::move(executor), std::move(host), port, db) {}

awaitable<std::string> RedisMqttSendsHandler::add_job(std::string topic, std::string message,
                                                      double delay, std::int64_t priority) {
  co_return co_await add_job_on(client_, std::move(topic), std::move(message), delay, priority);
}

awaitable<std::vector<RedisMqttSendsHandler::Job>> RedisMqttSendsHandler::get_ready_jobs(
    std::size_t limit) {
  co_return co_await get_ready_jobs_on(client_, limit);
}

awaitable<std::vector<RedisMqttSendsHandler::Job>> RedisMqttSendsHandler::get_all_jobs() {
  co_return co_await get_all_jobs_on(client_);
}

awaitable<bool> RedisMqttSendsHandler::remove_job(std::string job_id) {
  co_return co_await remove_job_on(client_, std::move(job_id));
}

std::string RedisMqttSendsHandler::add_job_sync(std::string topic, std::string message,
                                                double delay, std::int64_t priority) const {
  // Capturing by reference is enough here: run_private calls the lambda once, before it returns,
  // and add_job_on takes the strings by value into its own frame.
  return run_private<std::string>(host_, port_, db_, [&](RedisClient& client) {
    return add_job_on(client, std::move(topic), std::move(message), delay, priority);
  });
}

std::vector<RedisMqttSendsHandler::Job> RedisMqttSendsHandler::get_ready_jobs_sync(
    std::size_t limit) const {
  return run_private<std::vector<Job>>(
      host_, port_, db_, [&](RedisClient& client) { return get_ready_jobs_on(client, limit); });
}

bool RedisMqttSendsHandler::remove_job_sync(std::string job_id) const {
  return run_private<bool>(host_, port_, db_, [&](RedisClient& client) {
    return remove_job_on(client, std::move(job_id));
  });
}

awaitable<std::string> RedisMqttSendsHandler::add_job_on(RedisClient& client, std::string topic,
                                                         std::string message, double delay,
                                                         std::int64_t priority) {
  // Checked before INCR, so a refused delay uses up no id. A NaN would otherwise spread into both
  // the stored time and the score.
  if (!std::isfinite(delay)) throw std::invalid_argument("задержка должна быть числом");
  const double now = epoch_seconds();
  const double available = now + delay;
  // Priority moves the score, not the stored available_time. With now 1000, delay 5 and priority
  // 2000, available is 1005 and the score 1003, so the job is ready two seconds early; a negative
  // priority makes it later.
  const double score = available - static_cast<double>(priority) * PRIORITY_DELTA;

  RedisClient::Command next_id{"INCR", JOB_ID_COUNTER_KEY};
  Reply id = co_await client.command(std::move(next_id));
  const std::string job_id = std::to_string(id.as_int());

  // The record first, then the queue entry: the publisher never finds an id
  // whose record is still being written.
  RedisClient::Command write{"HSET",           job_key(job_id),
                             "topic",          std::move(topic),
                             "message",        std::move(message),
                             "created_time",   number_text(now),
                             "available_time", number_text(available),
                             "priority",       std::to_string(priority)};
  co_await client.command(std::move(write));
  RedisClient::Command enqueue{"ZADD", JOB_QUEUE_KEY, number_text(score), job_id};
  co_await client.command(std::move(enqueue));
  co_return job_id;
}

awaitable<std::vector<RedisMqttSendsHandler::Job>> RedisMqttSendsHandler::read_jobs(
    RedisClient& client, std::vector<std::string> ids) {
  // Supplies what is particular to this queue: the set to drop orphaned ids from, the way to build
  // a record's key, and the field name under which the id is added.
  co_return co_await read_queued_records(client, JOB_QUEUE_KEY, ids, job_key, "job_id");
}

awaitable<std::vector<RedisMqttSendsHandler::Job>> RedisMqttSendsHandler::get_ready_jobs_on(
    RedisClient& client, std::size_t limit) {
  std::vector<Job> ready;
  // Taken once, so every round of the loop uses the same cutoff and jobs falling due meanwhile
  // wait for the next call.
  const std::string now = number_text(epoch_seconds());
  // Orphaned ids are removed as they are met, so the next range starts
  // right after the jobs already taken.
  while (ready.size() < limit) {
    // With limit 10, if the first range gives 10 ids and 2 are orphans, 8 jobs are taken and the
    // next range asks for 2 from offset 8. A limit of 0 sends no command.
    const std::size_t wanted = limit - ready.size();
    RedisClient::Command range{"ZRANGEBYSCORE",
                               JOB_QUEUE_KEY,
                               "-inf",
                               now,
                               "LIMIT",
                               std::to_string(ready.size()),
                               std::to_string(wanted)};
    Reply reply = co_await client.command(std::move(range));
    std::vector<std::string> ids = strings_of(reply);
    const std::size_t got = ids.size();
    std::vector<Job> batch = co_await read_jobs(client, std::move(ids));
    for (Job& job : batch) ready.push_back(std::move(job));
    // Compares the ids received, not the jobs read: a short range means nothing more is due, while
    // a full one containing orphans calls for another round.
    if (got < wanted) break;
  }
  co_return ready;
}

awaitable<std::vector<RedisMqttSendsHandler::Job>> RedisMqttSendsHandler::get_all_jobs_on(
    RedisClient& client) {
  RedisClient::Command range{"ZRANGE", JOB_QUEUE_KEY, "0", "-1"};
  Reply reply = co_await client.command(std::move(range));
  std::vector<std::string> ids = strings_of(reply);
  co_return co_await read_jobs(client, std::move(ids));
}

awaitable<bool> RedisMqttSendsHandler::remove_job_on(RedisClient& client, std::string job_id) {
  std::vector<RedisClient::Command> commands;
  commands.push_back({"ZREM", JOB_QUEUE_KEY, job_id});
  commands.push_back({"DEL", job_key(job_id)});
  std::vector<Reply> replies = co_await client.pipeline(std::move(commands));
  // The first reply belongs to ZREM, which counts the members it removed: 1 for a queued id, 0 for
  // an unknown one. The DEL reply does not affect the answer.
  co_return replies.front().as_int() == 1;
}

}  // namespace velkor::live
