// field-sim: plays the site's environment sensors (temperature, humidity,
// voltage, current, power) and equipment (frequency changers, PID
// controllers, electricity meters) over MQTT, for tests, benchmarks and
// demonstrations. See options.cpp for the command line.
#include <iostream>

#include "field.h"

int main(int argc, char** argv) {
  using namespace velkor::fieldsim;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::cerr << "field-sim: " << error << "\n\n" << kUsage;
    return 2;
  }
  return run_field(options);
}
