/*
 * Turns sensor definitions from three sources, generated sets, command-line text and JSON, into
 * SensorSpec records, then draws readings from them and writes these as text. The parsing paths
 * start from typical(), overwrite what the input gives and end in check(), whose returned text is
 * the error message and is empty when all is well. assign_names() has to run on the complete list,
 * after which names are unique. draw() takes the random generator from its caller, so nothing is
 * stored here between calls.
 */
#include "sensors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace velkor::fieldsim {

namespace {

struct Range {
  double low, high, noise;
};

// generated() spreads bases between low and high, typical() takes the middle. A new kind needs an
// entry here, in kind_name(), in kAllKinds and, if it has physical limits, in draw().
Range usual_range(Kind kind) {
  switch (kind) {
    case Kind::kTemperature:
      return {22, 30, 0.3};
    case Kind::kHumidity:
      return {35, 60, 1.0};
    case Kind::kVoltage:
      return {228, 232, 1.5};
    case Kind::kCurrent:
      return {10, 40, 0.5};
    case Kind::kPower:
      return {2000, 5000, 50};
  }
  return {0, 0, 0};
}

// strtod also reads "inf" and "nan" and turns "1e999" into infinity; isfinite refuses all three.
bool parse_double(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(out);
}

std::string check(SensorSpec& s) {
  if (s.topic.empty()) return "a sensor needs a topic";
  // JSON text can carry a null character, which MQTT forbids in topics, hence the second search.
  if (s.topic.find_first_of("+#") != std::string::npos || s.topic.find('\0') != std::string::npos)
    return "topic '" + s.topic + "': a publication topic holds no + or #";
  if (!std::isfinite(s.base)) return "base must be a finite number";
  if (!(s.noise >= 0) || !std::isfinite(s.noise)) return "noise must be 0 or more";
  if (s.decimals < 0 || s.decimals > 9) return "decimals must be 0-9";
  return {};
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kTemperature:
      return "temperature";
    case Kind::kHumidity:
      return "humidity";
    case Kind::kVoltage:
      return "voltage";
    case Kind::kCurrent:
      return "current";
    case Kind::kPower:
      return "power";
  }
  return "?";
}

std::optional<Kind> kind_from_name(std::string_view name) {
  for (Kind k : kAllKinds)
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

SensorSpec typical(Kind kind) {
  Range r = usual_range(kind);
  SensorSpec s;
  s.kind = kind;
  s.base = (r.low + r.high) / 2;
  s.noise = r.noise;
  return s;
}

SensorSpec generated(Kind kind, int i, int n, const std::string& prefix) {
  Range r = usual_range(kind);
  SensorSpec s = typical(kind);
  // The first and last sensor sit on the ends of the range: temperature with n = 4 gives 22,
  // 24.67, 27.33 and 30. A single sensor takes the middle, which also avoids dividing by zero.
  double f = n > 1 ? double(i) / (n - 1) : 0.5;
  // Whole hundredths, so the configured base reads as it is written.
  s.base = std::round((r.low + (r.high - r.low) * f) * 100) / 100;
  s.name = std::string(kind_name(kind)) + "-" + std::to_string(i + 1);
  s.topic = prefix + "/" + kind_name(kind) + "/" + std::to_string(i + 1);
  return s;
}

std::string parse_sensor_arg(const std::string& text, SensorSpec& out) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto colon = text.find(':', start);
    // On the last part colon is npos, and substr cuts the huge count at the end of the text.
    // "humidity:hall:50" gives three parts, so noise keeps its usual 1.0; an empty part, as in
    // "humidity:hall:", is refused as a BASE.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 4)
    return "expected KIND:TOPIC[:BASE[:NOISE]] (a topic with ':' goes in a --sensors file)";
  auto kind = kind_from_name(parts[0]);
  if (!kind)
    return "unknown kind '" + parts[0] + "' (temperature, humidity, voltage, current, power)";
  out = typical(*kind);
  out.topic = parts[1];
  if (parts.size() > 2 && !parse_double(parts[2], out.base)) return "BASE must be a number";
  if (parts.size() > 3 && !parse_double(parts[3], out.noise)) return "NOISE must be a number";
  return check(out);
}

std::string parse_sensor_file(const nlohmann::json& j, std::vector<SensorSpec>& out) {
  const nlohmann::json* list = &j;
  if (j.is_object()) {
    if (!j.contains("sensors")) return "expected an array of sensors or {\"sensors\": [...]}";
    list = &j["sensors"];
  }
  if (!list->is_array()) return "expected an array of sensors or {\"sensors\": [...]}";
  int index = 0;
  for (const auto& item : *list) {
    std::string where = "sensor " + std::to_string(index++) + ": ";
    if (!item.is_object()) return where + "expected an object";
    if (!item.contains("kind") || !item["kind"].is_string()) return where + "kind is required";
    auto kind = kind_from_name(item["kind"].get<std::string>());
    if (!kind) return where + "unknown kind " + item["kind"].dump();
    SensorSpec s = typical(*kind);
    for (const auto& [key, value] : item.items()) {
      if (key == "kind") continue;
      if (key == "name" || key == "topic") {
        if (!value.is_string()) return where + key + " must be a text";
        (key == "name" ? s.name : s.topic) = value.get<std::string>();
      } else if (key == "base" || key == "noise") {
        if (!value.is_number()) return where + key + " must be a number";
        (key == "base" ? s.base : s.noise) = value.get<double>();
      } else if (key == "decimals") {
        if (!value.is_number_integer()) return where + "decimals must be a whole number";
        s.decimals = value.get<int>();
      } else {
        return where + "unknown field '" + key + "' (kind, name, topic, base, noise, decimals)";
      }
    }
    if (std::string problem = check(s); !problem.empty()) return where + problem;
    out.push_back(std::move(s));
  }
  return {};
}

// Field::control() compares names with the raw request path, without percent-decoding, so only
// characters that need no escaping are let in.
bool valid_name(const std::string& name) {
  return !name.empty() && name.size() <= 100 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '_' || c == '.';
         });
}

std::string assign_names(std::vector<SensorSpec>& specs) {
  // Given names are reserved in a first pass, so the numbering in the second can step over them
  // wherever they stand in the list: with "temperature-1" taken, the first unnamed temperature
  // sensor becomes "temperature-2".
  std::set<std::string> taken;
  for (const auto& s : specs) {
    if (s.name.empty()) continue;
    if (!valid_name(s.name))
      return "sensor name '" + s.name + "': use letters, digits, '-', '_' and '.' only";
    if (!taken.insert(s.name).second) return "two sensors are named '" + s.name + "'";
  }
  std::map<Kind, int> next;
  for (auto& s : specs) {
    if (!s.name.empty()) continue;
    do {
      s.name = std::string(kind_name(s.kind)) + "-" + std::to_string(++next[s.kind]);
    } while (taken.count(s.name));
    taken.insert(s.name);
  }
  return {};
}

// A fixed value is returned as it is, even 120 for humidity, and uses up no random number. A drawn
// one is limited: humidity 99.5 with noise 1 can exceed 100 and is cut to 100.
double draw(const SensorSpec& spec, const std::optional<double>& fixed, std::mt19937_64& rng) {
  if (fixed) return *fixed;
  double v = spec.base;
  if (spec.noise > 0) v += std::uniform_real_distribution<double>(-spec.noise, spec.noise)(rng);
  if (spec.kind == Kind::kHumidity) v = std::clamp(v, 0.0, 100.0);
  if (spec.kind == Kind::kVoltage || spec.kind == Kind::kCurrent || spec.kind == Kind::kPower)
    v = std::max(v, 0.0);
  return v;
}

// -0.004 with 2 decimals prints as "-0.00" and loses its sign, while "-0.01" keeps it because of
// the 1.
std::string reading_text(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string text = buf;
  // No "-0.00": a reading that rounds to zero is written as zero.
  if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

}  // namespace velkor::fieldsim
