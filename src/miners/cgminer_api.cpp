#include "miners/cgminer_api.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "core/descriptors.h"
#include "core/json_text.h"
#include "miners/hedge.h"
#include "miners/kept_rpc.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

std::string where(const RpcTarget& t) {
  return t.host + ":" + std::to_string(t.port);
}

// A reply without the NUL bytes and line ends after it.
std::string_view stripped(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\0' || raw.back() == '\n' || raw.back() == '\r'))
    raw.remove_suffix(1);
  return raw;
}

}  // namespace

json parse_rpc_reply(std::string_view raw) {
  raw = stripped(raw);
  if (nests_past(raw, kDeepestReply))
    throw MinerApiError("unreadable reply: " + std::string(raw.substr(0, 80)));
  json parsed = parse_json_text(raw);
  if (parsed.is_discarded()) {
    std::string repaired;
    repaired.reserve(raw.size() + 8);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      repaired.push_back(raw[i]);
      if (raw[i] == '}' && i + 1 < raw.size() && raw[i + 1] == '{') repaired.push_back(',');
    }
    parsed = parse_json_text(repaired);
  }
  if (parsed.is_discarded() || !parsed.is_object())
    throw MinerApiError("unreadable reply: " + std::string(raw.substr(0, 80)));
  return parsed;
}

void check_status(const json& envelope) {
  // An envelope without STATUS passes, as does one whose STATUS is not an object. Of a list only
  // the first entry is judged.
  auto it = envelope.find("STATUS");
  if (it == envelope.end()) return;
  const json& status = it->is_array() && !it->empty() ? (*it)[0] : *it;
  if (!status.is_object()) return;
  // Members of another kind than firmware writes are read as absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto member = status.find(key);
    if (member == status.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  };
  std::string letter = text("STATUS").value_or("");
  if (letter != "E" && letter != "F") return;
  std::optional<int> code;
  if (auto c = status.find("Code"); c != status.end() && c->is_number_integer())
    code = c->get<int>();
  throw MinerApiError(text("Msg").value_or("command refused"), code);
}

awaitable<void> connect_to(tcp::socket& socket, const std::string& host, std::uint16_t port) {
  boost::system::error_code not_address;
  // Parsing doubles as the test for a literal address: an error here only means that host is a
  // name, so it is not reported.
  const auto address = asio::ip::make_address(host, not_address);
  if (!not_address) {
    co_await socket.async_connect(tcp::endpoint(address, port), use_awaitable);
    co_return;
  }
  tcp::resolver resolver(socket.get_executor());
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), use_awaitable);
  co_await asio::async_connect(socket, endpoints, use_awaitable);
}

SocketDeadline::SocketDeadline(const std::shared_ptr<tcp::socket>& socket,
                               std::chrono::milliseconds limit)
    : timer_(socket->get_executor()) {
  timer_.expires_after(limit);
  timer_.async_wait([socket, passed = passed_](boost::system::error_code ec) {
    if (ec) return;
    *passed = true;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
}

namespace {

awaitable<std::string> rpc_ask(const RpcTarget& target, std::string text, bool hedged);

// A second ask owns its target: it may outlive the first.
awaitable<std::string> rpc_ask_owned(RpcTarget target, std::string text) {
  co_return co_await rpc_ask(target, std::move(text), false);
}

// One ask of a request's text on a fresh connection; `hedged`, it is asked
// once more beside it when slow (Hedge), within the same time limit.
awaitable<std::string> rpc_ask(const RpcTarget& target, std::string text, bool hedged) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  SocketDeadline deadline(socket, target.timeout);
  std::optional<Hedge<std::string>> hedge;
  if (hedged) {
    hedge.emplace(executor, target.hedge_after,
                  [&target, &text] { return rpc_ask_owned(second_ask_target(target), text); });
    hedge->watch(socket);
  }
  auto no_answer = [&] {
    return MinerUnreachableError(where(target) + ": no answer within " +
                                 std::to_string(target.timeout.count()) + " ms");
  };

  std::string reply;
  boost::system::error_code ec;
  std::exception_ptr failure;
  try {
    co_await connect_to(*socket, target.host, target.port);
    co_await asio::async_write(*socket, asio::buffer(text), use_awaitable);
    if (!hedge) std::string().swap(text);
    co_await asio::async_read(*socket, asio::dynamic_buffer(reply, target.max_reply),
                              asio::redirect_error(use_awaitable, ec));
  } catch (const boost::system::system_error& e) {
    deadline.cancel();
    descriptors::note(e.code());
    failure = std::make_exception_ptr(
        deadline.passed() ? no_answer()
                          : MinerUnreachableError(where(target) + ": " + e.code().message()));
  }
  if (!failure) {
    deadline.cancel();
    if (deadline.passed())
      failure = std::make_exception_ptr(no_answer());
    else if (reply.size() >= target.max_reply)
      failure = std::make_exception_ptr(MinerApiError(where(target) + ": reply larger than " +
                                                      std::to_string(target.max_reply) +
                                                      " bytes"));
    else if (ec && ec != asio::error::eof)
      failure = std::make_exception_ptr(MinerApiError(where(target) + ": " + ec.message()));
  }
  if (failure && hedge) {
    if (auto second = co_await hedge->second_answer()) co_return std::move(*second);
  }
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

bool is_report_command(std::string_view name) {
  // cgminer's and its forks' reports, and Whatsminer's reads.
  static constexpr std::string_view kReports[] = {
      "version", "summary", "pools",       "stats",       "estats",         "devs",
      "edevs",   "config",  "devdetails",  "temps",       "fans",           "tunerstatus",
      "coin",    "status",  "get_version", "get_psu",     "get_miner_info"};
  return std::find(std::begin(kReports), std::end(kReports), name) != std::end(kReports);
}

}  // namespace

bool is_plain_read(const json& request) {
  if (!request.is_object() || request.size() != 1) return false;
  auto it = request.find("command");
  if (it == request.end()) it = request.find("cmd");
  if (it == request.end() || !it->is_string()) return false;
  std::string_view commands = it->get_ref<const std::string&>();
  for (;;) {
    const auto plus = commands.find('+');
    if (!is_report_command(commands.substr(0, plus))) return false;
    if (plus == std::string_view::npos) return true;
    commands.remove_prefix(plus + 1);
  }
}

awaitable<std::string> rpc_exchange(const RpcTarget& target, const json& request) {
  const bool hedged = hedges_within(target) && is_plain_read(request);
  return rpc_ask(target, request.dump(), hedged);
}

bool status_refuses(simdjson::dom::element envelope) {
  auto found = last_member(envelope, "STATUS");
  if (!found) return false;
  simdjson::dom::element status = *found;
  simdjson::dom::array list;
  if (!found->get_array().get(list) && list.size() > 0) status = *list.begin();
  auto letter = last_member(status, "STATUS");
  std::string_view text;
  if (!letter || letter->get_string().get(text)) return false;
  return text == "E" || text == "F";
}

std::string_view rpc_reply_text(std::string_view raw) {
  return stripped(raw);
}

KeptJson kept_rpc_reply(std::string_view raw, bool (*refuses)(simdjson::dom::element),
                        void (*check)(const json&)) {
  std::string_view text = stripped(raw);
  if (auto root = json_text_reading(text); root && root->is_object() && !refuses(*root))
    return KeptJson::of_read_text(text);
  json reply = parse_rpc_reply(raw);
  check(reply);
  return KeptJson::of_tree(std::move(reply));
}

awaitable<KeptJson> rpc_request_kept(const RpcTarget& target, const json& request,
                                     bool (*refuses)(simdjson::dom::element),
                                     void (*check)(const json&)) {
  const std::string raw = co_await rpc_exchange(target, request);
  co_return kept_rpc_reply(raw, refuses, check);
}

awaitable<KeptJson> rpc_command_kept(const RpcTarget& target, const std::string& command) {
  json request = {{"command", command}};
  co_return co_await rpc_request_kept(target, request, status_refuses, check_status);
}

KeptJson KeptJson::of_read_text(std::string_view text) {
  KeptJson kept;
  kept.text_.assign(text);  // exactly its size: the read buffer had room to spare
  return kept;
}

KeptJson KeptJson::of_tree(json tree) {
  KeptJson kept;
  kept.tree_ = std::move(tree);
  return kept;
}

std::optional<KeptJson> KeptJson::of_text(std::string_view text) {
  if (json_text_reading(text)) return of_read_text(text);
  // Deeper than a reading may walk down: unreadable (simdjson refuses it
  // above, and nlohmann would not).
  if (nests_past(text, kDeepestReply)) return std::nullopt;
  json tree = parse_json_text(text);
  if (tree.is_discarded()) return std::nullopt;
  return of_tree(std::move(tree));
}

json KeptJson::take() {
  if (text_.empty()) return std::move(tree_);
  json tree = parse_json_text(text_);
  std::string().swap(text_);
  // Read once already; only a fault could make it unreadable now.
  if (tree.is_discarded()) throw MinerApiError("unreadable reply");
  return tree;
}

JsonDocument KeptJson::take_document() {
  if (text_.empty()) {
    auto document = JsonDocument::of_tree(tree_);
    tree_ = json();
    if (!document) throw MinerApiError("unreadable reply");
    return std::move(*document);
  }
  auto document = JsonDocument::of_text(text_);
  std::string().swap(text_);
  // Read once already; only a fault could make it unreadable now.
  if (!document) throw MinerApiError("unreadable reply");
  return std::move(*document);
}

std::string KeptJson::take_text() {
  if (text_.empty()) {
    std::string dump = tree_.is_null()
                           ? std::string()
                           : tree_.dump(-1, ' ', false, json::error_handler_t::replace);
    tree_ = json();
    return dump;
  }
  std::string text;
  text.swap(text_);
  return text;
}

JsonView KeptReports::Sections::operator[](const std::string& command) const {
  for (const auto& [c, envelope] : envelopes_)
    if (c == command) return envelope;
  return JsonView();
}

std::map<std::string, JsonView> KeptReports::Sections::by_command() const {
  return std::map<std::string, JsonView>(envelopes_.begin(), envelopes_.end());
}

KeptReports::Sections KeptReports::take_sections() {
  Sections sections;
  if (joined_) {
    const JsonView reply = sections.documents_.emplace_back(joined_->take_document()).root();
    for (const auto& c : commands_) sections.envelopes_.emplace_back(c, reply[c][0]);
    return sections;
  }
  sections.documents_.reserve(each_.size());
  for (auto& [c, kept] : each_) {
    const JsonDocument& document = sections.documents_.emplace_back(kept.take_document());
    sections.envelopes_.emplace_back(c, document.root());
  }
  return sections;
}

std::map<std::string, json> KeptReports::take() {
  std::map<std::string, json> sections;
  if (joined_) {
    json reply = joined_->take();
    for (const auto& c : commands_) sections[c] = std::move(reply[c][0]);
    return sections;
  }
  for (auto& [c, kept] : each_) sections[c] = kept.take();
  return sections;
}

awaitable<json> rpc_request(const RpcTarget& target, const json& request) {
  co_return parse_rpc_reply(co_await rpc_exchange(target, request));
}

awaitable<json> rpc_command(const RpcTarget& target, const std::string& command,
                            std::optional<std::string> parameter) {
  json request = {{"command", command}};
  if (parameter) request["parameter"] = *parameter;
  json reply = co_await rpc_request(target, request);
  check_status(reply);
  co_return reply;
}

namespace {

std::string joined_command(const std::vector<std::string>& commands) {
  std::string joined;
  for (const auto& c : commands) joined += (joined.empty() ? "" : "+") + c;
  return joined;
}

// The checked sections of a joined reply's tree; none when the miner
// refused the join (a section missing, or not a list with an envelope).
// One command's reply may also be its envelope alone.
std::optional<std::map<std::string, json>> joined_sections(json reply,
                                                           const std::vector<std::string>& commands) {
  bool all_present = true;
  for (const auto& c : commands) {
    auto it = reply.find(c);
    if (it == reply.end() || !it->is_array() || it->empty()) {
      all_present = false;
      break;
    }
  }
  if (!all_present && commands.size() != 1) return std::nullopt;
  std::map<std::string, json> sections;
  for (const auto& c : commands) {
    json envelope = commands.size() == 1 && !reply.contains(c) ? std::move(reply)
                                                                : std::move(reply[c][0]);
    check_status(envelope);
    sections[c] = std::move(envelope);
  }
  return sections;
}

// The join was refused: each command on its own connection, all at once,
// every answer waited for.
awaitable<std::map<std::string, KeptJson>> ask_each(const RpcTarget& target,
                                                    const std::vector<std::string>& commands) {
  auto executor = co_await asio::this_coro::executor;
  struct Shared {
    std::map<std::string, KeptJson> results;
    std::exception_ptr failure;
    std::size_t pending;
    asio::steady_timer done;
  };
  auto shared =
      std::make_shared<Shared>(Shared{{}, nullptr, commands.size(), asio::steady_timer(executor)});
  shared->done.expires_at(asio::steady_timer::time_point::max());
  for (const auto& c : commands) {
    asio::co_spawn(
        executor,
        [target, c, shared]() -> awaitable<void> {
          try {
            shared->results[c] = co_await rpc_command_kept(target, c);
          } catch (...) {
            if (!shared->failure) shared->failure = std::current_exception();
          }
          if (--shared->pending == 0) shared->done.cancel();
        },
        asio::detached);
  }
  boost::system::error_code ec;
  while (shared->pending > 0)
    co_await shared->done.async_wait(asio::redirect_error(use_awaitable, ec));
  if (shared->failure) std::rethrow_exception(shared->failure);
  co_return std::move(shared->results);
}

}  // namespace

awaitable<std::map<std::string, json>> rpc_reports(const RpcTarget& target,
                                                   std::vector<std::string> commands) {
  // Read at once: one scan of the reply, no kept text.
  json request = {{"command", joined_command(commands)}};
  if (auto sections = joined_sections(co_await rpc_request(target, request), commands))
    co_return std::move(*sections);
  std::map<std::string, json> sections;
  for (auto& [c, kept] : co_await ask_each(target, commands)) sections[c] = kept.take();
  co_return sections;
}

awaitable<KeptReports> rpc_reports_kept(const RpcTarget& target,
                                        std::vector<std::string> commands) {
  KeptReports kept;
  json request = {{"command", joined_command(commands)}};
  std::string raw = co_await rpc_exchange(target, request);
  std::string_view text = stripped(raw);

  // A reply simdjson reads, joined and refusing nothing, is kept as its
  // text. Anything else (a text only nlohmann reads, a refusal, whose code
  // and text the tree gives, one command's reply) is judged on its tree;
  // a refused join is asked again command by command.
  auto root = json_text_reading(text);
  if (root && root->is_object() && commands.size() > 1) {
    bool all_present = true, refused = false;
    for (const auto& c : commands) {
      auto section = last_member(*root, c);
      simdjson::dom::array list;
      if (!section || section->get_array().get(list) || list.size() == 0) {
        all_present = false;
        break;
      }
      refused = refused || status_refuses(*list.begin());
    }
    if (all_present && !refused) {
      kept.commands_ = std::move(commands);
      kept.joined_ = KeptJson::of_read_text(text);
      co_return kept;
    }
    if (!all_present) {
      kept.each_ = co_await ask_each(target, commands);
      co_return kept;
    }
  }
  if (auto sections = joined_sections(parse_rpc_reply(raw), commands)) {
    for (auto& [c, envelope] : *sections) kept.each_[c] = KeptJson::of_tree(std::move(envelope));
    co_return kept;
  }
  kept.each_ = co_await ask_each(target, commands);
  co_return kept;
}

}  // namespace velkor::miners
