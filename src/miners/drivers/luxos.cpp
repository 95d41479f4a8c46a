#include "miners/drivers/luxos.h"

#include <exception>
#include <vector>

#include "miners/drivers/braiins.h"
#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/generic_cgminer.h"

namespace velkor::miners {

using nlohmann::json;

namespace {

// The parser looks the replies up by these names, so a report left out here would reach it as
// null.
const std::vector<std::string> kReports = {"summary", "pools", "devs",  "devdetails",
                                           "temps",   "fans",  "config"};

bool led_on(const std::string& state) {
  return state == "blink" || state == "on";
}

template <class Json>
bool curtailed(const Json& config) {
  return text_at(config, "CurtailMode").value_or("") == "Sleep";
}

}  // namespace

MinerReading luxos_reading(const LuxosReplyViews& replies) {
  auto section = [&](const char* name) {
    auto it = replies.rpc.find(name);
    return it == replies.rpc.end() ? JsonView() : it->second;
  };
  const JsonView info = version_element(replies.version);
  const JsonView config = section_first(section("config"), "CONFIG");
  const JsonView summary = section_first(section("summary"), "SUMMARY");

  MinerReading r;
  r.make = "Antminer";
  r.firmware = "LuxOS";
  r.algo = "SHA256";
  r.model = text_at(info, "Type");
  if (!r.model) r.model = text_at(config, "Model");
  if (!r.model) r.model = text_at(section_first(section("devdetails"), "DEVDETAILS"), "Model");
  r.model = model_alone(r.model);
  r.fw_ver = text_at(info, "LUXminer");
  r.api_ver = text_at(info, "API");
  if (auto mac = text_at(config, "MACAddr")) r.mac = normalize_mac(*mac);
  r.hostname = text_at(config, "Hostname");
  r.uptime = integer_at(summary, "Elapsed");
  r.hashrate = summary_hashrate(summary);
  add_board_sections(r, section("devs"), section("devdetails"), section("temps"), section("fans"));
  r.pools = pool_figures(section("pools"));
  if (auto led = text_at(config, "RedLed")) r.fault_light = led_on(*led);
  if (config.is_object()) r.is_sleep = curtailed(config);
  r.is_mining = !r.is_sleep.value_or(false) && r.hashrate.value_or(0) > 0;
  return r;
}

MinerReading luxos_reading(const LuxosReplies& replies) {
  return reading_of_trees(replies, luxos_reading);
}

LuxosHandle::LuxosHandle(std::string ip, AccessOptions options, std::string version)
    : MinerHandle(std::move(ip), std::move(options)), version_(std::move(version)) {}

awaitable<BoxedReading> LuxosHandle::read() {
  return read_reports(rpc(), kReports, version_, luxos_reading, ip_);
}

awaitable<bool> LuxosHandle::is_sleeping() {
  RpcTarget target = rpc();
  const std::string command = "config";
  json config = co_await rpc_command(target, command);
  co_return curtailed(section_first(config, "CONFIG"));
}

awaitable<bool> LuxosHandle::is_mining() {
  RpcTarget target = rpc();
  std::vector<std::string> commands = {"summary", "config"};
  auto sections = co_await rpc_reports(target, std::move(commands));
  // Checked before the hashrate, so a rate still reported by a sleeping miner does not count as
  // mining.
  if (curtailed(section_first(sections["config"], "CONFIG"))) co_return false;
  co_return summary_hashrate(section_first(sections["summary"], "SUMMARY")).value_or(0) > 0;
}

// The two pointers are kept across waits without copying the text, which string literals allow
// because they live as long as the program.
awaitable<void> LuxosHandle::in_session(const char* command_name, const char* suffix,
                                        bool end_session) {
  const std::string command = command_name;
  RpcTarget target = rpc();
  const std::string logon = "logon";
  json session;
  try {
    session = co_await rpc_command(target, logon);
  } catch (const MinerApiError& e) {
    // Code 45 is reworded to say that someone else holds the session, and the code is passed on so
    // that callers can still tell this case apart. Other logon errors go up unchanged.
    if (e.code() == 45)
      throw MinerApiError(ip_ + ": LuxOS: another session is active on the miner (" +
                              std::string(e.what()) + "); try again when it has ended",
                          e.code());
    throw;
  }
  auto sid = text_at(section_first(session, "SESSION"), "SessionID");
  if (!sid || sid->empty()) throw MinerApiError(ip_ + ": LuxOS logon gave no session id");

  // The failure is stored and rethrown at the end because C++ forbids co_await inside a catch
  // block, and the logoff has to be awaited.
  std::exception_ptr failure;
  try {
    // The suffix brings its own comma: session id "abc" with ",sleep" is sent as "abc,sleep", and
    // a reboot sends the id alone.
    const std::string parameter = *sid + suffix;
    co_await rpc_command(target, command, parameter);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed command logs off even when `end_session` is false: a reboot that was refused leaves
  // the miner up with the session still open.
  if (end_session || failure) {
    // The miner holds the session for a minute otherwise, locking out
    // everyone else; a failed logoff changes nothing for the caller.
    try {
      const std::string logoff = "logoff";
      co_await rpc_command(target, logoff, *sid);
    } catch (const MinerApiError&) {
    }
  }
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> LuxosHandle::stop_mining() {
  co_await in_session("curtail", ",sleep", true);
}

awaitable<void> LuxosHandle::resume_mining() {
  co_await in_session("curtail", ",wakeup", true);
}

awaitable<void> LuxosHandle::reboot() {
  co_await in_session("rebootdevice", "", false);
}

awaitable<void> LuxosHandle::fault_light(bool on) {
  // Switching on asks for blinking, which led_on() reads back as on.
  co_await in_session("ledset", on ? ",red,blink" : ",red,off", true);
}

std::unique_ptr<MinerHandle> make_luxos(std::string ip, AccessOptions options,
                                        std::string version) {
  return std::make_unique<LuxosHandle>(std::move(ip), std::move(options), std::move(version));
}

}  // namespace velkor::miners
