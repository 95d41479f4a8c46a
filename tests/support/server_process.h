// Test support: a server program the tests start themselves on a free
// loopback port, with a temporary folder of its own for its files and its
// output (log()), owned by the test that starts it. stop() kills it like a
// crash; start() brings it back on the same port. The servers themselves
// (RedisServer, MosquittoServer) say how they are started and when they are
// ready. Not thread-safe; use from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace velkor::testing {

class ServerProcess {
 public:
  virtual ~ServerProcess();  // kills the server if still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }
  // Starts again on the same port and waits until it is ready.
  void start();
  // SIGKILL: nothing is saved, clients see their connections drop.
  void stop();
  // SIGSTOP / SIGCONT: the port still takes connections, nobody answers.
  void pause();
  void resume();
  std::string log() const;

 protected:
  // `name` names the program in failure texts.
  explicit ServerProcess(std::string name);
  // Picks a free port and starts there; the port was free a moment ago and
  // another process may have taken it since, so a few ports are tried.
  void start_on_free_port();
  // Picks a free port without starting; start() starts there.
  void pick_free_port();
  const std::filesystem::path& folder() const { return dir_.path(); }

  // The command line for the current port (the program from PATH unless a
  // path is given); it may write the files the program reads first.
  virtual std::vector<std::string> command() = 0;
  // True once the server takes work on its port.
  virtual bool ready() const = 0;
  // How long start() waits for ready(); a JVM server needs longer.
  virtual std::chrono::milliseconds start_timeout() const { return std::chrono::seconds(15); }

 private:
  void spawn();
  bool wait_ready();

  std::string name_;
  TempDir dir_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

}  // namespace velkor::testing
