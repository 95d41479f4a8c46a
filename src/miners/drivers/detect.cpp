// Which miner answers at an address: the `version` report on 4028 names the
// mining program (and on Antminer hardware the model), which tells the
// firmware apart; Whatsminer answers only requests written with "cmd".
// What was found is remembered per address for the next visit.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "miners/driver.h"
#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/generic_cgminer.h"
#include "miners/kept_rpc.h"

namespace velkor::miners {

using nlohmann::json;

namespace {

// A reply's text for the cache and the handles.
std::string reply_text(const json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

// The family a `version` reply names; Whatsminer still has to be confirmed
// by its "cmd" form.
template <class Json>
MinerKind kind_of_version(const Json& version) {
  const auto& info = section_first(version, "VERSION");
  std::string description = lower(status_description(version));
  std::string type = lower(text_at(info, "Type").value_or(""));

  if (info.contains("LUXminer") || contains(description, "luxminer")) return MinerKind::kLuxos;
  if (info.contains("BOSer") || info.contains("BOSminer") || contains(description, "boser") ||
      contains(description, "bosminer") || type.rfind("braiins", 0) == 0)
    return MinerKind::kBraiins;
  if (contains(description, "whatsminer")) return MinerKind::kWhatsminer;
  if (lower(text_at(info, "PROD").value_or("")).rfind("avalon", 0) == 0) return MinerKind::kAvalon;
  bool antminer = info.contains("BMMiner") ||
                  ((contains(description, "bmminer") || contains(description, "cgminer")) &&
                   type.rfind("antminer", 0) == 0);
  if (antminer && !contains(type, "hiveon")) {
    if (mentions(version, "vnish")) return MinerKind::kVnish;
    // Builds of VNish that keep the stock report are told by their `stats`,
    // which the stock handle reads anyway.
    return MinerKind::kAntminerStock;
  }
  return MinerKind::kGenericCgminer;
}

awaitable<std::optional<MinerIdentity>> identify_whatsminer(const std::string& ip,
                                                            const AccessOptions& options) {
  RpcTarget target = options.rpc_target(ip);
  json request = {{"cmd", "summary"}};
  json summary;
  try {
    summary = co_await rpc_request(target, request);
  } catch (const MinerApiError&) {
    co_return std::nullopt;
  }
  if (!contains(lower(status_description(summary)), "whatsminer")) co_return std::nullopt;
  // Its handle needs no reply, and the cache keeps none.
  co_return MinerIdentity{MinerKind::kWhatsminer, std::string()};
}

// The last identity found at each address, so that a visit to a known
// miner reads it at once; every such read is checked by a fresh `version`
// asked alongside (read_known_miner).
class IdentityCache {
 public:
  std::optional<MinerIdentity> find(const std::string& ip) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ip);
    if (it == entries_.end()) return std::nullopt;
    return MinerIdentity{it->second.kind, it->second.reply};
  }
  // Kept as text: a few hundred bytes per miner instead of a JSON tree.
  void remember(const std::string& ip, MinerKind kind, std::string reply) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries && !entries_.count(ip)) entries_.clear();
    entries_[ip] = Entry{kind, std::move(reply)};
  }
  void forget(const std::string& ip) {
    std::lock_guard lock(mutex_);
    entries_.erase(ip);
  }

 private:
  struct Entry {
    MinerKind kind;
    std::string reply;
  };
  static constexpr std::size_t kMaxEntries = 65536;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

IdentityCache& identities() {
  static IdentityCache cache;
  return cache;
}

}  // namespace

awaitable<std::optional<MinerIdentity>> identify_miner(std::string ip, AccessOptions options) {
  RpcTarget target = options.rpc_target(ip);
  json version;
  bool answered_otherwise = false;
  try {
    version = co_await rpc_command(target, "version");
  } catch (const MinerUnreachableError&) {
    co_return std::nullopt;
  } catch (const MinerApiError&) {
    // Refused or unreadable: btminer drops requests that are not in its
    // own form.
    answered_otherwise = true;
  }
  std::optional<MinerIdentity> found;
  if (answered_otherwise || kind_of_version(version) == MinerKind::kWhatsminer)
    found = co_await identify_whatsminer(ip, options);
  else
    found = MinerIdentity{kind_of_version(version), reply_text(version)};
  if (found) {
    identities().remember(ip, found->kind, found->reply);
  } else {
    identities().forget(ip);
  }
  co_return found;
}

std::unique_ptr<MinerHandle> make_handle(std::string ip, AccessOptions options,
                                         MinerIdentity identity) {
  std::string version = std::move(identity.reply);
  switch (identity.kind) {
    case MinerKind::kLuxos:
      return make_luxos(std::move(ip), std::move(options), std::move(version));
    case MinerKind::kBraiins:
      return make_braiins(std::move(ip), std::move(options), std::move(version));
    case MinerKind::kVnish:
      return make_vnish(std::move(ip), std::move(options), std::move(version));
    case MinerKind::kAntminerStock:
      return make_antminer_stock(std::move(ip), std::move(options), std::move(version));
    case MinerKind::kAvalon:
      return make_avalon(std::move(ip), std::move(options), std::move(version));
    case MinerKind::kWhatsminer:
      return make_whatsminer(std::move(ip), std::move(options));
    case MinerKind::kGenericCgminer:
      break;
  }
  return make_generic_cgminer(std::move(ip), std::move(options), std::move(version));
}

awaitable<std::unique_ptr<MinerHandle>> detect_miner(std::string ip, AccessOptions options) {
  auto identity = co_await identify_miner(ip, options);
  if (!identity) co_return nullptr;
  co_return make_handle(std::move(ip), std::move(options), std::move(*identity));
}

awaitable<BoxedReading> read_known_miner(std::string ip, AccessOptions options) {
  auto known = identities().find(ip);
  if (!known) co_return nullptr;
  const MinerKind kind = known->kind;
  RpcTarget target = options.rpc_target(ip);
  // The handle takes the remembered reply as its text.
  std::shared_ptr<MinerHandle> handle = make_handle(ip, options, std::move(*known));
  BoxedReading reading;
  std::exception_ptr read_failure;
  KeptJson fresh_version;  // held as text while the read goes on
  bool refused = false, unreachable = false;
  std::vector<std::function<awaitable<void>()>> tasks;
  tasks.push_back([&]() -> awaitable<void> {
    try {
      reading = co_await handle->read();
    } catch (const MinerApiError&) {
      read_failure = std::current_exception();
    }
  });
  tasks.push_back([&]() -> awaitable<void> {
    const json request = {{"command", "version"}};
    try {
      const std::string raw = co_await rpc_exchange(target, request);
      // Nothing back: the miner dropped the request, as btminer does with
      // this form on every visit. Unreadable, so refused, as the reply's
      // reading would say, without an exception thrown up the visit.
      if (rpc_reply_text(raw).empty())
        refused = true;
      else
        fresh_version = kept_rpc_reply(raw, status_refuses, check_status);
    } catch (const MinerUnreachableError&) {
      unreachable = true;
    } catch (const MinerApiError&) {
      refused = true;
    }
  });
  co_await run_all(std::move(tasks));

  std::string version_text = fresh_version.take_text();
  const JsonDocument read_version = JsonDocument::of_text(version_text).value_or(JsonDocument());
  const JsonView version = read_version.root();
  if (!unreachable) {
    // Whatsminer refuses the plain form (or names itself); anything else
    // must name the same family as before.
    bool same = kind == MinerKind::kWhatsminer
                    ? refused || kind_of_version(version) == MinerKind::kWhatsminer
                    : !refused && kind_of_version(version) == kind;
    if (!same) {
      identities().forget(ip);
      co_return nullptr;
    }
    if (kind != MinerKind::kWhatsminer) identities().remember(ip, kind, std::move(version_text));
  }
  if (read_failure) std::rethrow_exception(read_failure);
  co_return std::move(reading);
}

}  // namespace velkor::miners
