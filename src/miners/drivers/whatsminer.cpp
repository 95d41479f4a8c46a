#include "miners/drivers/whatsminer.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/generic_cgminer.h"
#include "miners/drivers/whatsminer_crypto.h"
#include "miners/kept_rpc.h"

namespace velkor::miners {

using nlohmann::json;

namespace {

// "'20220419.22.REL'" → "20220419.22.REL": btminer quotes its version.
std::optional<std::string> unquoted(std::optional<std::string> text) {
  if (!text) return text;
  auto begin = text->find_first_not_of("' ");
  // Text made only of quotes and spaces counts as no version, which lets whatsminer_reading fall
  // back to the status reply.
  if (begin == std::string::npos) return std::nullopt;
  auto end = text->find_last_not_of("' ");
  return text->substr(begin, end - begin + 1);
}

// A code written as text or as a number, as text.
std::optional<std::string> code_text(JsonView value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (auto v = integer_of(value)) return std::to_string(*v);
  return std::nullopt;
}

// The devdetails entry of the board at `position`, by "ID" when both carry
// one.
JsonView detail_for(JsonView details, JsonView dev, std::size_t position) {
  if (auto id = integer_at(dev, "ID"))
    for (const auto& d : details)
      if (integer_at(d, "ID") == id) return d;
  return details[position];
}

template <class Json>
bool btminer_off(const Json& status_reply) {
  if (!status_reply.is_object()) return false;
  auto msg = status_reply.find("Msg");
  if (msg == status_reply.end() || !msg->is_object()) return false;
  auto off = msg->find("btmineroff");
  if (off == msg->end()) return false;
  if (off->is_boolean()) return off->template get<bool>();
  return off->is_string() && text_of(*off) == "true";
}

}  // namespace

void check_whatsminer_status(const json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("STATUS");
    if (it != reply.end() && it->is_string()) {
      // btminer's bare letter is settled here: E and F throw with the reply's own Msg and Code.
      const std::string& letter = it->get_ref<const std::string&>();
      if (letter == "E" || letter == "F") {
        std::optional<int> code;
        if (auto c = integer_at(reply, "Code")) code = static_cast<int>(*c);
        throw MinerApiError(text_at(reply, "Msg").value_or("command refused"), code);
      }
      // Any other letter is accepted at this point; check_status sees only replies whose STATUS is
      // absent or not a string.
      return;
    }
  }
  check_status(reply);
}

// Unencrypted path for the read reports. Control commands don't use it, because privileged must
// look at the refusal code before deciding whether to throw or try again.
awaitable<json> whatsminer_command(const RpcTarget& target, const std::string& cmd) {
  json request = {{"cmd", cmd}};
  json reply = co_await rpc_request(target, request);
  check_whatsminer_status(reply);
  co_return reply;
}

namespace {

// Whether check_whatsminer_status would refuse the reply simdjson has read.
bool whatsminer_refuses(simdjson::dom::element reply) {
  if (auto status = last_member(reply, "STATUS")) {
    std::string_view letter;
    if (!status->get_string().get(letter)) return letter == "E" || letter == "F";
  }
  return status_refuses(reply);
}

// whatsminer_command for the reading: the reply kept as text in `into`.
awaitable<void> whatsminer_command_into(const RpcTarget& target, const char* cmd, KeptJson& into) {
  json request = {{"cmd", cmd}};
  into = co_await rpc_request_kept(target, request, whatsminer_refuses, check_whatsminer_status);
}

}  // namespace

MinerReading whatsminer_reading(const WhatsminerReplyViews& replies) {
  const JsonView summary = section_first(replies.summary, "SUMMARY");
  const JsonView details = section_list(replies.devdetails, "DEVDETAILS");

  MinerReading r;
  r.make = "Whatsminer";
  r.firmware = "Stock";
  r.algo = "SHA256";
  r.model = model_alone(text_at(section_first(replies.devdetails, "DEVDETAILS"), "Model"));
  if (auto mac = text_at(summary, "MAC")) r.mac = normalize_mac(*mac);
  r.fw_ver = unquoted(text_at(summary, "Firmware Version"));
  if (!r.fw_ver && replies.status.is_object() && replies.status.contains("Msg"))
    r.fw_ver = unquoted(text_at(replies.status["Msg"], "Firmware Version"));
  r.uptime = integer_at(summary, "Uptime");
  if (!r.uptime) r.uptime = integer_at(summary, "Elapsed");
  r.hashrate = summary_hashrate(summary);
  if (auto factory = number_at(summary, "Factory GHS")) r.expected_hashrate = *factory * 1e9;
  r.wattage = integer_at(summary, "Power");
  r.wattage_limit = integer_at(summary, "Power Limit");
  if (auto psu = integer_at(summary, "Power Fanspeed")) r.fan_psu = *psu;
  for (const char* key : {"Fan Speed In", "Fan Speed Out"})
    if (summary.is_object() && summary.contains(key))
      r.fans.push_back({integer_at(summary, key), {}});
  r.env_temp = integer_at(summary, "Env Temp");

  // The miner's own fault list: "Error Code Count" entries "Error Code <n>",
  // n from 0, in the order of n. Found among the members the reply has, not
  // by trying every n below the count, which may be any number.
  const std::int64_t count = integer_at(summary, "Error Code Count").value_or(0);
  if (summary.is_object() && count > 0) {
    constexpr std::string_view kPrefix = "Error Code ";
    std::vector<std::pair<std::int64_t, std::string>> listed;
    for (const auto& [key, value] : summary.items()) {
      if (!key.starts_with(kPrefix)) continue;
      const std::string_view digits = std::string_view(key).substr(kPrefix.size());
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Only the key std::to_string(n) writes: digits alone, no leading zero.
      if (ec != std::errc() || end != digits.data() + digits.size() || n < 0 || n >= count ||
          std::to_string(n) != digits)
        continue;
      if (auto code = code_text(value)) listed.emplace_back(n, std::move(*code));
    }
    std::sort(listed.begin(), listed.end());
    for (auto& [n, code] : listed) r.errors.push_back({"Whatsminer error code " + code, code});
  }

  const JsonView devs = section_list(replies.edevs, "DEVS");
  std::int64_t expected_total = 0;
  std::size_t i = 0;
  for (const JsonView dev : devs) {
    const JsonView detail = detail_for(details, dev, i);
    BoardFigure b;
    b.slot = integer_at(dev, "Slot").value_or(static_cast<std::int64_t>(i));
    if (auto mhs = number_at(dev, "MHS 5s"))
      b.hashrate = *mhs * 1e6;
    else if (auto av = number_at(dev, "MHS av"))
      b.hashrate = *av * 1e6;
    b.temp = integer_at(dev, "Temperature");
    b.chip_temp = integer_at(dev, "Chip Temp Max");
    b.chips = integer_at(dev, "Effective Chips");
    // Chip counts differ between hardware revisions of one model, so only
    // the unit's own figure is trusted.
    b.expected_chips = integer_at(detail, "Chips").value_or(0);
    expected_total += b.expected_chips;
    b.serial_number = text_at(dev, "PCB SN");
    if (auto status = text_at(dev, "Status"))
      b.active = *status == "Alive" && b.hashrate.value_or(0) > 0;
    r.hashboards.push_back(std::move(b));
    ++i;
  }
  if (expected_total > 0) r.expected_chips = expected_total;
  r.pools = pool_figures(replies.pools);

  if (replies.status.is_object()) r.is_sleep = btminer_off(replies.status);
  r.is_mining = !r.is_sleep.value_or(false) && r.hashrate.value_or(0) > 0;
  return r;
}

MinerReading whatsminer_reading(const WhatsminerReplies& replies) {
  TreeDocuments read;
  WhatsminerReplyViews views;
  views.summary = read(replies.summary);
  views.pools = read(replies.pools);
  views.edevs = read(replies.edevs);
  views.devdetails = read(replies.devdetails);
  views.status = read(replies.status);
  return whatsminer_reading(views);
}

awaitable<BoxedReading> WhatsminerHandle::read() {
  // Replies are held as texts until the last is in.
  KeptJson summary, pools, edevs, devdetails, status;
  RpcTarget target = rpc();
  auto ask = [&](const char* cmd, KeptJson& into) -> std::function<awaitable<void>()> {
    return [&target, cmd, &into] { return whatsminer_command_into(target, cmd, into); };
  };
  std::vector<std::function<awaitable<void>()>> tasks{
      ask("summary", summary), ask("pools", pools), ask("edevs", edevs),
      ask("devdetails", devdetails), ask("status", status)};
  co_await run_all(std::move(tasks));
  // From here to the reading nothing waits: the documents live only while
  // the reading is built.
  const JsonDocument summary_reply = summary.take_document(), pools_reply = pools.take_document(),
                     edevs_reply = edevs.take_document(),
                     devdetails_reply = devdetails.take_document(),
                     status_reply = status.take_document();
  WhatsminerReplyViews replies;
  replies.summary = summary_reply.root();
  replies.pools = pools_reply.root();
  replies.edevs = edevs_reply.root();
  replies.devdetails = devdetails_reply.root();
  replies.status = status_reply.root();
  co_return finished_reading(whatsminer_reading(replies), ip_);
}

// Needs only the status report, so it costs one connection; a refusal arrives as MinerApiError
// from whatsminer_command.
awaitable<bool> WhatsminerHandle::is_sleeping() {
  RpcTarget target = rpc();
  const std::string command = "status";
  json status = co_await whatsminer_command(target, command);
  co_return btminer_off(status);
}

// Asks for status and summary concurrently. The local variables are captured by reference, so they
// are read only after run_all has been awaited.
awaitable<bool> WhatsminerHandle::is_mining() {
  RpcTarget target = rpc();
  json status, summary;
  std::function<awaitable<void>()> ask_status = [&]() -> awaitable<void> {
    const std::string command = "status";
    status = co_await whatsminer_command(target, command);
  };
  std::function<awaitable<void>()> ask_summary = [&]() -> awaitable<void> {
    const std::string command = "summary";
    summary = co_await whatsminer_command(target, command);
  };
  std::vector<std::function<awaitable<void>()>> tasks{ask_status, ask_summary};
  co_await run_all(std::move(tasks));
  // The off flag decides first: a unit that reports itself off is not mining whatever hashrate its
  // summary shows. Otherwise a missing hashrate counts as 0.
  if (btminer_off(status)) co_return false;
  co_return summary_hashrate(section_first(summary, "SUMMARY")).value_or(0) > 0;
}

std::optional<WhatsminerToken> whatsminer_token(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto msg = reply.find("Msg");
  if (msg == reply.end() || !msg->is_object()) return std::nullopt;
  WhatsminerToken t;
  auto time = msg->find("time");
  // The time may come as a number or as text. Both become text, because the signature is built
  // from its last four characters.
  if (time != msg->end() && time->is_number_integer())
    t.time = std::to_string(time->get<std::int64_t>());
  else
    t.time = text_at(*msg, "time").value_or("");
  t.salt = text_at(*msg, "salt").value_or("");
  t.newsalt = text_at(*msg, "newsalt").value_or("");
  // Key and signature need all three values, so one empty value makes the whole token unusable and
  // privileged throws.
  if (t.time.empty() || t.salt.empty() || t.newsalt.empty()) return std::nullopt;
  return t;
}

// Takes the command by value because the signature is added to it before encryption. The salt
// yields the key; the time and newsalt yield the signature. The same key is needed to open the
// unit's answer.
json whatsminer_envelope(json command, const WhatsminerToken& token, const std::string& password) {
  std::string key = whatsminer_key(password, token.salt);
  command["token"] = whatsminer_sign(key, token.time, token.newsalt);
  return json{{"enc", 1}, {"data", whatsminer_encrypt(key, command.dump())}};
}

// Puts the unit's ip in front and the code, when there is one, behind, as in "command refused: no
// reason (code 14)". The code also travels in the exception for callers that branch on it.
MinerApiError WhatsminerHandle::refusal(const char* text, std::optional<int> code) const {
  std::string what = ip_ + ": Whatsminer: " + text;
  if (code) what += " (code " + std::to_string(*code) + ")";
  return MinerApiError(what, code);
}

namespace {

// Letter and code of a btminer answer (STATUS as a letter or a list).
std::pair<std::string, std::optional<int>> answer_status(const json& reply) {
  // Reports the status without throwing, unlike check_whatsminer_status, so privileged can choose
  // by code. A list is judged by its first entry. An unrecognised shape gives an empty letter,
  // which the caller does not count as a refusal.
  std::string letter;
  std::optional<int> code;
  if (!reply.is_object()) return {letter, code};
  auto it = reply.find("STATUS");
  if (it != reply.end() && it->is_string()) {
    letter = it->get<std::string>();
    if (auto c = integer_at(reply, "Code")) code = static_cast<int>(*c);
  } else if (it != reply.end() && it->is_array() && !it->empty()) {
    letter = text_at((*it)[0], "STATUS").value_or("");
    if (auto c = integer_at((*it)[0], "Code")) code = static_cast<int>(*c);
  }
  return {letter, code};
}

}  // namespace

awaitable<json> WhatsminerHandle::privileged(json command) {
  const RpcTarget target = rpc();
  const std::string password = password_or(kWhatsminerDefaultPassword);
  for (int attempt = 0;; ++attempt) {
    json ask = {{"cmd", "get_token"}};
    json token_reply = co_await rpc_request(target, ask);
    auto [token_letter, token_code] = answer_status(token_reply);
    if (token_letter == "E" || token_letter == "F") {
      if (token_code == 45) throw refusal(kWhatsminerWritesOff, token_code);
      throw refusal(
          ("get_token refused: " + text_at(token_reply, "Msg").value_or("no reason")).c_str(),
          token_code);
    }
    auto token = whatsminer_token(token_reply);
    if (!token) throw refusal("get_token gave no time, salt and newsalt", token_code);

    std::string key = whatsminer_key(password, token->salt);
    json envelope = whatsminer_envelope(command, *token, password);
    json reply = co_await rpc_request(target, envelope);
    if (reply.is_object() && reply.contains("enc") && reply["enc"].is_string()) {
      auto plain = whatsminer_decrypt(key, reply["enc"].get<std::string>());
      json opened = plain ? parse_json_text(*plain) : json(nullptr);
      if (!plain || opened.is_discarded())
        throw refusal("the unit's encrypted answer could not be read", std::nullopt);
      reply = std::move(opened);
    }
    auto [letter, code] = answer_status(reply);
    if (letter != "E" && letter != "F") co_return reply;
    // 23 (invalid JSON) and 137 (base64) to a well-formed command mean the
    // unit decrypted it into noise: its key, from the password, differs.
    if (code == 23 || code == 137) throw refusal(kWhatsminerWrongPassword, code);
    if (code == 45) throw refusal(kWhatsminerWritesOff, code);
    if (code == 135 || code == 136) {
      if (attempt == 0) continue;
      throw refusal(kWhatsminerTokenExpired, code);
    }
    throw refusal(("command refused: " + text_at(reply, "Msg").value_or("no reason")).c_str(),
                  code);
  }
}

awaitable<void> WhatsminerHandle::stop_mining() {
  json command = {{"cmd", "power_off"}, {"respbefore", "true"}};
  // The answer is dropped because privileged has already thrown if the unit refused.
  co_await privileged(std::move(command));
}

awaitable<void> WhatsminerHandle::resume_mining() {
  json command = {{"cmd", "power_on"}};
  co_await privileged(std::move(command));
}

awaitable<void> WhatsminerHandle::reboot() {
  json command = {{"cmd", "reboot"}};
  co_await privileged(std::move(command));
}

awaitable<void> WhatsminerHandle::fault_light(bool on) {
  // On: the red light flashing; off: the light back under the unit's own
  // control.
  json command = on ? json{{"cmd", "set_led"},
                           {"color", "red"},
                           {"period", 1000},
                           {"duration", 500},
                           {"start", 0}}
                    : json{{"cmd", "set_led"}, {"param", "auto"}};
  co_await privileged(std::move(command));
}

std::unique_ptr<MinerHandle> make_whatsminer(std::string ip, AccessOptions options) {
  return std::make_unique<WhatsminerHandle>(std::move(ip), std::move(options));
}

}  // namespace velkor::miners
