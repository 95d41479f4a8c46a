// farm-sim: plays a farm of ASIC miners on loopback addresses for tests,
// benchmarks and demonstrations. See options.cpp for the command line.
#include <iostream>

#include "farm.h"

int main(int argc, char** argv) {
  using namespace velkor::farmsim;
  Options options;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (!parse_options(argc, argv, options, error)) {
    std::cerr << "farm-sim: " << error << "\n" << kUsage;
    return 2;
  }
  return run_farm(options);
}
