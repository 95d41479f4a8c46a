// The field: the simulated sensors publishing their readings on a timer,
// the simulated equipment (drives, PID controllers, meters) following their
// command topics and publishing their state, the burst mode and the control
// interface that tests use to read and steer them.
//
// Threading: one io_context thread runs the timers and the control
// interface; libmosquitto's network thread reports acknowledgements and
// delivers commands; a burst runs on a thread of its own. The live state of
// sensors and equipment is under one mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "equipment.h"
#include "sensors.h"

namespace velkor::fieldsim {

struct Options {
  std::string broker_host;
  std::uint16_t broker_port = 0;
  std::uint32_t control_host = 0;
  std::uint16_t control_port = 0;
  double rate = 1.0;  // readings per second per sensor
  std::uint64_t seed = 1;
  std::string client_id;
  bool stopped = false;  // every sensor starts stopped
  std::vector<SensorSpec> sensors;
  Equipment equipment;
  double state_rate = 1.0;  // state reports per second per drive, controller and meter
};

// Parses the command line (reading a --sensors file); on a mistake returns
// false with a message.
bool parse_options(int argc, char** argv, Options& options, std::string& error);
extern const char* const kUsage;

// Binds the control interface, prints the ready line, connects to the broker
// and serves until SIGINT or SIGTERM. Returns the process exit status.
int run_field(const Options& options);

}  // namespace velkor::fieldsim
