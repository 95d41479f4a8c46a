/*
 * Answers HTTP requests on a loopback port with a canned reply and records each request it could
 * read. One thread runs the io_context: accept_loop() spawns a serve() coroutine per connection,
 * so a delayed reply does not hold up other clients. The test's thread shares only reply_ and
 * received_ with it, both guarded by mutex_.
 */
#include "support/stub_server.h"

#include <chrono>

namespace velkor::testing {

StubHttpServer::StubHttpServer()
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, so run() finds work and does not return at once.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

StubHttpServer::~StubHttpServer() {
  // The thread must be joined before the members go, since the coroutines it runs use them.
  io_.stop();
  thread_.join();
}

std::string StubHttpServer::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

void StubHttpServer::set_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<StubHttpServer::Received> StubHttpServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

awaitable<void> StubHttpServer::accept_loop() {
  for (;;) {
    tcp::socket socket = co_await acceptor_.async_accept(use_awaitable);
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> StubHttpServer::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(10));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [read_error, read_bytes] =
      co_await http::async_read(stream, buffer, req, asio::as_tuple(use_awaitable));
  // A client that disconnects or sends a malformed request is dropped without being recorded.
  if (read_error) co_return;
  Reply reply;
  {
    // The reply is copied so the lock is never held across a co_await. The request is recorded
    // before the delay, so received() can show it while the client still waits.
    std::lock_guard lock(mutex_);
    reply = reply_;
    received_.push_back({std::string(req.method_string()), std::string(req.target()), req.body(),
                         std::string(req[http::field::content_type]), reply.status});
  }
  if (reply.delay.count() > 0) {
    // The first deadline would otherwise expire during a long delay: a 15 s delay sets 25 s here,
    // leaving about 10 s for the write.
    stream.expires_after(reply.delay + std::chrono::seconds(10));
    asio::steady_timer wait(co_await asio::this_coro::executor, reply.delay);
    co_await wait.async_wait(asio::as_tuple(use_awaitable));
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  res.set(http::field::content_type, reply.content_type);
  // One request per connection: serve() reads once and then shuts the socket down.
  res.keep_alive(false);
  res.body() = reply.body;
  res.prepare_payload();
  auto [write_error, written] =
      co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
  (void)write_error;
  (void)written;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace velkor::testing
