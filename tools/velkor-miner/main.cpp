// velkor-miner: miners through the agent's access layer, from a shell.
//
//   velkor-miner [--password P] [--timeout S] [--retries N] <ip> <action>
//   velkor-miner [--password P] [--timeout S] [--retries N] [--concurrency N]
//                [--json] scan <network>
//
// Actions: ping, read (the record's JSON form after the health rules),
// sleep, resume, reboot, led-on, led-off. A failure prints its text on
// standard error and exits 1; bad arguments exit 2.
//
// scan detects and reads every miner of a network (up to a /16) at once,
// as many at a time as the agent's data collector visits (50 unless
// --concurrency says otherwise), and prints one line per miner found in
// address order, or with --json one JSON array. On a terminal a progress
// line runs on standard error.
#include <unistd.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/ip_address.h"
#include "core/ip_range.h"
#include "miners/access.h"
#include "miners/drivers/generic_cgminer.h"
#include "miners/health.h"
#include "miners/time_limit.h"

namespace {

using namespace velkor;
using namespace velkor::miners;

constexpr const char* kUsage =
    "usage: velkor-miner [--password P] [--timeout S] [--retries N] <ip> "
    "ping|read|sleep|resume|reboot|led-on|led-off\n"
    "       velkor-miner [--password P] [--timeout S] [--retries N] [--concurrency N] [--json] "
    "scan <network>\n";

// As many visits at once as the agent's miners data collector makes by
// default.
constexpr int kScanConcurrency = 50;

// The two command forms fill different fields. For a scan, action is "scan", network holds the
// range and ip stays empty; for a single miner, ip and action are filled and network stays empty.
struct Arguments {
  std::optional<std::string> password;
  double timeout = 15;
  int retries = 1;
  int concurrency = kScanConcurrency;
  bool json = false;
  std::string ip, action;
  std::string network;  // scan
};

// Returns nothing both for bad arguments and for --help. The caller tells them apart by problem:
// it is empty for help and holds the reason otherwise.
std::optional<Arguments> parse(int argc, char** argv, std::string& problem) {
  Arguments a;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop doesn't read
    // it again as an option or positional. It gives nothing when the option comes last on the
    // line.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (arg == "--password") {
        auto v = value();
        // The comma expression sets problem first and then yields nullopt as the return value; the
        // other error returns work the same way.
        if (!v) return problem = "--password needs a value", std::nullopt;
        a.password = *v;
      } else if (arg == "--timeout") {
        auto v = value();
        // The short circuit keeps std::stod from running without a value. Text that isn't a number
        // makes it throw, which the catch below turns into "--timeout needs a number"; a parsed 0
        // or negative number gets the message here instead.
        if (!v || (a.timeout = std::stod(*v)) <= 0)
          return problem = "--timeout needs a number of seconds above 0", std::nullopt;
      } else if (arg == "--retries") {
        auto v = value();
        if (!v || (a.retries = std::stoi(*v)) < 1)
          return problem = "--retries needs a whole number of at least 1", std::nullopt;
      } else if (arg == "--concurrency") {
        auto v = value();
        if (!v || (a.concurrency = std::stoi(*v)) < 1 || a.concurrency > 1000)
          return problem = "--concurrency needs a whole number from 1 to 1000", std::nullopt;
      } else if (arg == "--json") {
        a.json = true;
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
  if (positional.size() == 2 && positional[0] == "scan") {
    a.action = "scan";
    a.network = positional[1];
    return a;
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

// Takes its arguments by value so that the coroutine keeps its own copy across suspensions. The
// returned text is what main prints, and a failure leaves as an exception.
awaitable<std::string> run(Arguments a) {
  // Fractions of a second survive down to the millisecond: 2.5 becomes 2500 ms. The same limit
  // serves as the request timeout and as the limit passed to ping and get_data.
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
  // parse has already restricted the action, so exactly one of the tests below matches. A command
  // that returns false isn't an exception: it becomes "not confirmed", the text main looks for to
  // exit with 1.
  bool done = false;
  if (a.action == "sleep") done = co_await device.set_sleep();
  if (a.action == "resume") done = co_await device.set_resume();
  if (a.action == "reboot") done = co_await device.set_reboot();
  if (a.action == "led-on") done = co_await device.set_led_indicator_on();
  if (a.action == "led-off") done = co_await device.set_led_indicator_off();
  co_return done ? "ok" : "not confirmed";
}

// One miner found by a scan: its record after the health rules, or the
// failure of reading a miner that was detected.
struct Found {
  std::string ip;
  // Empty when the miner was detected but couldn't be read. The output then falls back on make and
  // firmware, which come from detection, and on the failure text.
  std::optional<MinerDataModel> record;
  std::string make, firmware, failure;
};

std::string rate_text(std::optional<double> hs) {
  if (!hs) return "-";
  std::ostringstream out;
  // Divides by 1e12, so 9.5e13 prints as "95.00 TH/s".
  out << std::fixed << std::setprecision(2) << *hs / 1e12 << " TH/s";
  return out.str();
}

std::string faults_text(const MinerDataModel& record) {
  std::string out;
  for (const auto& e : record.errors)
    out += (out.empty() ? "" : ", ") + e.error_code.value_or(e.error_message);
  return out.empty() ? "-" : out;
}

// The text padded to the column's width, and never run into the next one.
std::string column(const std::string& text, std::size_t width) {
  // Text must leave room for at least one space. In a width of 16, a 15-character address gets one
  // space; a 16-character text gets two and pushes the rest of its line to the right.
  if (text.size() + 1 > width) return text + "  ";
  return text + std::string(width - text.size(), ' ');
}

std::string scan_line(const Found& f) {
  std::string line = column(f.ip, 16);
  // Both branches use the same widths in the same order, so failed miners line up with the ones
  // that were read. The last column is free text and isn't padded.
  if (!f.record)
    return line + column(f.make, 11) + column("-", 14) + column(f.firmware, 32) + column("-", 14) +
           column("error", 10) + f.failure;
  const MinerDataModel& r = *f.record;
  std::string firmware = r.device_info.firmware.value_or("-");
  if (r.fw_ver) firmware += " " + *r.fw_ver;
  return line + column(r.device_info.make.value_or("-"), 11) +
         column(r.device_info.model.value_or("-"), 14) + column(firmware, 32) +
         column(rate_text(r.hashrate), 14) + column(r.status ? status_value(*r.status) : "-", 10) +
         faults_text(r);
}

nlohmann::json scan_json(const Found& f) {
  nlohmann::json j = {{"ip", f.ip}};
  if (!f.record) {
    j["make"] = f.make;
    j["firmware"] = f.firmware;
    j["status"] = "error";
    j["error"] = f.failure;
    return j;
  }
  const MinerDataModel& r = *f.record;
  // An empty optional becomes JSON null, so these keys are present in every record that was read,
  // even when the miner didn't report the value.
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  j["make"] = opt(r.device_info.make);
  j["model"] = opt(r.device_info.model);
  j["firmware"] = opt(r.device_info.firmware);
  j["fw_ver"] = opt(r.fw_ver);
  j["mac"] = opt(r.mac);
  j["hashrate"] = opt(r.hashrate);
  j["status"] = r.status ? nlohmann::json(status_value(*r.status)) : nlohmann::json();
  // Set as an array up front, so a miner without faults shows [] rather than null.
  j["faults"] = nlohmann::json::array();
  for (const auto& e : r.errors)
    j["faults"].push_back({{"code", opt(e.error_code)}, {"message", e.error_message}});
  return j;
}

// Detects and reads every address of the list, `concurrency` at a time;
// the miners found in the list's order.
awaitable<std::vector<Found>> scan(Arguments a, AddressList addresses) {
  auto limit = std::chrono::milliseconds(static_cast<long>(a.timeout * 1000));
  AccessOptions options;
  options.request_timeout = limit;
  if (a.password && !a.password->empty()) options.web_password = a.password;
  const std::size_t total = addresses->size();
  // One slot per address, at the address's own index. Visits finish in any order, yet reading the
  // slots from front to back restores the list's order.
  std::vector<std::optional<Found>> slots(total);
  std::size_t next = 0, done = 0, found = 0;
  const bool progress = isatty(STDERR_FILENO) == 1;
  auto show = [&] {
    if (progress)
      std::cerr << "\rscanned " << done << "/" << total << ", miners found " << found << std::flush;
  };

  // A miner that can't be detected leaves its slot empty, while one that is detected but fails to
  // read still fills it, with the failure text. Exceptions derived from std::exception stop here,
  // so one bad address doesn't end the scan.
  auto visit = [&](std::size_t i) -> awaitable<void> {
    const std::string& ip = (*addresses)[i];
    std::unique_ptr<MinerHandle> handle;
    try {
      handle = co_await with_time_limit(detect_miner(ip, options), limit);
    } catch (const std::exception&) {
      // Nothing we speak answered in time: not a miner.
    }
    if (!handle) co_return;
    Found f{ip, std::nullopt, handle->make(), handle->firmware(), {}};
    try {
      MinerDevice device(ip, a.password, CommandWaits{}, options);
      MinerDataModel record = co_await device.get_data(limit, a.retries, std::chrono::seconds(1));
      MinerStatusAnalyzer analyzer(record);
      record.status = analyzer.status();
      record.errors.clear();
      for (const auto& finding : analyzer.errors()) record.errors.push_back(to_error_data(finding));
      // Set only after reading and the health rules have both succeeded, so a throw on the way
      // leaves the record empty.
      f.record = std::move(record);
    } catch (const std::exception& e) {
      f.failure = e.what();
    }
    ++found;
    slots[i] = std::move(f);
  };
  auto worker = [&]() -> awaitable<void> {
    // Workers share next and take the following index as soon as they are free: with 50 workers,
    // the first to finish takes index 50. No lock is needed, since one thread runs the io_context
    // and nothing suspends between the test and the increment.
    while (next < total) {
      std::size_t i = next++;
      co_await visit(i);
      ++done;
      show();
    }
  };
  std::vector<std::function<awaitable<void>()>> workers;
  // Starts no more workers than there are addresses: 6 addresses at a concurrency of 50 give 6
  // workers.
  for (int w = 0; w < a.concurrency && static_cast<std::size_t>(w) < total; ++w)
    workers.push_back(worker);
  co_await run_all(std::move(workers));
  // Returns to the start of the line and erases the progress text, so the results don't print over
  // its remains.
  if (progress) std::cerr << "\r\033[K" << std::flush;

  std::vector<Found> out;
  for (auto& slot : slots)
    if (slot) out.push_back(std::move(*slot));
  co_return out;
}

// Returns the exit code: 2 for a network that can't be expanded, 1 when the scan as a whole fails,
// and 0 otherwise, even if no miner was found or some couldn't be read.
int run_scan(const Arguments& a) {
  AddressList addresses;
  try {
    // Text without a slash must be a strict IPv4 address. Throwing the same exception type that is
    // caught for expand_ip_subnet gives both cases one error message.
    if (a.network.find('/') == std::string::npos && !is_valid_ipv4_strict(a.network))
      throw std::invalid_argument("not an IPv4 network: " + a.network);
    addresses = expand_ip_subnet(a.network);
  } catch (const std::invalid_argument& e) {
    std::string why = e.what();
    std::cerr << "velkor-miner: cannot scan " << a.network << ": " << why << "\n"
              << "velkor-miner: scan takes an IPv4 network of at most a /16 ("
              << kMaxExpandedAddresses << " addresses), e.g. 10.0.0.0/16\n";
    return 2;
  }
  asio::io_context io;
  std::vector<Found> found;
  std::exception_ptr failure;
  // The handler only stores the outcome. It runs inside io.run(), so failure and found may be read
  // once that call returns.
  asio::co_spawn(io, scan(a, addresses), [&](std::exception_ptr e, std::vector<Found> result) {
    failure = e;
    found = std::move(result);
  });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    }
    return 1;
  }
  // JSON mode skips the summary line, so standard output holds a single document, [] when nothing
  // was found.
  if (a.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : found) list.push_back(scan_json(f));
    std::cout << list.dump(2) << std::endl;
    return 0;
  }
  for (const auto& f : found) std::cout << scan_line(f) << "\n";
  std::cout << found.size() << " miner(s) found in " << addresses->size() << " address(es)"
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string problem;
  auto arguments = parse(argc, argv, problem);
  if (!arguments) {
    if (!problem.empty()) std::cerr << "velkor-miner: " << problem << "\n";
    std::cerr << kUsage;
    // Asking for help exits with 0 and bad arguments with 2, though the usage text goes to
    // standard error in both cases.
    return problem.empty() ? 0 : 2;
  }
  if (arguments->action == "scan") return run_scan(*arguments);
  asio::io_context io;
  int status = 0;
  asio::co_spawn(io, run(*arguments), [&](std::exception_ptr failure, std::string out) {
    if (!failure) {
      std::cout << out << std::endl;
      status = out == "not confirmed" ? 1 : 0;
      return;
    }
    try {
      // An exception_ptr can't be inspected directly; rethrowing it is the way to reach its text.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    }
    status = 1;
  });
  io.run();
  return status;
}
