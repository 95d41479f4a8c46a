/*
 * Checks the path of a log record from its formatted line, through the daily file and its
 * clean-up, to the outputs that setup_logger installs. Most file tests run in a temporary folder
 * with a clock they set themselves, so a day can change between two records. The setup tests point
 * VELKOR_ROOT at such a folder before the call and clear it afterwards. The last test follows a
 * nested exception into the written text.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <ctime>
#include <filesystem>

#include "core/env.h"
#include "support/process.h"

namespace velkor::log {
namespace {

using velkor::testing::read_file;
using velkor::testing::TempDir;

// Builds a time from local calendar values, so the expected lines hold in whatever time zone the
// test runs. The tm fields count years from 1900 and months from 0: January 2025 becomes 125 and
// 0. With tm_isdst at -1, mktime works out daylight saving itself.
clock::TimePoint local_time(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Makes the logger's clock read a variable of the test, so assigning to that variable moves time
// on. The pointer is not owned: declare the variable before the guard, so that it outlives it. The
// destructor installs an empty function, which keeps later tests from reading a variable that is
// gone.
class ClockGuard {
 public:
  explicit ClockGuard(clock::TimePoint* t) {
    clock::set_for_testing([t] { return *t; });
  }
  ~ClockGuard() { clock::set_for_testing({}); }
};

TEST(LogLine, FormatAndColours) {
  auto t = local_time(2025, 1, 27, 14, 3, 5);
  Record r{Level::kInfo, t, "MinersDataCollector", "готово"};
  EXPECT_EQ(format_line(r), "[2025-01-27 14:03:05] [INFO] [MinersDataCollector]: готово");

  struct Case {
    Level level;
    const char* name;
    const char* colour;
  };
  for (auto c :
       {Case{Level::kDebug, "DEBUG", "\x1b[34m"}, Case{Level::kInfo, "INFO", "\x1b[97m"},
        Case{Level::kWarning, "WARNING", "\x1b[33m"}, Case{Level::kError, "ERROR", "\x1b[31m"},
        Case{Level::kCritical, "CRITICAL", "\x1b[41m"}}) {
    Record rec{c.level, t, "P", "m"};
    // The colour code opens the line and the reset code closes it, with the plain format unchanged
    // between them.
    EXPECT_EQ(ColoredFormatter::format(rec),
              std::string(c.colour) + "[2025-01-27 14:03:05] [" + c.name + "] [P]: m\x1b[0m");
  }
}

TEST(DailyFileHandler, MovesToTheNextDaysFileWithTheFirstRecordAfterMidnight) {
  TempDir dir;
  clock::TimePoint now = local_time(2025, 1, 27, 23, 59, 59);
  ClockGuard guard(&now);
  DailyFileHandler handler(dir.str(), Level::kDebug);
  handler.handle({Level::kInfo, now, "P", "last of the day"});
  // Moves the clock and the time given to the next record together, past midnight.
  now = local_time(2025, 1, 28, 0, 0, 1);
  handler.handle({Level::kInfo, now, "P", "first of the next"});
  handler.handle({Level::kDebug, now, "P", "second of the next"});

  // Read while the handler still exists, so the lines must have reached the files without waiting
  // for it to close.
  EXPECT_EQ(read_file(dir.path() / "2025-01-27_velkor.log"),
            "[2025-01-27 23:59:59] [INFO] [P]: last of the day\n");
  EXPECT_EQ(read_file(dir.path() / "2025-01-28_velkor.log"),
            "[2025-01-28 00:00:01] [INFO] [P]: first of the next\n"
            "[2025-01-28 00:00:01] [DEBUG] [P]: second of the next\n");
}

TEST(DailyFileHandler, KeepsTheLastThirtyDaysFilesAtStartAndAtTheDaySwitch) {
  TempDir dir;
  // The window is thirty days counting today: 29 days before 31 March is 2 March, so 1 March falls
  // out. 2019-02-30 has the right shape but is no calendar date, so it stays.
  const char* present[] = {
      "2025-03-31_velkor.log",  // today
      "2025-03-03_velkor.log",  // 28 days before
      "2025-03-02_velkor.log",  // 29 days before: the oldest kept
      "2025-03-01_velkor.log",  "2024-12-31_velkor.log", "2019-01-01_velkor.log",
      // Not day files of ours: never touched.
      "notes.txt", "2019-01-01_velkor.log.gz", "2019-01-01_other.log", "2019-02-30_velkor.log",
      "x019-01-01_velkor.log"};
  for (const char* name : present) std::ofstream(dir.path() / name) << "line\n";
  auto remaining = [&] {
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> others = {"notes.txt", "2019-01-01_velkor.log.gz",
                                        "2019-01-01_other.log", "2019-02-30_velkor.log",
                                        "x019-01-01_velkor.log"};
  // Takes the set by value, so the names are added to a copy.
  auto with_others = [&](std::set<std::string> days) {
    days.insert(others.begin(), others.end());
    return days;
  };

  clock::TimePoint now = local_time(2025, 3, 31, 12, 0, 0);
  ClockGuard guard(&now);
  DailyFileHandler handler(dir.str(), Level::kDebug);
  // No record has been handled yet: creating the handler is enough to remove the old files.
  EXPECT_EQ(remaining(), with_others({"2025-03-31_velkor.log", "2025-03-03_velkor.log",
                                      "2025-03-02_velkor.log"}));

  // The first record of the next day moves the window by a day.
  now = local_time(2025, 4, 1, 0, 0, 1);
  handler.handle({Level::kInfo, now, "P", "first of April"});
  // On 1 April the oldest day kept is 3 March, so the file of 2 March goes as the new day's file
  // appears.
  EXPECT_EQ(remaining(), with_others({"2025-04-01_velkor.log", "2025-03-31_velkor.log",
                                      "2025-03-03_velkor.log"}));
}

TEST(DailyFileHandler, AppendsToWhatAnotherProcessWrote) {
  TempDir dir;
  clock::TimePoint now = local_time(2025, 3, 1, 10, 0, 0);
  ClockGuard guard(&now);
  std::filesystem::path file = dir.path() / "2025-03-01_velkor.log";
  { std::ofstream(file) << "earlier line\n"; }
  // Two handlers open on one file stand in for two processes. The order one, two, three comes out
  // only if each write goes to the current end of the file.
  DailyFileHandler a(dir.str(), Level::kDebug), b(dir.str(), Level::kDebug);
  a.handle({Level::kInfo, now, "A", "one"});
  b.handle({Level::kInfo, now, "B", "two"});
  a.handle({Level::kInfo, now, "A", "three"});
  EXPECT_EQ(read_file(file),
            "earlier line\n[2025-03-01 10:00:00] [INFO] [A]: one\n"
            "[2025-03-01 10:00:00] [INFO] [B]: two\n[2025-03-01 10:00:00] [INFO] [A]: three\n");
}

// Captures standard error for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) {
    // Keeps a second descriptor for the original output, since dup2 below closes what number 2
    // refers to. The destructor puts it back and closes the copy.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(SetupLogger, ThreeOutputsWithTheirLevelsAndNoDuplicatesAfterASecondSetup) {
  TempDir root;
  ::setenv("VELKOR_ROOT", root.str().c_str(), 1);
  // Nothing listens here: the forwarder keeps the lines queued.
  std::string address = "http://127.0.0.1:" + std::to_string(testing::free_port());
  std::filesystem::path console = root.path() / "console.txt";
  {
    // Must begin before setup_logger, so that the console output finds a file and not a terminal.
    // The inner block ends the capture before the checks, so failures are printed to the real
    // standard error.
    StderrCapture capture(console);
    setup_logger("LevelsTest", address);
    Logger& logger = setup_logger("LevelsTest", address);  // the second call replaces the outputs
    ASSERT_EQ(logger.handlers().size(), 3u);
    logger.debug("debug line");
    logger.info("info line");
    logger.error("error line");
  }
  ::unsetenv("VELKOR_ROOT");
  std::string file = read_file(testing::todays_log(root.path()));
  std::string process = env::process_name();
  EXPECT_NE(file.find("] [DEBUG] [" + process + "]: debug line\n"), std::string::npos);
  // The first and last match coincide when the line occurs once. Outputs left over from the first
  // setup would write it again.
  EXPECT_EQ(file.find("debug line"), file.rfind("debug line")) << "written once";
  EXPECT_EQ(file.find("info line"), file.rfind("info line"));
  std::string err = read_file(console);
  EXPECT_EQ(err.find("debug line"), std::string::npos) << "no DEBUG on the console";
  EXPECT_NE(err.find("] [INFO] [" + process + "]: info line\n"), std::string::npos);
  EXPECT_EQ(err.find("\x1b["), std::string::npos) << "no colours when not a terminal";
  EXPECT_EQ(err.find("info line"), err.rfind("info line"));

  auto handlers = setup_logger("LevelsTest", address).handlers();
  // The order of the handlers matters here: file, console, then the forwarder, which the cast
  // confirms.
  auto* fwd = dynamic_cast<DeferredSocketIOHandler*>(handlers[2].get());
  ASSERT_NE(fwd, nullptr);
  EXPECT_EQ(handlers[0]->level(), Level::kDebug);
  EXPECT_EQ(handlers[1]->level(), Level::kInfo);
  EXPECT_EQ(handlers[2]->level(), Level::kDebug);
}

TEST(SetupLogger, FolderThatCannotBeMadeIsReportedAndRaised) {
  TempDir root;
  // A plain file named var stops folders from being made below it, whatever rights the user
  // running the test has.
  std::ofstream(root.path() / "var") << "a file where a folder should be";
  ::setenv("VELKOR_ROOT", root.str().c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(setup_logger("NoFolder"), std::filesystem::filesystem_error);
  std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("VELKOR_ROOT");
  // Checks the beginning alone, as the rest depends on the folder and the system's error text.
  EXPECT_EQ(out.rfind("[Logger]: Не удалось создать директорию для логов: ", 0), 0u) << out;
}

TEST(ExceptionReport, MessageThenTheFailureAndItsCauseOnFollowingLines) {
  std::exception_ptr failure;
  try {
    try {
      throw std::out_of_range("index 7");
    } catch (...) {
      // Wraps the out_of_range as the cause of a new runtime_error, giving a chain of two for
      // describe to walk.
      std::throw_with_nested(std::runtime_error("reading failed"));
    }
  } catch (...) {
    // Keeps the exception alive after the catch block ends.
    failure = std::current_exception();
  }
  std::string text = describe(failure);
  EXPECT_NE(text.find("std::runtime_error: reading failed"), std::string::npos) << text;
  EXPECT_NE(text.find("\nstd::out_of_range: index 7"), std::string::npos) << text;

  TempDir dir;
  auto handler = std::make_shared<DailyFileHandler>(dir.str(), Level::kDebug);
  Logger logger("ExceptionTest");
  logger.set_handlers({handler});
  logger.exception("Ошибка цикла", failure);
  std::string written;
  // The clock is not set in this test, so the file is found by listing the folder instead of by
  // its date.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) written = read_file(e.path());
  EXPECT_NE(written.find("] [ERROR] ["), std::string::npos);
  EXPECT_NE(written.find("]: Ошибка цикла\nstd::runtime_error: reading failed"), std::string::npos)
      << written;
}

}  // namespace
}  // namespace velkor::log
