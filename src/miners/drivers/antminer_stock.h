// Stock Antminer firmware (bmminer): reports over the cgminer API on 4028
// (joined, or one connection per report on firmware that refuses joins),
// identity, configuration, fault light and the miner's own fault list over
// the CGI web interface behind HTTP Digest, all at the same time. Commands
// go through the web interface. A password the web interface refuses fails
// the whole reading: identity fields are never dropped silently.
//
// A handle is used from one coroutine at a time on the caller's executor;
// the parse functions are pure.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "miners/driver.h"
#include "miners/web_client.h"

namespace velkor::miners {

// Hardware figures of the Antminer models whose layout is known; null for
// any other. Matches "Antminer S19j Pro", "S19j Pro", any case, with a
// trailing "(...)" (custom firmware's name) ignored.
struct AntminerModelFacts {
  std::int64_t chips_per_board;
  std::int64_t fans;
  double nominal_hashrate;  // H/s
};
std::optional<AntminerModelFacts> antminer_model_facts(std::string_view model);

// The replies one reading is built from, parsed (trees) or read in place
// (views). The CGI replies a firmware does not have (404) are null.
template <class Json>
struct BasicAntminerReplies {
  Json version;      // `version` from detection (envelope or element)
  Json summary;      // RPC envelopes
  Json pools;
  Json stats;
  Json system_info;  // get_system_info.cgi
  Json miner_conf;   // get_miner_conf.cgi
  Json blink;        // get_blink_status.cgi
  Json summary_cgi;  // summary.cgi (newer firmware)
  Json stats_cgi;    // stats.cgi (newer firmware)
};
using AntminerReplies = BasicAntminerReplies<nlohmann::json>;
using AntminerReplyViews = BasicAntminerReplies<JsonView>;

// The reading without its ip and finishing figures. The trees are read as
// the replies would be, in place.
MinerReading antminer_stock_reading(const AntminerReplyViews& replies);
MinerReading antminer_stock_reading(const AntminerReplies& replies);

// Some VNish builds keep the stock `version` report and say what they are
// only in `stats`. Detection does not ask for it: the read gets `stats`
// anyway and hands over to the VNish handle when it names VNish; a command
// asks once before it acts. So the common stock read costs no extra trip.
class AntminerStockHandle : public MinerHandle {
 public:
  AntminerStockHandle(std::string ip, AccessOptions options, std::string version);

  std::string make() const override { return "Antminer"; }
  std::string firmware() const override { return vnish_ ? vnish_->firmware() : "Stock"; }
  awaitable<BoxedReading> read() override;
  awaitable<bool> is_mining() override;
  awaitable<bool> is_sleeping() override;
  // Sleep and wake through set_miner_conf.cgi; the miner confirms slowly.
  awaitable<void> stop_mining() override;
  awaitable<void> resume_mining() override;
  awaitable<void> reboot() override;
  awaitable<void> fault_light(bool on) override;

 private:
  WebTarget web(std::chrono::milliseconds timeout) const;
  // One CGI call with Digest; 401 after the credentials and any status
  // other than 2xx are MinerApiError. The reply parsed as JSON; null for a
  // 404 when `optional`. A zero timeout is the request time limit.
  awaitable<nlohmann::json> cgi(WebRequest request, bool optional,
                                std::chrono::milliseconds timeout);
  // The same, kept as text for the reading.
  awaitable<KeptJson> cgi_kept(WebRequest request, bool optional,
                               std::chrono::milliseconds timeout);
  // A page of the reading: kept in `out`; a MinerApiError is noted in
  // `failure` unless an earlier page's is there. One coroutine per page, for
  // the reading's pages are all in flight at once.
  awaitable<void> page_into(KeptJson& out, const char* path, bool optional,
                            std::exception_ptr& failure);
  awaitable<void> set_miner_mode(int mode);
  // The VNish handle when `stats` names VNish, else null; asks once.
  awaitable<MinerHandle*> vnish();
  void take_over_if_vnish(bool stats_name_vnish);

  std::string version_;  // the `version` reply as its text
  bool stats_checked_ = false;
  std::unique_ptr<MinerHandle> vnish_;
};

}  // namespace velkor::miners
