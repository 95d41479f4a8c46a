// The command line of farm-sim: strict parsing, one clear message per
// mistake.
#include <charconv>
#include <cstring>

#include "farm.h"

namespace velkor::farmsim {

// The first line shows the three required options, and the brackets hold the optional ones with an
// example or default value.
const char* const kUsage =
    "usage: farm-sim --count N --first 127.0.1.1 --control 127.0.0.1:PORT\n"
    "                [--mix stock,vnish,braiins,luxos,whatsminer,avalon] [--latency-ms MIN-MAX]\n"
    "                [--password P] [--seed S] [--rpc-port 4028] [--web-port 80]\n"
    "                [--sleep-delay-ms 2000] [--reboot-ms 5000] [--outlier-percent 1]\n"
    "                [--outlier-ms 3000] [--threads 1] [--vnish-version own|stock]\n"
    "                [--token-ttl-ms 1800000]\n";

namespace {

// Accepts text only if the number fills it to the last character. std::from_chars skips no leading
// spaces and takes no plus sign, and it stops at the first character that doesn't fit, so "12x"
// fails on the end check. A value too large for T comes back as an error code instead of wrapping.
template <class T>
bool number(const std::string& text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool loopback(std::uint32_t ip) {
  return (ip >> 24) == 127;
}

}  // namespace

// Stops at the first mistake and puts its message in error. Options handled before that are
// already written to o, so o is usable only after a true result.
bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  bool have_count = false, have_first = false, have_control = false;
  // Stands unless --mix replaces it. Avalon miners appear only when asked for by name.
  o.mix = {Make::kStock, Make::kVnish, Make::kBraiins, Make::kLuxos, Make::kWhatsminer};
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i], value;
    auto eq = name.find('=');
    // Splitting at the first '=' leaves later ones in the value, so --password=a=b gives the
    // password "a=b".
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (name.rfind("--", 0) != 0) {
        error = "unexpected argument '" + name + "'";
        return false;
      }
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      // Takes the next argument whatever it looks like and moves the index past it. For "--count
      // --first" the value is "--first", which the number check then refuses.
      value = argv[++i];
    }
    // Returns false so that a caller can set the message and leave in one statement.
    auto bad = [&](const std::string& what) {
      error = name + " " + value + ": " + what;
      return false;
    };
    auto millis = [&](std::chrono::milliseconds& out) {
      long ms = 0;
      if (!number(value, ms) || ms < 0) return bad("expected milliseconds (0 or more)");
      out = std::chrono::milliseconds(ms);
      return true;
    };
    // Zero is refused here because the miners must be reachable on a known port.
    auto port = [&](std::uint16_t& out) {
      unsigned p = 0;
      if (!number(value, p) || p == 0 || p > 65535) return bad("expected a port 1-65535");
      out = static_cast<std::uint16_t>(p);
      return true;
    };
    if (name == "--count") {
      if (!number(value, o.count) || o.count < 1 || o.count > 1000000)
        return bad("expected a number of miners 1-1000000");
      have_count = true;
    } else if (name == "--first") {
      auto ip = parse_ipv4(value);
      if (!ip || !loopback(*ip)) return bad("expected a loopback address (127.x.y.z)");
      o.first = *ip;
      have_first = true;
    } else if (name == "--control") {
      // Without a colon, substr yields the whole text and the condition below fails on its first
      // test, before colon + 1 is used. Port 0 is let through: the system then picks a free port,
      // and run_farm prints the one it got.
      auto colon = value.rfind(':');
      auto ip = parse_ipv4(value.substr(0, colon));
      unsigned p = 0;
      if (colon == std::string::npos || !ip || !loopback(*ip) ||
          !number(value.substr(colon + 1), p) || p > 65535)
        return bad("expected 127.x.y.z:PORT");
      o.control_host = *ip;
      o.control_port = static_cast<std::uint16_t>(p);
      have_control = true;
    } else if (name == "--mix") {
      // Drops the default list first. Repeats are kept and act as weights: "stock,stock,vnish"
      // makes two of three miners stock, since the farm walks the list in a circle.
      o.mix.clear();
      std::size_t start = 0;
      for (;;) {
        auto comma = value.find(',', start);
        std::string word = value.substr(start, comma - start);
        auto make = make_from_name(word);
        if (!make)
          return bad("unknown make '" + word +
                     "' (stock, vnish, braiins, luxos, whatsminer, avalon)");
        o.mix.push_back(*make);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (name == "--latency-ms") {
      // A single number means a fixed delay: "50" gives 50 to 50, "10-200" gives 10 to 200. A
      // leading minus leaves an empty minimum, which number() refuses.
      auto dash = value.find('-');
      int lo = 0, hi = 0;
      bool ok = dash == std::string::npos
                    ? number(value, lo) && (hi = lo, true)
                    : number(value.substr(0, dash), lo) && number(value.substr(dash + 1), hi);
      if (!ok || lo < 0 || hi < lo) return bad("expected MIN-MAX milliseconds with MIN <= MAX");
      o.latency = {lo, hi};
    } else if (name == "--password") {
      if (value.empty()) return bad("the password must not be empty");
      o.settings.password = value;
    } else if (name == "--vnish-version") {
      if (value != "own" && value != "stock") return bad("expected own or stock");
      o.settings.vnish_stock_version = value == "stock";
    } else if (name == "--seed") {
      if (!number(value, o.settings.seed)) return bad("expected a whole number");
    } else if (name == "--rpc-port") {
      if (!port(o.settings.rpc_port)) return false;
    } else if (name == "--web-port") {
      if (!port(o.settings.web_port)) return false;
    } else if (name == "--sleep-delay-ms") {
      if (!millis(o.settings.sleep_delay)) return false;
    } else if (name == "--reboot-ms") {
      if (!millis(o.settings.reboot_time)) return false;
    } else if (name == "--token-ttl-ms") {
      if (!millis(o.settings.token_ttl)) return false;
    } else if (name == "--outlier-ms") {
      if (!millis(o.settings.outlier_time)) return false;
    } else if (name == "--outlier-percent") {
      char* end = nullptr;
      double p = std::strtod(value.c_str(), &end);
      // The range test is written as a negated "inside" so that nan, which strtod accepts, fails
      // it too.
      if (value.empty() || *end != '\0' || !(p >= 0 && p <= 100))
        return bad("expected a percentage 0-100");
      o.settings.outlier_percent = p;
    } else if (name == "--threads") {
      if (!number(value, o.threads) || o.threads < 1 || o.threads > 64)
        return bad("expected 1-64 threads");
    } else {
      error = "unknown option " + name;
      return false;
    }
  }
  if (!have_count || !have_first || !have_control) {
    error = "--count, --first and --control are required";
    return false;
  }
  if (std::uint64_t(o.first) + std::uint64_t(o.count) - 1 > 0x7fffffffULL) {
    error = "--count " + std::to_string(o.count) + " from " + ipv4_text(o.first) +
            " runs past 127.255.255.255";
    return false;
  }
  // A miner opens both listeners on its one address, so equal ports would collide.
  if (o.settings.rpc_port == o.settings.web_port) {
    error = "--rpc-port and --web-port must differ";
    return false;
  }
  return true;
}

}  // namespace velkor::farmsim
