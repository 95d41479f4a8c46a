#include "workers/miners_analyzer.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <utility>

#include "core/env.h"
#include "core/heap.h"
#include "db/notification_ignored_ips_repository.h"
#include "http/offload.h"
#include "settings/settings_repository.h"
#include "workers/miner_settings.h"

namespace velkor::workers {

using miners::ErrorData;
using miners::MinerStatus;

namespace {

// summary() adds these with 0 when a cycle did not count them, so the log line shows the same
// counters each time. "errors" comes from worker(), the others from process().
constexpr const char* kCounterNames[] = {"errors", "offline_evt", "processed", "queued", "skipped"};

std::string strip_right(std::string text) {
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

std::string strip(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return {};
  return strip_right(text.substr(begin));
}

bool has_code(const ErrorData& error) {
  return error.error_code && !error.error_code->empty();
}

// "{message} {code}" of one error, the code part "(код {code})" or empty.
std::string error_line(const ErrorData& error) {
  // Without a code the line ends in a blank, as in "Fan stopped ", so errors_text() strips it
  // before use.
  std::string code = has_code(error) ? "(код " + *error.error_code + ")" : "";
  return error.error_message + " " + code;
}

std::string status_key(const std::string& ip) {
  return std::string(AnalyzerState::kStatePrefix) + ":" + ip + ":last_status";
}

std::string errors_key(const std::string& ip) {
  return std::string(AnalyzerState::kStatePrefix) + ":" + ip + ":active_error_keys";
}

std::set<std::string> keys_of(const std::vector<ErrorData>& errors) {
  std::set<std::string> keys;
  for (const ErrorData& error : errors) keys.insert(AnalyzerState::error_key(error));
  return keys;
}

void add_counters(AnalyzerCounters& into, const AnalyzerCounters& from) {
  for (const auto& [name, value] : from) into[name] += value;
}

}  // namespace

// ---------------------------------------------------------------- settings

AnalyzerSettings AnalyzerSettings::load(log::Logger& logger) {
  using settings::ConfigKey;
  using settings::SettingsRepository;
  AnalyzerSettings s;
  s.enabled = SettingsRepository::get_bool(ConfigKey::MODULE_MINERS_DATA_ENABLED);
  s.max_tasks = load_max_tasks(logger);
  s.delay = as_number(SettingsRepository::get(ConfigKey::MODULE_MINERS_DATA_DELAY), 10);
  s.send_errors = SettingsRepository::get_bool(ConfigKey::NOTIFICATIONS_SEND_ERRORS);
  s.send_warnings = SettingsRepository::get_bool(ConfigKey::NOTIFICATIONS_SEND_WARNINGS);
  s.min_runtime_minutes = SettingsRepository::get_int(ConfigKey::NOTIFICATIONS_MIN_RUNTIME_MINUTES);
  return s;
}

// ---------------------------------------------------------------- AnalyzerState

AnalyzerState::AnalyzerState(asio::any_io_executor executor)
    : client_(executor, env::redis_host(), env::redis_port(), 0) {}

AnalyzerState::AnalyzerState(asio::any_io_executor executor, std::string host, std::uint16_t port)
    : client_(executor, std::move(host), port, 0) {}

// This is an error's identity between cycles. Two errors with the same code are one and the same
// even if their messages differ; the message identifies an error only when it has no code.
std::string AnalyzerState::error_key(const ErrorData& error) {
  return has_code(error) ? *error.error_code : error.error_message;
}

awaitable<std::set<std::string>> AnalyzerState::get_prev_error_keys(std::string ip) {
  live::RedisClient::Command members{"SMEMBERS", errors_key(ip)};
  live::Reply reply = co_await client_.command(std::move(members));
  std::set<std::string> keys;
  for (const live::Reply& key : reply.as_array()) keys.insert(key.as_string());
  co_return keys;
}

awaitable<void> AnalyzerState::set_current_error_keys(std::string ip, std::set<std::string> keys) {
  const std::string key = errors_key(ip);
  // SADD needs at least one member, so an empty set is stored as the absence of the key, which
  // SMEMBERS reads back as empty.
  if (keys.empty()) {
    live::RedisClient::Command del{"DEL", key};
    co_await client_.command(std::move(del));
    co_return;
  }
  live::RedisClient::Command add{"SADD", key};
  add.insert(add.end(), keys.begin(), keys.end());
  std::vector<live::RedisClient::Command> commands;
  // The order matters: DEL first, so that errors which have disappeared do not stay in the set,
  // and EXPIRE last, because DEL removes the old lifetime together with the key.
  commands.push_back({"DEL", key});
  commands.push_back(std::move(add));
  commands.push_back({"EXPIRE", key, std::to_string(kAnalyzerTtl)});
  co_await client_.pipeline(std::move(commands));
}

awaitable<std::optional<std::string>> AnalyzerState::get_last_status(std::string ip) {
  live::RedisClient::Command get{"GET", status_key(ip)};
  live::Reply reply = co_await client_.command(std::move(get));
  if (reply.is_nil()) co_return std::nullopt;
  co_return reply.as_string();
}

awaitable<void> AnalyzerState::set_last_status(std::string ip, MinerStatus status) {
  live::RedisClient::Command set{"SET", status_key(ip), miners::status_value(status), "EX",
                                 std::to_string(kAnalyzerTtl)};
  co_await client_.command(std::move(set));
}

// SET with GET returns the old value in the same command that writes the new one, so no other
// writer can come between the two. No stored value and one that is no known status both give none,
// and process() then sees no change.
awaitable<std::optional<MinerStatus>> AnalyzerState::swap_last_status(std::string ip,
                                                                      MinerStatus status) {
  live::RedisClient::Command swap{
      "SET", status_key(ip), miners::status_value(status), "EX", std::to_string(kAnalyzerTtl),
      "GET"};
  live::Reply previous = co_await client_.command(std::move(swap));
  if (previous.is_nil()) co_return std::nullopt;
  try {
    co_return miners::status_from_value(previous.as_string());
  } catch (const std::invalid_argument&) {
    co_return std::nullopt;
  }
}

// ---------------------------------------------------------------- AnalyzerProcessor

AnalyzerProcessor::AnalyzerProcessor(AnalyzerState& state,
                                     live::RedisNotificationsHandler& notifications,
                                     NotificationRules rules, log::Logger& logger)
    : state_(state), notifications_(notifications), rules_(rules), logger_(logger) {}

std::string AnalyzerProcessor::offline_text(const std::string& ip) {
  return "http://" + ip + ": устройство недоступно";
}

std::string AnalyzerProcessor::errors_text(const std::string& ip,
                                           const std::vector<ErrorData>& errors) {
  if (errors.size() == 1) return strip("http://" + ip + ": " + error_line(errors.front()));
  std::string text = "http://" + ip + ": обнаружены новые ошибки:";
  for (const ErrorData& error : errors) text += "\n" + strip_right("- " + error_line(error));
  return text;
}

// An error with no severity, or with one other than these two, is not notified whatever the rules
// say.
bool AnalyzerProcessor::allowed(const ErrorData& error) const {
  const std::string severity = error.error_severity.value_or("");
  return (severity == "error" && rules_.send_errors) ||
         (severity == "warning" && rules_.send_warnings);
}

// Returns what to add to the "queued" counter. A failure is logged and returned as 0 rather than
// thrown, so process() still goes on to compare and store the miner's errors.
awaitable<int> AnalyzerProcessor::queue_offline(const std::string& ip) {
  bool failed = false;
  std::string failure;
  try {
    std::string title = "Изменился статус майнера";
    co_await notifications_.add_notification(std::move(title), offline_text(ip));
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  if (failed) {
    logger_.error("[queue] " + ip + ": ошибка постановки OFFLINE: " + failure);
    co_return 0;
  }
  logger_.info("[queue] " + ip + ": поставлено уведомление OFFLINE");
  co_return 1;
}

awaitable<int> AnalyzerProcessor::queue_errors(const std::string& ip,
                                               const std::vector<ErrorData>& errors) {
  bool failed = false;
  std::string failure;
  try {
    std::string title = errors.size() == 1 ? "Новая ошибка майнера" : "Новые ошибки майнера";
    co_await notifications_.add_notification(std::move(title), errors_text(ip, errors));
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  if (failed) {
    logger_.error("[queue] " + ip + ": ошибка постановки уведомления: " + failure);
    co_return 0;
  }
  logger_.info("[queue] " + ip + ": поставлено уведомление на " + std::to_string(errors.size()) +
               " ошибок");
  co_return 1;
}

// Status comes first, then errors, each compared with what the previous cycle stored. An ignored
// address goes through the same steps and has its state updated; only the queueing is left out. A
// Redis failure propagates to worker(), which counts it.
awaitable<AnalyzerCounters> AnalyzerProcessor::process(std::string ip,
                                                       miners::MinerDataModel record,
                                                       std::shared_ptr<const IgnoredIps> ignored) {
  AnalyzerCounters result{{"processed", 1}};
  const bool silent = ignored && ignored->count(ip) > 0;
  const std::set<std::string> current = keys_of(record.errors);

  // A miner that has just started shows passing faults; what it shows now is
  // taken as known, so it is not notified once the miner has run long enough.
  if (record.uptime && static_cast<double>(*record.uptime) <
                           static_cast<double>(rules_.min_runtime_minutes) * 60.0) {
    // With min_runtime_minutes at 10, an uptime of 300 seconds is below 600 and ends here. A
    // record without uptime is not held back, and one without status leaves the stored status
    // alone.
    if (record.status) co_await state_.set_last_status(ip, *record.status);
    co_await state_.set_current_error_keys(ip, current);
    result["skipped"] = 1;
    co_return result;
  }

  if (record.status) {
    // The event needs a known earlier status: STABLE to OFFLINE raises it, while OFFLINE to
    // OFFLINE and a first sighting as OFFLINE do not. It is counted for ignored addresses too.
    std::optional<MinerStatus> previous = co_await state_.swap_last_status(ip, *record.status);
    if (previous && *previous != *record.status && *record.status == MinerStatus::OFFLINE) {
      result["offline_evt"] += 1;
      if (silent)
        logger_.debug("[queue] " + ip + ": адрес в списке игнорируемых, OFFLINE не отправлен");
      else
        result["queued"] += co_await queue_offline(ip);
    }
  }

  // The old keys have to be read before set_current_error_keys() below replaces them. If E1 was
  // stored and the record shows E1 and E2, only E2 can be fresh.
  const std::set<std::string> previous = co_await state_.get_prev_error_keys(ip);
  std::vector<ErrorData> fresh;
  for (const ErrorData& error : record.errors)
    if (!previous.count(AnalyzerState::error_key(error)) && allowed(error)) fresh.push_back(error);
  if (!fresh.empty()) {
    if (silent)
      logger_.debug("[queue] " + ip + ": адрес в списке игнорируемых, уведомление не отправлено");
    else
      result["queued"] += co_await queue_errors(ip, fresh);
  }

  // Remembered whether notified or not: an error not allowed when it
  // appears stays known, and one that disappears is new again if it returns.
  co_await state_.set_current_error_keys(ip, current);
  co_return result;
}

// ---------------------------------------------------------------- MinersAnalyzerCollector

MinersAnalyzerCollector::MinersAnalyzerCollector(asio::any_io_executor executor,
                                                 log::Logger& logger)
    : MinersAnalyzerCollector(executor, AnalyzerSettings::load(logger), logger, env::redis_host(),
                              env::redis_port()) {}

MinersAnalyzerCollector::MinersAnalyzerCollector(asio::any_io_executor executor,
                                                 AnalyzerSettings settings, log::Logger& logger,
                                                 std::string redis_host, std::uint16_t redis_port)
    : executor_(executor),
      settings_(settings),
      logger_(logger),
      store_(std::make_unique<live::RedisMinersHandler>(executor, redis_host, redis_port)),
      notifications_(executor, redis_host, redis_port),
      state_(executor, redis_host, redis_port),
      processor_(state_, notifications_,
                 NotificationRules{settings.send_errors, settings.send_warnings,
                                   settings.min_runtime_minutes},
                 logger),
      queue_(executor, 4 * static_cast<std::size_t>(std::max(1, settings.max_tasks))),
      handled_(executor),
      ended_(executor),
      sleeper_(executor) {
  // The queue above was sized from the parameter with the same lower bound, so a setting of 0
  // gives one worker and 4 places, and a setting of 50 gives 200 places.
  settings_.max_tasks = std::max(1, settings_.max_tasks);
}

// stopped_ is set first so that whatever the next calls wake finds it true. Closing the queue
// releases workers waiting for a record and a cycle waiting for room; the two timers release a
// cycle that waits or sleeps. A second call does no harm, and run() makes one after an interrupt.
void MinersAnalyzerCollector::stop() {
  stopped_ = true;
  queue_.close();
  handled_.cancel();
  sleeper_.cancel();
}

// A condition variable made from a timer: the other side changes the state and then cancels. On
// one thread nothing can change between the test of done and the start of the wait, so no wake-up
// is lost. Both arguments are references and must stay alive until the wait ends.
awaitable<void> MinersAnalyzerCollector::wait_until(asio::steady_timer& timer,
                                                    const std::function<bool()>& done) {
  while (!done()) {
    timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

std::string MinersAnalyzerCollector::summary(std::size_t total_enqueued) const {
  AnalyzerCounters shown = counters_;
  // emplace() leaves a counter that is already there untouched and adds only the missing ones.
  for (const char* name : kCounterNames) shown.emplace(name, 0);
  std::string text = "Цикл завершен: майнеров=" + std::to_string(total_enqueued) + ";";
  const char* separator = " ";
  for (const auto& [name, value] : shown) {
    text += separator + name + "=" + std::to_string(value);
    separator = ", ";
  }
  return text;
}

// Reads the table on a pool thread and wraps the result in one immutable set, which all work items
// of the cycle share and keep alive. If the read fails, no address is silenced in that cycle, and
// the analysis itself goes on.
awaitable<std::shared_ptr<const IgnoredIps>> MinersAnalyzerCollector::read_ignored() {
  auto read = [] {
    IgnoredIps ips;
    for (const nlohmann::json& entry : db::NotificationIgnoredIPsRepository::list_all(true)) {
      auto ip = entry.find("ip_addr");
      if (ip != entry.end() && ip->is_string()) ips.insert(ip->get<std::string>());
    }
    return ips;
  };
  std::string failure;
  try {
    IgnoredIps ips = co_await web::offload(std::move(read));
    co_return std::make_shared<const IgnoredIps>(std::move(ips));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger_.error("Не удалось прочитать список игнорируемых адресов, в этом цикле он пуст: " +
                failure);
  co_return std::make_shared<const IgnoredIps>();
}

awaitable<void> MinersAnalyzerCollector::worker(int wid) {
  while (!stopped_) {
    boost::system::error_code ec;
    Work work = co_await queue_.async_receive(asio::redirect_error(use_awaitable, ec));
    if (ec) break;  // closed by stop()
    AnalyzerCounters result;
    std::exception_ptr failure;
    try {
      // The address is copied rather than moved because the error log below still needs it.
      result = co_await processor_.process(work.ip, std::move(work.record), work.ignored);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      logger_.exception("[analyzer-worker#" + std::to_string(wid) + "] exception on " + work.ip,
                        failure);
      // A record that failed counts as one error and not as processed, since process() never
      // returned its counters.
      result = {{"errors", 1}};
    }
    // One thread runs every worker: the sum needs no lock.
    add_counters(counters_, result);
    // Every received item is subtracted, failed ones too; otherwise cycles() would wait for it for
    // ever. The worker that brings the count to zero wakes that wait.
    if (--pending_ == 0) handled_.cancel();
  }
}

awaitable<void> MinersAnalyzerCollector::cycles() {
  while (!stopped_) {
    counters_.clear();
    // The farm's texts, then its records one at a time as the workers take
    // them: all of them held at once as records took several times the
    // texts' memory. Every text is read first, so that one that is no record
    // still fails the cycle before any miner of it is judged.
    std::vector<std::string> texts = co_await store_->get_all_miners_texts();
    std::vector<live::RedisMinersHandler::MinerText> order =
        live::RedisMinersHandler::miners_by_address(texts);
    // Once per cycle, not per miner: a registry read per miner would cost a
    // SQLite query for each of thousands of records.
    std::shared_ptr<const IgnoredIps> ignored = co_await read_ignored();

    std::size_t total_enqueued = 0;
    for (live::RedisMinersHandler::MinerText& entry : order) {
      if (stopped_) break;
      Work work{std::move(entry.ip), live::RedisMinersHandler::read_miner_data(texts[entry.text]),
                ignored};
      std::string().swap(texts[entry.text]);
      ++pending_;
      const boost::system::error_code no_error;
      boost::system::error_code ec;
      co_await queue_.async_send(no_error, std::move(work),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) {
        --pending_;
        break;
      }
      ++total_enqueued;
    }
    const std::function<bool()> all_handled = [this] { return pending_ == 0 || stopped_; };
    co_await wait_until(handled_, all_handled);
    if (stopped_) break;

    logger_.info(summary(total_enqueued));
    // The farm's records are read again next cycle: return their pages to
    // the system meanwhile rather than keep the heap at a farm's size.
    std::vector<std::string>().swap(texts);
    std::vector<live::RedisMinersHandler::MinerText>().swap(order);
    release_free_heap();

    sleeper_.expires_after(std::chrono::microseconds(
        static_cast<long long>(std::max(0.0, settings_.delay) * 1'000'000.0)));
    boost::system::error_code ec;
    co_await sleeper_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<void> MinersAnalyzerCollector::run() {
  if (!settings_.enabled) {
    logger_.info("Анализатор выключен настройкой MODULE_MINERS_DATA_ENABLED");
    co_return;
  }
  logger_.info("Старт анализатора майнеров, воркеров: " + std::to_string(settings_.max_tasks));
  for (int wid = 0; wid < settings_.max_tasks; ++wid) {
    ++running_;
    asio::co_spawn(executor_, worker(wid), [this](std::exception_ptr) {
      if (--running_ == 0) ended_.cancel();
    });
  }

  std::exception_ptr failure;
  try {
    co_await cycles();
  } catch (const std::exception&) {
    // The error is kept for later because co_await is not allowed inside a handler, and the
    // workers must be waited for first.
    failure = std::current_exception();
  }
  // Needed after a failed cycle too: the workers would otherwise wait on the open queue for ever.
  // They use this object, so run() must not return before running_ is zero.
  stop();
  const std::function<bool()> all_ended = [this] { return running_ == 0; };
  co_await wait_until(ended_, all_ended);
  logger_.info("Анализатор: воркеры остановлены");
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- process entry

int miners_analyzer_collector() {
  log::Logger& logger = log::setup_logger("MinersAnalyzerCollector");
  log::Logger& analyzer_logger = log::setup_logger("MinersAnalyzer");
  asio::io_context io;
  std::unique_ptr<MinersAnalyzerCollector> collector;
  try {
    collector = std::make_unique<MinersAnalyzerCollector>(io.get_executor(), analyzer_logger);
  } catch (const std::exception& e) {
    // Nothing has started yet: no critical line, just the cause.
    std::cerr << "MinersAnalyzerCollector: " << e.what() << std::endl;
    return 1;
  }

  bool interrupted = false;
  std::exception_ptr failure;
  try {
    asio::signal_set signals(io, SIGINT);
    signals.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      interrupted = true;
      collector->stop();
    });
    asio::co_spawn(io, collector->run(), [&](std::exception_ptr e) {
      failure = e;
      // Without this cancel the pending signal wait would keep io.run() from returning after the
      // collector has ended. The handler above sees the cancellation as an error and does nothing.
      signals.cancel();
    });
    io.run();
    // An ignored-list read still running would resume into this event loop.
    web::blocking_pool().stop();
    web::blocking_pool().join();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // A failure outweighs the interrupt: Ctrl+C followed by an error while stopping is logged as
  // critical and returns 1.
  if (interrupted && !failure) {
    logger.info("Остановка анализатора майнеров");
    return 0;
  }
  if (failure) {
    logger.exception("Критическая ошибка в анализаторе майнеров", failure);
    return 1;
  }
  return 0;
}

}  // namespace velkor::workers
