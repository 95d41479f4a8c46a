// A test against a Redis server of its own: an event loop to await the
// stores on, a raw client on one database to look at what they wrote, and
// the agent's clock held at a chosen time (released after the test).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "core/asio.h"
#include "core/clock.h"
#include "live/redis_client.h"
#include "support/redis_server.h"
#include "support/run_sync.h"

namespace velkor::testing {

class RedisFixture : public ::testing::Test {
 protected:
  explicit RedisFixture(int db) : raw_(io_.get_executor(), server_.host(), server_.port(), db) {}
  void TearDown() override { clock::set_for_testing(nullptr); }

  // Holds the clock at `seconds` since the epoch.
  static void set_time(double seconds) {
    // Whole seconds and microseconds apart: the double's own product with
    // 1e9 would not be exact.
    const double whole = std::floor(seconds);
    const auto at =
        clock::TimePoint(std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                         std::chrono::microseconds(std::llround((seconds - whole) * 1e6)));
    clock::set_for_testing([at] { return at; });
  }
  template <class T>
  T run(awaitable<T> task) {
    return run_sync(io_, std::move(task));
  }
  live::Reply redis(live::RedisClient::Command command) {
    return run(raw_.command(std::move(command)));
  }
  bool exists(const std::string& key) { return redis({"EXISTS", key}).as_int() == 1; }
  long long ttl(const std::string& key) { return redis({"TTL", key}).as_int(); }
  // Lets the server expire a key now, as if its time had passed.
  void expire_now(const std::string& key) {
    redis({"PEXPIRE", key, "1"});
    for (int i = 0; i < 500 && exists(key); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(exists(key));
  }

  RedisServer server_;
  asio::io_context io_;
  live::RedisClient raw_;
};

}  // namespace velkor::testing
