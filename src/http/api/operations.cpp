/*
 * Lists the queued miner jobs as JSON for GET /api/operations. The handler awaits all jobs from
 * the Redis job store, turns each into a flat object with operation_entry, and sends them with
 * their count; the converters from the miners view make missing or unreadable numbers 0 instead of
 * failing the request.
 */
#include "http/api/operations.h"

#include <string>
#include <vector>

#include "http/api/miners_view.h"

namespace velkor::api {
namespace {

using nlohmann::json;
using Jobs = live::RedisMinersJobsHandler;

// An absent field becomes null, which safe_int and safe_float turn into 0, while the ip and type
// entries show it as null.
json field(const Jobs::Job& job, const char* name) {
  auto it = job.find(name);
  return it == job.end() ? json(nullptr) : json(it->second);
}

// Epoch seconds with a fraction, truncated; 0 when not a finite number.
std::int64_t whole_seconds(const json& text) {
  // Two steps are needed because safe_int rejects a text with a fraction: "1700000000.75" would
  // give 0 directly, but through safe_float it becomes 1700000000.75 and then 1700000000.
  return safe_int(json(safe_float(text)));
}

}  // namespace

json operation_entry(const Jobs::Job& job) {
  return json{{"id", safe_int(field(job, "job_id"))},
              {"ip", field(job, "miner_ip")},
              {"type", field(job, "job_type")},
              {"created_at", whole_seconds(field(job, "created_time"))},
              {"available_at", whole_seconds(field(job, "available_time"))},
              {"priority", safe_int(field(job, "priority"))}};
}

awaitable<web::Response> get_operations(web::Request&) {
  try {
    Jobs jobs(co_await asio::this_coro::executor);
    std::vector<Jobs::Job> queued = co_await jobs.get_all_jobs();
    json data = json::array();
    for (const Jobs::Job& job : queued) data.push_back(operation_entry(job));
    json answer = {{"total", queued.size()}, {"data", std::move(data)}};
    co_return web::Response::json(answer);
  } catch (const std::exception& e) {
    co_return web::Response::error(std::string("Ошибка получения операций: ") + e.what(), 500);
  }
}

void register_operations(web::Router& router) {
  router.add(http::verb::get, "/api/operations", get_operations);
}

}  // namespace velkor::api
