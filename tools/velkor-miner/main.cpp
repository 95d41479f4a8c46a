// velkor-miner: one miner through the agent's access layer, from a shell.
//
//   velkor-miner [--password P] [--timeout S] [--retries N] <ip> <action>
//
// Actions: ping, read (the record's JSON form after the health rules),
// sleep, resume, reboot, led-on, led-off. A failure prints its text on
// standard error and exits 1; bad arguments exit 2.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/ip_address.h"
#include "core/asio.h"
#include "miners/access.h"
#include "miners/health.h"

namespace {

using namespace velkor;
using namespace velkor::miners;

constexpr const char* kUsage =
    "usage: velkor-miner [--password P] [--timeout S] [--retries N] <ip> "
    "ping|read|sleep|resume|reboot|led-on|led-off\n";

struct Arguments {
  std::optional<std::string> password;
  double timeout = 15;
  int retries = 1;
  std::string ip, action;
};

std::optional<Arguments> parse(int argc, char** argv, std::string& problem) {
  Arguments a;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (arg == "--password") {
        auto v = value();
        if (!v) return problem = "--password needs a value", std::nullopt;
        a.password = *v;
      } else if (arg == "--timeout") {
        auto v = value();
        if (!v || (a.timeout = std::stod(*v)) <= 0)
          return problem = "--timeout needs a number of seconds above 0", std::nullopt;
      } else if (arg == "--retries") {
        auto v = value();
        if (!v || (a.retries = std::stoi(*v)) < 1)
          return problem = "--retries needs a whole number of at least 1", std::nullopt;
      } else if (arg == "-h" || arg == "--help") {
        return problem = "", std::nullopt;
      } else if (arg.rfind("--", 0) == 0) {
        return problem = "unknown option " + arg, std::nullopt;
      } else {
        positional.push_back(arg);
      }
    } catch (const std::exception&) {
      return problem = arg + " needs a number", std::nullopt;
    }
  }
  if (positional.size() != 2) return problem = "give an address and an action", std::nullopt;
  a.ip = positional[0];
  a.action = positional[1];
  if (!is_valid_ipv4_strict(a.ip)) return problem = "not an IPv4 address: " + a.ip, std::nullopt;
  static const char* kActions[] = {"ping",   "read",   "sleep",  "resume",
                                   "reboot", "led-on", "led-off"};
  bool known = false;
  for (const char* action : kActions) known = known || a.action == action;
  if (!known) return problem = "unknown action " + a.action, std::nullopt;
  return a;
}

awaitable<std::string> run(Arguments a) {
  auto limit = std::chrono::milliseconds(static_cast<long>(a.timeout * 1000));
  AccessOptions options;
  options.request_timeout = limit;
  MinerDevice device(a.ip, a.password, CommandWaits{}, options);
  if (a.action == "ping") {
    co_await device.ping(limit, a.retries, std::chrono::seconds(1));
    co_return "ok";
  }
  if (a.action == "read") {
    MinerDataModel record = co_await device.get_data(limit, a.retries, std::chrono::seconds(1));
    // As stored: the findings of the health rules replace the miner's own.
    MinerStatusAnalyzer analyzer(record);
    record.status = analyzer.status();
    record.errors.clear();
    for (const auto& finding : analyzer.errors()) record.errors.push_back(to_error_data(finding));
    co_return to_json(record).dump(2);
  }
  bool done = false;
  if (a.action == "sleep") done = co_await device.set_sleep();
  if (a.action == "resume") done = co_await device.set_resume();
  if (a.action == "reboot") done = co_await device.set_reboot();
  if (a.action == "led-on") done = co_await device.set_led_indicator_on();
  if (a.action == "led-off") done = co_await device.set_led_indicator_off();
  co_return done ? "ok" : "not confirmed";
}

}  // namespace

int main(int argc, char** argv) {
  std::string problem;
  auto arguments = parse(argc, argv, problem);
  if (!arguments) {
    if (!problem.empty()) std::cerr << "velkor-miner: " << problem << "\n";
    std::cerr << kUsage;
    return problem.empty() ? 0 : 2;
  }
  asio::io_context io;
  int status = 0;
  asio::co_spawn(io, run(*arguments), [&](std::exception_ptr failure, std::string out) {
    if (!failure) {
      std::cout << out << std::endl;
      status = out == "not confirmed" ? 1 : 0;
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    }
    status = 1;
  });
  io.run();
  return status;
}
