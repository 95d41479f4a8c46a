// A logger output that keeps every line as "LEVEL message", for tests that
// check what a module logged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace velkor::testing {

// Keeps log lines in memory and answers questions about them while other threads may still be
// logging. Each record passes through emit, which stores the line under the lock and then hands it
// to on_line. The queries work on a copy taken by lines(), so two calls in a row may see different
// states.
class CapturedLines : public log::Handler {
 public:
  CapturedLines() : log::Handler(log::Level::kDebug) {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::vector<std::string> starting_with(const std::string& head) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(head, 0) == 0) out.push_back(l);
    return out;
  }
  bool has_prefix(const std::string& prefix) const { return !starting_with(prefix).empty(); }
  std::size_t count_prefix(const std::string& prefix) const { return starting_with(prefix).size(); }
  std::size_t count(const std::string& line) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Sees each line as it is written, on the writing thread.
  std::function<void(const std::string&)> on_line;

 protected:
  void emit(const log::Record& record) override {
    std::string line =
        std::string(log::level_name(record.level)) + " " + std::string(record.message);
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    // Called after the lock is released, so the callback may itself use has() or count(); the
    // mutex is not recursive. The line is already stored by then.
    if (on_line) on_line(line);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velkor::testing
