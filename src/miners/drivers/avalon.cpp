/*
 * Turns the text state an Avalon unit reports into a MinerReading and sends the unit its commands
 * through `ascset`. A reading starts from the "MM ID" text in `estats`, which avalon_words splits
 * into a name-to-value map; small helpers then read numbers out of that map, and avalon_reading
 * combines them with the summary, pools and version replies. The per-board lists are matched by
 * index, so a value's place in its list is its board number. The sleep check uses the same map and
 * the same soft-off test as the full reading.
 */
#include "miners/drivers/avalon.h"

#include <chrono>
#include <cmath>
#include <sstream>
#include <vector>

#include "core/clock.h"
#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/generic_cgminer.h"

namespace velkor::miners {

using nlohmann::json;

namespace {

const std::vector<std::string> kReports = {"summary", "pools", "estats"};

// Any run of whitespace separates words, so extra blanks add no empty entries and a blank text
// gives an empty list.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::optional<double> number_text(const std::string& text) {
  return number_in_text(text);
}

// An unreadable word stays in the list as null instead of being dropped, because callers use the
// index as the board number: "70 x 72" gives 70, null, 72. A missing name gives an empty list.
std::vector<std::optional<double>> numbers(const std::map<std::string, std::string>& words,
                                           const char* name) {
  std::vector<std::optional<double>> out;
  auto it = words.find(name);
  if (it == words.end()) return out;
  for (const auto& w : split_blanks(it->second)) out.push_back(number_text(w));
  return out;
}

// Rounds to the nearest integer, halves away from zero: 71.5 becomes 72.
std::optional<std::int64_t> whole(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(*v));
}

// Only the first number of the value counts. Null when the name is missing, the value is blank or
// its first word is not a number.
std::optional<std::int64_t> word_integer(const std::map<std::string, std::string>& words,
                                         const char* name) {
  auto list = numbers(words, name);
  if (list.empty()) return std::nullopt;
  return whole(list.front());
}

// A readable SoftOFF number decides alone; the status text is searched only without one. With
// neither, the unit counts as awake.
bool soft_off(const std::map<std::string, std::string>& words) {
  if (auto off = word_integer(words, "SoftOFF")) return *off != 0;
  auto it = words.find("SYSTEMSTATU");
  return it != words.end() && it->second.find("In Idle") != std::string::npos;
}

std::string unix_now() {
  auto t = std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch());
  return std::to_string(t.count());
}

}  // namespace

// Finds each '[' and its next ']', then walks back from '[' to a blank, but never before `pos`, so
// a name cannot reach into the previous word. "Fan1[4200] MGHS[30 31]" gives Fan1 = "4200" and
// MGHS = "30 31". A bracket without a name is skipped, and an unclosed one ends the scan with the
// words found so far kept.
std::map<std::string, std::string> avalon_words(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find('[', pos);
    if (open == std::string_view::npos) break;
    auto close = text.find(']', open);
    if (close == std::string_view::npos) break;
    // The name is the run of non-blank characters before '['.
    std::size_t start = open;
    while (start > pos && text[start - 1] != ' ' && text[start - 1] != ']') --start;
    std::string name(text.substr(start, open - start));
    if (!name.empty())
      out.emplace(std::move(name), std::string(text.substr(open + 1, close - open - 1)));
    pos = close + 1;
  }
  return out;
}

// The match is on the key's prefix, so the module number does not matter. Entries whose value is
// not a string are passed over.
template <class Json>
std::string avalon_mm_text(const Json& stats_envelope) {
  for (const auto& element : section_list(stats_envelope, "STATS")) {
    if (!element.is_object()) continue;
    for (const auto& [key, value] : element.items())
      if (key.rfind("MM ID", 0) == 0 && value.is_string()) return std::string(text_of(value));
  }
  return {};
}
// The header only declares the template, so these two instantiations are what other source files
// link against; a further Json type needs its own line here.
template std::string avalon_mm_text<json>(const json&);
template std::string avalon_mm_text<JsonView>(const JsonView&);

// Fields come from the RPC sections first, and several fall back to the "MM ID" words when a
// section lacks them. A missing report acts as an empty view, so its fields stay unset.
MinerReading avalon_reading(const AvalonReplyViews& replies) {
  auto section = [&](const char* name) {
    auto it = replies.rpc.find(name);
    return it == replies.rpc.end() ? JsonView() : it->second;
  };
  const JsonView info = version_element(replies.version);
  const JsonView summary = section_first(section("summary"), "SUMMARY");
  auto words = avalon_words(avalon_mm_text(section("estats")));

  MinerReading r;
  CgminerIdentity id = cgminer_identity(replies.version);
  r.make = "Avalon";
  r.firmware = "Stock";
  r.model = id.model;
  r.algo = "SHA256";
  r.api_ver = text_at(info, "API");
  r.fw_ver = text_at(info, "VERSION");
  if (!r.fw_ver) r.fw_ver = text_at(info, "CGMiner");
  if (auto mac = text_at(info, "MAC")) r.mac = normalize_mac(*mac);
  if (!r.mac && words.count("AMAC")) r.mac = normalize_mac(words["AMAC"]);
  r.uptime = integer_at(summary, "Elapsed");
  if (!r.uptime) r.uptime = word_integer(words, "Elapsed");
  r.hashrate = summary_hashrate(summary);
  // GHSspd is in GH/s and the reading in H/s: 90000 becomes 9e13.
  if (!r.hashrate)
    if (auto ghs = numbers(words, "GHSspd"); !ghs.empty() && ghs[0]) r.hashrate = *ghs[0] * 1e9;
  r.env_temp = word_integer(words, "Temp");
  // PS[...]: the power supply's figures; the last is the unit's draw in W.
  if (auto ps = numbers(words, "PS"); ps.size() > 1) r.wattage = whole(ps.back());
  // Without a Led word the light is unknown, which is kept apart from off.
  r.fault_light =
      words.count("Led") ? std::optional<bool>(word_integer(words, "Led") == 1) : std::nullopt;
  // Worked out once, since it also decides the fan errors, the mining mode and is_mining below.
  const bool asleep = soft_off(words);
  r.is_sleep = asleep;

  // Boards: one figure per MGHS entry.
  auto mghs = numbers(words, "MGHS");
  auto mtmax = numbers(words, "MTmax");
  auto mtavg = numbers(words, "MTavg");
  auto echu = numbers(words, "ECHU");
  // TA is the chip count of the whole unit, shared evenly by integer division: 342 over three
  // boards is 114 each. The empty check keeps the division from dividing by zero.
  std::int64_t total_expected = word_integer(words, "TA").value_or(0);
  std::int64_t per_board =
      mghs.empty() ? 0 : total_expected / static_cast<std::int64_t>(mghs.size());
  // MGHS sets the number of boards. The other lists may be shorter, hence the bounds check before
  // each use; a board beyond their end keeps those fields unset.
  for (std::size_t n = 0; n < mghs.size(); ++n) {
    BoardFigure b;
    b.slot = static_cast<std::int64_t>(n);
    if (mghs[n]) b.hashrate = *mghs[n] * 1e9;
    if (n < mtavg.size()) b.temp = whole(mtavg[n]);
    if (n < mtmax.size()) b.chip_temp = whole(mtmax[n]);
    // Chips that answer have a temperature; a silent one reads 0.
    std::string pvt = "PVT_T" + std::to_string(n);
    if (auto it = words.find(pvt); it != words.end()) {
      std::int64_t alive = 0;
      for (const auto& w : split_blanks(it->second))
        if (number_text(w).value_or(0) > 0) ++alive;
      b.chips = alive;
    }
    b.expected_chips = per_board;
    b.active = b.hashrate.value_or(0) > 0;
    if (b.chip_temp && *b.chip_temp >= kAvalonOverheatC)
      r.errors.push_back({"Avalon hash board " + std::to_string(n) +
                              " overheated: " + std::to_string(*b.chip_temp) + " °C",
                          "OVERHEAT"});
    if (n < echu.size() && echu[n].value_or(0) != 0)
      r.errors.push_back({"Avalon hash board " + std::to_string(n) + " error word ECHU " +
                              std::to_string(whole(echu[n]).value_or(0)),
                          std::to_string(whole(echu[n]).value_or(0))});
    r.hashboards.push_back(std::move(b));
  }
  if (total_expected > 0) r.expected_chips = total_expected;
  if (auto ecmm = word_integer(words, "ECMM"); ecmm && *ecmm != 0)
    r.errors.push_back(
        {"Avalon controller error word ECMM " + std::to_string(*ecmm), std::to_string(*ecmm)});

  // Fans count from 1 and the first missing number ends the loop: with Fan1, Fan2 and Fan4, two
  // are reported.
  for (int f = 1;; ++f) {
    std::string key = "Fan" + std::to_string(f);
    auto it = words.find(key);
    if (it == words.end()) break;
    FanFigure fan;
    // An unreadable speed is null, which does not equal 0, so it raises no stopped error.
    fan.speed = whole(number_text(it->second));
    // A fan standing still while the unit works is dead (in soft off the
    // fans may idle).
    if (fan.speed == 0 && !asleep)
      r.errors.push_back({"Avalon fan " + std::to_string(f) + " stopped", "FAN_STOPPED"});
    r.fans.push_back(fan);
  }
  if (!r.fans.empty()) r.expected_fans = static_cast<std::int64_t>(r.fans.size());

  MinerConfiguration config;
  // Soft off takes precedence over WORKMODE. Otherwise 0 and 1 have names and other numbers are
  // shown as they are, such as "workmode 2".
  if (asleep)
    config.mining_mode = "sleep";
  else if (auto mode = word_integer(words, "WORKMODE"))
    config.mining_mode = *mode == 0   ? "normal"
                         : *mode == 1 ? "high"
                                      : "workmode " + std::to_string(*mode);
  config.temperature_target = word_integer(words, "TarT");
  r.config = config;

  r.pools = pool_figures(section("pools"));
  r.is_mining = !asleep && r.hashrate.value_or(0) > 0;
  return r;
}

MinerReading avalon_reading(const AvalonReplies& replies) {
  return reading_of_trees(replies, avalon_reading);
}

awaitable<BoxedReading> AvalonHandle::read() {
  return read_reports(rpc(), kReports, version_, avalon_reading, ip_);
}

// Needs only `summary`, so it costs one command instead of the three of a full reading.
awaitable<bool> AvalonHandle::is_mining() {
  json summary = co_await rpc_command(rpc(), "summary");
  co_return summary_hashrate(section_first(summary, "SUMMARY")).value_or(0) > 0;
}

awaitable<bool> AvalonHandle::is_sleeping() {
  json stats = co_await rpc_command(rpc(), "estats");
  co_return soft_off(avalon_words(avalon_mm_text(stats)));
}

// The parameter is taken by value so that the coroutine owns its text while it waits. The reply's
// content is not examined; a failure reaches the caller only as an exception from rpc_command.
awaitable<void> AvalonHandle::ascset(std::string parameter) {
  json reply = co_await rpc_command(rpc(), "ascset", parameter);
  (void)reply;
}

awaitable<void> AvalonHandle::stop_mining() {
  // "1:<time>": soft off from that moment.
  co_await ascset("0,softoff,1:" + unix_now());
}

// Same form as soft off, with the current time in Unix seconds after "1:", for example
// "0,softon,1:1700000000".
awaitable<void> AvalonHandle::resume_mining() {
  co_await ascset("0,softon,1:" + unix_now());
}

awaitable<void> AvalonHandle::reboot() {
  co_await ascset("0,reboot,0");
}

awaitable<void> AvalonHandle::fault_light(bool on) {
  // "<module>-<switch>": module 1, the unit's own controller.
  co_await ascset(on ? "0,led,1-1" : "0,led,1-0");
}

std::unique_ptr<MinerHandle> make_avalon(std::string ip, AccessOptions options,
                                         std::string version) {
  return std::make_unique<AvalonHandle>(std::move(ip), std::move(options), std::move(version));
}

}  // namespace velkor::miners
