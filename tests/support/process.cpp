/*
 * Provides what the server and simulator helpers build on: temporary folders, free ports, polling
 * of output files and child processes. A Process sends its output to numbered files in a folder of
 * the caller, which must outlive it; wait_for_text() and read_file() follow those files while the
 * child runs. wait() collects the exit status, and the destructor kills and collects a child for
 * which that has not happened.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace velkor::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "velkor-test-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so it needs the string's own writable buffer,
  // which then holds the real name.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that does not exist yet reads as "", which lets wait_for_text() start before the child
// has created its output.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose; getsockname() then tells which port it was. The socket is
  // closed before returning, so the port is not reserved and callers must cope with losing it.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_text(const std::filesystem::path& file, const std::string& text,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool pid_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers kill(); it counts as ended.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain some, so the last one counts. In
  // "42 (sh) Z 1" it is at index 6 and the state at index 8. An empty text, from a process that
  // has just gone, gives false.
  auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] != 'Z';
}

Process::Process(const std::string& exe, const std::map<std::string, std::string>& env_overrides,
                 const std::filesystem::path& output_dir)
    : Process(exe, {}, env_overrides, output_dir) {}

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env_overrides,
                 const std::filesystem::path& output_dir) {
  static int counter = 0;
  ++counter;
  out_ = output_dir / ("out-" + std::to_string(counter) + ".txt");
  err_ = output_dir / ("err-" + std::to_string(counter) + ".txt");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    // Inherited entries for an overridden name are dropped here and the new value is added below,
    // so no name appears twice; the value "<unset>" adds nothing and thereby removes the variable.
    if (env_overrides.count(s.substr(0, eq))) continue;
    env_strings.push_back(s);
  }
  for (const auto& [k, v] : env_overrides)
    if (v != "<unset>") env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_strings, which must not grow from here on; the same holds for
  // arg_strings below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{exe};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = out_.string(), err = err_.string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The strings and arrays were built before the fork, so the child makes only plain system calls,
  // which matters if the parent has other threads. It leads its own process group so that the
  // destructor can reach its descendants too. If execve() fails, wait() reports 127.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // The group may not exist yet if the child has not reached setpgid(), hence the second kill by
  // pid. After wait() has collected the status nothing is signalled, because the pid may belong to
  // another process by then.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

// Reaches only the child itself, not its process group.
void Process::signal(int signo) const {
  ::kill(pid_, signo);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polls without blocking, and before looking at the clock, so a zero timeout still asks once.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Death by signal gives the negative number: exit(3) returns 3, SIGKILL returns -9.
      return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::filesystem::path todays_log(const std::filesystem::path& root) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Uses the local date at the moment of the call, so a path kept past midnight names the previous
  // day's file.
  localtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return root / "var/log/velkor" / (std::string(day) + "_velkor.log");
}

}  // namespace velkor::testing
