// What a miner driver gives back from one reading: the common shape every
// protocol's replies are turned into, before the access layer builds the
// agent's record from it. Rates are in hashes per second, temperatures in
// °C, power in watts. Plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_view.h"

namespace velkor::miners {

struct FanFigure {
  std::optional<std::int64_t> speed, max_speed;
};

struct BoardFigure {
  std::int64_t slot = 0;  // from 0
  std::optional<double> hashrate;
  std::optional<std::int64_t> temp, chip_temp, chips;
  std::int64_t expected_chips = 0;
  std::optional<std::string> serial_number;
  bool missing = false;
  std::optional<bool> tuned, active;
  std::optional<double> voltage;
};

struct PoolFigure {
  std::string url;  // may be empty
  std::int64_t accepted = 0, rejected = 0, get_failures = 0, remote_failures = 0;
  bool active = false, alive = false;
  std::int64_t index = 0;
  std::optional<std::string> user, password;
  std::optional<double> pool_rejected_percent, pool_stale_percent;
};

struct ConfiguredPool {
  std::string url, user;
  std::optional<std::string> password;
};

struct FanModeConfig {
  std::string name;  // "normal", "manual", "immersion", ...
  std::optional<std::int64_t> minimum_fans, minimum_speed, speed;
};

struct MinerConfiguration {
  std::vector<std::vector<ConfiguredPool>> pool_groups;
  std::optional<FanModeConfig> fan_mode;
  std::optional<std::int64_t> temperature_target, temperature_hot, temperature_danger;
  std::optional<std::string> mining_mode;  // "normal", "sleep", "low", "high", ...
};

// A fault the miner itself reports, in its own words and code.
struct MinerFault {
  std::string message;
  std::optional<std::string> code;
};

struct MinerReading {
  std::string ip;
  std::optional<std::string> make, model, firmware, algo;
  std::optional<std::string> mac, api_ver, fw_ver, hostname;
  std::optional<double> hashrate, expected_hashrate;
  std::optional<std::int64_t> expected_hashboards, expected_chips, expected_fans;
  std::optional<std::int64_t> env_temp, wattage, wattage_limit;
  std::optional<double> voltage;
  nlohmann::json fan_psu;  // null, a truth value or the PSU fan's speed
  std::optional<bool> fault_light, is_mining, is_sleep, nominal;
  std::optional<std::int64_t> uptime;
  std::vector<MinerFault> errors;
  std::vector<FanFigure> fans;
  std::vector<BoardFigure> hashboards;
  std::vector<PoolFigure> pools;
  std::optional<MinerConfiguration> config;

  // Filled by finish_reading() from the figures above.
  std::optional<std::int64_t> total_chips, temperature_avg, timestamp;
  std::optional<double> percent_expected_chips, percent_expected_hashrate, percent_expected_wattage,
      efficiency;
  std::optional<std::string> datetime;
};

// Derives the summary figures (chip total, percentages, average board
// temperature, efficiency in W/TH) and stamps the reading with the clock's
// time. Drivers call it last.
void finish_reading(MinerReading& reading);

// A reading on its way up to the record travels boxed: every coroutine
// frame on the way keeps room for what it awaits and returns, and a
// reading is a kilobyte, held by each of a thousand visits in flight.
using BoxedReading = std::unique_ptr<MinerReading>;
// The reading of the miner at `ip`, finished (finish_reading) and boxed.
BoxedReading finished_reading(MinerReading reading, std::string ip);

// Shared by the drivers: numbers that firmware writes as numbers or as text
// ("13500.12", "62", ""), with null for anything unreadable. `Json` is a
// tree (nlohmann::json) or a reply read in place (JsonView).
template <class Json>
std::optional<double> number_of(const Json& value);
template <class Json>
std::optional<std::int64_t> integer_of(const Json& value);
// What number_of / integer_of make of a string value's text.
std::optional<double> number_in_text(std::string_view text);
std::optional<std::int64_t> integer_in_text(std::string_view text);
// A member of an object read with number_of / integer_of; null when absent.
template <class Json>
std::optional<double> number_at(const Json& object, const char* key);
template <class Json>
std::optional<std::int64_t> integer_at(const Json& object, const char* key);
template <class Json>
std::optional<std::string> text_at(const Json& object, const char* key);

// The model without the maker's name that firmware puts in front of it
// ("Antminer S19j Pro", "MicroBT Whatsminer M30S+", "AvalonMiner 1246"):
// the record carries the make beside the model, and everything that shows
// them joins the two. Blanks around it go; a text that names nothing but the
// maker, or nothing at all, is no model (null).
std::optional<std::string> model_alone(const std::optional<std::string>& type);

}  // namespace velkor::miners
