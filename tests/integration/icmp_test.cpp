// ICMP echo on loopback (every 127.x.y.z answers; the tests run as root), and
// the attempts of the ping rule with a stand-in echo.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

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

// Listing the folder opens a descriptor that is counted too. It is in every count, so it cancels
// out when two are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Icmp, ManyEchoesAtOnceShareOneSocketAndEachGetsItsOwnReply) {
  asio::io_context io;
  const int count = 300;
  int answered = 0;
  std::size_t most_open = 0;
  const std::size_t before = open_descriptors();
  for (int i = 0; i < count; ++i) {
    // 300 echoes share 250 addresses: i = 250 gives .1 again, so .1 to .50 are each asked twice at
    // once.
    const std::string address = "127.0.49." + std::to_string(1 + i % 250);
    // Passing the lambda itself, not the result of calling it, lets co_spawn keep its copy of
    // address alive until the coroutine ends.
    asio::co_spawn(
        io,
        [&, address]() -> awaitable<void> {
          double seconds = co_await icmp_echo(address, 5000ms);
          // An echo that throws is dropped silently by detached and shows only as a missing count.
          // One thread runs the loop, so the counters need no lock.
          if (seconds > 0) ++answered;
          most_open = std::max(most_open, open_descriptors());
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(answered, count);
  // One raw socket for all of them (and the loop's own descriptors).
  EXPECT_LE(most_open, before + 4);
  // Echoes after the crowd still get their answer on the same socket.
  EXPECT_GT(testing::run_sync(io, icmp_echo("127.0.49.7", 1000ms)), 0.0);
}

TEST(Icmp, PingRetriesWithAPauseAndNamesTheLastFailure) {
  asio::io_context io;
  int calls = 0;
  EchoFunction second_answers = [&](std::chrono::milliseconds) -> awaitable<double> {
    if (++calls == 1) throw std::runtime_error("Timeout (100 ms)");
    co_return 0.002;
  };
  // Success on the second try ends the attempts, leaving the third unused.
  EXPECT_TRUE(testing::run_sync(io, ping_with("10.0.0.9", second_answers, 100ms, 3, 1ms)));
  EXPECT_EQ(calls, 2);

  calls = 0;
  EchoFunction never = [&](std::chrono::milliseconds) -> awaitable<double> {
    ++calls;
    throw std::runtime_error("Timeout (100 ms)");
    // Never reached, but it makes the lambda a coroutine, so the error is thrown when the echo is
    // awaited and not when it is called.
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
  // A permission error passes through unchanged, neither retried nor wrapped in PingFailureError.
  EXPECT_THROW(testing::run_sync(io, ping_with("10.0.0.9", forbidden, 100ms, 3, 1ms)),
               IcmpPermissionError);
  EXPECT_EQ(calls, 1) << "no further attempts without the right to send ICMP";
  // Zero attempts still end in an exception, not in a false result.
  EXPECT_THROW(testing::run_sync(io, ping_with("10.0.0.9", never, 100ms, 0, 1ms)),
               PingFailureError);
}

}  // namespace
}  // namespace velkor::miners
