#include "miners/drivers/vnish.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include "core/json_text.h"
#include "miners/drivers/antminer_stock.h"
#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/generic_cgminer.h"
#include "miners/session_tokens.h"

namespace velkor::miners {

using nlohmann::json;

namespace {

// The least number of boards a reading expects; a miner that reports more raises the figure.
constexpr std::int64_t kHashboards = 3;

JsonView member(JsonView object, const char* key) {
  return object[key];
}

// "Antminer S19j Pro (vnish 1.2.6)" -> "Antminer S19j Pro"
std::string without_firmware_name(std::string type) {
  // Everything from the first bracket on is cut, then the spaces that stood before it.
  if (auto paren = type.find('('); paren != std::string::npos) type.resize(paren);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

std::optional<bool> truth_at(JsonView object, const char* key) {
  const JsonView v = member(object, key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return lower(v.text()) == "true";
  return std::nullopt;
}

std::optional<double> gigahashes_at(JsonView object, const char* key) {
  auto v = number_at(object, key);
  return v ? std::optional<double>(*v * 1e9) : std::nullopt;
}

bool is_devfee(JsonView pool) {
  if (lower(text_at(pool, "pool_type").value_or("")) == "devfee") return true;
  return integer_at(pool, "id").value_or(-1) == 0 &&
         lower(text_at(pool, "user").value_or("")).find("devfee") != std::string::npos;
}

std::vector<BoardFigure> chain_boards(JsonView chains) {
  std::vector<BoardFigure> boards;
  if (!chains.is_array()) return boards;
  // Chains carry their slot as "id" counting from 1 (0 on some builds);
  // without ids the order is the slot.
  bool ids = !chains.empty();
  std::int64_t first = 1;
  for (const auto& chain : chains) {
    auto id = integer_at(chain, "id");
    if (!id || *id < 0 || *id > 64) ids = false;
    if (id && *id == 0) first = 0;
  }
  auto board_of = [](JsonView chain, std::int64_t slot) {
    BoardFigure b;
    b.slot = slot;
    b.hashrate = gigahashes_at(chain, "hashrate_rt");
    b.chips = integer_at(chain, "chips");
    b.temp = integer_at(member(chain, "pcb_temp"), "max");
    b.chip_temp = integer_at(member(chain, "chip_temp"), "max");
    b.voltage = number_at(chain, "voltage");
    if (auto sn = text_at(chain, "serial"); sn && !sn->empty()) b.serial_number = sn;
    b.active = b.hashrate.value_or(0) > 0;
    return b;
  };
  if (!ids) {
    for (const auto& chain : chains)
      boards.push_back(board_of(chain, static_cast<std::int64_t>(boards.size())));
  } else {
    std::int64_t count = kHashboards;
    for (const auto& chain : chains) count = std::max(count, *integer_at(chain, "id") - first + 1);
    for (std::int64_t slot = 0; slot < count; ++slot) {
      BoardFigure missing;
      missing.slot = slot;
      missing.missing = true;
      missing.active = false;
      boards.push_back(std::move(missing));
    }
    for (const auto& chain : chains) {
      std::int64_t slot = *integer_at(chain, "id") - first;
      boards[slot] = board_of(chain, slot);
    }
    return boards;
  }
  for (auto slot = static_cast<std::int64_t>(boards.size()); slot < kHashboards; ++slot) {
    BoardFigure missing;
    missing.slot = slot;
    missing.missing = true;
    missing.active = false;
    boards.push_back(std::move(missing));
  }
  return boards;
}

// The reply of an authorized call, or of /api/v1/info, checked and kept.
KeptJson decode_kept(const std::string& ip, const std::string& path, const WebReply& reply) {
  if (reply.status == 401) throw MinerApiError(ip + ": VNish refused the token for " + path);
  if (reply.status < 200 || reply.status >= 300)
    throw MinerApiError(ip + ": " + path + " answered HTTP " + std::to_string(reply.status) +
                        (reply.body.empty() ? "" : ": " + reply.body.substr(0, 80)));
  if (reply.body.find_first_not_of(" \r\n\t") == std::string::npos) return KeptJson();
  auto kept = KeptJson::of_text(reply.body);
  if (!kept)
    throw MinerApiError(ip + ": " + path + ": unreadable reply: " + reply.body.substr(0, 80));
  return std::move(*kept);
}

// The same, parsed.
json decode(const std::string& ip, const std::string& path, const WebReply& reply) {
  return decode_kept(ip, path, reply).take();
}

}  // namespace

MinerReading vnish_reading(const VnishReplyViews& replies) {
  const JsonView info = replies.info;
  const JsonView network = member(member(info, "system"), "network_status");
  const JsonView miner = member(replies.summary, "miner");
  const JsonView cooling = member(miner, "cooling");

  MinerReading r;
  r.make = "Antminer";
  r.firmware = "VNish";
  r.algo = "SHA256";
  r.model = text_at(info, "model");
  if (!r.model) r.model = text_at(info, "miner");
  if (!r.model)
    if (auto type = text_at(version_element(replies.version), "Type"))
      r.model = without_firmware_name(*type);
  if (!r.model)
    if (auto type = text_at(miner, "miner_type")) r.model = without_firmware_name(*type);
  r.model = model_alone(r.model);
  auto facts = r.model ? antminer_model_facts(*r.model) : std::nullopt;

  if (auto mac = text_at(network, "mac")) r.mac = normalize_mac(*mac);
  r.hostname = text_at(network, "hostname");
  r.fw_ver = text_at(info, "fw_version");
  r.api_ver = text_at(version_element(replies.version), "API");
  r.uptime = integer_at(member(info, "system"), "uptime");

  r.hashrate = gigahashes_at(miner, "hr_realtime");
  if (!r.hashrate) r.hashrate = gigahashes_at(miner, "instant_hashrate");
  r.expected_hashrate = gigahashes_at(miner, "hr_nominal");
  if (!r.expected_hashrate) r.expected_hashrate = gigahashes_at(miner, "hr_stock");
  if (!r.expected_hashrate && facts) r.expected_hashrate = facts->nominal_hashrate;
  r.wattage = integer_at(miner, "power_consumption");

  r.hashboards = chain_boards(member(miner, "chains"));
  std::int64_t chips_per_board = facts ? facts->chips_per_board : 0;
  if (!facts)
    for (const auto& b : r.hashboards)
      chips_per_board = std::max(chips_per_board, b.chips.value_or(0));
  for (auto& b : r.hashboards) b.expected_chips = chips_per_board;
  r.expected_hashboards = std::max<std::int64_t>(kHashboards, r.hashboards.size());
  r.expected_chips = chips_per_board * *r.expected_hashboards;

  if (const JsonView fans = member(cooling, "fans"); fans.is_array())
    for (const auto& fan : fans)
      r.fans.push_back(FanFigure{integer_at(fan, "rpm"), integer_at(fan, "max_rpm")});
  r.expected_fans =
      facts ? std::optional<std::int64_t>(facts->fans) : integer_at(cooling, "fan_num");

  MinerConfiguration config;
  std::vector<ConfiguredPool> group;
  if (const JsonView pools = member(miner, "pools"); pools.is_array()) {
    for (const auto& pool : pools) {
      if (is_devfee(pool)) continue;
      PoolFigure p;
      p.url = text_at(pool, "url").value_or("");
      p.user = text_at(pool, "user");
      p.index = integer_at(pool, "id").value_or(static_cast<std::int64_t>(r.pools.size()));
      p.accepted = integer_at(pool, "accepted").value_or(0);
      p.rejected = integer_at(pool, "rejected").value_or(0);
      std::string status = lower(text_at(pool, "status").value_or(""));
      p.alive = !status.empty() && status != "offline" && status != "dead";
      p.active = status == "active" || status == "working";
      ConfiguredPool configured;
      configured.url = p.url;
      configured.user = p.user.value_or("");
      group.push_back(std::move(configured));
      r.pools.push_back(std::move(p));
    }
  }
  config.pool_groups.push_back(std::move(group));
  if (auto mode = text_at(member(member(cooling, "settings"), "mode"), "name")) {
    FanModeConfig fan_mode;
    fan_mode.name = *mode;
    config.fan_mode = fan_mode;
  }

  auto state = text_at(replies.status, "miner_state");
  if (!state) state = text_at(member(miner, "miner_status"), "miner_state");
  if (state) {
    r.is_sleep = *state == "stopped";
    r.is_mining = *state == "running";
    config.mining_mode = *r.is_sleep ? "sleep" : "normal";
  }
  r.fault_light = truth_at(replies.status, "find_miner");
  r.config = std::move(config);
  return r;
}

MinerReading vnish_reading(const VnishReplies& replies) {
  TreeDocuments read;
  VnishReplyViews views;
  views.version = read(replies.version);
  views.info = read(replies.info);
  views.status = read(replies.status);
  views.summary = read(replies.summary);
  return vnish_reading(views);
}

VnishHandle::VnishHandle(std::string ip, AccessOptions options, std::string version)
    : MinerHandle(std::move(ip), std::move(options)), version_(std::move(version)) {
  // The last visit's token, when it got one with this password.
  token_ = session_tokens().find(session_key());
}

std::string VnishHandle::session_key() const {
  return SessionTokens::key("VNish", ip_, options_.web_port, password_or(kVnishDefaultPassword));
}

WebTarget VnishHandle::web() const {
  return options_.web_target(ip_, options_.request_timeout);
}

awaitable<std::string> VnishHandle::unlock() {
  json body = {{"pw", password_or(kVnishDefaultPassword)}};
  WebRequest request;
  request.method = "POST";
  request.target = "/api/v1/unlock";
  request.body = body.dump();
  request.content_type = "application/json";
  WebTarget target = web();
  WebReply reply = co_await web_request(target, std::move(request));
  if (reply.status == 401 || reply.status == 403) {
    session_tokens().drop(session_key());
    throw MinerApiError(ip_ + ": VNish refused the password");
  }
  if (reply.status < 200 || reply.status >= 300)
    throw MinerApiError(ip_ + ": /api/v1/unlock answered HTTP " + std::to_string(reply.status));
  json parsed = parse_json_text(reply.body);
  auto token = text_at(parsed, "token");
  if (!token || token->empty())
    throw MinerApiError(ip_ + ": /api/v1/unlock gave no token: " + reply.body.substr(0, 80));
  token_ = *token;
  session_tokens().keep(session_key(), *token);
  co_return *token;
}

awaitable<KeptJson> VnishHandle::send(WebRequest request, bool authorized) {
  WebTarget target = web();
  std::string path = request.target;
  if (authorized) request.headers["Authorization"] = "Bearer " + token_.value_or("");
  WebReply reply = co_await web_request(target, std::move(request));
  co_return decode_kept(ip_, path, reply);
}

awaitable<json> VnishHandle::api(std::string method, std::string path) {
  // Remembers whether the token is brand new. A rejection then cannot be due to age, so it goes
  // straight to decode() as an error and is not retried.
  bool fresh = !token_;
  if (fresh) co_await unlock();
  std::string path_text = path;
  WebRequest request;
  request.method = std::move(method);
  request.target = std::move(path);
  // The first attempt consumes a copy, so the original is still whole for a second one.
  WebRequest first = request;
  WebTarget target = web();
  first.headers["Authorization"] = "Bearer " + *token_;
  WebReply reply = co_await web_request(target, std::move(first));
  if (reply.status == 401 && !fresh) {
    // The miner forgot the token (it restarted, or the token expired).
    co_await unlock();
    request.headers["Authorization"] = "Bearer " + *token_;
    reply = co_await web_request(target, std::move(request));
  }
  co_return decode(ip_, path_text, reply);
}

awaitable<BoxedReading> VnishHandle::read() {
  // Replies are held as texts until the last is in.
  KeptJson info, status_reply, summary_reply;
  std::vector<std::function<awaitable<void>()>> tasks;
  tasks.push_back([&]() -> awaitable<void> {
    WebRequest request;
    request.target = "/api/v1/info";
    request.may_repeat = true;
    info = co_await send(std::move(request), false);
  });
  tasks.push_back([&]() -> awaitable<void> {
    bool fresh = !token_;
    if (fresh) co_await unlock();
    // Status and summary at once under the token; a token the miner no
    // longer knows is renewed once for both.
    WebReply status, summary;
    WebTarget target = web();
    auto ask = [this, &target](WebReply& out, const char* path) {
      return [this, &target, reply = &out, path]() -> awaitable<void> {
        WebRequest request;
        request.target = path;
        request.headers["Authorization"] = "Bearer " + *token_;
        request.may_repeat = true;
        *reply = co_await web_request(target, std::move(request));
      };
    };
    std::vector<std::function<awaitable<void>()>> pair;
    pair.push_back(ask(status, "/api/v1/status"));
    pair.push_back(ask(summary, "/api/v1/summary"));
    co_await run_all(std::move(pair));
    if (!fresh && (status.status == 401 || summary.status == 401)) {
      co_await unlock();
      std::vector<std::function<awaitable<void>()>> again;
      again.push_back(ask(status, "/api/v1/status"));
      again.push_back(ask(summary, "/api/v1/summary"));
      co_await run_all(std::move(again));
    }
    status_reply = decode_kept(ip_, "/api/v1/status", status);
    summary_reply = decode_kept(ip_, "/api/v1/summary", summary);
  });
  co_await run_all(std::move(tasks));

  // From here to the reading nothing waits: the documents live only while
  // the reading is built.
  const JsonDocument version = reply_document(version_), info_page = info.take_document(),
      status_page = status_reply.take_document(), summary_page = summary_reply.take_document();
  VnishReplyViews replies;
  replies.version = version.root();
  replies.info = info_page.root();
  replies.status = status_page.root();
  replies.summary = summary_page.root();
  co_return finished_reading(vnish_reading(replies), ip_);
}

awaitable<bool> VnishHandle::is_mining() {
  std::string method = "GET";
  std::string path = "/api/v1/status";
  json status = co_await api(method, path);
  // Only "running" counts, and is_sleeping() accepts only "stopped", so in any other state both
  // answer false.
  co_return text_at(status, "miner_state").value_or("") == "running";
}

awaitable<bool> VnishHandle::is_sleeping() {
  std::string method = "GET";
  std::string path = "/api/v1/status";
  json status = co_await api(method, path);
  co_return text_at(status, "miner_state").value_or("") == "stopped";
}

awaitable<void> VnishHandle::stop_mining() {
  std::string method = "POST";
  std::string path = "/api/v1/mining/stop";
  co_await api(method, path);
}

awaitable<void> VnishHandle::resume_mining() {
  std::string method = "POST";
  std::string path = "/api/v1/mining/start";
  co_await api(method, path);
}

awaitable<void> VnishHandle::reboot() {
  std::string method = "POST";
  std::string path = "/api/v1/system/reboot";
  co_await api(method, path);
}

awaitable<void> VnishHandle::fault_light(bool on) {
  std::string get = "GET";
  std::string status_path = "/api/v1/status";
  const JsonDocument status(co_await api(get, status_path));
  if (truth_at(status.root(), "find_miner") == on) co_return;
  std::string post = "POST";
  std::string toggle_path = "/api/v1/find-miner";
  const json reply = co_await api(post, toggle_path);
  if (truth_at(JsonDocument(reply).root(), "on") != on)
    throw MinerApiError(ip_ + ": find-miner did not switch the light " + (on ? "on" : "off") +
                        ": " + reply.dump());
}

std::unique_ptr<MinerHandle> make_vnish(std::string ip, AccessOptions options,
                                        std::string version) {
  return std::make_unique<VnishHandle>(std::move(ip), std::move(options), std::move(version));
}

}  // namespace velkor::miners
