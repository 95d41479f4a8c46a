// The farm: every simulated miner's listeners (cgminer RPC and web), their
// timers (reboots), and the control interface that tests use to change a
// miner's state and read what it received.
//
// Threading: one io_context run by one or more threads. Each miner lives on
// its own strand; the control interface runs on a strand of its own and hops
// onto a miner's strand to read or change it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "miner.h"

namespace velkor::farmsim {

struct Options {
  int count = 0;
  std::uint32_t first = 0;
  std::uint32_t control_host = 0;
  std::uint16_t control_port = 0;
  std::vector<Make> mix;
  std::pair<int, int> latency{0, 0};
  int threads = 1;
  FarmSettings settings;
};

// Parses the command line; on a bad argument returns false with a message.
bool parse_options(int argc, char** argv, Options& options, std::string& error);
extern const char* const kUsage;

// Binds every listener, prints the ready line and serves until SIGINT or
// SIGTERM. Returns the process exit status.
int run_farm(const Options& options);

}  // namespace velkor::farmsim
