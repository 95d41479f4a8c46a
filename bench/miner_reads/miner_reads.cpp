// Reads a simulated farm through the access layer, a fixed number of miners
// at a time, and reports reads per second, CPU time per read (this process
// and the simulator separately), resident memory of both, and the heap in
// use while the reads are in flight (mallinfo2, sampled every 10 ms: its
// peak above the heap in use before the round, per read in flight).
//
//   miner_reads --sim build/farm-sim [--count 1000] [--first 127.0.8.1]
//                     [--latency-ms 200-500] [--concurrency 50,250] [--mix ...]
//                     [--hedge-ms 0]  (a read unanswered this long is asked again; 0: never)
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/asio.h"
#include "miners/access.h"

// Starts the simulator as a child process, waits until its output says it is ready, then runs one
// round per concurrency value over the same list of addresses. A round drives its coroutines and
// the heap sampler on one io_context run by the calling thread, so the counters they share need no
// locks. CPU figures are differences between readings around a round, while resident sizes are
// read when its row is printed. The simulator has to outlive the rounds, as its /proc entries are
// read in each.
extern char** environ;

namespace {

using namespace velkor;
using namespace velkor::miners;
using Clock = std::chrono::steady_clock;

double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may itself hold spaces or a ')', so fields are counted from the last
  // one. Skipping two characters lands on the state, which makes v[0] field 3 and v[11] field 14.
  auto close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  // After the name: state is field 3, utime 14 and stime 15 (1-based).
  double ticks = std::stod(v.at(11)) + std::stod(v.at(12));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes the pid as text so that "self" works too. The result is -1 when no VmRSS line can be read,
// as when the process is gone.
long rss_kib_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string next_address(const std::string& first, int offset) {
  unsigned a, b, c, d;
  std::sscanf(first.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  unsigned value = (a << 24 | b << 16 | c << 8 | d) + static_cast<unsigned>(offset);
  return std::to_string(value >> 24) + "." + std::to_string(value >> 16 & 255) + "." +
         std::to_string(value >> 8 & 255) + "." + std::to_string(value & 255);
}

struct Round {
  int concurrency = 0;
  int ok = 0, failed = 0;
  double seconds = 0, cpu_self = 0, cpu_sim = 0;
  double peak_live_kib = 0;  // heap in use above the round's start, at its peak
};

Round read_all(const std::vector<std::string>& ips, int concurrency, pid_t sim,
               std::chrono::milliseconds hedge_after) {
  asio::io_context io;
  Round round;
  round.concurrency = concurrency;
  std::size_t next = 0;
  // The coroutines reach the round's locals through this closure's references, so it has to live
  // until io.run() returns.
  auto worker = [&]() -> awaitable<void> {
    while (next < ips.size()) {
      // Nothing suspends between the bounds check and this increment, so no two workers take the
      // same address.
      std::string ip = ips[next++];
      try {
        velkor::miners::AccessOptions access;
        access.hedge_after = hedge_after;
        MinerDevice device(ip, std::nullopt, {}, access);
        co_await device.get_data(std::chrono::seconds(15), 1, std::chrono::seconds(1));
        ++round.ok;
      } catch (const std::exception& e) {
        // Every failure is counted, but only the first three of a round are printed.
        if (round.failed++ < 3) std::cerr << ip << ": " << e.what() << "\n";
      }
    }
  };
  const std::size_t live0 = mallinfo2().uordblks;
  std::size_t peak = live0;
  // Counts workers still running, not addresses left; it reaches zero once the last one finds the
  // list used up.
  int running = concurrency;
  asio::steady_timer sampler(io);
  std::function<void()> sample = [&] {
    peak = std::max(peak, mallinfo2().uordblks);
    // Without this stop the sampler would keep re-arming its timer and io.run() would never
    // return.
    if (running == 0) return;
    sampler.expires_after(std::chrono::milliseconds(10));
    sampler.async_wait([&](boost::system::error_code ec) {
      if (!ec) sample();
    });
  };
  double cpu0 = cpu_seconds_self(), sim0 = cpu_seconds_of(sim);
  auto t0 = Clock::now();
  for (int i = 0; i < concurrency; ++i)
    asio::co_spawn(io, worker(), [&](std::exception_ptr) {
      // Cancelling ends the pending wait at once, so the round's time does not include the rest of
      // a 10 ms interval.
      if (--running == 0) sampler.cancel();
    });
  sample();
  io.run();
  // The peak starts at live0 and only grows, so the difference cannot go below zero.
  round.peak_live_kib = static_cast<double>(peak - live0) / 1024;
  round.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  round.cpu_self = cpu_seconds_self() - cpu0;
  round.cpu_sim = cpu_seconds_of(sim) - sim0;
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{
      {"--sim", "build/farm-sim"},     {"--count", "1000"},
      {"--first", "127.0.8.1"},        {"--latency-ms", "200-500"},
      {"--concurrency", "50,250"},     {"--mix", "stock,vnish,braiins,luxos,whatsminer"},
      {"--control", "127.0.0.1:18790"}, {"--hedge-ms", "0"}};
  // Arguments are taken in pairs, the last value of a repeated flag wins, and a trailing flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  int count = std::stoi(opt["--count"]);

  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {opt["--sim"],
                                   "--count",
                                   opt["--count"],
                                   "--first",
                                   opt["--first"],
                                   "--control",
                                   opt["--control"],
                                   "--mix",
                                   opt["--mix"],
                                   "--latency-ms",
                                   opt["--latency-ms"],
                                   "--outlier-percent",
                                   "0"};
  std::vector<char*> argvs;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argvs.push_back(a.data());
  argvs.push_back(nullptr);
  pid_t sim = 0;
  if (posix_spawn(&sim, argvs[0], &actions, nullptr, argvs.data(), environ) != 0) {
    std::cerr << "cannot start " << args[0] << "\n";
    return 1;
  }
  // With the parent's write end closed, read() returns 0 if the simulator exits early; otherwise
  // the loop below would wait forever.
  close(out[1]);
  auto started = Clock::now();
  std::string seen;
  char buffer[512];
  while (seen.find("ready") == std::string::npos) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      std::cerr << "the simulator ended before it was ready\n";
      return 1;
    }
    // The text is accumulated because "ready" may arrive split over two reads.
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  double start_s = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<std::string> ips;
  for (int i = 0; i < count; ++i) ips.push_back(next_address(opt["--first"], i));

  std::printf("miners %d, latency %s ms, simulator ready in %.2f s, RSS %ld KiB\n", count,
              opt["--latency-ms"].c_str(), start_s, rss_kib_of(std::to_string(sim)));
  std::printf("%12s %8s %8s %10s %14s %14s %12s %12s %16s\n", "concurrency", "ok", "failed",
              "reads/s", "cpu ms/read", "sim ms/read", "agent KiB", "sim KiB",
              "heap KiB/flight");
  std::stringstream list(opt["--concurrency"]);
  std::string item;
  while (std::getline(list, item, ',')) {
    Round r = read_all(ips, std::stoi(item), sim,
                       std::chrono::milliseconds(std::stoi(opt["--hedge-ms"])));
    // The divisor includes failed reads, since they cost time too: 1000 reads using 0.5 s of CPU
    // print as 0.500 ms each.
    int reads = r.ok + r.failed;
    std::printf("%12d %8d %8d %10.1f %14.3f %14.3f %12ld %12ld %16.1f\n", r.concurrency, r.ok,
                r.failed, reads / r.seconds, 1000 * r.cpu_self / reads, 1000 * r.cpu_sim / reads,
                rss_kib_of("self"), rss_kib_of(std::to_string(sim)),
                r.peak_live_kib / r.concurrency);
    std::fflush(stdout);
  }
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);
  return 0;
}
