/*
 * Starts, pauses, kills and restarts a server program as a child process, with its output
 * collected in server.log in the temporary folder. Both start paths go through spawn() and then
 * wait_ready(), which polls the subclass's ready() until it succeeds, the child exits or the time
 * runs out. pid_ ties the methods together: it is positive only while there is a child still to be
 * reaped, and the signalling methods do nothing otherwise.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace velkor::testing {

using namespace std::chrono_literals;

ServerProcess::ServerProcess(std::string name) : name_(std::move(name)) {}

ServerProcess::~ServerProcess() {
  stop();
}

void ServerProcess::start_on_free_port() {
  for (int attempt = 0;; ++attempt) {
    port_ = free_port();
    spawn();
    if (wait_ready()) return;
    const bool taken = log().find("Address already in use") != std::string::npos;
    stop();
    // Only a port conflict is worth another port; any other failure throws at once. Attempts count
    // from 0, so the third conflict throws too.
    if (!taken || attempt == 2) throw std::runtime_error(name_ + " did not start:\n" + log());
  }
}

void ServerProcess::pick_free_port() {
  port_ = free_port();
}

void ServerProcess::start() {
  if (pid_ > 0) return;
  spawn();
  if (!wait_ready()) {
    std::string output = log();
    stop();
    throw std::runtime_error(name_ + " did not start again on port " + std::to_string(port_) +
                             ":\n" + output);
  }
}

void ServerProcess::spawn() {
  // args owns the characters argv points to, so it must live until the exec. Both are built before
  // the fork, leaving the child little to do but redirect its output and exec.
  std::vector<std::string> args = command();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = (dir_.path() / "server.log").string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Appended: the output of an earlier run on this port stays readable.
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  paused_ = false;
}

bool ServerProcess::wait_ready() {
  auto deadline = std::chrono::steady_clock::now() + start_timeout();
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that exits early, including with 127 when the exec fails, ends the wait at once. It
    // is reaped here, so pid_ is cleared to keep a later stop() from signalling a pid the system
    // may have reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // On timeout the child is still running and pid_ still set; the callers follow up with stop().
  return false;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);  // also ends a paused server
  // Waiting for the killed child reaps it, so no zombie stays behind and its port is released
  // before a restart.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  paused_ = false;
}

void ServerProcess::pause() {
  if (pid_ > 0 && !paused_ && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void ServerProcess::resume() {
  if (pid_ > 0 && paused_ && ::kill(pid_, SIGCONT) == 0) paused_ = false;
}

std::string ServerProcess::log() const {
  return read_file(dir_.path() / "server.log");
}

}  // namespace velkor::testing
