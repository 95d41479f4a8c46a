// The maintenance routes (/api/agent, /api/logs) through the real server and
// a real client. Each test builds its own VELKOR_ROOT, so the update script,
// the lock file, the service starter and the log folder are files the test
// made; the release endpoint is a stand-in server on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "http/api/agent.h"
#include "http/api/logs.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/stub_server.h"

namespace velkor::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::http_request;
using testing::HttpReply;

// Sets an environment variable for the scope; the handlers read it per call.
class ScopedEnv {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the object; the callers pass string
  // literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned. An empty optional
    // means the variable was unset, which differs from set but empty, and the destructor restores
    // either state.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the old value a second time, possibly in the middle of another scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Creates missing parent folders and replaces earlier content, so a table of cases can rewrite the
// same path on every round.
void write_file(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement. The text is then on file before the
  // mode is set, and a script is no longer open for writing when it is executed, which Linux would
  // refuse.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  // Set explicitly because the mode of a newly created file depends on the umask, and an existing
  // file keeps its old one.
  fs::permissions(file, mode);
}

void write_script(const fs::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body, fs::perms(0755));
}

web::App maintenance_app() {
  web::App app;
  register_agent(app.router);
  register_logs(app.router);
  return app;
}

// Whether another open file description could take the lock right now.
bool lock_is_free(const fs::path& lock_file) {
  // A flock lock belongs to the open file description, so this separate open conflicts with the
  // holder even when that is the same process.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  // A file that cannot be opened, such as one not created yet, counts as free.
  if (fd < 0) return true;
  // LOCK_NB answers at once instead of waiting for the holder. A lock gained here is dropped by
  // the close below, so the probe leaves nothing behind.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class MaintenanceApiTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the server is already up; the folder only has
  // to exist before the first request.
  MaintenanceApiTest() { fs::create_directories(root_.path() / "var/lock"); }

  HttpReply get(const std::string& target) {
    return http_request(server_.port(), http::verb::get, target);
  }
  HttpReply post(const std::string& target) {
    return http_request(server_.port(), http::verb::post, target);
  }
  fs::path at(const std::string& relative) const { return root_.path() / relative; }
  fs::path script() const { return at("etc/velkor/update_velkor.sh"); }
  fs::path lock_file() const { return at("var/lock/update_velkor.lock"); }
  // Absent unless a test writes it. Its presence decides whether an update goes through the
  // service starter or runs the script directly.
  fs::path starter() const { return at("bin/systemd-run"); }
  fs::path log_of(const std::string& date) const {
    return at("var/log/velkor/" + date + "_velkor.log");
  }

  // The order of these three members matters. root_env_ needs the path of root_, and the server
  // must start with VELKOR_ROOT already set. Destruction runs in reverse, so the server goes
  // before the variable is restored and the folder object is destroyed.
  testing::TempDir root_;
  ScopedEnv root_env_{"VELKOR_ROOT", root_.str()};
  testing::TestServer server_{maintenance_app()};
};

// ------------------------------------------------------------------ versions

TEST_F(MaintenanceApiTest, AgentFirmwareCurrentIsTheRunningVersion) {
  HttpReply r = get("/api/agent/firmware/current");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The version is spelled out, so a version change in the agent has to be made here as well.
  EXPECT_EQ(r.json(), (json{{"version", "0.3.0-rc6.dev"}}));
}

TEST_F(MaintenanceApiTest, AgentFirmwareLatestReadsTheReleaseRecord) {
  testing::StubHttpServer releases;
  ScopedEnv url("VELKOR_RELEASES_URL", releases.url("/agent/latest"));
  // The first record carries a field the answer must leave out; the other two each lack one field
  // and get its Russian placeholder instead.
  struct Case {
    std::string record;
    json expected;
  } cases[] = {
      {R"({"tag_name":"v0.4.0","body":"Исправления","draft":false})",
       {{"latest_version", "v0.4.0"}, {"release_notes", "Исправления"}}},
      {R"({"tag_name":"v0.4.0"})",
       {{"latest_version", "v0.4.0"}, {"release_notes", "Нет описания"}}},
      {R"({"body":"Исправления"})",
       {{"latest_version", "неизвестно"}, {"release_notes", "Исправления"}}},
  };
  for (const auto& c : cases) {
    releases.set_reply({200, c.record});
    HttpReply r = get("/api/agent/firmware/latest");
    EXPECT_EQ(r.status, 200u) << c.record;
    EXPECT_EQ(r.json(), c.expected) << c.record;
  }
  auto asked = releases.received();
  // Three cases and three requests received: each call asks the release server exactly once, and
  // no answer is served from an earlier one.
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/agent/latest");
}

TEST_F(MaintenanceApiTest, AgentFirmwareLatestFailuresAnswer500) {
  const std::string lookup_failed = "Не удалось получить информацию о последней версии.";
  testing::StubHttpServer releases;
  // Two kinds of failure are kept apart. A lookup that yields no usable JSON gives the fixed error
  // plus "details"; valid JSON of the wrong shape, here an array, gives the internal error with
  // its cause appended.
  struct Case {
    const char* name;
    std::optional<testing::StubHttpServer::Reply> reply;  // nothing: no server listens
    std::string error;  // expected error, or its beginning for the internal failure
    std::string detail;
  } cases[] = {
      {"status 404", testing::StubHttpServer::Reply{404, R"({"message":"Not Found"})"},
       lookup_failed, "404"},
      {"not JSON", testing::StubHttpServer::Reply{200, "<html>ok</html>", "text/html"},
       lookup_failed, "not JSON"},
      {"oversized", testing::StubHttpServer::Reply{200, std::string(2 * 1024 * 1024, ' ')},
       lookup_failed, "larger than"},
      {"nothing listening", std::nullopt, lookup_failed, ""},
      {"not a record", testing::StubHttpServer::Reply{200, R"(["v0.4.0"])"},
       "Внутренняя ошибка сервера: ", ""},
  };
  for (const auto& c : cases) {
    // Without a reply the URL points at a port just reported free, so the connection itself fails.
    std::string url = c.reply ? releases.url("/agent/latest")
                              : "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
    ScopedEnv env("VELKOR_RELEASES_URL", url);
    if (c.reply) releases.set_reply(*c.reply);
    HttpReply r = get("/api/agent/firmware/latest");
    EXPECT_EQ(r.status, 500u) << c.name;
    json body = r.json();
    if (c.error == lookup_failed) {
      EXPECT_EQ(body["error"], lookup_failed) << c.name;
      // Fatal, because get<std::string>() below throws on a value that is not a string.
      ASSERT_TRUE(body["details"].is_string()) << c.name;
      EXPECT_NE(body["details"].get<std::string>(), "") << c.name;
      // An empty detail is found at position 0 in any text, so for "nothing listening" only the
      // check above, that details are not empty, says something.
      EXPECT_NE(body["details"].get<std::string>().find(c.detail), std::string::npos)
          << c.name << ": " << body["details"];
    } else {
      EXPECT_EQ(body["error"].get<std::string>().rfind(c.error, 0), 0u) << c.name << ": " << body;
    }
  }
}

// -------------------------------------------------------------------- reboot

// `sudo` is looked up on PATH, so every case puts a stand-in first on PATH
// (or none at all) while its request runs; the real one is never reached.
TEST_F(MaintenanceApiTest, AgentRebootRunsSudoReboot) {
  const fs::path bin = at("fake-bin");
  const fs::path args = at("sudo-args");
  struct Case {
    const char* name;
    std::optional<std::string> sudo;  // script body; nothing: no sudo on PATH
    unsigned status;
    std::string answer;                // the message, or the beginning of the error
    std::vector<std::string> details;  // further texts the error must carry
  } cases[] = {
      {"succeeds", "echo \"$@\" > " + args.string() + "\n", 200, "Агент перезагружен", {}},
      {"fails",
       "echo 'sudo: a password is required' >&2\nexit 3\n",
       500,
       "Ошибка перезагрузки агента: Ошибка выполнения команды: ",
       {"sudo reboot", "exit status 3", "a password is required"}},
      {"missing",
       std::nullopt,
       500,
       "Ошибка перезагрузки агента: Возникло непредвиденное исключение: ",
       {"sudo"}},
  };
  for (const auto& c : cases) {
    // Cleared on every round; otherwise the "missing" case would find the sudo left by the case
    // before it.
    fs::remove_all(bin);
    fs::create_directories(bin);
    if (c.sudo) write_script(bin / "sudo", *c.sudo);
    ScopedEnv path("PATH", bin.string());
    HttpReply r = post("/api/agent/reboot");
    EXPECT_EQ(r.status, c.status) << c.name;
    json body = r.json();
    if (c.status == 200) {
      EXPECT_EQ(body, (json{{"message", c.answer}})) << c.name;
      EXPECT_EQ(testing::read_file(args), "reboot\n");
      continue;
    }
    std::string error = body["error"];
    EXPECT_EQ(error.rfind(c.answer, 0), 0u) << c.name << ": " << error;
    for (const auto& part : c.details)
      EXPECT_NE(error.find(part), std::string::npos) << c.name << ": " << error;
  }
}

// -------------------------------------------------------------------- update

TEST_F(MaintenanceApiTest, UpdateRefusesAScriptThatIsNotAPlainExecutable) {
  // Lies beside the expected path and is a working executable, so the link case can fail only for
  // being a link.
  const fs::path real = at("etc/velkor/real_update.sh");
  write_script(real, "exit 0\n");
  // The two link cases fix the order of the checks: a dangling link is reported as not found, so
  // existence is decided before the link is refused.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"missing", [] {}, "Скрипт не найден"},
      {"dangling link", [&] { fs::create_symlink(at("etc/velkor/nowhere.sh"), script()); },
       "Скрипт не найден"},
      {"link to an executable", [&] { fs::create_symlink(real, script()); },
       "Скрипт не должен быть symlink"},
      {"not executable", [&] { write_file(script(), "#!/bin/sh\nexit 0\n", fs::perms(0644)); },
       "Нет права на исполнение"},
  };
  for (const auto& c : cases) {
    // Removes a link itself and not its target, so real_update.sh survives the rounds. On the
    // first round there is nothing to remove, which is not an error.
    fs::remove(script());
    c.make();
    HttpReply r = post("/api/agent/firmware/update");
    EXPECT_EQ(r.status, 500u) << c.name;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.name;
  }
}

TEST_F(MaintenanceApiTest, UpdateThroughTheServiceStarterHoldsTheLock) {
  write_script(script(), "exit 0\n");
  // The output is indented and ends in a blank line on purpose: the "job" text expected below has
  // neither.
  write_script(starter(), "echo \"$@\" > " + at("starter-args").string() +
                              "\necho '  Running as unit: velkor-update.service'\necho\n");

  HttpReply first = post("/api/agent/firmware/update");
  EXPECT_EQ(first.status, 202u);
  EXPECT_EQ(first.json(), (json{{"message", "Запуск принят"},
                                {"job", "Running as unit: velkor-update.service"}}));
  // Pins the whole command line, with the script's path last.
  EXPECT_EQ(testing::read_file(at("starter-args")),
            "--quiet --collect --unit velkor-update " + script().string() + "\n");

  // The request has been answered, yet the lock must still be held. That is what turns the second
  // request into a 409.
  EXPECT_FALSE(lock_is_free(lock_file()));
  HttpReply second = post("/api/agent/firmware/update");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.json(), (json{{"error", "Обновление уже выполняется"}}));
}

TEST_F(MaintenanceApiTest, UpdateFailedStartsReleaseTheLock) {
  write_script(script(), "exit 0\n");
  const fs::path hung_pid = at("hung-pid");
  // The starter fails in two ways, by exit status and by running past the time limit. They give
  // different errors, but both must release the lock, or the next round would get 409.
  struct Case {
    const char* name;
    std::string starter;
    std::string error_start;
    std::string error_part;
  } cases[] = {
      {"starter fails",
       "echo 'Failed to start transient service unit: Access denied' >&2\nexit 1\n",
       "Не удалось запустить: ", "exit status 1"},
      {"starter hangs", "echo $$ > " + hung_pid.string() + "\nexec sleep 30\n",
       "Внутренняя ошибка сервера: ", "timed out"},
  };
  for (const auto& c : cases) {
    write_script(starter(), c.starter);
    // In the hanging case this returns only after the handler's own time limit has passed, well
    // before the 30 seconds of sleep.
    HttpReply r = post("/api/agent/firmware/update");
    EXPECT_EQ(r.status, 500u) << c.name;
    std::string error = r.json()["error"];
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(lock_is_free(lock_file())) << c.name;
  }
  // The starter that ran past its time was killed, not left behind.
  pid_t hung = std::stoi(testing::read_file(hung_pid));
  // The script recorded $$ and then used exec, so sleep took over the same pid; the number read
  // back is that of the sleeping process and not of a parent shell.
  EXPECT_FALSE(testing::pid_alive(hung));

  write_script(starter(), "exit 0\n");
  HttpReply started = post("/api/agent/firmware/update");
  // Acceptance after two failures confirms again that the lock was given back. A starter that
  // prints nothing is still a success, with an empty job.
  EXPECT_EQ(started.status, 202u);
  EXPECT_EQ(started.json(), (json{{"message", "Запуск принят"}, {"job", ""}}));
}

TEST_F(MaintenanceApiTest, UpdateWithoutServiceStarterRunsTheScriptDetached) {
  // The script reports its pid, its session and its open descriptors.
  const fs::path report = at("ran");
  // Field 6 of /proc/PID/stat is the session id. The report is written under a .tmp name and then
  // renamed, so a reader sees either no file or a complete one.
  write_script(script(),
               "fds=$(ls -l /proc/$$/fd)\n"
               "{ echo $$; cut -d' ' -f6 /proc/$$/stat; echo \"$fds\"; } > " +
                   report.string() +
                   ".tmp\n"
                   "mv " +
                   report.string() + ".tmp " + report.string() + "\n");

  HttpReply first = post("/api/agent/firmware/update");
  ASSERT_EQ(first.status, 202u) << first.body;
  json body = first.json();
  EXPECT_EQ(body["message"], "Запуск принят");
  ASSERT_TRUE(body["pid"].is_number_integer()) << body;

  // The reply does not wait for the script, so the report may come later. Thanks to the rename,
  // one newline is enough to know that all of it is there.
  ASSERT_TRUE(testing::wait_for_text(report, "\n", 10s));
  std::istringstream lines(testing::read_file(report));
  std::string pid, session;
  std::getline(lines, pid);
  std::getline(lines, session);
  // After the two getline calls, the rest of the stream is the descriptor listing.
  std::string fds(std::istreambuf_iterator<char>(lines), {});
  EXPECT_EQ(pid, std::to_string(body["pid"].get<long>()));
  EXPECT_EQ(session, pid) << "the script leads a session of its own";
  // The leading space keeps " 0 ->" from matching a descriptor such as 10.
  for (const char* fd : {" 0 -> /dev/null", " 1 -> /dev/null", " 2 -> /dev/null"})
    EXPECT_NE(fds.find(fd), std::string::npos) << fd << " in\n" << fds;
  // An inherited lock descriptor would share the server's lock and keep it held for as long as the
  // script ran.
  EXPECT_EQ(fds.find("update_velkor.lock"), std::string::npos) << fds;
  // An inherited socket would keep a connection or the listening port open after the server had
  // closed its own copy.
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;

  // The script had no lock descriptor, so this 409 comes from the lock the server itself still
  // holds.
  HttpReply second = post("/api/agent/firmware/update");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.json(), (json{{"error", "Обновление уже выполняется"}}));
}

// ---------------------------------------------------------------------- logs

std::string numbered_lines(int from, int to, bool last_newline = true) {
  // Both ends are inclusive. With last_newline false the final line is left unended, as in a log
  // still being written.
  std::string text;
  for (int i = from; i <= to; ++i) {
    text += "[2024-03-07 10:00:00] [INFO] [Server]: строка " + std::to_string(i);
    if (i < to || last_newline) text += '\n';
  }
  return text;
}

// Gives what the API should return for the same range. The text must stay identical to that of
// numbered_lines, minus the line ends.
json numbered_array(int from, int to) {
  json out = json::array();
  for (int i = from; i <= to; ++i)
    out.push_back("[2024-03-07 10:00:00] [INFO] [Server]: строка " + std::to_string(i));
  return out;
}

TEST_F(MaintenanceApiTest, LogsGiveTheLastThousandLinesInOrder) {
  // Of 2500 lines, 1501 to 2500 remain. The second query decodes to " 2024 ", "+03" and "8" with a
  // tab, so outer blanks, a plus sign and a leading zero are accepted. The last case keeps "\r"
  // and the blank line, while the final newline adds no empty entry.
  struct Case {
    std::string date, query, content;
    json expected;
  } cases[] = {
      {"2024-03-07", "year=2024&month=3&day=7", numbered_lines(1, 2500),
       numbered_array(1501, 2500)},
      {"2024-03-08", "year=%202024%20&month=%2B03&day=8%09", numbered_lines(1, 10, false),
       numbered_array(1, 10)},
      {"2024-03-09", "year=2024&month=3&day=9", "", json::array()},
      {"2024-03-10", "year=2024&month=3&day=10", "a\r\n\nb\n", {"a\r", "", "b"}},
  };
  for (const auto& c : cases) {
    write_file(log_of(c.date), c.content);
    HttpReply r = get("/api/logs?" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << ": " << r.body;
    EXPECT_EQ(r.json(), (json{{"date", c.date}, {"logs", c.expected}})) << c.query;
  }
}

TEST_F(MaintenanceApiTest, LogsRefuseWhatIsNotADayWithAFile) {
  const std::string missing = "Необходимо указать year, month и day";
  const std::string bad = "Передана некорректная дата";
  fs::create_directories(log_of("2024-03-11"));  // a folder where the file would be
  // An absent or empty parameter is "missing", but a blank one (%20) is a bad date. Years 1 to
  // 9999 are accepted, so 0 and 10000 fail while 5 is padded to 0005. 1900 is no leap year and
  // 2000 is, hence 400 and 404 for February 29. The twenty-digit year does not fit in 64 bits and
  // must still give 400, not 500.
  struct Case {
    std::string query;
    unsigned status;
    std::string error;
  } cases[] = {
      {"year=2024&month=2", 400, missing},
      {"year=&month=2&day=1", 400, missing},
      {"", 400, missing},
      {"year=2024&month=2&day=30", 400, bad},
      {"year=2023&month=2&day=29", 400, bad},
      {"year=1900&month=2&day=29", 400, bad},
      {"year=2024&month=13&day=1", 400, bad},
      {"year=2024&month=4&day=31", 400, bad},
      {"year=2024&month=1&day=0", 400, bad},
      {"year=0&month=1&day=1", 400, bad},
      {"year=10000&month=1&day=1", 400, bad},
      {"year=-2024&month=1&day=1", 400, bad},
      {"year=abc&month=1&day=1", 400, bad},
      {"year=2024&month=1.5&day=1", 400, bad},
      {"year=2024&month=0x1&day=1", 400, bad},
      {"year=2024&month=1&day=%20", 400, bad},
      {"year=2024&month=1&day=1%202", 400, bad},
      {"year=99999999999999999999&month=1&day=1", 400, bad},
      {"year=2024&month=2&day=29", 404, "Файл логов за 2024-02-29 не найден"},
      {"year=2000&month=2&day=29", 404, "Файл логов за 2000-02-29 не найден"},
      {"year=5&month=1&day=1", 404, "Файл логов за 0005-01-01 не найден"},
      {"year=2024&month=3&day=11", 404, "Файл логов за 2024-03-11 не найден"},
  };
  for (const auto& c : cases) {
    HttpReply r = get("/api/logs?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.json(), (json{{"error", c.error}})) << c.query;
  }
}

TEST_F(MaintenanceApiTest, LogsThatAreNotUtf8Answer500) {
  // The last case has its bad bytes in the first of 1501 lines, outside the thousand that would be
  // returned, and still fails: the whole file is checked, not just its tail.
  struct Case {
    std::string date, content;
  } cases[] = {
      {"2024-03-12", "ok\n\xff\xfe bad\n"},
      {"2024-03-13", "ok\nобрезано \xd0"},                              // cut inside a character
      {"2024-03-14", "\xed\xa0\x80 surrogate\n"},                       // a UTF-16 surrogate half
      {"2024-03-15", "\xc0\xaf overlong\n" + numbered_lines(1, 1500)},  // far from the end
  };
  for (const auto& c : cases) {
    write_file(log_of(c.date), c.content);
    // substr(8) leaves the day: "2024-03-12" gives "12".
    HttpReply r = get("/api/logs?year=2024&month=3&day=" + c.date.substr(8));
    EXPECT_EQ(r.status, 500u) << c.date;
    std::string error = r.json()["error"];
    EXPECT_EQ(error.rfind("Ошибка при чтении файла логов: ", 0), 0u) << c.date << ": " << error;
  }
}

TEST_F(MaintenanceApiTest, LogsCutAnOverlongLineAtACharacter) {
  // An odd number of ASCII bytes before two-byte characters puts the cut
  // inside a character.
  std::string long_line = "x";
  while (long_line.size() < kLogLineLimit + 100) long_line += "я";
  // The short second line shows that cutting one line does not disturb the next.
  write_file(log_of("2024-03-16"), long_line + "\nпосле\n");

  HttpReply r = get("/api/logs?year=2024&month=3&day=16");
  ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
  json logs = r.json()["logs"];
  ASSERT_EQ(logs.size(), 2u);
  std::string kept = logs[0];
  // After the single "x", characters begin at odd offsets, so a cut at an even limit splits one
  // and the text ends a byte earlier. With a limit of 4, "xя" would stay, 3 bytes. The ellipsis is
  // added on top of that. The expectation holds only while kLogLineLimit is even.
  std::string expected = long_line.substr(0, kLogLineLimit - 1) + "…";
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(logs[1], "после");
}

}  // namespace
}  // namespace velkor::api
