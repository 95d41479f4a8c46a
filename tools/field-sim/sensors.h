// The simulated sensors: their kinds, how a reading is drawn and written as
// text, and where their definitions come from (the command line's shortcut,
// --sensor arguments and a JSON file).
//
// Plain data and functions, no locking: the server guards the live state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::fieldsim {

enum class Kind { kTemperature, kHumidity, kVoltage, kCurrent, kPower };
inline constexpr Kind kAllKinds[] = {Kind::kTemperature, Kind::kHumidity, Kind::kVoltage,
                                     Kind::kCurrent, Kind::kPower};

const char* kind_name(Kind kind);
std::optional<Kind> kind_from_name(std::string_view name);

struct SensorSpec {
  std::string name;  // empty until assign_names()
  Kind kind = Kind::kTemperature;
  std::string topic;
  double base = 0;
  double noise = 0;
  int decimals = 2;
};

// The typical base and noise of a kind (the middle of its usual range).
SensorSpec typical(Kind kind);
// Sensor i of n of a kind under a topic prefix: "<prefix>/<kind>/<i+1>",
// bases spread evenly over the kind's usual range.
SensorSpec generated(Kind kind, int i, int n, const std::string& prefix);

// "KIND:TOPIC[:BASE[:NOISE]]"; on a mistake returns the message.
std::string parse_sensor_arg(const std::string& text, SensorSpec& out);
// A file's JSON: an array of sensors or {"sensors": [...]}, each
// {"kind", "topic"[, "name", "base", "noise", "decimals"]}.
std::string parse_sensor_file(const nlohmann::json& j, std::vector<SensorSpec>& out);
// Names every unnamed sensor "<kind>-<n>" and checks that names are unique
// and fit in a URL path segment.
std::string assign_names(std::vector<SensorSpec>& specs);
bool valid_name(const std::string& name);

// One reading: the fixed value when set, else base plus uniform noise,
// kept within what the kind can physically read (humidity 0-100, the
// electrical kinds not below zero).
double draw(const SensorSpec& spec, const std::optional<double>& fixed, std::mt19937_64& rng);
// Plain decimal text with the sensor's number of decimals ("21.75").
std::string reading_text(double value, int decimals);

}  // namespace velkor::fieldsim
