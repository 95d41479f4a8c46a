// Notification settings under /api/configs/notifications: the three
// settings that choose which miner events are sent (read by the analyzer
// when it starts) and the list of miner addresses left out of notifications.
// Every answer is an ApiResponse envelope.
//
// Threading: handlers run on the server's thread; every database call runs
// on the blocking pool (http/offload.h).
#pragma once

#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

void register_configs_notifications(web::Router& router);

awaitable<web::Response> list_ignored_ips(web::Request& request);
awaitable<web::Response> create_ignored_ip(web::Request& request);
awaitable<web::Response> update_ignored_ip(web::Request& request);
awaitable<web::Response> delete_ignored_ip(web::Request& request);
awaitable<web::Response> get_configs_notification(web::Request& request);
awaitable<web::Response> update_configs_notification(web::Request& request);

}  // namespace velkor::api
