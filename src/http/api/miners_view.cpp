#include "http/api/miners_view.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace velkor::api {
namespace {

using nlohmann::json;

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// On overflow, value holds the nearest 64-bit limit. safe_int then takes its fallback, while
// parse_page_number keeps the limit.
struct WholeNumber {
  std::int64_t value = 0;
  bool overflow = false;  // the text names a number outside the 64-bit range
};

// Sign, digits, surrounding blanks; nothing else.
std::optional<WholeNumber> read_whole_number(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Checked before any arithmetic, so a long run of digits with a stray letter at its end is no
  // number rather than an overflow.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Accumulated negatively so that the lowest value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return WholeNumber{negative ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max(),
                         true};
  }
  if (!negative) {
    // 9223372036854775808 without a sign lands exactly on the lowest value, which has no positive
    // counterpart in 64 bits; negating it would overflow.
    if (value == std::numeric_limits<std::int64_t>::min())
      return WholeNumber{std::numeric_limits<std::int64_t>::max(), true};
    value = -value;
  }
  return WholeNumber{value, false};
}

// Decimal or exponent notation, "inf", "infinity" and "nan" in any case, with
// an optional sign; no hexadecimal form.
std::optional<double> read_float(std::string_view text) {
  text = trim(text);
  std::string_view body = text;
  const bool plus = !body.empty() && body.front() == '+';
  if (plus) body.remove_prefix(1);
  // from_chars takes one "-" itself; "+-1" is no number.
  if (body.empty() || (plus && body.front() == '-')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Tested before ec, so a text with trailing characters is refused even when its number is out of
  // range. "0x10" stops after the 0 and is refused as well.
  if (end != body.data() + body.size()) return std::nullopt;
  if (body.find('(') != std::string_view::npos) return std::nullopt;  // "nan(...)"
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as for any reader.
    std::string copy(text);
    // from_chars leaves value untouched on a range error, so strtod reads the text again: "1e999"
    // gives infinity, "1e-999" zero. It needs the terminating zero that a view lacks.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// 2^63 as a double: the first value a 64-bit whole number cannot hold.
constexpr double kInt64Limit = 9223372036854775808.0;

struct Unit {
  std::string_view name;
  double multiplier;
};
// humanize_hashrate walks this table upwards and takes the last entry as the default upper unit,
// so the multipliers must stay in rising order.
constexpr std::array<Unit, 8> kUnits = {{{"H/s", 1.0},
                                         {"KH/s", 1e3},
                                         {"MH/s", 1e6},
                                         {"GH/s", 1e9},
                                         {"TH/s", 1e12},
                                         {"PH/s", 1e15},
                                         {"EH/s", 1e18},
                                         {"ZH/s", 1e21}}};

// Names are compared exactly: "th/s" is not found and gives the second argument.
std::size_t unit_index(std::string_view name, std::size_t otherwise) {
  for (std::size_t i = 0; i < kUnits.size(); ++i)
    if (kUnits[i].name == name) return i;
  return otherwise;
}

// The fixed form rounds the exact binary value correctly, ties to even, as
// printf's does.
std::string fixed(double value, int decimals) {
  std::array<char, 400> buffer;  // the widest double with 15 decimals fits
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed, decimals);
  if (ec != std::errc()) return std::string();
  return std::string(buffer.data(), end);
}

const miners::HashboardData* board_in_slot(const miners::MinerDataModel& record,
                                           std::int64_t slot) {
  // The slot number decides, not the position in the list; with two boards of one slot the first
  // wins. The pointer leads into the record and is valid while its list stays unchanged.
  for (const auto& board : record.hashboards)
    if (board.slot == slot) return &board;
  return nullptr;
}

json opt_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim(*text)) : std::string();
}

// JSON written straight into the answer as its tree would dump it: the
// caller gives each object's members in the byte order of their names (the
// order of the tree's sorted objects), numbers and texts are written as dump
// writes them, broken UTF-8 replaced. The list writes thousands of miners;
// building each one's members apart and sorting them cost more than all the
// rest of the answer.
class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}

  JsonOut& open() {
    out_ += '{';
    first_ = true;
    return *this;
  }
  JsonOut& close() {
    out_ += '}';
    first_ = false;  // a closed object is a value of its parent
    return *this;
  }
  // The member's name; its value follows.
  JsonOut& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    quoted(name);
    out_ += ':';
    return *this;
  }
  JsonOut& number(std::string_view name, double value) {
    key(name);
    if (!std::isfinite(value)) {
      out_ += "null";
    } else {
      std::array<char, 64> buffer;  // the size dump uses
      char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
      out_.append(buffer.data(), end);
    }
    return *this;
  }
  JsonOut& whole(std::string_view name, std::int64_t value) {
    key(name);
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    return *this;
  }
  JsonOut& truth(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
  }
  JsonOut& text(std::string_view name, std::string_view value) {
    key(name);
    quoted(value);
    return *this;
  }
  JsonOut& maybe_text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value)
      quoted(*value);
    else
      out_ += "null";
    return *this;
  }
  JsonOut& raw(std::string_view name, std::string_view value) {
    key(name);
    out_ += value;
    return *this;
  }

  // Plain printable ASCII is copied at once; a text with anything else
  // (control characters, UTF-8) goes through dump.
  void quoted(std::string_view text) {
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80 || b < 0x20 || c == '"' || c == '\\') {
        out_ += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
      }
    }
    out_ += '"';
    out_ += text;
    out_ += '"';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_hashboard(JsonOut& o, std::string_view slot, const miners::HashboardData* board) {
  o.key(slot).open();
  if (!board) {
    o.whole("chips", 0)
        .text("display", "0 H/s")
        .whole("expected_chips", 0)
        .number("hashrate", 0.0)
        .number("hashrate_hs", 0.0)
        .truth("state", false)
        .whole("temperature", 0)
        .text("unit", "H/s");
    o.close();
    return;
  }
  const std::int64_t chips = board->chips.value_or(0);
  const std::int64_t expected_chips = board->expected_chips;
  const std::int64_t chip_temperature = board->chip_temp.value_or(0);
  const double hashrate_hs = board->hashrate.value_or(0.0);
  const bool state = expected_chips != 0 && chip_temperature != 0 && hashrate_hs != 0 &&
                     !board->missing && chips >= expected_chips;
  HashrateText rate = humanize_hashrate(hashrate_hs);
  o.whole("chips", chips)
      .text("display", rate.text)
      .whole("expected_chips", expected_chips)
      .number("hashrate", rate.value)
      .number("hashrate_hs", hashrate_hs)
      .truth("state", state)
      .whole("temperature", chip_temperature)
      .text("unit", rate.unit);
  o.close();
}

}  // namespace

// A number in text must be whole: "12.5" gives the fallback while the JSON number 12.5 gives 12.
std::int64_t safe_int(const json& value, std::int64_t fallback) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      auto n = value.get<std::uint64_t>();
      return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? static_cast<std::int64_t>(n)
                 : fallback;
    }
    case json::value_t::number_float: {
      // Cuts toward zero: -2.9 becomes -2. The range is tested before the cast, which is undefined
      // for a double outside 64 bits.
      double x = std::trunc(value.get<double>());
      // NaN fails both comparisons.
      if (!(x >= -kInt64Limit && x < kInt64Limit)) return fallback;
      return static_cast<std::int64_t>(x);
    }
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::string: {
      auto n = read_whole_number(value.get_ref<const std::string&>());
      return n && !n->overflow ? n->value : fallback;
    }
    default:
      return fallback;
  }
}

// Texts such as "inf" and "nan" pass as numbers, so a caller that needs a finite value has to test
// the result.
double safe_float(const json& value, double fallback) {
  switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case json::value_t::string:
      return read_float(value.get_ref<const std::string&>()).value_or(fallback);
    default:
      return fallback;
  }
}

// Text is true only as "true" in any case, with blanks around it allowed: the text "1" is false,
// the number 1 is true.
bool safe_bool(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::string: {
      std::string text(trim(value.get_ref<const std::string&>()));
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return text == "true";
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>() != 0;  // NaN is true, as any non-zero number
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !value.empty();
    default:
      return false;
  }
}

HashrateText humanize_hashrate(std::optional<double> rate, const HumanizeOptions& options) {
  HashrateText out;
  // A rate that is no finite number shows as none rather than as "nan ZH/s".
  out.hs = rate && std::isfinite(*rate) && *rate > 0 ? *rate : 0.0;
  const int decimals = std::clamp(options.decimals, 0, 15);
  const std::size_t low = unit_index(options.min_unit, 0);
  const std::size_t high = unit_index(options.max_unit, kUnits.size() - 1);
  std::size_t chosen = high;
  for (std::size_t i = low; i <= high; ++i) {
    if (out.hs / kUnits[i].multiplier < 1000) {
      chosen = i;
      break;
    }
  }
  std::string digits = fixed(out.hs / kUnits[chosen].multiplier, decimals);
  std::from_chars(digits.data(), digits.data() + digits.size(), out.value);
  out.unit = std::string(kUnits[chosen].name);
  // Only zeros of the fraction go: "100" with no decimals stays "100".
  if (!options.keep_trailing_zeros && digits.find('.') != std::string::npos) {
    digits.erase(digits.find_last_not_of('0') + 1);
    if (digits.back() == '.') digits.pop_back();
  }
  if (digits.empty()) digits = "0";
  out.text = digits + " " + out.unit;
  return out;
}

json to_json(const HashrateText& rate) {
  return json{{"value", rate.value}, {"unit", rate.unit}, {"text", rate.text}, {"hs", rate.hs}};
}

// 90061 seconds give 1 day, 1 hour and 1 minute: 90061 / 86400 = 1, the remaining 3661 / 3600 = 1,
// and 90061 % 3600 = 61 holds one minute. Leftover seconds are dropped and negative values count
// as 0.
std::string format_uptime(const json& seconds) {
  const std::int64_t s = std::max<std::int64_t>(safe_int(seconds), 0);
  const std::int64_t days = s / 86400;
  const std::int64_t hours = s % 86400 / 3600;
  const std::int64_t minutes = s % 3600 / 60;
  std::string text;
  if (days > 0) text += std::to_string(days) + (days == 1 ? " день" : " дней") + ", ";
  // Once there are days the hours are written even at 0, so 86400 gives "1 день, 0 часов, 0
  // минут".
  if (days > 0 || hours > 0)
    text += std::to_string(hours) + (hours == 1 ? " час" : " часов") + ", ";
  text += std::to_string(minutes) + (minutes == 1 ? " минута" : " минут");
  return text;
}

std::string transform_miner_text(const miners::MinerDataModel& record) {
  std::string out;
  out.reserve(1536);
  append_miner_text(out, record);
  return out;
}

void append_miner_text(std::string& out, const miners::MinerDataModel& record) {
  const auto& info = record.device_info;
  std::string name(trim(trimmed(info.make) + " " + trimmed(info.model)));
  const double wattage = record.wattage ? static_cast<double>(*record.wattage) : 0.0;
  const std::int64_t limit = record.wattage_limit.value_or(0);
  static constexpr std::string_view kSlots[] = {"0", "1", "2"};
  const miners::HashboardData* boards[3];
  for (std::size_t slot = 0; slot < 3; ++slot)
    boards[slot] = board_in_slot(record, static_cast<std::int64_t>(slot));

  // Members of every object below in the byte order of their names.
  JsonOut o(out);
  o.open();

  o.key("fans").open();
  static constexpr std::string_view kFans[] = {"fan1_speed", "fan2_speed", "fan3_speed",
                                               "fan4_speed"};
  for (std::size_t i = 0; i < 4; ++i)
    o.whole(kFans[i], i < record.fans.size() ? record.fans[i].speed.value_or(0) : 0);
  o.close();

  if (!record.config)
    o.raw("fans_mode", "\"\"");
  else
    o.maybe_text("fans_mode", record.config->fan_mode);

  o.key("firmware").open().maybe_text("vendor", info.firmware).maybe_text("version", record.fw_ver);
  o.close();

  o.key("hashboards").open();
  for (std::size_t slot = 0; slot < 3; ++slot) write_hashboard(o, kSlots[slot], boards[slot]);
  o.close();

  const double hashrate_hs = record.hashrate.value_or(0.0);
  const double expected_hs = record.expected_hashrate.value_or(0.0);
  HashrateText now = humanize_hashrate(hashrate_hs);
  HashrateText expected = humanize_hashrate(expected_hs);
  o.key("hashrate")
      .open()
      .text("display", now.text)
      .number("expected", expected.value)
      .text("expected_display", expected.text)
      .number("expected_hs", expected_hs)
      .text("expected_unit", expected.unit)
      .number("hashrate", now.value)
      .number("hashrate_hs", hashrate_hs)
      .number("percentage", expected_hs != 0 ? hashrate_hs / expected_hs * 100 : 0.0)
      .text("unit", now.unit);
  o.close();

  o.text("ip", record.ip).maybe_text("mac", record.mac).text("name", name);

  o.key("pool").open();
  for (const auto& p : record.pools) {
    if (!p.active) continue;
    std::string user = trimmed(p.user);
    std::string url = trimmed(p.url);
    if (!user.empty() && !url.empty()) {
      o.text("stratum", url).text("worker", user);
      break;
    }
  }
  o.close();

  o.key("power")
      .open()
      .number("percentage", limit != 0 ? wattage / static_cast<double>(limit) * 100 : 0.0)
      .number("wattage", wattage);
  o.close();

  if (record.status)
    o.text("status", miners::status_value(*record.status));
  else
    o.raw("status", "null");

  o.key("temperature").open().whole("env", record.temperature_avg.value_or(0));
  o.key("hasboards").open();
  for (std::size_t slot = 0; slot < 3; ++slot)
    o.whole(kSlots[slot], boards[slot] ? boards[slot]->temp.value_or(0) : 0);
  o.close();
  o.close();

  o.text("uptime", format_uptime(record.uptime.value_or(0)));
  o.close();
}

// The tree is read back from the text, so both forms have one source. A
// record's broken UTF-8 arrives in it already replaced, as any answer
// dumps it.
json transform_miner(const miners::MinerDataModel& record) {
  return json::parse(transform_miner_text(record));
}

json miner_errors(const miners::MinerDataModel& record) {
  json errors = json::array();
  for (const auto& error : record.errors)
    errors.push_back({{"error_message", error.error_message},
                      {"error_code", opt_text(error.error_code)},
                      {"error_severity", opt_text(error.error_severity)}});
  return errors;
}

// A number too large becomes the 64-bit limit instead of nothing, so a huge page asks for one past
// the end rather than falling back to the default page.
std::optional<std::int64_t> parse_page_number(std::string_view text) {
  auto n = read_whole_number(text);
  if (!n) return std::nullopt;
  return n->value;
}

// Positions are half open: of 25 records, page 3 at 10 a page gives 20 to 25, and page 4 gives 25
// to 25, an empty page.
PageBounds page_bounds(std::size_t total, std::int64_t page, std::int64_t per_page) {
  // Also makes both factors below non-negative, which the unsigned comparison relies on.
  if (page < 1 || per_page < 1 || total == 0) return {};
  const auto clamp_to_total = [total](std::int64_t position, bool overflow) {
    // An overflowed product lies past the end of the list, so it counts as the end; position then
    // holds a wrapped value and must not be used. Page 1000 at 10^16 a page gives 9.99e18 for
    // first, above 2^63.
    if (overflow || static_cast<std::uint64_t>(position) > total) return total;
    return static_cast<std::size_t>(position);
  };
  std::int64_t first = 0, last = 0;
  const bool first_overflow = __builtin_mul_overflow(page - 1, per_page, &first);
  const bool last_overflow = __builtin_mul_overflow(page, per_page, &last);
  return {clamp_to_total(first, first_overflow), clamp_to_total(last, last_overflow)};
}

}  // namespace velkor::api
