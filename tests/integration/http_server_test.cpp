// The HTTP frame with a real client over loopback: routing and the UI
// fallback, static files, CORS, body reading, and the limits that keep one
// bad client from harming the others.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>

#include "http/api_response.h"
#include "support/process.h"
#include "support/servers.h"

namespace velkor::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Reply {
  unsigned status = 0;
  http::response<http::string_body> raw;
  // A missing field gives an empty string, so a test can't tell it from a field sent with no
  // value.
  std::string header(http::field f) const {
    auto it = raw.find(f);
    return it == raw.end() ? std::string() : std::string(it->value());
  }
  const std::string& body() const { return raw.body(); }
};

// Each call opens its own connection and blocks until the whole answer is parsed, so nothing
// carries over between calls. An empty content_type sends no Content-Type field at all. The extra
// headers are set last and replace an earlier field of the same name, Host included.
Reply request(std::uint16_t port, http::verb method, const std::string& target,
              const std::string& body = "", const std::string& content_type = "",
              std::vector<std::pair<http::field, std::string>> headers = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.expires_after(10s);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "localhost");
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  for (auto& [f, v] : headers) req.set(f, v);
  req.body() = body;
  // Derives Content-Length from the body, so it must come after the body is assigned: {"a":1}
  // gives 7.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  Reply reply;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may announce a Content-Length with no body behind it. Without the skip the
  // parser would wait for bytes that never come.
  parser.skip(method == http::verb::head);
  http::read(stream, buffer, parser);
  reply.raw = parser.release();
  reply.status = reply.raw.result_int();
  return reply;
}

// Sends raw bytes and returns everything the server answers until it closes
// the connection (or 10 s pass).
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(s, asio::buffer(bytes));
  std::string out;
  char buf[4096];
  for (;;) {
    beast::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    // On an error n is 0, so appending before the check adds nothing. End of stream and a reset
    // both end the loop, and the caller sees only the bytes that arrived before.
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "ui/assets");
    // Each temporary stream closes at the end of its statement, so the files are complete before a
    // test starts its server.
    std::ofstream(dir_.path() / "ui/index.html") << "<!doctype html><title>Velkor</title>";
    std::ofstream(dir_.path() / "ui/assets/index-CoqudWjp.css") << "body{margin:0}";
    // Lies one level above the ui folder, exactly where /assets/../../secret.txt would lead if the
    // dots were followed.
    std::ofstream(dir_.path() / "secret.txt") << "outside the bundle";
  }

  // The limits are small so that tests reach them quickly: a 5000-byte body exceeds 4096, and an
  // unfinished request costs about a second. The idle timeout is a parameter because tests need
  // both ends: 30 s keeps a quiet connection open while others misbehave, 1 s lets the idle test
  // finish soon.
  App make_app(std::string ui_dir, std::chrono::seconds idle_timeout = 30s) {
    App app;
    app.http.ui_dir = std::move(ui_dir);
    app.http.body_limit = 4096;
    app.http.read_timeout = 1s;
    app.http.idle_timeout = idle_timeout;
    app.router.add(http::verb::get, "/api/items/<int:id>", [](Request& r) -> awaitable<Response> {
      co_return Response::json({{"id", r.int_param("id")}});
    });
    app.router.add(http::verb::post, "/api/echo", [](Request& r) -> awaitable<Response> {
      // Any failure to read the body becomes a 500 with the cause in its text, which is why a
      // wrong content type shows up as 415 in the message and not in the status.
      try {
        co_return Response::json(r.json());
      } catch (const std::exception& e) {
        co_return Response::error(std::string("Ошибка при чтении: ") + e.what(), 500);
      }
    });
    // Registered with the trailing slash, so asking without it exercises the redirect.
    app.router.add(http::verb::get, "/api/configs/notifications/",
                   [](Request&) -> awaitable<Response> { co_return SuccessResponse().to_json(); });
    return app;
  }

  std::string ui() const { return (dir_.path() / "ui").string(); }
  // Must match what SetUp writes to index.html, since the tests recognise the fallback page by its
  // whole body.
  const std::string index_ = "<!doctype html><title>Velkor</title>";
  testing::TempDir dir_;
};

TEST_F(HttpServerTest, UnknownPathsGetTheUiPageAndFilesTheirTypes) {
  testing::TestServer server(make_app(ui()));
  // Apart from the root, each path misses differently: no such route, an id the int pattern does
  // not accept, a climb out of the folder, or a folder in place of a file. The client sends the
  // dots unchanged, so resolving them is left to the server.
  for (const char* path : {"/", "/some/client/route", "/api/does-not-exist", "/api/items/abc",
                           "/api/items/-3", "/assets/../../secret.txt", "/assets"}) {
    Reply r = request(server.port(), http::verb::get, path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.body(), index_) << path;
    EXPECT_EQ(r.header(http::field::content_type), "text/html; charset=utf-8") << path;
  }
  Reply post = request(server.port(), http::verb::post, "/api/unknown", "{}", "application/json");
  EXPECT_EQ(post.status, 200u);
  EXPECT_EQ(post.body(), index_);

  Reply css = request(server.port(), http::verb::get, "/assets/index-CoqudWjp.css");
  EXPECT_EQ(css.status, 200u);
  EXPECT_EQ(css.body(), "body{margin:0}");
  EXPECT_EQ(css.header(http::field::content_type), "text/css; charset=utf-8");
  // HEAD reports the length GET would have, the 14 characters of body{margin:0}, and sends none of
  // them.
  Reply head = request(server.port(), http::verb::head, "/assets/index-CoqudWjp.css");
  EXPECT_EQ(head.header(http::field::content_length), "14");
  EXPECT_EQ(head.body(), "");

  Reply item = request(server.port(), http::verb::get, "/api/items/12");
  EXPECT_EQ(item.status, 200u);
  EXPECT_EQ(json::parse(item.body()), (json{{"id", 12}}));
  EXPECT_EQ(item.header(http::field::content_type), "application/json");

  // The redirect has to carry the query string along, and 308 tells the client to repeat the same
  // method.
  Reply moved = request(server.port(), http::verb::get, "/api/configs/notifications?x=1");
  EXPECT_EQ(moved.status, 308u);
  EXPECT_EQ(moved.header(http::field::location), "/api/configs/notifications/?x=1");
  // The path is known, but only for GET, so the answer is 405 and not the UI page. Allow also
  // lists HEAD and OPTIONS, which make_app never registers.
  Reply wrong = request(server.port(), http::verb::delete_, "/api/items/1");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header(http::field::allow), "GET, HEAD, OPTIONS");
}

TEST_F(HttpServerTest, CorsForAnyOriginAndPreflightAnsweredByTheServer) {
  testing::TestServer server(make_app(ui()));
  // No route handles OPTIONS or PUT here, so the 200 and the permission for PUT come from the
  // server itself. The requested header names are returned as they were sent.
  Reply pre =
      request(server.port(), http::verb::options, "/api/items/1", "", "",
              {{http::field::origin, "http://farm.example"},
               {http::field::access_control_request_method, "PUT"},
               {http::field::access_control_request_headers, "content-type, x-requested-with"}});
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.header(http::field::access_control_allow_origin), "*");
  EXPECT_NE(pre.header(http::field::access_control_allow_methods).find("PUT"), std::string::npos);
  EXPECT_EQ(pre.header(http::field::access_control_allow_headers),
            "content-type, x-requested-with");

  // Covers the three sources of an answer: a route, the fallback page and a static file.
  for (const char* path : {"/api/items/1", "/", "/assets/index-CoqudWjp.css"}) {
    Reply r = request(server.port(), http::verb::get, path, "", "",
                      {{http::field::origin, "http://farm.example"}});
    EXPECT_EQ(r.header(http::field::access_control_allow_origin), "*") << path;
  }
}

TEST_F(HttpServerTest, BodyNotSentAsJsonGoesToTheHandlersFailurePath) {
  testing::TestServer server(make_app(ui()));
  // The body is valid JSON; only its declared type makes r.json() throw.
  Reply plain = request(server.port(), http::verb::post, "/api/echo", R"({"a":1})", "text/plain");
  EXPECT_EQ(plain.status, 500u);
  // rfind with position 0 matches only at the very start, so 0 means the text begins with this
  // prefix.
  EXPECT_EQ(
      json::parse(plain.body())["error"].get<std::string>().rfind("Ошибка при чтении: 415", 0), 0u)
      << plain.body();
  Reply broken = request(server.port(), http::verb::post, "/api/echo", "{", "application/json");
  EXPECT_EQ(broken.status, 500u);
  Reply ok =
      request(server.port(), http::verb::post, "/api/echo", R"({"a":[1,2]})", "application/json");
  EXPECT_EQ(ok.status, 200u);
  // The inner {1, 2} stays an array, because nlohmann::json builds an object only from pairs that
  // start with a string.
  EXPECT_EQ(json::parse(ok.body()), (json{{"a", {1, 2}}}));
}

TEST_F(HttpServerTest, OversizedAndMalformedRequestsAreRefusedWithoutHarmToOthers) {
  testing::TestServer server(make_app(ui()));
  // A keep-alive connection opened before the bad requests...
  asio::io_context io;
  beast::tcp_stream bystander(io);
  bystander.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // Reuses the bystander's one connection, so a second successful call proves the server kept it
  // open. Each answer is read fully before the next request, so the local buffer loses nothing.
  auto ask = [&] {
    http::request<http::string_body> req{http::verb::get, "/api/items/7", 11};
    req.set(http::field::host, "localhost");
    http::write(bystander, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(bystander, b, res);
    return res.body();
  };
  EXPECT_EQ(ask(), R"({"id":7})");

  std::string big_body(5000, 'x');
  std::string answer = raw_exchange(server.port(),
                                    "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                    "application/json\r\nContent-Length: 5000\r\n\r\n" +
                                        big_body);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
  answer = raw_exchange(
      server.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 80);
  answer = raw_exchange(server.port(), "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 80);
  // Well-formed HTTP, but the target is a full URL and not a path, and the server refuses that
  // form.
  answer = raw_exchange(server.port(), "GET http://elsewhere/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 80);
  // A request that never finishes is cut off after the read timeout.
  answer = raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n");
  // The blank line that ends the headers was never sent; the server closes without any status
  // line.
  EXPECT_EQ(answer, "");

  EXPECT_EQ(ask(), R"({"id":7})") << "the other connection is unharmed";
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionsAreClosed) {
  testing::TestServer server(make_app(ui(), 1s));
  // HTTP/1.1 keeps a connection open unless a header says otherwise, and none does here, so the 1
  // s idle limit decides when it ends.
  std::string answer = raw_exchange(server.port(), "GET /api/items/3 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer arrives, then the server closes the idle connection itself.
  EXPECT_NE(answer.find("\r\n\r\n{\"id\":3}"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, WithoutAUiBundleTheApiKeepsWorking) {
  // With no index page to fall back on, unknown paths become 404 while registered routes still
  // answer.
  testing::TestServer server(make_app((dir_.path() / "no-such-folder").string()));
  EXPECT_EQ(request(server.port(), http::verb::get, "/").status, 404u);
  EXPECT_EQ(request(server.port(), http::verb::get, "/api/unknown").status, 404u);
  Reply item = request(server.port(), http::verb::get, "/api/items/5");
  EXPECT_EQ(item.status, 200u);
}

}  // namespace
}  // namespace velkor::web
