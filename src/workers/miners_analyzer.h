// The miners analyzer process: turns the miners' current records into
// operator notifications. Every cycle it reads all records from the miner
// state store, compares each with what it remembered of that miner in Redis
// ("miner_state:{ip}:last_status" and "miner_state:{ip}:active_error_keys",
// 3900 s of life) and queues a notification for a change to offline or for
// errors not shown before. Addresses on the ignored list are analysed and
// remembered like any other, only never notified.
//
// Threading: everything runs on the one event loop thread the collector was
// built for; the workers are coroutines on it fed by a bounded channel. Only
// the ignored list (SQLite, which may wait for a lock) is read off the loop.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/asio.h"
#include "live/miners_store.h"
#include "live/notifications_queue.h"
#include "live/redis_client.h"
#include "log/logger.h"
#include "miners/model.h"

namespace velkor::workers {

// Counter name -> value: "processed", "queued", "offline_evt", "skipped",
// "errors".
using AnalyzerCounters = std::map<std::string, std::int64_t>;
// Addresses whose notifications are not sent.
using IgnoredIps = std::set<std::string>;

struct AnalyzerSettings {
  bool enabled = true;
  int max_tasks = 50;  // workers; the work queue holds four times as many pairs
  double delay = 10;   // seconds of pause after each cycle
  bool send_errors = true, send_warnings = true;
  std::int64_t min_runtime_minutes = 0;

  // The module's settings as stored; a worker count below 1 becomes 1 with
  // a warning.
  static AnalyzerSettings load(log::Logger& logger);
};

// What the analyzer remembers per miner, in Redis database 0.
class AnalyzerState {
 public:
  static constexpr const char* kStatePrefix = "miner_state";
  // The records' hour plus five minutes: the state outlives a record that is
  // briefly missing.
  static constexpr int kAnalyzerTtl = 3900;

  // Redis from VELKOR_REDIS_HOST / VELKOR_REDIS_PORT (default localhost:6379).
  explicit AnalyzerState(asio::any_io_executor executor);
  AnalyzerState(asio::any_io_executor executor, std::string host, std::uint16_t port);

  // The error's code when it has one, else its message.
  static std::string error_key(const miners::ErrorData& error);

  awaitable<std::set<std::string>> get_prev_error_keys(std::string ip);
  // Replaces the set (one pipeline: DEL, SADD, EXPIRE); an empty set deletes it.
  awaitable<void> set_current_error_keys(std::string ip, std::set<std::string> keys);
  awaitable<std::optional<std::string>> get_last_status(std::string ip);
  awaitable<void> set_last_status(std::string ip, miners::MinerStatus status);
  // Writes the new status and returns the previous one in one atomic
  // command; none when there was none or it names no status.
  awaitable<std::optional<miners::MinerStatus>> swap_last_status(std::string ip,
                                                                 miners::MinerStatus status);

 private:
  live::RedisClient client_;
};

// Which new errors are notified, and the uptime below which a miner is not
// analysed.
struct NotificationRules {
  bool send_errors = true, send_warnings = true;
  std::int64_t min_runtime_minutes = 0;
};

// The analysis of one miner.
class AnalyzerProcessor {
 public:
  AnalyzerProcessor(AnalyzerState& state, live::RedisNotificationsHandler& notifications,
                    NotificationRules rules, log::Logger& logger);

  // Counters of this one miner ("processed" = 1 and whatever happened).
  // Redis failures of the remembered state pass to the caller; a failed
  // notification is logged and counted as not queued. An address in
  // `ignored` is analysed and remembered but not notified.
  awaitable<AnalyzerCounters> process(std::string ip, miners::MinerDataModel record,
                                      std::shared_ptr<const IgnoredIps> ignored = nullptr);

  // The texts of the notifications, as queued.
  static std::string offline_text(const std::string& ip);
  static std::string errors_text(const std::string& ip,
                                 const std::vector<miners::ErrorData>& errors);

 private:
  bool allowed(const miners::ErrorData& error) const;
  // 1 when queued, 0 when queuing failed (logged).
  awaitable<int> queue_offline(const std::string& ip);
  awaitable<int> queue_errors(const std::string& ip, const std::vector<miners::ErrorData>& errors);

  AnalyzerState& state_;
  live::RedisNotificationsHandler& notifications_;
  NotificationRules rules_;
  log::Logger& logger_;
};

class MinersAnalyzerCollector {
 public:
  // Settings as stored, Redis from the environment.
  MinersAnalyzerCollector(asio::any_io_executor executor, log::Logger& logger);
  MinersAnalyzerCollector(asio::any_io_executor executor, AnalyzerSettings settings,
                          log::Logger& logger, std::string redis_host, std::uint16_t redis_port);

  // Cycles until stop() or a failure (which is thrown after the workers
  // have stopped); returns at once when the module is disabled.
  awaitable<void> run();
  // Ends the cycle: no new pair is queued, each worker finishes the miner
  // at hand, and run() returns.
  void stop();

  const AnalyzerSettings& settings() const { return settings_; }

 private:
  struct Work {
    std::string ip;
    miners::MinerDataModel record;
    std::shared_ptr<const IgnoredIps> ignored;
  };
  using WorkQueue = asio::experimental::channel<void(boost::system::error_code, Work)>;

  awaitable<void> cycles();
  awaitable<std::shared_ptr<const IgnoredIps>> read_ignored();
  awaitable<void> worker(int wid);
  // Waits on `timer` until `done` holds; whoever makes it hold cancels the timer.
  awaitable<void> wait_until(asio::steady_timer& timer, const std::function<bool()>& done);
  std::string summary(std::size_t total_enqueued) const;

  asio::any_io_executor executor_;
  AnalyzerSettings settings_;
  log::Logger& logger_;
  std::unique_ptr<live::RedisMinersHandler> store_;
  live::RedisNotificationsHandler notifications_;
  AnalyzerState state_;
  AnalyzerProcessor processor_;
  WorkQueue queue_;
  AnalyzerCounters counters_;
  std::size_t pending_ = 0;  // pairs queued this cycle and not yet handled
  int running_ = 0;          // workers not yet ended
  bool stopped_ = false;
  asio::steady_timer handled_, ended_, sleeper_;
};

// The process's entry routine.
int miners_analyzer_collector();

}  // namespace velkor::workers
