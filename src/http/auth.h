// The operator's credentials and what they guard.
//
// The login and a salted PBKDF2-HMAC-SHA256 hash of the password (never the
// password itself) live in a file readable by the agent's user only. Until
// credentials are first set the API is open; from then on every API request
// must carry them in the Authorization header (Basic scheme, sent by the UI's
// own code: no cookie and no browser-kept login, so no other site can make a
// request with them), and every Socket.IO connection other than the agent's
// own processes must carry them in its CONNECT auth payload
// ({"login": ..., "password": ...}). Repeated failures from one address lock
// it out for a growing time.
//
// Threading: safe from any thread. Verification is deliberately slow: call it
// off the server's event loop (offload).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "log/logger.h"

namespace velkor::web {

class CredentialStore {
 public:
  // "/var/lib/velkor/operator_credentials" under VELKOR_ROOT.
  static std::string path();
  static bool is_set();
  // True when the login and password match the stored ones (or nothing is
  // stored). Successful checks are remembered, so a client that sends the
  // same credentials with every request pays for the hash once.
  static bool verify(std::string_view login, std::string_view password);
  // Stores new credentials atomically; false when the file cannot be written.
  static bool save(std::string_view login, std::string_view password);
};

// Consecutive failures per client address: after kFreeAttempts, the address
// is refused for 30 s, doubling with each further failure up to 15 minutes.
class LoginThrottle {
 public:
  static constexpr int kFreeAttempts = 5;
  // How long the address must still wait, if it must.
  std::optional<std::chrono::seconds> blocked(const std::string& address);
  // Counts a failure; the lock-out it starts, if it starts one.
  std::optional<std::chrono::seconds> failure(const std::string& address);
  void success(const std::string& address);
  void reset();  // forgets every address

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point until{};
    std::chrono::steady_clock::time_point last{};
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

LoginThrottle& login_throttle();

// The login and password of an "Authorization: Basic ..." header.
std::optional<std::pair<std::string, std::string>> parse_basic(std::string_view header);

// Checks an API request; an answer to send instead when it is refused. Wrong
// credentials and the lock-outs they start are logged at WARNING with the
// client's address (never the login or the password).
awaitable<std::optional<Response>> check_api_access(const Request& request, log::Logger& logger);

// Checks the auth payload of a Socket.IO CONNECT from a client at address;
// logged as check_api_access.
awaitable<bool> check_socket_access(nlohmann::json auth, std::string address,
                                    log::Logger& logger);

}  // namespace velkor::web
