// Requests on 4028 whose replies are checked on arrival without a tree and
// kept as texts for the reading (KeptJson).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/asio.h"
#include "core/json_reading.h"
#include "miners/cgminer_api.h"

namespace velkor::miners {

// The raw reply to one request on a fresh connection, with rpc_request's
// limits and failures.
awaitable<std::string> rpc_exchange(const RpcTarget& target, const nlohmann::json& request);

// Whether check_status would refuse the envelope simdjson has read: its
// STATUS (an object, or a list's first element) says E or F.
bool status_refuses(simdjson::dom::element envelope);

// A raw reply without the NUL bytes and line ends after it: what is read.
std::string_view rpc_reply_text(std::string_view raw);

// A raw reply kept as rpc_request_kept keeps it (below), or its refusal
// thrown.
KeptJson kept_rpc_reply(std::string_view raw, bool (*refuses)(simdjson::dom::element),
                        void (*check)(const nlohmann::json&));

// One request, its reply kept. Where simdjson reads the reply as an object
// and `refuses` finds nothing to refuse, the text is kept as it is;
// otherwise the reply is read as rpc_request reads it and `check` runs on
// the tree (which gives the refusal its code and text).
awaitable<KeptJson> rpc_request_kept(const RpcTarget& target, const nlohmann::json& request,
                                     bool (*refuses)(simdjson::dom::element),
                                     void (*check)(const nlohmann::json&));

// rpc_command (no parameter), kept.
awaitable<KeptJson> rpc_command_kept(const RpcTarget& target, const std::string& command);

}  // namespace velkor::miners
