// Test support: child processes with captured output, temporary folders,
// free ports, and bounded waits for text to appear in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::testing {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// Polls until the file contains the text; false after the timeout.
bool wait_for_text(const std::filesystem::path& file, const std::string& text,
                   std::chrono::milliseconds timeout = 30s);
bool pid_alive(pid_t pid);

// A child process whose standard output and error go to files.
class Process {
 public:
  Process(const std::string& exe, const std::map<std::string, std::string>& env_overrides,
          const std::filesystem::path& output_dir);
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env_overrides,
          const std::filesystem::path& output_dir);
  ~Process();  // kills the process group if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::filesystem::path out_file() const { return out_; }
  std::filesystem::path err_file() const { return err_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  void signal(int signo) const;
  // Exit status (negated signal number when killed), or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_, err_;
};

// The day's log file under a VELKOR_ROOT.
std::filesystem::path todays_log(const std::filesystem::path& root);

}  // namespace velkor::testing
