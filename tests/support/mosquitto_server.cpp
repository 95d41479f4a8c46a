#include "support/mosquitto_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velkor::testing {
namespace {

bool accepts(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string broker_path() {
  if (::access("/usr/sbin/mosquitto", X_OK) == 0) return "/usr/sbin/mosquitto";
  return "mosquitto";
}

}  // namespace

MosquittoServer::MosquittoServer(bool start_now) {
  port_ = free_port();
  std::ofstream config(dir_.path() / "mosquitto.conf");
  config << "listener " << port_ << " " << host_ << "\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         // Run as root the broker would switch to the user mosquitto, who
         // cannot write the test's folder.
         << "user root\n"
         << "log_dest stderr\n"
         << "log_type all\n";
  config.close();
  if (!start_now) return;
  // The port was free a moment ago; another process may have taken it since.
  for (int attempt = 0;; ++attempt) {
    spawn();
    if (wait_ready()) return;
    const bool taken = log().find("Address already in use") != std::string::npos;
    stop();
    if (!taken || attempt == 2) throw std::runtime_error("mosquitto did not start:\n" + log());
    port_ = free_port();
    std::ofstream again(dir_.path() / "mosquitto.conf");
    again << "listener " << port_ << " " << host_ << "\n"
          << "allow_anonymous true\npersistence false\nuser root\nlog_dest stderr\n"
          << "log_type all\n";
  }
}

MosquittoServer::~MosquittoServer() {
  stop();
}

void MosquittoServer::start() {
  if (pid_ > 0) return;
  spawn();
  if (!wait_ready()) {
    std::string output = log();
    stop();
    throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ":\n" +
                             output);
  }
}

void MosquittoServer::spawn() {
  const std::string exe = broker_path();
  const std::string config = (dir_.path() / "mosquitto.conf").string();
  std::vector<std::string> args = {exe, "-c", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = (dir_.path() / "mosquitto.log").string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

bool MosquittoServer::wait_ready() {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(host_, port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void MosquittoServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string MosquittoServer::log() const {
  return read_file(dir_.path() / "mosquitto.log");
}

std::map<std::string, std::string> MosquittoServer::env() const {
  return {{"VELKOR_MQTT_PORT", std::to_string(port_)}};
}

}  // namespace velkor::testing
