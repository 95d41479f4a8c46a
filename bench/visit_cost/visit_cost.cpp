// Instructions one miner visit costs, counted by callgrind rather than timed:
// the count is the same run after run whatever else the machine is doing.
// A visit is the collector's whole road for one address: the ping, finding
// out what answers, the reads, the record, the health rules, the save with
// its read-back and the log lines.
//
//   valgrind --tool=callgrind --instr-atstart=no
//            build/bench/visit_cost --make stock --visits 20 [--first]
//
// --first measures a first visit: the store is emptied (outside the count)
// before each, as for a miner discovery has just found. Without it the
// miner's record is there from the warm-up visits, as for every later visit.
// Outside callgrind the program prints the wall time per visit instead.
// bench/visit_cost/run.sh runs every make both ways and prints a table.
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "live/miners_store.h"
#include "live/redis_client.h"
#include "log/logger.h"
#include "support/farm_sim.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/run_sync.h"
#include "workers/miners_collector.h"

using namespace velkor;

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{
      {"--make", "stock"}, {"--visits", "20"}, {"--address", "127.0.47.1"}};
  bool first = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--first") {
      first = true;
    } else if (i + 1 < argc && opt.count(arg)) {
      opt[arg] = argv[++i];
    } else {
      std::cerr << "usage: visit_cost [--make stock|vnish|braiins|luxos|whatsminer|avalon] "
                   "[--visits 20] [--address 127.0.47.1] [--first]\n";
      return 2;
    }
  }
  const int visits = std::stoi(opt["--visits"]);
  const std::string ip = opt["--address"];

  testing::TempDir root;
  ::setenv("VELKOR_ROOT", root.str().c_str(), 1);
  testing::RedisServer redis;
  testing::FarmSimOptions farm;
  farm.count = 1;
  farm.first = ip;
  farm.mix = opt["--make"];
  testing::FarmSim sim(farm);

  asio::io_context io;
  live::RedisMinersHandler store(io.get_executor(), "127.0.0.1", redis.port());
  live::RedisClient raw(io.get_executor(), "127.0.0.1", redis.port());
  // The shipped settings, with time limits no run under callgrind reaches:
  // they only arm timers, which cost the same either way.
  workers::CollectorSettings settings;
  settings.ping_timeout = settings.miner_timeout = 600;
  workers::MinerProcessor processor(store, settings,
                                    log::setup_logger("MinersDataCollector"));

  auto visit = [&] {
    auto [ok, what] = testing::run_sync(io, processor.process(ip, std::nullopt),
                                        std::chrono::minutes(10));
    if (!ok) {
      std::cerr << "visit to " << ip << " failed: " << what << "\n";
      std::exit(1);
    }
  };
  auto empty_store = [&] { testing::run_sync(io, raw.command({"FLUSHDB"})); };

  // Warm-up: connections to Redis, first-use allocations, the log files.
  for (int i = 0; i < 3; ++i) visit();

  std::chrono::steady_clock::duration counted{};
  for (int i = 0; i < visits; ++i) {
    if (first) empty_store();
    auto v0 = std::chrono::steady_clock::now();
    CALLGRIND_START_INSTRUMENTATION;
    visit();
    CALLGRIND_STOP_INSTRUMENTATION;
    counted += std::chrono::steady_clock::now() - v0;
  }
  std::printf("%s %s visits %d, %.3f ms per visit (wall)\n", opt["--make"].c_str(),
              first ? "first" : "known", visits,
              std::chrono::duration<double, std::milli>(counted).count() / visits);
  store.stop();
  return 0;
}
