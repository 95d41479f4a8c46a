/*
 * Keeps the latest sensor readings in Redis, one expiring hash per sensor. RedisSensorsHandler
 * opens a short-lived client per operation unless the caller brings one, while SensorsLiveFeed
 * takes readings from other threads and writes them in batches over one lasting client. In the
 * feed, post() fills pending_ and pending_index_, run() takes them as a round and write() sends
 * the round as one transaction. mutex_ guards the pending list, the flags and the failure sink;
 * io_ and client_ are left to the feed's thread. Both write paths must produce the same fields,
 * because entry_of() reads the entries of either.
 */
#include "live/sensors_live.h"

#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/env.h"
#include "core/number_text.h"
#include "live/redis_client.h"

namespace velkor::live {

namespace {

// The colon form, as in "humidity:7", is the Redis key, and get_all_current() finds entries by its
// prefix. The form of entry_name(), "humidity#7", appears only in error texts.
std::string entry_key(SensorType type, std::int64_t id) {
  return std::string(sensor_type_value(type)) + ":" + std::to_string(id);
}

std::string entry_name(SensorType type, std::int64_t id) {
  return std::string(sensor_type_value(type)) + "#" + std::to_string(id);
}

// The whole text has to be consumed. from_chars stops at the first character that does not fit, so
// "12" gives 12 while "12.5" stops at the dot and throws. An empty text, a leading space or plus
// sign and a value beyond 64 bits throw too.
std::int64_t whole(const std::string& field, const std::string& text) {
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("поле " + field + " не целое число: '" + text + "'");
  return out;
}

// from_chars ignores the locale, so the decimal mark is a dot whatever the process has set.
double number(const std::string& field, const std::string& text) {
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("поле " + field + " не число: '" + text + "'");
  return out;
}

// The entry of an HGETALL reply; nothing for an empty hash.
std::optional<SensorCurrent> entry_of(const Reply& reply) {
  const auto& flat = reply.as_array();
  if (flat.empty()) return std::nullopt;
  SensorCurrent entry;
  // The reply is flat, names and values in turn: "id", "7", "value", "21.5" makes two passes.
  // Names not matched below are ignored, so a hash may carry extra fields.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    const std::string& field = flat[i].as_string();
    const std::string& text = flat[i + 1].as_string();
    if (field == "id")
      entry.id = whole(field, text);
    else if (field == "value")
      entry.value = number(field, text);
    else if (field == "timestamp")
      entry.timestamp = whole(field, text);
    else if (field == "topic")
      entry.topic = text;
  }
  return entry;
}

}  // namespace

// These texts are part of the Redis keys: after changing one, entries stored under the old prefix
// would no longer be found.
const char* sensor_type_value(SensorType type) {
  switch (type) {
    case SensorType::TEMPERATURE:
      return "temperature";
    case SensorType::HUMIDITY:
      return "humidity";
    case SensorType::VOLTAGE:
      return "voltage";
  }
  return "unknown";
}

RedisSensorsHandler::RedisSensorsHandler()
    : RedisSensorsHandler(env::redis_host(), env::redis_port(), kDatabase) {}

RedisSensorsHandler::RedisSensorsHandler(std::string host, std::uint16_t port, int db)
    : host_(std::move(host)), port_(port), db_(db) {}

awaitable<bool> RedisSensorsHandler::save_current(SensorType sensor_type, std::int64_t sensor_id,
                                                  double value, std::string topic,
                                                  std::optional<std::int64_t> timestamp_ts,
                                                  int expire_seconds) {
  try {
    // A connection of its own per operation: the collectors call from the
    // MQTT thread and the producers from their loop, and never share one.
    RedisClient client(co_await asio::this_coro::executor, host_, port_, db_);
    co_return co_await save_current_with(client, sensor_type, sensor_id, value, std::move(topic),
                                         timestamp_ts, expire_seconds);
  } catch (const SensorsLiveError&) {
    // save_current_with() has already added the lead-in and the sensor's name. Only failures from
    // outside it, such as an empty host refused by the client, get them below.
    throw;
  } catch (const std::exception& e) {
    throw SensorsLiveError("Ошибка при сохранении актуальных данных сенсора " +
                           entry_name(sensor_type, sensor_id) + ": " + e.what());
  }
}

awaitable<bool> RedisSensorsHandler::save_current_with(RedisClient& client, SensorType sensor_type,
                                                       std::int64_t sensor_id, double value,
                                                       std::string topic,
                                                       std::optional<std::int64_t> timestamp_ts,
                                                       int expire_seconds) {
  try {
    const std::int64_t timestamp =
        timestamp_ts
            ? *timestamp_ts
            : std::chrono::floor<std::chrono::seconds>(clock::now().time_since_epoch()).count();
    const std::string key = entry_key(sensor_type, sensor_id);
    // Written as one transaction so that a connection lost halfway cannot leave a new hash without
    // an expiry, which would make a silent sensor look live for good.
    std::vector<RedisClient::Command> commands{
        {"HSET", key, "id", std::to_string(sensor_id), "value", number_text(value), "timestamp",
         std::to_string(timestamp), "topic", std::move(topic)},
        {"EXPIRE", key, std::to_string(expire_seconds)}};
    std::vector<Reply> applied = co_await client.transaction(std::move(commands));
    // Index 1 is the EXPIRE reply. The HSET reply at index 0 counts newly created fields and is 0
    // on an ordinary update, so it says nothing about success.
    co_return applied[1].as_int() == 1;
  } catch (const std::exception& e) {
    throw SensorsLiveError("Ошибка при сохранении актуальных данных сенсора " +
                           entry_name(sensor_type, sensor_id) + ": " + e.what());
  }
}

awaitable<std::optional<SensorCurrent>> RedisSensorsHandler::get_current(SensorType sensor_type,
                                                                         std::int64_t sensor_id) {
  RedisClient client(co_await asio::this_coro::executor, host_, port_, db_);
  RedisClient::Command read{"HGETALL", entry_key(sensor_type, sensor_id)};
  Reply reply = co_await client.command(std::move(read));
  co_return entry_of(reply);
}

awaitable<bool> RedisSensorsHandler::delete_current(SensorType sensor_type,
                                                    std::int64_t sensor_id) {
  try {
    RedisClient client(co_await asio::this_coro::executor, host_, port_, db_);
    RedisClient::Command remove{"DEL", entry_key(sensor_type, sensor_id)};
    Reply reply = co_await client.command(std::move(remove));
    // DEL answers with the number of keys removed; 0 means there was no entry.
    co_return reply.as_int() == 1;
  } catch (const std::exception& e) {
    throw SensorsLiveError("Ошибка при удалении данных сенсора " +
                           entry_name(sensor_type, sensor_id) + ": " + e.what());
  }
}

awaitable<std::map<std::int64_t, SensorCurrent>> RedisSensorsHandler::get_all_current(
    SensorType sensor_type) {
  std::map<std::int64_t, SensorCurrent> all;
  try {
    RedisClient client(co_await asio::this_coro::executor, host_, port_, db_);
    const std::string pattern = std::string(sensor_type_value(sensor_type)) + ":*";
    // SCAN may report a key twice; each is read once.
    std::set<std::string> seen;
    // SCAN both starts and ends with cursor "0", hence the do-while: tested up front, the loop
    // would never run.
    std::string cursor = "0";
    do {
      RedisClient::Command scan{"SCAN", cursor, "MATCH", pattern};
      Reply page = co_await client.command(std::move(scan));
      const auto& parts = page.as_array();
      if (parts.size() != 2) throw RedisError("SCAN: ответ не из двух частей");
      cursor = parts[0].as_string();
      std::vector<RedisClient::Command> reads;
      for (const Reply& key : parts[1].as_array())
        if (seen.insert(key.as_string()).second) reads.push_back({"HGETALL", key.as_string()});
      // A page may be empty, or hold only keys already seen, before the walk is over. `continue`
      // in a do-while goes to the condition, so the new cursor still decides.
      if (reads.empty()) continue;
      // One round trip per page. An error reply to a single read, as for a matching key that is
      // not a hash, fails the whole listing.
      std::vector<Reply> hashes = co_await client.pipeline(std::move(reads));
      for (const Reply& hash : hashes) {
        // Empty: expired between the scan and the read.
        std::optional<SensorCurrent> entry = entry_of(hash);
        if (!entry) continue;
        if (!entry->id) throw std::invalid_argument("запись без поля id");
        all[*entry->id] = std::move(*entry);
      }
    } while (cursor != "0");
  } catch (const std::exception& e) {
    throw SensorsLiveError(std::string("Ошибка при извлечении актуальных данных сенсоров типа ") +
                           sensor_type_value(sensor_type) + ": " + e.what());
  }
  co_return all;
}

awaitable<bool> RedisSensorsHandler::save_temperature_current(std::int64_t sensor_id, double value,
                                                              std::string topic) {
  return save_current(SensorType::TEMPERATURE, sensor_id, value, std::move(topic));
}

awaitable<bool> RedisSensorsHandler::save_humidity_current(std::int64_t sensor_id, double value,
                                                           std::string topic) {
  return save_current(SensorType::HUMIDITY, sensor_id, value, std::move(topic));
}

awaitable<bool> RedisSensorsHandler::save_voltage_current(std::int64_t sensor_id, double value,
                                                          std::string topic) {
  return save_current(SensorType::VOLTAGE, sensor_id, value, std::move(topic));
}

// Members are built in declaration order, and that order counts: client_ needs handler_ and io_,
// and thread_ comes last because run() may use the others at once. The client does not connect
// before the first round.
SensorsLiveFeed::SensorsLiveFeed(RedisSensorsHandler where, FailureSink on_failure)
    : handler_(std::move(where)),
      on_failure_(std::move(on_failure)),
      client_(std::make_unique<RedisClient>(io_.get_executor(), handler_.host(), handler_.port(),
                                            handler_.db())),
      thread_([this] { run(); }) {}

SensorsLiveFeed::~SensorsLiveFeed() {
  {
    // Set under the lock so the change cannot fall between run()'s check of its condition and its
    // going to sleep, which would lose the wake-up and hang join().
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SensorsLiveFeed::set_failure_sink(FailureSink on_failure) {
  std::lock_guard lock(mutex_);
  on_failure_ = std::move(on_failure);
}

void SensorsLiveFeed::post(SensorType sensor_type, std::int64_t sensor_id, double value,
                           std::string topic) {
  // Taken here and not in write(), so a reading held up behind a slow round keeps the time it was
  // posted.
  const std::int64_t timestamp =
      std::chrono::floor<std::chrono::seconds>(clock::now().time_since_epoch()).count();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    Entry entry{sensor_type, sensor_id, value, std::move(topic), timestamp};
    // Adds a slot number only for a sensor that has none in this round. Posting sensors 7, 9 and 7
    // again of one type gives slots 0 and 1, and the third reading overwrites slot 0, leaving two
    // entries.
    auto [at, added] = pending_index_.try_emplace({sensor_type, sensor_id}, pending_.size());
    // Has to be read before the push, after which the list is never empty.
    first = pending_.empty();
    if (added)
      pending_.push_back(std::move(entry));
    else
      pending_[at->second] = std::move(entry);
  }
  // The feed's thread waits only for an empty list to fill; later posts of
  // the same round need not wake it again.
  if (first) changed_.notify_all();
}

void SensorsLiveFeed::flush() {
  std::unique_lock lock(mutex_);
  // An empty list is not enough, as run() empties it before writing; busy_ stands for the round in
  // flight. Posts made meanwhile prolong the wait. The failure sink must not call this: it runs
  // while busy_ is still true, so the feed's thread would wait for itself.
  changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
}

void SensorsLiveFeed::run() {
  for (;;) {
    std::vector<Entry> round;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, nothing left
      // The list, its index and busy_ change under one lock. A stale index would point later posts
      // at slots that are gone, and a gap before busy_ is set would let flush() return with the
      // round unwritten.
      round.swap(pending_);
      pending_index_.clear();
      busy_ = true;
    }
    // Runs without the lock, so post() never waits for Redis.
    write(round);
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    // Several threads may be in flush(), and each has to check its condition again.
    changed_.notify_all();
  }
}

void SensorsLiveFeed::write(std::vector<Entry>& round) {
  std::vector<RedisClient::Command> commands;
  commands.reserve(round.size() * 2);
  for (Entry& e : round) {
    const std::string key = entry_key(e.type, e.id);
    // Only the topic is moved out; the type and id stay in `round` for the failure texts at the
    // end.
    commands.push_back({"HSET", key, "id", std::to_string(e.id), "value", number_text(e.value),
                        "timestamp", std::to_string(e.timestamp), "topic", std::move(e.topic)});
    commands.push_back({"EXPIRE", key, std::to_string(RedisSensorsHandler::EXPIRE_TIME_SECONDS)});
  }
  std::string failure;
  try {
    // An io_context that ran out of work stays stopped, and without this the next run_for() would
    // return at once.
    io_.restart();
    std::future<std::vector<Reply>> result =
        asio::co_spawn(io_, client_->transaction(std::move(commands)), asio::use_future);
    // Returns as soon as the transaction is done, since no work is left then. The client is built
    // with its default limit of 5 s, so the 15 s here are a backstop.
    io_.run_for(RedisSensorsHandler::kSyncLimit);
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      client_->close();  // ends the exchange; the next round connects again
      io_.restart();
      // Lets the coroutine run to its end and give back the client's turn, which the next round
      // would otherwise wait for.
      io_.run();
      failure = "операция с Redis не завершилась за " +
                std::to_string(RedisSensorsHandler::kSyncLimit.count()) + " с";
    } else {
      result.get();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return;
  FailureSink sink;
  {
    std::lock_guard lock(mutex_);
    // Copied so it can be called without the lock: a sink that calls post() or set_failure_sink()
    // would otherwise block on a mutex its own thread holds.
    sink = on_failure_;
  }
  if (!sink) return;
  for (const Entry& e : round)
    sink("Ошибка при сохранении актуальных данных сенсора " + entry_name(e.type, e.id) + ": " +
         failure);
}

bool RedisSensorsHandler::save_current_sync(SensorType sensor_type, std::int64_t sensor_id,
                                            double value, std::string topic) {
  // The coroutine starts only when run_sync() spawns it, so the executor it picks up for its
  // connection is the private loop's.
  return run_sync(save_current(sensor_type, sensor_id, value, std::move(topic)));
}

}  // namespace velkor::live
