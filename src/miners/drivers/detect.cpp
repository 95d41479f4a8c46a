// Which miner answers at an address: the `version` report on 4028 names the
// mining program (and on Antminer hardware the model), which tells the
// firmware apart; Whatsminer answers only requests written with "cmd".
#include <algorithm>
#include <cctype>

#include "miners/driver.h"
#include "miners/drivers/cgminer_common.h"

namespace velkor::miners {

using nlohmann::json;

namespace {

bool contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

awaitable<std::unique_ptr<MinerHandle>> detect_whatsminer(std::string ip, AccessOptions options) {
  RpcTarget target{ip, options.rpc_port, options.request_timeout};
  json request = {{"cmd", "summary"}};
  json summary;
  try {
    summary = co_await rpc_request(target, request);
  } catch (const MinerApiError&) {
    co_return nullptr;
  }
  if (!contains(lower(status_description(summary)), "whatsminer")) co_return nullptr;
  co_return make_whatsminer(std::move(ip), std::move(options), std::move(summary));
}

}  // namespace

awaitable<std::unique_ptr<MinerHandle>> detect_miner(std::string ip, AccessOptions options) {
  RpcTarget target{ip, options.rpc_port, options.request_timeout};
  json version;
  bool answered_otherwise = false;
  try {
    version = co_await rpc_command(target, "version");
  } catch (const MinerUnreachableError&) {
    co_return nullptr;
  } catch (const MinerApiError&) {
    // Refused or unreadable: btminer drops requests that are not in its
    // own form.
    answered_otherwise = true;
  }
  if (answered_otherwise) co_return co_await detect_whatsminer(std::move(ip), std::move(options));

  const json& info = section_first(version, "VERSION");
  std::string description = lower(status_description(version));
  std::string type = lower(text_at(info, "Type").value_or(""));

  if (info.contains("LUXminer") || contains(description, "luxminer"))
    co_return make_luxos(std::move(ip), std::move(options), std::move(version));
  if (info.contains("BOSer") || info.contains("BOSminer") || contains(description, "boser") ||
      contains(description, "bosminer") || type.rfind("braiins", 0) == 0)
    co_return make_braiins(std::move(ip), std::move(options), std::move(version));
  if (contains(description, "whatsminer"))
    co_return co_await detect_whatsminer(std::move(ip), std::move(options));

  bool antminer = info.contains("BMMiner") ||
                  ((contains(description, "bmminer") || contains(description, "cgminer")) &&
                   type.rfind("antminer", 0) == 0);
  if (antminer && !contains(type, "hiveon")) {
    if (contains(lower(version.dump(-1, ' ', false, json::error_handler_t::replace)), "vnish"))
      co_return make_vnish(std::move(ip), std::move(options), std::move(version));
    // Builds of VNish that keep the stock report are told by their `stats`,
    // which the stock handle reads anyway.
    co_return make_antminer_stock(std::move(ip), std::move(options), std::move(version));
  }
  co_return make_generic_cgminer(std::move(ip), std::move(options), std::move(version));
}

}  // namespace velkor::miners
