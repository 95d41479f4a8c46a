// Raw bytes on the agent's HTTP port, read as the server reads them: Beast's
// request parser with the server's header and body limits (several
// requests back to back on one connection), the target cut into a
// percent-decoded path and query, the route table of the whole API, the
// operator's Basic credentials, and then the route's own handler: its body
// reader and every check it makes of the body, the parameters and the
// query.
//
// The handlers run for real, but against stores that cannot be reached:
// the database folder under VELKOR_ROOT cannot be made and Redis is asked
// on a closed loopback port, so whatever passes the checks fails quickly
// at the store instead of changing anything. Routes that act on the
// controller itself (reboot, update), the credentials route (whose hash is
// slow on purpose) and the schedule's reader (which waits to ask the
// database again) are matched but never run.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/asio.h"
#include "fuzz_input.h"
#include "http/api/logs.h"
#include "http/api/miners_view.h"
#include "http/api/setting_fields.h"
#include "http/app.h"
#include "http/auth.h"
#include "http/message.h"
#include "http/router.h"
#include "socketio/server.h"

namespace {

using namespace velkor;
using web::Request;
using web::Response;
using web::Router;

// The server's limits (HttpOptions).
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct World {
  asio::io_context io;
  Router router;
  World() {
    // No store can be reached: see the file comment.
    auto root = std::filesystem::temp_directory_path() /
                ("velkor-fuzz-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "var/lib");
    std::FILE* blocker = std::fopen((root / "var/lib/velkor").c_str(), "w");
    if (blocker) std::fclose(blocker);
    ::setenv("VELKOR_ROOT", root.c_str(), 1);
    ::setenv("VELKOR_REDIS_HOST", "127.0.0.1", 1);
    ::setenv("VELKOR_REDIS_PORT", "9", 1);
    ::setenv("VELKOR_RELEASES_URL", "http://127.0.0.1:9/", 1);
    web::register_blueprints(router);
  }
};

World& world() {
  static World w;
  return w;
}

bool never_run(const Request& request) {
  const std::string& path = request.path;
  // The schedule's reader waits and asks the database again when it fails
  // (seconds, by design): nothing of the request is read there.
  bool schedule_read = request.method() == http::verb::get && path.rfind("/api/scheduler", 0) == 0;
  return schedule_read || path.rfind("/api/agent", 0) == 0 ||
         path.rfind("/api/configs/security", 0) == 0;
}

// What the server does with one whole request once it has been read.
void serve(Request& request) {
  World& w = world();
  std::string_view target = request.raw.target();
  if (target.empty() || target.front() != '/') return;  // 400
  auto qmark = target.find('?');
  request.path = web::percent_decode(target.substr(0, qmark), false);
  if (qmark != std::string_view::npos) request.query = web::parse_query(target.substr(qmark + 1));
  for (const auto& [key, value] : request.query) {
    api::parse_page_number(value);
    api::parse_whole_number(value);
  }
  if (auto auth = request.raw.find(http::field::authorization); auth != request.raw.end())
    web::parse_basic(auth->value());
  if (request.method() == http::verb::options) return;
  if (socketio::Server::is_endpoint(request.path)) return;  // the socketio_packet target

  Router::Match match = w.router.match(request.method(), request.path);
  if (match.kind == Router::Match::Kind::kRedirect) {
    // The Location header of the 308, as the server writes it.
    std::string location = match.location;
    if (qmark != std::string_view::npos) location += std::string(target.substr(qmark));
    if (location.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  if (match.kind != Router::Match::Kind::kFound || never_run(request)) return;
  request.params = std::move(match.params);
  for (const auto& [name, value] : request.params) request.int_param(name);

  bool done = false;
  auto run = [&]() -> awaitable<void> {
    try {
      Response r = co_await (*match.handler)(request);
      if (r.status < 100 || r.status > 599) std::abort();
      // A handler that caught a JSON library failure of the body's values
      // and answered 500 with its text: input it should have refused.
      // (Unless the request itself carried that text, which answers may echo.)
      constexpr std::string_view kJsonFailure = "[json.exception.";
      if (r.status >= 500 && r.body.find(kJsonFailure) != std::string::npos) {
        std::string sent = request.path + request.raw.body();
        for (const auto& [key, value] : request.query) sent += key + value;
        if (sent.find(kJsonFailure) == std::string::npos) std::abort();
      }
    } catch (const web::BodyError&) {
      // answered with its status and text by the server
    } catch (const nlohmann::json::exception&) {
      // A value of a kind the handler did not check: the server would
      // answer 500 to input it should have refused with 400.
      throw;
    } catch (const std::exception&) {
      // The unreachable store (the handlers wrap its failures in texts of
      // their own): the server answers 500.
    }
    done = true;
  };
  // A failure that escapes is a finding.
  asio::co_spawn(w.io, run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  w.io.restart();
  w.io.run();
  if (!done) std::abort();  // the handler is waiting for something that never comes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  world();
  asio::const_buffer rest(data, size);
  for (int n = 0; n < 4 && rest.size() > 0; ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    beast::error_code ec;
    while (rest.size() > 0 && !parser.is_done()) {
      std::size_t used = parser.put(rest, ec);
      rest += used;
      if (ec || used == 0) break;
    }
    if (ec == http::error::need_more || (!ec && !parser.is_done())) {
      ec = {};
      parser.put_eof(ec);  // the client closed after these bytes
    }
    if (ec || !parser.is_done()) return 0;  // 400, 413 or 431, and the connection ends
    Request request;
    request.remote = "127.0.0.1";
    request.raw = parser.release();
    serve(request);
    if (!request.raw.keep_alive()) break;
  }
  return 0;
}
