/*
 * Builds routing tables in memory and checks what a lookup by method and path returns: the kind of
 * match, the captured parameters, the redirect location or the allowed methods. The lookup alone
 * does not show which of two fitting routes won, so each handler answers with its own name and one
 * test runs the handler it got to read that name. Registration errors are checked as exceptions.
 * No server or connection is involved.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace velkor::web {
namespace {

using Kind = Router::Match::Kind;

// The coroutine reads the name from the closure, not from its own frame, so the handler has to
// outlive the awaitable it returned.
RouteHandler named(std::string name) {
  return [name](Request&) -> awaitable<Response> {
    co_return Response::text(name, 200, "text/plain");
  };
}

// Some routes overlap on purpose: "/api/miners/reboot" is a literal for POST but fits the ip
// parameter for GET, and only the notifications route ends in a slash.
Router sample_router() {
  Router r;
  r.add(http::verb::get, "/api/miners", named("miners"));
  r.add(http::verb::get, "/api/miners/<string:ip>", named("miner"));
  r.add(http::verb::post, "/api/miners/reboot", named("reboot"));
  r.add(http::verb::put, "/api/configs/subnetworks/<int:id>", named("put subnet"));
  r.add(http::verb::delete_, "/api/configs/subnetworks/<int:id>", named("delete subnet"));
  r.add(http::verb::get, "/api/configs/notifications/", named("notifications"));
  r.add(http::verb::get, "/api/frequency_changers/<int:frequency_changer_id>/pid/enabled",
        named("pid enabled"));
  return r;
}

// A string parameter takes one segment, so "a/b" finds nothing. An int parameter takes digits only
// and hands them on as text, so "007" keeps its zeros; the twenty nines exceed 64 bits and do not
// match. HEAD is answered by the GET route.
TEST(Router, MatchesPathsAndParameters) {
  Router router = sample_router();
  struct Case {
    http::verb method;
    std::string path;
    Kind kind;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {http::verb::get, "/api/miners", Kind::kFound, {}},
      {http::verb::head, "/api/miners", Kind::kFound, {}},
      {http::verb::get, "/api/miners/10.0.0.5", Kind::kFound, {{"ip", "10.0.0.5"}}},
      {http::verb::get, "/api/miners/a/b", Kind::kNone, {}},
      {http::verb::get, "/api/miners/", Kind::kNone, {}},  // slash the route does not have
      {http::verb::put, "/api/configs/subnetworks/42", Kind::kFound, {{"id", "42"}}},
      {http::verb::delete_, "/api/configs/subnetworks/007", Kind::kFound, {{"id", "007"}}},
      {http::verb::put, "/api/configs/subnetworks/abc", Kind::kNone, {}},
      {http::verb::put, "/api/configs/subnetworks/-1", Kind::kNone, {}},
      {http::verb::put, "/api/configs/subnetworks/1.5", Kind::kNone, {}},
      {http::verb::put, "/api/configs/subnetworks/99999999999999999999", Kind::kNone, {}},
      {http::verb::get, "/api/configs/subnetworks/4", Kind::kMethodNotAllowed, {}},
      {http::verb::get, "/api/miners/reboot", Kind::kFound, {{"ip", "reboot"}}},
      {http::verb::post, "/api/miners/reboot", Kind::kFound, {}},
      {http::verb::get, "/api/configs/notifications/", Kind::kFound, {}},
      {http::verb::get, "/api/configs/notifications", Kind::kRedirect, {}},
      {http::verb::get,
       "/api/frequency_changers/3/pid/enabled",
       Kind::kFound,
       {{"frequency_changer_id", "3"}}},
      {http::verb::get, "/api/unknown", Kind::kNone, {}},
  };
  for (const auto& c : cases) {
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.path;
    // Parameters are compared for found routes only; the other rows state none.
    if (c.kind == Kind::kFound) {
      EXPECT_EQ(m.params, c.params) << c.path;
    }
  }
}

TEST(Router, LiteralSegmentBeatsAParameterWhateverTheOrder) {
  Router router;
  // The parameter route goes in first, so a router that took the first fit would answer "param".
  router.add(http::verb::get, "/api/x/<string:name>", named("param"));
  router.add(http::verb::get, "/api/x/fixed", named("literal"));
  Request req;
  auto m = router.match(http::verb::get, "/api/x/fixed");
  ASSERT_EQ(m.kind, Kind::kFound);
  asio::io_context io;
  std::string body;
  // The handler needs an executor to run. An exception in it would be dropped by the detached
  // token, leaving the body empty and failing the check below.
  asio::co_spawn(
      io, [&]() -> awaitable<void> { body = (co_await (*m.handler)(req)).body; }, asio::detached);
  io.run();
  EXPECT_EQ(body, "literal");
}

TEST(Router, RedirectAndMethodAnswersCarryWhatTheClientNeeds) {
  Router router = sample_router();
  auto redirect = router.match(http::verb::get, "/api/configs/notifications");
  EXPECT_EQ(redirect.location, "/api/configs/notifications/");
  auto wrong = router.match(http::verb::post, "/api/configs/subnetworks/4");
  ASSERT_EQ(wrong.kind, Kind::kMethodNotAllowed);
  // The comparison depends on order: DELETE comes before PUT although PUT was registered first.
  EXPECT_EQ(wrong.allowed, (std::vector<http::verb>{http::verb::delete_, http::verb::put}));
}

TEST(Router, RefusesBadPatternsAndDoubleRegistration) {
  Router router;
  EXPECT_THROW(router.add(http::verb::get, "api/x", named("")), std::invalid_argument);
  EXPECT_THROW(router.add(http::verb::get, "/api/<float:x>", named("")), std::invalid_argument);
  // This first registration must succeed, so that the throw after it can only come from the
  // repetition.
  router.add(http::verb::get, "/api/x", named(""));
  EXPECT_THROW(router.add(http::verb::get, "/api/x", named("")), std::invalid_argument);
}

}  // namespace
}  // namespace velkor::web
