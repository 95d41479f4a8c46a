#include "http/api/miners.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "http/api/miners_view.h"
#include "http/offload.h"
#include "live/miners_jobs.h"
#include "live/miners_store.h"

namespace velkor::api {
namespace {

using nlohmann::json;
using web::Request;
using web::Response;
using Jobs = live::RedisMinersJobsHandler;
using JobCall = awaitable<std::string> (Jobs::*)(std::string, double, std::int64_t);

// As Response::json writes a body.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Lists fetched and written at once; further list requests wait their turn
// holding nothing, so a crowd of them neither grows memory with a copy of the
// farm each nor takes more than a core's share from the event loop.
constexpr std::size_t kListsAtOnce = 2;

// The turns of one event loop's list requests (the loop's thread only).
class ListTurns {
 public:
  class Turn {
   public:
    explicit Turn(ListTurns& turns) : turns_(&turns) {}
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_) turns_->release();
    }

   private:
    ListTurns* turns_;
  };

  awaitable<Turn> take() {
    if (busy_ < kListsAtOnce) {
      ++busy_;
      co_return Turn(*this);
    }
    // The timer lives in this coroutine's frame and leaves the line with it,
    // so a frame destroyed while waiting (the loop torn down) leaves nothing.
    asio::steady_timer wake(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    waiting_.push_back(&wake);
    struct Leave {
      ListTurns& turns;
      asio::steady_timer* wake;
      ~Leave() { std::erase(turns.waiting_, wake); }
    } leave{*this, &wake};
    beast::error_code ec;
    co_await wake.async_wait(asio::redirect_error(use_awaitable, ec));
    co_return Turn(*this);  // handed over by release(): busy_ is unchanged
  }

 private:
  void release() {
    if (waiting_.empty()) {
      --busy_;
      return;
    }
    asio::steady_timer* next = waiting_.front();
    waiting_.pop_front();
    next->cancel();
  }

  std::size_t busy_ = 0;
  std::deque<asio::steady_timer*> waiting_;
};

constexpr std::int64_t kDefaultPage = 1;
constexpr std::int64_t kDefaultPerPage = 10000000000000000;  // everything on page 1
// Connections one command request queues its jobs over at once.
constexpr std::size_t kQueueConnections = 4;

std::int64_t query_number(const Request& request, const char* name, std::int64_t fallback) {
  auto it = request.query.find(name);
  if (it == request.query.end()) return fallback;
  return parse_page_number(it->second).value_or(fallback);
}

// false, 0, "", [] and null carry no data and read as an empty object.
bool carries_nothing(const json& body) {
  if (body.is_null() || (body.is_boolean() && !body.get<bool>())) return true;
  if (body.is_number()) return body.get<double>() == 0;
  if (body.is_string()) return body.get_ref<const std::string&>().empty();
  if (body.is_array()) return body.empty();
  return false;
}

// The outcome of queuing every address of one request.
struct Batch {
  Batch(asio::any_io_executor executor, std::vector<std::string> addresses)
      : ips(std::move(addresses)),
        ids(ips.size()),
        failures(ips.size()),
        done(executor, asio::steady_timer::time_point::max()) {}
  std::vector<std::string> ips;
  std::vector<std::string> ids;
  std::vector<std::exception_ptr> failures;
  std::size_t next = 0;
  std::size_t running = 0;
  bool redis_failed = false;          // no point in trying the rest
  std::exception_ptr worker_failure;  // a worker that could not even start
  asio::steady_timer done;            // cancelled when the last worker ends
};

bool is_duplicate(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DuplicateJobError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Takes the next address until none is left, each over this worker's own
// connection. A duplicate fails only its own address; any other failure
// means Redis is failing, and no further address is started.
awaitable<void> queue_worker(std::shared_ptr<Batch> batch, JobCall call, double delay,
                             std::int64_t priority) {
  Jobs jobs(co_await asio::this_coro::executor);
  while (batch->next < batch->ips.size() && !batch->redis_failed) {
    const std::size_t i = batch->next++;
    try {
      std::string ip = batch->ips[i];
      batch->ids[i] = co_await (jobs.*call)(std::move(ip), delay, priority);
    } catch (const std::exception&) {
      batch->failures[i] = std::current_exception();
      if (!is_duplicate(batch->failures[i])) batch->redis_failed = true;
    }
  }
}

// Queues one job of the route's type per address; the answer for the route.
awaitable<Response> create_jobs(Request& request, JobCall call, const char* label,
                                unsigned success_status) {
  try {
    json data = request.raw.body().empty() ? json(nullptr) : request.json();
    if (carries_nothing(data)) data = json::object();
    if (!data.is_object()) co_return Response::error("The request body must be a JSON object", 400);
    if (!data.contains("ips") || !data["ips"].is_array() || data["ips"].empty())
      co_return Response::error("ips is required and must be a non-empty list", 400);
    const json& ips = data["ips"];
    // A job names its miner by a text; anything else could not be carried out.
    std::vector<std::string> addresses;
    for (const json& ip : ips) {
      if (!ip.is_string() || ip.get_ref<const std::string&>().empty())
        co_return Response::error("Every element of ips must be a non-empty text", 400);
      addresses.push_back(ip.get<std::string>());
    }
    const double delay = safe_float(data.contains("delay") ? data["delay"] : json(0));
    // Past a year (or endless) a delay is a typing error, and Redis could
    // not order the job by it; a negative one means nothing to an operator.
    if (delay < 0 || !Jobs::valid_delay(delay))
      co_return Response::error("delay must be a number of seconds from 0 to 31536000", 400);
    const std::int64_t priority = safe_int(data.contains("priority") ? data["priority"] : json(0));

    auto executor = co_await asio::this_coro::executor;
    auto batch = std::make_shared<Batch>(executor, std::move(addresses));
    const std::size_t workers = std::min(kQueueConnections, ips.size());
    batch->running = workers;
    for (std::size_t w = 0; w < workers; ++w) {
      auto task = queue_worker(batch, call, delay, priority);
      asio::co_spawn(executor, std::move(task), [batch](std::exception_ptr failure) {
        if (failure && !batch->worker_failure) batch->worker_failure = failure;
        if (--batch->running == 0) batch->done.cancel();
      });
    }
    while (batch->running > 0) {
      boost::system::error_code ignored;
      co_await batch->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    // A failing Redis explains more than a duplicate; otherwise the first
    // failure in the order of the addresses.
    std::exception_ptr reported = batch->worker_failure;
    if (!reported)
      for (const auto& failure : batch->failures)
        if (failure && !is_duplicate(failure)) {
          reported = failure;
          break;
        }
    if (!reported)
      for (const auto& failure : batch->failures)
        if (failure) {
          reported = failure;
          break;
        }
    if (reported) std::rethrow_exception(reported);

    json answer = {{"job_ids", batch->ids},
                   {"ips", ips},
                   {"message", std::string("Tasks for ") + label + " successfully created"},
                   {"status", "success"}};
    co_return Response::json(answer, success_status);
  } catch (const CommandError& e) {
    co_return Response::error(e.text(), 500);
  } catch (const std::exception& e) {
    co_return Response::error(e.what(), 500);
  }
}

}  // namespace

std::string miners_page_text(std::vector<std::string> texts, std::int64_t page,
                             std::int64_t per_page) {
  using Store = live::RedisMinersHandler;
  // Records are read one at a time and dropped: a farm's records all held
  // at once took several times the texts in memory, and their pages had to
  // be faulted in afresh by every list. What stays per miner is its address,
  // the position of its text and, when the page is sure to hold every miner,
  // its shown text, written while the record is at hand; a page of some of
  // them reads its own records again.
  const bool everything = page == 1 && per_page > 0 &&
                          static_cast<std::uint64_t>(per_page) >= texts.size();
  std::vector<std::string> shown(everything ? texts.size() : 0);
  std::function<void(std::size_t, miners::MinerDataModel&)> write_shown;
  if (everything)
    write_shown = [&](std::size_t i, miners::MinerDataModel& record) {
      append_miner_text(shown[i], record);
    };
  std::vector<Store::MinerText> entries = Store::miners_by_address(texts, write_shown);
  if (everything) std::vector<std::string>().swap(texts);

  PageBounds bounds = page_bounds(entries.size(), page, per_page);
  std::size_t size = 64;
  for (std::size_t i = bounds.first; i < bounds.last; ++i)
    size += entries[i].ip.size() + 4 + (everything ? shown[entries[i].text].size() : 1280);
  // {"data": {address: miner, ...}, "total": n} as the tree of the whole page
  // would be written: members in the order of their names, which is the
  // entries' order.
  std::string body;
  body.reserve(size);
  body += R"({"data":{)";
  for (std::size_t i = bounds.first; i < bounds.last; ++i) {
    const Store::MinerText& entry = entries[i];
    if (i != bounds.first) body += ',';
    body += dump(json(entry.ip));
    body += ':';
    if (everything) {
      body += shown[entry.text];
      std::string().swap(shown[entry.text]);
    } else {
      append_miner_text(body, Store::read_miner_data(texts[entry.text]));
    }
  }
  body += R"(},"total":)";
  body += std::to_string(entries.size());
  body += '}';
  return body;
}

awaitable<Response> get_miners(Request& request) {
  const std::int64_t page = query_number(request, "page", kDefaultPage);
  const std::int64_t per_page = query_number(request, "per_page", kDefaultPerPage);
  if (page < 1 || per_page < 1)
    co_return Response::error("page and per_page must be whole numbers of at least 1", 400);
  thread_local ListTurns turns;
  ListTurns::Turn turn = co_await turns.take();
  try {
    live::RedisMinersHandler store(co_await asio::this_coro::executor);
    std::vector<std::string> texts = co_await store.get_all_miners_texts();
    // Parsing and writing a farm's records costs some 90 µs of CPU per record:
    // on the server's one event-loop thread, a crowd of list requests would
    // hold up every other client (Socket.IO pings and live log lines, files,
    // the Redis answers of other requests) for seconds.
    auto render = [texts = std::move(texts), page, per_page]() mutable {
      Response answer;
      answer.body = miners_page_text(std::move(texts), page, per_page);
      // The farm's texts and records are freed by now: give their pages back
      // to the system rather than keep them in this worker's heap, which
      // otherwise stays at the largest list it ever made.
      release_free_heap();
      return answer;
    };
    co_return co_await web::offload(std::move(render));
  } catch (const std::exception& e) {
    co_return Response::error(std::string("Ошибка при получении данных майнеров: ") + e.what(),
                              500);
  }
}

awaitable<Response> get_miner(Request& request) {
  const std::string ip = request.params.at("ip");
  try {
    live::RedisMinersHandler store(co_await asio::this_coro::executor);
    std::optional<miners::MinerDataModel> record = co_await store.get_miner_data(ip);
    if (!record) co_return Response::error("Miner with IP " + ip + " not found", 404);
    json miner = transform_miner(*record);
    miner["errors"] = miner_errors(*record);
    co_return Response::json(miner);
  } catch (const std::exception& e) {
    co_return Response::error("Ошибка при получении майнера " + ip + ": " + e.what(), 500);
  }
}

awaitable<Response> create_jobs_reboot_miner(Request& request) {
  return create_jobs(request, &Jobs::job_reboot, "reboot", 200);
}
awaitable<Response> create_jobs_sleep_miner(Request& request) {
  return create_jobs(request, &Jobs::job_sleep, "sleep", 201);
}
awaitable<Response> create_jobs_resume_miner(Request& request) {
  return create_jobs(request, &Jobs::job_resume, "resume", 201);
}
awaitable<Response> create_jobs_led_on_indicator_miner(Request& request) {
  return create_jobs(request, &Jobs::job_indicator_on, "LED on", 201);
}
awaitable<Response> create_jobs_led_off_indicator_miner(Request& request) {
  return create_jobs(request, &Jobs::job_indicator_off, "LED off", 201);
}

void register_miners(web::Router& router) {
  const std::string base = "/api/miners";
  router.add(http::verb::get, base, get_miners);
  router.add(http::verb::get, base + "/<string:ip>", get_miner);
  router.add(http::verb::post, base + "/reboot", create_jobs_reboot_miner);
  router.add(http::verb::post, base + "/led_on", create_jobs_led_on_indicator_miner);
  router.add(http::verb::post, base + "/led_off", create_jobs_led_off_indicator_miner);
  router.add(http::verb::post, base + "/sleep", create_jobs_sleep_miner);
  router.add(http::verb::post, base + "/resume", create_jobs_resume_miner);
}

}  // namespace velkor::api
