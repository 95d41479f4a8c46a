// How the miners API shows a miner record: the flat object the web UI reads,
// hash rates in the largest fitting unit, uptime in Russian words, the
// tolerant converters used on loose JSON input, and the paging of the list.
// Pure functions over values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "miners/model.h"

namespace velkor::api {

// A whole number: integers as they are, fractions truncated toward zero,
// booleans as 1 or 0, a decimal whole-number text (sign and surrounding
// blanks allowed); anything else, and anything outside the 64-bit range,
// gives the default.
std::int64_t safe_int(const nlohmann::json& value, std::int64_t fallback = 0);
// A number: numbers (and booleans, as 1 or 0) as they are, a decimal or
// exponent text (surrounding blanks allowed, also "inf" and "nan"); anything
// else gives the default.
double safe_float(const nlohmann::json& value, double fallback = 0.0);
// null false; booleans as they are; a text true exactly when it reads "true"
// (trimmed, any case); numbers true unless 0; collections true unless empty.
bool safe_bool(const nlohmann::json& value);

struct HashrateText {
  double value = 0.0;  // rounded to the requested decimals
  std::string unit;    // "H/s" ... "ZH/s"
  std::string text;    // "123.46 TH/s"
  double hs = 0.0;     // the rate taken, 0 for none, negative or not finite
};

struct HumanizeOptions {
  int decimals = 2;  // 0 to 15
  std::string_view min_unit = "H/s";
  std::string_view max_unit = "ZH/s";  // an unknown unit means the first or the last
  bool keep_trailing_zeros = false;
};

// The rate (H/s) in the first unit from min_unit on in which it is below 1000,
// or in max_unit. The unit is chosen before rounding, so 999.996 H/s is
// "1000 H/s".
HashrateText humanize_hashrate(std::optional<double> rate, const HumanizeOptions& options = {});
nlohmann::json to_json(const HashrateText& rate);

// "1 день, 1 час, 1 минута"; days shown only when there are any, hours when
// there are days or hours, minutes always. A negative uptime reads as 0.
std::string format_uptime(const nlohmann::json& seconds);

// The flat object of one miner that the list and the single-miner answer
// show (without the errors), as text: members in the byte order of their
// names and numbers as nlohmann's dump writes them, broken UTF-8 replaced.
// The list writes it straight into its answer.
std::string transform_miner_text(const miners::MinerDataModel& record);
// The same text added to the end of `out`.
void append_miner_text(std::string& out, const miners::MinerDataModel& record);
// The same object as a tree (the single-miner answer adds the errors).
nlohmann::json transform_miner(const miners::MinerDataModel& record);
// {"error_message", "error_code", "error_severity"} of every error, in order.
nlohmann::json miner_errors(const miners::MinerDataModel& record);

// A query parameter read as a decimal whole number (sign and surrounding
// blanks allowed); none when absent or unreadable. Values beyond the 64-bit
// range are clamped to it, so a huge page is past the end and a huge page
// size holds everything.
std::optional<std::int64_t> parse_page_number(std::string_view text);

// The positions [first, last) of one page of `total` entries, for page >= 1
// and per_page >= 1, cut off at the end of the list; never overflows.
struct PageBounds {
  std::size_t first = 0;
  std::size_t last = 0;
};
PageBounds page_bounds(std::size_t total, std::int64_t page, std::int64_t per_page);

}  // namespace velkor::api
