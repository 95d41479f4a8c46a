// Named loggers with three outputs: the day's log file shared by all
// processes, the console (standard error) and the forwarding output that
// relays every line to the server's live log channel.
//
// Threading: a Logger may be used from any thread; each output writes one
// record at a time. setup_logger may be called from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace velkor::log {

enum class Level : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

const char* level_name(Level level);

struct Record {
  Level level;
  clock::TimePoint time;
  std::string_view process;
  std::string_view message;
};

// "[%Y-%m-%d %H:%M:%S] [LEVEL] [process]: message"
std::string format_line(const Record& record);

// The console formatter: the plain line wrapped in the ANSI colour of its level.
struct ColoredFormatter {
  static const char* colour(Level level);
  static std::string format(const Record& record);
};

class Handler {
 public:
  explicit Handler(Level level) : level_(level) {}
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Level level() const { return level_; }
  void handle(const Record& record);
  void close();

 protected:
  virtual void emit(const Record& record) = 0;
  virtual void on_close() {}

 private:
  Level level_;
  std::mutex mutex_;  // one record at a time per output
};

// Appends whole lines to "<folder>/<YYYY-MM-DD>_velkor.log", moving to the
// next day's file with the first record of that day. When it opens a day's
// file (at start and at the day switch) it deletes the day files older than
// kLogDaysKept days, once per day and folder in a process.
class DailyFileHandler : public Handler {
 public:
  DailyFileHandler(std::string folder, Level level);
  ~DailyFileHandler() override;

 protected:
  void emit(const Record& record) override;
  void on_close() override;

 private:
  void open_day(const std::string& day);
  std::string folder_;
  std::string day_;
  int fd_ = -1;
  bool closed_ = false;
};

// Writes to a console file descriptor; colours only when it is a terminal.
class ConsoleHandler : public Handler {
 public:
  ConsoleHandler(int fd, Level level);

 protected:
  void emit(const Record& record) override;

 private:
  int fd_;
  bool colour_;
};

class LogForwarder;

// Sends every line as a "logs" event to the agent's Socket.IO server. All
// handlers of one process that name the same address share one connection.
class DeferredSocketIOHandler : public Handler {
 public:
  DeferredSocketIOHandler(const std::string& address, std::chrono::milliseconds retry_interval,
                          Level level);
  ~DeferredSocketIOHandler() override;

  // Waits until every line handed over so far has been written to the server,
  // or the forwarder has given up, or the timeout passes. True when delivered.
  bool wait_delivered(std::chrono::milliseconds timeout);

 protected:
  void emit(const Record& record) override;
  void on_close() override;

 private:
  std::shared_ptr<LogForwarder> forwarder_;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  void log(Level level, std::string_view message);
  void debug(std::string_view m) { log(Level::kDebug, m); }
  void info(std::string_view m) { log(Level::kInfo, m); }
  void warning(std::string_view m) { log(Level::kWarning, m); }
  void error(std::string_view m) { log(Level::kError, m); }
  void critical(std::string_view m) { log(Level::kCritical, m); }
  // An ERROR record: the message, then the failure's description on the
  // following lines.
  void exception(std::string_view message, std::exception_ptr failure = std::current_exception());

  // Replaces the outputs; the old ones are closed after the swap.
  void set_handlers(std::vector<std::shared_ptr<Handler>> handlers);
  std::vector<std::shared_ptr<Handler>> handlers() const;

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The description of a failure: its type and text, then its nested causes.
std::string describe(std::exception_ptr failure);

// The default address of the forwarding output: the local server on PORT.
std::string default_address();

// The log folder: "/var/log/velkor" under VELKOR_ROOT.
std::string log_folder();

// The logger of that name with a fresh set of the three outputs.
Logger& setup_logger(const std::string& name, const std::string& address = default_address());

// Day files kept: the day's own and those of the days before it, so a
// controller's card does not fill up with years of lines.
inline constexpr int kLogDaysKept = 30;

// Deletes the files of `folder` named "<YYYY-MM-DD>_velkor.log" whose date is
// kLogDaysKept or more days before `today` ("YYYY-MM-DD"); nothing else in
// the folder is touched. Returns how many were deleted.
std::size_t prune_day_files(const std::string& folder, const std::string& today);

// Number of lines a forwarder holds while it is connecting; older ones are
// dropped first.
inline constexpr std::size_t kForwardQueueLimit = 1000;
inline constexpr int kForwardAttempts = 20;

}  // namespace velkor::log
