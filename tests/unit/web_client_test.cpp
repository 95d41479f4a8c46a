// The miners' web client: the Digest answer against the published example
// and hand-computed variants, and whole exchanges with a Digest-checking
// web server on loopback that verifies each answer on its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "miners/cgminer_api.h"
#include "miners/web_client.h"
#include "support/run_sync.h"

namespace velkor::miners {
namespace {

using namespace std::chrono_literals;

// Lower-case hex MD5, computed here so that the server below can check an answer without the
// client's own code. Each byte needs the padded %02x: 0x0a must give "0a", or the digest would
// lose a digit.
std::string md5(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", out[i]);
    hex += byte;
  }
  return hex;
}

// The value of one field of an Authorization header, quoted or not.
std::string field(const std::string& header, const std::string& name) {
  // The name must follow the start, a blank or a comma, so asking for "nonce" does not find the
  // tail of "cnonce". A missing field and an empty quoted one both come back as an empty string.
  std::smatch m;
  // The quoted form is tried first: the bare pattern would also match realm="a, b", but it would
  // keep the opening quote and stop at the comma.
  std::regex quoted("(?:^|[ ,])" + name + "=\"([^\"]*)\"");
  if (std::regex_search(header, m, quoted)) return m[1];
  std::regex bare("(?:^|[ ,])" + name + "=([^, ]*)");
  if (std::regex_search(header, m, bare)) return m[1];
  return {};
}

TEST(DigestAuthorization, AnswersThePublishedExample) {
  std::string challenge =
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
      R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")";
  std::string header = digest_authorization(challenge, "GET", "/dir/index.html", "Mufasa",
                                            "Circle Of Life", "0a4f113b", 1);
  EXPECT_EQ(header.rfind("Digest ", 0), 0u) << header;
  EXPECT_EQ(field(header, "response"), "6629fae49393a05397450978507c4ef1") << header;
  EXPECT_EQ(field(header, "username"), "Mufasa");
  EXPECT_EQ(field(header, "realm"), "testrealm@host.com");
  EXPECT_EQ(field(header, "uri"), "/dir/index.html");
  // The challenge offers two qop values in one quoted list; the answer must settle on a single
  // one.
  EXPECT_EQ(field(header, "qop"), "auth");
  // The use count goes out as eight hex digits. That same text enters the hash, so header and
  // digest must agree on the padding.
  EXPECT_EQ(field(header, "nc"), "00000001");
  EXPECT_EQ(field(header, "cnonce"), "0a4f113b");
  EXPECT_EQ(field(header, "opaque"), "5ccc069c403ebaf9f0171e9517f40e41");
}

TEST(DigestAuthorization, ChallengeVariants) {
  struct Case {
    const char* what;
    std::string challenge, method, uri, user, password;
    unsigned nc;
    std::string response;
  };
  const Case cases[] = {
      // Without qop the older form: MD5(HA1:nonce:HA2), no nc or cnonce.
      {"no qop", R"(Digest realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093")",
       "GET", "/dir/index.html", "Mufasa", "Circle Of Life", 1, "670fd8c2df070c60b045671b8b24ff02"},
      // A comma inside a quoted value, unquoted values, odd spacing, nc 2.
      {"comma in realm",
       R"(Digest realm="antMiner, Configuration",nonce=abc,  qop="auth", algorithm=MD5)", "POST",
       "/cgi-bin/blink.cgi", "root", "root", 2, "f85be46dc52468d217a0badf5275d13b"},
  };
  for (const auto& c : cases) {
    std::string header =
        digest_authorization(c.challenge, c.method, c.uri, c.user, c.password, "c0ffee", c.nc);
    EXPECT_EQ(field(header, "response"), c.response) << c.what << ": " << header;
    // The else branch holds the expectations of the one case that has qop (count 2, its realm, its
    // algorithm). Another qop case with other values would need its own expectations.
    if (c.challenge.find("qop") == std::string::npos) {
      // This search cannot hit "nonce=" or "cnonce=", where an e stands between nc and the equals
      // sign.
      EXPECT_EQ(header.find("nc="), std::string::npos) << c.what;
      EXPECT_EQ(header.find("qop="), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(field(header, "nc"), "00000002") << c.what;
      EXPECT_EQ(field(header, "realm"), "antMiner, Configuration") << c.what;
      EXPECT_EQ(field(header, "algorithm"), "MD5") << c.what;
    }
  }
}

// MD5-sess folds the nonces into HA1 and always names its cnonce; the
// responses are worked out apart from the code (hashlib).
TEST(DigestAuthorization, Md5SessWithAndWithoutQop) {
  const std::string with_qop = digest_authorization(
      R"(Digest realm="antMiner Configuration", nonce="5f2a9c", qop="auth", algorithm=MD5-sess)",
      "GET", "/cgi-bin/stats.cgi", "root", "root", "c0ffee", 3);
  EXPECT_EQ(field(with_qop, "response"), "7be1ea138e04a7258786c898ac77ff6e") << with_qop;
  EXPECT_EQ(field(with_qop, "cnonce"), "c0ffee");
  EXPECT_EQ(field(with_qop, "nc"), "00000003");
  EXPECT_EQ(field(with_qop, "algorithm"), "MD5-sess");

  const std::string without_qop = digest_authorization(
      R"(Digest realm="antMiner Configuration", nonce="5f2a9c", algorithm=MD5-sess)", "GET",
      "/cgi-bin/stats.cgi", "root", "root", "c0ffee", 3);
  EXPECT_EQ(field(without_qop, "response"), "5e77c6fb19830a9b40ecd40027096de9") << without_qop;
  // The cnonce must be sent even without qop, since HA1 depends on it and the server could not
  // rebuild the response; the count is left out.
  EXPECT_EQ(field(without_qop, "cnonce"), "c0ffee");
  EXPECT_EQ(without_qop.find("nc="), std::string::npos);
}

// A web server on 127.0.0.1 behind Digest (realm "antMiner Configuration",
// qop auth, user root). It checks each answer with its own computation.
// "/silent" holds the connection unanswered, a path under "/held-once/" only
// the first time it is asked; "/big" answers 64 KiB.
class DigestServer {
 public:
  // Port 0 lets the system choose a free port, which port() reads back. The accept loop is spawned
  // before the thread starts, so run() finds work; with none it would return at once.
  explicit DigestServer(std::string password)
      : password_(std::move(password)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop never ends by itself and held sockets may still be open, so join() would wait
  // for good without stop() first.
  ~DigestServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  struct Seen {
    std::string method, target, authorization, content_type, body;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // A new nonce makes the ones handed out before stale.
  void rotate_nonce() {
    std::lock_guard lock(mutex_);
    nonce_ += "f";
  }

 private:
  // Takes mutex_, which is not recursive, so it must not be called with the lock held. serve()
  // closes its lock scopes before it gets to authorized() and nonce().
  std::string nonce() {
    std::lock_guard lock(mutex_);
    return nonce_;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      // The socket is shared so that held_ can keep it open after serve() has returned. Each
      // connection gets its own coroutine, so a held one does not stop later ones from being
      // accepted.
      auto socket = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(use_awaitable));
      asio::co_spawn(io_, serve(socket), asio::detached);
    }
  }

  bool authorized(const std::string& header, const std::string& method) {
    const std::string current = nonce();
    if (header.rfind("Digest ", 0) != 0 || field(header, "username") != "root" ||
        field(header, "nonce") != current || field(header, "qop") != "auth")
      return false;
    std::string ha1 = md5("root:antMiner Configuration:" + password_);
    std::string ha2 = md5(method + ":" + field(header, "uri"));
    return field(header, "response") == md5(ha1 + ":" + current + ":" + field(header, "nc") + ":" +
                                            field(header, "cnonce") + ":auth:" + ha2);
  }

  awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(*socket, buffer, req, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    std::string target(req.target());
    std::string authorization(req[http::field::authorization]);
    {
      // Recorded before the hold and the credential check, so seen() also counts requests that
      // were refused or never answered.
      std::lock_guard lock(mutex_);
      seen_.push_back({std::string(req.method_string()), target, authorization,
                       std::string(req[http::field::content_type]), req.body()});
    }
    bool held_now = target == "/silent";
    if (target.rfind("/held-once/", 0) == 0) {
      std::lock_guard lock(mutex_);
      // insert() reports true the first time a path is seen, so the second ask for the same path
      // goes on to the Digest check.
      held_now = held_once_.insert(target).second;
    }
    if (held_now) {
      // Without this reference the socket would close when the coroutine ends, and the client
      // would see a closed connection instead of silence.
      held_.push_back(socket);
      co_return;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    res.keep_alive(false);
    if (!authorized(authorization, std::string(req.method_string()))) {
      res.result(http::status::unauthorized);
      res.set(http::field::www_authenticate,
              std::string(R"(Digest realm="antMiner Configuration", nonce=")") + nonce() +
                  R"(", qop="auth", algorithm="MD5")");
      res.body() = "401 Unauthorized";
    } else if (target == "/big") {
      res.body() = std::string(64 << 10, 'x');
    } else {
      res.set(http::field::content_type, "application/json");
      // The request body is pasted in unescaped, so the echo is valid JSON as long as the body has
      // no quotes, backslashes or control characters.
      res.body() = R"({"minertype":"Antminer S19j Pro","echo":")" + req.body() + "\"}";
    }
    // Sets Content-Length from the body, so it has to come after the last change to it.
    res.prepare_payload();
    // A client that hangs up early, as the size limit test makes likely, yields an error code here
    // rather than an exception.
    co_await http::async_write(*socket, res, asio::as_tuple(use_awaitable));
    beast::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::string password_;
  // Declared before the acceptor and the held sockets, so it is destroyed after them; they must
  // not outlive their io_context.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Touched on the server's thread alone, and by the destructor after the join, so it needs no
  // lock.
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::set<std::string> held_once_;
  std::string nonce_ = "5e3c0a9b17d2";
  std::thread thread_;
};

template <class T>
T run(awaitable<T> task) {
  // Each call gets a new io_context, so whatever the client remembers between two exchanges must
  // not depend on the previous one.
  asio::io_context io;
  return testing::run_sync(io, std::move(task));
}

// Turns the expected error into its text for comparison. Another exception type passes through and
// fails the test, and a success gives the marker "no failure".
std::string failure_of(awaitable<WebReply> task) {
  try {
    run(std::move(task));
  } catch (const MinerApiError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(WebClient, DigestRoundTripSendsTheBodyAndAnswersTheChallenge) {
  DigestServer server("s3cret");
  WebTarget target{"127.0.0.1", server.port(), 2s};
  WebRequest request;
  request.method = "POST";
  request.target = "/cgi-bin/blink.cgi";
  request.body = "blink=true";
  request.content_type = "application/x-www-form-urlencoded";

  WebReply reply = run(web_request_digest(target, request, "root", "s3cret"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["echo"], "blink=true");

  auto seen = server.seen();
  // The first ask goes out without credentials and is refused; the second answers the challenge.
  // The assertion also guards the indexing below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].authorization.empty());
  EXPECT_EQ(field(seen[1].authorization, "uri"), "/cgi-bin/blink.cgi");
  EXPECT_TRUE(std::regex_match(field(seen[1].authorization, "cnonce"), std::regex("[0-9a-f]{16}")))
      << seen[1].authorization;
  // The body has to travel again, because the refused first ask had no effect on the server.
  EXPECT_EQ(seen[1].body, "blink=true");
  EXPECT_EQ(seen[1].content_type, "application/x-www-form-urlencoded");

  // The next exchange answers the known challenge at once, counting the
  // nonce's use and drawing its own cnonce.
  run(web_request_digest(target, request, "root", "s3cret"));
  seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(field(seen[2].authorization, "nc"), "00000002");
  EXPECT_NE(field(seen[2].authorization, "cnonce"), field(seen[1].authorization, "cnonce"));
}

TEST(WebClient, AStaleNonceIsAnsweredAfreshAndAWrongPasswordIsNotRemembered) {
  DigestServer server("s3cret");
  WebTarget target{"127.0.0.1", server.port(), 2s};
  WebRequest request;
  request.target = "/cgi-bin/get_system_info.cgi";
  ASSERT_EQ(run(web_request_digest(target, request, "root", "s3cret")).status, 200);

  server.rotate_nonce();
  EXPECT_EQ(run(web_request_digest(target, request, "root", "s3cret")).status, 200);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);  // the stale answer refused, the fresh challenge answered
  EXPECT_FALSE(seen[2].authorization.empty());
  // The new nonce starts its own count at 1. The exchange after this takes one request, so the
  // total goes from 4 to 5.
  EXPECT_EQ(field(seen[3].authorization, "nc"), "00000001");
  EXPECT_EQ(run(web_request_digest(target, request, "root", "s3cret")).status, 200);
  EXPECT_EQ(server.seen().size(), 5u);

  // Refused credentials are not sent again unasked.
  EXPECT_EQ(run(web_request_digest(target, request, "root", "wrong")).status, 401);
  // The wrong password costs two more requests, 5 to 7, and its refusal drops the remembered
  // challenge.
  ASSERT_EQ(server.seen().size(), 7u);
  EXPECT_EQ(run(web_request_digest(target, request, "root", "s3cret")).status, 200);
  seen = server.seen();
  ASSERT_EQ(seen.size(), 9u);
  // Index 7 is the eighth request, the first one after the refusal: it must go out bare, and the
  // ninth carries the right answer.
  EXPECT_TRUE(seen[7].authorization.empty());
}

TEST(WebClient, AWrongPasswordGivesTheSecond401AsTheReply) {
  DigestServer server("s3cret");
  WebTarget target{"127.0.0.1", server.port(), 2s};
  WebRequest request;
  request.target = "/cgi-bin/get_system_info.cgi";
  WebReply reply = run(web_request_digest(target, request, "root", "root"));
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.header("www-authenticate").find("antMiner Configuration"), std::string::npos);
  EXPECT_EQ(server.seen().size(), 2u);  // asked once more with credentials, not again
}

TEST(WebClient, SilenceOversizeAndRefusalAreErrorsNamingTheAddress) {
  DigestServer server("root");
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  WebRequest silent;
  silent.target = "/silent";
  WebTarget quick{"127.0.0.1", server.port(), 200ms};
  EXPECT_EQ(failure_of(web_request(quick, silent)), at + ": no answer within 200 ms");

  WebRequest big;
  big.target = "/big";
  // The fourth field is the reply limit in bytes. The short 401 page fits in 1024, so the error
  // comes from the 64 KiB page that follows the accepted answer.
  WebTarget bounded{"127.0.0.1", server.port(), 2s, 1024};
  EXPECT_EQ(failure_of(web_request_digest(bounded, big, "root", "root")),
            at + ": reply larger than 1024 bytes");
  bounded.max_reply = 1 << 20;
  EXPECT_EQ(run(web_request_digest(bounded, big, "root", "root")).body.size(), 64u << 10);

  std::uint16_t closed_port;
  {
    // Binding to port 0 and closing again at the end of the scope yields a port on which nobody
    // listens, so the connection is refused rather than left waiting.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  WebTarget nobody{"127.0.0.1", closed_port, 2s};
  std::string refused = failure_of(web_request(nobody, big));
  EXPECT_EQ(refused.rfind("127.0.0.1:" + std::to_string(closed_port) + ": ", 0), 0u) << refused;
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
}

// A page read whose first ask goes unanswered is asked once more beside it;
// a request that may change something is asked once.
TEST(WebClient, ASlowPageReadIsAskedOnceMoreAndACommandNever) {
  DigestServer server("root");
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  WebTarget target{"127.0.0.1", server.port(), 1000ms};
  // The second ask must start well before the 1000 ms limit, or there would be no time left for
  // its refusal and answer.
  target.hedge_after = 200ms;
  auto asks = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& seen : server.seen()) n += seen.target == path;
    return n;
  };
  WebRequest page;
  page.target = "/held-once/get_system_info.cgi";
  page.may_repeat = true;
  WebReply reply = run(web_request_digest(target, page, "root", "root"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(nlohmann::json::parse(reply.body)["minertype"], "Antminer S19j Pro");
  // The first request is held; after 200 ms the repeat gets a 401, and the third request carries
  // the credentials.
  EXPECT_EQ(asks(page.target), 3u);  // held; then refused, answered

  // may_repeat stays at its default here, so the held ask is left to run into the time limit.
  WebRequest command;
  command.target = "/held-once/reboot.cgi";
  EXPECT_EQ(failure_of(web_request_digest(target, command, "root", "root")),
            at + ": no answer within 1000 ms");
  EXPECT_EQ(asks(command.target), 1u);
}

}  // namespace
}  // namespace velkor::miners
