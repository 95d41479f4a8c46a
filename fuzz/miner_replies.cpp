// What miners answer: cgminer-style replies on 4028 and the JSON of their
// web interfaces, turned into a reading by each firmware's driver, then
// into the stored record.
//
// The first byte picks the driver; the rest is the driver's replies in the
// order below, separated by 0x1E. A reply on 4028 goes through the reader
// of raw replies (parse_rpc_reply: NUL bytes, "}{" repair) and the status
// check; a web reply is parsed as the drivers parse it.
//   0 Antminer stock: version, summary, pools, stats, get_system_info.cgi,
//     get_miner_conf.cgi, get_blink_status.cgi, summary.cgi, stats.cgi
//   1 VNish: version, /api/v1/info, /api/v1/status, /api/v1/summary
//   2 Braiins OS: version, summary, pools, devs, devdetails, temps, fans,
//     tunerstatus, /api/v1/miner/details, /api/v1/actions/locate
//   3 LuxOS: version, summary, pools, devs, devdetails, temps, fans, config
//   4 Whatsminer: summary, pools, edevs, devdetails, status, get_token,
//     the encrypted answer, a plaintext sealed and opened again
//   5 Avalon: version, summary, pools, estats, then any text as MM words
//   6 other cgminer: version, summary, pools, devs
#include <cstdlib>
#include <map>
#include <string>

#include "core/json_text.h"
#include "fuzz_input.h"
#include "miners/access.h"
#include "miners/cgminer_api.h"
#include "miners/driver.h"
#include "miners/drivers/antminer_stock.h"
#include "miners/drivers/avalon.h"
#include "miners/drivers/braiins.h"
#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/generic_cgminer.h"
#include "miners/drivers/luxos.h"
#include "miners/drivers/vnish.h"
#include "miners/drivers/whatsminer.h"
#include "miners/drivers/whatsminer_crypto.h"
#include "miners/model.h"

namespace {

using nlohmann::json;
using namespace velkor::miners;

struct Replies {
  std::vector<std::string_view> parts;
  std::string_view text(std::size_t i) const { return i < parts.size() ? parts[i] : ""; }
  // A 4028 reply: unreadable ones are null, as the caller's catch leaves them.
  json rpc(std::size_t i) const {
    if (i >= parts.size()) return nullptr;
    try {
      json reply = parse_rpc_reply(parts[i]);
      try {
        check_status(reply);
      } catch (const MinerApiError&) {
      }
      return reply;
    } catch (const MinerApiError&) {
      return nullptr;
    }
  }
  json web(std::size_t i) const {
    if (i >= parts.size()) return nullptr;
    json parsed = velkor::parse_json_text(parts[i]);
    return parsed.is_discarded() ? json(nullptr) : parsed;
  }
  std::map<std::string, json> reports(std::size_t first, std::initializer_list<const char*> names) const {
    std::map<std::string, json> out;
    std::size_t i = first;
    for (const char* name : names) {
      json reply = rpc(i++);
      if (!reply.is_null()) out[name] = std::move(reply);
    }
    return out;
  }
};

// The record the collector stores from a reading (miner_record reads it back).
void store(MinerReading reading, MinerKind kind, const json& version) {
  reading.ip = "10.0.0.1";
  MinerDataModel record = build_record(reading);
  to_json(record);
  // The handle detection would make from this `version`: no network here.
  MinerIdentity identity{kind, version.dump(-1, ' ', false, json::error_handler_t::replace)};
  auto handle = make_handle("10.0.0.1", AccessOptions{}, std::move(identity));
  handle->make();
  handle->firmware();
}

void whatsminer_crypto_paths(const Replies& r) {
  auto token = whatsminer_token(r.rpc(5));
  WhatsminerToken fixed{"1700000000", "BQ5hoXV9", "jbzkfnls"};
  const WhatsminerToken& t = token ? *token : fixed;
  std::string key = whatsminer_key("admin", t.salt);
  whatsminer_sign(key, t.time, t.newsalt);
  whatsminer_envelope(json{{"cmd", "set_led"}, {"param", "auto"}}, t, "admin").dump();
  json answer = r.rpc(6);
  std::string enc = answer.is_object() && answer.contains("enc") && answer["enc"].is_string()
                        ? answer["enc"].get<std::string>()
                        : std::string(r.text(6));
  if (auto plain = whatsminer_decrypt(key, enc)) {
    json opened = velkor::parse_json_text(*plain);
    if (!opened.is_discarded()) check_whatsminer_status(opened);
  }
  // Sealed and opened again: the same text, but for trailing zero bytes,
  // which are the padding.
  std::string plain(r.text(7));
  auto back = whatsminer_decrypt(key, whatsminer_encrypt(key, plain));
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  if (!plain.empty() && (!back || *back != plain)) std::abort();
  base64_decode(r.text(7));
}

void read_replies(std::uint8_t driver, const Replies& r) {
  switch (driver % 7) {
    case 0: {
      AntminerReplies a{r.rpc(0), r.rpc(1), r.rpc(2), r.rpc(3), r.web(4),
                        r.web(5), r.web(6), r.web(7), r.web(8)};
      store(antminer_stock_reading(a), MinerKind::kAntminerStock, a.version);
      antminer_model_facts(r.text(0));
      break;
    }
    case 1: {
      VnishReplies v{r.rpc(0), r.web(1), r.web(2), r.web(3)};
      store(vnish_reading(v), MinerKind::kVnish, v.version);
      break;
    }
    case 2: {
      BraiinsReplies b{r.rpc(0),
                       r.reports(1, {"summary", "pools", "devs", "devdetails", "temps", "fans",
                                     "tunerstatus"}),
                       r.web(8), r.web(9)};
      store(braiins_reading(b), MinerKind::kBraiins, b.version);
      antminer_layout(r.text(0));
      break;
    }
    case 3: {
      LuxosReplies l{r.rpc(0), r.reports(1, {"summary", "pools", "devs", "devdetails", "temps",
                                             "fans", "config"})};
      store(luxos_reading(l), MinerKind::kLuxos, l.version);
      break;
    }
    case 4: {
      WhatsminerReplies w{r.rpc(0), r.rpc(1), r.rpc(2), r.rpc(3), r.rpc(4)};
      for (const json& reply : {w.summary, w.status}) {
        try {
          check_whatsminer_status(reply);
        } catch (const MinerApiError&) {
        }
      }
      store(whatsminer_reading(w), MinerKind::kWhatsminer, nullptr);
      whatsminer_crypto_paths(r);
      break;
    }
    case 5: {
      AvalonReplies a{r.rpc(0), r.reports(1, {"summary", "pools", "estats"})};
      store(avalon_reading(a), MinerKind::kAvalon, a.version);
      avalon_words(r.text(4));
      if (auto it = a.rpc.find("estats"); it != a.rpc.end()) avalon_words(avalon_mm_text(it->second));
      break;
    }
    case 6: {
      GenericCgminerReplies g{r.rpc(0), r.reports(1, {"summary", "pools", "devs"})};
      store(generic_cgminer_reading(g), MinerKind::kGenericCgminer, g.version);
      cgminer_identity(g.version);
      TreeDocuments read;
      if (auto it = g.rpc.find("devs"); it != g.rpc.end()) devs_boards(read(it->second));
      if (auto it = g.rpc.find("pools"); it != g.rpc.end()) pool_figures(it->second);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Replies replies{velkor::fuzz::split_parts(velkor::fuzz::as_text(data + 1, size - 1), 12)};
  read_replies(data[0], replies);
  return 0;
}
