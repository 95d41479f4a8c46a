// The miner commands waiting or in progress under /api/operations: every job
// of the miner job queue at the moment of the request, earliest first,
// whoever queued it. Read only.
//
// Threading: the handler runs on the server's thread with a Redis handler of
// its own for the request.
#pragma once

#include <nlohmann/json.hpp>

#include "http/message.h"
#include "http/router.h"
#include "live/miners_jobs.h"

namespace velkor::api {

void register_operations(web::Router& router);

awaitable<web::Response> get_operations(web::Request& request);

// {"id", "ip", "type", "created_at", "available_at", "priority"} of one
// queued job; numbers that cannot be read show as 0, times in whole seconds.
nlohmann::json operation_entry(const live::RedisMinersJobsHandler::Job& job);

}  // namespace velkor::api
