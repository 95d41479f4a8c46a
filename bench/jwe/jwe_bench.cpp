// Sealing rate of JWEUtility::encrypt for a stored miner record (~3 KB) and a
// sensor reading (~60 bytes), beside jose (Node.js) sealing the same payloads
// in the same run: tokens per second and bytes out.
//   jwe_bench --data DIR --jose-peer DIR [--seconds S] [--node PATH]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/jwe.h"

namespace {

// Binary mode keeps the byte count equal to the file's own, and one trailing newline is dropped,
// so a 61-byte file ending in a newline is sealed as 60 bytes. A file that cannot be opened
// throws, so an empty payload is never timed in its place.
std::string read_payload(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  auto s = text.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct Figures {
  double tokens_per_s = 0;
  std::size_t bytes_out = 0;
};

// Seals in batches of 1000 and reads the clock once per batch, so the clock adds next to nothing
// to the cost of a token. The last batch may run past the limit, which is why the rate divides by
// the time really spent: 64000 tokens in 3.2 s give 20000 per second, even when 3 s were asked
// for.
Figures time_ours(const std::string& payload, double seconds) {
  velkor::JWEUtility jwe;
  for (int i = 0; i < 1000; ++i) jwe.encrypt(payload, "bench-password");  // warm-up
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto limit = start + std::chrono::duration<double>(seconds);
  std::size_t tokens = 0, bytes = 0;
  auto now = start;
  while (now < limit) {
    // The size is assigned, not added up, so bytes ends as the length of the last token alone.
    for (int i = 0; i < 1000; ++i) bytes = jwe.encrypt(payload, "bench-password").size();
    tokens += 1000;
    now = clock::now();
  }
  return {tokens / std::chrono::duration<double>(now - start).count(), bytes};
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--seconds", "3"}, {"--node", "node"}};
  // Options come in name and value pairs that overwrite the defaults; a last name without a value
  // is ignored.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.count("--data") || !args.count("--jose-peer")) {
    std::cerr << "usage: jwe_bench --data DIR --jose-peer DIR [--seconds S] [--node PATH]\n";
    return 2;
  }
  const double seconds = std::stod(args["--seconds"]);
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"miner record", args["--data"] + "/miner_record.json"},
      {"sensor reading", args["--data"] + "/sensor_payload.json"}};

  std::vector<Figures> ours;
  // Both payloads are timed to the end here before the child starts, so the two sides do not
  // compete for the processor.
  for (const auto& [name, file] : payloads) ours.push_back(time_ours(read_payload(file), seconds));

  // jose in a child process, same payload files, same machine, same run.
  std::string command = "'" + args["--node"] + "' '" + args["--data"] + "/jose_bench.mjs' '" +
                        args["--jose-peer"] + "' " + args["--seconds"];
  // The files are passed in table order because the child's output lines are matched to the
  // payloads by position alone.
  for (const auto& p : payloads) command += " '" + p.second + "'";
  std::vector<Figures> jose;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[4096];
    // Each line must be one JSON object with both figures; other text makes the parse throw.
    while (std::fgets(line, sizeof line, pipe)) {
      const auto figures = nlohmann::json::parse(line);
      jose.push_back(
          {figures["tokens_per_s"].get<double>(), figures["bytes_out"].get<std::size_t>()});
    }
    ::pclose(pipe);
  }

  std::printf("%-16s%9s%14s%11s%14s%11s%10s\n", "payload", "bytes in", "ours tok/s", "ours out",
              "jose tok/s", "jose out", "ratio");
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto in = read_payload(payloads[i].second).size();
    std::printf("%-16s%9zu%14.0f%11zu", payloads[i].first.c_str(), in, ours[i].tokens_per_s,
                ours[i].bytes_out);
    // If the child gave fewer lines than there are payloads, the missing rows show dashes and our
    // own figures still print.
    if (i < jose.size())
      std::printf("%14.0f%11zu%9.1fx\n", jose[i].tokens_per_s, jose[i].bytes_out,
                  ours[i].tokens_per_s / jose[i].tokens_per_s);
    else
      std::printf("%14s%11s%10s\n", "-", "-", "-");
  }
  if (jose.size() != payloads.size()) {
    std::cerr << "jose did not run: npm ci in tests/peer-jose first\n";
    return 1;
  }
  return 0;
}
