// The supervisor as a whole process: the real agent binary, and a table of
// stand-in children (this test binary re-executed) for the ways a child can
// end early.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "app/supervisor.h"
#include "core/version.h"
#include "http/app.h"
#include "log/logger.h"
#include "support/process.h"
#include "support/servers.h"

namespace velkor::app {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

// The restart test expects the start-up lines in the order of these entries, so adding or moving
// one means changing its list too.
const ProcessTable& stand_in_table() {
  // Built once and kept until the process ends, so references to the table and pointers to its
  // entries stay valid.
  static const ProcessTable table = {
      {"HTTP+SocketIO Server Process", "HTTP_SocketIO_Server", web::run_socketio_server},
      {"Quick Process", "Quick", [] { return 3; }},
      {"Sleeper Process", "Sleeper",
       [] {
         log::Logger& logger = log::setup_logger("Sleeper");
         // The line is repeated so that a browser connecting long after the start still gets to
         // see one.
         for (;;) {
           logger.info("still here");
           std::this_thread::sleep_for(200ms);
         }
         // Never reached, but without it the lambda would return void and not an int status like
         // the other entries.
         return 0;
       }},
      {"Killed Process", "Killed",
       [] {
         ::raise(SIGKILL);
         // Not reached either, since SIGKILL cannot be caught or ignored; it only gives the lambda
         // its int result.
         return 0;
       }},
      {"Done Process", "Done", [] { return 0; }},
  };
  return table;
}

// A stand-in server that opens PORT for a few seconds and ends with status
// 0, beside a worker that is done at once: nothing to start again.
const ProcessTable& finishing_table() {
  static const ProcessTable table = {
      {"Brief Server Process", "BriefServer",
       [] {
         int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         int on = 1;
         ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
         // The address stays zero, which is INADDR_ANY: the socket takes connections on every IPv4
         // interface, loopback included.
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         // PORT has to be in the environment; agent_env puts it there for the supervisor, and the
         // child inherits it.
         addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::getenv("PORT"))));
         if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
             ::listen(fd, 8) != 0)
           return 1;
         // Nobody calls accept: the kernel completes connections into the listen queue by itself,
         // so a probe of the port succeeds for as long as the socket is open. Four seconds leave
         // room for several attempts one second apart.
         std::this_thread::sleep_for(4s);
         ::close(fd);
         return 0;
       }},
      {"Done Process", "Done", [] { return 0; }},
  };
  return table;
}

// A child that waits for a signal, and nothing else.
const ProcessTable& waiting_table() {
  static const ProcessTable table = {
      {"Waiting Process", "Waiting",
       [] {
         // pause() returns once a handler has run, and the loop then waits again. A child that
         // still had a SIGTERM handler would therefore live on, which is what the test below
         // counts.
         for (;;) ::pause();
         return 0;
       }},
  };
  return table;
}

const ProcessTable& test_table() {
  const char* which = std::getenv("VELKOR_TEST_SUPERVISE");
  if (which && std::string(which) == "finishing") return finishing_table();
  if (which && std::string(which) == "waiting") return waiting_table();
  return stand_in_table();
}

// Written inside a signal handler, where a plain int would not be guaranteed to be written whole.
volatile std::sig_atomic_t terminations_taken = 0;

// A shutdown may signal a child the moment it has been forked, before it has
// exec'd: the signal must end it, not go to the handler it took over from
// the supervisor (as this test process's own handler stands in for).
TEST(Supervisor, AChildSignalledRightAfterItsStartEnds) {
  // The word struct is needed because a function named sigaction hides the type. The old
  // disposition is kept in "before" and put back at the end, so later tests don't run with this
  // handler.
  struct sigaction taken {}, before {};
  // fork copies a handler to the child and exec resets it to the default, so only a signal landing
  // between the two could be swallowed by it.
  taken.sa_handler = [](int) { terminations_taken = terminations_taken + 1; };
  sigemptyset(&taken.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &taken, &before), 0);
  ::setenv("VELKOR_TEST_SUPERVISE", "waiting", 1);
  int lived_on = 0;
  // The window between fork and exec is short and the signal hits it only by chance, hence 40
  // tries.
  for (int i = 0; i < 40; ++i) {
    Child child;
    child.entry = &waiting_table()[0];
    // The path leads back to this test binary, whose main then runs the child; the variable set
    // above makes it look in the waiting table.
    start_child(child, "/proc/self/exe");
    ::kill(child.pid, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    // Polls up to 200 times 10 ms, about 2 seconds. With WNOHANG waitpid gives 0 while the child
    // is still running, so "ended" stays 0 only for one that survived.
    for (int wait = 0; wait < 200 && ended == 0; ++wait) {
      ended = ::waitpid(child.pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
      // Survivors are counted instead of asserted on, so the loop goes on and the handler and the
      // environment are restored before the verdict. SIGKILL then makes the blocking waitpid
      // certain to return, and no zombie is left.
      ++lived_on;
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
    } else {
      // Death by the signal itself is required; a child that caught SIGTERM and exited normally
      // fails here too.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
  }
  ::unsetenv("VELKOR_TEST_SUPERVISE");
  ::sigaction(SIGTERM, &before, nullptr);
  EXPECT_EQ(lived_on, 0) << "children that took SIGTERM for the supervisor's and lived on";
}

// Every test passes its own temporary root and a free port, which keeps its logs and its listener
// apart from the others'.
std::map<std::string, std::string> agent_env(const TempDir& root, std::uint16_t port) {
  return {{"PORT", std::to_string(port)},
          {"VELKOR_ROOT", root.str()},
          {"VELKOR_UI_DIR", root.str() + "/ui"},
          {"VELKOR_LOG_TOKEN", "<unset>"},
          {"VELKOR_PROCESS", "<unset>"}};
}

// Each text appears in the haystack after the previous one.
void expect_in_order(const std::string& haystack, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& t : texts) {
    auto found = haystack.find(t, at);
    // ASSERT leaves only this helper, which must return void for it; the calling test carries on
    // after a failure.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << haystack;
    // The search goes on behind the match, so a text listed twice has to occur twice.
    at = found + t.size();
  }
}

// The name is pasted into a regular expression, so callers escape its special characters, as in
// "HTTP\+SocketIO". The first match counts, and -1 means there is none.
pid_t pid_in(const std::string& text, const std::string& display_name) {
  std::smatch m;
  std::regex re(display_name + R"( успешно запущен \(PID: (\d+)\)\.)");
  return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
}

// "Max open files" of a process: its soft and hard limits as /proc shows them.
std::string open_file_limits(pid_t pid) {
  std::istringstream lines(testing::read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Max open files", 0) == 0) {
      // "Max open files" is 14 characters long. From "Max open files  1024  4096  files" the rest
      // yields 1024 and 4096, and the result is "1024 4096".
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  return "";
}

TEST(Supervisor, StartsTheServerReportsItAndStopsEverythingOnSigterm) {
  TempDir root;
  std::uint16_t port = testing::free_port();
  // Started with the usual soft limit of descriptors, below the hard one.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // The soft limit may not exceed the hard one, so a hard limit under 1024 is used as it is.
  lowered.rlim_cur = std::min<rlim_t>(1024, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Limits are inherited at the start of a process, so the lowered one is in force just around
  // this line and the test gets its own back right after.
  Process agent(VELKOR_AGENT_PATH, agent_env(root, port), root.path());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  auto log = testing::todays_log(root.path());
  ASSERT_TRUE(testing::wait_for_text(log, "успешно запущен (PID: ", 60s)) << agent.err();

  const std::string server_start =
      "[INFO] [HTTP_SocketIO_Server]: Запуск SocketIO-сервера на порту " + std::to_string(port) +
      "…";
  std::string file = testing::read_file(log);
  expect_in_order(file,
                  {"[INFO] [MainProcess]: Velkor Agent " + std::string(kVersion) + "\n",
                   "[INFO] [MainProcess]: Запуск остальных процессов...\n",
                   "[INFO] [MainProcess]: HTTP+SocketIO Server Process успешно запущен (PID: "});
  // The server writes this line from its own process, so its place among the supervisor's lines is
  // not fixed and it is looked for without an order.
  EXPECT_NE(file.find(server_start), std::string::npos);
  std::string console = agent.err();
  // The version is spelled out here, unlike in the file check above, so it has to change together
  // with kVersion.
  expect_in_order(console, {"[INFO] [MainProcess]: Velkor Agent 0.3.0-rc6.dev\n",
                            "[INFO] [MainProcess]: Запуск остальных процессов...\n",
                            "HTTP+SocketIO Server Process успешно запущен"});
  pid_t server = pid_in(file, R"(HTTP\+SocketIO Server Process)");
  ASSERT_GT(server, 0);
  EXPECT_TRUE(testing::pid_alive(server));
  EXPECT_TRUE(try_connect("localhost", port, 1.0)) << "the server listens on PORT";
  // The agent took every descriptor the system allows, for itself and its
  // children.
  const std::string all =
      before.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(before.rlim_max);
  // Soft and hard must now be equal: started with 1024 under a hard limit of 4096, the agent has
  // to show "4096 4096".
  EXPECT_EQ(open_file_limits(agent.pid()), all + " " + all);
  EXPECT_EQ(open_file_limits(server), all + " " + all);

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(20s), 0);
  // An exact comparison: any other output on stdout, a log line for instance, would fail it.
  EXPECT_EQ(agent.out(), "Корректное завершение работы... Остановка всех процессов.\n");
  EXPECT_NE(testing::read_file(log).find("[INFO] [MainProcess]: Получен сигнал завершения.\n"),
            std::string::npos);
  // Checked once and without waiting, so the server must already be gone when the agent exits.
  EXPECT_FALSE(testing::pid_alive(server)) << "the server child was terminated";
}

// Children of a process, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::read_file(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one. In "42 (a b) S 7 ..." what follows is the state S and the
    // parent 7.
    auto close = stat.rfind(')');
    // Text without a ")", such as an empty one, is skipped.
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(Supervisor, ASigtermDuringStartUpStillStopsTheChildrenStartedSoFar) {
  TempDir root;
  std::uint16_t port = testing::free_port();
  Process agent(VELKOR_AGENT_PATH, agent_env(root, port), root.path());
  // The server is up and the supervisor is in its pause before the others.
  ASSERT_TRUE(testing::wait_for_text(testing::todays_log(root.path()),
                                     "Запуск SocketIO-сервера на порту", 60s));
  std::vector<pid_t> started;
  // Looks for up to 50 rounds of 20 ms, about a second, and stops once a child is found.
  for (int i = 0; i < 50 && started.empty(); ++i) {
    started = children_of(agent.pid());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(started.empty());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0);
  for (pid_t child : started) {
    // Each child gets up to 5 seconds (100 times 50 ms) after the supervisor's end to disappear.
    for (int i = 0; i < 100 && testing::pid_alive(child); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(testing::pid_alive(child)) << "child " << child << " outlived the supervisor";
  }
}

TEST(Supervisor, GivesUpWhenTheServerNeverOpensItsPort) {
  TempDir root;
  std::uint16_t port = testing::free_port();
  // A socket bound to the port but not listening: the server cannot bind it,
  // and every connection attempt is refused.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Process agent(VELKOR_AGENT_PATH, agent_env(root, port), root.path());
  // The limit leaves ample room for twenty attempts a second apart; the status is 1, against 0 for
  // an ordered stop.
  EXPECT_EQ(agent.wait(90s), 1);
  ::close(blocker);
  std::string file = testing::read_file(testing::todays_log(root.path()));
  EXPECT_NE(file.find("[ERROR] [MainProcess]: HTTP/Socket.IO сервер недоступен. Завершение.\n"),
            std::string::npos)
      << file;
  // The other processes are announced only after the port has answered, so this line must be
  // missing.
  EXPECT_EQ(file.find("Запуск остальных процессов"), std::string::npos);
}

TEST(Supervisor, WaitsForThePortWithTwentyAttemptsOneSecondApart) {
  int attempts = 0, pauses = 0;
  // The comma operator counts the call and then yields false. A pause follows each failed attempt,
  // the last one included, which makes 20 of both.
  EXPECT_FALSE(retry_until([&] { return ++attempts, false; }, [&] { ++pauses; }, 20));
  EXPECT_EQ(attempts, 20);
  EXPECT_EQ(pauses, 20);
  attempts = 0;
  // The third attempt succeeds and ends the loop at once, with 17 unused.
  EXPECT_TRUE(retry_until([&] { return ++attempts == 3; }, [] {}, 20));
  EXPECT_EQ(attempts, 3);
}

TEST(Supervisor, RestartPausesGrowWhileAChildKeepsFailingSoonAfterItsStart) {
  using std::chrono::seconds;
  // "previous" is the pause before the child's last start, zero if there was none, and "ran" is
  // how long it then lived.
  struct Case {
    seconds previous;
    seconds ran;
    seconds pause;
  } cases[] = {
      {seconds(0), seconds(1), seconds(5)},        // the first failure
      {seconds(5), seconds(1), seconds(10)},       // again soon after its start
      {seconds(10), seconds(30), seconds(20)},     //
      {seconds(160), seconds(2), seconds(300)},    // capped at 5 minutes
      {seconds(300), seconds(299), seconds(300)},  //
      {seconds(300), seconds(300), seconds(5)},    // it ran a while: start over
      {seconds(0), seconds(3600), seconds(5)},
  };
  // A run under 300 s doubles the previous pause: 10 gives 20, and 160 would give 320 but is held
  // at 300. From 300 s on, or with no previous pause, it is 5 again.
  for (const auto& c : cases)
    EXPECT_EQ(restart_pause(c.previous, c.ran), c.pause)
        << "previous " << c.previous.count() << " s, ran " << c.ran.count() << " s";
}

// Finds the first restart of that name in the text, so for a child restarted several times this is
// not the latest PID.
pid_t restarted_pid(const std::string& text, const std::string& display_name) {
  std::smatch m;
  std::regex re(display_name + R"( запущен снова \(PID: (\d+)\)\.)");
  return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
}

// Every day's log file under the root, oldest first: a run across
// midnight writes to two.
std::string all_logs(const TempDir& root) {
  std::vector<std::filesystem::path> files;
  // With an error code a log directory that doesn't exist yet gives an empty listing and no
  // exception, so polling can begin before the supervisor has created it.
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(testing::todays_log(root.path()).parent_path(), ec))
    if (e.path().filename().string().ends_with("_velkor.log")) files.push_back(e.path());
  // The directory is listed in no particular order, and positions in the joined text are compared
  // later.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) out += testing::read_file(f);
  return out;
}

bool wait_for_log(const TempDir& root, const std::string& text, std::chrono::seconds limit) {
  // The sleep is the loop's step, and the text is looked for before the clock is checked, so there
  // is a last look after the final sleep.
  for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(100ms)) {
    if (all_logs(root).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

TEST(Supervisor, StartsAgainChildrenThatFailAndLeavesThoseThatFinished) {
  TempDir root;
  std::uint16_t port = testing::free_port();
  auto env = agent_env(root, port);
  env["VELKOR_TEST_SUPERVISE"] = "1";
  Process supervisor("/proc/self/exe", env, root.path());
  // Done is the last entry of the table, so once its name appears the reports on all the others
  // are already written.
  ASSERT_TRUE(wait_for_log(root, "Done Process", 60s)) << supervisor.err();

  std::string file = all_logs(root);
  // An exit code is the child's own status, or the negative signal number if a signal ended it: 3
  // for Quick, -9 for SIGKILL.
  expect_in_order(
      file, {"[INFO] [MainProcess]: HTTP+SocketIO Server Process успешно запущен (PID: ",
             "[ERROR] [MainProcess]: Quick Process не запущен или завершился (exitcode: 3).\n",
             "[INFO] [MainProcess]: Sleeper Process успешно запущен (PID: ",
             "[ERROR] [MainProcess]: Killed Process не запущен или завершился (exitcode: -9).\n",
             "[ERROR] [MainProcess]: Done Process не запущен или завершился (exitcode: 0).\n"});
  pid_t server = pid_in(file, R"(HTTP\+SocketIO Server Process)");
  pid_t sleeper = pid_in(file, "Sleeper Process");
  ASSERT_GT(server, 0);
  ASSERT_GT(sleeper, 0);

  // A worker's lines reach a browser through the server: the supervisor
  // handed both the same relay token.
  testing::Listener browser(port);
  // An event is an array of its name and its payload; only "logs" events carry a message to look
  // into.
  auto from_sleeper = [](const std::vector<nlohmann::json>& events) {
    return std::any_of(events.begin(), events.end(), [](const nlohmann::json& e) {
      return e[0] == "logs" && e[1]["message"].get<std::string>().find(
                                   "] [INFO] [Sleeper]: still here") != std::string::npos;
    });
  };
  bool relayed = false;
  // Lines of other processes may arrive first, so each round asks for one event more, up to 20,
  // until one of the worker's is among them.
  for (std::size_t n = 1; n <= 20 && !relayed; ++n) relayed = from_sleeper(browser.wait_for(n, 2s));
  EXPECT_TRUE(relayed) << "no line of the worker reached the browser";

  // Failed children come back after 5 s, and after 10 s when they fail
  // again at once; one that ended with status 0 stays ended.
  ASSERT_TRUE(wait_for_log(
      root,
      "[WARNING] [MainProcess]: Quick Process завершился (exitcode: 3); новый запуск через 10 с.",
      30s))
      << all_logs(root);
  file = all_logs(root);
  expect_in_order(file, {"Quick Process завершился (exitcode: 3); новый запуск через 5 с.\n",
                         "[INFO] [MainProcess]: Quick Process запущен снова (PID: ",
                         "Quick Process завершился (exitcode: 3); новый запуск через 10 с.\n"});
  EXPECT_NE(file.find("Killed Process завершился (exitcode: -9); новый запуск через 5 с.\n"),
            std::string::npos);
  // Quick has by now sat out a whole pause and failed again, so a restart of Done would have had
  // time to show up.
  EXPECT_EQ(file.find("Done Process завершился"), std::string::npos);
  EXPECT_EQ(file.find("Done Process запущен снова"), std::string::npos);

  // A worker killed from outside is started again and works on.
  ::kill(sleeper, SIGKILL);
  // This is the Sleeper's first failure, so its pause is 5 s however long it has run, well within
  // the limit.
  ASSERT_TRUE(wait_for_log(root, "Sleeper Process запущен снова (PID: ", 20s));
  pid_t again = restarted_pid(all_logs(root), "Sleeper Process");
  ASSERT_GT(again, 0);
  EXPECT_NE(again, sleeper);
  EXPECT_TRUE(testing::pid_alive(again));
  EXPECT_NE(
      all_logs(root).find("Sleeper Process завершился (exitcode: -9); новый запуск через 5 с.\n"),
      std::string::npos);

  // SIGTERM still ends everything, restarted children included, and
  // nothing is started after it.
  supervisor.signal(SIGTERM);
  EXPECT_EQ(supervisor.wait(30s), 0);
  for (int i = 0; i < 100 && testing::pid_alive(again); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(testing::pid_alive(again));
  // Read after the supervisor has ended, so nothing it wrote can be missed.
  const std::string after = all_logs(root);
  auto stop = after.find("Получен сигнал завершения.");
  ASSERT_NE(stop, std::string::npos);
  // Searching from the stop message on leaves out the earlier restarts. Quick keeps failing, so a
  // restart may well be pending when the signal comes.
  EXPECT_EQ(after.find("запущен снова", stop), std::string::npos);
}

TEST(Supervisor, EndsOnceEveryChildHasFinishedWithStatusZero) {
  TempDir root;
  std::uint16_t port = testing::free_port();
  auto env = agent_env(root, port);
  env["VELKOR_TEST_SUPERVISE"] = "finishing";
  Process supervisor("/proc/self/exe", env, root.path());
  // No signal is sent: the supervisor has to end by itself once the server's four seconds are
  // over.
  EXPECT_EQ(supervisor.wait(60s), 0) << supervisor.err();
  std::string file = testing::read_file(testing::todays_log(root.path()));
  EXPECT_EQ(file.find("новый запуск"), std::string::npos) << file;
  EXPECT_EQ(file.find("Получен сигнал завершения"), std::string::npos);
}

}  // namespace
}  // namespace velkor::app

int main(int argc, char** argv) {
  using namespace velkor::app;
  // This must come first: children inherit VELKOR_TEST_SUPERVISE, and with the next check ahead of
  // it each of them would become a supervisor and start children of its own.
  if (auto status = run_child_if_requested(test_table())) return *status;
  if (std::getenv("VELKOR_TEST_SUPERVISE")) return supervise(test_table());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
