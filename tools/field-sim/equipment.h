// The simulated field equipment: frequency changers (fan drives), the PID
// controllers that steer them from a simulated room temperature, and
// electricity meters. Their definitions (the command line's shortcut, the
// --drive/--controller/--meter arguments and the JSON file), how a drive
// and a controller react to the payloads on their command topics, and the
// physics of one time step.
//
// Plain data and functions, no locking: the server guards the live state.
#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velkor::fieldsim {

// A drive takes its frequency set-point as hundredths of a percent of
// 50 Hz: 10000 is 50 Hz, so a set-point in hertz is multiplied by 200 (25 Hz
// arrives as "5000.0").
inline constexpr double kSetpointPerHz = 200.0;
inline constexpr double kSetpointFull = 10000.0;

// Drive modes as published on the mode topic.
inline constexpr int kModeStopped = 0;
inline constexpr int kModeRunning = 1;
inline constexpr int kModeFault = 2;

struct DriveTopics {
  std::string frequency_set, start_set, reset_set;                  // commands
  std::string frequency_get, mode_get, current_get, power_get, error_get;  // state
};

struct DriveSpec {
  std::string name;
  DriveTopics topics;
  double min_frequency = 0;   // Hz, the lowest output while running
  double max_frequency = 50;  // Hz
  double ramp = 5;            // Hz per second
  double rated_power = 7.5;   // kW at max_frequency
  double rated_current = 15;  // A at max_frequency
  bool run = false;           // the run command it starts with
  double frequency = 0;       // the set-point it starts with, Hz
};

struct ControllerTopics {
  std::string enabled_set, enabled_get;
  std::string target_temperature_set, target_temperature_get;
  std::string proportional_coefficient_set, proportional_coefficient_get;
  std::string integral_coefficient_set, integral_coefficient_get;
  std::string differential_coefficient_set, differential_coefficient_get;
  std::string room_temperature;  // optional: the room's temperature as a sensor reading
};

// The room a controller holds: heated by the farm's load, cooled by outside
// air that the fans move in proportion to their drive's frequency.
struct Room {
  double temperature = 30;  // C, at the start
  double outside = 16;      // C, the intake air
  double load = 40;         // kW of heat from the miners
  double fan_cooling = 6;   // kW per K at the drive's max_frequency
  double leak = 0.5;        // kW per K through the walls
  double capacity = 30;     // kJ per K
};

struct ControllerSpec {
  std::string name;
  std::string drive;  // the drive it steers (by name)
  ControllerTopics topics;
  bool enabled = false;     // automatic control at the start
  double target = 26;       // C
  double proportional = 4;  // Hz per K
  double integral = 0.5;    // Hz per K per second
  double differential = 0;  // Hz per K/s
  Room room;
};

struct MeterSpec {
  std::string name;
  std::string topic;
  double power = 50;   // kW drawn, on the primary side
  double noise = 0;    // kW, uniform +-
  double total = 0;    // kWh at the start (primary side)
  double ratio = 1;    // transformation ratio: the meter reads total / ratio
  int decimals = 3;
};

struct Equipment {
  std::vector<DriveSpec> drives;
  std::vector<ControllerSpec> controllers;
  std::vector<MeterSpec> meters;
};

// N drives, each with its controller, and M meters under a topic prefix:
// drive i on "<prefix>/drive/<i>/<field>" with the registry's field names
// (frequency_set, start_set, reset_set, frequency_get, mode_get,
// current_get, power_get, error_get), controller i on "<prefix>/pid/<i>/..."
// (enabled_set, enabled_get, target_temperature_set, ...) plus
// "<prefix>/pid/<i>/room_temperature", meter i on "<prefix>/meter/<i>".
// Generated drives run and their controllers start on automatic.
void generate_equipment(int drives, int meters, const std::string& prefix, Equipment& out);

// "--drive PREFIX", "--controller PREFIX:DRIVE", "--meter TOPIC[:KW[:RATIO]]";
// on a mistake return the message.
std::string parse_drive_arg(const std::string& text, DriveSpec& out);
std::string parse_controller_arg(const std::string& text, ControllerSpec& out);
std::string parse_meter_arg(const std::string& text, MeterSpec& out);
// The "drives", "controllers" and "meters" lists of a JSON file.
std::string parse_equipment_file(const nlohmann::json& j, Equipment& out);
// Names unnamed devices (drive-<n>, pid-<n>, meter-<n>), checks that every
// name is unique within its kind, that controllers name existing drives
// (one controller per drive) and that no command topic is used twice.
std::string check_equipment(Equipment& e);

// A command payload read as a number: decimal text with optional sign,
// fraction and exponent, blanks around allowed. Nothing when it is not one.
std::optional<double> payload_number(const std::string& payload);
// Shortest text that reads back as the same double ("26", "0.5", "1e-05").
std::string number_text(double value);

// The live state of one drive.
struct DriveState {
  bool run = false;
  double setpoint = 0;   // Hz, from the frequency command
  double output = 0;     // Hz, what the motor turns at
  int fault = 0;         // 0: no fault
  std::optional<double> automatic;  // Hz, the controller's reference while on automatic
};

double drive_reference(const DriveSpec& spec, const DriveState& s);  // Hz it ramps toward
int drive_mode(const DriveState& s);
double drive_power(const DriveSpec& spec, const DriveState& s);    // kW
double drive_current(const DriveSpec& spec, const DriveState& s);  // A
// One time step of dt seconds: the output ramps toward the reference, or
// down to zero when stopped or faulted.
void drive_step(const DriveSpec& spec, DriveState& s, double dt);

// What a command did, for the device's history.
struct Applied {
  bool accepted = false;
  std::string note;  // why it was refused, or what it changed
};
Applied drive_command(const DriveSpec& spec, DriveState& s, const std::string& topic,
                      const std::string& payload);

struct ControllerState {
  bool enabled = false;
  double target = 26, proportional = 4, integral = 0.5, differential = 0;
  double temperature = 30;  // the room now
  double load = 40;         // kW, can be changed over control
  double outside = 16;
  double accumulated = 0;   // the integral term, Hz
  std::optional<double> previous_error;
  double output = 0;        // Hz, the last reference computed
};

Applied controller_command(ControllerState& s, const ControllerTopics& topics,
                           const std::string& topic, const std::string& payload);
// One step of dt seconds: the room's temperature moves with its load and the
// fan's speed; on automatic the controller computes the drive's reference
// (a discrete PID on temperature minus target, clamped to the drive's range,
// the integral held while the output is saturated).
void controller_step(const ControllerSpec& spec, ControllerState& s, const DriveSpec& drive,
                     DriveState& drive_state, double dt);

}  // namespace velkor::fieldsim
