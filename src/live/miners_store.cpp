#include "live/miners_store.h"

#include <simdjson.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "miners/health.h"

namespace velkor::live {

namespace {

constexpr const char* kKeyPrefix = "miner:";
constexpr std::chrono::seconds kCheckerTimeout{5};

std::string miner_key(const std::string& ip) {
  return kKeyPrefix + ip;
}

// An address is data, not a pattern: a stored "ip" holding glob characters
// must not widen the keys a scan selects.
std::string glob_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped too, otherwise one in the text would change the meaning of the
    // character after it: "a*b" becomes "a\*b".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Follows the cursor until Redis returns "0" again; a page may be empty while the cursor is not,
// so the number of keys says nothing about the end. Passing through the set leaves the result
// unique and in text order.
awaitable<std::vector<std::string>> scan_keys(RedisClient& client, std::string pattern) {
  std::set<std::string> keys;  // SCAN may repeat a key
  std::string cursor = "0";
  do {
    RedisClient::Command command{"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"};
    Reply reply = co_await client.command(std::move(command));
    const auto& parts = reply.as_array();
    if (parts.size() != 2) throw RedisError("Redis reply to SCAN is malformed");
    cursor = parts[0].as_string();
    for (const Reply& key : parts[1].as_array()) keys.insert(key.as_string());
  } while (cursor != "0");
  co_return std::vector<std::string>(keys.begin(), keys.end());
}

// Keys asked per MGET: a farm's records (5,000 of some 2.5 KB) asked at once
// were held two or three times over while the reply was read (the socket's
// bytes, the reader's reply, its copy), some 30 MB every cycle of the
// collector.
constexpr std::size_t kEntriesPerFetch = 500;

// Every miner entry, kEntriesPerFetch at a time: `each` gets its key and its
// value, nil where the entry expired or was deleted since the scan. Only one
// batch of values is held at a time.
using EachEntry = std::function<void(const std::string& key, Reply& value)>;

awaitable<void> fetch_entries(RedisClient& client, EachEntry each) {
  const std::vector<std::string> keys = co_await scan_keys(client, std::string(kKeyPrefix) + "*");
  for (std::size_t from = 0; from < keys.size(); from += kEntriesPerFetch) {
    const std::size_t to = std::min(keys.size(), from + kEntriesPerFetch);
    RedisClient::Command mget{"MGET"};
    mget.insert(mget.end(), keys.begin() + static_cast<std::ptrdiff_t>(from),
                keys.begin() + static_cast<std::ptrdiff_t>(to));
    Reply values = co_await client.command(std::move(mget));
    std::vector<Reply>& list = values.as_array();
    if (list.size() != to - from) throw RedisError("Redis reply to MGET is malformed");
    for (std::size_t i = from; i < to; ++i) each(keys[i], list[i - from]);
  }
}

// A missing member and one that is not a string both read as empty, so callers need a single test.
std::string member_text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

struct AddressAndMac {
  std::string ip, mac;  // empty when absent or not a text
};

// The "ip" and "mac" of a stored text, or none when it is no JSON object.
// simdjson's document reads a farm's texts at a fraction of the tree's cost;
// a text it refuses goes to the tree, whose answer stands. Of a member given
// twice the last one counts, as in the tree.
std::optional<AddressAndMac> address_and_mac(const std::string& text) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object object;
  if (!parser.parse(text).get(root) && !root.get(object)) {
    AddressAndMac found;
    for (auto [key, value] : object) {
      std::string* field = key == "ip" ? &found.ip : key == "mac" ? &found.mac : nullptr;
      if (!field) continue;
      std::string_view member;
      *field = value.get(member) ? std::string() : std::string(member);
    }
    return found;
  }
  auto record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return AddressAndMac{member_text(record, "ip"), member_text(record, "mac")};
}

// Starts from a default record and copies only what identifies the device, so readings of the last
// save do not survive into the offline record.
miners::MinerDataModel offline_record(const miners::MinerDataModel& full) {
  miners::MinerDataModel reduced;
  reduced.ip = full.ip;
  reduced.device_info = full.device_info;
  reduced.mac = full.mac;
  reduced.fw_ver = full.fw_ver;
  reduced.status = miners::MinerStatus::OFFLINE;
  return reduced;
}

}  // namespace

// ---------------------------------------------------------------- CheckerDuplicate

CheckerDuplicate::CheckerDuplicate(std::string host, std::uint16_t port, int db,
                                   std::chrono::milliseconds interval)
    : host_(std::move(host)), port_(port), db_(db), interval_(interval) {
  // With a zero or negative interval the wait in loop() would time out at once and the checks
  // would run back to back.
  if (interval_.count() <= 0) throw std::invalid_argument("checker interval must be positive");
}

// The thread works on this object's members, so it has to be joined before they are destroyed.
CheckerDuplicate::~CheckerDuplicate() {
  stop();
}

void CheckerDuplicate::saver_ip(const std::string& ip, const std::string& mac) {
  if (ip.empty() || mac.empty()) return;
  std::lock_guard lock(mutex_);
  pending_[mac] = ip;
}

// Runs one check to its end on the calling thread and rethrows its failure. The outer mutex admits
// one run at a time, which lets the current_ pointers describe a single run.
void CheckerDuplicate::work() {
  std::lock_guard serial(work_mutex_);
  std::map<std::string, std::string> taken;
  {
    // Held only for the swap, so saves can add new pairs while this run talks to Redis.
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
  }
  if (taken.empty()) return;

  // Declared in this order so the client goes before its io_context.
  asio::io_context io;
  RedisClient client(io.get_executor(), host_, port_, db_, kCheckerTimeout);
  {
    // Publishing the pointers lets stop() reach this run. The abort mark is cleared in the same
    // step, so one left by an earlier run cannot end this one.
    std::lock_guard lock(mutex_);
    current_io_ = &io;
    current_client_ = &client;
    abort_ = false;
  }

  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, check(client, taken), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  // The completion handler runs inside this call, on this thread, so failure and finished need no
  // lock.
  io.run();
  client.close();

  // The pointers are cleared before client and io are destroyed, and stop() uses them under the
  // same mutex, so it cannot post to a context that is gone.
  std::lock_guard lock(mutex_);
  current_io_ = nullptr;
  current_client_ = nullptr;
  // If run() returned without the check completing, that counts as a failure too, or the pairs
  // taken over would be lost.
  if (!finished && !failure) failure = std::make_exception_ptr(RedisError("duplicate check ended"));
  if (failure) {
    // Saves made meanwhile are newer and win over the pairs handed back.
    for (auto& [mac, ip] : taken) pending_.emplace(mac, ip);
    std::rethrow_exception(failure);
  }
}

awaitable<void> CheckerDuplicate::check(RedisClient& client,
                                        const std::map<std::string, std::string>& taken) {
  std::set<std::string> duplicates;
  co_await fetch_entries(client, [&](const std::string&, Reply& value) {
    if (value.is_nil()) return;
    std::optional<AddressAndMac> pair = address_and_mac(value.as_string());
    if (!pair) return;
    const std::string& ip = pair->ip;
    const std::string& mac = pair->mac;
    if (ip.empty() || mac.empty()) return;
    auto pending = taken.find(mac);
    if (pending == taken.end() || pending->second == ip) return;
    {
      // Saved again at this very address since the pairs were taken over:
      // this entry is the latest one, not the stale one.
      std::lock_guard lock(mutex_);
      auto newer = pending_.find(mac);
      if (newer != pending_.end() && newer->second == ip) return;
    }
    duplicates.insert(ip);
  });
  if (aborted()) throw RedisError("duplicate check stopped");

  for (const std::string& ip : duplicates) {
    if (aborted()) throw RedisError("duplicate check stopped");
    std::string analyzer_keys = "miner_state:" + glob_escape(ip) + ":*";
    std::vector<std::string> doomed = co_await scan_keys(client, std::move(analyzer_keys));
    RedisClient::Command del{"DEL", miner_key(ip)};
    del.insert(del.end(), doomed.begin(), doomed.end());
    co_await client.command(std::move(del));
  }
}

bool CheckerDuplicate::aborted() const {
  std::lock_guard lock(mutex_);
  return abort_;
}

// Does nothing while a thread exists. The stop mark is reset before the thread starts, so the
// checker can be started again after stop().
void CheckerDuplicate::run() {
  std::lock_guard control(control_mutex_);
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { loop(); });
}

// The control mutex is held through the join, so a concurrent run() cannot start a second thread
// meanwhile. The inner mutex must be released before the join, because loop() needs it to see the
// mark and leave.
void CheckerDuplicate::stop() {
  std::lock_guard control(control_mutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Cutting the connection ends a check in progress at its next step.
    if (current_io_ != nullptr) {
      abort_ = true;
      RedisClient* client = current_client_;
      // Posted rather than called, so the client is closed on the thread that runs its io_context.
      asio::post(*current_io_, [client] { client->close(); });
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Takes the control mutex, so a call made during stop() waits until the thread has been joined.
bool CheckerDuplicate::running() const {
  std::lock_guard control(control_mutex_);
  return thread_.joinable();
}

// Waits before it works, so the first check comes one interval after the start. The predicate ends
// the wait early on stop() and ignores spurious wake-ups.
void CheckerDuplicate::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) break;
    // work() takes this mutex itself, and saves need it while the check runs.
    lock.unlock();
    try {
      work();
    } catch (const std::exception&) {
      // The pairs were handed back; the next check tries them again.
    }
    lock.lock();
  }
}

// ---------------------------------------------------------------- RedisMinersHandler

RedisMinersHandler::RedisMinersHandler(asio::any_io_executor executor, bool checker)
    : RedisMinersHandler(executor, env::redis_host(), env::redis_port(), checker) {}

// The host is copied to both because the checker connects separately from client_. With checker
// false the object is still made, so saves can hand it pairs, but no thread is started.
RedisMinersHandler::RedisMinersHandler(asio::any_io_executor executor, std::string host,
                                       std::uint16_t port, bool checker,
                                       std::chrono::milliseconds checker_interval)
    : client_(executor, host, port, kDatabase),
      checker_(std::make_unique<CheckerDuplicate>(host, port, kDatabase, checker_interval)) {
  if (checker) checker_->run();
}

RedisMinersHandler::~RedisMinersHandler() {
  stop();
}

// Ends only the checker; client_ is left as it is.
void RedisMinersHandler::stop() {
  checker_->stop();
}

// Recomputes status and errors from the readings and writes them into the caller's record, which
// therefore changes even when storing fails. Returns true when the GET sent right after the SET
// reads back the same text, and false when it finds another text or none.
awaitable<bool> RedisMinersHandler::save_miner_data(miners::MinerDataModel& record) {
  record.errors.clear();
  miners::MinerStatusAnalyzer analyzer(record);
  const miners::MinerStatus status = analyzer.status();
  std::vector<miners::ErrorData> findings;
  for (const miners::ErrorInfo& finding : analyzer.errors())
    findings.push_back(miners::to_error_data(finding));
  record.errors = std::move(findings);
  record.status = status;

  bool same = false;
  try {
    // Thrown inside the try, so an empty address reaches the caller as MinersStoreError like a
    // Redis failure does.
    if (record.ip.empty()) throw std::invalid_argument("у записи нет IP-адреса");
    const std::string text = miners::serialize_miner_data(record);
    const std::string key = miner_key(record.ip);
    std::vector<RedisClient::Command> commands;
    commands.push_back({"SET", key, text, "EX", std::to_string(kExpireTime)});
    commands.push_back({"GET", key});
    std::vector<Reply> replies = co_await client_.pipeline(std::move(commands));
    // Only a pair that was really stored may mark another address stale.
    if (record.mac) checker_->saver_ip(record.ip, *record.mac);
    same = !replies[1].is_nil() && replies[1].as_string() == text;
  } catch (const std::exception& e) {
    throw MinersStoreError(std::string("Ошибка при сохранении данных майнера: ") + e.what());
  }
  co_return same;
}

// Returns none when no record is stored. Failures of Redis or of parsing pass through as they are,
// without the MinersStoreError wrapping used by the bulk reads.
awaitable<std::optional<miners::MinerDataModel>> RedisMinersHandler::get_miner_data(
    std::string ip) {
  RedisClient::Command get{"GET", miner_key(ip)};
  Reply reply = co_await client_.command(std::move(get));
  if (reply.is_nil()) co_return std::nullopt;
  co_return miners::deserialize_miner_data(reply.as_string());
}

namespace {

[[noreturn]] void reading_failed(const std::exception& e) {
  throw MinersStoreError(std::string("Ошибка при извлечении данных майнеров: ") + e.what());
}

}  // namespace

awaitable<std::vector<std::string>> RedisMinersHandler::get_all_miners_texts() {
  std::vector<std::string> texts;
  try {
    co_await fetch_entries(client_, [&](const std::string&, Reply& value) {
      if (!value.is_nil()) texts.push_back(value.take_string());
    });
  } catch (const std::exception& e) {
    reading_failed(e);
  }
  co_return texts;
}

std::map<std::string, miners::MinerDataModel> RedisMinersHandler::parse_all_miners_data(
    const std::vector<std::string>& texts) {
  std::map<std::string, miners::MinerDataModel> records;
  for_each_miner_data(texts, [&](std::size_t, miners::MinerDataModel& record) {
    std::string ip = record.ip;
    records.insert_or_assign(std::move(ip), std::move(record));
  });
  return records;
}

void RedisMinersHandler::for_each_miner_data(
    const std::vector<std::string>& texts,
    const std::function<void(std::size_t, miners::MinerDataModel&)>& take) {
  try {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      miners::MinerDataModel record = miners::deserialize_miner_data(texts[i]);
      take(i, record);
    }
  } catch (const std::exception& e) {
    reading_failed(e);
  }
}

std::vector<RedisMinersHandler::MinerText> RedisMinersHandler::miners_by_address(
    const std::vector<std::string>& texts,
    const std::function<void(std::size_t, miners::MinerDataModel&)>& each) {
  std::vector<MinerText> order;
  order.reserve(texts.size());
  for_each_miner_data(texts, [&](std::size_t i, miners::MinerDataModel& record) {
    order.push_back({record.ip, i});
    if (each) each(i, record);
  });
  std::stable_sort(order.begin(), order.end(),
                   [](const MinerText& a, const MinerText& b) { return a.ip < b.ip; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1].ip == order[i].ip) continue;
    if (kept != i) order[kept] = std::move(order[i]);
    ++kept;
  }
  order.resize(kept);
  return order;
}

miners::MinerDataModel RedisMinersHandler::read_miner_data(std::string_view text) {
  try {
    return miners::deserialize_miner_data(text);
  } catch (const std::exception& e) {
    reading_failed(e);
  }
}

namespace {

// The address and offline mark of one stored text, or none when the text is
// no JSON object (a cut one fails on its last member). Only the top level is
// walked; every other member is skipped over by the parser's index.
std::optional<StoredMiner> stored_miner(simdjson::ondemand::parser& parser, std::string& padded,
                                        const std::string& text) {
  // simdjson may read past the end of the text, so the buffer carries its padding. Reusing one
  // string across calls saves an allocation for each record.
  padded.assign(text);
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  // The length excludes the padding while the capacity includes it. get() returns an error code,
  // so a true value here means failure.
  if (parser.iterate(padded.data(), text.size(), padded.size()).get(doc) ||
      doc.get_object().get(object))
    return std::nullopt;
  StoredMiner miner;
  for (auto member : object) {
    std::string_view key;
    if (member.unescaped_key().get(key)) return std::nullopt;
    simdjson::ondemand::value value;
    if (member.value().get(value)) return std::nullopt;
    if (key == "ip") {
      std::string_view ip;
      // A value that is not a string leaves the address empty, and the caller then takes it from
      // the key. The view is copied because it does not outlive the parser's next document.
      miner.ip = value.get_string().get(ip) ? std::string() : std::string(ip);
    } else if (key == "status") {
      // {"__enum__": "MinerStatus", "value": "offline"} or null
      simdjson::ondemand::object status;
      std::string_view name;
      // Each step must succeed before the next is tried, so null, an object without "value" or a
      // value that is not a string all give false.
      miner.offline = !value.get_object().get(status) &&
                      !status.find_field_unordered("value").get_string().get(name) &&
                      name == miners::status_value(miners::MinerStatus::OFFLINE);
    }
  }
  return miner;
}

}  // namespace

awaitable<std::vector<StoredMiner>> RedisMinersHandler::get_all_stored_miners() {
  std::vector<StoredMiner> miners;
  try {
    simdjson::ondemand::parser parser;
    std::string padded;
    co_await fetch_entries(client_, [&](const std::string& key, Reply& value) {
      if (value.is_nil()) return;  // expired or deleted since the scan
      auto miner = stored_miner(parser, padded, value.as_string());
      if (!miner) miner.emplace();
      if (miner->ip.empty()) miner->ip = key.substr(std::string_view(kKeyPrefix).size());
      miners.push_back(std::move(*miner));
    });
  } catch (const std::exception& e) {
    reading_failed(e);
  }
  std::sort(miners.begin(), miners.end(),
            [](const StoredMiner& a, const StoredMiner& b) { return a.ip < b.ip; });
  co_return miners;
}

awaitable<std::map<std::string, miners::MinerDataModel>> RedisMinersHandler::get_all_miners_data() {
  std::vector<std::string> texts = co_await get_all_miners_texts();
  co_return parse_all_miners_data(texts);
}

// Returns none when no record is stored and writes nothing then; otherwise tells whether Redis
// answered "OK".
awaitable<std::optional<bool>> RedisMinersHandler::set_status(std::string ip,
                                                              miners::MinerStatus status) {
  std::optional<bool> written;
  try {
    const std::string key = miner_key(ip);
    RedisClient::Command get{"GET", key};
    Reply stored = co_await client_.command(std::move(get));
    if (!stored.is_nil()) {
      miners::MinerDataModel record = miners::deserialize_miner_data(stored.as_string());
      // Going offline drops the readings for good: a later change to another status sets only that
      // field, and the readings return with the next full save.
      if (status == miners::MinerStatus::OFFLINE)
        record = offline_record(record);
      else
        record.status = status;
      // Writing the record also restarts its expiry at kExpireTime.
      RedisClient::Command set{"SET", key, miners::serialize_miner_data(record), "EX",
                               std::to_string(kExpireTime)};
      Reply reply = co_await client_.command(std::move(set));
      written = !reply.is_nil() && reply.as_string() == "OK";
    }
  } catch (const std::exception& e) {
    throw MinersStoreError("Ошибка при обновлении статуса майнера " + ip + ": " + e.what());
  }
  co_return written;
}

}  // namespace velkor::live
