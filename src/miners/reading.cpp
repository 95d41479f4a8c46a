#include "miners/reading.h"

#include <charconv>
#include <cmath>

#include "core/clock.h"

namespace velkor::miners {

using nlohmann::json;

std::optional<double> number_of(const json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data() + begin, text.data() + text.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> integer_of(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  auto v = number_of(value);
  if (!v || std::fabs(*v) > 9e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(*v));
}

std::optional<double> number_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : number_of(*it);
}

std::optional<std::int64_t> integer_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : integer_of(*it);
}

std::optional<std::string> text_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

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
    if (board.temp && !board.missing) {
      temp_sum += static_cast<double>(*board.temp);
      ++temps;
    }
  }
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
  r.temperature_avg =
      temps ? std::optional<std::int64_t>(std::llround(temp_sum / temps)) : std::nullopt;
  r.efficiency = std::nullopt;
  if (r.wattage && r.hashrate && *r.hashrate > 0)
    r.efficiency = static_cast<double>(*r.wattage) / (*r.hashrate / 1e12);  // W per TH/s
  auto now = clock::now();
  r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  r.datetime = clock::format_local(now, "%Y-%m-%dT%H:%M:%S");
}

}  // namespace velkor::miners
