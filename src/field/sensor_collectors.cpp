/*
 * Turns sensor readings that arrive as text messages into database rows, and passes climate
 * readings on to a live feed. Each collector loads its sensor rows and topics once, in its
 * constructor, so later registry changes reach it only through a new object. Its handle method
 * then looks up the topic, parses the payload with parse_reading and stores the result; an unknown
 * topic is dropped silently. Names supplies the repositories and labels of each kind at compile
 * time. On failure the electrical collector writes an error line and returns, while the climate
 * one throws to its caller.
 */
#include "field/sensor_collectors.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <locale.h>
#include <map>
#include <sstream>

#include "core/number_text.h"
#include "db/sensor_stats_repository.h"
#include "log/logger.h"
#include "settings/settings_repository.h"

namespace velkor::field {
namespace {

using nlohmann::json;

constexpr std::string_view kBlanks = " \t\n\r\v\f";
constexpr std::size_t kShownPayload = 64;

// The payload as a failure text shows it: quoted, cut when long.
std::string shown(std::string_view payload) {
  if (payload.size() <= kShownPayload) return "'" + std::string(payload) + "'";
  return "'" + std::string(payload.substr(0, kShownPayload)) + "…'";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, from `i`; appends the digits
// to `out`. False when there is no digit at `i` or an underscore is not
// between two digits.
bool digit_part(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      // The underscore is skipped, not copied, so "1_000" yields "1000".
      ++i;
    } else {
      // A doubled or trailing underscore stops the scan with `i` still on it and the result still
      // true. parse_reading rejects such text because `i` has not reached the end: "1__0" stops at
      // index 1.
      break;
    }
  }
  return true;
}

// Parsing in the C locale whatever the process's locale says.
double c_strtod(const std::string& text) {
  // Created once on first use and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would read "21.5" as 21.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // No end pointer is needed: the caller passes only text whose syntax it has already checked in
  // full.
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Declared but never defined, so a kind without a specialisation fails to compile. Wrapping the
// enum value in integral_constant lets one template serve both enums.
template <class Kind>
struct Names;
template <>
struct Names<std::integral_constant<db::ElectricalKind, db::ElectricalKind::kCurrent>> {
  static constexpr const char* klass = "CurrentStatsCollector";
  static constexpr const char* word = "Current";
  static constexpr settings::ConfigKey module = settings::ConfigKey::MODULE_SENSORS_CURRENT_ENABLED;
  using Registry = db::SensorCurrentRepository;
  using Series = db::SensorCurrentStatsRepository;
};
template <>
struct Names<std::integral_constant<db::ElectricalKind, db::ElectricalKind::kPower>> {
  static constexpr const char* klass = "PowerStatsCollector";
  static constexpr const char* word = "Power";
  static constexpr settings::ConfigKey module = settings::ConfigKey::MODULE_SENSORS_POWER_ENABLED;
  using Registry = db::SensorPowerRepository;
  using Series = db::SensorPowerStatsRepository;
};
template <>
struct Names<std::integral_constant<db::ElectricalKind, db::ElectricalKind::kVoltage>> {
  static constexpr const char* klass = "VoltageStatsCollector";
  static constexpr const char* word = "Voltage";
  static constexpr settings::ConfigKey module = settings::ConfigKey::MODULE_SENSORS_VOLTAGE_ENABLED;
  using Registry = db::SensorVoltageRepository;
  using Series = db::SensorVoltageStatsRepository;
};
template <>
struct Names<std::integral_constant<db::ClimateKind, db::ClimateKind::kTemperature>> {
  static constexpr const char* klass = "SensorTemperatureCollector";
  static constexpr live::SensorType live_kind = live::SensorType::TEMPERATURE;
  using Registry = db::SensorTemperatureRepository;
  using Groups = db::SensorTemperatureGroupsRepository;
  using Series = db::SensorTemperatureStatsRepository;
};
template <>
struct Names<std::integral_constant<db::ClimateKind, db::ClimateKind::kHumidity>> {
  static constexpr const char* klass = "SensorHumidityCollector";
  static constexpr live::SensorType live_kind = live::SensorType::HUMIDITY;
  using Registry = db::SensorHumidityRepository;
  using Groups = db::SensorHumidityGroupsRepository;
  using Series = db::SensorHumidityStatsRepository;
};

template <db::ElectricalKind K>
using ElectricalNames = Names<std::integral_constant<db::ElectricalKind, K>>;
template <db::ClimateKind K>
using ClimateNames = Names<std::integral_constant<db::ClimateKind, K>>;

// The rows of sensors that are enabled and have a topic, and their topics.
void keep_active(std::vector<json> rows, std::vector<json>& sensors,
                 std::vector<std::string>& topics) {
  for (json& row : rows) {
    const json& enable = row.value("enable", json(false));
    const json& topic = row.value("topic", json(nullptr));
    if (!enable.is_boolean() || !enable.get<bool>()) continue;
    if (!topic.is_string() || topic.get<std::string>().empty()) continue;
    // The topic is copied out before the row is moved. Both lists grow together, so entry n of one
    // belongs to entry n of the other.
    topics.push_back(topic.get<std::string>());
    sensors.push_back(std::move(row));
  }
}

// When several rows share a topic, the first in registry order wins. The pointer refers into
// `sensors`, so it holds only while that vector is unchanged.
const json* find_sensor(const std::vector<json>& sensors, const std::string& topic) {
  for (const json& sensor : sensors)
    if (sensor["topic"].get<std::string>() == topic) return &sensor;
  return nullptr;
}

// Strings are returned bare because dump() would add quotes and escapes; null becomes "-".
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "-";
  return value.dump();
}

}  // namespace

// Checks the syntax by hand and converts only a cleaned copy, so forms strtod would take, such as
// hexadecimal, are refused. For " 1_000.5e1 " the copy is "1000.5e1" and the result 10005.
double parse_reading(std::string_view payload) {
  std::string_view s = payload;
  const std::size_t first = s.find_first_not_of(kBlanks);
  // Leaves at least one character in `s`, which the unguarded s[i] of the sign check relies on.
  if (first == std::string_view::npos) throw ReadingError("пустое значение");
  s = s.substr(first, s.find_last_not_of(kBlanks) - first + 1);

  std::string number;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') number += s[i++];
  std::string word;
  for (std::size_t j = i; j < s.size(); ++j)
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
  // The digit scan would refuse these words too; testing them here gives the "not finite" message
  // instead of "not a number". The sign is already skipped, so "-inf" matches as well.
  if (word == "inf" || word == "infinity" || word == "nan")
    throw ReadingError("значение " + shown(payload) + " не является конечным числом");

  const bool whole = digit_part(s, i, number);
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    number += s[i++];
    fraction = digit_part(s, i, number);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  bool ok = whole || fraction;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    number += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) number += s[i++];
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    ok = digit_part(s, i, number);
  }
  if (!ok || i != s.size()) throw ReadingError("значение " + shown(payload) + " не является числом");
  const double value = c_strtod(number);
  // Valid syntax can still overflow: "1e400" converts to infinity.
  if (!std::isfinite(value))
    throw ReadingError("значение " + shown(payload) + " не является конечным числом");
  return value;
}

template <db::ElectricalKind K>
ElectricalCollector<K>::ElectricalCollector(CollectorStreams streams)
    : err_(streams.err ? *streams.err : std::cerr) {
  using N = ElectricalNames<K>;
  // With the module switched off both lists stay empty, so the collector asks for no topics and
  // handle finds no sensor. The setting is read only here.
  if (!settings::SettingsRepository::get_bool(N::module)) return;
  keep_active(N::Registry::list_all(), sensors_, topics_);
}

template <db::ElectricalKind K>
const char* ElectricalCollector<K>::name() const {
  return ElectricalNames<K>::klass;
}

template <db::ElectricalKind K>
void ElectricalCollector<K>::handle(const std::string& topic, const std::string& payload) {
  using N = ElectricalNames<K>;
  const json* sensor = find_sensor(sensors_, topic);
  if (!sensor) return;
  try {
    const double received = parse_reading(payload);
    // The ratio is never below 1: a sensor cannot scale its readings down.
    std::int64_t ratio = 1;
    const json& coefficient = (*sensor)["coefficient"];
    // Null, fractional, zero and negative coefficients all leave the ratio at 1. With a
    // coefficient of 40, a reading of 2.5 is stored along with its product, 100.
    if (coefficient.is_number_integer() && coefficient.get<std::int64_t>() > 1)
      ratio = coefficient.get<std::int64_t>();
    const double product = received * static_cast<double>(ratio);
    // Two finite factors can still overflow: 1e308 × 100 is infinite and must not reach the table.
    if (!std::isfinite(product))
      throw ReadingError("значение " + number_text(received) + " × " + std::to_string(ratio) +
                         " выходит за пределы числа");
    N::Series::create(topic, (*sensor)["id"].get<std::int64_t>(), received, product, ratio);
  } catch (const std::exception&) {
    // The agent's log never sees these lines: standard error only.
    std::ostringstream line;
    line << "Ошибка при обработке статистики " << N::word << " for topic " << topic << ": "
         << log::describe(std::current_exception()) << "\n";
    // The line is built in full first, so it reaches the stream in one write.
    err_ << line.str() << std::flush;
  }
}

template <db::ClimateKind K>
ClimateCollector<K>::ClimateCollector(CollectorStreams streams)
    : ClimateCollector(live::RedisSensorsHandler(), streams) {}

template <db::ClimateKind K>
ClimateCollector<K>::ClimateCollector(live::RedisSensorsHandler live_values,
                                      CollectorStreams streams)
    : out_(streams.out ? *streams.out : std::cout) {
  using N = ClimateNames<K>;
  std::map<std::int64_t, std::string> group_names;
  for (const json& group : N::Groups::list_all())
    group_names[group["id"].get<std::int64_t>()] = group["name"].get<std::string>();
  keep_active(N::Registry::list_all(), sensors_, topics_);
  for (json& sensor : sensors_) {
    const json& group_id = sensor["group_id"];
    auto found = group_id.is_number_integer() ? group_names.find(group_id.get<std::int64_t>())
                                              : group_names.end();
    // A sensor with no group, or with an id not in the group list, gets null, which text_of later
    // prints as "-".
    sensor["group_name"] = found == group_names.end() ? json(nullptr) : json(found->second);
  }
  // Until the owner says where, failures of the live values go to standard
  // error.
  live_values_ = std::make_unique<live::SensorsLiveFeed>(
      std::move(live_values), [](const std::string& text) { std::cerr << text << std::endl; });
}

template <db::ClimateKind K>
void ClimateCollector<K>::set_failure_log(std::function<void(const std::string& text)> log) {
  // Replaces the standard error sink installed by the constructor.
  live_values_->set_failure_sink(std::move(log));
}

template <db::ClimateKind K>
const char* ClimateCollector<K>::name() const {
  return ClimateNames<K>::klass;
}

template <db::ClimateKind K>
void ClimateCollector<K>::handle(const std::string& topic, const std::string& payload) {
  using N = ClimateNames<K>;
  const json* sensor = find_sensor(sensors_, topic);
  if (!sensor) return;
  double value;
  // Parsing and storing have separate try blocks so that the caller can tell a bad payload from a
  // failed save by the message.
  try {
    value = parse_reading(payload);
  } catch (const std::exception& e) {
    throw std::runtime_error("Невалидное значение для сенсора '" + topic + "': " + e.what());
  }
  const std::int64_t sensor_id = (*sensor)["id"].get<std::int64_t>();
  try {
    // If this throws, neither the log line nor the live value follows, so the feed never gets a
    // reading whose row was not stored.
    const std::int64_t record_id = N::Series::create(topic, sensor_id, value);
    std::ostringstream line;
    line << "[" << topic << "] Sensor #" << sensor_id << " (" << text_of((*sensor)["name"]);
    if constexpr (K == db::ClimateKind::kHumidity)
      line << ", группа=" << text_of((*sensor)["group_name"]) << ") — записан humidity=";
    else
      line << ") — записан temperature=";
    line << number_text(value) << ", record_id=" << record_id << "\n";
    out_ << line.str() << std::flush;
  } catch (const std::exception& e) {
    throw std::runtime_error("Ошибка при сохранении данных сенсора '" + topic + "': " + e.what());
  }
  // After the row, behind the feed: a failure there leaves the row stored.
  live_values_->post(N::live_kind, sensor_id, value, topic);
}

// The member templates are defined in this source file, so other translation units can link only
// against the kinds instantiated here. A new kind needs a Names specialisation and a line in this
// list.
template class ElectricalCollector<db::ElectricalKind::kCurrent>;
template class ElectricalCollector<db::ElectricalKind::kPower>;
template class ElectricalCollector<db::ElectricalKind::kVoltage>;
template class ClimateCollector<db::ClimateKind::kTemperature>;
template class ClimateCollector<db::ClimateKind::kHumidity>;

}  // namespace velkor::field
