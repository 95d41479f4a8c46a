// ICMP echo on loopback (every 127.x.y.z answers; the tests run as root), and
// the attempts of the ping rule with a stand-in echo.
#include <gtest/gtest.h>

#include "miners/icmp.h"
#include "support/run_sync.h"

namespace velkor::miners {
namespace {

using namespace std::chrono_literals;

TEST(Icmp, LoopbackAddressesAnswerAnEcho) {
  asio::io_context io;
  double seconds = testing::run_sync(io, icmp_echo("127.0.1.7", 1000ms));
  EXPECT_GT(seconds, 0.0);
  EXPECT_TRUE(testing::run_sync(io, ping("127.0.0.1", 1000ms, 3, 10ms)));
}

TEST(Icmp, PingRetriesWithAPauseAndNamesTheLastFailure) {
  asio::io_context io;
  int calls = 0;
  EchoFunction second_answers = [&](std::chrono::milliseconds) -> awaitable<double> {
    if (++calls == 1) throw std::runtime_error("Timeout (100 ms)");
    co_return 0.002;
  };
  EXPECT_TRUE(testing::run_sync(io, ping_with("10.0.0.9", second_answers, 100ms, 3, 1ms)));
  EXPECT_EQ(calls, 2);

  calls = 0;
  EchoFunction never = [&](std::chrono::milliseconds) -> awaitable<double> {
    ++calls;
    throw std::runtime_error("Timeout (100 ms)");
    co_return 0.0;
  };
  try {
    testing::run_sync(io, ping_with("10.0.0.9", never, 100ms, 3, 1ms));
    FAIL();
  } catch (const PingFailureError& e) {
    EXPECT_STREQ(e.what(),
                 "Пинг 10.0.0.9 не удался после 3 попыток. Последняя ошибка: Timeout (100 ms)");
  }
  EXPECT_EQ(calls, 3);

  calls = 0;
  EchoFunction forbidden = [&](std::chrono::milliseconds) -> awaitable<double> {
    ++calls;
    throw IcmpPermissionError("no rights");
    co_return 0.0;
  };
  EXPECT_THROW(testing::run_sync(io, ping_with("10.0.0.9", forbidden, 100ms, 3, 1ms)),
               IcmpPermissionError);
  EXPECT_EQ(calls, 1) << "no further attempts without the right to send ICMP";
  EXPECT_THROW(testing::run_sync(io, ping_with("10.0.0.9", never, 100ms, 0, 1ms)),
               PingFailureError);
}

}  // namespace
}  // namespace velkor::miners
