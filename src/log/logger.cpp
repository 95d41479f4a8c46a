/*
 * Turns each log call into one Record and passes it to the logger's outputs, which filter it by
 * level and write it under their own lock. Logger::log() works on a copy of the output list, so
 * outputs can be swapped while other threads log; a record may therefore still reach an output
 * that was just closed. setup_logger() finds or creates the named logger in a process-wide
 * registry and gives it a new file, console and forwarding output. At exit the registry closes the
 * outputs but keeps the loggers.
 */
#include "log/logger.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "core/env.h"

namespace velkor::log {

const char* level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
    case Level::kCritical:
      return "CRITICAL";
  }
  return "NOTSET";
}

std::string format_line(const Record& r) {
  std::string line;
  // The fixed parts need at most 37 bytes: 19 for the time, 8 for "CRITICAL" and 10 for brackets,
  // spaces and the colon. 48 leaves room for a newline without growing the string.
  line.reserve(48 + r.process.size() + r.message.size());
  line += '[';
  line += clock::format_local(r.time, "%Y-%m-%d %H:%M:%S");
  line += "] [";
  line += level_name(r.level);
  line += "] [";
  line += r.process;
  line += "]: ";
  line += r.message;
  return line;
}

const char* ColoredFormatter::colour(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kInfo:
      return "\x1b[97m";
    case Level::kWarning:
      return "\x1b[33m";
    case Level::kError:
      return "\x1b[31m";
    case Level::kCritical:
      return "\x1b[41m";
  }
  return "\x1b[0m";
}

std::string ColoredFormatter::format(const Record& r) {
  // The reset comes before the newline the caller adds, so the colour does not run into the next
  // line.
  return colour(r.level) + format_line(r) + "\x1b[0m";
}

void Handler::handle(const Record& record) {
  // A record at exactly the output's level passes: with kInfo (20), kDebug (10) is skipped and
  // kInfo written. No lock is needed, as level_ is fixed at construction.
  if (record.level < level_) return;
  std::lock_guard lock(mutex_);
  emit(record);
}

// Shares the lock with handle(), so an output is never closed in the middle of a record.
void Handler::close() {
  std::lock_guard lock(mutex_);
  on_close();
}

namespace {

// Writes the whole buffer, retrying short writes and interruptions.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // If 60 of 100 bytes are written, the next call starts at byte 60 and asks for 40. On failure
    // errno is left for the caller to report.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

DailyFileHandler::DailyFileHandler(std::string folder, Level level)
    : Handler(level), folder_(std::move(folder)) {
  open_day(clock::format_local(clock::now(), "%Y-%m-%d"));
}

DailyFileHandler::~DailyFileHandler() {
  on_close();
}

void DailyFileHandler::on_close() {
  // Without this flag, emit() would take the missing descriptor for a failed open and open the
  // file again when a late record arrives.
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr std::string_view kDayFileSuffix = "_velkor.log";

// The day of a "YYYY-MM-DD" text, if it is one.
std::optional<std::chrono::sys_days> parse_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Reads n digits from position at; a sign or space makes the whole text invalid.
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(*m),
                                   std::chrono::day(*d)};
  // Rejects dates that have the right shape but do not exist, such as 2024-02-30.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// Every handler of a process opens the same day's file; one of them prunes.
void prune_once_per_day(const std::string& folder, const std::string& day) {
  static std::mutex mutex;
  static std::map<std::string, std::string> pruned;  // folder -> day
  {
    std::lock_guard lock(mutex);
    std::string& last = pruned[folder];
    if (last == day) return;
    // Marked before the deletion starts and outside its duration: other handlers return at once
    // instead of waiting for the folder scan.
    last = day;
  }
  prune_day_files(folder, day);
}

}  // namespace

std::size_t prune_day_files(const std::string& folder, const std::string& today) {
  auto day = parse_day(today);
  if (!day) return 0;
  // Today counts as one of the 30 days. For 2024-03-30 the oldest kept day is 2024-03-01, and the
  // file of 2024-02-29 is deleted.
  const auto oldest_kept = *day - std::chrono::days(kLogDaysKept - 1);
  std::size_t deleted = 0;
  std::error_code ec;
  // The error_code forms end the loop instead of throwing when the folder cannot be read, so
  // pruning never stops a logger from starting for that reason.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 10 + kDayFileSuffix.size() || !name.ends_with(kDayFileSuffix)) continue;
    auto date = parse_day(std::string_view(name).substr(0, 10));
    if (!date || *date >= oldest_kept) continue;
    std::error_code removed;
    // When another process has already removed the file, this returns false with no error: it is
    // neither counted nor reported.
    if (std::filesystem::remove(it->path(), removed))
      ++deleted;
    else if (removed)
      std::cerr << "[Logger]: не удалось удалить старый журнал " << it->path().string() << ": "
                << removed.message() << std::endl;
  }
  return deleted;
}

void DailyFileHandler::open_day(const std::string& day) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Set even if the open below fails; emit() then tries again because fd_ is negative.
  day_ = day;
  std::string file = folder_ + "/" + day + "_velkor.log";
  // O_APPEND makes each single write() land whole at the end of the file,
  // which keeps lines of several processes apart.
  fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0)
    std::cerr << "[Logger]: не удалось открыть файл журнала " << file << ": "
              << std::strerror(errno) << std::endl;
  prune_once_per_day(folder_, day);
}

void DailyFileHandler::emit(const Record& record) {
  if (closed_) return;
  std::string day = clock::format_local(record.time, "%Y-%m-%d");
  // Compares for difference, not order: a record stamped just before midnight but handled after
  // the switch reopens the earlier day's file, and the next record switches back.
  if (day != day_ || fd_ < 0) open_day(day);
  if (fd_ < 0) return;
  std::string line = format_line(record);
  // Joined to the line before writing, so both go out in a single write() and lines of other
  // processes cannot slip between them.
  line += '\n';
  if (!write_all(fd_, line))
    std::cerr << "[Logger]: запись в журнал не удалась: " << std::strerror(errno) << std::endl;
}

// The terminal check is made once, here. The descriptor stays the caller's and is never closed by
// this class.
ConsoleHandler::ConsoleHandler(int fd, Level level)
    : Handler(level), fd_(fd), colour_(::isatty(fd) == 1) {}

void ConsoleHandler::emit(const Record& record) {
  std::string line = colour_ ? ColoredFormatter::format(record) : format_line(record);
  line += '\n';
  write_all(fd_, line);
}

void Logger::log(Level level, std::string_view message) {
  std::vector<std::shared_ptr<Handler>> targets;
  {
    std::lock_guard lock(mutex_);
    // The copied pointers keep the outputs alive, and a slow output does not hold mutex_ against
    // other threads.
    targets = handlers_;
  }
  // Built once, so all outputs show the same time. The message is only a view, valid because
  // handle() finishes with it before log() returns.
  Record record{level, clock::now(), env::process_name(), message};
  for (auto& h : targets) h->handle(record);
}

void Logger::exception(std::string_view message, std::exception_ptr failure) {
  std::string text(message);
  // Outside a catch block the default argument is null, and only the message is logged.
  if (failure) {
    text += '\n';
    text += describe(failure);
  }
  log(Level::kError, text);
}

void Logger::set_handlers(std::vector<std::shared_ptr<Handler>> handlers) {
  {
    std::lock_guard lock(mutex_);
    handlers_.swap(handlers);
  }
  // After the swap the parameter holds the old outputs. They are closed without mutex_, since
  // closing a forwarding output can block. An output that is also in the new list would be closed
  // too, so pass fresh ones.
  for (auto& h : handlers) h->close();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

namespace {

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  // __cxa_demangle allocates its result with malloc; on failure out is null, which free() accepts.
  std::free(out);
  // A failure thrown with std::throw_with_nested is named by what it wraps.
  constexpr std::string_view kNested = "std::_Nested_exception<";
  if (result.rfind(kNested, 0) == 0 && result.back() == '>')
    result = result.substr(kNested.size(), result.size() - kNested.size() - 1);
  return result;
}

// Rethrows the failure to learn its type, then follows its nested causes, adding one entry for
// each. The depth limit lets levels 0 to 8 through, so at most nine entries are written. Something
// not derived from std::exception gets a fixed text and ends the chain.
void describe_into(std::string& out, std::exception_ptr failure, int depth) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (depth > 0) out += "\nВызвано:\n";
    out += demangle(typeid(e).name());
    out += ": ";
    out += e.what();
    try {
      // Throws the cause if there is one, which makes it the current exception in the handler
      // below; otherwise the chain ends here.
      std::rethrow_if_nested(e);
    } catch (...) {
      if (depth < 8) describe_into(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    if (depth > 0) out += "\nВызвано:\n";
    out += "неизвестная ошибка";
  }
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>> loggers;
};

// Loggers live until the process ends; they are never destroyed, so threads
// still logging during exit never touch a destroyed logger. At exit the
// outputs are closed, which delivers what the forwarders still hold.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    std::atexit([] {
      Registry& self = registry();
      std::lock_guard lock(self.mutex);
      // An empty list closes the outputs but leaves the logger usable: later records simply go
      // nowhere.
      for (auto& [name, logger] : self.loggers) logger->set_handlers({});
    });
    return reg;
  }();
  return *r;
}

}  // namespace

std::string describe(std::exception_ptr failure) {
  std::string out;
  if (failure) describe_into(out, failure, 0);
  return out;
}

std::string default_address() {
  return "http://localhost:" + std::to_string(env::port());
}

std::string log_folder() {
  return env::path("/var/log/velkor");
}

Logger& setup_logger(const std::string& name, const std::string& address) {
  std::string folder = log_folder();
  std::error_code ec;
  // An existing folder is not an error. A real failure is thrown before the registry is touched,
  // so a logger already set up keeps its outputs.
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::cout << "[Logger]: Не удалось создать директорию для логов: " << ec.message() << std::endl;
    throw std::filesystem::filesystem_error("create_directories", folder, ec);
  }

  Registry& reg = registry();
  Logger* logger;
  {
    std::lock_guard lock(reg.mutex);
    // Entries are never removed, so the returned reference stays valid, and a second call with the
    // same name gives new outputs to the same Logger.
    auto& slot = reg.loggers[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    logger = slot.get();
  }
  // The new outputs are made before the old ones close, so the shared
  // forwarding connection of the process stays up across the swap.
  std::vector<std::shared_ptr<Handler>> handlers;
  // The file and the forwarder take every level; the console starts at INFO.
  handlers.push_back(std::make_shared<DailyFileHandler>(folder, Level::kDebug));
  handlers.push_back(std::make_shared<ConsoleHandler>(STDERR_FILENO, Level::kInfo));
  handlers.push_back(
      std::make_shared<DeferredSocketIOHandler>(address, std::chrono::seconds(5), Level::kDebug));
  logger->set_handlers(std::move(handlers));
  return *logger;
}

}  // namespace velkor::log
