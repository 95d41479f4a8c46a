/*
 * Accepts TCP connections and runs one coroutine for each, which reads a request, obtains an
 * answer, writes it and repeats while the connection is kept alive. Size limits and timeouts are
 * applied during reading, so dispatch sees complete requests only. Dispatch tries CORS pre-flight,
 * Socket.IO, the route table, static files and the UI page, in that order. A WebSocket upgrade
 * leaves the loop and takes the stream with it. A shared counter lets the accept loop see how many
 * connections are being served.
 */
#include "http/server.h"

#include "socketio/server.h"
#include "http/static_files.h"
#include "log/logger.h"

namespace velkor::web {
namespace {

// Sent for every OPTIONS request, whatever methods the path's routes really take.
constexpr const char* kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

// Adds OPTIONS because dispatch answers it itself for every path. GET, HEAD and POST give "GET,
// HEAD, OPTIONS, POST".
std::string join_methods(const std::vector<http::verb>& verbs) {
  std::vector<std::string> names;
  for (auto v : verbs) names.emplace_back(http::to_string(v));
  names.emplace_back("OPTIONS");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The defaults go in first so that a handler's own header can replace them. set() overwrites, so a
// field listed twice in r.headers is sent once, with its last value.
void set_common(http::fields& res, const Response& r) {
  res.set(http::field::server, "velkor-agent");
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::content_type, r.content_type);
  for (const auto& [field, value] : r.headers) res.set(field, value);
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, const Router& router, socketio::Server& socketio,
                       log::Logger& logger, HttpOptions options)
    : io_(io),
      router_(router),
      socketio_(socketio),
      logger_(logger),
      options_(std::move(options)),
      acceptor_(io) {}

// These calls throw on failure, so an address already in use is reported here, before the accept
// loop starts. Address reuse has to be set before bind to have an effect.
void HttpServer::listen(const tcp::endpoint& endpoint) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

// After listening on port 0 this gives the port the system picked.
std::uint16_t HttpServer::port() const {
  return acceptor_.local_endpoint().port();
}

awaitable<void> HttpServer::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // Cancelling the pending accept, as closing the acceptor does, is what ends this loop; other
      // errors only delay it.
      if (ec == asio::error::operation_aborted) co_return;
      // For example out of descriptors: the connection stays queued, so
      // accepting again at once would only spin. Let others finish first.
      asio::steady_timer pause(io_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (*connections_ >= options_.max_connections) {
      // Over the limit the client is dropped without an HTTP answer, and the counter stays as it
      // is because serve() never starts.
      socket.close(ec);
      continue;
    }
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> HttpServer::serve(tcp::socket socket) {
  ++*connections_;
  // The destructor gives the slot back on every way out, including an exception. Holding a share
  // of the counter keeps it alive for that last decrement.
  struct Count {
    std::shared_ptr<std::size_t> n;
    ~Count() { --*n; }
  } count{connections_};
  socket.set_option(tcp::no_delay(true));
  beast::error_code endpoint_ec;
  auto peer = socket.remote_endpoint(endpoint_ec);
  std::string remote = endpoint_ec ? std::string() : peer.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may take in the start of the next pipelined one. Leftover
  // bytes mean that request has begun, so the idle wait is skipped.
  beast::flat_buffer buffer;

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser.body_limit(options_.body_limit);
    beast::error_code ec;

    // A connection that sends nothing for idle_timeout is closed; once a
    // request has begun, it must arrive whole within read_timeout.
    if (buffer.size() == 0) {
      stream.expires_after(options_.idle_timeout);
      std::size_t n = co_await stream.async_read_some(buffer.prepare(4096),
                                                      asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    stream.expires_after(options_.read_timeout);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(use_awaitable, ec));
    Request request;
    request.remote = remote;
    unsigned refuse = 0;
    if (ec == http::error::header_limit) {
      refuse = 431;
    } else if (ec == http::error::body_limit) {
      refuse = 413;
    } else if (ec) {
      // A client that hung up, timed out or left no bytes behind gets no answer; malformed input
      // gets 400.
      if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
          ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted && buffer.size() > 0)
        refuse = 400;
      if (!refuse) co_return;
    } else {
      std::string_view target = parser.get().target();
      // Only targets that start with '/' are taken, so "*" or an absolute URL is answered with
      // 400.
      if (target.empty() || target.front() != '/') {
        refuse = 400;
      } else {
        auto qmark = target.find('?');
        // The target is cut at '?' before decoding, so an encoded %3F stays in the path. A '+' is
        // literal in the path but a space in the query.
        request.path = percent_decode(target.substr(0, qmark), false);
        if (qmark != std::string_view::npos) request.query = parse_query(target.substr(qmark + 1));
        if (socketio::Server::is_endpoint(request.path)) {
          parser.body_limit(socketio_.options().max_payload);
          // The header was read under the general limit, so the declared length is compared with
          // the Socket.IO limit here. A chunked body declares none, counts as 0 and is left to the
          // limit set on the parser.
          if (parser.content_length().value_or(0) > socketio_.options().max_payload) refuse = 413;
        }
        if (!refuse && !parser.is_done()) {
          // The body gets a fresh read_timeout, counted from the end of the header.
          stream.expires_after(options_.read_timeout);
          co_await http::async_read(stream, buffer, parser,
                                    asio::redirect_error(use_awaitable, ec));
          if (ec == http::error::body_limit)
            refuse = 413;
          else if (ec)
            co_return;
        }
      }
    }
    if (refuse) {
      Response r = Response::text(std::string(http::obsolete_reason(http::int_to_status(refuse))),
                                  refuse, "text/plain; charset=utf-8");
      // The version is fixed at 1.1 because the request may not have been parsed. The connection
      // ends afterwards, since unread body bytes could otherwise be taken for the next request.
      http::response<http::string_body> res{http::int_to_status(refuse), 11};
      set_common(res.base(), r);
      res.body() = r.body;
      res.keep_alive(false);
      res.prepare_payload();
      stream.expires_after(options_.read_timeout);
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }

    request.raw = parser.release();
    // Must come before dispatch, which would treat the upgrade as a polling request. The
    // connection keeps its slot in the counter until handle_websocket returns.
    if (socketio::Server::is_endpoint(request.path) && websocket::is_upgrade(request.raw)) {
      co_await socketio_.handle_websocket(std::move(stream), std::move(request.raw),
                                          std::move(request.query), remote);
      co_return;
    }

    stream.expires_never();  // a long poll may wait for packets
    Response r = co_await dispatch(request);
    bool keep_alive = request.raw.keep_alive();
    unsigned version = request.raw.version();
    bool head = request.method() == http::verb::head;
    stream.expires_after(options_.read_timeout);

    http::file_body::value_type file;
    if (r.file) {
      // Opened before any header is written, so a file that cannot be opened can still become a
      // 404.
      file.open(r.file->c_str(), beast::file_mode::scan, ec);
      if (ec) r = Response::text("Not Found", 404, "text/plain; charset=utf-8");
    }
    // The header is built once and then moved into whichever body type is sent. Its length comes
    // from the file or the text, so HEAD announces the size GET would send.
    http::response<http::empty_body> head_msg;
    head_msg.version(version);
    head_msg.result(r.status);  // keeps codes that have no name in the library
    set_common(head_msg.base(), r);
    head_msg.content_length(file.is_open() ? file.size() : r.body.size());
    head_msg.keep_alive(keep_alive);
    http::response_header<> header = std::move(head_msg.base());
    if (head) {
      http::response<http::empty_body> res{std::move(header)};
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    } else if (file.is_open()) {
      http::response<http::file_body> res{std::move(header), std::move(file)};
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    } else {
      http::response<http::string_body> res{std::move(header), std::move(r.body)};
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    }
    if (ec || !keep_alive) break;
  }
  beast::error_code ec;
  // Only the sending side is closed, which lets data already written reach the client.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

Response HttpServer::ui_page() const {
  auto index = resolve_static(options_.ui_dir, "/index.html");
  if (!index) return Response::text("Not Found", 404, "text/plain; charset=utf-8");
  Response r;
  r.content_type = content_type_for(*index);
  r.file = *index;
  return r;
}

awaitable<Response> HttpServer::dispatch(Request& request) {
  // Comes before the guard because browsers send a pre-flight without credentials.
  if (request.method() == http::verb::options) {
    // CORS pre-flight, answered for every path.
    Response r = Response::text("", 200, "text/html; charset=utf-8");
    r.headers.emplace_back(http::field::access_control_allow_methods, kAllMethods);
    std::string asked = request.header(http::field::access_control_request_headers);
    if (!asked.empty()) r.headers.emplace_back(http::field::access_control_allow_headers, asked);
    r.headers.emplace_back(http::field::access_control_max_age, "86400");
    r.headers.emplace_back(http::field::allow, kAllMethods);
    co_return r;
  }
  if (socketio::Server::is_endpoint(request.path))
    co_return co_await socketio_.handle_polling(request);

  Router::Match match = router_.match(request.method(), request.path);
  switch (match.kind) {
    case Router::Match::Kind::kFound: {
      // Filled before the guard runs, so the guard sees the route parameters too. It is called for
      // matched routes only, not for Socket.IO, static files or the UI page.
      request.params = std::move(match.params);
      if (options_.guard) {
        if (auto refused = co_await options_.guard(request)) co_return std::move(*refused);
      }
      std::exception_ptr failure;
      try {
        co_return co_await (*match.handler)(request);
      } catch (const BodyError& e) {
        // A BodyError from request.json() that the handler lets through ends here as 415 or 400;
        // other exceptions are logged and the client sees a bare 500.
        co_return Response::text(e.what(), e.status(), "text/plain; charset=utf-8");
      } catch (...) {
        failure = std::current_exception();
      }
      logger_.exception("Необработанная ошибка при обработке запроса " + request.path, failure);
      co_return Response::text("500 Internal Server Error", 500, "text/plain; charset=utf-8");
    }
    case Router::Match::Kind::kRedirect: {
      // 308 makes the client repeat the same method and body at the new location.
      Response r = Response::text("", 308, "text/html; charset=utf-8");
      std::string location = match.location;
      auto target = request.raw.target();
      // The query is copied from the raw target and keeps its encoding: "/a?x=%20" leads to
      // "/a/?x=%20".
      if (auto q = target.find('?'); q != std::string_view::npos)
        location += std::string(target.substr(q));
      r.headers.emplace_back(http::field::location, location);
      co_return r;
    }
    case Router::Match::Kind::kMethodNotAllowed: {
      Response r = Response::text("405 Method Not Allowed", 405, "text/plain; charset=utf-8");
      r.headers.emplace_back(http::field::allow, join_methods(match.allowed));
      co_return r;
    }
    case Router::Match::Kind::kNone:
      break;
  }
  // "/" goes straight to the UI page. A path with no file gets that page as well, so a 404 from
  // here means index.html could not be resolved or opened.
  if (request.path != "/" &&
      (request.method() == http::verb::get || request.method() == http::verb::head)) {
    if (auto file = resolve_static(options_.ui_dir, request.path)) {
      Response r;
      r.content_type = content_type_for(*file);
      r.file = *file;
      co_return r;
    }
  }
  // The browser application routes every other path itself.
  co_return ui_page();
}

}  // namespace velkor::web
