// The latest record of every miner in Redis database 0 under "miner:{ip}",
// each entry living an hour after its last write. Every save runs the health
// rules, so a stored record always carries the status and findings of its own
// data. A background duplicate checker removes the entry (and the analyzer's
// "miner_state:{ip}:*" keys) of a miner whose MAC address has since been saved
// at another address.
//
// Threading: RedisMinersHandler belongs to the executor it was made with and
// its operations must be awaited there (its one Redis client queues them).
// The checker runs on a thread of its own with its own connection; saves hand
// it (address, MAC) pairs under a lock, so saver_ip, run and stop may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.h"
#include "live/redis_client.h"
#include "miners/model.h"

namespace velkor::live {

// A failed store operation; the text is the operation's lead-in followed by
// the underlying failure's own text.
class MinersStoreError : public std::runtime_error {
 public:
  explicit MinersStoreError(const std::string& what) : std::runtime_error(what) {}
};

// Finds entries whose MAC address was last saved at another address and
// deletes them together with their analyzer keys.
class CheckerDuplicate {
 public:
  static constexpr std::chrono::milliseconds kInterval{30000};

  CheckerDuplicate(std::string host, std::uint16_t port, int db = 0,
                   std::chrono::milliseconds interval = kInterval);
  ~CheckerDuplicate();  // stop()
  CheckerDuplicate(const CheckerDuplicate&) = delete;
  CheckerDuplicate& operator=(const CheckerDuplicate&) = delete;

  // Records that `ip` was saved with `mac` (the latest save of a MAC wins);
  // ignored when either is empty.
  void saver_ip(const std::string& ip, const std::string& mac);
  // One check on the calling thread over a connection of its own, opened and
  // closed here. Throws RedisError when Redis fails; the pending pairs are
  // then kept for the next check.
  void work();
  // Starts the periodic checks on a background thread (no-op when running).
  // Checks never overlap; a check starts one interval after the previous
  // one ended.
  void run();
  // Ends the periodic checks; a check in progress is abandoned, not awaited.
  void stop();
  bool running() const;

 private:
  void loop();
  awaitable<void> check(RedisClient& client, const std::map<std::string, std::string>& taken);
  bool aborted() const;

  std::string host_;
  std::uint16_t port_;
  int db_;
  std::chrono::milliseconds interval_;

  mutable std::mutex control_mutex_;  // run/stop and the thread
  std::mutex work_mutex_;             // one check at a time
  mutable std::mutex mutex_;          // everything below
  std::condition_variable wake_;
  std::map<std::string, std::string> pending_;  // MAC -> address last saved with it
  bool stopping_ = false;
  bool abort_ = false;  // stop() asked the check in progress to end
  // The check in progress, so that stop() can cut its connection.
  asio::io_context* current_io_ = nullptr;
  RedisClient* current_client_ = nullptr;
  std::thread thread_;
};

// What the collector's known loop needs of a stored entry: the miner's
// address and whether it is marked offline.
struct StoredMiner {
  std::string ip;
  bool offline = false;
  bool operator==(const StoredMiner&) const = default;
};

class RedisMinersHandler {
 public:
  static constexpr int kDatabase = 0;
  static constexpr int kExpireTime = 3600;  // seconds an entry lives after its last write

  // Redis from VELKOR_REDIS_HOST / VELKOR_REDIS_PORT (default localhost:6379).
  // The checker is always prepared but started only when `checker` is true.
  explicit RedisMinersHandler(asio::any_io_executor executor, bool checker = false);
  RedisMinersHandler(asio::any_io_executor executor, std::string host, std::uint16_t port,
                     bool checker = false,
                     std::chrono::milliseconds checker_interval = CheckerDuplicate::kInterval);
  ~RedisMinersHandler();  // stops the checker
  RedisMinersHandler(const RedisMinersHandler&) = delete;
  RedisMinersHandler& operator=(const RedisMinersHandler&) = delete;

  // Replaces the record's errors and status with the health rules' findings
  // (the caller's record is changed), writes it with a fresh expiry, reads it
  // back and answers whether the stored text is the one written (false when
  // another writer got in between). Throws MinersStoreError
  // "Ошибка при сохранении данных майнера: {e}".
  awaitable<bool> save_miner_data(miners::MinerDataModel& record);
  // The record stored for `ip`, or none. Redis failures (RedisError) and a
  // stored text that is no record (std::invalid_argument) pass unchanged.
  awaitable<std::optional<miners::MinerDataModel>> get_miner_data(std::string ip);
  // Every stored record keyed by its own `ip`. Throws MinersStoreError
  // "Ошибка при извлечении данных майнеров: {e}".
  awaitable<std::map<std::string, miners::MinerDataModel>> get_all_miners_data();
  // The same in two steps, so that a caller can parse a farm's records (CPU
  // work of milliseconds) off its event loop: the stored texts, then the
  // records they hold (a plain function, safe on any thread). Both throw
  // MinersStoreError as above.
  awaitable<std::vector<std::string>> get_all_miners_texts();
  static std::map<std::string, miners::MinerDataModel> parse_all_miners_data(
      const std::vector<std::string>& texts);
  // The records of the texts one at a time, in the texts' order, each given
  // with its text's position and dropped after the call; throws as above on
  // the first text that is no record. A farm's records are never all held.
  static void for_each_miner_data(
      const std::vector<std::string>& texts,
      const std::function<void(std::size_t, miners::MinerDataModel&)>& take);
  // The record of one stored text; throws as above when it is none.
  static miners::MinerDataModel read_miner_data(std::string_view text);
  // Where each miner's text stands, in the order of the addresses the records
  // hold, as the map of get_all_miners_data orders them: of texts that name
  // the same address only the last one counts. Every text is read (and given
  // to `each`, when there is one), one record at a time; throws as above on
  // the first that is no record.
  struct MinerText {
    std::string ip;
    std::size_t text = 0;
  };
  static std::vector<MinerText> miners_by_address(
      const std::vector<std::string>& texts,
      const std::function<void(std::size_t, miners::MinerDataModel&)>& each = {});
  // Every stored entry's address and whether it is marked offline, read
  // from the texts without building the records (a farm's worth of records
  // costs hundreds of milliseconds to parse; this, a few). An entry that is
  // no readable record still counts, by the address in its key, as a miner
  // not marked offline: its next visit writes it anew. Sorted by address.
  // Throws MinersStoreError as get_all_miners_data.
  awaitable<std::vector<StoredMiner>> get_all_stored_miners();
  // None when `ip` has no entry. Otherwise writes the record back with the
  // new status and a fresh expiry and answers whether the write succeeded;
  // OFFLINE reduces the record to address, device information, MAC and
  // firmware version. The health rules are not run. Throws MinersStoreError
  // "Ошибка при обновлении статуса майнера {ip}: {e}".
  awaitable<std::optional<bool>> set_status(std::string ip, miners::MinerStatus status);
  // Stops the checker if it runs.
  void stop();

  CheckerDuplicate& checker() { return *checker_; }

 private:
  RedisClient client_;
  std::unique_ptr<CheckerDuplicate> checker_;
};

}  // namespace velkor::live
