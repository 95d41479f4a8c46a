// Sensor live values against a real redis-server: the four-field hash and its
// expiry, reading back, the listing over more keys than one SCAN page, the
// failure texts with Redis gone, and the blocking form used from a thread
// without an event loop.
#include "live/sensors_live.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/clock.h"
#include "live/redis_client.h"
#include "support/redis_server.h"
#include "support/run_sync.h"

namespace velkor::live {
namespace {

using velkor::testing::RedisServer;
using velkor::testing::run_sync;

// Each save is checked from two sides: through the store's own reads, and through a raw client
// that sees the hash and its expiry as Redis holds them. Entries live under "<kind>:<id>", and the
// listing collects the hashes of one kind into a map by id. Coroutines run only while run_sync
// drives io_, whereas the blocking save and SensorsLiveFeed are called without a loop. The feed
// takes posted readings, and flush is the point after which their results, written or failed, can
// be checked.
class SensorsLiveTest : public ::testing::Test {
 protected:
  // The test clock is set through a free function and not through the fixture, so it must be taken
  // off again or the next test would run on it.
  void TearDown() override { clock::set_for_testing(nullptr); }

  // Drives one coroutine to its end on io_ and returns its result; what the coroutine throws comes
  // out here, which the EXPECT_THROW checks rely on.
  template <class T>
  T run(awaitable<T> task) {
    return run_sync(io_, std::move(task));
  }
  Reply redis(RedisClient::Command command) { return run(raw_.command(std::move(command))); }
  // HGETALL answers a flat list of field, value, field, value, hence the step of two. A missing
  // key gives an empty map.
  std::map<std::string, std::string> hash(const std::string& key) {
    std::map<std::string, std::string> out;
    const auto flat = redis({"HGETALL", key}).as_array();
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2)
      out[flat[i].as_string()] = flat[i + 1].as_string();
    return out;
  }

  RedisServer server_;
  asio::io_context io_;
  // Built from io_ and server_, so it has to be declared after both.
  RedisClient raw_{io_.get_executor(), server_.host(), server_.port(), 0};
  RedisSensorsHandler store_{server_.host(), server_.port()};
};

TEST_F(SensorsLiveTest, SavesTheFourFieldsWithTheirExpiryAndReadsThemBack) {
  struct Case {
    double value;
    const char* text;
  };
  // Shortest text that reads back as the same double, ".0" on whole values.
  const Case cases[] = {{23, "23.0"}, {21.75, "21.75"}, {0.00001, "1e-05"}, {-4.5, "-4.5"}};
  std::int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string key = "temperature:" + std::to_string(id);
    // A foreign field is put in first and expected again below: a save must set its own fields and
    // not replace the whole key.
    redis({"HSET", key, "note", "kept"});
    EXPECT_TRUE(run(store_.save_current(SensorType::TEMPERATURE, id, c.value, "farm/t",
                                        std::int64_t{1700000000})));
    EXPECT_EQ(hash(key), (std::map<std::string, std::string>{{"id", std::to_string(id)},
                                                             {"value", c.text},
                                                             {"timestamp", "1700000000"},
                                                             {"topic", "farm/t"},
                                                             {"note", "kept"}}));
    // The default expiry is 300 seconds; the lower bound leaves room for a slow run.
    const long long ttl = redis({"TTL", key}).as_int();
    EXPECT_GT(ttl, 290);
    EXPECT_LE(ttl, 300);
    EXPECT_EQ(run(store_.get_current(SensorType::TEMPERATURE, id)),
              (SensorCurrent{id, c.value, 1700000000, "farm/t"}));
    ++id;
  }

  // Without a timestamp the clock's whole seconds; every write renews the expiry.
  clock::set_for_testing([] { return clock::TimePoint(std::chrono::milliseconds(1734180123750)); });
  redis({"EXPIRE", "humidity:4", "5"});
  EXPECT_TRUE(run(store_.save_humidity_current(4, 55.5, "farm/h4")));
  // The clock stands at 1734180123750 ms; the fraction is cut off, as rounding would give
  // 1734180124.
  EXPECT_EQ(hash("humidity:4").at("timestamp"), "1734180123");
  EXPECT_GT(redis({"TTL", "humidity:4"}).as_int(), 290);
  // The last argument is the expiry in seconds. An earlier save left about 300, so a TTL of at
  // most 7 shows that this write set it anew, downwards too.
  EXPECT_TRUE(run(store_.save_current(SensorType::HUMIDITY, 4, 56, "farm/h4", {}, 7)));
  EXPECT_LE(redis({"TTL", "humidity:4"}).as_int(), 7);

  // A field missing from the hash reads back empty; an unreadable number fails.
  redis({"HSET", "voltage:9", "id", "9", "topic", "v"});
  // The hash exists, so an entry comes back with its missing fields empty; with no hash at all, as
  // for id 10 below, the whole result is empty.
  EXPECT_EQ(run(store_.get_current(SensorType::VOLTAGE, 9)),
            (SensorCurrent{9, std::nullopt, std::nullopt, "v"}));
  redis({"HSET", "voltage:9", "value", "abc"});
  EXPECT_THROW(run(store_.get_current(SensorType::VOLTAGE, 9)), std::invalid_argument);
  EXPECT_EQ(run(store_.get_current(SensorType::VOLTAGE, 10)), std::nullopt);
}

TEST_F(SensorsLiveTest, ListsEveryLiveEntryOfOneKindAcrossScanPages) {
  // Far more keys than SCAN's default page of ten, among other kinds' keys
  // and miner records.
  for (int id = 1; id <= 150; ++id)
    run(store_.save_current(SensorType::TEMPERATURE, id, id + 0.5, "t/" + std::to_string(id)));
  for (int id = 1; id <= 20; ++id)
    run(store_.save_current(SensorType::HUMIDITY, id, 40, "h/" + std::to_string(id)));
  for (int i = 0; i < 50; ++i) redis({"SET", "miner:10.0.0." + std::to_string(i), "{}"});
  // A plain string whose name is the kind without a colon. The listing must not pick it up, since
  // reading it as a hash is an error in Redis.
  redis({"SET", "temperature", "not an entry"});

  auto temperatures = run(store_.get_all_current(SensorType::TEMPERATURE));
  ASSERT_EQ(temperatures.size(), 150u);
  // The timestamp is taken from the entry itself because the real clock is running here; only the
  // other three fields are compared.
  EXPECT_EQ(temperatures.at(77), (SensorCurrent{77, 77.5, temperatures.at(77).timestamp, "t/77"}));
  EXPECT_EQ(run(store_.get_all_current(SensorType::HUMIDITY)).size(), 20u);
  EXPECT_TRUE(run(store_.get_all_current(SensorType::VOLTAGE)).empty());

  // The result tells whether there was an entry to delete, so the second call gives false and is
  // not a failure.
  EXPECT_TRUE(run(store_.delete_current(SensorType::TEMPERATURE, 77)));
  EXPECT_FALSE(run(store_.delete_current(SensorType::TEMPERATURE, 77)));
  EXPECT_EQ(run(store_.get_current(SensorType::TEMPERATURE, 77)), std::nullopt);
  EXPECT_EQ(run(store_.get_all_current(SensorType::TEMPERATURE)).count(77), 0u);

  // The map key is the hash's own id; a hash without one fails the listing.
  redis({"HSET", "humidity:500", "value", "1.0"});
  // One hash without an id costs the whole listing, including the twenty good humidity entries; it
  // is not skipped.
  try {
    run(store_.get_all_current(SensorType::HUMIDITY));
    FAIL() << "a hash without id was listed";
  } catch (const SensorsLiveError& e) {
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this lead-in.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Ошибка при извлечении актуальных данных сенсоров типа humidity: ", 0),
              0u)
        << e.what();
  }
}

TEST_F(SensorsLiveTest, FailuresWithRedisStoppedNameTheOperationKindAndId) {
  // A save that works comes first, so the failures below are due to the stop and not to the setup.
  run(store_.save_current(SensorType::HUMIDITY, 4, 50, "farm/h4"));
  server_.stop();
  const std::string save = "Ошибка при сохранении актуальных данных сенсора humidity#4: ";
  const std::string remove = "Ошибка при удалении данных сенсора temperature#3: ";
  const std::string list = "Ошибка при извлечении актуальных данных сенсоров типа humidity: ";
  // Each lead-in ends in ": ", after which the cause is expected. The last case shows that the
  // blocking save fails with the same error type and text as the coroutine.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {save, [&] { run(store_.save_current(SensorType::HUMIDITY, 4, 51, "farm/h4")); }},
      {remove, [&] { run(store_.delete_current(SensorType::TEMPERATURE, 3)); }},
      {list, [&] { run(store_.get_all_current(SensorType::HUMIDITY)); }},
      // From a plain thread, as the MQTT collectors call it.
      {save, [&] { store_.save_current_sync(SensorType::HUMIDITY, 4, 52, "farm/h4"); }},
  };
  for (const auto& [lead_in, operation] : cases) {
    SCOPED_TRACE(lead_in);
    try {
      operation();
      FAIL() << "no failure";
    } catch (const SensorsLiveError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(lead_in, 0), 0u) << text;
      // A message longer than its lead-in must carry something after it.
      EXPECT_GT(text.size(), lead_in.size()) << "the cause is missing";
    }
  }
  // get_current passes the Redis failure on as it is.
  EXPECT_THROW(run(store_.get_current(SensorType::HUMIDITY, 4)), RedisError);
}

TEST_F(SensorsLiveTest, BlockingSaveHasWrittenWhenItReturnsOnAThreadWithoutEventLoop) {
  bool saved = false;
  std::thread collector([&] {
    for (int id = 1; id <= 5; ++id)
      saved = store_.save_current_sync(SensorType::TEMPERATURE, id, 20 + id, "farm/t");
  });
  // join comes before saved is read, so the plain bool needs no lock. It holds the last result
  // only; the count of five entries below covers the other saves.
  collector.join();
  EXPECT_TRUE(saved);
  auto all = run(store_.get_all_current(SensorType::TEMPERATURE));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.at(5).value, 25.0);
  EXPECT_GT(redis({"TTL", "temperature:5"}).as_int(), 290);
}

}  // namespace
}  // namespace velkor::live

namespace velkor::live {
namespace {

// Asks the server for its running total of accepted connections. The client opened here is part of
// that total, so the difference between two calls includes the second call's own connection.
long long connections_received(RedisServer& server) {
  asio::io_context io;
  RedisClient client(io.get_executor(), server.host(), server.port(), 0);
  const std::string info = run_sync(io, client.command({"INFO", "stats"})).as_string();
  const std::string field = "total_connections_received:";
  return std::stoll(info.substr(info.find(field) + field.size()));
}

TEST(SensorsLiveFeed, WritesTheLatestReadingOfEachSensorOverOneConnection) {
  RedisServer server;
  // Both are declared before the feed and so outlive it, as its callback refers to them. The lock
  // is there because the callback need not run on the test's thread.
  std::mutex mutex;
  std::vector<std::string> failures;
  SensorsLiveFeed feed(RedisSensorsHandler(server.host(), server.port()),
                       [&](const std::string& text) {
                         std::lock_guard lock(mutex);
                         failures.push_back(text);
                       });
  const long long before = connections_received(server);
  // Both sensors have id 7, so the feed must keep them apart by kind. Readings in between may be
  // dropped; the last ones, 55.5 and 999, must arrive.
  for (int i = 0; i < 1000; ++i) {
    feed.post(SensorType::HUMIDITY, 7, 40 + i % 10, "farm/h7");
    feed.post(SensorType::TEMPERATURE, 7, i, "farm/t7");
  }
  feed.post(SensorType::HUMIDITY, 7, 55.5, "farm/h7-last");
  feed.flush();
  // One connection for the feed, one for this count.
  EXPECT_EQ(connections_received(server) - before, 2);
  asio::io_context io;
  // Used only after the connections were counted, so its own do not disturb the expected 2.
  RedisSensorsHandler reader(server.host(), server.port());
  const auto humidity = run_sync(io, reader.get_current(SensorType::HUMIDITY, 7));
  ASSERT_TRUE(humidity);
  EXPECT_EQ(humidity->value, 55.5);
  EXPECT_EQ(humidity->topic, "farm/h7-last");
  EXPECT_EQ(run_sync(io, reader.get_current(SensorType::TEMPERATURE, 7))->value, 999.0);
  asio::io_context raw_io;
  RedisClient raw(raw_io.get_executor(), server.host(), server.port(), 0);
  EXPECT_GT(run_sync(raw_io, raw.command({"TTL", "humidity:7"})).as_int(), 290);

  // Redis gone: each sensor of the failed round is reported once; the next
  // reading after its return is written.
  server.stop();
  feed.post(SensorType::HUMIDITY, 8, 1, "farm/h8");
  feed.post(SensorType::TEMPERATURE, 9, 2, "farm/t9");
  // Returns although the writes fail, and the failures have been reported by then, since they are
  // checked without waiting.
  feed.flush();
  {
    // The lock lives in its own block: held across the later flush, it could block a callback that
    // the flush waits for.
    std::lock_guard lock(mutex);
    // Exactly two also means that the first round, with Redis running, reported none.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].rfind("Ошибка при сохранении актуальных данных сенсора humidity#8: ", 0),
              0u)
        << failures[0];
    EXPECT_EQ(failures[1].rfind("Ошибка при сохранении актуальных данных сенсора temperature#9: ",
                                0),
              0u)
        << failures[1];
  }
  // The feed and the reader keep the host and port they were given, so the server has to come back
  // at the same address.
  server.start();
  feed.post(SensorType::HUMIDITY, 8, 3, "farm/h8");
  feed.flush();
  // The reading after the restart counts; the 1 posted while Redis was down does not come back
  // over it.
  EXPECT_EQ(run_sync(io, reader.get_current(SensorType::HUMIDITY, 8))->value, 3.0);
}

}  // namespace
}  // namespace velkor::live
