// Failure kinds shared by the miner subsystems. Each carries an optional
// message; without one its text is the kind's default.
#pragma once

#include <stdexcept>
#include <string>

namespace velkor {

// A command on a miner failed. Its text names the miner's address as it was
// given, which may hold a NUL that what() would cut it at: answers take text().
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& what = "The command failed")
      : std::runtime_error(what), text_(what) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A job of the same kind for the same miner is still queued.
class DuplicateJobError : public CommandError {
 public:
  explicit DuplicateJobError(const std::string& what = "Задача уже существует и ещё не выполнена")
      : CommandError(what) {}
};

// Every echo to a miner failed.
class PingFailureError : public std::runtime_error {
 public:
  explicit PingFailureError(const std::string& what = "Ping failed") : std::runtime_error(what) {}
};

// Reading a miner failed after all attempts.
class MinerDataError : public std::runtime_error {
 public:
  explicit MinerDataError(const std::string& what = "Ошибка при получении данных с майнера")
      : std::runtime_error(what) {}
};

}  // namespace velkor
