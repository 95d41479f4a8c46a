/*
 * Turns numeric MQTT messages into stored readings for three kinds of device. The constructors
 * read the device lists once and fix which topics are followed, so a later change to a device
 * shows only in a newly built collector. When a message arrives, handle() finds the device by
 * topic, parses the payload and writes one row. Meters are searched as whole records because their
 * ratio is needed; the other two kinds go through a topic map that leads straight to the right
 * series.
 */
#include "field/equipment_collectors.h"

#include <cmath>
#include <iostream>
#include <sstream>

#include "core/number_text.h"
#include "db/equipment_repository.h"
#include "db/equipment_stats_repository.h"
#include "log/logger.h"
#include "settings/settings_repository.h"

namespace velkor::field {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool is_on(const ordered_json& record) {
  const auto& enable = record["enable"];
  return enable.is_boolean() && enable.get<bool>();
}

// A null or other non-string topic reads as empty, which the constructors treat as not set. The
// record must have the field, since operator[] on a const object cannot add it.
std::string topic_of(const ordered_json& record, const char* field) {
  const auto& topic = record[field];
  return topic.is_string() ? topic.get<std::string>() : std::string();
}

void write_line(std::ostream& stream, const std::string& line) {
  stream << line + "\n" << std::flush;
}

// The lambda must stay without captures: only then does it convert to the plain function pointer
// in StateTarget. The series is thus chosen at compile time and the device id travels beside it.
template <class Series>
StateTarget target(std::int64_t device_id) {
  return {device_id, [](const std::string& topic, std::int64_t id, double value) {
            return Series::create(topic, id, value);
          }};
}

}  // namespace

void StateTopicMap::set(const std::string& topic, StateTarget target) {
  // A new topic is given the index its target is about to take, so targets_ and topics_ must grow
  // together. Setting "a", "b", "a" gives indexes 0 and 1; the third call overwrites targets_[0]
  // and topics_ stays "a", "b".
  auto [at, added] = index_.try_emplace(topic, targets_.size());
  if (!added) {
    targets_[at->second] = target;
    return;
  }
  targets_.push_back(target);
  topics_.push_back(topic);
}

// The pointer leads into targets_, so a later set() that grows the vector can invalidate it. The
// collectors here call set() only while being constructed.
const StateTarget* StateTopicMap::find(const std::string& topic) const {
  auto at = index_.find(topic);
  return at == index_.end() ? nullptr : &targets_[at->second];
}

// Streams passed in are held by reference and must outlive the collector; standard output and
// error stand in for absent ones.
ElmeterStatsCollector::ElmeterStatsCollector(CollectorStreams streams)
    : out_(streams.out ? *streams.out : std::cout), err_(streams.err ? *streams.err : std::cerr) {
  // With the module off both lists stay empty, so there is nothing to subscribe to and handle()
  // ignores whatever it is given.
  if (!settings::SettingsRepository::get_bool(settings::ConfigKey::MODULE_ELMETERS_ENABLED)) return;
  for (ordered_json& meter : db::ElmetersRepository::list_all()) {
    const std::string topic = topic_of(meter, "topic");
    if (!is_on(meter) || topic.empty()) continue;
    topics_.push_back(topic);
    // Moved last, since the checks and the topic copy above still read the record.
    meters_.push_back(std::move(meter));
  }
}

void ElmeterStatsCollector::handle(const std::string& topic, const std::string& payload) {
  const ordered_json* meter = nullptr;
  // The first meter listed with this topic wins, unlike the topic map, where the last one does.
  // The get cannot throw here: the constructor kept only meters with a non-empty text topic.
  for (const ordered_json& m : meters_)
    if (m["topic"].get<std::string>() == topic) {
      meter = &m;
      break;
    }
  if (!meter) return;
  try {
    const double received = parse_reading(payload);
    // The record is an ordered_json, a different type from json, so this binds to a converted
    // temporary that lives until the try block ends.
    const json& ratio_field = (*meter)["transformation_ratio"];
    // A null or non-numeric ratio counts as 1, leaving the reading unchanged; a reading of 12.5
    // with ratio 40 gives 500.
    const double ratio = ratio_field.is_number() ? ratio_field.get<double>() : 1.0;
    const double transformed = received * ratio;
    // Two finite numbers can still overflow when multiplied, as 1e308 × 10 does; the throw goes to
    // the catch below and no row is written.
    if (!std::isfinite(transformed))
      throw ReadingError("значение " + number_text(received) + " × " + number_text(ratio) +
                         " выходит за пределы числа");
    // Printed before the write, so the line appears even when storing the row then fails.
    write_line(out_, "Получено значение: " + number_text(received) +
                         ", трансформированное: " + number_text(transformed));
    db::ElmetersStatsRepository::create(topic, (*meter)["id"].get<std::int64_t>(), received,
                                        transformed, ratio);
  } catch (const std::exception&) {
    write_line(err_, "Ошибка при обработке статистики для топика " + topic + ": " +
                         log::describe(std::current_exception()));
  }
}

FrequencyChangersCollector::FrequencyChangersCollector(CollectorStreams streams)
    : err_(streams.err ? *streams.err : std::cerr) {
  for (const ordered_json& changer : db::FrequencyChangersRepository::list_all()) {
    // A changer steered by no controller is not followed at all.
    if (!is_on(changer) || changer["pid_controller_id"].is_null()) continue;
    const std::int64_t id = changer["id"].get<std::int64_t>();
    const std::pair<const char*, StateTarget> fields[] = {
        {"topic_frequency_get", target<db::FrequencyChangersFrequencyStatsRepository>(id)},
        {"topic_mode_get", target<db::FrequencyChangersModeStatsRepository>(id)},
        {"topic_current_get", target<db::FrequencyChangersCurrentStatsRepository>(id)},
        {"topic_power_get", target<db::FrequencyChangersPowerStatsRepository>(id)},
        {"topic_error_get", target<db::FrequencyChangersErrorStatsRepository>(id)},
    };
    for (const auto& [field, destination] : fields) {
      const std::string topic = topic_of(changer, field);
      // Each topic counts alone: a changer with only two of the five set still feeds those two
      // series.
      if (!topic.empty()) map_.set(topic, destination);
    }
  }
}

void FrequencyChangersCollector::handle(const std::string& topic, const std::string& payload) {
  const StateTarget* destination = map_.find(topic);
  if (!destination) return;
  double value;
  // Parsing has its own try so that a bad payload and a failed write give different messages. The
  // catch returns, so value is never read unset.
  try {
    value = parse_reading(payload);
  } catch (const std::exception&) {
    write_line(err_, "Невозможно распарсить '" + payload + "' в число для топика " + topic);
    return;
  }
  try {
    destination->create(topic, destination->device_id, value);
  } catch (const std::exception&) {
    write_line(err_, "Ошибка записи stats для топика " + topic + ": " +
                         log::describe(std::current_exception()));
  }
}

PIDControllersCollector::PIDControllersCollector(CollectorStreams streams)
    : err_(streams.err ? *streams.err : std::cerr) {
  for (const ordered_json& controller : db::PIDControllersRepository::list_all()) {
    if (!is_on(controller)) continue;
    const std::int64_t id = controller["id"].get<std::int64_t>();
    const std::pair<const char*, StateTarget> fields[] = {
        {"topic_enabled_get", target<db::PidControllersEnabledStatsRepository>(id)},
        {"topic_target_temperature_get", target<db::PidControllersTemperatureStatsRepository>(id)},
        {"topic_proportional_coefficient_get",
         target<db::PidControllersProportionalCoefficientStatsRepository>(id)},
        {"topic_integral_coefficient_get",
         target<db::PidControllersIntegralCoefficientStatsRepository>(id)},
        {"topic_differential_coefficient_get",
         target<db::PidControllersDifferentialCoefficientStatsRepository>(id)},
    };
    // Followed only with all five state topics set.
    bool complete = true;
    // Checked in a pass of its own before the map is touched, so a controller with one empty topic
    // leaves no partial entries behind.
    for (const auto& [field, destination] : fields) complete = complete && !topic_of(controller, field).empty();
    if (!complete) continue;
    for (const auto& [field, destination] : fields) map_.set(topic_of(controller, field), destination);
  }
}

void PIDControllersCollector::handle(const std::string& topic, const std::string& payload) {
  const StateTarget* destination = map_.find(topic);
  if (!destination) return;
  double value;
  try {
    value = parse_reading(payload);
  } catch (const std::exception&) {
    write_line(err_, "Невозможно распарсить payload '" + payload + "' в числе для топика " + topic);
    return;
  }
  try {
    // Runs the create function stored for this topic, so one call site serves all five series.
    destination->create(topic, destination->device_id, value);
  } catch (const std::exception&) {
    write_line(err_, "Ошибка записи stats для PID-контроллера " +
                         std::to_string(destination->device_id) + ", топик " + topic + ": " +
                         log::describe(std::current_exception()));
  }
}

}  // namespace velkor::field
