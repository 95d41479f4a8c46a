/*
 * Reads loosely typed miner values into optionals and completes a reading before it goes up to the
 * record. The member lookups pass through the value readers, which share one text parser, so a
 * number and its text form give the same kind of result and anything unreadable becomes null.
 * Finishing works from the figures already in the reading, so a driver has to fill those first.
 */
#include "miners/reading.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "core/clock.h"

namespace velkor::miners {

using nlohmann::json;

std::optional<double> number_in_text(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::nullopt;
  double v = 0;
  // from_chars skips no blanks itself, hence the search above. It stops at the first character
  // that doesn't fit, so "62 C" gives 62.
  auto [end, ec] = std::from_chars(text.data() + begin, text.data() + text.size(), v);
  // from_chars also accepts "inf" and "nan"; neither may get into the sums and ratios.
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

namespace {

std::optional<std::int64_t> whole(std::optional<double> v) {
  // Up to 9e15 a double still holds every whole number exactly, and the rounded result fits an
  // int64. Halves round away from zero: 62.5 becomes 63.
  if (!v || std::fabs(*v) > 9e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(*v));
}

}  // namespace

std::optional<std::int64_t> integer_in_text(std::string_view text) {
  return whole(number_in_text(text));
}

template <class Json>
std::optional<double> number_of(const Json& value) {
  if (value.is_number()) {
    double v = value.template get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  return number_in_text(text_of(value));
}

template <class Json>
std::optional<std::int64_t> integer_of(const Json& value) {
  // Integers skip the detour through double, which would lose digits above 2^53.
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return whole(number_of(value));
}

template <class Json>
std::optional<double> number_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : number_of(*it);
}

template <class Json>
std::optional<std::int64_t> integer_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : integer_of(*it);
}

template <class Json>
std::optional<std::string> text_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // A number is not turned into text here; only a string member counts.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string(text_of(*it));
}

// The templates are defined in this source file, so each Json type that callers use must be
// instantiated here or the program won't link.
#define VELKOR_READING_HELPERS(Json)                                              \
  template std::optional<double> number_of<Json>(const Json&);                    \
  template std::optional<std::int64_t> integer_of<Json>(const Json&);             \
  template std::optional<double> number_at<Json>(const Json&, const char*);       \
  template std::optional<std::int64_t> integer_at<Json>(const Json&, const char*); \
  template std::optional<std::string> text_at<Json>(const Json&, const char*);
VELKOR_READING_HELPERS(nlohmann::json)
VELKOR_READING_HELPERS(JsonView)
#undef VELKOR_READING_HELPERS

namespace {

// Maker and product-line names as firmware writes them before a model, each
// one word; "Bitmain Antminer" and the like are two of them in a row.
constexpr std::string_view kMakerNames[] = {"Antminer", "Bitmain",     "Whatsminer", "MicroBT",
                                            "Avalon",   "AvalonMiner", "Canaan"};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_separator(char c) {
  return is_blank(c) || c == '-' || c == '_';
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The text after a leading maker name and its separators, or null when the
// text does not start with one.
std::optional<std::string_view> after_maker_name(std::string_view text) {
  for (std::string_view name : kMakerNames) {
    if (text.size() < name.size() || !same_letters(text.substr(0, name.size()), name)) continue;
    std::string_view rest = text.substr(name.size());
    // "Avalon" must not take the front of "AvalonMiner", nor "Antminer" of "Antminers".
    if (!rest.empty() && !is_separator(rest.front())) continue;
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    // May be empty, when the text was the name alone; that differs from null, which ends the
    // caller's loop.
    return rest;
  }
  return std::nullopt;
}

}  // namespace

// Strips one name per round: "MicroBT Whatsminer M30S+" becomes "Whatsminer M30S+", then "M30S+".
// Each round shortens the text, so the loop ends.
std::optional<std::string> model_alone(const std::optional<std::string>& type) {
  if (!type) return std::nullopt;
  std::string_view model = trimmed(*type);
  while (auto rest = after_maker_name(model)) model = trimmed(*rest);
  if (model.empty()) return std::nullopt;
  return std::string(model);
}

// Every derived figure is set anew, to null where its inputs are lacking, so nothing stale
// survives a second call.
void finish_reading(MinerReading& r) {
  std::int64_t chips = 0;
  bool any_chips = false;
  double temp_sum = 0;
  int temps = 0;
  for (const auto& board : r.hashboards) {
    if (board.chips) {
      chips += *board.chips;
      any_chips = true;
    }
    // A missing board's temperature stays out of the average, though its chips, if reported, still
    // count above.
    if (board.temp && !board.missing) {
      temp_sum += static_cast<double>(*board.temp);
      ++temps;
    }
  }
  // Null means no board reported chips; a reported 0 stays 0.
  r.total_chips = any_chips ? std::optional<std::int64_t>(chips) : std::nullopt;
  r.percent_expected_chips = std::nullopt;
  if (r.total_chips && r.expected_chips && *r.expected_chips > 0)
    r.percent_expected_chips =
        100.0 * static_cast<double>(*r.total_chips) / static_cast<double>(*r.expected_chips);
  r.percent_expected_hashrate = std::nullopt;
  if (r.hashrate && r.expected_hashrate && *r.expected_hashrate > 0)
    r.percent_expected_hashrate = 100.0 * *r.hashrate / *r.expected_hashrate;
  r.percent_expected_wattage = std::nullopt;
  if (r.wattage && r.wattage_limit && *r.wattage_limit > 0)
    r.percent_expected_wattage =
        100.0 * static_cast<double>(*r.wattage) / static_cast<double>(*r.wattage_limit);
  // Boards at 60 and 61 average 60.5, stored as 61.
  r.temperature_avg =
      temps ? std::optional<std::int64_t>(std::llround(temp_sum / temps)) : std::nullopt;
  r.efficiency = std::nullopt;
  // 3400 W at 100e12 hashes per second gives 3400 / 100 = 34. A stopped miner has no efficiency
  // rather than a division by zero.
  if (r.wattage && r.hashrate && *r.hashrate > 0)
    r.efficiency = static_cast<double>(*r.wattage) / (*r.hashrate / 1e12);  // W per TH/s
  // Read once, so that both stamps name the same instant.
  auto now = clock::now();
  r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  r.datetime = clock::format_local(now, "%Y-%m-%dT%H:%M:%S");
}

BoxedReading finished_reading(MinerReading reading, std::string ip) {
  reading.ip = std::move(ip);
  finish_reading(reading);
  return std::make_unique<MinerReading>(std::move(reading));
}

}  // namespace velkor::miners
