/*
 * Runs a mosquitto broker through ServerProcess: the constructor settles the port, command()
 * writes the configuration for it and ready() probes it with a TCP connection. Both constructor
 * branches choose a port, so env() can be used before the broker runs.
 */
#include "support/mosquitto_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace velkor::testing {
namespace {

// Takes a numeric IPv4 address, not a host name. The connection is closed at once without any MQTT
// exchange, so success shows only that the listener is open.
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

MosquittoServer::MosquittoServer(bool start_now) : ServerProcess("mosquitto") {
  if (start_now)
    start_on_free_port();
  else
    pick_free_port();
}

std::vector<std::string> MosquittoServer::command() {
  const std::string config = (folder() / "mosquitto.conf").string();
  // Every call rewrites the file with the current port. The stream closes when the function
  // returns, so the text is on disk before the caller can launch the broker.
  std::ofstream out(config);
  out << "listener " << port() << " " << host() << "\n"
      << "allow_anonymous true\n"
      << "persistence false\n"
      // Run as root the broker would switch to the user mosquitto, who
      // cannot write the test's folder.
      << "user root\n"
      << "log_dest stderr\n"
      << "log_type all\n";
  return {broker_path(), "-c", config};
}

bool MosquittoServer::ready() const {
  return accepts(host(), port());
}

std::map<std::string, std::string> MosquittoServer::env() const {
  return {{"VELKOR_MQTT_PORT", std::to_string(port())}};
}

}  // namespace velkor::testing
