// The latest reading of each temperature and humidity sensor in Redis
// database 0: one hash "{kind}:{id}" with "id", "value", "timestamp" and
// "topic", expiring 300 s after its last write, so an entry exists exactly
// while its sensor reports. The MQTT collectors write it, the telemetry
// producers read every entry of a kind.
//
// Threading: a handler holds only where Redis is; every operation opens its
// own connection on the executor it is awaited on and closes it when done,
// so one handler may be used from any thread or task at once. Threads
// without an event loop (the MQTT network thread) use the *_sync forms,
// which run the operation on a private event loop within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <vector>
#include <thread>
#include <mutex>
#include <functional>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/asio.h"

namespace velkor::live {

class RedisClient;

enum class SensorType { TEMPERATURE, HUMIDITY, VOLTAGE };

// "temperature", "humidity", "voltage": the key prefix of the kind.
const char* sensor_type_value(SensorType type);

// A failed save, delete or listing; the text is the operation's lead-in
// followed by the underlying failure's own text.
class SensorsLiveError : public std::runtime_error {
 public:
  explicit SensorsLiveError(const std::string& what) : std::runtime_error(what) {}
};

// One entry as read back; a field missing from the hash is empty.
struct SensorCurrent {
  std::optional<std::int64_t> id;
  std::optional<double> value;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> topic;

  bool operator==(const SensorCurrent&) const = default;
};

class RedisSensorsHandler {
 public:
  static constexpr int kDatabase = 0;
  static constexpr int EXPIRE_TIME_SECONDS = 300;
  // Bound of a *_sync call: a connect and one exchange, each already
  // limited by the Redis client's own time limit, with room to spare.
  static constexpr std::chrono::seconds kSyncLimit{15};

  // Redis from VELKOR_REDIS_HOST / VELKOR_REDIS_PORT (default localhost:6379).
  RedisSensorsHandler();
  RedisSensorsHandler(std::string host, std::uint16_t port, int db = kDatabase);

  // In one transaction: the four fields (other fields of the hash stay),
  // then the expiry. `timestamp_ts` defaults to the clock's whole seconds.
  // True when the expiry was set. Throws SensorsLiveError
  // "Ошибка при сохранении актуальных данных сенсора {kind}#{id}: {e}".
  awaitable<bool> save_current(SensorType sensor_type, std::int64_t sensor_id, double value,
                               std::string topic, std::optional<std::int64_t> timestamp_ts = {},
                               int expire_seconds = EXPIRE_TIME_SECONDS);
  // The same over a connection the caller keeps (it belongs to the executor
  // this is awaited on and must be of this handler's server and database).
  awaitable<bool> save_current_with(RedisClient& client, SensorType sensor_type,
                                    std::int64_t sensor_id, double value, std::string topic,
                                    std::optional<std::int64_t> timestamp_ts = {},
                                    int expire_seconds = EXPIRE_TIME_SECONDS);
  // Nothing when the entry does not exist (never written or expired).
  // Redis failures (RedisError) and unreadable numbers
  // (std::invalid_argument) are thrown as they are.
  awaitable<std::optional<SensorCurrent>> get_current(SensorType sensor_type,
                                                      std::int64_t sensor_id);
  // True when the entry existed. Throws SensorsLiveError
  // "Ошибка при удалении данных сенсора {kind}#{id}: {e}".
  awaitable<bool> delete_current(SensorType sensor_type, std::int64_t sensor_id);
  // Every live entry of the kind by its "id" field, walking the keys with
  // SCAN. A hash without a readable "id" fails the whole listing. Throws
  // SensorsLiveError "Ошибка при извлечении актуальных данных сенсоров типа {kind}: {e}".
  awaitable<std::map<std::int64_t, SensorCurrent>> get_all_current(SensorType sensor_type);

  awaitable<bool> save_temperature_current(std::int64_t sensor_id, double value, std::string topic);
  awaitable<bool> save_humidity_current(std::int64_t sensor_id, double value, std::string topic);
  awaitable<bool> save_voltage_current(std::int64_t sensor_id, double value, std::string topic);

  // save_current from a thread that runs no event loop; returns once the
  // write has finished and throws its failure.
  bool save_current_sync(SensorType sensor_type, std::int64_t sensor_id, double value,
                         std::string topic);

  // Runs one operation of this handler to completion on a private event
  // loop of the calling thread. Throws the operation's failure, or
  // SensorsLiveError when it has not finished within `limit`.
  template <class T>
  static T run_sync(awaitable<T> operation, std::chrono::milliseconds limit = kSyncLimit);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  int db() const { return db_; }

 private:
  std::string host_;
  std::uint16_t port_;
  int db_;
};

// The live values of a sensor feed written behind it: post() returns at
// once and a thread of the feed's own writes what was posted. A live value is
// a sensor's latest reading, so when several readings of one sensor arrive
// while a write is under way only the latest is written next; each round of
// writes is one transaction. A failed round is reported once per sensor in
// it, through `on_failure`, with the store's text ("Ошибка при сохранении
// актуальных данных сенсора {kind}#{id}: {e}"); the sensor's next reading
// writes it again. Memory is bounded by the number of sensors.
//
// Threading: post() and flush() from any thread; `on_failure` runs on the
// feed's thread. The destructor writes what is pending, then ends the thread.
class SensorsLiveFeed {
 public:
  using FailureSink = std::function<void(const std::string& text)>;

  SensorsLiveFeed(RedisSensorsHandler where, FailureSink on_failure);
  ~SensorsLiveFeed();
  SensorsLiveFeed(const SensorsLiveFeed&) = delete;
  SensorsLiveFeed& operator=(const SensorsLiveFeed&) = delete;

  // The reading's time is taken now (the clock's whole seconds).
  void post(SensorType sensor_type, std::int64_t sensor_id, double value, std::string topic);
  // Returns once everything posted before the call is written or reported.
  void flush();
  void set_failure_sink(FailureSink on_failure);

 private:
  struct Entry {
    SensorType type;
    std::int64_t id;
    double value;
    std::string topic;
    std::int64_t timestamp;
  };
  void run();
  void write(std::vector<Entry>& round);

  RedisSensorsHandler handler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  FailureSink on_failure_;
  std::vector<Entry> pending_;  // one per sensor, in order of first arrival
  std::map<std::pair<SensorType, std::int64_t>, std::size_t> pending_index_;
  bool busy_ = false;
  bool stopping_ = false;
  asio::io_context io_;  // the feed thread's own
  std::unique_ptr<RedisClient> client_;
  std::thread thread_;
};

template <class T>
T RedisSensorsHandler::run_sync(awaitable<T> operation, std::chrono::milliseconds limit) {
  asio::io_context io;
  std::future<T> result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run_for(limit);
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw SensorsLiveError("Операция с Redis не завершилась за " + std::to_string(limit.count()) +
                           " мс");
  return result.get();
}

}  // namespace velkor::live
