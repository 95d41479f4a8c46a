#include "workers/miners_collector.h"

#include <algorithm>
#include <csignal>
#include <sstream>

#include "core/descriptors.h"
#include "core/heap.h"
#include "core/ip_range.h"
#include "db/subnetworks_repository.h"
#include "miners/drivers/generic_cgminer.h"
#include "miners/time_limit.h"
#include "settings/settings_repository.h"
#include "workers/miner_settings.h"

namespace velkor::workers {

using miners::MinerDevice;
using miners::MinerStatus;
using std::chrono::milliseconds;

namespace {

// The cast drops anything below a millisecond: 1.5 becomes 1500 ms, 0.0004 becomes 0 ms.
milliseconds seconds_ms(double seconds) {
  return milliseconds(static_cast<long long>(seconds * 1000.0));
}

// A decimal number with at least one digit after the point: 1.0, 0.5.
std::string decimal_text(double value) {
  std::ostringstream text;
  text.precision(15);
  text << value;
  std::string out = text.str();
  // The stream prints 10.0 as "10", so the point is added here to give "10.0". Text in exponent
  // form, such as 1e+20, is left as it is.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string trimmed(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Recognises only a bare operation_aborted. A cancellation wrapped in another exception type gives
// false, which is why process() also asks the coroutine's cancellation state.
bool is_cancellation(const std::exception& e) {
  auto system = dynamic_cast<const boost::system::system_error*>(&e);
  return system && system->code() == asio::error::operation_aborted;
}

awaitable<bool> connects(tcp::endpoint endpoint) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The error goes into ec instead of being thrown, so a refused or unreachable port is an
  // ordinary false. The socket closes when the coroutine ends.
  co_await socket.async_connect(endpoint, asio::redirect_error(use_awaitable, ec));
  descriptors::note(ec);
  co_return !ec;
}

// Whether the miner takes a TCP connection on its API port or, failing that,
// its web port; closed again at once.
awaitable<bool> takes_connections(asio::ip::address address, std::uint16_t rpc_port,
                                  std::uint16_t web_port) {
  // Not `if (co_await ...)`: g++ 12 built that into a frame that crashed
  // when destroyed.
  const bool api = co_await connects(tcp::endpoint(address, rpc_port));
  if (api) co_return true;
  const bool web = co_await connects(tcp::endpoint(address, web_port));
  co_return web;
}

// One visit's outcome as the window sees it.
enum class Visit { read, failed, abandoned };

}  // namespace

CollectorSettings CollectorSettings::load(log::Logger& logger) {
  using settings::ConfigKey;
  using settings::SettingsRepository;
  CollectorSettings s;
  s.enabled = SettingsRepository::get_bool(ConfigKey::MODULE_MINERS_DATA_ENABLED);
  s.max_tasks = load_max_tasks(logger);
  s.known_delay = as_number(SettingsRepository::get(ConfigKey::MODULE_MINERS_DATA_KNOWN_DELAY), 1);
  s.discovery_delay =
      as_number(SettingsRepository::get(ConfigKey::MODULE_MINERS_DATA_DISCOVERY_DELAY), 1);
  s.ping_timeout =
      as_number(SettingsRepository::get(ConfigKey::MODULE_MINERS_DATA_PING_TIMEOUT), 10);
  s.ping_retries =
      static_cast<int>(SettingsRepository::get_int(ConfigKey::MODULE_MINERS_DATA_PING_RETRIES));
  // Pauses go to the access layer as whole seconds.
  s.ping_delay = static_cast<int>(
      as_number(SettingsRepository::get(ConfigKey::MODULE_MINERS_DATA_PING_DELAY), 1));
  s.miner_timeout =
      as_number(SettingsRepository::get(ConfigKey::MODULE_MINERS_DATA_MINER_TIMEOUT), 10);
  s.miner_retries =
      static_cast<int>(SettingsRepository::get_int(ConfigKey::MODULE_MINERS_DATA_MINER_RETRIES));
  // The cast cuts the fraction off: 1.5 becomes 1 and 0.5 becomes 0.
  s.miner_delay = static_cast<int>(
      as_number(SettingsRepository::get(ConfigKey::MODULE_MINERS_DATA_MINER_DELAY), 1));
  return s;
}

std::vector<Candidate> SmartBatcher::get_batch(const std::vector<Candidate>& list) {
  auto begin = list.begin();
  if (last_place_)
    begin = std::partition_point(list.begin(), list.end(), [this](const Candidate& c) {
      return c.place <= *last_place_;
    });
  if (begin == list.end()) begin = list.begin();  // past the last window: the front again
  auto end = begin + static_cast<std::ptrdiff_t>(
                         std::min<std::size_t>(step_, static_cast<std::size_t>(list.end() - begin)));
  std::vector<Candidate> window(begin, end);
  if (!window.empty()) last_place_ = window.back().place;
  return window;
}

MinerProcessor::MinerProcessor(live::RedisMinersHandler& store, const CollectorSettings& settings,
                               log::Logger& logger, miners::AccessOptions access)
    : store_(store), settings_(settings), logger_(logger), access_(std::move(access)) {
  // A miner's reply now and then comes seconds late while the same request
  // asked again is answered at once: a read not answered within a third of
  // the per-miner limit is asked once more, so that a late reply does not
  // cost the visit. Under a limit below 3 s a second ask would have too
  // little time, and would double the asks of miners that are merely slow.
  const auto third = seconds_ms(settings_.discovery_delay) / 3;
  if (access_.hedge_after.count() == 0 && third >= std::chrono::seconds(1))
    access_.hedge_after = third;
}

void MinerProcessor::stop() {
  store_.stop();
}

awaitable<std::pair<bool, std::string>> MinerProcessor::process(
    std::string ip, std::optional<std::string> password) {
  if (password) {
    password = trimmed(*password);
    if (password->empty()) password.reset();
  }
  enum class Failure { none, ping, data, other } failure = Failure::none;
  std::exception_ptr report;
  const std::uint64_t shortages_before = descriptors::shortages();
  try {
    MinerDevice device(ip, password, miners::CommandWaits{}, access_);
    co_await device.ping(seconds_ms(settings_.ping_timeout), settings_.ping_retries,
                         std::chrono::seconds(settings_.ping_delay));
    auto record =
        co_await device.get_record(seconds_ms(settings_.miner_timeout), settings_.miner_retries,
                                   std::chrono::seconds(settings_.miner_delay));
    if (co_await store_.save_miner_data(*record)) {
      if (offline_.erase(ip)) logger_.info(ip + " снова в сети");
      co_return std::make_pair(true, ip);
    }
    failure = Failure::data;  // read back differs: another writer got in
  } catch (const PingFailureError& e) {
    logger_.warning(e.what());
    failure = Failure::ping;
  } catch (const MinerDataError& e) {
    logger_.error("Ошибка опроса " + ip + ": " + e.what());
    failure = Failure::data;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    report = std::current_exception();
    failure = Failure::other;
  }
  // A miner abandoned at its time limit is neither logged nor marked: the
  // cancellation may reach us wrapped in a store failure.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (report) logger_.exception("Неизвестная ошибка при обработке " + ip, report);
  // A visit that could not get a socket says nothing about the miner: the
  // window reports the shortage, and the miner keeps its status.
  if (descriptors::shortages() != shortages_before)
    co_return std::make_pair(false, std::string("poll_error"));
  co_await _mark_offline(ip);
  co_return std::make_pair(false,
                           std::string(failure == Failure::ping ? "ping_error" : "poll_error"));
}

// The store's answer has three forms: none when it holds no record of the address, true when the
// status was written, false when the write failed. Only true adds the address to offline_, so that
// the next successful visit reports its return. An address tried by discovery that was never
// stored ends in the first case and leaves just a debug line.
awaitable<void> MinerProcessor::_mark_offline(std::string ip) {
  std::optional<bool> written = co_await store_.set_status(ip, MinerStatus::OFFLINE);
  if (!written)
    logger_.debug(ip + " не найден в Redis, пропускаем перевод в OFFLINE");
  else if (*written) {
    offline_.insert(ip);
    logger_.warning(ip + " переведён в OFFLINE");
  } else
    logger_.error("Не удалось перевести " + ip + " в OFFLINE");
}

// processor_ is built from *store_, so the store must not be null and has to be declared before
// the processor. The lower bound of 1 on the window size keeps the batchers from dividing by zero.
MinersDataCollector::MinersDataCollector(asio::any_io_executor executor, CollectorSettings settings,
                                         log::Logger& logger,
                                         std::unique_ptr<live::RedisMinersHandler> store,
                                         miners::AccessOptions access, OfflineRule offline_rule)
    : executor_(executor),
      settings_(settings),
      logger_(logger),
      store_(std::move(store)),
      processor_(*store_, settings_, logger_, std::move(access)),
      known_batcher_(static_cast<std::size_t>(std::max(1, settings.max_tasks))),
      discovery_batcher_(static_cast<std::size_t>(std::max(1, settings.max_tasks))),
      offline_rule_(offline_rule) {
  // Index 0 is the discovery loop's timer and index 1 the known loop's, as cycle() picks them.
  for (auto& sleeper : sleeper_) sleeper = std::make_unique<asio::steady_timer>(executor_);
}

std::vector<Candidate> MinersDataCollector::get_ips(bool discovery) const {
  std::vector<Candidate> out;
  std::size_t place = 0;
  for (const auto& entry : db::SubnetworksRepository::list_all()) {
    std::string text = entry.value("ip", std::string());
    bool enabled = entry.contains("enable") && entry["enable"].is_boolean()
                       ? entry["enable"].get<bool>()
                       : entry.value("enable", 0) != 0;
    if (!enabled) {
      logger_.debug("[discovery] Подсеть " + text + " пропущена (disable)");
      continue;
    }
    if (text.empty()) continue;
    AddressList addresses;
    try {
      addresses = expand_ip_subnet(text);
    } catch (const std::invalid_argument& e) {
      logger_.warning("[discovery] Пропускаю некорректную подсеть '" + text + "': " + e.what());
      continue;
    } catch (const std::exception&) {
      logger_.exception("[discovery] Неожиданная ошибка при разборе подсети '" + text + "'");
      continue;
    }
    std::optional<std::string> password;
    if (auto p = entry.find("password"); p != entry.end() && p->is_string())
      password = p->get<std::string>();
    for (const auto& ip : *addresses) {
      const std::size_t at = place++;
      if (known_.count(ip) == (discovery ? 0u : 1u)) out.push_back(Candidate{ip, password, at});
    }
  }
  return out;
}

awaitable<void> MinersDataCollector::known_scan() {
  // Addresses and offline marks only: parsing every record each cycle cost
  // more than all the cycle's visits together at a few thousand miners.
  auto stored = co_await store_->get_all_stored_miners();
  // There is no co_await between this clear and the end of the refill, so the discovery loop,
  // which reads the same set on the same thread, never sees it half filled.
  known_.clear();
  std::set<std::string> offline;
  for (const auto& miner : stored) {
    known_.insert(miner.ip);
    if (miner.offline) offline.insert(miner.ip);
  }
  processor_.set_offline(std::move(offline));
  // Forgets the hang counts of miners that have left the store, so an address that comes back
  // starts from zero. erase() returns the next iterator, which keeps the loop valid.
  for (auto it = abandoned_.begin(); it != abandoned_.end();)
    it = known_.count(it->first) ? std::next(it) : abandoned_.erase(it);
  if (known_.empty()) {
    logger_.info("Цикл (известные майнеры): в Redis нет майнеров, опрос пропущен");
    co_return;
  }
  auto candidates = get_ips(false);
  if (candidates.empty()) {
    logger_.info("Цикл (discovery) завершён: новых IP для опроса не найдено (задач=0)");
    co_return;
  }
  co_await worker(known_batcher_.get_batch(candidates), seconds_ms(settings_.discovery_delay),
                  true);
}

awaitable<void> MinersDataCollector::discovery_scan() {
  auto candidates = get_ips(true);
  if (candidates.empty()) {
    logger_.info("Цикл (discovery) завершён: новых IP для опроса не найдено (задач=0)");
    co_return;
  }
  co_await worker(discovery_batcher_.get_batch(candidates), seconds_ms(settings_.discovery_delay),
                  false);
}

// Adds one abandoned visit to the address's row and says whether it is now to be marked offline.
// Two rules lead there: enough visits in a row without a connection, or enough abandoned visits
// spread over a long enough time, even if the port still answers. With silent_visits at 3, the
// contacts none, false, false give silent counts of 1, 2, 3 and true at the third; a connection at
// the second visit would set the count back to 0, leaving only the second rule.
bool MinersDataCollector::count_abandoned(const std::string& ip, std::optional<bool> contact) {
  const auto now = std::chrono::steady_clock::now();
  auto [it, first] = abandoned_.try_emplace(ip);
  Abandoned& row = it->second;
  if (first) row.since = now;
  ++row.visits;
  // The first visit of a row is not probed: it counts as silent until the
  // probes of the next ones say otherwise.
  row.silent = contact.value_or(false) ? 0 : row.silent + 1;
  return row.silent >= offline_rule_.silent_visits ||
         (row.visits >= offline_rule_.hung_visits && now - row.since >= offline_rule_.hung_for);
}

awaitable<void> MinersDataCollector::worker(std::vector<Candidate> window, milliseconds limit,
                                            bool known_loop) {
  std::vector<std::function<awaitable<void>()>> tasks;
  for (auto& candidate : window) {
    tasks.push_back([this, candidate, limit, known_loop]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto visit = [this, candidate, limit]() -> awaitable<Visit> {
        try {
          auto [ok, what] = co_await miners::with_time_limit(
              processor_.process(candidate.ip, candidate.password), limit);
          if (ok) known_.insert(candidate.ip);
          co_return ok ? Visit::read : Visit::failed;
        } catch (const miners::TimeLimitError&) {
          co_return Visit::abandoned;
        } catch (const std::exception& e) {
          if (is_cancellation(e)) throw;
          logger_.info("Ошибка опроса устройств");
        }
        co_return Visit::failed;
      };
      const std::uint64_t shortages_before = descriptors::shortages();
      // A miner abandoned at its last visit is also asked for a bare
      // connection, side by side with the reading and under the same limit.
      std::optional<bool> contact;
      Visit outcome;
      boost::system::error_code not_address;
      const auto address = asio::ip::make_address(candidate.ip, not_address);
      if (known_loop && abandoned_.count(candidate.ip) && !not_address) {
        auto probe = miners::with_time_limit(
            takes_connections(address, processor_.access().rpc_port, processor_.access().web_port),
            limit);
        auto bounded_probe = [](awaitable<bool> probe) -> awaitable<bool> {
          try {
            co_return co_await std::move(probe);
          } catch (const miners::TimeLimitError&) {
            co_return false;
          }
        };
        auto [visited, took] = co_await (visit() && bounded_probe(std::move(probe)));
        outcome = visited;
        contact = took;
      } else {
        outcome = co_await visit();
      }
      // Cut short while sockets ran out (a ping retried on a failed socket),
      // the visit says nothing about the miner: it is not counted.
      if (outcome == Visit::abandoned && descriptors::shortages() != shortages_before) co_return;
      if (outcome != Visit::abandoned) {
        abandoned_.erase(candidate.ip);
        co_return;
      }
      if (!known_loop || !count_abandoned(candidate.ip, contact)) co_return;
      abandoned_.erase(candidate.ip);
      // Marked once: a unit that stays away is not marked again and again.
      if (processor_.is_offline(candidate.ip)) co_return;
      try {
        co_await processor_._mark_offline(candidate.ip);
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        logger_.info("Ошибка опроса устройств");
      }
    });
  }
  const std::uint64_t shortages_before = descriptors::shortages();
  co_await miners::run_all(std::move(tasks));
  // A wide window's replies, records and frames are gone by now: return
  // their pages to the system, or the heap stays at the widest window's size.
  release_free_heap();
  if (descriptors::shortages() != shortages_before)
    logger_.warning("Не хватило файловых дескрипторов для окна из " +
                    std::to_string(window.size()) + " адресов (лимит процесса: " +
                    std::to_string(descriptors::limit()) +
                    "): часть майнеров не опрошена и не переведена в OFFLINE. Уменьшите число "
                    "одновременных задач.");
}

// The period runs from start to start. With 10 s and a scan of 4 s the loop sleeps 6 s; after a
// scan of 12 s the next begins at once.
awaitable<void> MinersDataCollector::cycle(bool discovery) {
  double period = discovery ? settings_.discovery_delay : settings_.known_delay;
  asio::steady_timer& sleeper = *sleeper_[discovery ? 0 : 1];
  while (!stopped_) {
    auto started = std::chrono::steady_clock::now();
    if (discovery)
      co_await discovery_scan();
    else
      co_await known_scan();
    auto rest = seconds_ms(period) - (std::chrono::steady_clock::now() - started);
    if (stopped_ || rest <= std::chrono::steady_clock::duration::zero()) continue;
    // Nothing suspends between the check of stopped_ and the wait, so a stop() on the same thread
    // cannot slip in between and miss the timer.
    sleeper.expires_after(rest);
    // stop() cancels the wait, which arrives here as an error code; it is ignored because the loop
    // condition then sees stopped_.
    boost::system::error_code ec;
    co_await sleeper.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<void> MinersDataCollector::job() {
  // One loop failing ends the other after its current scan.
  auto guarded = [this](bool discovery) -> std::function<awaitable<void>()> {
    return [this, discovery]() -> awaitable<void> {
      try {
        co_await cycle(discovery);
      } catch (...) {
        // Stopping before the rethrow wakes the other loop from its pause, so it does not go on
        // cycling after this one has failed.
        stop();
        throw;
      }
    };
  };
  std::vector<std::function<awaitable<void>()>> loops{guarded(true), guarded(false)};
  co_await miners::run_all(std::move(loops));
}

awaitable<void> MinersDataCollector::run() {
  if (!settings_.enabled) {
    logger_.info("Модуль сбора майнеров отключен");
    co_return;
  }
  logger_.info("Старт сбора данных с майнеров: known_delay=" + decimal_text(settings_.known_delay) +
               "s, discovery_delay=" + decimal_text(settings_.discovery_delay) +
               "s, воркеров в каждом пуле=" + std::to_string(settings_.max_tasks));
  // Miners already marked offline in the store are logged back online when
  // they answer, even at the first visits after a restart.
  try {
    std::set<std::string> offline;
    for (const auto& miner : co_await store_->get_all_stored_miners())
      if (miner.offline) offline.insert(miner.ip);
    processor_.set_offline(std::move(offline));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;  // the known loop meets a failing store soon enough
  }
  // known_ is still empty here, so this first window is drawn from all enabled addresses, miners
  // already stored included. Both loops start only after it. If stop() comes during this scan, the
  // loops find stopped_ set and end without scanning.
  co_await discovery_scan();
  co_await job();
}

// Does not interrupt a scan: a running window is finished first and its loop then ends. The flag
// is set before the timers are cancelled, so a loop that wakes finds it. Call it on the event
// loop's thread, as Asio timers must not be used from two threads at once.
void MinersDataCollector::stop() {
  stopped_ = true;
  for (auto& sleeper : sleeper_) sleeper->cancel();
}

// Runs the collector until it ends or a signal arrives. Returns 0 after a normal end, a disabled
// module included, and 1 after any failure from loading the settings onwards.
int miners_data_collector() {
  log::Logger& logger = log::setup_logger("MinersDataCollector");
  try {
    asio::io_context io;
    CollectorSettings settings = CollectorSettings::load(logger);
    auto store = std::make_unique<live::RedisMinersHandler>(io.get_executor(), settings.enabled);
    MinersDataCollector collector(io.get_executor(), settings, logger, std::move(store));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code ec, int signo) {
      // Set when the wait is cancelled after the collector has ended by itself; there is nothing
      // left to stop.
      if (ec) return;
      collector.stop();
      if (signo == SIGINT) logger.info("Остановка сбора майнеров");
    });
    std::exception_ptr failure;
    asio::co_spawn(io, collector.run(), [&](std::exception_ptr e) {
      failure = e;
      // The pending signal wait counts as work and would keep io.run() from returning, so it is
      // cancelled once the collector is done.
      signals.cancel();
    });
    io.run();
    // Thrown again outside the event loop, so that a failed run takes the same path to the log and
    // to exit code 1 as a failed start.
    if (failure) std::rethrow_exception(failure);
    return 0;
  } catch (...) {
    logger.exception("Критическая ошибка в сборщике майнеров");
    return 1;
  }
}

}  // namespace velkor::workers
