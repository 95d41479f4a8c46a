// VNish custom firmware on Antminer hardware, read and commanded over its
// REST interface on the web port. Everything but /api/v1/info needs a bearer
// token from /api/v1/unlock with the web password; the token is kept for the
// miner and password (session_tokens.h) and renewed once when the miner
// answers 401. The requests of one reading run at the same time.
//
// A handle is used from one coroutine at a time on the caller's executor;
// the parse functions are pure.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "miners/driver.h"
#include "miners/web_client.h"

namespace velkor::miners {

// The replies one reading is built from, parsed (trees) or read in place
// (views).
template <class Json>
struct BasicVnishReplies {
  Json version;  // `version` from detection (may be null)
  Json info;     // GET /api/v1/info
  Json status;   // GET /api/v1/status
  Json summary;  // GET /api/v1/summary
};
using VnishReplies = BasicVnishReplies<nlohmann::json>;
using VnishReplyViews = BasicVnishReplies<JsonView>;

// The reading without its ip and finishing figures. The trees are read as
// the replies would be, in place.
MinerReading vnish_reading(const VnishReplyViews& replies);
MinerReading vnish_reading(const VnishReplies& replies);

class VnishHandle : public MinerHandle {
 public:
  VnishHandle(std::string ip, AccessOptions options, std::string version);

  std::string make() const override { return "Antminer"; }
  std::string firmware() const override { return "VNish"; }
  awaitable<BoxedReading> read() override;
  awaitable<bool> is_mining() override;
  awaitable<bool> is_sleeping() override;
  awaitable<void> stop_mining() override;
  awaitable<void> resume_mining() override;
  awaitable<void> reboot() override;
  // The miner's endpoint toggles the LED: it is called only when the state
  // differs from the one wanted.
  awaitable<void> fault_light(bool on) override;

 private:
  WebTarget web() const;
  std::string session_key() const;
  awaitable<std::string> unlock();
  // One call under the token (unlocking first when there is none, and once
  // more on a 401); a status other than 2xx is MinerApiError. The reply
  // parsed (null when empty).
  awaitable<nlohmann::json> api(std::string method, std::string path);
  // One call, the reply kept as text for the reading (null when empty).
  awaitable<KeptJson> send(WebRequest request, bool authorized);

  std::string version_;  // the `version` reply as its text
  std::optional<std::string> token_;
};

}  // namespace velkor::miners
