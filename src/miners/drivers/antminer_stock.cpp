/*
 * Reads and commands Antminers on stock firmware, joining the cgminer RPC sections with the web
 * interface's CGI pages in one MinerReading. The free functions wait on nothing: they turn reply
 * views into boards, fans, pools, configuration and faults, with a fallback where firmware
 * generations name a figure differently. The handle does the network part and passes its replies
 * to them. Since a VNish miner can end up behind this handle, each operation first settles from
 * the `stats` reply whose miner it is; the outcome is kept in stats_checked_ and vnish_, and once
 * vnish_ is set that handle does the work instead.
 */
#include "miners/drivers/antminer_stock.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "core/json_text.h"
#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/generic_cgminer.h"

namespace velkor::miners {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// read() looks its sections up by these same names, so a command renamed here has to be renamed
// there too.
const std::vector<std::string> kReports = {"summary", "pools", "stats"};
// The least number of boards a reading shows: a unit that reports two live chains still gets a
// third entry, marked missing.
constexpr std::int64_t kHashboards = 3;
// No unit has more chain slots than this; a board count or chain number
// past it is garbage in the reply, and every slot up to it becomes a board.
constexpr std::int64_t kMostChainSlots = 64;
// set_miner_conf.cgi answers only once the miner has switched, ~20 s on
// real units.
constexpr std::chrono::milliseconds kModeChangeTimeout = 30s;

// The largest of "62-62-74-74", a number, or a list of numbers.
std::optional<std::int64_t> max_temp(JsonView value) {
  // Stays empty when nothing could be read, so a caller can tell no temperature from 0. For
  // "62-62-74-74" the pieces are taken in turn and 74 remains.
  std::optional<std::int64_t> best;
  auto take = [&](std::optional<std::int64_t> v) {
    if (v && (!best || *v > *best)) best = v;
  };
  if (value.is_array()) {
    for (const auto& v : value) take(integer_of(v));
  } else if (value.is_string()) {
    const std::string_view text = value.text();
    std::size_t pos = 0;
    // The bound includes the end of the text: "62-" leaves pos at 3, equal to the size, where
    // substr is still valid and gives an empty piece that is skipped.
    while (pos <= text.size()) {
      std::size_t dash = text.find('-', pos);
      const std::string_view part =
          text.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos);
      if (!trim(part).empty()) take(integer_in_text(part));
      if (dash == std::string_view::npos) break;
      pos = dash + 1;
    }
  } else {
    take(integer_of(value));
  }
  return best;
}

// Nothing for an absent key as well as for an unreadable value, which lets stats_boards go on to
// the other name of the same figure.
std::optional<std::int64_t> max_temp_at(JsonView object, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : max_temp(*it);
}

// Hashes per second per unit of a "rate_unit" ("GH", "GH/s", "TH", ...); GH when absent.
double rate_scale(JsonView holder) {
  // Compared by prefix in lower case, so "TH", "th" and "TH/s" all give 1e12; a unit not listed
  // here counts as GH.
  std::string unit = lower(text_at(holder, "rate_unit").value_or("gh"));
  if (unit.rfind("th", 0) == 0) return 1e12;
  if (unit.rfind("mh", 0) == 0) return 1e6;
  if (unit.rfind("kh", 0) == 0) return 1e3;
  return 1e9;
}

// Firmware writes a flag as a boolean, a text or a number. A text has to be the word true in
// whatever case, a number anything but 0; a value of another kind is false.
bool truth_of(JsonView value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return lower(value.text()) == "true";
  if (auto n = integer_of(value)) return *n != 0;
  return false;
}

// The number after `prefix` when the rest of `key` is all digits.
std::optional<std::int64_t> numbered(std::string_view key, std::string_view prefix) {
  // The key must be longer than the prefix, so a bare "fan" is no numbered key, and "fan_num"
  // fails at its underscore. "chain_acn12" with the prefix "chain_acn" gives 12.
  if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = prefix.size(); i < key.size(); ++i) {
    // The bound is checked before the next digit is added, so the largest number returned is 1000
    // * 10 + 9 = 10009 and a long run of digits cannot overflow.
    if (!std::isdigit(static_cast<unsigned char>(key[i])) || n > 1000) return std::nullopt;
    n = n * 10 + (key[i] - '0');
  }
  return n;
}

// STATS is a header {BMMiner, Type, ...} and the data; the data is the
// element carrying the chain figures.
JsonView stats_data(JsonView stats) {
  for (const auto& element : section_list(stats, "STATS")) {
    if (!element.is_object()) continue;
    if (element.contains("miner_count") || element.contains("fan_num") ||
        element.contains("total_rateideal") || element.contains("chain_acn1"))
      return element;
  }
  // No element carries a known figure: the second one is taken by its position after the header,
  // and a shorter list gives a null view.
  const JsonView list = section_list(stats, "STATS");
  return list.size() >= 2 ? list[1] : JsonView();
}

// Model and compile time stand here for firmware whose `version` reply lacks them; a null view
// when no element has a "Type".
JsonView stats_header(JsonView stats) {
  for (const auto& element : section_list(stats, "STATS"))
    if (element.is_object() && element.contains("Type")) return element;
  return JsonView();
}

// The first element of a JSON CGI's list section, or the section itself
// when a firmware writes an object.
JsonView cgi_first(JsonView reply, const char* section) {
  if (!reply.is_object()) return JsonView();
  auto it = reply.find(section);
  if (it == reply.end()) return JsonView();
  if (it->is_array()) return it->empty() ? JsonView() : (*it)[0];
  return *it;
}

// Works in three passes: gather the chain numbers found in the keys, keep those that report
// something, then lay out consecutive slots from the first chain number. With chains 6 and 8 live
// it gives three boards in slots 0, 1 and 2, and slot 1 is missing.
std::vector<BoardFigure> stats_boards(JsonView data, double scale) {
  std::vector<BoardFigure> boards;
  if (!data.is_object()) return boards;
  std::vector<std::int64_t> slots;
  for (const auto& [key, value] : data.members()) {
    for (std::string_view prefix : {"chain_acn", "chain_rate", "chain_acs", "chain_hw"}) {
      if (auto slot = numbered(key, prefix)) {
        // One chain shows up under several keys, chain_acn1 and chain_rate1 for instance, and must
        // count once.
        if (std::find(slots.begin(), slots.end(), *slot) == slots.end()) slots.push_back(*slot);
        break;
      }
    }
  }
  // Firmware lists unpopulated slots too (zeros, empty texts): a slot is a
  // board when it says anything.
  auto reports = [&](std::int64_t slot) {
    // Chips, a rate or a chip map that is not blank make a board. chain_hw brings a slot into the
    // list but is not asked here, so an error count alone does not.
    std::string n = std::to_string(slot);
    if (integer_at(data, ("chain_acn" + n).c_str()).value_or(0) > 0) return true;
    if (number_at(data, ("chain_rate" + n).c_str()).value_or(0) > 0) return true;
    std::string acs = text_at(data, ("chain_acs" + n).c_str()).value_or("");
    return acs.find_first_not_of(' ') != std::string::npos;
  };
  std::vector<std::int64_t> live;
  for (auto slot : slots)
    if (reports(slot)) live.push_back(slot);
  // Below, front() and back() are taken as the lowest and highest live chain, which holds only
  // once the list is sorted.
  std::sort(live.begin(), live.end());

  // Where the layout starts: S9-generation firmware numbers its chains
  // 6, 7, 8; S19 firmware 1, 2, 3; a few builds count from 0.
  std::int64_t first = 1;
  // The start is fixed by layout and not by the first live chain, so a dead first board keeps its
  // place: live chains 7 and 8 start at 6, and 2 and 3 start at 1, with slot 0 missing in both
  // cases. A live chain 0 starts the count at 0.
  if (!live.empty()) first = live.front() >= 6 ? 6 : std::min<std::int64_t>(live.front(), 1);
  // The larger of three boards, the miner's own miner_count and the span up to the highest live
  // chain. With miner_count 4 and chains 1 to 3 live, four boards come out and the last is
  // missing.
  std::int64_t count = std::max(kHashboards, integer_at(data, "miner_count").value_or(0));
  if (!live.empty()) count = std::max(count, live.back() - first + 1);
  // numbered() lets chain numbers through up to 10009, so without this cut one stray key could
  // create thousands of missing boards.
  count = std::min(count, kMostChainSlots);

  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t slot = first + i;
    BoardFigure b;
    // Counted from 0 whatever the firmware's numbering: chain 6 of an S9 layout and chain 1 of an
    // S19 layout are both slot 0. Board serials are matched on this number.
    b.slot = i;
    if (std::find(live.begin(), live.end(), slot) == live.end()) {
      b.missing = true;
      b.active = false;
      boards.push_back(std::move(b));
      continue;
    }
    std::string n = std::to_string(slot);
    // The scale turns the firmware's unit into hashes per second: a chain_rate of 4500 in GH
    // becomes 4.5e12.
    if (auto rate = number_at(data, ("chain_rate" + n).c_str())) b.hashrate = *rate * scale;
    b.chips = integer_at(data, ("chain_acn" + n).c_str());
    // The board sensor is looked for under temp_pcb and then temp, the chip sensor under temp_chip
    // and then temp2_. The second name is read when the first is absent or holds no number.
    b.temp = max_temp_at(data, "temp_pcb" + n);
    if (!b.temp) b.temp = max_temp_at(data, "temp" + n);
    b.chip_temp = max_temp_at(data, "temp_chip" + n);
    if (!b.chip_temp) b.chip_temp = max_temp_at(data, "temp2_" + n);
    // A board that lists its chips but hashes nothing is present and inactive, which is different
    // from missing.
    b.active = b.hashrate.value_or(0) > 0;
    boards.push_back(std::move(b));
  }
  return boards;
}

// Fans come out in the order of their numbers, but the number itself is not kept in the figure. A
// fan whose value is no integer is left out.
std::vector<FanFigure> stats_fans(JsonView data) {
  std::vector<std::pair<std::int64_t, std::int64_t>> numbered_fans;
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) {
      auto n = numbered(key, "fan");
      if (!n) continue;
      if (auto rpm = integer_of(value)) numbered_fans.emplace_back(*n, *rpm);
    }
  }
  // Sorting by number puts fan2 before fan10, whatever order the keys came in.
  std::sort(numbered_fans.begin(), numbered_fans.end());
  auto fan_num = integer_at(data, "fan_num");
  // Firmware with fixed fan positions (fan1..fan8, fan_num 2) lists empty
  // positions as 0; otherwise a 0 is a fan that stopped and must show.
  bool fixed_positions = fan_num && static_cast<std::int64_t>(numbered_fans.size()) > *fan_num;
  std::vector<FanFigure> fans;
  // Eight keys with fan_num 2 lose their zeros, so fan3 and fan6 alone remain if just those two
  // turn. Four keys with fan_num 4 keep a 0, and without fan_num each fan is kept.
  for (const auto& [n, rpm] : numbered_fans) {
    if (fixed_positions && rpm == 0) continue;
    FanFigure fan;
    fan.speed = rpm;
    fans.push_back(fan);
  }
  return fans;
}

// Expects an object, which the caller has checked.
MinerConfiguration miner_configuration(JsonView conf) {
  MinerConfiguration config;
  std::vector<ConfiguredPool> group;
  if (auto pools = conf.find("pools"); pools != conf.end() && pools->is_array()) {
    for (const auto& pool : *pools) {
      ConfiguredPool p;
      p.url = text_at(pool, "url").value_or("");
      p.user = text_at(pool, "user").value_or("");
      p.password = text_at(pool, "pass");
      // The web form always has three rows; empty ones configure nothing.
      if (trim(p.url).empty() && trim(p.user).empty()) continue;
      group.push_back(std::move(p));
    }
  }
  // The group is added even when no row was filled in, so the configuration has exactly one group,
  // possibly an empty one.
  config.pool_groups.push_back(std::move(group));
  FanModeConfig fan;
  auto manual = conf.find("bitmain-fan-ctrl");
  // The duty cycle is carried over for manual control alone; under automatic control the speed
  // stays unset even if the page holds a value.
  if (manual != conf.end() && truth_of(*manual)) {
    fan.name = "manual";
    fan.speed = integer_at(conf, "bitmain-fan-pwm");
  } else {
    fan.name = "normal";
  }
  config.fan_mode = fan;
  // Work mode 1 is sleep; another number or a missing key reads as normal. is_sleeping(),
  // is_mining() and the reading's is_sleep use the same test.
  config.mining_mode = integer_at(conf, "bitmain-work-mode").value_or(0) == 1 ? "sleep" : "normal";
  return config;
}

// A page read: it may be asked twice.
WebRequest get(std::string path) {
  WebRequest request;
  request.target = std::move(path);
  request.may_repeat = true;
  return request;
}

// Does not touch may_repeat, which get() sets: what is posted here changes the miner.
WebRequest post(std::string path, std::string body, std::string content_type) {
  WebRequest request;
  request.method = "POST";
  request.target = std::move(path);
  request.body = std::move(body);
  request.content_type = std::move(content_type);
  return request;
}

// The client nonce for the Digest exchange that reboot() makes itself: eight random bytes as 16
// hex digits, high half first, so the byte 0xa7 is written "a7".
std::string random_cnonce() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    unsigned b = byte(device);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace

// The name is reduced before an exact lookup: "Antminer S19 Pro (110T)" loses the bracketed part,
// the surrounding spaces and the make, and "s19 pro" is found. A variant that is not listed gives
// nothing rather than the facts of a similar model.
std::optional<AntminerModelFacts> antminer_model_facts(std::string_view model) {
  std::string name = lower(std::string(model));
  if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
  name = trim(name);
  if (name.rfind("antminer ", 0) == 0) name = trim(name.substr(9));
  static const std::map<std::string, AntminerModelFacts> kFacts = {
      {"s9", {63, 2, 13.5e12}}, {"s9i", {63, 2, 14e12}},       {"s9j", {63, 2, 14.5e12}},
      {"s19", {76, 4, 95e12}},  {"s19 pro", {114, 4, 110e12}}, {"s19j pro", {126, 4, 104e12}},
  };
  auto it = kFacts.find(name);
  if (it == kFacts.end()) return std::nullopt;
  return it->second;
}

// Each figure is taken from its preferred reply and then from the fallbacks in order; one that no
// reply gives stays unset. The model has to be settled before the facts, which in turn supply
// expected chips, fans and hashrate.
MinerReading antminer_stock_reading(const AntminerReplyViews& replies) {
  const JsonView version = version_element(replies.version);
  const JsonView summary = section_first(replies.summary, "SUMMARY");
  const JsonView header = stats_header(replies.stats);
  const JsonView data = stats_data(replies.stats);
  const JsonView info = replies.system_info;
  const JsonView cgi_summary = cgi_first(replies.summary_cgi, "SUMMARY");
  const JsonView cgi_stats = cgi_first(replies.stats_cgi, "STATS");

  MinerReading r;
  r.make = "Antminer";
  r.firmware = "Stock";
  r.algo = "SHA256";
  r.model = text_at(version, "Type");
  if (!r.model) r.model = text_at(header, "Type");
  if (!r.model) r.model = text_at(info, "minertype");
  r.model = model_alone(r.model);
  auto facts = r.model ? antminer_model_facts(*r.model) : std::nullopt;

  if (auto mac = text_at(info, "macaddr")) r.mac = normalize_mac(*mac);
  r.hostname = text_at(info, "hostname");
  r.fw_ver = text_at(info, "system_filesystem_version");
  if (!r.fw_ver) r.fw_ver = text_at(version, "CompileTime");
  if (!r.fw_ver) r.fw_ver = text_at(header, "CompileTime");
  if (!r.fw_ver) r.fw_ver = text_at(version, "Miner");
  r.api_ver = text_at(version, "API");

  r.uptime = integer_at(summary, "Elapsed");
  if (!r.uptime) r.uptime = integer_at(data, "Elapsed");
  // The stats data stands in when the summary has no rate, as it does for the uptime.
  r.hashrate = summary_hashrate(summary);
  if (!r.hashrate) r.hashrate = summary_hashrate(data);

  // This unit belongs to the stats data and covers its ideal rate and the chain rates. The CGI
  // summary names its own unit and is scaled by that one.
  double scale = rate_scale(data);
  if (auto ideal = number_at(data, "total_rateideal"))
    r.expected_hashrate = *ideal * scale;
  else if (auto cgi_ideal = number_at(cgi_summary, "rate_ideal"))
    r.expected_hashrate = *cgi_ideal * rate_scale(cgi_summary);
  else if (facts)
    r.expected_hashrate = facts->nominal_hashrate;
  if (auto power = number_at(data, "Power")) r.wattage = static_cast<std::int64_t>(*power);

  r.hashboards = stats_boards(data, scale);
  // For a model without facts the fullest board sets the measure: boards with 126, 126 and 120
  // chips are each expected to have 126, so the third shows as six short. It stays 0 when no board
  // reports chips.
  std::int64_t chips_per_board = facts ? facts->chips_per_board : 0;
  if (!facts)
    for (const auto& b : r.hashboards)
      chips_per_board = std::max(chips_per_board, b.chips.value_or(0));
  // Board serials are only in the JSON CGI, whose chains count from 0.
  const JsonView chains =
      cgi_stats.is_object() && cgi_stats.contains("chain") ? cgi_stats["chain"] : JsonView();
  for (std::size_t i = 0; i < r.hashboards.size(); ++i) {
    auto& board = r.hashboards[i];
    board.expected_chips = chips_per_board;
    if (!chains.is_array()) continue;
    for (std::size_t c = 0; c < chains.size(); ++c) {
      // A chain without an index goes by its position in the list. Either number is compared with
      // the board's slot, which counts from 0 as well.
      std::int64_t index = integer_at(chains[c], "index").value_or(static_cast<std::int64_t>(c));
      if (index != board.slot) continue;
      if (auto sn = text_at(chains[c], "sn"); sn && !sn->empty()) board.serial_number = sn;
    }
  }
  // Missing boards are in the list too, so the expected chips cover the whole unit: three boards
  // of 126 make 378 even when one is absent.
  r.expected_hashboards = std::max<std::int64_t>(kHashboards, r.hashboards.size());
  r.expected_chips = chips_per_board * *r.expected_hashboards;

  r.fans = stats_fans(data);
  // The CGI fans are used when the stats data gave none. Zeros are kept here, and an entry that is
  // no integer still becomes a fan, without a speed.
  if (r.fans.empty() && cgi_stats.is_object()) {
    if (auto fans = cgi_stats.find("fan"); fans != cgi_stats.end() && fans->is_array())
      for (const auto& rpm : *fans) {
        FanFigure fan;
        fan.speed = integer_of(rpm);
        r.fans.push_back(fan);
      }
  }
  if (facts)
    r.expected_fans = facts->fans;
  else
    r.expected_fans = integer_at(data, "fan_num");

  r.pools = pool_figures(replies.pools);
  // The configured pool passwords come from the agent's own configuration.
  for (auto& pool : r.pools) pool.password.reset();

  // Without the configuration page both the configuration and is_sleep stay unset, so an unknown
  // mode is not reported as awake.
  if (replies.miner_conf.is_object()) {
    r.config = miner_configuration(replies.miner_conf);
    r.is_sleep = integer_at(replies.miner_conf, "bitmain-work-mode").value_or(0) == 1;
  }
  // An unknown sleep state does not speak against mining here; a positive hashrate is needed in
  // any case.
  r.is_mining = !r.is_sleep.value_or(false) && r.hashrate.value_or(0) > 0;
  if (replies.blink.is_object() && replies.blink.contains("blink"))
    r.fault_light = truth_of(replies.blink["blink"]);

  // The miner's own fault list: every entry that is not "s" (fine).
  if (auto list = cgi_summary.is_object() ? cgi_summary.find("status") : cgi_summary.end();
      cgi_summary.is_object() && list != cgi_summary.end() && list->is_array()) {
    for (const auto& entry : *list) {
      // An entry without a status counts as fine and is skipped.
      std::string state = lower(text_at(entry, "status").value_or("s"));
      if (state == "s") continue;
      MinerFault fault;
      fault.message = text_at(entry, "msg").value_or("");
      std::string type = text_at(entry, "type").value_or("");
      // Without a message of its own, a fault is named by type and severity: type "fan" with
      // status "e" becomes "fan error", with another status "fan warning", and without a type
      // "miner error".
      if (fault.message.empty())
        fault.message =
            (type.empty() ? std::string("miner") : type) + (state == "e" ? " error" : " warning");
      // The code is kept as text whether the firmware writes a text or a number, so 12 becomes
      // "12"; an empty text leaves it unset.
      if (auto code = entry.find("code"); code != entry.end()) {
        if (code->is_string() && !code->text().empty())
          fault.code = code->get<std::string>();
        else if (code->is_number())
          fault.code = code->dump();
      }
      r.errors.push_back(std::move(fault));
    }
  }
  return r;
}

// Turns parsed trees into views so that both forms go through the same reading code. `read` stays
// in scope until the reading is built, as the views depend on it.
MinerReading antminer_stock_reading(const AntminerReplies& replies) {
  TreeDocuments read;
  AntminerReplyViews views;
  views.version = read(replies.version);
  views.summary = read(replies.summary);
  views.pools = read(replies.pools);
  views.stats = read(replies.stats);
  views.system_info = read(replies.system_info);
  views.miner_conf = read(replies.miner_conf);
  views.blink = read(replies.blink);
  views.summary_cgi = read(replies.summary_cgi);
  views.stats_cgi = read(replies.stats_cgi);
  return antminer_stock_reading(views);
}

// The version text is kept rather than parsed: read() parses it for each reading, and a VNish
// handle is built from the same text.
AntminerStockHandle::AntminerStockHandle(std::string ip, AccessOptions options, std::string version)
    : MinerHandle(std::move(ip), std::move(options)), version_(std::move(version)) {}

WebTarget AntminerStockHandle::web(std::chrono::milliseconds timeout) const {
  return options_.web_target(ip_, timeout);
}

// For callers that want a single value from a page; an optional page that is not there comes back
// as null.
awaitable<json> AntminerStockHandle::cgi(WebRequest request, bool optional,
                                         std::chrono::milliseconds timeout) {
  co_return (co_await cgi_kept(std::move(request), optional, timeout)).take();
}

namespace {

// A CGI page's answer checked: 401 after the credentials and any status
// other than 2xx are MinerApiError; a 404 of an `optional` page is nothing.
KeptJson kept_page(const std::string& ip, const std::string& path, const WebReply& reply,
                   bool optional) {
  // The request has already been through the Digest exchange, so a 401 here means the credentials
  // were turned down.
  if (reply.status == 401) throw MinerApiError(ip + ": web interface refused the password");
  if (reply.status == 404 && optional) return KeptJson();
  // For messages, "/cgi-bin/stats.cgi" is cut to "stats.cgi"; a path without a slash stays whole,
  // because npos + 1 is 0.
  std::string name = path.substr(path.rfind('/') + 1);
  if (reply.status < 200 || reply.status >= 300)
    throw MinerApiError(ip + ": " + name + " answered HTTP " + std::to_string(reply.status));
  auto kept = KeptJson::of_text(reply.body);
  if (!kept)
    throw MinerApiError(ip + ": " + name + ": unreadable reply: " + reply.body.substr(0, 80));
  return std::move(*kept);
}

}  // namespace

awaitable<KeptJson> AntminerStockHandle::cgi_kept(WebRequest request, bool optional,
                                                  std::chrono::milliseconds timeout) {
  // A timeout of 0 stands for the request time limit of the options; set_miner_mode() passes a
  // longer one.
  WebTarget target = web(timeout.count() > 0 ? timeout : options_.request_timeout);
  // Copied now because the request is moved into the exchange, while the check of the answer still
  // needs the path.
  std::string path = request.target;
  std::string user = kAntminerWebUser;
  std::string password = password_or(kAntminerDefaultPassword);
  WebReply reply = co_await web_request_digest(target, std::move(request), user, password);
  co_return kept_page(ip_, path, reply, optional);
}

// Records a failure instead of throwing it, so that one bad page does not end the read before
// `stats` has been seen. The first failure is kept and `out` stays as it was. Both references
// point into read(), whose frame must outlast this coroutine.
awaitable<void> AntminerStockHandle::page_into(KeptJson& out, const char* path, bool optional,
                                               std::exception_ptr& failure) {
  WebTarget target = web(options_.request_timeout);
  std::string user = kAntminerWebUser;
  std::string password = password_or(kAntminerDefaultPassword);
  try {
    WebReply reply = co_await web_request_digest(target, get(path), user, password);
    out = kept_page(ip_, path, reply, optional);
  } catch (const MinerApiError&) {
    if (!failure) failure = std::current_exception();
  }
}

// Once vnish_ is set nothing here clears it. A miner taken for stock is checked again by each
// read(), which has fresh stats at hand, but not by vnish().
void AntminerStockHandle::take_over_if_vnish(bool stats_name_vnish) {
  stats_checked_ = true;
  if (stats_name_vnish) vnish_ = make_vnish(ip_, options_, version_);
}

// Gives the handle to pass the operation on to, or null when the miner is stock. It costs a
// `stats` request on first use; later calls answer from stats_checked_.
awaitable<MinerHandle*> AntminerStockHandle::vnish() {
  if (!stats_checked_) {
    RpcTarget target = rpc();
    std::string command = "stats";
    json stats;
    try {
      stats = co_await rpc_command(target, command);
    } catch (const MinerUnreachableError&) {
      // Caught ahead of its base class, and stats_checked_ stays false, so the next operation asks
      // again. Another API error, such as a refused command, leaves `stats` null and the check
      // still counts as made.
      throw;
    } catch (const MinerApiError&) {
    }
    take_over_if_vnish(mentions(stats, "vnish"));
  }
  co_return vnish_.get();
}

// Asks for the reports and all pages together, before it is known whether the miner is VNish, so
// that a stock miner needs no extra round trip. The order afterwards matters: take over for VNish
// first, then raise a page's failure, then build.
awaitable<BoxedReading> AntminerStockHandle::read() {
  if (stats_checked_ && vnish_) co_return co_await vnish_->read();
  // Replies are held as texts until the last is in.
  KeptReports reports;
  KeptJson system_info, miner_conf, blink, summary_cgi, stats_cgi;
  RpcTarget target = rpc();
  // A page's failure waits until `stats` has shown whose pages they are.
  std::exception_ptr page_failure;
  // The inner lambda is no coroutine itself. It hands its captures to page_into as arguments,
  // which that coroutine's frame keeps, so a page in progress does not depend on the lambda.
  auto page = [this, &page_failure](KeptJson& out, const char* path, bool optional) {
    return [this, &out, &page_failure, path, optional] {
      return page_into(out, path, optional, page_failure);
    };
  };
  std::vector<std::function<awaitable<void>()>> tasks;
  // Unlike a page's failure this one is not recorded: without `stats` there is no telling whose
  // pages were read.
  tasks.push_back(
      [&]() -> awaitable<void> { reports = co_await rpc_reports_kept(target, kReports); });
  tasks.push_back(page(system_info, "/cgi-bin/get_system_info.cgi", false));
  tasks.push_back(page(miner_conf, "/cgi-bin/get_miner_conf.cgi", false));
  tasks.push_back(page(blink, "/cgi-bin/get_blink_status.cgi", true));
  // Older firmware (S9 generation) has no JSON CGIs and answers 404.
  tasks.push_back(page(summary_cgi, "/cgi-bin/summary.cgi", true));
  tasks.push_back(page(stats_cgi, "/cgi-bin/stats.cgi", true));
  co_await run_all(std::move(tasks));

  const KeptReports::Sections sections = reports.take_sections();
  take_over_if_vnish(mentions(sections["stats"], "vnish"));
  // The pages fetched so far are dropped, along with any failure among them, and the VNish handle
  // makes its own requests.
  if (vnish_) co_return co_await vnish_->read();
  if (page_failure) std::rethrow_exception(page_failure);
  // From here to the reading nothing waits: the documents live only while
  // the reading is built.
  const JsonDocument version = reply_document(version_);
  // These documents own what the views in `replies` point into, so they have to stay alive until
  // the reading is finished.
  const JsonDocument info = system_info.take_document(), conf = miner_conf.take_document(),
                     light = blink.take_document(), summary_page = summary_cgi.take_document(),
                     stats_page = stats_cgi.take_document();
  AntminerReplyViews replies;
  replies.version = version.root();
  replies.system_info = info.root();
  replies.miner_conf = conf.root();
  replies.blink = light.root();
  replies.summary_cgi = summary_page.root();
  replies.stats_cgi = stats_page.root();
  replies.summary = sections["summary"];
  replies.pools = sections["pools"];
  replies.stats = sections["stats"];
  co_return finished_reading(antminer_stock_reading(replies), ip_);
}

awaitable<bool> AntminerStockHandle::is_sleeping() {
  if (auto* other = co_await vnish()) co_return co_await other->is_sleeping();
  WebRequest request = get("/cgi-bin/get_miner_conf.cgi");
  json conf = co_await cgi(std::move(request), false, 0ms);
  co_return integer_at(conf, "bitmain-work-mode").value_or(0) == 1;
}

// Asks for the mode and the summary at the same time and needs both answers. Sleep mode means no
// whatever rate is reported, and an awake miner with a rate of 0 is not mining either.
awaitable<bool> AntminerStockHandle::is_mining() {
  if (auto* other = co_await vnish()) co_return co_await other->is_mining();
  json conf, summary;
  RpcTarget target = rpc();
  std::vector<std::function<awaitable<void>()>> tasks;
  tasks.push_back([&]() -> awaitable<void> {
    WebRequest request = get("/cgi-bin/get_miner_conf.cgi");
    conf = co_await cgi(std::move(request), false, 0ms);
  });
  tasks.push_back([&]() -> awaitable<void> {
    std::string command = "summary";
    summary = co_await rpc_command(target, command);
  });
  co_await run_all(std::move(tasks));
  bool sleeping = integer_at(conf, "bitmain-work-mode").value_or(0) == 1;
  co_return !sleeping && summary_hashrate(section_first(summary, "SUMMARY")).value_or(0) > 0;
}

// Mode 1 puts the miner to sleep and 0 wakes it. The time limit is the longer of the two, so the
// default 5 s becomes 30 s, while a request limit of 60 s would stand.
awaitable<void> AntminerStockHandle::set_miner_mode(int mode) {
  json body = {{"miner-mode", mode}};
  WebRequest request = post("/cgi-bin/set_miner_conf.cgi", body.dump(), "application/json");
  auto timeout = std::max(options_.request_timeout, kModeChangeTimeout);
  json reply = co_await cgi(std::move(request), false, timeout);
  // A 2xx status is not enough: the body must say "success" under "stats", otherwise the whole
  // reply goes into the error.
  if (text_at(reply, "stats").value_or("") != "success")
    throw MinerApiError(ip_ + ": the miner did not accept " +
                        (mode == 1 ? std::string("sleep") : std::string("wake-up")) + ": " +
                        reply.dump());
}

awaitable<void> AntminerStockHandle::stop_mining() {
  if (auto* other = co_await vnish()) co_return co_await other->stop_mining();
  co_await set_miner_mode(1);
}

awaitable<void> AntminerStockHandle::resume_mining() {
  if (auto* other = co_await vnish()) co_return co_await other->resume_mining();
  co_await set_miner_mode(0);
}

awaitable<void> AntminerStockHandle::reboot() {
  if (auto* other = co_await vnish()) co_return co_await other->reboot();
  // The Digest exchange is made here step by step: the miner may go down
  // before it answers the authenticated request, and a request that got
  // that far has been sent. The first, unauthenticated step shows the miner
  // is there; its failure is a failure.
  WebTarget target = web(options_.request_timeout);
  WebRequest request;
  request.target = "/cgi-bin/reboot.cgi";
  // The first step sends a copy, because the same request goes out again with the Authorization
  // header added.
  WebRequest first = request;
  WebReply reply = co_await web_request(target, std::move(first));
  std::string challenge = reply.header("www-authenticate");
  // A page that answers without asking for credentials skips the second step and is judged by its
  // status below, as is a 401 that brings no challenge.
  if (reply.status == 401 && !challenge.empty()) {
    // The digest is computed over the method and target, so they are taken from the very request
    // that is sent next.
    request.headers["Authorization"] =
        digest_authorization(challenge, request.method, request.target, kAntminerWebUser,
                             password_or(kAntminerDefaultPassword), random_cnonce());
    try {
      reply = co_await web_request(target, std::move(request));
    } catch (const MinerApiError&) {
      co_return;
    }
  }
  if (reply.status == 401) throw MinerApiError(ip_ + ": web interface refused the password");
  if (reply.status < 200 || reply.status >= 300)
    throw MinerApiError(ip_ + ": reboot.cgi answered HTTP " + std::to_string(reply.status));
}

// The light is confirmed by a "code" key in the reply; its value is not looked at.
awaitable<void> AntminerStockHandle::fault_light(bool on) {
  if (auto* other = co_await vnish()) co_return co_await other->fault_light(on);
  WebRequest request = post("/cgi-bin/blink.cgi", on ? "blink=true" : "blink=false",
                            "application/x-www-form-urlencoded");
  json reply = co_await cgi(std::move(request), false, 0ms);
  if (!reply.is_object() || !reply.contains("code"))
    throw MinerApiError(ip_ + ": blink.cgi did not confirm: " + reply.dump());
}

// Sends nothing to the miner: the check for VNish waits until the handle is first used.
std::unique_ptr<MinerHandle> make_antminer_stock(std::string ip, AccessOptions options,
                                                 std::string version) {
  return std::make_unique<AntminerStockHandle>(std::move(ip), std::move(options),
                                               std::move(version));
}

}  // namespace velkor::miners
