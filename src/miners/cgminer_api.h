// The cgminer RPC API on TCP 4028, which most miners speak: one JSON request
// per connection, one reply, then the miner closes. Replies end in a NUL
// byte; some Antminer firmware writes two objects without the comma between
// them, which is repaired before parsing.
//
// Every request has a time limit and a bound on the reply's size. Coroutines
// on the caller's executor, which must run on one thread (each miner worker
// has one event loop); nothing blocks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/json_view.h"

namespace velkor::miners {

// The miner could not be asked, did not answer in time, answered something
// unreadable, or refused the command (STATUS E or F; code() is its Code).
class MinerApiError : public std::runtime_error {
 public:
  MinerApiError(const std::string& what, std::optional<int> code = std::nullopt)
      : std::runtime_error(what), code_(code) {}
  std::optional<int> code() const { return code_; }

 private:
  std::optional<int> code_;
};

// Nothing answered: the connection was refused or dropped before a reply,
// or no reply came within the time limit.
class MinerUnreachableError : public MinerApiError {
 public:
  using MinerApiError::MinerApiError;
};

struct RpcTarget {
  std::string host;
  std::uint16_t port = 4028;
  std::chrono::milliseconds timeout{5000};
  std::size_t max_reply = 1 << 20;
  // A report request (is_plain_read) not answered within this is asked once
  // more beside the first (Hedge), within what is left of `timeout`; 0: never.
  std::chrono::milliseconds hedge_after{0};
};

// Whether a request only reads: its "command" (or Whatsminer's "cmd") is one
// or more report commands joined with '+', without a parameter.
bool is_plain_read(const nlohmann::json& request);

// A miner's JSON reply held as its text until the reading is built: a
// visit waits for its slowest reply, and a text takes a few times less
// memory than its tree. A text that only nlohmann reads (see
// parse_json_text) is held as its tree.
class KeptJson {
 public:
  KeptJson() = default;  // null
  // A text json_text_reading has read.
  static KeptJson of_read_text(std::string_view text);
  static KeptJson of_tree(nlohmann::json tree);
  // The kept form of any text; none when the text is not JSON, or nests
  // past kDeepestReply levels.
  static std::optional<KeptJson> of_text(std::string_view text);

  // The tree parse_json_text gives; what is kept is null after.
  nlohmann::json take();
  // The reading of what is kept, which a reading is built from in place;
  // what is kept is null after.
  JsonDocument take_document();
  // What is kept as a JSON text nlohmann reads (a tree as its dump, bytes
  // that are no UTF-8 replaced); empty for null. What is kept is null after.
  std::string take_text();

 private:
  std::string text_;
  nlohmann::json tree_;
};

// The checked sections of one reports request as they came: one joined
// reply, or a reply per command.
class KeptReports {
 public:
  // Section by command, as rpc_reports gives them.
  std::map<std::string, nlohmann::json> take();

  // The same read in place: each section's envelope, null for a command
  // that has none. Valid while the sections live.
  class Sections {
   public:
    JsonView operator[](const std::string& command) const;
    // Every command's envelope.
    std::map<std::string, JsonView> by_command() const;

   private:
    friend class KeptReports;
    std::vector<JsonDocument> documents_;
    std::vector<std::pair<std::string, JsonView>> envelopes_;
  };
  Sections take_sections();

 private:
  friend awaitable<KeptReports> rpc_reports_kept(const RpcTarget&, std::vector<std::string>);
  std::vector<std::string> commands_;
  std::optional<KeptJson> joined_;
  std::map<std::string, KeptJson> each_;
};

// Parses a raw reply: trailing NUL bytes stripped, and "}{" between objects
// repaired when the text does not parse as it is. A reply nested past
// kDeepestReply levels is unreadable.
nlohmann::json parse_rpc_reply(std::string_view raw);

// Throws MinerApiError when an envelope's STATUS (a list or an object) says
// E or F.
void check_status(const nlohmann::json& envelope);

// One request on a fresh connection; the parsed reply, unchecked.
awaitable<nlohmann::json> rpc_request(const RpcTarget& target, const nlohmann::json& request);

// {"command": command[, "parameter": parameter]}, checked.
awaitable<nlohmann::json> rpc_command(const RpcTarget& target, const std::string& command,
                                      std::optional<std::string> parameter = std::nullopt);

// Connects `socket` to host:port. A miner is registered by its address, so
// the address is connected to at once; only a name goes through the
// resolver, whose every use costs a hand-over to its own thread.
awaitable<void> connect_to(tcp::socket& socket, const std::string& host, std::uint16_t port);

// Closes a request's socket when its time limit passes, so that whatever
// waits on it ends; `passed()` then tells a time-out from another failure.
// Cancel it once the request is done.
class SocketDeadline {
 public:
  SocketDeadline(const std::shared_ptr<tcp::socket>& socket, std::chrono::milliseconds limit);
  void cancel() { timer_.cancel(); }
  bool passed() const { return *passed_; }

 private:
  std::shared_ptr<bool> passed_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
};

// Several parameterless report commands as one joined request
// ("summary+pools"); each section is its own checked envelope. A miner that
// refuses joins is asked each command on its own connection, all at once.
awaitable<std::map<std::string, nlohmann::json>> rpc_reports(const RpcTarget& target,
                                                             std::vector<std::string> commands);
// The same, checked alike on arrival and kept as texts for the reading.
awaitable<KeptReports> rpc_reports_kept(const RpcTarget& target,
                                        std::vector<std::string> commands);

}  // namespace velkor::miners
