/*
 * Reads Braiins OS miners over two channels at once, the cgminer-style RPC reports and the REST
 * API, and merges both into one MinerReading. REST calls need a login token, which is cached in
 * the handle and in the session_tokens() store, so a later handle for the same miner can start
 * without logging in. A token refused with 401 is replaced by one new login and the call is tried
 * again once. Replies are kept as text while requests are in flight and become documents, then
 * views, only when the reading is built. Pause and resume try RPC first and turn to REST when RPC
 * lacks write access.
 */
#include "miners/drivers/braiins.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include "core/json_text.h"
#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/generic_cgminer.h"
#include "miners/session_tokens.h"

namespace velkor::miners {

using nlohmann::json;

namespace {

// Each name here is also a section that braiins_reading looks up, so a name removed from this list
// leaves its fields unset there.
const std::vector<std::string> kReports = {"summary", "pools", "devs",       "devdetails",
                                           "temps",   "fans",  "tunerstatus"};
constexpr const char* kPaused = "MINER_STATUS_PAUSED";

// The entry of `list` describing the board `dev` at `position`: by "ID"
// when the list carries IDs, else by position.
JsonView entry_for(JsonView list, JsonView dev, std::size_t position) {
  // A single entry with an "ID" switches the whole list to matching by ID.
  bool has_ids = std::any_of(list.begin(), list.end(),
                             [](const JsonView& e) { return e.is_object() && e.contains("ID"); });
  if (has_ids) {
    // With IDs in use, a board without one or without a match gets an empty view instead of the
    // entry at its position, which could describe another board.
    auto id = integer_at(dev, "ID");
    if (!id) return JsonView();
    for (const auto& e : list)
      if (integer_at(e, "ID") == id) return e;
    return JsonView();
  }
  return list[position];
}

}  // namespace

// Reduces the model to a bare lowercase name and compares it whole: "Antminer S19j Pro (x)"
// becomes "s19j pro" and finds its entry. Any extra suffix outside the brackets, as in "S19 Pro+",
// gives null instead of a near match.
std::optional<AntminerLayout> antminer_layout(std::string_view model) {
  struct Known {
    const char* name;
    AntminerLayout layout;
  };
  // Names must be lowercase and without "antminer ", the form the lookup below produces; any other
  // spelling would never match.
  static const Known kKnown[] = {
      {"s9", {3, 63, 2}},        {"s19", {3, 76, 4}},     {"s19 pro", {3, 114, 4}},
      {"s19j pro", {3, 126, 4}}, {"s19 xp", {3, 110, 4}}, {"s21", {3, 108, 4}},
  };
  std::string name = lower(model);
  // The bracket is cut before the blanks are trimmed, since the cut leaves the blank that stood in
  // front of it.
  if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  // Works only after the leading blanks are gone, because the prefix is tested at position 0.
  if (name.rfind("antminer ", 0) == 0) name.erase(0, 9);
  for (const auto& k : kKnown)
    if (name == k.name) return k.layout;
  return std::nullopt;
}

// Needs r.model to be set beforehand, since the known layout is looked up from it. Replaces the
// boards, one per DEVS entry in the same order, and the fans already in `r`.
void add_board_sections(MinerReading& r, JsonView devs, JsonView devdetails, JsonView temps,
                        JsonView fans) {
  auto layout = r.model ? antminer_layout(*r.model) : std::nullopt;
  const JsonView dev_list = section_list(devs, "DEVS");
  const JsonView detail_list = section_list(devdetails, "DEVDETAILS");
  const JsonView temp_list = section_list(temps, "TEMPS");

  double nominal = 0;
  // Tells "no board gave a nominal rate" from a sum of zero, so expected_hashrate stays unset in
  // the first case.
  bool any_nominal = false;
  r.hashboards.clear();
  std::size_t i = 0;
  for (const JsonView dev : dev_list) {
    const JsonView detail = entry_for(detail_list, dev, i);
    const JsonView temp = entry_for(temp_list, dev, i);
    BoardFigure b;
    b.slot = static_cast<std::int64_t>(i);
    // The five-second rate is preferred and the average used only when it is missing. Both are in
    // MH/s, so 31000000 becomes 3.1e13 H/s.
    if (auto mhs = number_at(dev, "MHS 5s"))
      b.hashrate = *mhs * 1e6;
    else if (auto av = number_at(dev, "MHS av"))
      b.hashrate = *av * 1e6;
    // The TEMPS entry comes first; the board's own DEVS temperature fills in when there is none.
    b.temp = integer_at(temp, "Board");
    if (!b.temp) b.temp = integer_at(dev, "Temperature");
    b.chip_temp = integer_at(temp, "Chip");
    b.chips = integer_at(detail, "Chips");
    // For an unknown model the reported chip count also serves as the expected one, or 0 when none
    // is reported.
    if (layout)
      b.expected_chips = layout->chips_per_board;
    else
      b.expected_chips = b.chips.value_or(0);
    b.voltage = number_at(detail, "Voltage");
    // Without a Status field `active` is left as it was. With one, the board must be both "Alive"
    // and hashing.
    if (auto status = text_at(dev, "Status"))
      b.active = *status == "Alive" && b.hashrate.value_or(0) > 0;
    if (auto n = number_at(dev, "Nominal MHS")) {
      nominal += *n;
      any_nominal = true;
    }
    r.hashboards.push_back(std::move(b));
    ++i;
  }
  if (any_nominal) r.expected_hashrate = nominal * 1e6;

  r.fans.clear();
  for (const auto& fan : section_list(fans, "FANS")) r.fans.push_back({integer_at(fan, "RPM"), {}});

  // value_or keeps g++ 12 from a false "maybe uninitialized" on the optional.
  if (const AntminerLayout known = layout.value_or(AntminerLayout{}); layout) {
    // Totals come from the layout, not from the boards that answered, so a missing board still
    // counts: an S19j Pro expects 3 * 126 = 378 chips even with two boards listed.
    r.expected_hashboards = known.boards;
    r.expected_chips = known.boards * known.chips_per_board;
    r.expected_fans = known.fans;
  } else {
    // Unknown model: the sum over the listed boards stands in, and a sum of 0 leaves the field
    // unset.
    std::int64_t expected = 0;
    for (const auto& b : r.hashboards) expected += b.expected_chips;
    if (expected > 0) r.expected_chips = expected;
  }
}

// Builds the reading from views alone, without waiting or network access. REST details supply
// identity, host name and pause state; the RPC sections supply hash rate, boards, fans, tuner
// figures and pools.
MinerReading braiins_reading(const BraiinsReplyViews& replies) {
  auto section = [&](const char* name) {
    auto it = replies.rpc.find(name);
    return it == replies.rpc.end() ? JsonView() : it->second;
  };
  // Details that are not an object are swapped for an empty view, so the lookups below find
  // nothing and the RPC fallbacks apply.
  const JsonView details = replies.details.is_object() ? replies.details : JsonView();
  const JsonView identity = details["miner_identity"];
  const JsonView summary = section_first(section("summary"), "SUMMARY");
  const JsonView tuner = section_first(section("tunerstatus"), "TUNERSTATUS");

  MinerReading r;
  r.make = text_at(identity, "brand").value_or("Antminer");
  r.firmware = "Braiins OS";
  r.algo = "SHA256";
  r.model = text_at(identity, "model");
  // The model has to be settled and shortened before add_board_sections runs, as it selects the
  // expected board, chip and fan counts.
  if (!r.model) r.model = text_at(section_first(section("devdetails"), "DEVDETAILS"), "Model");
  r.model = model_alone(r.model);
  if (auto mac = text_at(details, "mac_address")) r.mac = normalize_mac(*mac);
  r.hostname = text_at(details, "hostname");
  if (details.is_object() && details.contains("bos_version"))
    r.fw_ver = text_at(details["bos_version"], "current");
  r.api_ver = text_at(version_element(replies.version), "API");
  r.uptime = integer_at(summary, "Elapsed");
  r.hashrate = summary_hashrate(summary);

  add_board_sections(r, section("devs"), section("devdetails"), section("temps"), section("fans"));
  // The tuner's chain list is indexed like the boards' IDs.
  const JsonView dev_list = section_list(section("devs"), "DEVS");
  const JsonView chains = tuner["TunerChainStatus"];
  if (chains.is_array()) {
    // hashboards[i] and dev_list[i] are the same board, because add_board_sections adds one board
    // per DEVS entry. The chain is then found by ID, or by position when the board has none: a
    // first board with ID 6 takes the chain whose Index is 6. A board without a chain keeps
    // `tuned` untouched.
    for (std::size_t i = 0; i < r.hashboards.size() && i < dev_list.size(); ++i) {
      auto id = integer_at(dev_list[i], "ID").value_or(static_cast<std::int64_t>(i));
      for (const auto& chain : chains)
        if (integer_at(chain, "Index") == id)
          r.hashboards[i].tuned = text_at(chain, "Status").value_or("") == "Stable";
    }
  }
  r.wattage = integer_at(tuner, "ApproximateMinerPowerConsumption");
  r.wattage_limit = integer_at(tuner, "PowerLimit");
  r.pools = pool_figures(section("pools"));

  // is_sleep stays unset when the details carry no status; is_mining then rests on the hash rate
  // alone.
  if (auto status = text_at(details, "status")) r.is_sleep = *status == kPaused;
  r.is_mining = !r.is_sleep.value_or(false) && r.hashrate.value_or(0) > 0;
  // The locate reply is accepted either as a bare boolean or as an object with a boolean
  // "enabled". Any other form leaves the light unknown.
  if (replies.locate.is_boolean())
    r.fault_light = replies.locate.get<bool>();
  else if (replies.locate.is_object() && replies.locate.contains("enabled") &&
           replies.locate["enabled"].is_boolean())
    r.fault_light = replies.locate["enabled"].get<bool>();
  return r;
}

// `read` is a local that lasts until the reading is built, so the views made through it can be
// used for the whole call.
MinerReading braiins_reading(const BraiinsReplies& replies) {
  TreeDocuments read;
  BraiinsReplyViews views;
  views.version = read(replies.version);
  views.rpc = read(replies.rpc);
  views.details = read(replies.details);
  views.locate = read(replies.locate);
  return braiins_reading(views);
}

// The stored token may have expired meanwhile. That is not checked here; the first call refused
// with 401 leads to a new login.
BraiinsHandle::BraiinsHandle(std::string ip, AccessOptions options, std::string version)
    : MinerHandle(std::move(ip), std::move(options)), version_(std::move(version)) {
  token_ = session_tokens().find(session_key());  // the last visit's login
}

// Finding, keeping and dropping a token all go through this key, so they must agree on it. Address
// and web port are part of it, which keeps miners apart.
std::string BraiinsHandle::session_key() const {
  return SessionTokens::key("Braiins OS", ip_, options_.web_port, kBraiinsDefaultPassword);
}

WebTarget BraiinsHandle::web() const {
  return options_.web_target(ip_, options_.request_timeout);
}

// Leaves token_ alone, which token() sets, but stores a new token in session_tokens() for later
// handles. A refusal with 401 or 403 also drops the stored token; other failures throw and leave
// it there.
awaitable<std::string> BraiinsHandle::login() {
  // Braiins OS keeps its factory web credentials; the subnet's password is
  // for other firmware.
  WebRequest request;
  request.method = "POST";
  request.target = "/api/v1/auth/login";
  request.content_type = "application/json";
  request.body = json{{"username", kBraiinsWebUser}, {"password", kBraiinsDefaultPassword}}.dump();
  WebTarget target = web();
  WebReply reply = co_await web_request(target, std::move(request));
  if (reply.status == 401 || reply.status == 403) {
    session_tokens().drop(session_key());
    throw MinerApiError(ip_ + ": Braiins OS refused the login");
  }
  // Integer division keeps the hundreds digit: 204 / 100 is 2 and passes, 302 / 100 is 3 and
  // throws.
  if (reply.status / 100 != 2)
    throw MinerApiError(ip_ + ": Braiins OS login failed with HTTP " +
                        std::to_string(reply.status));
  json body = parse_json_text(reply.body);
  auto token = text_at(body, "token");
  if (!token || token->empty()) throw MinerApiError(ip_ + ": Braiins OS login gave no token");
  session_tokens().keep(session_key(), *token);
  co_return *token;
}

// Logs in only when no token is held. A caller whose token was refused resets token_ first, or it
// would get the same one back.
awaitable<std::string> BraiinsHandle::token() {
  if (!token_) token_ = co_await login();
  co_return *token_;
}

awaitable<json> BraiinsHandle::rest(std::string_view method_text, std::string_view path_text,
                                    std::string_view body_text) {
  co_return (co_await rest_kept(method_text, path_text, body_text)).take();
}

// Sends one request and returns the reply whatever its status, so that callers can react to a 401
// before kept() turns it into an exception.
awaitable<WebReply> BraiinsHandle::ask(const std::string& method, const std::string& path,
                                       const std::string& body, const std::string& used) {
  WebTarget target = web();
  WebRequest request;
  request.method = method;
  request.target = path;
  request.body = body;
  if (!body.empty()) request.content_type = "application/json";
  // The token goes in as it is, with no scheme word such as "Bearer" before it.
  request.headers["Authorization"] = used;
  // Other methods are marked as not repeatable, since a second PUT could carry out an action such
  // as a reboot twice.
  request.may_repeat = method == "GET";  // the API's reads
  co_return co_await web_request(target, std::move(request));
}

// Turns a final reply into kept JSON or an exception. A 2xx reply with a blank body is a success
// and gives an empty KeptJson; a body that is not valid JSON throws.
KeptJson BraiinsHandle::kept(const std::string& method, const std::string& path,
                             const WebReply& reply) const {
  if (reply.status == 401) throw MinerApiError(ip_ + ": Braiins OS refused the login");
  if (reply.status / 100 != 2)
    throw MinerApiError(ip_ + ": Braiins OS answered HTTP " + std::to_string(reply.status) +
                        " to " + method + " " + path);
  if (reply.body.find_first_not_of(" \r\n\t") == std::string::npos) return KeptJson();
  auto text = KeptJson::of_text(reply.body);
  if (!text)
    throw MinerApiError(ip_ + ": Braiins OS sent an unreadable reply to " + method + " " + path);
  return std::move(*text);
}

awaitable<KeptJson> BraiinsHandle::rest_kept(std::string_view method_text,
                                             std::string_view path_text,
                                             std::string_view body_text) {
  // Copied before the first wait, so the later attempts do not depend on the caller's buffers
  // behind the views.
  const std::string method(method_text), path(path_text), body(body_text);
  for (int attempt = 0;; ++attempt) {
    std::string used = co_await token();
    WebReply reply = co_await ask(method, path, body, used);
    // Only the first 401 leads here; a second one falls through to kept() and throws, which bounds
    // the loop at two attempts. token_ is cleared only if it is still the refused one, so a newer
    // token is not thrown away.
    if (reply.status == 401 && attempt == 0) {
      // The token expired (or the miner restarted): one fresh login.
      if (token_ == used) token_.reset();
      continue;
    }
    co_return kept(method, path, reply);
  }
}

// Runs the RPC reports and the two REST pages side by side. The lambdas write into locals of this
// coroutine, which stay in place while it waits in run_all.
awaitable<BoxedReading> BraiinsHandle::read() {
  // Replies are held as texts until the last is in.
  KeptReports rpc_reply;
  KeptJson details_reply, locate_reply;
  RpcTarget target = rpc();
  std::function<awaitable<void>()> reports = [&]() -> awaitable<void> {
    std::vector<std::string> commands = kReports;
    rpc_reply = co_await rpc_reports_kept(target, std::move(commands));
  };
  std::function<awaitable<void>()> web_side = [&]() -> awaitable<void> {
    const std::string get = "GET", details_path = "/api/v1/miner/details",
                      locate_path = "/api/v1/actions/locate", none;
    std::string used = co_await token();
    WebReply details, locate;
    // Both pages under one token; one the miner no longer takes is renewed
    // once for both.
    auto both = [&](bool again) -> awaitable<void> {
      // The first round asks for both pages, the second only for those refused. With details at
      // 200 and locate at 401, only locate is asked again and the details reply is kept.
      std::vector<std::function<awaitable<void>()>> calls;
      if (!again || details.status == 401)
        calls.push_back([&]() -> awaitable<void> {
          details = co_await ask(get, details_path, none, used);
        });
      if (!again || locate.status == 401)
        calls.push_back([&]() -> awaitable<void> {
          locate = co_await ask(get, locate_path, none, used);
        });
      co_await run_all(std::move(calls));
    };
    co_await both(false);
    if (details.status == 401 || locate.status == 401) {
      // The new login happens here, before the pages are asked again, so two refused pages share
      // one login instead of each starting its own.
      if (token_ == used) token_.reset();
      used = co_await token();
      co_await both(true);
    }
    // Checked only after the possible second round, so a page refused twice throws here.
    details_reply = kept(get, details_path, details);
    locate_reply = kept(get, locate_path, locate);
  };
  std::vector<std::function<awaitable<void>()>> tasks{reports, web_side};
  co_await run_all(std::move(tasks));

  // From here to the reading nothing waits: the documents live only while
  // the reading is built.
  const JsonDocument version = reply_document(version_);
  const KeptReports::Sections sections = rpc_reply.take_sections();
  const JsonDocument details = details_reply.take_document(),
                     locate = locate_reply.take_document();
  // These are views into the four documents above, which therefore have to outlive the
  // braiins_reading call.
  BraiinsReplyViews replies;
  replies.version = version.root();
  replies.rpc = sections.by_command();
  replies.details = details.root();
  replies.locate = locate.root();
  BoxedReading r = finished_reading(braiins_reading(replies), ip_);
  // Takes over the brand found in this reading.
  if (r->make) make_ = *r->make;
  co_return r;
}

// A reply without a status counts as not sleeping.
awaitable<bool> BraiinsHandle::is_sleeping() {
  json details = co_await rest("GET", "/api/v1/miner/details");
  co_return text_at(details, "status").value_or("") == kPaused;
}

// Asks both channels at once, because a paused miner is reported as not mining even if `summary`
// still shows a hash rate.
awaitable<bool> BraiinsHandle::is_mining() {
  json summary, details;
  RpcTarget target = rpc();
  std::function<awaitable<void>()> ask_summary = [&]() -> awaitable<void> {
    const std::string command = "summary";
    summary = co_await rpc_command(target, command);
  };
  std::function<awaitable<void>()> ask_details = [&]() -> awaitable<void> {
    details = co_await rest("GET", "/api/v1/miner/details");
  };
  std::vector<std::function<awaitable<void>()>> tasks{ask_summary, ask_details};
  co_await run_all(std::move(tasks));
  bool paused = text_at(details, "status").value_or("") == kPaused;
  co_return !paused && summary_hashrate(section_first(summary, "SUMMARY")).value_or(0) > 0;
}

// `action` serves both as the RPC command and as the last part of the REST path, so it must be
// valid in both. Errors other than code 45 are passed on without trying REST. The REST call stands
// after the handler because C++ does not allow co_await inside a catch block.
awaitable<void> BraiinsHandle::pause_or_resume(const std::string& action) {
  RpcTarget target = rpc();
  try {
    co_await rpc_command(target, action);
    co_return;
  } catch (const MinerApiError& e) {
    // 45: the API on 4028 has no write access here; REST can do it.
    if (e.code() != 45) throw;
  }
  const std::string path = "/api/v1/actions/" + action;
  co_await rest("PUT", path);
}

awaitable<void> BraiinsHandle::stop_mining() {
  const std::string action = "pause";
  co_await pause_or_resume(action);
}

awaitable<void> BraiinsHandle::resume_mining() {
  const std::string action = "resume";
  co_await pause_or_resume(action);
}

awaitable<void> BraiinsHandle::reboot() {
  co_await rest("PUT", "/api/v1/actions/reboot");
}

// The body is a bare JSON true or false, not an object; being non-empty, it makes ask() send the
// JSON content type.
awaitable<void> BraiinsHandle::fault_light(bool on) {
  co_await rest("PUT", "/api/v1/actions/locate", on ? "true" : "false");
}

std::unique_ptr<MinerHandle> make_braiins(std::string ip, AccessOptions options,
                                          std::string version) {
  return std::make_unique<BraiinsHandle>(std::move(ip), std::move(options), std::move(version));
}

}  // namespace velkor::miners
