// Maintenance of the controller that runs the agent, under /api/agent:
// reboot, the running version, the latest released version, and starting the
// update script. The update lock, once a start succeeds, is held by this
// process until it ends, so a second start is refused while it lives.
//
// Threading: handlers run on the server's one io_context thread. Anything
// that can block longer than a moment (child processes, the release lookup)
// runs on the blocking pool (http/offload.h); the lock bookkeeping is
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

inline constexpr const char* kUpdateScript = "/etc/velkor/update_velkor.sh";
inline constexpr const char* kUpdateLock = "/var/lock/update_velkor.lock";
inline constexpr const char* kServiceStarter = "/bin/systemd-run";
inline constexpr const char* kUpdateUnit = "velkor-update";
inline constexpr std::chrono::seconds kServiceStarterLimit{5};
inline constexpr std::chrono::seconds kReleaseLookupLimit{10};
// A hostile or broken release endpoint cannot make us hold more than this.
inline constexpr std::size_t kReleaseAnswerLimit = 1024 * 1024;
// `sudo reboot` normally returns at once; a hung one must not hold a worker
// forever.
inline constexpr std::chrono::seconds kRebootLimit{30};

void register_agent(web::Router& router);

awaitable<web::Response> get_agent_reboot(web::Request& request);
awaitable<web::Response> get_firmware_agent(web::Request& request);
awaitable<web::Response> get_latest_firmware_agent(web::Request& request);
awaitable<web::Response> update_firmware_agent(web::Request& request);

// Runs `sudo reboot` (sudo found on PATH) and waits for it. Throws
// std::runtime_error whose text is "Ошибка выполнения команды: …" when the
// command ends with another status than 0, "Возникло непредвиденное
// исключение: …" when it cannot be run at all.
void reboot_agent();

// The refusal answer of the first failing check of the update script, or
// nothing when the script may be started.
std::optional<web::Response> basic_checks(const std::string& script);

// A child process run to its end with its output captured (each stream up to
// 64 KiB; the rest is read and dropped).
struct CommandResult {
  int status = 0;  // exit status, or minus the signal number that ended it
  std::string out;
  std::string err;
};

// The command could not be started (not found, not executable, …).
class CommandNotStarted : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The command ran past its time limit; it has been killed and reaped.
class CommandTimedOut : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs argv (no shell) in a process group of its own with standard input
// from /dev/null and no other descriptor of ours. argv[0] is a path, or with
// search_path a program name looked up on PATH (empty entries skipped). Kills
// the group when the limit passes.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          bool search_path = false);
// "Command 'a b' returned non-zero exit status 1." and the like.
std::string describe_failure(const std::vector<std::string>& argv, const CommandResult& result);

}  // namespace velkor::api
