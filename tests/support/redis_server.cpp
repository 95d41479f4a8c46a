/*
 * Runs a private redis-server for a test and publishes its address through environment variables.
 * The RedisServer constructor hands control to ServerProcess, which calls back into command() for
 * the arguments and polls ready(), a PING over a raw socket, until the server answers. A test can
 * pass env() to a ScopedEnv, which must outlive the code that reads those variables, because its
 * destructor puts the old values back.
 */
#include "support/redis_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velkor::testing {
namespace {

// One blocking PING on a fresh connection, bounded by socket time limits.
bool answers_ping(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Each send or receive gives up after one second, so a server that accepts the connection but
  // stays silent cannot block the caller's polling loop.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static constexpr char kPing[] = "PING\r\n";
    // Zero-filled, and at most 15 of the 16 bytes are received, so the text stays NUL-terminated
    // for the std::string below.
    char answer[16] = {};
    if (::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) == sizeof kPing - 1 &&
        ::recv(fd, answer, sizeof answer - 1, 0) > 0)
      ok = std::string(answer).rfind("+PONG", 0) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

RedisServer::RedisServer() : ServerProcess("redis-server") {
  // Called from this constructor's body, not from the base constructor, because it reaches the
  // virtual command() and ready(), which resolve to these overrides only once the base part is
  // built.
  start_on_free_port();
}

std::vector<std::string> RedisServer::command() {
  // Staying in the foreground keeps the forked pid the server's own, which stop(), pause() and the
  // early-exit check rely on.
  return {"redis-server",
          "--port",
          std::to_string(port()),
          "--bind",
          host(),
          "--save",
          "",
          "--appendonly",
          "no",
          "--dir",
          folder().string(),
          "--daemonize",
          "no"};
}

bool RedisServer::ready() const {
  return answers_ping(port());
}

std::map<std::string, std::string> RedisServer::env() const {
  return {{"VELKOR_REDIS_HOST", host()}, {"VELKOR_REDIS_PORT", std::to_string(port())}};
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // Copied before setenv, which may invalidate the pointer from getenv. An unset variable is
    // saved as nullopt, so it is later removed, not restored as empty.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

}  // namespace velkor::testing
