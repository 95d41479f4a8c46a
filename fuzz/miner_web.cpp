// What a miner's web interface answers, read by the agent's HTTP client
// (web_request_digest over a real loopback connection): the status line,
// headers repeated or folded, several WWW-Authenticate challenges, chunked
// or sized bodies cut short, replies past the size bound. The input is the
// first reply and, after a separator (0x1E), the reply to the request sent
// again with Digest credentials. The body is then read as JSON, as the
// drivers read it.
//
// A small server on 127.0.0.1 writes the replies; it reads each request up
// to its blank line and closes after its reply.
#include <cstdlib>
#include <string>

#include "core/asio.h"
#include "core/json_text.h"
#include "fuzz_input.h"
#include "miners/cgminer_api.h"
#include "miners/web_client.h"

namespace {

using namespace velkor;

struct World {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

World& world() {
  static World w;
  return w;
}

// Answers every connection until cancelled: the n-th with the n-th reply,
// any later one by closing at once (a client that asks more often than the
// input has replies must not wait for its time limit).
awaitable<void> answer(tcp::acceptor& acceptor, std::vector<std::string_view> replies) {
  for (std::size_t n = 0;; ++n) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    std::string_view reply = n < replies.size() ? replies[n] : std::string_view();
    std::string request;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(request, 64 * 1024), "\r\n\r\n",
                                    asio::redirect_error(use_awaitable, ec));
    co_await asio::async_write(socket, asio::buffer(reply.data(), reply.size()),
                               asio::redirect_error(use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

// Outside the extern "C" function: g++ 12 names the coroutine lambdas of
// such a function alike and the assembler refuses the second.
void read_replies(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  auto replies = fuzz::split_parts(fuzz::as_text(data, size), 2);
  miners::WebTarget target{"127.0.0.1", w.acceptor.local_endpoint().port(),
                           std::chrono::milliseconds(2000), 16 * 1024};
  bool client_done = false, server_done = false;
  asio::co_spawn(w.io, answer(w.acceptor, replies), [&](std::exception_ptr e) {
    server_done = true;
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(
      w.io,
      [&]() -> awaitable<void> {
        try {
          miners::WebRequest request;
          request.target = "/cgi-bin/get_system_info.cgi";
          miners::WebReply reply =
              co_await miners::web_request_digest(target, request, "root", "root");
          if (reply.status < 0) std::abort();
          reply.header("www-authenticate");
          auto parsed = parse_json_text(reply.body);
          (void)parsed;
        } catch (const miners::MinerApiError&) {
        }
      },
      [&](std::exception_ptr e) {
        client_done = true;
        if (e) std::rethrow_exception(e);
      });
  w.io.restart();
  while (!client_done && w.io.run_one()) {
  }
  w.acceptor.cancel();  // the server's next accept
  while (!server_done && w.io.run_one()) {
  }
  if (!client_done || !server_done) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_replies(data, size);
  return 0;
}
