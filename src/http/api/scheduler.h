// The schedule of power windows under /api/scheduler (shown, and replaced as
// a whole in one transaction) and the scheduling process's settings under
// /api/configs/scheduler. No answer carries a window's password.
//
// Threading: handlers run on the server's thread; every database call runs on
// the blocking pool (http/offload.h).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

void register_scheduler(web::Router& router);
void register_configs_scheduler(web::Router& router);

awaitable<web::Response> get_scheduler(web::Request& request);
awaitable<web::Response> create_scheduler(web::Request& request);
awaitable<web::Response> get_config_scheduler_management(web::Request& request);
awaitable<web::Response> update_config_scheduler_management(web::Request& request);

// A stored time as whole seconds since the epoch: a number truncated, a
// date-time text read as local time, a date as its local midnight, a text
// holding a whole number as that number; null for anything else.
nlohmann::json epoch_seconds(const nlohmann::json& value);

}  // namespace velkor::api
