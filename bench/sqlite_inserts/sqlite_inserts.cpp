// Single-reading inserts into a real database file, one transaction per row
// as the sensor collectors write them, in the old rollback journal
// (synchronous=FULL) and in the agent's WAL mode (synchronous=NORMAL); and
// the latest-reading lookup of a climate series that has no index on its
// sensor column.
//
//   build/bench/sqlite_inserts [rows] [folder]
//
// The folder (default: a fresh one under /tmp) must be on the disk whose
// speed is wanted, not on a tmpfs.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/schema.h"
#include "db/sensor_stats_repository.h"
#include "db/sqlite.h"

using namespace velkor;
using Clock = std::chrono::steady_clock;

namespace {

struct Mode {
  const char* name;
  const char* journal;
  const char* synchronous;
};

// A fresh file in `folder`, in the given mode; returns rows per second.
double insert_rate(const std::string& folder, const Mode& mode, int rows) {
  std::filesystem::remove_all(folder);
  ::setenv("VELKOR_ROOT", folder.c_str(), 1);
  db::init_db();
  db::connection().exec(std::string("PRAGMA journal_mode = ") + mode.journal);
  db::connection().exec(std::string("PRAGMA synchronous = ") + mode.synchronous);
  auto start = Clock::now();
  for (int i = 0; i < rows; ++i)
    db::SensorHumidityStatsRepository::create("h/1", i % 20, 40 + i % 7);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  db::close_thread_connection();
  return rows / seconds;
}

double micros_of(auto f, int times) {
  auto start = Clock::now();
  for (int i = 0; i < times; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / times;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string base = argc > 2 ? argv[2] : "/tmp/velkor-bench-sqlite-" + std::to_string(::getpid());
  std::string folder = base + "/root";
  const Mode modes[] = {{"rollback journal, synchronous=FULL (before)", "DELETE", "FULL"},
                        {"WAL, synchronous=FULL", "WAL", "FULL"},
                        {"WAL, synchronous=NORMAL (now)", "WAL", "NORMAL"}};
  // Alternate the modes over five rounds and keep each one's median: the
  // disk is shared and noisy.
  std::vector<double> rates[3];
  for (int round = 0; round < 5; ++round)
    for (int m = 0; m < 3; ++m) rates[m].push_back(insert_rate(folder, modes[m], rows));
  double baseline = 0;
  for (int m = 0; m < 3; ++m) {
    std::sort(rates[m].begin(), rates[m].end());
    double median = rates[m][2];
    if (m == 0) baseline = median;
    std::printf("%-46s %9.0f rows/s (x%.1f)  [%.0f .. %.0f]\n", modes[m].name, median,
                median / baseline, rates[m].front(), rates[m].back());
  }

  // Latest reading of a climate sensor among 20 reporting ones, and of one
  // that never reported, with 200,000 rows in the series.
  std::filesystem::remove_all(folder);
  ::setenv("VELKOR_ROOT", folder.c_str(), 1);
  db::init_db();
  {
    db::Transaction tx;
    for (int i = 0; i < 200000; ++i) db::SensorHumidityStatsRepository::create("h/1", i % 20, 50);
    tx.commit();
  }
  std::printf(
      "humidity get_latest_data, 200000 rows: reporting sensor %.1f us, silent sensor %.1f us\n",
      micros_of([] { db::SensorHumidityStatsRepository::get_latest_data(7); }, 200),
      micros_of([] { db::SensorHumidityStatsRepository::get_latest_data(999); }, 20));
  db::close_thread_connection();
  std::filesystem::remove_all(base);
  return 0;
}
