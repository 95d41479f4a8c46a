// What the fault matrix's rows share: waiting for the agent to recover, and
// reading the supervisor's restarts from its log (`scripts/fault-matrix`
// tabulates the "[ restarts ]" line each row prints).
#pragma once

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {

// True once `done` holds; a check that throws (the agent not answering yet)
// counts as not done.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(250ms)) {
    try {
      if (done()) return true;
    } catch (const std::exception&) {
      // not answering yet
    }
  }
  return false;
}

// The processes the supervisor started again, as its log names them.
inline std::vector<std::string> restarts(const std::string& log) {
  std::vector<std::string> out;
  static const std::regex line(R"(\[MainProcess\]: (.+) запущен снова)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

}  // namespace velkor::testing
