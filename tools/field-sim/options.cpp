// The command line of field-sim: strict parsing, one clear message per
// mistake.
#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "field.h"

namespace velkor::fieldsim {

// main() prints this text on standard output for --help, and on standard error below the message
// when parse_options() fails. The limits in it are written by hand and repeat the checks in
// parse_options(), such as 0-10000 for --per-kind and 1000 for --rate, so a changed limit has to
// change in both places. The raw string ends at the first closing parenthesis followed by a double
// quote, so the help text must not contain that pair.
const char* const kUsage =
    R"(usage: field-sim --broker 127.0.0.1:PORT --control 127.0.0.1:PORT
                 [--per-kind N] [--prefix TOPIC] [--sensor KIND:TOPIC[:BASE[:NOISE]]]...
                 [--sensors FILE.json] [--rate R] [--seed S] [--client-id ID] [--stopped]
                 [--drives N] [--meters M] [--drive PREFIX] [--controller PREFIX:DRIVE]
                 [--meter TOPIC[:KW[:RATIO]]] [--state-rate R]

Plays environment sensors that publish their readings over MQTT (QoS 1) as
plain decimal text ("21.75"), each on its own topic, and the site's
equipment: frequency changers (fan drives) that follow their command topics,
PID controllers that steer them to hold a simulated room at a target
temperature, and electricity meters.

  --broker HOST:PORT   the MQTT broker (loopback); reconnects every second when
                       it goes away. Prints "field-sim: connected to the broker
                       at HOST:PORT" on each connection.
  --control HOST:PORT  the control interface (HTTP+JSON, loopback; port 0 picks
                       one). Prints "field-sim ready: ..., control on HOST:PORT".
  --prefix TOPIC       topic prefix for --per-kind, --drives and --meters
                       (default farm/sim)
  --per-kind N         N sensors of each kind (0-10000) on
                       <prefix>/<kind>/<1..N>, named <kind>-<1..N>, bases spread
                       over temperature 22-30 C, humidity 35-60 %, voltage
                       228-232 V, current 10-40 A, power 2000-5000 W
  --sensor SPEC        one more sensor, KIND:TOPIC[:BASE[:NOISE]], repeatable;
                       KIND is temperature, humidity, voltage, current or power;
                       BASE and NOISE default to the kind's usual values
  --sensors FILE       sensors from a JSON file: [{"kind", "topic"[, "name",
                       "base", "noise", "decimals"]}, ...] or {"sensors": [...]};
                       the object may also hold equipment:
                       "drives": [{"name", "topic_frequency_set", ...
                       (the eight topics, each optional), "min_frequency",
                       "max_frequency", "ramp" (Hz/s), "rated_power" (kW),
                       "rated_current" (A), "run", "frequency" (Hz)}],
                       "controllers": [{"name", "drive", the ten topics
                       (required), "topic_room_temperature", "enabled",
                       "target_temperature", "proportional_coefficient",
                       "integral_coefficient", "differential_coefficient",
                       "temperature", "outside" (C), "load" (kW), "fan_cooling"
                       (kW/K at full speed), "leak" (kW/K), "capacity"
                       (kJ/K)}], "meters": [{"name", "topic", "power" (kW),
                       "noise", "total" (kWh), "ratio", "decimals"}]
  --rate R             readings per second per sensor (default 1; fractions such
                       as 0.2 allowed, at most 1000)
  --seed S             seed of the noise (default 1)
  --client-id ID       MQTT client identifier (default: the library's random one)
  --stopped            every sensor starts stopped (start them over control)

Equipment (all topics plain, QoS 1; state published every 1/--state-rate s
and at once after a command):
  --drives N           N drives (0-1000), each with its PID controller, under
                       --prefix: drive-<i> on <prefix>/drive/<i>/<field> and
                       pid-<i> on <prefix>/pid/<i>/<field>, <field> being the
                       registry's topic name without "topic_" (frequency_set,
                       start_set, reset_set, frequency_get, mode_get,
                       current_get, power_get, error_get; enabled_set,
                       enabled_get, target_temperature_set, ..._get,
                       proportional_coefficient_set, ..., differential_..._get)
                       plus <prefix>/pid/<i>/room_temperature (the room as a
                       temperature reading). Generated drives run at 25 Hz and
                       their controllers start on automatic, targets 24-28 C.
  --meters M           M meters (0-1000), meter-<i> on <prefix>/meter/<i>
  --drive PREFIX       one drive (stopped, set-point 0) with its topics under
                       PREFIX/<field>
  --controller PREFIX:DRIVE
                       one PID controller (manual) with its topics under
                       PREFIX/<field>, steering the drive named DRIVE
  --meter TOPIC[:KW[:RATIO]]
                       one meter drawing KW (default 50) with transformation
                       ratio RATIO (default 1)
  --state-rate R       state reports per second per device (default 1, at
                       most 100)

A drive takes its frequency set-point as hundredths of a percent of 50 Hz
(0-10000: the agent's hertz times 200, "5000.0" is 25 Hz), "1"/"0" on
start_set to run/stop and "1" on reset_set to clear a fault. It publishes its
output frequency in Hz (ramping toward the set-point clamped to its
min-max range while running, to 0 when stopped or faulted), its mode (0
stopped, 1 running, 2 fault), current (A) and power (kW) following the
frequency (fan law), and its fault code (0 unless one is injected). Payloads
that are not what a topic takes are refused and kept in the device's history.
A controller takes "1"/"0" (automatic/manual) and decimal numbers for the
target temperature and the three coefficients, and echoes each on its _get
topic. Its room heats with its load and cools with the fan's speed; on
automatic it sets its drive's reference with a discrete PID (Hz = Kp*e +
Ki*sum(e*dt) + Kd*de/dt, e = room - target), clamped to the drive's range.
A meter publishes its cumulative energy in kWh divided by its ratio, as
decimal text with 3 decimals.

A reading is base + uniform noise in [-noise, +noise] (humidity kept within
0-100, electrical readings not below 0), or the fixed value when one is set,
written with 2 decimals unless the sensor says otherwise. Unnamed sensors are
named <kind>-<n>.

Control interface (JSON bodies and answers; failures {"error": text}):
  GET  /status          {"connected", "broker", "connections", "rate", "sensors",
                         "published", "acknowledged", "skipped", "in_flight",
                         "burst_running"}
  GET  /sensors         every sensor: {"name", "kind", "topic", "base", "noise",
                         "value" (fixed value or null), "running", "published",
                         "acknowledged", "skipped", "last" (last payload or null)}
  GET  /sensors/NAME    one sensor
  POST /sensors/NAME    change it: {"value": number|null (fixed value; null draws
                         from base and noise again), "base": number, "noise":
                         number, "running": bool, "publish": true (publish one
                         reading now)}; answers the sensor
  POST /sensors         the same change for every sensor; answers the list
  POST /publish         one raw message: {"topic", "payload" (any text, "" too),
                         "qos": 0-2 (default 1), "retain": bool (default false)};
                         waits up to 10 s for the broker's acknowledgement and
                         answers {"topic", "payload", "mid", "acknowledged"}; 503
                         while disconnected
  POST /burst           {"count": K, "in_flight": M (default 100), "sensors":
                         [names] (default all, stopped ones too), "timeout_ms":
                         (default 120000)}: K readings per sensor as fast as the
                         broker takes them, at most M unacknowledged; answers
                         {"sensors", "per_sensor", "sent", "acknowledged",
                         "elapsed_ms", "messages_per_s", "complete"}; one burst
                         at a time (409)
  GET  /equipment       {"drives": [...], "controllers": [...], "meters": [...]}
  GET  /drives, /drives/NAME
                        a drive: {"name", "controller", "topics" (the registry's
                         field names), "min_frequency", "max_frequency", "run",
                         "setpoint" (Hz), "automatic" (Hz from its controller
                         or null), "reference", "frequency", "mode", "current",
                         "power", "error", "silent", "received" {topic: last
                         payload}, "history" (the last 100 commands: {"topic",
                         "payload", "accepted", "note"}), "commands",
                         "published", "skipped", "last" {topic: last payload
                         published}}
  POST /drives/NAME     {"fault": code (0-65535; 0 clears), "silent": bool
                         (stops publishing, still takes commands), "publish":
                         true (its state now)}
  GET  /controllers, /controllers/NAME
                        {"name", "drive", "topics", "enabled",
                         "target_temperature", "proportional_coefficient",
                         "integral_coefficient", "differential_coefficient",
                         "temperature" (the room), "outside", "load", "output"
                         (Hz), "silent", "received", "history", "commands",
                         "published", "skipped", "last"}
  POST /controllers/NAME {"temperature", "outside", "load" (numbers: the room),
                         "silent", "publish"}
  GET  /meters, /meters/NAME
                        {"name", "topic", "ratio", "power" (kW), "total" (kWh on
                         the primary side), "reading" (total / ratio), "silent",
                         "published", "skipped", "last"}
  POST /meters/NAME     {"power", "noise", "total", "silent", "publish"}
Readings skipped while disconnected are counted in "skipped", not queued.
)";

namespace {

// Reads a whole decimal number with std::from_chars, which takes no leading space or plus sign. A
// minus sign is read only when T is signed: "-3" gives an int that the caller's range check then
// refuses, while an unsigned T refuses it here.
template <class T>
bool number(const std::string& text, T& out) {
  if (text.empty()) return false;
  // "12x" makes from_chars succeed and stop at the x, so the end pointer is compared as well; a
  // number too large for T comes back as an error code. After false, out may already hold the 12,
  // so callers must not use it.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "127.x.y.z:PORT" with the address in host order.
bool loopback_endpoint(const std::string& value, std::uint32_t& ip, unsigned& port) {
  auto colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr addr{};
  // inet_pton takes only the full form of four numbers, so "localhost" and "127.1" are refused and
  // no name lookup takes place.
  if (::inet_pton(AF_INET, value.substr(0, colon).c_str(), &addr) != 1) return false;
  ip = ntohl(addr.s_addr);
  return (ip >> 24) == 127 && number(value.substr(colon + 1), port) && port <= 65535;
}

}  // namespace

// Goes through the arguments once, checking each value as it is read, and builds the final lists
// only after the last one, since those depend on several options together. The first mistake ends
// it with false and one message in error; o may be partly filled by then, so it is usable only
// after true. An option given twice keeps its last value, except those that define sensors or
// devices, which add up.
bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  bool have_broker = false, have_control = false;
  int per_kind = 0;
  std::string prefix = "farm/sim";
  // What --sensor and --sensors define is kept apart from o.sensors until the loop ends. --prefix
  // and --per-kind may still follow, and the generated sensors have to come first in the final
  // list.
  std::vector<SensorSpec> listed;
  int drives = 0, meters = 0;
  Equipment equipment;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i], value;
    // The one option without a value, so it is handled before the code below looks for one.
    // Written as "--stopped=1" it does not match here and ends as an unknown option.
    if (name == "--stopped") {
      o.stopped = true;
      continue;
    }
    // Both "--rate 5" and "--rate=5" are taken. The split is at the first equals sign, so
    // "--client-id=a=b" gives the value "a=b"; "--rate=" gives an empty value, which the option's
    // own check refuses.
    auto eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (name.rfind("--", 0) != 0) {
        error = "unexpected argument '" + name + "'";
        return false;
      }
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      // The next argument is the value whatever it looks like, even when it starts with two
      // dashes; i moves past it so that the loop does not read it as an option.
      value = argv[++i];
    }
    auto bad = [&](const std::string& what) {
      error = name + " " + value + ": " + what;
      return false;
    };
    if (name == "--broker") {
      std::uint32_t ip = 0;
      unsigned port = 0;
      if (!loopback_endpoint(value, ip, port) || port == 0) return bad("expected 127.x.y.z:PORT");
      o.broker_host = value.substr(0, value.rfind(':'));
      o.broker_port = static_cast<std::uint16_t>(port);
      have_broker = true;
    } else if (name == "--control") {
      unsigned port = 0;
      // control_host receives the address in host order, the form in which Field::listen() hands
      // it to address_v4. Port 0 is left in place and asks the system for a free port.
      if (!loopback_endpoint(value, o.control_host, port)) return bad("expected 127.x.y.z:PORT");
      o.control_port = static_cast<std::uint16_t>(port);
      have_control = true;
    } else if (name == "--per-kind") {
      if (!number(value, per_kind) || per_kind < 0 || per_kind > 10000)
        return bad("expected a number of sensors 0-10000");
    } else if (name == "--prefix") {
      // Plus and hash are wildcards that MQTT allows in subscriptions only, and the prefix becomes
      // the start of topics that are published to.
      if (value.empty() || value.find_first_of("+#") != std::string::npos)
        return bad("expected a topic without + or #");
      prefix = value;
    } else if (name == "--sensor") {
      SensorSpec s;
      // The parse and check helpers answer with the text of the problem, and an empty text means
      // success; the same pattern serves the options below that define sensors or devices.
      if (std::string problem = parse_sensor_arg(value, s); !problem.empty()) return bad(problem);
      listed.push_back(std::move(s));
    } else if (name == "--sensors") {
      std::ifstream in(value);
      if (!in) return bad("cannot read the file");
      std::stringstream text;
      text << in.rdbuf();
      // With exceptions switched off, broken JSON comes back as a discarded value and is reported
      // like the other mistakes; so is an empty file.
      auto j = nlohmann::json::parse(text.str(), nullptr, false);
      if (j.is_discarded()) return bad("not valid JSON");
      // An object may hold sensors and equipment together; a bare array can only be a list of
      // sensors. Other JSON values also go to parse_sensor_file(), which refuses them.
      if (j.is_object()) {
        // Checked before anything is read from the object, so a misspelt "controler" is reported
        // instead of leaving a device out unnoticed.
        for (const auto& [key, item] : j.items())
          if (key != "sensors" && key != "drives" && key != "controllers" && key != "meters")
            return bad("unknown field '" + key + "' (sensors, drives, controllers, meters)");
        // The key is looked for first because operator[] on a non-const object would insert a null
        // for a missing one, which parse_sensor_file() would refuse; a file may hold equipment
        // alone.
        if (j.contains("sensors"))
          if (std::string problem = parse_sensor_file(j["sensors"], listed); !problem.empty())
            return bad(problem);
        if (std::string problem = parse_equipment_file(j, equipment); !problem.empty())
          return bad(problem);
      } else if (std::string problem = parse_sensor_file(j, listed); !problem.empty()) {
        return bad(problem);
      }
    } else if (name == "--drives" || name == "--meters") {
      int& n = name == "--drives" ? drives : meters;
      if (!number(value, n) || n < 0 || n > 1000) return bad("expected a number 0-1000");
    } else if (name == "--drive") {
      DriveSpec d;
      if (std::string problem = parse_drive_arg(value, d); !problem.empty()) return bad(problem);
      equipment.drives.push_back(std::move(d));
    } else if (name == "--controller") {
      ControllerSpec c;
      if (std::string problem = parse_controller_arg(value, c); !problem.empty())
        return bad(problem);
      equipment.controllers.push_back(std::move(c));
    } else if (name == "--meter") {
      MeterSpec m;
      if (std::string problem = parse_meter_arg(value, m); !problem.empty()) return bad(problem);
      equipment.meters.push_back(std::move(m));
    } else if (name == "--state-rate") {
      // strtod reads fractions such as 0.2. Trailing text is caught by *end, and an empty value
      // needs its own test because end then already points at the terminator. The range is tested
      // in negated form so that a NaN, for which both comparisons are false, is refused too. Zero
      // has to stay out: Field::report_period() divides by this rate.
      char* end = nullptr;
      o.state_rate = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(o.state_rate > 0 && o.state_rate <= 100))
        return bad("expected reports per second, more than 0 and at most 100");
    } else if (name == "--rate") {
      char* end = nullptr;
      // Checked in the same way as --state-rate, and for the same reason: Field::tick() divides by
      // it.
      o.rate = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(o.rate > 0 && o.rate <= 1000))
        return bad("expected readings per second, more than 0 and at most 1000");
    } else if (name == "--seed") {
      if (!number(value, o.seed)) return bad("expected a whole number");
    } else if (name == "--client-id") {
      if (value.empty() || value.size() > 23 * 4) return bad("expected 1-92 characters");
      o.client_id = value;
    } else {
      error = "unknown option " + name;
      return false;
    }
  }
  if (!have_broker || !have_control) {
    error = "--broker and --control are required";
    return false;
  }
  // Generated sensors come first, kind by kind, then the listed ones in the order they were given.
  // With --per-kind 2, indexes 0-1 are temperature, 2-3 humidity and 8-9 power, and the first
  // --sensor gets index 10. Field uses that index to seed each sensor's noise, so adding generated
  // sensors changes the noise of the listed ones.
  for (Kind k : kAllKinds)
    for (int i = 0; i < per_kind; ++i) o.sensors.push_back(generated(k, i, per_kind, prefix));
  o.sensors.insert(o.sensors.end(), listed.begin(), listed.end());
  // Names are given once the list is complete, so that an unnamed listed sensor avoids the names
  // of the generated ones.
  if (std::string problem = assign_names(o.sensors); !problem.empty()) {
    error = problem;
    return false;
  }
  // Like the sensors, the generated devices go in first and those from options and files follow.
  // The check runs on the merged lists, so it does not matter whether a controller or its drive
  // came first on the command line.
  generate_equipment(drives, meters, prefix, o.equipment);
  auto append = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  append(o.equipment.drives, equipment.drives);
  append(o.equipment.controllers, equipment.controllers);
  append(o.equipment.meters, equipment.meters);
  if (std::string problem = check_equipment(o.equipment); !problem.empty()) {
    error = problem;
    return false;
  }
  return true;
}

}  // namespace velkor::fieldsim
