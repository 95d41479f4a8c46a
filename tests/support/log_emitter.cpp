// A stand-in for a worker process in tests and benchmarks: logs numbered
// lines through setup_logger and exits once the forwarder has delivered them.
//
// Environment: EMIT_LINES (10), EMIT_PREFIX ("line"), EMIT_PROCESS (process
// name, "Emitter"), EMIT_WAIT_MS (how long to wait for delivery, 60000),
// EMIT_LEVEL ("INFO" or "DEBUG"). Exit status 0 when delivered, 3 otherwise.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/env.h"
#include "log/logger.h"

using namespace velkor;

int main() {
  long lines = std::stol(env::get("EMIT_LINES", "10"));
  std::string prefix = env::get("EMIT_PREFIX", "line");
  long wait_ms = std::stol(env::get("EMIT_WAIT_MS", "60000"));
  bool debug = env::get("EMIT_LEVEL", "INFO") == "DEBUG";
  env::set_process_name(env::get("EMIT_PROCESS", "Emitter"));

  log::Logger& logger = log::setup_logger("Emitter");
  for (long i = 1; i <= lines; ++i)
    logger.log(debug ? log::Level::kDebug : log::Level::kInfo, prefix + " " + std::to_string(i));

  for (auto& h : logger.handlers())
    if (auto* f = dynamic_cast<log::DeferredSocketIOHandler*>(h.get()))
      return f->wait_delivered(std::chrono::milliseconds(wait_ms)) ? 0 : 3;
  return 3;
}
