// Braiins OS on Antminer hardware: reports over its cgminer subset on 4028
// (joined), identity, state and the fault light over its REST interface on
// the web port, both at the same time. The REST interface needs a login with
// the factory credentials; the token is kept for the miner (session_tokens.h)
// and renewed once when the miner answers 401. Also the Antminer board
// sections (devs, devdetails, temps, fans) that LuxOS writes the same way.
//
// A handle is used from one coroutine at a time on the caller's executor;
// the parse functions are pure.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "miners/driver.h"
#include "miners/web_client.h"

namespace velkor::miners {

// What a model's hardware should have, for the models whose layout is
// certain; null for any other ("Antminer S19j Pro", "S19j Pro", any case,
// a trailing "(...)" ignored).
struct AntminerLayout {
  std::int64_t boards = 0, chips_per_board = 0, fans = 0;
};
std::optional<AntminerLayout> antminer_layout(std::string_view model);

// Boards, fans and the expected figures from the board sections: boards in
// the DEVS order (slot from 0), matched to devdetails/temps entries by
// "ID" (by position when there is none); the expected hash rate is the sum
// of the boards' "Nominal MHS". Uses the reading's model for the layout.
void add_board_sections(MinerReading& reading, JsonView devs, JsonView devdetails,
                        JsonView temps, JsonView fans);

// The replies one reading is built from, parsed (trees) or read in place
// (views).
template <class Json>
struct BasicBraiinsReplies {
  Json version;                     // envelope from detection
  std::map<std::string, Json> rpc;  // "summary", "pools", "devs", ...
  Json details;                     // GET /api/v1/miner/details
  Json locate;                      // GET /api/v1/actions/locate
};
using BraiinsReplies = BasicBraiinsReplies<nlohmann::json>;
using BraiinsReplyViews = BasicBraiinsReplies<JsonView>;
// The reading without its ip and finishing figures. The trees are read as
// the replies would be, in place.
MinerReading braiins_reading(const BraiinsReplyViews& replies);
MinerReading braiins_reading(const BraiinsReplies& replies);

class BraiinsHandle : public MinerHandle {
 public:
  BraiinsHandle(std::string ip, AccessOptions options, std::string version);

  std::string make() const override { return make_; }
  std::string firmware() const override { return "Braiins OS"; }
  awaitable<BoxedReading> read() override;
  awaitable<bool> is_mining() override;
  awaitable<bool> is_sleeping() override;
  // `pause` / `resume` over 4028; over REST when the API has no write access.
  awaitable<void> stop_mining() override;
  awaitable<void> resume_mining() override;
  awaitable<void> reboot() override;
  awaitable<void> fault_light(bool on) override;

 private:
  WebTarget web() const;
  std::string session_key() const;
  awaitable<std::string> token();
  awaitable<std::string> login();
  // One REST call with the token, logging in again once on a 401; a reply
  // that is not 2xx is MinerApiError. The body parsed (null when empty).
  // The texts are views so that callers can pass literals inside co_await.
  awaitable<nlohmann::json> rest(std::string_view method, std::string_view path,
                                 std::string_view body = {});
  // The same, the body kept as text for the reading.
  awaitable<KeptJson> rest_kept(std::string_view method, std::string_view path,
                                std::string_view body = {});
  // One call under the token `used`, the reply as it came.
  awaitable<WebReply> ask(const std::string& method, const std::string& path,
                          const std::string& body, const std::string& used);
  // A reply's body kept as text (null when empty); MinerApiError for a
  // status other than 2xx or an unreadable body.
  KeptJson kept(const std::string& method, const std::string& path,
                const WebReply& reply) const;
  awaitable<void> pause_or_resume(const std::string& action);

  std::string version_;  // the `version` reply as its text
  std::string make_ = "Antminer";
  std::optional<std::string> token_;
};

}  // namespace velkor::miners
