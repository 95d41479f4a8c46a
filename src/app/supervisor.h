// The supervisor: starts the agent's processes from the process table, waits
// for the server's port, reports which children run, and on SIGINT/SIGTERM
// terminates them. Each child is a fresh process (fork, then exec of this
// binary with its process name in VELKOR_PROCESS), so it inherits no thread,
// socket, logger or connection.
//
// Threading: the supervisor runs on the main thread of its process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::app {

struct ProcessEntry {
  std::string display_name;  // used in the supervisor's status lines only
  std::string process_name;  // the child's name in its log lines
  std::function<int()> entry;
};
using ProcessTable = std::vector<ProcessEntry>;

// The agent's processes in the order of starting.
const ProcessTable& process_table();

// In a child started by the supervisor: runs its entry routine and gives its
// exit status. Nothing when this process is not such a child.
std::optional<int> run_child_if_requested(const ProcessTable& table);

// Attempts of wait_for_port: a fresh IPv4 connection with a timeout.
bool try_connect(const std::string& host, std::uint16_t port, double timeout_seconds);

// Calls attempt() up to max_attempts times, with pause() after each failure.
template <class Attempt, class Pause>
bool retry_until(Attempt&& attempt, Pause&& pause, int max_attempts) {
  for (int i = 0; i < max_attempts; ++i) {
    if (attempt()) return true;
    pause();
  }
  return false;
}

// True as soon as one connection to host:port succeeds; false after
// max_attempts failed attempts one second apart.
bool wait_for_port(const std::string& host, std::uint16_t port, double timeout = 1.0,
                   int max_attempts = 20);

struct Child {
  const ProcessEntry* entry = nullptr;
  pid_t pid = -1;
  bool alive = false;
  int exitcode = 0;  // exit code, or the negated signal number
  // Restarts: when it was last started, the pause before that start (zero
  // for the first), whether its last end has been dealt with, and when it is
  // due to start again after a failure.
  std::chrono::steady_clock::time_point started_at{};
  std::chrono::seconds pause{0};
  bool end_handled = true;
  std::optional<std::chrono::steady_clock::time_point> restart_at;
};

// How long to wait before starting again a child that failed (ended with a
// non-zero status or by a signal the supervisor did not send) after running
// for `ran`: 5 s at first, then twice the previous pause up to 5 minutes
// while it keeps failing within 5 minutes of its start; a child that ran
// longer than that starts over at 5 s. `previous` is the pause before its
// last start, zero when it had none.
inline constexpr std::chrono::seconds kFirstRestartPause{5};
inline constexpr std::chrono::seconds kLongestRestartPause{300};
std::chrono::seconds restart_pause(std::chrono::seconds previous,
                                   std::chrono::steady_clock::duration ran);

// Starts the child afresh: fork, then exec of `exe` with the child's process
// name in VELKOR_PROCESS and no descriptor but the standard three. The
// child runs with the default signal actions from the fork on, so a signal
// sent to it at once ends it.
void start_child(Child& child, const std::string& exe);

// Prints the shutdown line to standard output and sends SIGTERM to every
// living child in table order. Does not wait.
void graceful_shutdown(std::vector<Child>& children);

// The whole life of the supervisor; returns its exit status. A child that
// fails while supervised is started again after restart_pause(); one that
// ends with status 0 (its work done, or switched off by its settings) stays
// ended. The supervisor returns once no child runs or waits for a restart.
int supervise(const ProcessTable& table);

}  // namespace velkor::app
