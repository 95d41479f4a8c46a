/*
 * Reads settings from environment variables, with a default for each, and makes random secrets
 * where none is given. Plain lookups go to the environment on every call, while the secret key,
 * log token and process name are fixed in function-local statics on first use. Ports are checked
 * strictly and throw on bad text.
 */
#include "core/env.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#ifndef VELKOR_RELEASES_URL_DEFAULT
#define VELKOR_RELEASES_URL_DEFAULT ""
#endif
#ifndef VELKOR_DATA_DIR
#define VELKOR_DATA_DIR "/usr/local/share/velkor"
#endif

namespace velkor::env {
namespace {

std::uint16_t port_from(const char* name, std::uint16_t fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset here, whereas get() returns the empty text.
  if (v == nullptr || *v == '\0') return fallback;
  std::string_view s(v);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be digits: "80x" leaves a remainder, "-1" does not parse, and "70000"
  // parses but is out of range.
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535)
    throw std::invalid_argument(std::string(name) + " is not a port number: " + v);
  return static_cast<std::uint16_t>(value);
}

std::string& process_name_slot() {
  static std::string name = get(kProcessVar, "MainProcess");
  return name;
}

}  // namespace

std::string get(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t done = 0;
  while (done < bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is already filled.
    ssize_t n = ::getrandom(raw.data() + done, bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    done += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    // High half first: byte 0x3f becomes "3f".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::uint16_t port() {
  return port_from("PORT", 80);
}

std::string secret_key() {
  // Static, so a random key stays the same for every caller in the process; 24 bytes give 48 hex
  // characters.
  static const std::string key = [] {
    std::string k = get("SECRET_KEY", "");
    return k.empty() ? random_hex(24) : k;
  }();
  return key;
}

std::string path(const std::string& absolute) {
  std::string root = get("VELKOR_ROOT", "");
  while (!root.empty() && root.back() == '/') root.pop_back();
  // With trailing slashes gone, "/srv/" and "/var/log" join as "/srv/var/log", and a root of "/"
  // adds nothing.
  return root + absolute;
}

std::string redis_host() {
  return get("VELKOR_REDIS_HOST", "localhost");
}
std::uint16_t redis_port() {
  return port_from("VELKOR_REDIS_PORT", 6379);
}
std::uint16_t mqtt_port() {
  return port_from("VELKOR_MQTT_PORT", 1883);
}
std::string telegram_api_url() {
  return get("VELKOR_TELEGRAM_API_URL", "https://api.telegram.org");
}
std::string releases_url() {
  return get("VELKOR_RELEASES_URL", VELKOR_RELEASES_URL_DEFAULT);
}
std::string ui_dir() {
  std::string fallback = VELKOR_DATA_DIR;
  fallback += "/build";
  return get("VELKOR_UI_DIR", fallback);
}

const std::string& process_name() {
  return process_name_slot();
}
void set_process_name(std::string name) {
  // Writes without a lock to the string process_name() returns by reference, so call it before
  // other threads read the name.
  process_name_slot() = std::move(name);
}

const std::string& log_token() {
  static const std::string token = [] {
    std::string t = get(kLogTokenVar, "");
    if (t.empty()) {
      t = random_hex(32);
      ::setenv(kLogTokenVar, t.c_str(), 1);
    }
    return t;
  }();
  return token;
}

}  // namespace velkor::env
