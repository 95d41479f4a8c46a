// The subnetworks registry under /api/configs/subnetworks: list, add, change
// and remove the entries the data collector scans. Answers never carry an
// entry's password; it is set once at creation and only read by the agent.
//
// Threading: handlers run on the server's thread; every database call runs on
// the blocking pool (http/offload.h).
#pragma once

#include <nlohmann/json.hpp>

#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

void register_configs_subnetworks(web::Router& router);

awaitable<web::Response> get_configs_subnetworks(web::Request& request);
awaitable<web::Response> create_configs_subnetwork(web::Request& request);
awaitable<web::Response> update_configs_subnetwork(web::Request& request);
awaitable<web::Response> delete_configs_subnetwork(web::Request& request);

// An optional input: null stays null; a text is trimmed of blanks and becomes
// null when nothing is left; any other value is returned as it is.
nlohmann::json clean_opt(const nlohmann::json& value);

}  // namespace velkor::api
