// The forwarding output against the real server: lines held while the server
// is away are delivered in order once it is up, within the queue's bound.
#include <gtest/gtest.h>

#include <thread>

#include "core/env.h"
#include "log/forwarder.h"
#include "support/process.h"
#include "support/servers.h"

namespace velkor::log {
namespace {

using namespace std::chrono_literals;

TEST(LogForwarder, HoldsTheNewestLinesWhileConnectingAndDeliversThemInOrder) {
  std::uint16_t port = testing::free_port();
  LogForwarder forwarder("http://127.0.0.1:" + std::to_string(port), 3s);
  const int total = static_cast<int>(kForwardQueueLimit) + 500;
  for (int i = 1; i <= total; ++i) forwarder.send("line " + std::to_string(i));
  EXPECT_EQ(forwarder.queued(), kForwardQueueLimit);
  EXPECT_EQ(forwarder.dropped(), 500u);

  // Once the first attempt has failed, the server and a browser come up
  // before the next one.
  for (int i = 0; i < 500 && forwarder.failed_attempts() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(forwarder.failed_attempts(), 1);
  testing::TestServer server(web::App{}, port);
  testing::Listener browser(port);
  ASSERT_TRUE(forwarder.wait_delivered(20s));
  auto events = browser.wait_for(kForwardQueueLimit, 10s);
  ASSERT_EQ(events.size(), kForwardQueueLimit) << events.front() << " " << events.back();
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i][0], "logs");
    ASSERT_EQ(events[i][1], (nlohmann::json{{"message", "line " + std::to_string(501 + i)}}));
  }

  // Connected: later lines go out at once, still in order.
  forwarder.send("after");
  events = browser.wait_for(kForwardQueueLimit + 1, 5s);
  ASSERT_EQ(events.size(), kForwardQueueLimit + 1);
  EXPECT_EQ(events.back()[1]["message"], "after");
}

TEST(LogForwarder, GivesUpAfterTwentyAttemptsAndKeepsNothing) {
  std::uint16_t port = testing::free_port();
  LogForwarder forwarder("http://127.0.0.1:" + std::to_string(port), 1ms);
  forwarder.send("queued while connecting");
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (forwarder.state() != LogForwarder::State::kGivenUp &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(forwarder.state(), LogForwarder::State::kGivenUp);
  EXPECT_EQ(forwarder.failed_attempts(), kForwardAttempts);
  EXPECT_EQ(forwarder.queued(), 0u);
  forwarder.send("after giving up");
  EXPECT_EQ(forwarder.queued(), 0u);
}

}  // namespace
}  // namespace velkor::log
