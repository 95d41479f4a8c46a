// The list of every miner without Redis or HTTP: N stored texts made from one
// real record (addresses apart), then the list's page written from them, as
// GET /api/miners does once the texts are fetched. Prints the median time of
// the runs, split into reading the texts into records and writing the page,
// and the bytes in and out. Under callgrind (--runs 1) the instruction
// counts of the two steps are what to compare.
//   miners_list --record bench/jwe/miner_record.json [--count 5000] [--runs 9]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "http/api/miners.h"
#include "live/miners_store.h"
#include "miners/model.h"

using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string record_path = "bench/jwe/miner_record.json";
  int count = 5000, runs = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--record") record_path = argv[i + 1];
    else if (flag == "--count") count = std::atoi(argv[i + 1]);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  std::ifstream in(record_path);
  if (!in) {
    std::cerr << "no record at " << record_path << "\n";
    return 2;
  }
  std::stringstream source;
  source << in.rdbuf();
  velkor::miners::MinerDataModel sample = velkor::miners::deserialize_miner_data(source.str());

  std::vector<std::string> texts;
  std::size_t bytes_in = 0;
  for (int i = 0; i < count; ++i) {
    velkor::miners::MinerDataModel record = sample;
    record.ip = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                "." + std::to_string(i % 256);
    texts.push_back(velkor::miners::serialize_miner_data(record));
    bytes_in += texts.back().size();
  }

  std::vector<double> reading, whole;
  std::size_t bytes_out = 0;
  for (int run = 0; run < runs; ++run) {
    auto started = Clock::now();
    std::size_t records = 0;
    velkor::live::RedisMinersHandler::for_each_miner_data(
        texts, [&](std::size_t, velkor::miners::MinerDataModel&) { ++records; });
    auto read = Clock::now();
    std::string page = velkor::api::miners_page_text(texts, 1, 10000000000000000);
    auto done = Clock::now();
    bytes_out = page.size();
    reading.push_back(std::chrono::duration<double>(read - started).count());
    whole.push_back(std::chrono::duration<double>(done - read).count());
    if (records != static_cast<std::size_t>(count)) return 1;
  }
  const double read_s = median(reading), page_s = median(whole);
  std::printf("%d records, %zu bytes in, %zu bytes out\n", count, bytes_in, bytes_out);
  std::printf("read into records: %.4f s (%.2f us per record)\n", read_s, read_s * 1e6 / count);
  std::printf("whole page:        %.4f s (%.2f us per record; writing %.2f us)\n", page_s,
              page_s * 1e6 / count, (page_s - read_s) * 1e6 / count);
  return 0;
}
