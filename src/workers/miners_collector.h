// The miners data collector process: keeps the miner state store current.
// Two loops share one event loop: discovery probes the addresses of the
// enabled subnetworks that have no record yet, the known loop re-polls those
// that have one. Each loop takes the next window of addresses per cycle and
// pings and reads each miner under a time limit of its own; successes are
// saved (which also judges them), failures marked offline.
//
// Threading: everything but the state store's duplicate checker runs on the
// one event loop thread the collector was built for.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/asio.h"
#include "live/miners_store.h"
#include "log/logger.h"
#include "miners/access.h"

namespace velkor::workers {

struct CollectorSettings {
  bool enabled = true;
  int max_tasks = 50;
  double known_delay = 1, discovery_delay = 1;  // seconds; the second is also the per-miner limit
  double ping_timeout = 10;
  int ping_retries = 3, ping_delay = 1;
  double miner_timeout = 10;
  int miner_retries = 3, miner_delay = 1;

  // The module's settings as stored; a window below 1 becomes 1 with a
  // warning.
  static CollectorSettings load(log::Logger& logger);
};

// An address to visit and the password of the subnetwork entry it came from.
// `place` is its position among all the addresses the enabled entries hold,
// listed or not, so that it stays put while the list around it changes.
struct Candidate {
  std::string ip;
  std::optional<std::string> password;
  std::size_t place = 0;
  bool operator==(const Candidate&) const = default;
};

// Walks a list (in the order of its places) window by window across calls,
// starting again at the front after the last window. The list may change
// between calls: each window starts after the place the last one ended at,
// so an address that leaves the list (a miner found) or joins it moves no
// other address past the walk; every address stays visited once a round.
class SmartBatcher {
 public:
  explicit SmartBatcher(std::size_t step) : step_(step < 1 ? 1 : step) {}
  std::vector<Candidate> get_batch(const std::vector<Candidate>& list);

 private:
  std::size_t step_;
  std::optional<std::size_t> last_place_;  // none: at the front
};

class MinerProcessor {
 public:
  MinerProcessor(live::RedisMinersHandler& store, const CollectorSettings& settings,
                 log::Logger& logger, miners::AccessOptions access = {});

  // (true, ip) after a saved reading; (false, "ping_error") or
  // (false, "poll_error") after a failure, the miner then marked offline.
  // Cancellation (a caller's time limit) passes through unlogged. A miner
  // marked offline that is read again is logged back online.
  awaitable<std::pair<bool, std::string>> process(std::string ip,
                                                  std::optional<std::string> password);
  awaitable<void> _mark_offline(std::string ip);
  void stop();

  // Addresses whose record says offline, as the store last showed them
  // (replaced) and as this processor marked them since.
  void set_offline(std::set<std::string> addresses) { offline_ = std::move(addresses); }
  bool is_offline(const std::string& ip) const { return offline_.count(ip) != 0; }
  const miners::AccessOptions& access() const { return access_; }

 private:
  live::RedisMinersHandler& store_;
  CollectorSettings settings_;
  log::Logger& logger_;
  miners::AccessOptions access_;
  std::set<std::string> offline_;
};

// When a known miner that the per-miner limit keeps abandoning counts as
// offline. A visit cut short says little by itself: a healthy miner's reply
// is now and then slower than the limit. So from the second abandoned visit
// in a row on, each visit also tries a bare TCP connection to the miner's
// interfaces: a switched-off unit (or a dead link) takes none, a slow one
// does. A unit that takes connections but never finishes a reading (hung)
// counts as offline only after a long run of abandoned visits.
struct OfflineRule {
  int silent_visits = 3;  // abandoned visits in a row with no connection taken
  int hung_visits = 10;   // abandoned visits in a row, connections taken or not ...
  std::chrono::milliseconds hung_for{60000};  // ... spanning at least this long
};

class MinersDataCollector {
 public:
  MinersDataCollector(asio::any_io_executor executor, CollectorSettings settings,
                      log::Logger& logger, std::unique_ptr<live::RedisMinersHandler> store,
                      miners::AccessOptions access = {}, OfflineRule offline_rule = {});

  // Collects until stop() (returns at once when the module is disabled).
  awaitable<void> run();
  std::vector<Candidate> get_ips(bool discovery) const;
  awaitable<void> known_scan();
  awaitable<void> discovery_scan();
  awaitable<void> worker(std::vector<Candidate> window, std::chrono::milliseconds limit,
                         bool known_loop);
  awaitable<void> cycle(bool discovery);
  awaitable<void> job();
  void stop();

  const std::set<std::string>& known() const { return known_; }

 private:
  asio::any_io_executor executor_;
  CollectorSettings settings_;
  log::Logger& logger_;
  std::unique_ptr<live::RedisMinersHandler> store_;
  MinerProcessor processor_;
  SmartBatcher known_batcher_, discovery_batcher_;
  // Abandoned visits in a row of one known address.
  struct Abandoned {
    int visits = 0;
    int silent = 0;  // of them, the last ones in a row where no connection was taken
    std::chrono::steady_clock::time_point since;  // the first of the row
  };
  // Counts an abandoned visit (contact: whether a connection was taken, when
  // it was tried); true when the miner now counts as offline.
  bool count_abandoned(const std::string& ip, std::optional<bool> contact);

  OfflineRule offline_rule_;
  std::set<std::string> known_;
  std::map<std::string, Abandoned> abandoned_;
  bool stopped_ = false;
  std::unique_ptr<asio::steady_timer> sleeper_[2];
};

// The process's entry routine.
int miners_data_collector();

}  // namespace velkor::workers
