// The miners under /api/miners: the list of every miner the agent knows (in
// pages, by address text), one miner with its faults, and the five commands
// (reboot, sleep, resume, LED on and off) queued as jobs for many miners at
// once. Records are read from the miner state store; commands go to the miner
// job queue.
//
// Threading: handlers run on the server's thread; each request makes its own
// Redis handlers on that thread's executor and drops them when it answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/router.h"

namespace velkor::api {

void register_miners(web::Router& router);

// One page of the list, {"data": {address: miner, ...}, "total": n}, from the
// stored texts of every miner; a text that is no record fails the whole list
// (MinersStoreError). Runs on any thread.
std::string miners_page_text(std::vector<std::string> texts, std::int64_t page,
                             std::int64_t per_page);

awaitable<web::Response> get_miners(web::Request& request);
awaitable<web::Response> get_miner(web::Request& request);
awaitable<web::Response> create_jobs_reboot_miner(web::Request& request);
awaitable<web::Response> create_jobs_sleep_miner(web::Request& request);
awaitable<web::Response> create_jobs_resume_miner(web::Request& request);
awaitable<web::Response> create_jobs_led_on_indicator_miner(web::Request& request);
awaitable<web::Response> create_jobs_led_off_indicator_miner(web::Request& request);

}  // namespace velkor::api
