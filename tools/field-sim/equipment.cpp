/*
 * Builds the simulated drives, controllers and meters and computes how they behave over time.
 * Devices are generated, parsed from arguments or read from JSON; each parser checks its own
 * device, and check_equipment then names and cross-checks the whole set. Checks return an empty
 * text when all is well, else the message. At run time commands change a device's state,
 * controller_step moves the room temperature and sets the drive's automatic frequency, and
 * drive_step ramps the output towards it, which the next controller step sees as airflow.
 */
#include "equipment.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "sensors.h"

namespace velkor::fieldsim {

namespace {

// The whole text must be a number. An overflow such as "1e999" turns into infinity and is refused
// by isfinite. The output is overwritten even when the result is false.
bool parse_double(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(out);
}

// '+' and '#' are wildcards in MQTT subscriptions and not allowed in a topic one publishes to;
// neither is a NUL.
bool publishable(const std::string& topic) {
  return !topic.empty() && topic.find_first_of("+#") == std::string::npos &&
         topic.find('\0') == std::string::npos;
}

// Gives at least one part, even for an empty text, so callers may use the first without checking.
// Empty parts are kept: "a::b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Fills in the standard names below a prefix: "sim/drive/1" gives "sim/drive/1/frequency_set" and
// so on.
void drive_topics_under(const std::string& p, DriveTopics& t) {
  t.frequency_set = p + "/frequency_set";
  t.start_set = p + "/start_set";
  t.reset_set = p + "/reset_set";
  t.frequency_get = p + "/frequency_get";
  t.mode_get = p + "/mode_get";
  t.current_get = p + "/current_get";
  t.power_get = p + "/power_get";
  t.error_get = p + "/error_get";
}

void controller_topics_under(const std::string& p, ControllerTopics& t) {
  t.enabled_set = p + "/enabled_set";
  t.enabled_get = p + "/enabled_get";
  t.target_temperature_set = p + "/target_temperature_set";
  t.target_temperature_get = p + "/target_temperature_get";
  t.proportional_coefficient_set = p + "/proportional_coefficient_set";
  t.proportional_coefficient_get = p + "/proportional_coefficient_get";
  t.integral_coefficient_set = p + "/integral_coefficient_set";
  t.integral_coefficient_get = p + "/integral_coefficient_get";
  t.differential_coefficient_set = p + "/differential_coefficient_set";
  t.differential_coefficient_get = p + "/differential_coefficient_get";
  t.room_temperature = p + "/room_temperature";
}

// Every topic of a device with its registry field name, "" when unset.
std::vector<std::pair<const char*, std::string*>> fields(DriveTopics& t) {
  // The pointers lead into t, so readers can fill the topics through them and checks can name the
  // field at fault. They are good only while t stays where it is.
  return {{"topic_frequency_set", &t.frequency_set}, {"topic_start_set", &t.start_set},
          {"topic_reset_set", &t.reset_set},         {"topic_frequency_get", &t.frequency_get},
          {"topic_mode_get", &t.mode_get},           {"topic_current_get", &t.current_get},
          {"topic_power_get", &t.power_get},         {"topic_error_get", &t.error_get}};
}

std::vector<std::pair<const char*, std::string*>> fields(ControllerTopics& t) {
  return {{"topic_enabled_set", &t.enabled_set},
          {"topic_enabled_get", &t.enabled_get},
          {"topic_target_temperature_set", &t.target_temperature_set},
          {"topic_target_temperature_get", &t.target_temperature_get},
          {"topic_proportional_coefficient_set", &t.proportional_coefficient_set},
          {"topic_proportional_coefficient_get", &t.proportional_coefficient_get},
          {"topic_integral_coefficient_set", &t.integral_coefficient_set},
          {"topic_integral_coefficient_get", &t.integral_coefficient_get},
          {"topic_differential_coefficient_set", &t.differential_coefficient_set},
          {"topic_differential_coefficient_get", &t.differential_coefficient_get},
          {"topic_room_temperature", &t.room_temperature}};
}

// Reads the object's keys into a device: texts into the named topics or
// fields, numbers into the named numbers; unknown keys are refused.
struct Reader {
  Reader(const nlohmann::json& item, std::string where) : item(item), where(std::move(where)) {}
  // Held by reference, like the targets in the tables below: the JSON and the device must outlive
  // the reader.
  const nlohmann::json& item;
  std::string where;
  std::map<std::string, std::string*> texts;
  std::map<std::string, double*> numbers;
  std::map<std::string, bool*> flags;
  std::map<std::string, int*> integers;

  // Stops at the first bad key with a message that starts with the device's place in the list.
  // Keys before it are already written, so the caller must drop the device. Fields that are absent
  // keep their defaults.
  std::string read() {
    if (!item.is_object()) return where + "expected an object";
    for (const auto& [key, value] : item.items()) {
      if (auto t = texts.find(key); t != texts.end()) {
        if (!value.is_string()) return where + key + " must be a text";
        *t->second = value.get<std::string>();
      } else if (auto n = numbers.find(key); n != numbers.end()) {
        if (!value.is_number() || !std::isfinite(value.get<double>()))
          return where + key + " must be a number";
        *n->second = value.get<double>();
      } else if (auto f = flags.find(key); f != flags.end()) {
        if (!value.is_boolean()) return where + key + " must be true or false";
        *f->second = value.get<bool>();
      } else if (auto i = integers.find(key); i != integers.end()) {
        // Stricter than the numbers above: 2 is taken, 2.0 is refused because JSON holds it as a
        // floating-point value.
        if (!value.is_number_integer()) return where + key + " must be a whole number";
        *i->second = value.get<int>();
      } else {
        return where + "unknown field '" + key + "'";
      }
    }
    return {};
  }
};

std::string check_drive(DriveSpec& d) {
  for (auto& [field, topic] : fields(d.topics))
    if (!topic->empty() && !publishable(*topic))
      return std::string(field) + " '" + *topic + "': a topic holds no + or #";
  // The conditions are written as "not inside the range" so that nan fails them as well. The upper
  // bound is the highest frequency a set-point can express. A maximum above the minimum is also
  // above zero, which the power and current formulas rely on when they divide by it.
  if (!(d.min_frequency >= 0 && d.max_frequency > d.min_frequency &&
        d.max_frequency <= kSetpointFull / kSetpointPerHz))
    return "expected 0 <= min_frequency < max_frequency <= 50";
  if (!(d.ramp > 0)) return "ramp must be more than 0";
  if (!(d.rated_power >= 0) || !(d.rated_current >= 0)) return "rated values must be 0 or more";
  if (!(d.frequency >= 0 && d.frequency <= kSetpointFull / kSetpointPerHz))
    return "frequency must be 0-50";
  return {};
}

std::string check_controller(ControllerSpec& c) {
  for (auto& [field, topic] : fields(c.topics)) {
    // Unlike a drive, a controller needs its topics set; the room temperature alone may be left
    // out.
    if (topic->empty()) {
      if (std::string(field) == "topic_room_temperature") continue;
      return std::string(field) + " is required";
    }
    if (!publishable(*topic)) return std::string(field) + " '" + *topic + "': a topic holds no + or #";
  }
  // Only checks that a name is given. Whether such a drive exists is settled in check_equipment,
  // once all devices are known.
  if (c.drive.empty()) return "drive is required (the name of the drive it steers)";
  // controller_step divides by the capacity.
  if (!(c.room.capacity > 0)) return "room capacity must be more than 0";
  if (!(c.room.fan_cooling >= 0) || !(c.room.leak >= 0) || !(c.room.load >= 0))
    return "room load, fan_cooling and leak must be 0 or more";
  return {};
}

std::string check_meter(MeterSpec& m) {
  if (!publishable(m.topic)) return "a meter needs a topic without + or #";
  if (!(m.power >= 0) || !(m.noise >= 0) || !(m.total >= 0))
    return "power, noise and total must be 0 or more";
  if (!(m.ratio > 0)) return "ratio must be more than 0";
  if (m.decimals < 0 || m.decimals > 9) return "decimals must be 0-9";
  return {};
}

// A null result means the section is absent, which callers treat as an empty list. The pointer
// leads into j and lives no longer than it.
const nlohmann::json* list_of(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return nullptr;
  return &j[key];
}

}  // namespace

// Appends to out and numbers from 1. Each drive gets one controller that refers to it by the name
// just made.
void generate_equipment(int drives, int meters, const std::string& prefix, Equipment& out) {
  for (int i = 1; i <= drives; ++i) {
    DriveSpec d;
    d.name = "drive-" + std::to_string(i);
    drive_topics_under(prefix + "/drive/" + std::to_string(i), d.topics);
    d.run = true;
    d.frequency = 25;
    out.drives.push_back(d);
    ControllerSpec c;
    c.name = "pid-" + std::to_string(i);
    c.drive = d.name;
    controller_topics_under(prefix + "/pid/" + std::to_string(i), c.topics);
    c.enabled = true;
    // Rooms a little apart, so that their series can be told apart.
    c.target = 24 + (i - 1) % 5;
    // Targets repeat after five rooms and loads after three, so a pair comes back only after
    // fifteen: room 1 has 24 and 35, room 2 has 25 and 40, room 16 is like room 1.
    c.room.load = 35 + 5 * ((i - 1) % 3);
    out.controllers.push_back(c);
  }
  for (int i = 1; i <= meters; ++i) {
    MeterSpec m;
    m.name = "meter-" + std::to_string(i);
    m.topic = prefix + "/meter/" + std::to_string(i);
    // Scales with the number of drives, counting at least one. With three drives, meter 1 has 120
    // and meter 2 has 130; the noise is a fiftieth of that, 2.4 and 2.6.
    m.power = 40.0 * std::max(drives, 1) + 10 * (i - 1);
    m.noise = m.power / 50;
    m.total = 10000 * i;
    out.meters.push_back(m);
  }
}

std::string parse_drive_arg(const std::string& text, DriveSpec& out) {
  // Starts from the defaults, so nothing from an earlier use of out remains.
  out = DriveSpec{};
  if (!publishable(text) || text.find(':') != std::string::npos)
    return "expected a topic prefix without + or # (a drive with other topics goes in a file)";
  drive_topics_under(text, out.topics);
  return check_drive(out);
}

std::string parse_controller_arg(const std::string& text, ControllerSpec& out) {
  out = ControllerSpec{};
  auto parts = split(text, ':');
  // "hall/pid:fan-1" puts the topics under "hall/pid" and steers "fan-1". Another colon would make
  // three parts and is refused.
  if (parts.size() != 2 || !publishable(parts[0]) || parts[1].empty())
    return "expected PREFIX:DRIVE (a topic prefix and the name of the drive it steers)";
  controller_topics_under(parts[0], out.topics);
  out.drive = parts[1];
  return check_controller(out);
}

std::string parse_meter_arg(const std::string& text, MeterSpec& out) {
  out = MeterSpec{};
  auto parts = split(text, ':');
  if (parts.size() > 3)
    return "expected TOPIC[:KW[:RATIO]] (a topic with ':' goes in a file)";
  out.topic = parts[0];
  // Parts left out keep their defaults: "hall/m1:75" sets the power and leaves the ratio. A part
  // that is present but empty, as in "hall/m1::2", is an error.
  if (parts.size() > 1 && !parse_double(parts[1], out.power)) return "KW must be a number";
  if (parts.size() > 2 && !parse_double(parts[2], out.ratio)) return "RATIO must be a number";
  return check_meter(out);
}

// Adds the file's devices to out. On a mistake the devices read before it are already in out, so
// the caller must not use it then.
std::string parse_equipment_file(const nlohmann::json& j, Equipment& out) {
  if (auto* list = list_of(j, "drives")) {
    if (!list->is_array()) return "drives must be a list";
    int index = 0;
    for (const auto& item : *list) {
      DriveSpec d;
      // The index in messages counts from 0, as in "drive 0: ramp must be more than 0".
      Reader r{item, "drive " + std::to_string(index++) + ": "};
      r.texts["name"] = &d.name;
      for (auto& [field, topic] : fields(d.topics)) r.texts[field] = topic;
      r.numbers = {{"min_frequency", &d.min_frequency}, {"max_frequency", &d.max_frequency},
                   {"ramp", &d.ramp},                   {"rated_power", &d.rated_power},
                   {"rated_current", &d.rated_current}, {"frequency", &d.frequency}};
      r.flags["run"] = &d.run;
      // The reader's messages already carry the place in the list; the check's messages do not, so
      // it is added there.
      if (auto problem = r.read(); !problem.empty()) return problem;
      if (auto problem = check_drive(d); !problem.empty()) return r.where + problem;
      // Moved only after reading and checking, because the reader's pointers lead into this
      // device.
      out.drives.push_back(std::move(d));
    }
  }
  if (auto* list = list_of(j, "controllers")) {
    if (!list->is_array()) return "controllers must be a list";
    int index = 0;
    for (const auto& item : *list) {
      ControllerSpec c;
      Reader r{item, "controller " + std::to_string(index++) + ": "};
      r.texts["name"] = &c.name;
      r.texts["drive"] = &c.drive;
      for (auto& [field, topic] : fields(c.topics)) r.texts[field] = topic;
      r.numbers = {{"target_temperature", &c.target},
                   {"proportional_coefficient", &c.proportional},
                   {"integral_coefficient", &c.integral},
                   {"differential_coefficient", &c.differential},
                   {"temperature", &c.room.temperature},
                   {"outside", &c.room.outside},
                   {"load", &c.room.load},
                   {"fan_cooling", &c.room.fan_cooling},
                   {"leak", &c.room.leak},
                   {"capacity", &c.room.capacity}};
      r.flags["enabled"] = &c.enabled;
      if (auto problem = r.read(); !problem.empty()) return problem;
      if (auto problem = check_controller(c); !problem.empty()) return r.where + problem;
      out.controllers.push_back(std::move(c));
    }
  }
  if (auto* list = list_of(j, "meters")) {
    if (!list->is_array()) return "meters must be a list";
    int index = 0;
    for (const auto& item : *list) {
      MeterSpec m;
      Reader r{item, "meter " + std::to_string(index++) + ": "};
      r.texts = {{"name", &m.name}, {"topic", &m.topic}};
      r.numbers = {{"power", &m.power}, {"noise", &m.noise}, {"total", &m.total},
                   {"ratio", &m.ratio}};
      r.integers["decimals"] = &m.decimals;
      if (auto problem = r.read(); !problem.empty()) return problem;
      if (auto problem = check_meter(m); !problem.empty()) return r.where + problem;
      out.meters.push_back(std::move(m));
    }
  }
  return {};
}

// Runs after all sources are merged, since names and topics may clash between them. The names come
// first: a controller may refer to a drive that gets its name only here.
std::string check_equipment(Equipment& e) {
  // Works in two passes. Given names are collected first, so that a made-up name cannot take one
  // that appears later in the list.
  auto name_all = [](auto& list, const char* kind, const std::string& stem) -> std::string {
    std::set<std::string> taken;
    for (const auto& d : list) {
      if (d.name.empty()) continue;
      if (!valid_name(d.name))
        return std::string(kind) + " name '" + d.name +
               "': use letters, digits, '-', '_' and '.' only";
      if (!taken.insert(d.name).second) return std::string("two ") + kind + "s are named '" + d.name + "'";
    }
    // With a drive already called "drive-1", the first unnamed drive becomes "drive-2".
    int next = 0;
    for (auto& d : list) {
      if (!d.name.empty()) continue;
      do d.name = stem + "-" + std::to_string(++next);
      while (taken.count(d.name));
      taken.insert(d.name);
    }
    return {};
  };
  if (auto p = name_all(e.drives, "drive", "drive"); !p.empty()) return p;
  if (auto p = name_all(e.controllers, "controller", "pid"); !p.empty()) return p;
  if (auto p = name_all(e.meters, "meter", "meter"); !p.empty()) return p;
  std::set<std::string> steered;
  for (const auto& c : e.controllers) {
    bool found = std::any_of(e.drives.begin(), e.drives.end(),
                             [&](const DriveSpec& d) { return d.name == c.drive; });
    if (!found) return "controller '" + c.name + "' steers no drive named '" + c.drive + "'";
    // controller_step writes the drive's automatic frequency, so a second controller would
    // overwrite the first one's value.
    if (!steered.insert(c.drive).second)
      return "drive '" + c.drive + "' is steered by two controllers";
  }
  // A command topic belongs to one device: a second listener would take the
  // same command as its own.
  std::set<std::string> commands;
  // Drives and controllers share one set, so a topic used by one of each is caught too. Empty
  // drive topics are skipped, as several drives may leave the same one unset.
  for (auto& d : e.drives)
    for (auto* t : {&d.topics.frequency_set, &d.topics.start_set, &d.topics.reset_set})
      if (!t->empty() && !commands.insert(*t).second)
        return "command topic '" + *t + "' is used twice";
  for (auto& c : e.controllers)
    for (auto* t : {&c.topics.enabled_set, &c.topics.target_temperature_set,
                    &c.topics.proportional_coefficient_set, &c.topics.integral_coefficient_set,
                    &c.topics.differential_coefficient_set})
      if (!commands.insert(*t).second) return "command topic '" + *t + "' is used twice";
  return {};
}

// Surrounding white space is ignored: " 42\r\n" gives 42. Empty, malformed or overflowing text
// gives no value, so callers can tell it from a real 0.
std::optional<double> payload_number(const std::string& payload) {
  auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  auto last = payload.find_last_not_of(" \t\r\n");
  std::string text = payload.substr(first, last - first + 1);
  // Decimal notation only: no hexadecimal, infinity or nan words.
  if (text.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  double value = 0;
  if (!parse_double(text, value)) return std::nullopt;
  return value;
}

std::string number_text(double value) {
  char buf[64];
  // Without a format, to_chars writes the shortest text that reads back as the same value: 25.0
  // becomes "25" and 0.1 stays "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// The frequency the drive heads for. Stopped or faulted means 0, even below min_frequency;
// otherwise the controller's value goes before the set-point, and both are held within the limits.
// With a minimum of 10, a set-point of 5 runs at 10.
double drive_reference(const DriveSpec& spec, const DriveState& s) {
  if (!s.run || s.fault != 0) return 0;
  double wanted = s.automatic ? *s.automatic : s.setpoint;
  return std::clamp(wanted, spec.min_frequency, spec.max_frequency);
}

int drive_mode(const DriveState& s) {
  // A fault outranks the run flag, which may still be set while the drive has tripped.
  if (s.fault != 0) return kModeFault;
  return s.run ? kModeRunning : kModeStopped;
}

double drive_power(const DriveSpec& spec, const DriveState& s) {
  // Fan law: power grows with the cube of the speed.
  double x = s.output / spec.max_frequency;
  // At half speed this is an eighth of the rated power.
  return spec.rated_power * x * x * x;
}

double drive_current(const DriveSpec& spec, const DriveState& s) {
  if (s.output <= 0) return 0;
  // A magnetising share that follows the speed, the rest with the load.
  double x = s.output / spec.max_frequency;
  // The shares add up to 1, so full speed draws the rated current. Half speed draws 0.15 + 0.0875
  // = 0.2375 of it.
  return spec.rated_current * (0.3 * x + 0.7 * x * x * x);
}

void drive_step(const DriveSpec& spec, DriveState& s, double dt) {
  double target = drive_reference(spec, s);
  double step = spec.ramp * dt;
  if (s.fault != 0)
    s.output = 0;  // a trip cuts the output; the fan coasts
  else if (s.output < target)
    s.output = std::min(target, s.output + step);
  else
    s.output = std::max(target, s.output - step);
}

Applied drive_command(const DriveSpec& spec, DriveState& s, const std::string& topic,
                      const std::string& payload) {
  (void)spec;
  // Parsed before the topic is known; each branch decides what a missing number means. A refused
  // command leaves the state unchanged.
  auto value = payload_number(payload);
  if (topic == spec.topics.frequency_set) {
    if (!value) return {false, "not a number"};
    if (*value < 0 || *value > kSetpointFull)
      return {false, "set-point outside 0-" + number_text(kSetpointFull)};
    // Converts the raw set-point to Hz. It is stored even while the drive is stopped or under
    // automatic control, and counts once drive_reference falls back to it.
    s.setpoint = *value / kSetpointPerHz;
    return {true, "set-point " + number_text(s.setpoint) + " Hz"};
  }
  if (topic == spec.topics.start_set) {
    // Also accepted during a fault. The flag is remembered, but the drive stays at 0 until the
    // fault is reset.
    if (value && *value == 1) {
      s.run = true;
      return {true, "run"};
    }
    if (value && *value == 0) {
      s.run = false;
      return {true, "stop"};
    }
    return {false, "expected 1 (run) or 0 (stop)"};
  }
  if (topic == spec.topics.reset_set) {
    if (!value || *value != 1) return {false, "expected 1"};
    // The run flag is left alone, so a drive that was running when it tripped ramps up again from
    // 0 after the reset.
    s.fault = 0;
    return {true, "fault reset"};
  }
  return {false, "not a command topic of this drive"};
}

Applied controller_command(ControllerState& s, const ControllerTopics& t, const std::string& topic,
                           const std::string& payload) {
  auto value = payload_number(payload);
  if (topic == t.enabled_set) {
    if (value && (*value == 1 || *value == 0)) {
      bool enable = *value == 1;
      // Only a real switch from manual clears the old error; a repeated 1 must not disturb a
      // running controller.
      if (enable && !s.enabled) {
        // A bumpless start: the integral picks up where the drive is.
        s.previous_error.reset();
      }
      s.enabled = enable;
      return {true, enable ? "automatic" : "manual"};
    }
    return {false, "expected 1 (automatic) or 0 (manual)"};
  }
  // Picks the value to change first, so an unknown topic is reported as such even if the payload
  // is no number either.
  double* target = nullptr;
  if (topic == t.target_temperature_set)
    target = &s.target;
  else if (topic == t.proportional_coefficient_set)
    target = &s.proportional;
  else if (topic == t.integral_coefficient_set)
    target = &s.integral;
  else if (topic == t.differential_coefficient_set)
    target = &s.differential;
  if (!target) return {false, "not a command topic of this controller"};
  if (!value) return {false, "not a number"};
  *target = *value;
  return {true, number_text(*value)};
}

// Advances the room and then the controller by dt, which must be above 0 because the derivative
// divides by it. The room goes on warming and cooling in manual mode too.
void controller_step(const ControllerSpec& spec, ControllerState& s, const DriveSpec& drive,
                     DriveState& d, double dt) {
  const Room& room = spec.room;
  double airflow = drive.max_frequency > 0 ? d.output / drive.max_frequency : 0;
  // Heat flows by the difference to outside, so a hotter outside warms the room. With leak 1,
  // fan_cooling 4, half airflow, 30 inside and 20 outside, cooling is (1 + 2) * 10 = 30; a load of
  // 35 and a capacity of 100 then raise the room by 0.05 per unit of time.
  double cooling = (room.leak + room.fan_cooling * airflow) * (s.temperature - s.outside);
  s.temperature += (s.load - cooling) / room.capacity * dt;
  if (!s.enabled) {
    // Without this the drive would keep following the last automatic value instead of its own
    // set-point.
    d.automatic.reset();
    s.accumulated = d.output;  // ready for a bumpless switch to automatic
    s.output = d.output;
    return;
  }
  // Cooling: a room above its target asks for more fan.
  double error = s.temperature - s.target;
  // The first step after a bumpless start has no earlier error, so the derivative is 0 rather than
  // a jump.
  double derivative = s.previous_error ? (error - *s.previous_error) / dt : 0;
  s.previous_error = error;
  double unclamped = s.proportional * error + s.accumulated + s.differential * derivative;
  // Stops the integral from winding up. At a limit it pauses while the error pushes further out,
  // but still moves when the error points back. With a maximum of 50 and 60 asked for, an error of
  // 2 adds nothing, while -1 lowers the sum.
  bool high = unclamped >= drive.max_frequency, low = unclamped <= drive.min_frequency;
  if (!(high && error > 0) && !(low && error < 0)) s.accumulated += s.integral * error * dt;
  // A second bound on the stored sum: for a maximum of 50 it stays between -50 and 100.
  s.accumulated = std::clamp(s.accumulated, -drive.max_frequency, 2 * drive.max_frequency);
  // Computed again because the integral has just moved. The lower clamp keeps an enabled
  // controller from asking for less than min_frequency.
  s.output = std::clamp(s.proportional * error + s.accumulated + s.differential * derivative,
                        drive.min_frequency, drive.max_frequency);
  // drive_reference uses this in place of the set-point from the next drive step on.
  d.automatic = s.output;
}

}  // namespace velkor::fieldsim
