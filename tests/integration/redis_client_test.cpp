// The Redis client and the database flush against a real redis-server: reply
// kinds, binary safety, error replies, database selection, pipelines, time
// limits and recovery, and callers sharing one client.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "live/redis_admin.h"
#include "live/redis_client.h"
#include "support/redis_server.h"
#include "support/run_sync.h"

namespace velkor::live {
namespace {

using namespace std::chrono_literals;
using velkor::testing::RedisServer;
using velkor::testing::run_sync;
using velkor::testing::ScopedEnv;
using Command = RedisClient::Command;

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
  // Returning an AssertionResult lets EXPECT_TRUE print both strings when the part is missing.
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" lacks \"" << part << "\"";
}

// The RedisError the call throws; a test failure when it throws none.
RedisError error_of(const std::function<void()>& call) {
  // Only RedisError is caught. Another exception type passes through to the test, so a wrong error
  // class cannot count as the expected one.
  try {
    call();
  } catch (const RedisError& e) {
    return e;
  }
  ADD_FAILURE() << "no RedisError";
  // ADD_FAILURE does not end the function, so an error with empty text is returned. The test is
  // already marked failed, and the text checks that follow still have something to look at.
  return RedisError("");
}

std::vector<std::string> strings_of(const Reply& reply) {
  std::vector<std::string> out;
  // Works for flat arrays of strings: a nil or integer item makes as_string throw instead of being
  // turned into text.
  for (const Reply& item : reply.as_array()) out.push_back(item.as_string());
  return out;
}

class RedisClientTest : public ::testing::Test {
 protected:
  // Creating a client sends nothing yet. The connection and its SELECT come with the first
  // request, which is why a test can create a client on a paused server or with a bad database
  // number and see the error later, from run().
  RedisClient make_client(int db = 0, std::chrono::milliseconds timeout = 5s) {
    return RedisClient(io_.get_executor(), server_.host(), server_.port(), db, timeout);
  }
  Reply run(RedisClient& client, Command args) {
    // Drives the fixture's io_ on the calling thread, so it belongs in the test body and not
    // inside a coroutine that io_ is already running.
    return run_sync(io_, client.command(std::move(args)));
  }
  std::vector<Reply> run_pipeline(RedisClient& client, std::vector<Command> commands) {
    return run_sync(io_, client.pipeline(std::move(commands)));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // Members are destroyed in reverse order, so the context goes before the server. The clients are
  // locals of the test bodies and are gone before both.
  RedisServer server_;
  asio::io_context io_;
};

TEST_F(RedisClientTest, ValuesAndKeysRoundTripByteForByte) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  std::string megabyte;  // far larger than one read
  // The pattern starts 0, 131, 11 (262 % 251) and repeats after 251 bytes. As 251 is no divisor of
  // a power-of-two buffer size, a lost or repeated block of such a size would shift the bytes and
  // show in the comparison.
  for (int i = 0; i < (1 << 20); ++i) megabyte.push_back(static_cast<char>((i * 131) % 251));
  // The framing case passes its length because a plain literal would end at the first NUL. The 14
  // bytes are the 13 written ones plus the literal's closing NUL, and they include text that looks
  // like protocol headers.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"nul and framing", std::string("a\0b\r\n$3\r\n*1\r\n", 14)},
      {"utf-8", "Привет, ферма ⛏ 矿机"},
      {"all bytes", all_bytes},
      {"megabyte", megabyte},
  };
  auto client = make_client();
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // The length 5 is needed here as well: without it the suffix would be empty, the key would
    // equal its prefix, and the nil check at the end of the loop would fail.
    const std::string key = "key:" + name + std::string("\0tail", 5);
    EXPECT_EQ(run(client, {"SET", key, value}).as_string(), "OK");
    Reply got = run(client, {"GET", key});
    ASSERT_FALSE(got.is_nil());  // an empty value is a string, not nil
    EXPECT_EQ(got.as_string().size(), value.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(got.as_string() == value);
    // The NUL in the key is part of it: the prefix before it is another key.
    EXPECT_TRUE(run(client, {"GET", "key:" + name}).is_nil());
  }
}

TEST_F(RedisClientTest, RepliesKeepTheirKinds) {
  auto client = make_client();
  EXPECT_EQ(run(client, {"PING"}).as_string(), "PONG");
  EXPECT_EQ(run(client, {"ZADD", "rigs", "3", "c", "1", "a", "2", "b"}).as_int(), 3);
  // Members come back by score, not in the order they were added, and each score follows its
  // member in one flat array.
  EXPECT_EQ(strings_of(run(client, {"ZRANGE", "rigs", "0", "-1", "WITHSCORES"})),
            (std::vector<std::string>{"a", "1", "b", "2", "c", "3"}));
  // A missing key counts as 0, so this gives 0 - 5 = -5 and covers a negative integer reply.
  EXPECT_EQ(run(client, {"INCRBY", "balance", "-5"}).as_int(), -5);

  run(client, {"HSET", "miner", "ip", "10.0.0.5", "hashrate", "110.5"});
  auto fields = strings_of(run(client, {"HGETALL", "miner"}));
  // The loop below reads fields in pairs. An odd count would make fields[i + 1] run past the end,
  // so a wrong size has to end the test here.
  ASSERT_EQ(fields.size(), 4u);
  std::map<std::string, std::string> hash;
  // Collecting into a map makes the comparison independent of the order in which the server lists
  // the fields.
  for (std::size_t i = 0; i < fields.size(); i += 2) hash[fields[i]] = fields[i + 1];
  EXPECT_EQ(hash, (std::map<std::string, std::string>{{"ip", "10.0.0.5"}, {"hashrate", "110.5"}}));

  run(client, {"SET", "present", "v"});
  auto mixed = run(client, {"MGET", "present", "absent"}).as_array();
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].as_string(), "v");
  EXPECT_TRUE(mixed[1].is_nil());
  // A missing list reads as an empty array, unlike a missing string key, which reads as nil.
  EXPECT_TRUE(run(client, {"LRANGE", "no-list", "0", "-1"}).as_array().empty());

  // Reading a reply as the wrong kind says what it is and what was wanted.
  Reply nil = run(client, {"GET", "absent"});
  Reply number = run(client, {"INCR", "counter"});
  Reply text = run(client, {"GET", "present"});
  // The first three cases ask for the wrong kind. The last one shows that an error reply throws
  // its own text instead of a message about kinds.
  const std::vector<std::pair<std::function<void()>, std::string>> misreads = {
      {[&] { text.as_int(); }, "Redis reply is a bulk string, expected an integer"},
      {[&] { nil.as_string(); }, "Redis reply is nil, expected a string"},
      {[&] { number.as_array(); }, "Redis reply is an integer, expected an array"},
      {[&] { Reply::error("ERR from server").as_int(); }, "ERR from server"},
  };
  for (const auto& [misread, message] : misreads) EXPECT_EQ(error_of(misread).what(), message);
}

TEST_F(RedisClientTest, ErrorReplyCarriesTheServerTextAndKeepsTheConnection) {
  auto client = make_client();
  // A value that is neither a number nor a list makes INCR and LPUSH fail for different reasons.
  run(client, {"SET", "name", "antminer"});
  const std::vector<std::pair<Command, std::string>> cases = {
      {{"INCR", "name"}, "ERR value is not an integer"},
      {{"LPUSH", "name", "x"}, "WRONGTYPE"},
      {{"NOSUCHCMD", "x"}, "ERR unknown command"},
      {{"GET"}, "ERR wrong number of arguments"},
  };
  for (const auto& [command, text] : cases) {
    RedisError e = error_of([&] { run(client, command); });
    // from_server() tells a refusal by a working server from a lost connection, where the tests
    // below expect false.
    EXPECT_TRUE(e.from_server()) << e.what();
    EXPECT_TRUE(contains(e.what(), text));
  }
  // The same client still works after four refusals, and none of them changed the value.
  EXPECT_EQ(run(client, {"GET", "name"}).as_string(), "antminer");

  // In a pipeline every command still runs and every reply is read, so the
  // next request gets its own reply.
  RedisError e = error_of([&] {
    run_pipeline(client, {{"SET", "a", "1"}, {"INCR", "name"}, {"SET", "b", "2"}});
  });
  // One failed command makes the whole pipeline throw, so the replies to both SETs are lost to the
  // caller. The MGET that follows is what proves they ran.
  EXPECT_TRUE(contains(e.what(), "ERR value is not an integer"));
  EXPECT_EQ(strings_of(run(client, {"MGET", "a", "b"})), (std::vector<std::string>{"1", "2"}));

  // An empty command is a mistake of the caller, reported as invalid_argument and not as a
  // RedisError.
  EXPECT_THROW(run(client, {}), std::invalid_argument);
}

TEST(RedisClientSettingsTest, RefusesBadSettings) {
  // The context is never run, so each exception has to come from the constructor itself. Every
  // line spoils one argument and keeps the others valid.
  asio::io_context io;
  auto ex = io.get_executor();
  EXPECT_THROW(RedisClient(ex, "", 6379), std::invalid_argument);
  EXPECT_THROW(RedisClient(ex, "127.0.0.1", 0), std::invalid_argument);
  EXPECT_THROW(RedisClient(ex, "127.0.0.1", 6379, -1), std::invalid_argument);
  EXPECT_THROW(RedisClient(ex, "127.0.0.1", 6379, 0, 0ms), std::invalid_argument);
}

TEST_F(RedisClientTest, DatabaseIsSelectedOnEveryConnection) {
  auto db0 = make_client(0);
  auto db1 = make_client(1);
  run(db1, {"SET", "shared", "in db 1"});
  EXPECT_TRUE(run(db0, {"GET", "shared"}).is_nil());
  EXPECT_EQ(run(db1, {"GET", "shared"}).as_string(), "in db 1");
  // The next request has to reconnect. If SELECT were not repeated, the GET would look in database
  // 0, find nil, and as_string would throw.
  db1.close();
  EXPECT_EQ(run(db1, {"GET", "shared"}).as_string(), "in db 1");

  // The client cannot know how many databases the server has, so 99 passes the constructor and is
  // refused at the first request, with the failed SELECT named in the text.
  auto db99 = make_client(99);
  RedisError e = error_of([&] { run(db99, {"PING"}); });
  EXPECT_TRUE(contains(e.what(), "SELECT 99"));
  EXPECT_TRUE(contains(e.what(), "DB index is out of range"));
}

TEST_F(RedisClientTest, PipelineReturnsRepliesInOrder) {
  auto client = make_client();
  std::vector<Command> pushes;
  for (int i = 0; i < 200; ++i) pushes.push_back({"RPUSH", "list", "item-" + std::to_string(i)});
  auto lengths = run_pipeline(client, pushes);
  ASSERT_EQ(lengths.size(), pushes.size());
  // RPUSH answers with the new list length, so reply 0 must be 1 and reply 199 must be 200.
  // Replies out of order would break this.
  for (std::size_t i = 0; i < lengths.size(); ++i) EXPECT_EQ(lengths[i].as_int(), long(i + 1));

  // Inside MULTI the three commands are answered with QUEUED, and their results arrive together as
  // an array in the reply to EXEC: counter goes 0, 1, 11.
  auto group = run_pipeline(client, {{"MULTI"},
                                     {"INCR", "counter"},
                                     {"INCRBY", "counter", "10"},
                                     {"LRANGE", "list", "0", "1"},
                                     {"EXEC"}});
  ASSERT_EQ(group.size(), 5u);
  EXPECT_EQ(group[0].as_string(), "OK");
  EXPECT_EQ(group[3].as_string(), "QUEUED");
  const auto& results = group[4].as_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].as_int(), 1);
  EXPECT_EQ(results[1].as_int(), 11);
  EXPECT_EQ(strings_of(results[2]), (std::vector<std::string>{"item-0", "item-1"}));

  // An empty pipeline is allowed and gives no replies, whereas an empty command throws.
  EXPECT_TRUE(run_pipeline(client, {}).empty());
}

TEST_F(RedisClientTest, SetWithGetReturnsThePreviousValue) {
  auto client = make_client();
  // With GET, SET answers with the old value instead of OK. Nil therefore means that there was no
  // value before, not that the write failed.
  EXPECT_TRUE(run(client, {"SET", "fw", "v1", "EX", "10", "GET"}).is_nil());
  EXPECT_EQ(run(client, {"SET", "fw", "v2", "EX", "10", "GET"}).as_string(), "v1");
  EXPECT_EQ(run(client, {"GET", "fw"}).as_string(), "v2");
  long long ttl = run(client, {"TTL", "fw"}).as_int();
  // TTL is negative for a key without expiry or a missing key, so a positive value shows that EX
  // took effect along with GET.
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 10);
}

TEST_F(RedisClientTest, StoppedServerFailsClearlyAndTheSameClientRecovers) {
  auto client = make_client();
  EXPECT_EQ(run(client, {"PING"}).as_string(), "PONG");
  server_.stop();
  // The first request dies on the old connection, the second cannot connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RedisError e = error_of([&] { run(client, {"PING"}); });
    EXPECT_FALSE(e.from_server());
    EXPECT_TRUE(contains(e.what(), "Redis " + address() + " unavailable: "));
    // The first failure depends on how the old connection broke, so its reason is not checked. The
    // second attempt connects anew, and its reason is known.
    if (attempt == 1) {
      EXPECT_TRUE(contains(e.what(), "Connection refused"));
    }
  }
  server_.start();
  EXPECT_EQ(run(client, {"PING"}).as_string(), "PONG");
}

TEST_F(RedisClientTest, SilentServerRunsIntoTheTimeLimit) {
  auto client = make_client(0, 300ms);
  EXPECT_EQ(run(client, {"PING"}).as_string(), "PONG");
  server_.pause();
  auto fresh = make_client(2, 300ms);  // connects, then waits on SELECT
  // One client waits for a reply on an open connection, the other is still selecting its database.
  // Both must give the same message, so the limit has to cover connection setup too.
  for (RedisClient* c : {&client, &fresh}) {
    RedisError e = error_of([&] { run(*c, {"PING"}); });
    EXPECT_FALSE(e.from_server());
    EXPECT_TRUE(contains(e.what(), "Redis " + address() + " unavailable: no answer within 300 ms"));
  }
  server_.resume();
  EXPECT_EQ(run(client, {"PING"}).as_string(), "PONG");
  EXPECT_EQ(run(fresh, {"PING"}).as_string(), "PONG");
}

TEST_F(RedisClientTest, ConcurrentCallersEachGetTheirOwnReplies) {
  auto client = make_client();
  constexpr int kCallers = 8;
  // The vectors get their full size first, so each coroutine writes to its own slot. One thread
  // runs io_, so failures needs no lock.
  std::vector<std::string> echoed(kCallers), stored(kCallers), failures;
  auto payload = [](int i) {
    // Each caller has its own letter and number, for example 256 KiB of 'd' followed by "3" for
    // caller 3, so a mixed-up or cut reply cannot match.
    return std::string(256 * 1024, static_cast<char>('a' + i)) + std::to_string(i);
  };
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> awaitable<void> {
          try {
            Command echo{"ECHO", payload(i)};
            echoed[i] = (co_await client.command(echo)).as_string();
            const std::string key = "caller:" + std::to_string(i);
            std::vector<Command> write_read{{"SET", key, payload(i)}, {"GET", key}};
            stored[i] = (co_await client.pipeline(write_read)).at(1).as_string();
          } catch (const std::exception& e) {
            failures.push_back(e.what());
          }
        },
        asio::detached);
  }
  io_.run_for(60s);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_TRUE(echoed[i] == payload(i)) << "caller " << i;
    EXPECT_TRUE(stored[i] == payload(i)) << "caller " << i;
  }
}

// Requests that queue while a write is out go in the next write together:
// the server reads a few writes, not one per caller, and each caller still
// gets its own replies, an error reply included.
TEST_F(RedisClientTest, QueuedRequestsShareAWriteAndKeepTheirOwnReplies) {
  auto client = make_client();
  auto reads = [&] {
    const std::string info = run(client, {"INFO", "stats"}).as_string();
    const auto at = info.find("total_reads_processed:");
    // stoll stops at the carriage return that ends the line, so the rest of the report does not
    // matter.
    return std::stoll(info.substr(at + std::string("total_reads_processed:").size()));
  };
  // Gives the later INCR a value it must refuse, and opens the connection before the reads are
  // counted.
  EXPECT_EQ(run(client, {"SET", "text", "not a number"}).as_string(), "OK");
  const long long reads_before = reads();
  constexpr int kCallers = 400;
  std::vector<std::string> stored(kCallers), failures;
  std::string refused;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> awaitable<void> {
          const std::string key = "queued:" + std::to_string(i);
          std::vector<Command> write_read{{"SET", key, "value " + std::to_string(i)}, {"GET", key}};
          // Caller 200 gets a third command that fails. Its pipeline throws, so stored[200] stays
          // empty and the error text goes to refused.
          if (i == kCallers / 2) write_read.push_back({"INCR", "text"});
          try {
            stored[i] = (co_await client.pipeline(write_read)).at(1).as_string();
          } catch (const RedisError& e) {
            (i == kCallers / 2 ? refused : failures.emplace_back()) = e.what();
          }
        },
        asio::detached);
  }
  // A context that has run out of work stays stopped, and run_for would then return at once
  // without starting the callers.
  io_.restart();
  io_.run_for(30s);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_TRUE(contains(refused, "not an integer"));
  for (int i = 0; i < kCallers; ++i) {
    if (i != kCallers / 2) {
      EXPECT_EQ(stored[i], "value " + std::to_string(i)) << "caller " << i;
    }
  }
  // The refused caller's SET and GET were answered too.
  EXPECT_EQ(run(client, {"GET", "queued:" + std::to_string(kCallers / 2)}).as_string(),
            "value " + std::to_string(kCallers / 2));
  // The limit is 400 / 10 = 40 reads, while a write per caller would need about 400. The GET above
  // and the INFO request itself are counted too, so the limit must leave room for them.
  EXPECT_LT(reads() - reads_before, kCallers / 10);
}

// A caller cancelled while its request waits for the connection sends
// nothing and ends at once; the caller whose request opened the write that
// is out ends with that write, cancelled. Neither disturbs the requests
// around it.
TEST_F(RedisClientTest, ACancelledCallerLeavesTheOthersAlone) {
  auto client = make_client();
  // Connects before the pause, so the first caller's request goes out on an open connection
  // instead of waiting in the setup.
  EXPECT_EQ(run(client, {"PING"}).as_string(), "PONG");
  server_.pause();
  std::map<std::string, std::string> outcome;
  // A slot refers to its signal by address. Map nodes stay in place when further keys are added,
  // which a growing vector would not guarantee.
  std::map<std::string, asio::cancellation_signal> cancel;
  auto caller = [&](std::string key) {
    asio::co_spawn(
        io_,
        [&, key]() -> awaitable<void> {
          try {
            Command set{"SET", key, "1"};
            outcome[key] = (co_await client.command(set)).as_string();
          } catch (const boost::system::system_error& e) {
            // Cancellation arrives as a system_error with operation_aborted. Other failures keep
            // their own text, so they cannot pass for a cancellation.
            outcome[key] = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
          } catch (const std::exception& e) {
            outcome[key] = e.what();
          }
        },
        asio::bind_cancellation_slot(cancel[key].slot(), asio::detached));
  };
  caller("written");  // goes out first and waits on the paused server
  io_.restart();
  // The paused server never answers, so the step is bounded by time. All steps before resume() add
  // up to about 300 ms, well under the client's 5 s limit, so no caller times out.
  io_.run_for(100ms);
  for (const char* key : {"queued", "kept"}) caller(key);
  io_.restart();
  io_.run_for(100ms);
  cancel["written"].emit(asio::cancellation_type::terminal);
  cancel["queued"].emit(asio::cancellation_type::terminal);
  // The signals are emitted while io_ is not running. This next step lets the cancelled coroutines
  // resume and record their outcome.
  io_.restart();
  io_.run_for(100ms);
  EXPECT_EQ(outcome["queued"], "cancelled");
  // count() is used because operator[] would insert the missing key.
  EXPECT_EQ(outcome.count("written"), 0u);
  EXPECT_EQ(outcome.count("kept"), 0u);
  server_.resume();
  io_.restart();
  io_.run_for(2s);
  EXPECT_EQ(outcome["written"], "cancelled");
  EXPECT_EQ(outcome["kept"], "OK");
  // The cancelled caller's SET was already on its way and ran on the server. A cancelled outcome
  // therefore does not mean that the command had no effect.
  EXPECT_EQ(run(client, {"EXISTS", "written"}).as_int(), 1);
  EXPECT_EQ(run(client, {"EXISTS", "queued"}).as_int(), 0);
  EXPECT_EQ(run(client, {"EXISTS", "kept"}).as_int(), 1);
}

class RedisAdminTest : public ::testing::Test {
 protected:
  Reply run(int db, Command args) {
    // The database is fixed when a client is created, so each call makes its own client for the
    // one it needs.
    RedisClient client(io_.get_executor(), server_.host(), server_.port(), db);
    return run_sync(io_, client.command(std::move(args)));
  }
  void flush(std::vector<int> dbs) {
    run_sync(io_, flush_databases(io_.get_executor(), std::move(dbs)));
  }
  std::vector<long long> sizes(int count) {
    std::vector<long long> out;
    for (int db = 0; db < count; ++db) out.push_back(run(db, {"DBSIZE"}).as_int());
    return out;
  }

  RedisServer server_;
  // Must follow server_, whose settings it reads. flush_databases is given no address, so it
  // depends on this environment to reach the test server.
  ScopedEnv env_{server_.env()};
  asio::io_context io_;
};

TEST_F(RedisAdminTest, FlushesTheListedDatabasesOnly) {
  for (int db = 0; db < 6; ++db) run(db, {"SET", "key", "value"});
  flush({0, 1, 2, 3});
  EXPECT_EQ(sizes(6), (std::vector<long long>{0, 0, 0, 0, 1, 1}));
}

TEST_F(RedisAdminTest, StopsAtTheFirstFailure) {
  for (int db = 0; db < 3; ++db) run(db, {"SET", "key", "value"});
  // Database 2 comes before the bad index but keeps its key, so the whole list is checked before
  // anything is flushed.
  EXPECT_THROW(flush({2, -1}), std::invalid_argument);
  EXPECT_EQ(sizes(3), (std::vector<long long>{1, 1, 1}));

  RedisError e = error_of([&] { flush({0, 99, 1}); });
  EXPECT_TRUE(contains(e.what(), "cannot flush Redis database 99"));
  EXPECT_TRUE(contains(e.what(), "DB index is out of range"));
  // Database 0 was flushed before 99 failed and is not restored, and database 1 was never reached.
  EXPECT_EQ(sizes(3), (std::vector<long long>{0, 1, 1}));

  server_.stop();
  e = error_of([&] { flush({0}); });
  EXPECT_TRUE(contains(
      e.what(), "cannot flush Redis database 0: Redis 127.0.0.1:" + std::to_string(server_.port()) +
                    " unavailable: Connection refused"));
}

}  // namespace
}  // namespace velkor::live
