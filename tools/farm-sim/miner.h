// One simulated miner: its identity, its state (power, sleep, LED, faults,
// sessions) and the replies it gives on the cgminer RPC port and on its web
// interface, as text. No networking here: the server feeds requests in and
// writes the replies out.
//
// Threading: a Miner is touched only on its own strand (the server runs every
// connection, timer and control change of a miner there); the functions here
// do not lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velkor::farmsim {

using Clock = std::chrono::steady_clock;

enum class Make { kStock, kVnish, kBraiins, kLuxos, kWhatsminer, kAvalon };
enum class Fault {
  kNone,
  kZeroHashrate,
  kMissingBoard,
  kMissingChips,
  kDeadFan,
  kNoPools,
  kNoMac,
  kGarbage,
  kTruncated,
  kHang,
  kHuge,   // replies of megabytes
  kReset   // the connection is reset once the request is in
};

std::optional<Make> make_from_name(const std::string& name);
const char* make_name(Make make);  // the --mix word
std::optional<Fault> fault_from_name(const std::string& name);
const char* fault_name(Fault fault);

// Hardware the miner stands for.
struct Model {
  const char* name;  // "Antminer S19j Pro"
  std::array<int, 3> slots;
  int chips;           // per board
  double nominal_ghs;  // whole miner
  int fans;
  bool json_cgis;  // summary.cgi, stats.cgi, pools.cgi
  bool joins;      // accepts "a+b" on the RPC port
  double power_w;
  int fan_rpm;
};

extern const Model kS19jPro;
extern const Model kS9;
extern const Model kM30sPlus;
extern const Model kAvalon1246;

// Settings shared by every miner of the farm.
struct FarmSettings {
  std::uint16_t rpc_port = 4028;
  std::uint16_t web_port = 80;
  std::chrono::milliseconds sleep_delay{2000};
  std::chrono::milliseconds reboot_time{5000};
  double outlier_percent = 1.0;
  std::chrono::milliseconds outlier_time{3000};
  std::optional<std::string> password;  // stock and VNish web password
  // VNish units give the stock `version` report (as some builds do) and
  // name their firmware only in `stats`.
  bool vnish_stock_version = false;
  std::uint64_t seed = 1;
  // Whatsminer: how long a token from get_token is honoured.
  std::chrono::milliseconds token_ttl{30 * 60 * 1000};
};

// What the server must do after writing a reply.
enum class After { kNothing, kReboot };

// kSilent: close without a reply; kHang: hold the connection unanswered;
// kReset: abort the connection (RST) without a reply.
enum class Reply { kSend, kSilent, kHang, kReset };

struct RpcOutcome {
  Reply reply = Reply::kSend;
  std::string bytes;
  After after = After::kNothing;
};

struct WebRequestView {
  std::string method;  // upper case
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct WebOutcome {
  Reply reply = Reply::kSend;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  After after = After::kNothing;
};

class Miner {
 public:
  Miner(const FarmSettings& settings, int index, Make make, const Model& model, std::uint32_t ip);

  int index() const { return index_; }
  Make make() const { return make_; }
  const Model& model() const { return *model_; }
  bool has_web() const {
    return make_ != Make::kWhatsminer && make_ != Make::kLuxos && make_ != Make::kAvalon;
  }
  std::uint32_t ip() const { return ip_; }
  std::string ip_text() const;
  void set_ip(std::uint32_t ip) { ip_ = ip; }
  const std::string& mac() const { return mac_; }

  Fault fault() const { return fault_; }
  void set_fault(Fault fault) { fault_ = fault; }
  bool online() const { return online_; }
  void set_online(bool online) { online_ = online; }
  bool rebooting() const { return rebooting_; }
  std::pair<int, int> latency() const { return latency_; }
  void set_latency(std::pair<int, int> range) { latency_ = range; }
  // Whatsminer privileged API: the admin password, the write-access switch
  // and the life of a token.
  void set_admin_password(std::string password) { admin_password_ = std::move(password); }
  void set_write_api(bool on) { write_api_ = on; }
  void set_token_ttl(std::chrono::milliseconds ttl) { token_ttl_ = ttl; }
  // Avalon: an overheated board (the unit flags it) on top of the fault.
  void set_overheat(bool on) { overheat_ = on; }

  // Starts a reboot (counted at once); finish_reboot() brings it back fresh.
  void begin_reboot();
  void finish_reboot();
  // Power restored after being switched off: a fresh boot, not a reboot.
  void power_on();

  // The delay before this request is answered, outliers included.
  std::chrono::milliseconds pick_latency();

  RpcOutcome handle_rpc(const std::string& request);
  WebOutcome handle_web(const WebRequestView& request);

  // Last requests received, oldest first, as short texts.
  void record(std::string what);
  std::vector<std::string> received() const;

  // The control interface's view of the miner (without "received").
  nlohmann::json describe();
  double hashrate_hs();

 private:
  struct Snapshot;
  Snapshot snapshot();
  double level_at(Clock::time_point now) const;
  void command_sleep(bool sleep);
  bool sleep_in_effect() const;
  long elapsed_s() const;
  std::string password() const;

  std::string rpc_section(const std::string& command, const std::string& parameter, bool& known,
                          After& after);
  std::string rpc_reply_text(const std::string& command, const std::string& parameter,
                             After& after);
  std::string whatsminer_reply(const std::string& command);
  std::string whatsminer_token();
  std::string whatsminer_encrypted(const nlohmann::json& request, After& after);
  std::string avalon_reply(const std::string& command, const std::string& parameter, After& after);
  std::string avalon_mm_id(const Snapshot& s);
  std::string luxos_privileged(const std::string& command, const std::string& parameter,
                               After& after);

  WebOutcome stock_web(const WebRequestView& request);
  WebOutcome vnish_web(const WebRequestView& request);
  WebOutcome braiins_web(const WebRequestView& request);
  bool digest_ok(const WebRequestView& request) const;
  std::string new_token();
  bool token_ok(const std::string& header_value, bool bearer_required) const;
  std::string apply_body_fault(std::string body);

  const FarmSettings& settings_;
  int index_;
  Make make_;
  const Model* model_;
  std::uint32_t ip_;
  std::string mac_, serial_, hostname_;
  std::array<std::string, 3> board_serials_;

  bool online_ = true;
  bool rebooting_ = false;
  Fault fault_ = Fault::kNone;
  std::pair<int, int> latency_{0, 0};
  bool led_ = false;
  int reboots_ = 0;
  Clock::time_point boot_;
  std::uint64_t shares_seed_;

  // Hash level (0..1) ramps from level_from_ to level_to_ over the sleep
  // delay, starting ramp_start_ (the command's time plus the sleep delay).
  bool sleep_mode_ = false;
  double level_from_ = 1.0, level_to_ = 1.0;
  Clock::time_point ramp_start_;

  std::vector<std::string> tokens_;  // VNish, Braiins: the last few issued
  std::int64_t logins_ = 0;          // tokens issued since the start
  std::string session_;              // LuxOS
  Clock::time_point session_used_;

  // Whatsminer privileged API.
  std::string admin_password_ = "admin";
  bool write_api_ = true;
  std::chrono::milliseconds token_ttl_;
  std::string crypt_salt_;  // the salt of the admin password, given with every token
  struct IssuedToken {
    std::string time, newsalt;
    Clock::time_point at;
  };
  std::vector<IssuedToken> issued_;  // the last kMaxTokens

  bool overheat_ = false;  // Avalon

  std::vector<std::string> received_;  // ring of kReceived
  std::size_t received_next_ = 0;
};

// Parses dotted IPv4 text; nothing when it is not one.
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
std::string ipv4_text(std::uint32_t ip);

}  // namespace velkor::farmsim
