/*
 * Turns the windows open at one instant into (address, window) tasks off the event loop, then lets
 * a limited set of worker coroutines drain them through one shared cursor. A task checks its
 * window again, reads the miner's live record under a time limit and queues a job only when the
 * sleep flag differs from the wanted state. Cursor, worker counter and stop flag carry no lock
 * because the loop runs on one thread. A pass returns only after its last worker has ended, so
 * passes of one run do not overlap.
 */
#include "workers/scheduler.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/errors.h"
#include "core/ip_address.h"
#include "db/subnetworks_repository.h"
#include "http/offload.h"
#include "miners/time_limit.h"
#include "settings/settings_repository.h"
#include "workers/worker_frame.h"

namespace velkor::workers {

using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;

// The values are taken as stored, without a range check here. The code that uses them sets the
// floors: at least one worker in pass(), at least zero seconds of pause in run().
SchedulerSettings SchedulerSettings::load() {
  SchedulerSettings s;
  s.enabled = SettingsRepository::get_bool(ConfigKey::SCHEDULER_ENABLED);
  s.max_concurrent_tasks = SettingsRepository::get_int(ConfigKey::SCHEDULER_MAX_CONCURRENT_TASKS);
  s.main_loop_interval_seconds =
      SettingsRepository::get_int(ConfigKey::SCHEDULER_MAIN_LOOP_INTERVAL_SECONDS);
  s.miner_data_retrieve_timeout_seconds =
      SettingsRepository::get_int(ConfigKey::SCHEDULER_MINER_DATA_RETRIEVE_TIMEOUT_SECONDS);
  s.miner_ping_timeout_seconds =
      SettingsRepository::get_int(ConfigKey::SCHEDULER_MINER_PING_TIMEOUT_SECONDS);
  s.auto_reboot_on_failure =
      SettingsRepository::get_bool(ConfigKey::SCHEDULER_AUTO_REBOOT_ON_FAILURE);
  return s;
}

// Rounds down: 1700000000.9 s gives 1700000000.
std::int64_t current_seconds() {
  return std::chrono::floor<std::chrono::seconds>(clock::now().time_since_epoch()).count();
}

bool is_time_in_range(const json& window, std::int64_t t) {
  auto start = window.find("start_time");
  auto end = window.find("end_time");
  // A window with a missing time, or with a time stored as text such as "100", counts as closed
  // instead of raising an error.
  if (start == window.end() || end == window.end() || !start->is_number() || !end->is_number())
    return false;
  const double now = static_cast<double>(t);
  // Both ends are excluded: a window from 100 to 200 is open for t = 101 to 199. Comparing as
  // double keeps fractional times, so a start of 100.5 opens at 101.
  return start->get<double>() < now && now < end->get<double>();
}

namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

// Accepts a value of whatever JSON kind, so a log line about a malformed field cannot fail on its
// type; a string comes out without its quotes.
std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Only a JSON integer matches: 1.0, "1" and true equal no state, and process_task reports them as
// unknown.
bool is_state(const json& power_state, std::int64_t wanted) {
  return power_state.is_number_integer() && power_state.get<std::int64_t>() == wanted;
}

}  // namespace

std::vector<ScheduledWindow> collect_windows(const db::SchedulerManagementHandler& windows,
                                             std::int64_t t) {
  std::vector<ScheduledWindow> open;
  for (json& window : windows.get_by_timestamp(t)) {
    // A row without id_ip throws and ends the whole collection, whereas one whose id_ip is null or
    // not an integer is merely skipped.
    const json& id_ip = window.at("id_ip");
    if (!id_ip.is_number_integer()) continue;
    std::optional<json> subnet = db::SubnetworksRepository::get_by_id(id_ip.get<std::int64_t>());
    if (!subnet || !subnet->at("enable").get<bool>()) continue;
    const json& ip = subnet->at("ip");
    if (!ip.is_string()) continue;
    std::string text = trim(ip.get_ref<const std::string&>());
    // A single address is not checked by the expansion itself.
    if (text.find('/') == std::string::npos && !is_valid_ip(text)) continue;
    AddressList addresses;
    try {
      // Only invalid_argument costs a single window; another kind of exception leaves the function
      // and fails the pass.
      addresses = expand_ip_subnet(text);
    } catch (const std::invalid_argument&) {
      continue;
    }
    // id_ip refers into the window moved away here, so it must not be read after this line.
    open.push_back({std::move(window), std::move(addresses)});
  }
  return open;
}

// The tasks of one pass, handed out one at a time to the workers.
struct SchedulerManagementCollector::Cursor {
  // next() hands out pointers into this vector, so it must stay unchanged and alive until the last
  // worker has ended.
  const std::vector<ScheduledWindow>& windows;
  std::size_t window = 0;
  std::size_t address = 0;

  // The next (address, window), or false when none is left.
  bool next(std::string& ip, const json*& of) {
    // Loops instead of testing once, so windows with an empty address list are passed over: lists
    // of 2, 0 and 1 addresses give three tasks. Nothing in here suspends, so two workers cannot
    // take the same address.
    while (window < windows.size()) {
      const auto& list = *windows[window].addresses;
      if (address < list.size()) {
        ip = list[address++];
        of = &windows[window].window;
        return true;
      }
      ++window;
      address = 0;
    }
    return false;
  }
};

SchedulerManagementCollector::SchedulerManagementCollector(SchedulerSettings settings,
                                                           log::Logger& logger,
                                                           live::RedisMinersHandler& miners,
                                                           live::RedisMinersJobsHandler& jobs,
                                                           db::SchedulerManagementHandler windows)
    : settings_(settings), logger_(logger), miners_(miners), jobs_(jobs), windows_(windows) {}

// The address is copied into the coroutine frame, but the window is only referred to and must
// outlive the task; in a pass it belongs to the list that pass() keeps.
awaitable<void> SchedulerManagementCollector::process_task(std::string ip, const json& window) {
  // Checked again because a task may have waited for a free worker long enough for its window to
  // close since collection.
  if (!is_time_in_range(window, current_seconds())) {
    logger_.debug(ip + " (job " + text_of(window.at("id")) + "): вне интервала, пропускаем");
    co_return;
  }

  std::optional<miners::MinerDataModel> record;
  bool timed_out = false;
  std::optional<std::string> read_failure;
  try {
    auto read = miners_.get_miner_data(ip);
    record = co_await miners::with_time_limit(
        std::move(read), std::chrono::seconds(settings_.miner_data_retrieve_timeout_seconds));
  } catch (const miners::TimeLimitError&) {
    timed_out = true;
  } catch (const std::exception& e) {
    read_failure = e.what();
  }
  if (timed_out) {
    logger_.error(ip + ": таймаут при получении данных майнера");
    co_return;
  }
  if (read_failure) {
    logger_.error(ip + ": ошибка при get_miner_data: " + *read_failure);
    co_return;
  }
  if (!record) co_return;  // no miner at this address

  // A record without the flag counts as awake.
  const bool asleep = record->is_sleep.value_or(false);
  // 0 asks for sleep and 1 for awake. A window without the member throws here, which worker()
  // swallows without a log line.
  const json& power_state = window.at("power_state");
  const bool to_sleep = is_state(power_state, 0);
  if (!to_sleep && !is_state(power_state, 1)) {
    logger_.error(ip + ": неизвестное состояние power_state=" + text_of(power_state));
    co_return;
  }
  // State 0 with is_sleep true needs nothing; state 1 with is_sleep true goes on to a resume job.
  if (to_sleep == asleep) co_return;

  // The failure is carried out of the handler as text because co_await is not allowed inside a
  // catch block, and marking the miner needs one.
  std::optional<std::string> queue_failure;
  try {
    if (to_sleep) {
      // The info line follows the queuing, so a duplicate sleep job throws past it and logs
      // nothing.
      co_await jobs_.job_sleep(ip);
      logger_.info(ip + ": Отправлена команда на перевод в сон");
    } else {
      // Written before queuing: a resume still pending is asked for again
      // at every pass, and the line says so.
      logger_.info(ip + ": Отправлена команда на вывод из сна");
      co_await jobs_.job_resume(ip);
    }
  } catch (const DuplicateJobError&) {
    // The pending job does the work.
  } catch (const std::exception& e) {
    queue_failure = e.what();
  }
  if (queue_failure) {
    logger_.error(ip + ": ошибка постановки задачи (" + (to_sleep ? "sleep" : "resume") +
                  "): " + *queue_failure);
    co_await miners_.set_status(ip, miners::MinerStatus::ERROR);
  }
}

// Does not look at the stop flag: a pass that has begun hands out its remaining tasks even after
// stop().
awaitable<void> SchedulerManagementCollector::worker(Cursor& cursor) {
  std::string ip;
  const json* window = nullptr;
  while (cursor.next(ip, window)) {
    try {
      co_await process_task(ip, *window);
    } catch (const std::exception&) {
      // One task's failure does not touch the others.
    }
  }
}

awaitable<void> SchedulerManagementCollector::pass() {
  const std::int64_t t = current_seconds();
  // Captures copies of the handler and the time, so the other thread reads nothing of the
  // collector while the loop goes on.
  auto collect = [windows = windows_, t] { return collect_windows(windows, t); };
  std::vector<ScheduledWindow> open = co_await web::offload(std::move(collect));
  std::size_t tasks = 0;
  for (const auto& w : open) tasks += w.addresses->size();
  if (tasks == 0) co_return;
  logger_.info("Запускаем обработку " + std::to_string(tasks) + " задач...");

  // A fixed set of workers takes the tasks in turn, so no more than the
  // limit are ever in flight and a /16 does not become 65,536 coroutines.
  // A limit below one would never run anything: one worker is the least.
  const std::size_t workers = std::min<std::size_t>(
      tasks, static_cast<std::size_t>(std::max<std::int64_t>(settings_.max_concurrent_tasks, 1)));
  Cursor cursor{open};
  auto executor = co_await asio::this_coro::executor;
  // Holds the full count before the first spawn, so it cannot reach zero while workers are still
  // to be started. With 254 tasks and a limit of 20 it starts at 20, with 3 tasks at 3.
  std::size_t running = workers;
  // Serves as a signal, not a clock: at the maximum time point it does not expire until the last
  // worker moves it.
  asio::steady_timer all_ended(executor, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(executor, worker(cursor), [&running, &all_ended](std::exception_ptr) {
      // An expiry in the past also releases a wait that has not started yet.
      if (--running == 0) all_ended.expires_at(asio::steady_timer::time_point::min());
    });
  }
  // Never leave while a worker still refers to this frame's cursor.
  while (running > 0) {
    boost::system::error_code ec;
    // Moving the expiry ends a pending wait with an error, so ec is ignored and only the counter
    // decides whether to leave.
    co_await all_ended.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<void> SchedulerManagementCollector::run(std::optional<int> passes) {
  if (!settings_.enabled) {
    logger_.warning("CollectorScheduler выключен настройкой SCHEDULER_ENABLED — завершаюсь.");
    co_return;
  }
  logger_.info(
      "Старт CollectorScheduler: max_tasks=" + std::to_string(settings_.max_concurrent_tasks) +
      ", ping_to=" + std::to_string(settings_.miner_ping_timeout_seconds) +
      "s, data_to=" + std::to_string(settings_.miner_data_retrieve_timeout_seconds) +
      "s, loop_int=" + std::to_string(settings_.main_loop_interval_seconds) +
      "s, auto_reboot=" + (settings_.auto_reboot_on_failure ? "True" : "False"));
  // Created here because the executor is known only inside the coroutine. A stop() that comes
  // earlier finds no timer, but its flag is seen by the loop condition.
  pause_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  for (int n = 0; !stopped_ && (!passes || n < *passes); ++n) {
    // A failed pass is logged and costs only itself; the next one collects the windows afresh.
    try {
      co_await pass();
    } catch (const std::exception& e) {
      logger_.error(std::string("Критическая ошибка main loop: ") + e.what());
    }
    // The flag is read again because stop() may have come during the pass, when there was no wait
    // to cancel. With passes = 2 the loop leaves at n = 1, before a second pause.
    if (stopped_ || (passes && n + 1 == *passes)) break;
    // The pause counts from the end of the pass: with an interval of 5 s, a pass of 3 s puts the
    // starts 8 s apart.
    pause_->expires_after(
        std::chrono::seconds(std::max<std::int64_t>(settings_.main_loop_interval_seconds, 0)));
    boost::system::error_code ec;
    co_await pause_->async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

// Call it on the loop's thread, since neither the flag nor the timer is guarded.
void SchedulerManagementCollector::stop() {
  stopped_ = true;
  if (pause_) pause_->cancel();
}

// ---------------------------------------------------------------------------
// Process

int collector_scheduler() {
  log::Logger& logger = log::setup_logger("CollectorScheduler");
  WorkerProcess process(logger, {"CollectorScheduler остановлен пользователем",
                                 "CollectorScheduler критически упал: "});
  // Declared outside the start function so that they outlive the coroutines using them, and filled
  // inside it so that a failure to build them ends in the critical line. The collector refers to
  // the other two, so it comes last and is destroyed first.
  std::optional<live::RedisMinersHandler> miners;
  std::optional<live::RedisMinersJobsHandler> jobs;
  std::optional<SchedulerManagementCollector> collector;
  return process.run(
      [&] {
        SchedulerSettings settings = SchedulerSettings::load();
        miners.emplace(process.executor());
        jobs.emplace(process.executor());
        collector.emplace(settings, logger, *miners, *jobs);
        return collector->run();
      },
      [] {
        // A table read still running would resume into the stopped loop.
        web::blocking_pool().stop();
        web::blocking_pool().join();
      });
}

}  // namespace velkor::workers
