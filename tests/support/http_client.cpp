/*
 * Performs one HTTP exchange per call on a private io_context, so a call shares no state with
 * another and returns only when its coroutine has ended. The coroutine connects, writes, reads and
 * fills the HttpReply; an exception inside it is carried out through an exception_ptr and rethrown
 * to the caller.
 */
#include "support/http_client.h"

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <exception>

namespace velkor::testing {

// A repeated header has several entries in the list; the first match wins, and the rest can be
// read from headers directly.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (boost::algorithm::iequals(key, name)) return value;
  return {};
}

nlohmann::json HttpReply::json() const {
  return nlohmann::json::parse(body);
}

HttpReply http_request(std::uint16_t port, http::verb verb, const std::string& target,
                       const std::string& body, const std::string& content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::chrono::seconds limit) {
  // Asynchronous underneath: only asynchronous operations honour the stream's
  // time limit.
  asio::io_context io;
  HttpReply reply;
  std::exception_ptr failure;
  auto exchange = [&]() -> awaitable<void> {
    beast::tcp_stream stream(io);
    // Set once, so the limit covers connecting, sending, reading and the final wait for the close
    // together, not each step.
    stream.expires_after(limit);
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    co_await stream.async_connect(server, use_awaitable);
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    // One request per connection: the server closes it after answering.
    req.set(http::field::connection, "close");
    // Comes after the defaults because set() replaces a field of the same name: a caller's
    // "Connection: keep-alive" overrides the "close" above.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    co_await http::async_write(stream, req, use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // An answer to HEAD may announce a Content-Length but carries no body; without this the read
    // would wait for bytes that never come.
    parser.skip(verb == http::verb::head);
    co_await http::async_read(stream, buffer, parser, use_awaitable);
    auto res = parser.release();
    reply.status = res.result_int();
    for (const auto& field : res)
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = std::move(res.body());
    // When the server closes the connection, wait for that: its side of the
    // exchange has then ended, and a test may stop the server at once.
    if (!res.keep_alive()) {
      char rest[1024];
      for (;;) {
        auto [ec, n] =
            co_await stream.async_read_some(asio::buffer(rest), asio::as_tuple(use_awaitable));
        // The reply is already filled in, so an end of stream, a reset or the expired limit just
        // ends the wait and is not reported as a failure.
        if (ec) break;
      }
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  };
  // The coroutine refers to locals of this function, which stay valid because run() returns only
  // after it has finished.
  asio::co_spawn(io, exchange, [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return reply;
}

}  // namespace velkor::testing
