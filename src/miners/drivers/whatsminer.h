// Whatsminer (btminer) over its own dialect of the cgminer API on 4028:
// requests carry "cmd" instead of "command", joins are not understood, so
// a reading sends its five reports on five connections at once. Control
// commands (power_off, power_on, reboot, set_led) go through the unit's
// privileged API: a token from `get_token`, a key and signature derived
// from the admin password, and the command encrypted in {"enc":1,"data":...}
// (whatsminer_crypto.h). The admin password is the subnet's password, or
// the factory "admin". The unit's refusals (wrong password, write access
// off, a token it no longer knows) are MinerApiError with their own texts.
//
// A handle is used from one coroutine at a time on the caller's executor;
// the parse function is pure.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "miners/driver.h"

namespace velkor::miners {

// Throws MinerApiError when the reply refuses: STATUS as a list, an object,
// or (btminer's `status` and its refusals) a bare letter beside the Code.
void check_whatsminer_status(const nlohmann::json& reply);

// {"cmd": cmd} on its own connection, checked.
awaitable<nlohmann::json> whatsminer_command(const RpcTarget& target, const std::string& cmd);

// What get_token gives: none when the reply holds no complete token.
struct WhatsminerToken {
  std::string time, salt, newsalt;
};
std::optional<WhatsminerToken> whatsminer_token(const nlohmann::json& reply);

// The failure texts of the privileged API.
inline constexpr const char* kWhatsminerWrongPassword =
    "the unit could not decrypt the command: wrong admin password";
inline constexpr const char* kWhatsminerWritesOff =
    "write access is disabled on the unit (its API allows reads only)";
inline constexpr const char* kWhatsminerTokenExpired =
    "the unit refused the command token as expired";

// The envelope of one privileged command for a token: {"enc":1,"data":...}
// over the command with its "token" (the signature) added.
nlohmann::json whatsminer_envelope(nlohmann::json command, const WhatsminerToken& token,
                                   const std::string& password);

// The replies one reading is built from, parsed (trees) or read in place
// (views).
template <class Json>
struct BasicWhatsminerReplies {
  Json summary, pools, edevs, devdetails, status;
};
using WhatsminerReplies = BasicWhatsminerReplies<nlohmann::json>;
using WhatsminerReplyViews = BasicWhatsminerReplies<JsonView>;
// The reading without its ip and finishing figures. The trees are read as
// the replies would be, in place.
MinerReading whatsminer_reading(const WhatsminerReplyViews& replies);
MinerReading whatsminer_reading(const WhatsminerReplies& replies);

class WhatsminerHandle : public MinerHandle {
 public:
  WhatsminerHandle(std::string ip, AccessOptions options)
      : MinerHandle(std::move(ip), std::move(options)) {}

  std::string make() const override { return "Whatsminer"; }
  std::string firmware() const override { return "Stock"; }
  awaitable<BoxedReading> read() override;
  awaitable<bool> is_mining() override;
  awaitable<bool> is_sleeping() override;
  awaitable<void> stop_mining() override;
  awaitable<void> resume_mining() override;
  awaitable<void> reboot() override;
  awaitable<void> fault_light(bool on) override;

 private:
  // One privileged command: a fresh token, the encrypted command, the
  // unit's (decrypted) answer, checked. A token the unit calls expired is
  // replaced once.
  awaitable<nlohmann::json> privileged(nlohmann::json command);
  MinerApiError refusal(const char* text, std::optional<int> code) const;
};

}  // namespace velkor::miners
