#include "app/supervisor.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "core/env.h"
#include "core/version.h"
#include "log/forwarder.h"
#include "log/logger.h"

extern char** environ;

namespace velkor::app {

using namespace std::chrono_literals;

std::optional<int> run_child_if_requested(const ProcessTable& table) {
  const char* name = std::getenv(env::kProcessVar);
  if (name == nullptr) return std::nullopt;
  for (const auto& e : table) {
    if (e.process_name != name) continue;
    // Set before the entry runs, so its code already finds the name. The kernel keeps 15
    // characters of a thread name, so HTTP_SocketIO_Server is shown as HTTP_SocketIO_S.
    env::set_process_name(e.process_name);
    ::prctl(PR_SET_NAME, e.process_name.substr(0, 15).c_str(), 0, 0, 0);
    try {
      return e.entry();
    } catch (const std::exception& ex) {
      std::cerr << "[" << e.process_name << "]: " << ex.what() << std::endl;
      return 1;
    }
  }
  // An unknown name ends with status 2 instead of nullopt, which would make main() start a second
  // supervisor.
  std::cerr << "unknown process name in " << env::kProcessVar << ": " << name << std::endl;
  return 2;
}

// Connects without blocking and lets poll() bound the wait, 1.0 giving 1000 ms. The bound does not
// cover the name lookup, and only the first IPv4 address found is tried.
bool try_connect(const std::string& host, std::uint16_t port, double timeout_seconds) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = false;
  if (fd >= 0) {
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout_seconds * 1000)) == 1) {
        // The socket becomes writable when the connection fails as well, so SO_ERROR tells a
        // refusal from success.
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

bool wait_for_port(const std::string& host, std::uint16_t port, double timeout, int max_attempts) {
  // A refused connection fails at once, so 20 attempts take about 20 s; if each also runs into a 1
  // s timeout, about 40 s.
  return retry_until([&] { return try_connect(host, port, timeout); },
                     [] { std::this_thread::sleep_for(1s); }, max_attempts);
}

namespace {

std::string self_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find the agent's own executable");
  // readlink() writes no terminating zero, so the length comes from its result.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

void start_child(Child& child, const std::string& exe) {
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are made.
  std::string var = std::string(env::kProcessVar) + "=" + child.entry->process_name;
  std::string prefix = std::string(env::kProcessVar) + "=";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  envp.push_back(var.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};

  // Until it execs, the child runs this process's signal handlers: a
  // SIGTERM sent to it then (by a shutdown right after its start, on a busy
  // machine) would be taken as the supervisor's own and the child would live
  // on, with the supervisor waiting for it. So the signals are blocked
  // across fork, and the child puts their default actions back before it
  // unblocks them: a signal sent meanwhile ends it.
  sigset_t handled, before;
  sigemptyset(&handled);
  for (int signo : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&handled, signo);
  ::sigprocmask(SIG_BLOCK, &handled, &before);
  pid_t pid = ::fork();
  if (pid < 0) {
    const int failure = errno;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(failure));
  }
  if (pid == 0) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGCHLD}) ::sigaction(signo, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  child.pid = pid;
  child.alive = true;
  child.started_at = std::chrono::steady_clock::now();
  child.end_handled = false;
  child.restart_at.reset();
}

namespace {

void record_exit(Child& c, int status) {
  c.alive = false;
  // Exit status 3 is kept as 3, death by SIGTERM (15) as -15, so zero means a normal end with
  // status 0 only.
  c.exitcode = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Reaps the child without blocking; false when it has ended.
bool poll_alive(Child& c) {
  // A reaped pid may be given to another process, so it is not waited for again.
  if (!c.alive) return false;
  int status = 0;
  pid_t r = ::waitpid(c.pid, &status, WNOHANG);
  if (r == c.pid) record_exit(c, status);
  return c.alive;
}

void wait_ended(Child& c) {
  // An interrupted wait is repeated; any other error, such as no such child, ends the loop and
  // leaves exitcode as it was.
  while (c.alive) {
    int status = 0;
    pid_t r = ::waitpid(c.pid, &status, 0);
    if (r == c.pid)
      record_exit(c, status);
    else if (r < 0 && errno != EINTR)
      c.alive = false;
  }
}

// Handlers write to end 1 and the main loop polls end 0. The bytes only wake the loop; their
// values are not looked at.
int wake_pipe[2] = {-1, -1};
volatile std::sig_atomic_t termination_signal = 0;

void on_termination(int signo) {
  // Set before the write, so a loop woken by the byte finds the flag. errno is restored because
  // the handler may interrupt code about to read it.
  termination_signal = signo;
  int saved = errno;
  [[maybe_unused]] auto n = ::write(wake_pipe[1], "T", 1);
  errno = saved;
}

void on_child(int) {
  int saved = errno;
  [[maybe_unused]] auto n = ::write(wake_pipe[1], "C", 1);
  errno = saved;
}

void install_handlers() {
  // The pipe comes before the handlers that write to it. Non-blocking ends keep a handler from
  // stalling on a full pipe and let the draining loop stop when it is empty.
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("pipe2 failed: ") + std::strerror(errno));
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = on_termination;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_child;
  // SA_NOCLDSTOP: a child that is merely stopped or continued does not wake the loop.
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
}

// Runs in the supervisor's main loop once a SIGINT or SIGTERM has arrived.
int shutdown_handler(int /*signo*/, log::Logger& logger, std::vector<Child>& children) {
  logger.info("Получен сигнал завершения.");
  graceful_shutdown(children);
  // All children have been signalled by now, so they shut down side by side while this waits for
  // them in turn.
  for (auto& c : children) wait_ended(c);
  return 0;
}

// Deals with a child's end once: a failure is logged and its restart
// scheduled; an end with status 0 is left as it is.
void handle_end(Child& c, std::chrono::steady_clock::time_point now, log::Logger& logger) {
  c.end_handled = true;
  // restart_at is still empty from start_child(), which is how the loop knows not to wait for this
  // child.
  if (c.exitcode == 0) return;
  c.pause = restart_pause(c.pause, now - c.started_at);
  c.restart_at = now + c.pause;
  logger.warning(c.entry->display_name + " завершился (exitcode: " + std::to_string(c.exitcode) +
                 "); новый запуск через " + std::to_string(c.pause.count()) + " с.");
}

}  // namespace

std::chrono::seconds restart_pause(std::chrono::seconds previous,
                                   std::chrono::steady_clock::duration ran) {
  if (previous.count() == 0 || ran >= kLongestRestartPause) return kFirstRestartPause;
  // Repeated quick failures give 5, 10, 20, 40, 80, 160 and then 300 s, as 320 is cut to the
  // limit.
  return std::min(previous * 2, kLongestRestartPause);
}

void graceful_shutdown(std::vector<Child>& children) {
  std::cout << "Корректное завершение работы... Остановка всех процессов." << std::endl;
  // poll_alive() first, so no signal goes to a pid already reaped. A child ending just after the
  // check stays a zombie and keeps its pid.
  for (auto& c : children)
    if (poll_alive(c)) ::kill(c.pid, SIGTERM);
}

int supervise(const ProcessTable& table) {
  std::string exe = self_executable();
  // The log-relay token goes into the environment before the first child is
  // made, so the server and every worker share it.
  env::log_token();
  std::vector<Child> children(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) children[i].entry = &table[i];
  if (children.empty()) return 0;

  // A termination signal during start-up must still stop the children
  // already started, so the handlers come before the first of them.
  install_handlers();

  // 1-2: the server first, then the supervisor's own logger.
  start_child(children[0], exe);
  log::Logger& logger = log::setup_logger("Velkor");
  std::string version_line = "Velkor Agent ";
  version_line += kVersion;
  logger.info(version_line);

  // 3-5: the server must open its port.
  bool port_open = wait_for_port("localhost", env::port(), 1.0, 20);
  // Tested before port_open, so a stop requested during the wait ends with status 0 and not as a
  // port failure.
  if (termination_signal != 0) return shutdown_handler(termination_signal, logger, children);
  if (!port_open) {
    logger.error("HTTP/Socket.IO сервер недоступен. Завершение.");
    ::kill(children[0].pid, SIGTERM);
    wait_ended(children[0]);
    return 1;
  }

  log::LogForwarder::retry_all_now();  // the server is up: deliver the lines so far

  // 6-7: the others, half a second apart.
  std::this_thread::sleep_for(2s);
  if (termination_signal != 0) return shutdown_handler(termination_signal, logger, children);
  logger.info("Запуск остальных процессов...");
  for (std::size_t i = 1; i < children.size(); ++i) {
    start_child(children[i], exe);
    std::this_thread::sleep_for(500ms);
    if (termination_signal != 0) return shutdown_handler(termination_signal, logger, children);
  }

  // 8: who runs.
  for (auto& c : children) {
    // An end noticed here is only recorded; end_handled stays false, and the loop below schedules
    // any restart.
    if (poll_alive(c))
      logger.info(c.entry->display_name + " успешно запущен (PID: " + std::to_string(c.pid) + ").");
    else
      logger.error(c.entry->display_name +
                   " не запущен или завершился (exitcode: " + std::to_string(c.exitcode) + ").");
  }

  // 9-10: supervise until every child has ended for good or a termination
  // signal comes; failed children are started again after their pause.
  for (;;) {
    if (termination_signal != 0) return shutdown_handler(termination_signal, logger, children);
    const auto now = std::chrono::steady_clock::now();
    bool any_left = false;
    std::optional<std::chrono::steady_clock::time_point> next_restart;
    for (auto& c : children) {
      if (poll_alive(c)) {
        any_left = true;
        continue;
      }
      if (!c.end_handled) handle_end(c, now, logger);
      if (c.restart_at && *c.restart_at <= now) {
        try {
          start_child(c, exe);
          logger.info(c.entry->display_name + " запущен снова (PID: " + std::to_string(c.pid) +
                      ").");
        } catch (const std::exception& e) {
          // No process could be made (out of memory or process slots): the
          // others go on, and this one is tried again after a longer pause.
          c.pause = restart_pause(c.pause, std::chrono::steady_clock::duration::zero());
          // The child still counts as ended and handled, so the next pass goes straight to another
          // try. A run time of zero makes the pause double, from 5 s to 10 s.
          c.restart_at = now + c.pause;
          logger.error(c.entry->display_name + " не удалось запустить снова: " + e.what() +
                       "; новая попытка через " + std::to_string(c.pause.count()) + " с.");
        }
        any_left = true;
        if (c.restart_at && (!next_restart || *c.restart_at < *next_restart))
          next_restart = c.restart_at;
        continue;
      }
      if (c.restart_at) {
        any_left = true;
        if (!next_restart || *c.restart_at < *next_restart) next_restart = c.restart_at;
      }
    }
    if (!any_left) return 0;
    // Without a pending restart, poll() sleeps until a signal writes to the pipe.
    int timeout_ms = -1;
    if (next_restart) {
      // Rounded up so the loop does not wake just before the time: 0.4 ms left becomes 1 ms, where
      // rounding down would give 0 and spin.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next_restart - now);
      timeout_ms = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
    }
    // A signal that came after the checks above has left its byte in the pipe, so poll() returns
    // at once and it is not missed.
    pollfd p{wake_pipe[0], POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    char drain[64];
    // Emptied before the next pass looks at the flag and the children, so a byte arriving later
    // wakes the next poll().
    while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
    }
  }
}

}  // namespace velkor::app
