// The runtime contract: every environment variable the agent reads, in one
// place. Each process reads these at start; values never change afterwards
// except through set_process_name (called once per process at start).
// Thread-safe after start-up.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::env {

// Variable the supervisor sets for a child: the child's process name.
inline constexpr const char* kProcessVar = "VELKOR_PROCESS";
// Variable that carries the log-relay token from the supervisor to children.
inline constexpr const char* kLogTokenVar = "VELKOR_LOG_TOKEN";

// HTTP port of the server process (PORT, default 80). Throws
// std::invalid_argument when PORT is set but not a port number.
std::uint16_t port();
// SECRET_KEY, or a random secret made once per process when it is absent.
std::string secret_key();
// VELKOR_ROOT prefixed to an absolute fixed path ("/var/log/velkor" ->
// "$VELKOR_ROOT/var/log/velkor"); the path itself when VELKOR_ROOT is unset.
std::string path(const std::string& absolute);
std::string redis_host();        // VELKOR_REDIS_HOST, default "localhost"
std::uint16_t redis_port();      // VELKOR_REDIS_PORT, default 6379
std::uint16_t mqtt_port();       // VELKOR_MQTT_PORT, default 1883
std::string telegram_api_url();  // VELKOR_TELEGRAM_API_URL
std::string releases_url();      // VELKOR_RELEASES_URL
std::string ui_dir();            // VELKOR_UI_DIR, default <data dir>/build

// The name this process carries in its log lines: "MainProcess" for the
// supervisor, the name from VELKOR_PROCESS for a child.
const std::string& process_name();
void set_process_name(std::string name);

// The token that lets a client relay "logs" events through the server. Made
// at random (and exported to the environment, so children inherit it) when
// the variable is absent.
const std::string& log_token();

// A value of an environment variable, or the fallback when it is unset.
std::string get(const char* name, const std::string& fallback);
// Random bytes as lowercase hex text.
std::string random_hex(std::size_t bytes);

}  // namespace velkor::env
