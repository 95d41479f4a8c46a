#include "http/api/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/curl_library.h"
#include "core/env.h"
#include "core/version.h"
#include "http/offload.h"

extern char** environ;

namespace velkor::api {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputLimit = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::system_error os_error(const std::string& what, int err = errno) {
  return std::system_error(err, std::generic_category(), what);
}

std::string trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// Spawn settings every child of ours gets: default signal dispositions and an
// empty mask (the server may ignore SIGPIPE; a child must not inherit that).
class SpawnSetup {
 public:
  explicit SpawnSetup(short flags) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void dup_to(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void open_null(int target, int flags) {
    ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }
  // Descriptors the child must not keep (sockets, the update lock, pipes of
  // other children) are closed whatever their close-on-exec flag.
  void close_the_rest() { ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

  pid_t spawn(const std::string& program, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, args.data(), environ);
    if (rc != 0)
      throw CommandNotStarted("cannot run '" + argv[0] +
                              "': " + std::generic_category().message(rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The program's file on PATH. Looked up here rather than by the spawn call so
// that a missing program is always reported as such (a spawn that cannot
// report an exec failure shows it as exit status 127). Empty entries, which
// would mean the current folder, are skipped.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string path = env::get("PATH", "/usr/bin:/bin");
  std::string_view dirs = path;
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  throw CommandNotStarted("cannot run '" + name + "': not found on PATH");
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int raw;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- update lock

// Descriptors of update locks taken by successful starts. They stay open
// (and so locked) until the process ends; nothing ever closes them.
std::mutex held_locks_mutex;
std::vector<int> held_locks;

void keep_lock(Fd lock) {
  std::lock_guard guard(held_locks_mutex);
  held_locks.push_back(lock.release());
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Starts the script in a session of its own with its output discarded; a
// thread of ours reaps it when it ends, so it never lingers as a zombie.
pid_t start_detached(const std::string& script) {
  SpawnSetup setup(POSIX_SPAWN_SETSID);
  setup.open_null(0, O_RDONLY);
  setup.open_null(1, O_WRONLY);
  setup.open_null(2, O_WRONLY);
  setup.close_the_rest();
  std::vector<std::string> argv{script};
  pid_t pid = setup.spawn(script, argv);
  try {
    std::thread([pid] {
      int raw;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The script runs already: a zombie later is better than answering as if
    // nothing had started and letting a second update in.
  }
  return pid;
}

web::Response start_update() {
  const std::string script = env::path(kUpdateScript);
  if (auto refusal = basic_checks(script)) return std::move(*refusal);

  const std::string lock_path = env::path(kUpdateLock);
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() < 0) throw os_error("cannot open " + lock_path);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return web::Response::error("Обновление уже выполняется", 409);
    throw os_error("cannot lock " + lock_path);
  }
  // From here on every failure closes `lock`, which releases it.
  const std::string starter = env::path(kServiceStarter);
  if (path_exists(starter)) {
    std::vector<std::string> argv{starter, "--quiet", "--collect", "--unit", kUpdateUnit, script};
    CommandResult result = run_command(argv, kServiceStarterLimit);
    if (result.status != 0)
      return web::Response::error("Не удалось запустить: " + describe_failure(argv, result), 500);
    keep_lock(std::move(lock));
    return web::Response::json(json{{"message", "Запуск принят"}, {"job", trim(result.out)}}, 202);
  }
  pid_t pid = start_detached(script);
  keep_lock(std::move(lock));
  return web::Response::json(json{{"message", "Запуск принят"}, {"pid", pid}}, 202);
}

// ------------------------------------------------------------ release lookup

// The request for the release record failed: no connection, time-out, a
// status other than 2xx, an answer that is not JSON.
class ReleaseLookupError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CappedBody {
  std::string text;
  bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<CappedBody*>(user);
  std::size_t n = size * count;
  if (body->text.size() + n > kReleaseAnswerLimit) {
    body->overflow = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, n);
  return n;
}

json fetch_latest_release() {
  const auto& lib = curl::library();
  std::unique_ptr<CURL, void (*)(CURL*)> handle(lib.easy_init(), lib.easy_cleanup);
  if (!handle) throw std::runtime_error("curl_easy_init failed");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      lib.slist_append(nullptr, "Accept: application/json"), lib.slist_free_all);

  const std::string url = env::releases_url();
  const std::string agent = std::string("velkor-agent/") + kVersion;
  // A redirect may not leave HTTPS once the lookup started on it.
  const char* redirect_protocols = url.rfind("https:", 0) == 0 ? "https" : "http,https";
  char error_text[CURL_ERROR_SIZE] = {0};
  CappedBody body;
  CURL* h = handle.get();
  lib.easy_setopt(h, CURLOPT_URL, url.c_str());
  lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS,
                  static_cast<long>(std::chrono::milliseconds(kReleaseLookupLimit).count()));
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &body);

  CURLcode rc = lib.easy_perform(h);
  if (body.overflow)
    throw ReleaseLookupError("the answer of " + url + " is larger than " +
                             std::to_string(kReleaseAnswerLimit) + " bytes");
  if (rc != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : lib.easy_strerror(rc);
    throw ReleaseLookupError(detail + " (" + url + ")");
  }
  long status = 0;
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw ReleaseLookupError("HTTP status " + std::to_string(status) + " for url: " + url);
  json record = json::parse(body.text, nullptr, false);
  if (record.is_discarded()) throw ReleaseLookupError("the answer of " + url + " is not JSON");
  return record;
}

}  // namespace

// ------------------------------------------------------------ child processes

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          bool search_path) {
  const auto deadline = Clock::now() + limit;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw os_error("pipe");
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw os_error("pipe");
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup(POSIX_SPAWN_SETPGROUP);  // group 0: its own, so a kill reaches its children
  setup.open_null(0, O_RDONLY);
  setup.dup_to(out_write.get(), 1);
  setup.dup_to(err_write.get(), 2);
  setup.close_the_rest();
  pid_t pid = setup.spawn(search_path ? find_program(argv[0]) : argv[0], argv);
  out_write.reset();
  err_write.reset();

  auto timed_out = [&] {
    kill_and_reap(pid);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return CommandTimedOut("Command '" + join(argv) + "' timed out after " +
                           std::to_string(seconds) + " seconds");
  };

  CommandResult result;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw timed_out();
    int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      kill_and_reap(pid);
      throw os_error("poll", err);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
        continue;
      }
      std::string& sink = *sinks[i];
      sink.append(buf, std::min(static_cast<std::size_t>(got), kOutputLimit - sink.size()));
    }
  }
  // Both streams are closed; the command may still be finishing.
  for (;;) {
    int raw;
    pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      result.status = decode_status(raw);
      return result;
    }
    if (done < 0 && errno != EINTR) throw os_error("waitpid");
    if (Clock::now() >= deadline) throw timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string describe_failure(const std::vector<std::string>& argv, const CommandResult& result) {
  std::string text = "Command '" + join(argv) + "' ";
  if (result.status >= 0)
    text += "returned non-zero exit status " + std::to_string(result.status) + ".";
  else
    text += "died with signal " + std::to_string(-result.status) + ".";
  std::string err = trim(result.err);
  if (!err.empty()) text += " " + err;
  return text;
}

// --------------------------------------------------------------------- reboot

void reboot_agent() {
  const std::vector<std::string> argv{"sudo", "reboot"};
  CommandResult result;
  try {
    result = run_command(argv, kRebootLimit, true);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Возникло непредвиденное исключение: ") + e.what());
  }
  if (result.status != 0)
    throw std::runtime_error("Ошибка выполнения команды: " + describe_failure(argv, result));
}

// The work handed to the blocking pool is a plain function (or a lambda with
// reference captures) that builds the whole answer: under g++ 12 the pool's
// helper destroys its work object twice, which only a trivially destructible
// one survives.
static web::Response reboot_answer() {
  try {
    reboot_agent();
  } catch (const std::exception& e) {
    return web::Response::error(std::string("Ошибка перезагрузки агента: ") + e.what(), 500);
  }
  return web::Response::json(json{{"message", "Агент перезагружен"}});
}

awaitable<web::Response> get_agent_reboot(web::Request&) {
  co_return co_await web::offload(reboot_answer);
}

// ------------------------------------------------------------------- versions

awaitable<web::Response> get_firmware_agent(web::Request&) {
  co_return web::Response::json(json{{"version", kVersion}});
}

static web::Response latest_release_answer() {
  try {
    json record = fetch_latest_release();
    if (!record.is_object()) throw std::runtime_error("the release record is not a JSON object");
    // A field that is present is passed on as it came (null included); only
    // an absent one gets its placeholder.
    json latest = record.contains("tag_name") ? record["tag_name"] : json("неизвестно");
    json notes = record.contains("body") ? record["body"] : json("Нет описания");
    return web::Response::json(json{{"latest_version", latest}, {"release_notes", notes}});
  } catch (const ReleaseLookupError& e) {
    return web::Response::json(json{{"error", "Не удалось получить информацию о последней версии."},
                                    {"details", e.what()}},
                               500);
  } catch (const std::exception& e) {
    return web::Response::error(std::string("Внутренняя ошибка сервера: ") + e.what(), 500);
  }
}

awaitable<web::Response> get_latest_firmware_agent(web::Request&) {
  co_return co_await web::offload(latest_release_answer);
}

// --------------------------------------------------------------------- update

std::optional<web::Response> basic_checks(const std::string& script) {
  // stat follows links, so a link whose target is missing counts as missing.
  if (!path_exists(script)) return web::Response::error("Скрипт не найден", 500);
  struct stat st;
  if (::lstat(script.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return web::Response::error("Скрипт не должен быть symlink", 500);
  if (::access(script.c_str(), X_OK) != 0)
    return web::Response::error("Нет права на исполнение", 500);
  return std::nullopt;
}

static web::Response update_answer() {
  try {
    return start_update();
  } catch (const std::exception& e) {
    return web::Response::error(std::string("Внутренняя ошибка сервера: ") + e.what(), 500);
  }
}

awaitable<web::Response> update_firmware_agent(web::Request&) {
  co_return co_await web::offload(update_answer);
}

void register_agent(web::Router& router) {
  router.add(http::verb::post, "/api/agent/reboot", get_agent_reboot);
  router.add(http::verb::get, "/api/agent/firmware/current", get_firmware_agent);
  router.add(http::verb::get, "/api/agent/firmware/latest", get_latest_firmware_agent);
  router.add(http::verb::post, "/api/agent/firmware/update", update_firmware_agent);
}

}  // namespace velkor::api
