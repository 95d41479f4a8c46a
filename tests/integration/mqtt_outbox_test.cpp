// The MQTT outbox against a real redis-server: the stored record and its
// score, the order of ready jobs by time, delay and priority, the batch
// limit, removal, ids whose record is gone, ids from 1 again once the
// database is emptied, a reader racing the producers, and failures with
// Redis down (the coroutine and the blocking forms alike).
#include "live/mqtt_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "live/redis_admin.h"
#include "support/redis_fixture.h"
#include "support/redis_server.h"

namespace velkor::live {
namespace {

using Job = RedisMqttSendsHandler::Job;

// The fraction .25 is exact in binary, so the times derived from it can be compared as text, such
// as 1734180123.25 in the stored record.
constexpr double kStart = 1734180123.25;  // seconds since the epoch

class MqttOutboxTest : public velkor::testing::RedisFixture {
 protected:
  MqttOutboxTest() : RedisFixture(RedisMqttSendsHandler::kDatabase) {}
  // Time stands at kStart until a test moves it with set_time(), which is what makes exact scores
  // and readiness limits testable.
  void SetUp() override { set_time(kStart); }

  // Uses the coroutine form and one fixed topic, so tests tell jobs apart by id or message.
  std::string add(const std::string& message, double delay = 0, std::int64_t priority = 0) {
    return run(outbox_.add_job("farm/fc/1/set", message, delay, priority));
  }
  // Reads the sorted set directly, lowest score first. Going through the outbox instead would drop
  // ids without a record and hide what the tests look for.
  std::vector<std::string> queued_ids() {
    std::vector<std::string> out;
    const Reply queued = redis({"ZRANGE", "jobs_queue", "0", "-1"});
    for (const Reply& id : queued.as_array()) out.push_back(id.as_string());
    return out;
  }
  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& job : jobs) out.push_back(job.at("job_id"));
    return out;
  }
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
  }

  RedisMqttSendsHandler outbox_{io_.get_executor(), server_.host(), server_.port()};
};

// Checks the raw Redis keys as well as the returned jobs, so a change of the stored format shows
// up here.
TEST_F(MqttOutboxTest, AddedJobIsStoredWithItsScoreAndComesBackInOrder) {
  // Created at 1734180123.25, the job becomes available 10.5 s later at 1734180133.75. Priority 3
  // takes 3 ms off the score alone, giving 1734180133.747, and leaves available_time as it is.
  EXPECT_EQ(run(outbox_.add_job("farm/fc/7/frequency/set", "42.5", 10.5, 3)), "1");
  // The clock moves between jobs because Redis orders members of equal score as strings, not by
  // the time they were added.
  set_time(kStart + 0.001);
  EXPECT_EQ(add("second"), "2");
  set_time(kStart + 0.002);
  EXPECT_EQ(outbox_.add_job_sync("farm/fc/1/set", "third"), "3");

  auto fields = redis({"HGETALL", "job:1"}).as_array();
  Job stored;
  // HGETALL answers with a flat list of alternating names and values, hence the step of two.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
    stored[fields[i].as_string()] = fields[i + 1].as_string();
  const Job expected{{"topic", "farm/fc/7/frequency/set"},
                     {"message", "42.5"},
                     {"created_time", "1734180123.25"},
                     {"available_time", "1734180133.75"},
                     {"priority", "3"}};
  EXPECT_EQ(stored, expected);
  // Compared without tolerance, so the score must survive its trip through Redis as text with no
  // digit lost.
  EXPECT_EQ(std::stod(redis({"ZSCORE", "jobs_queue", "1"}).as_string()),
            (kStart + 10.5) - 3 * 0.001);
  // A TTL of -1 means the key exists and has no expiry, so a job waits until it is removed.
  EXPECT_EQ(ttl("job:1"), -1);
  EXPECT_EQ(ttl("jobs_queue"), -1);
  EXPECT_EQ(redis({"GET", "job_id_counter"}).as_string(), "3");

  // Jobs added one after the other without delay leave in that order.
  auto ready = run(outbox_.get_ready_jobs());
  EXPECT_EQ(ids(ready), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(ready[0].at("message"), "second");
  EXPECT_EQ(ready[0].at("topic"), "farm/fc/1/set");
  EXPECT_EQ(ids(outbox_.get_ready_jobs_sync()), ids(ready));

  Job listed = expected;
  // The id is not a field of the stored hash; the outbox adds it to the jobs it returns.
  listed["job_id"] = "1";
  auto all = run(outbox_.get_all_jobs());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], listed);  // the delayed one last
}

TEST_F(MqttOutboxTest, DelayAndPriorityDecideWhenAndInWhichOrderJobsAreReady) {
  const std::string plain = add("plain");
  const std::string urgent = add("urgent", 0, 5);  // same instant, 5 ms ahead
  const std::string behind = add("behind", 0, -2);
  const std::string delayed = add("delayed", 10, 4);

  // A negative priority does more than reorder: "behind" is not ready yet, even though it was
  // added without a delay.
  EXPECT_EQ(ids(run(outbox_.get_ready_jobs())), (std::vector<std::string>{urgent, plain}));
  set_time(kStart + 0.001);
  EXPECT_EQ(ids(run(outbox_.get_ready_jobs())), (std::vector<std::string>{urgent, plain}));
  set_time(kStart + 0.002);
  EXPECT_EQ(ids(run(outbox_.get_ready_jobs())), (std::vector<std::string>{urgent, plain, behind}));

  // Ten seconds less four milliseconds.
  set_time(kStart + 9.995);
  EXPECT_EQ(ids(run(outbox_.get_ready_jobs())).size(), 3u);
  set_time(kStart + 9.996);
  EXPECT_EQ(ids(run(outbox_.get_ready_jobs())),
            (std::vector<std::string>{urgent, plain, behind, delayed}));
  // Reading takes nothing away.
  EXPECT_EQ(queued_ids().size(), 4u);
}

TEST_F(MqttOutboxTest, ABatchIsTheEarliestJobsUpToTheLimit) {
  for (int i = 0; i < 120; ++i) {
    // Steps of 10 ms end at kStart + 1.19, so all 120 jobs are due when the batch is read, while
    // "not yet" falls due 30 s after that.
    set_time(kStart + i * 0.01);
    add("m" + std::to_string(i + 1));
  }
  add("not yet", 30);
  auto batch = run(outbox_.get_ready_jobs(50));
  EXPECT_EQ(ids(batch), range(1, 50));
  EXPECT_EQ(batch.front().at("message"), "m1");
  EXPECT_EQ(ids(outbox_.get_ready_jobs_sync(50)), range(1, 50));
  EXPECT_EQ(run(outbox_.get_ready_jobs()).size(), 10u);  // default limit
  // A limit above the number of ready jobs returns the 120 due ones, without the delayed job.
  EXPECT_EQ(run(outbox_.get_ready_jobs(1000)).size(), 120u);
  // Zero means no jobs, not "no limit".
  EXPECT_TRUE(run(outbox_.get_ready_jobs(0)).empty());
}

// The result tells whether the id was in the queue, so a repeated removal through either form
// gives false.
TEST_F(MqttOutboxTest, RemoveIsTrueOnceAndDeletesALeftoverRecord) {
  const std::string id = add("once");
  const std::string other = add("other");
  EXPECT_TRUE(run(outbox_.remove_job(id)));
  EXPECT_FALSE(exists("job:" + id));
  EXPECT_FALSE(run(outbox_.remove_job(id)));
  EXPECT_FALSE(outbox_.remove_job_sync(id));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{other});
  EXPECT_TRUE(outbox_.remove_job_sync(other));
  EXPECT_TRUE(queued_ids().empty());

  // A record with no queue entry: the answer is false, yet the record must still be deleted.
  redis({"HSET", "job:77", "topic", "stray", "message", "x"});
  EXPECT_FALSE(run(outbox_.remove_job("77")));
  EXPECT_FALSE(exists("job:77"));
}

TEST_F(MqttOutboxTest, IdsWithoutRecordAreDroppedAndLeaveTheLimitToRealJobs) {
  for (int i = 0; i < 15; ++i) {
    set_time(kStart + i);
    add("m" + std::to_string(i + 1));
  }
  // Deleting the hashes leaves their ids in jobs_queue, which creates the orphans this test needs.
  for (const char* gone : {"1", "2", "3", "4", "6", "8", "11"})
    redis({"DEL", std::string("job:") + gone});
  redis({"DEL", "job:13"});

  // Skipped orphans do not use up the limit: 1 to 4, 6, 8 and 11 are passed over until five real
  // jobs are found. The search ends at 12, so orphan 13 stays queued.
  EXPECT_EQ(ids(run(outbox_.get_ready_jobs(5))),
            (std::vector<std::string>{"5", "7", "9", "10", "12"}));
  // Only the orphans met on the way are gone.
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"5", "7", "9", "10", "12", "13", "14", "15"}));
  // Listing all jobs walks the whole queue, so this call does meet 13 and drops it.
  EXPECT_EQ(ids(run(outbox_.get_all_jobs())), (std::vector<std::string>{"5", "7", "9", "10", "12",
                                                                          "14", "15"}));
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"5", "7", "9", "10", "12", "14", "15"}));
}

TEST_F(MqttOutboxTest, IdsStartFromOneAgainOnceTheCacheIsCleared) {
  add("a");
  add("b");
  // What the maintenance API's cache clearing does to the outbox's database.
  velkor::testing::ScopedEnv env(server_.env());
  std::vector<int> dbs = {RedisMqttSendsHandler::kDatabase};
  run(flush_databases(io_.get_executor(), dbs));
  EXPECT_TRUE(queued_ids().empty());
  // The id counter lives in the same database as the jobs, so flushing it starts the numbering
  // over.
  EXPECT_EQ(add("c"), "1");
  EXPECT_EQ(ids(run(outbox_.get_ready_jobs())), std::vector<std::string>{"1"});
}

// A reader that polls while producers add: every job it meets is complete,
// and it never mistakes a job being added for one whose record is gone.
TEST_F(MqttOutboxTest, AReaderRacingProducersNeverLosesAJob) {
  // Gives up the fixed test time, so the producer threads and the reader run on the real clock.
  clock::set_for_testing(nullptr);
  constexpr int kPerProducer = 150;
  std::atomic<int> producing{2};
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p)
    producers.emplace_back([&, p] {
      // Each producer has its own io_context and outbox, so the threads meet in Redis alone and
      // share no connection.
      asio::io_context own_io;
      RedisMqttSendsHandler own(own_io.get_executor(), server_.host(), server_.port());
      for (int i = 0; i < kPerProducer; ++i)
        own.add_job_sync("farm/p" + std::to_string(p), "m" + std::to_string(i));
      // Lowered after the last add, so the reader below keeps polling for as long as jobs are
      // being written.
      --producing;
    });
  std::size_t reads = 0;
  while (producing > 0) {
    for (const Job& job : run(outbox_.get_ready_jobs(1000))) {
      // Five stored fields plus job_id. Fewer would mean the reader saw a job before its record
      // was complete.
      ASSERT_EQ(job.size(), 6u);
      ASSERT_FALSE(job.at("message").empty());
    }
    ++reads;
  }
  for (auto& t : producers) t.join();
  EXPECT_GT(reads, 0u);
  // Two producers with 150 jobs each make 300. A job wrongly taken for an orphan would have been
  // dropped from the queue and be missing here.
  EXPECT_EQ(queued_ids().size(), 2u * kPerProducer);
  EXPECT_EQ(run(outbox_.get_all_jobs()).size(), 2u * kPerProducer);
}

TEST_F(MqttOutboxTest, FailuresReachTheCallerAsTheyAreAndTheOutboxWorksOnceRedisIsBack) {
  // Turns the expected exception types into text with the type in front, so one comparison checks
  // both. Other exceptions pass through and fail the test.
  const auto message_of = [](const std::function<void()>& operation) {
    try {
      operation();
    } catch (const RedisError& e) {
      return std::string("RedisError: ") + e.what();
    } catch (const std::invalid_argument& e) {
      return std::string("invalid_argument: ") + e.what();
    }
    return std::string("no failure");
  };
  EXPECT_EQ(message_of([&] { add("nan", std::numeric_limits<double>::quiet_NaN()); }),
            "invalid_argument: задержка должна быть числом");
  // The NaN delay is refused before an id is drawn, so a rejected job leaves no gap in the
  // numbering.
  EXPECT_FALSE(exists("job_id_counter"));
  const std::string kept = add("kept");

  server_.stop();
  const std::string down =
      "RedisError: Redis " + server_.host() + ":" + std::to_string(server_.port()) + " unavailable: ";
  const std::vector<std::function<void()>> operations{
      [&] { add("t"); },
      [&] { run(outbox_.get_ready_jobs()); },
      [&] { run(outbox_.get_all_jobs()); },
      [&] { run(outbox_.remove_job("12")); },
      [&] { outbox_.add_job_sync("t", "m"); },
      [&] { outbox_.get_ready_jobs_sync(); },
      [&] { outbox_.remove_job_sync("12"); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const std::string text = message_of(operations[i]);
    // The text must begin with the fixed prefix, and the next check demands some cause after it.
    // The wording of the cause is left open.
    EXPECT_EQ(text.rfind(down, 0), 0u) << i << ": " << text;
    EXPECT_GT(text.size(), down.size()) << i;
  }

  server_.start();  // empty again: nothing was persisted
  EXPECT_EQ(add("after"), "1");
  EXPECT_EQ(ids(run(outbox_.get_ready_jobs())), std::vector<std::string>{"1"});
  EXPECT_NE(kept, "");
}

}  // namespace
}  // namespace velkor::live
