// The miner job queue against a real redis-server: the stored job and its
// lives, the duplicate lock and its release, priority and readiness order,
// expired ids cleaned by readers, attempt counting, and failures that must
// not leave a lock behind.
#include "live/miners_jobs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "support/redis_fixture.h"
#include "support/run_sync.h"

namespace velkor::live {
namespace {

using namespace std::chrono_literals;
using Job = RedisMinersJobsHandler::Job;
using velkor::testing::run_sync;

constexpr double kStart = 1717171717.25;  // seconds since the epoch

class MinersJobsTest : public velkor::testing::RedisFixture {
 protected:
  MinersJobsTest() : RedisFixture(RedisMinersJobsHandler::kDatabase) {}
  void SetUp() override { set_time(kStart); }

  static std::vector<std::string> ips(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& job : jobs) out.push_back(job.at("miner_ip"));
    return out;
  }

  RedisMinersJobsHandler jobs_{io_.get_executor(), server_.host(), server_.port()};
};

TEST_F(MinersJobsTest, AddedJobIsStoredQueuedAndLockedForItsLife) {
  const std::string id = run(jobs_.job_sleep("10.0.0.5", 10.5, 3));
  EXPECT_EQ(id, "1");
  EXPECT_EQ(run(jobs_.job_reboot("10.0.0.6")), "2");

  auto fields = redis({"HGETALL", "job:1"}).as_array();
  Job stored;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
    stored[fields[i].as_string()] = fields[i + 1].as_string();
  const Job expected{{"miner_ip", "10.0.0.5"},
                     {"job_type", "sleep"},
                     {"created_time", "1717171717.25"},
                     {"available_time", "1717171727.75"},
                     {"priority", "3"},
                     {"attempts", "0"}};
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(std::stod(redis({"ZSCORE", "jobs_queue", "1"}).as_string()),
            (kStart + 10.5) - 3 * 0.001);
  EXPECT_EQ(redis({"GET", "lock:10.0.0.5:sleep"}).as_string(), "1");
  // A delayed job and its lock outlive their delay (10.5 s, counted as 11)
  // by the usual 300 s, so the job is still there when its time comes.
  for (const char* key : {"job:1", "lock:10.0.0.5:sleep"}) {
    EXPECT_GT(ttl(key), 300) << key;
    EXPECT_LE(ttl(key), 311) << key;
  }
  for (const char* key : {"job:2", "lock:10.0.0.6:reboot"}) {
    EXPECT_GT(ttl(key), 290) << key;
    EXPECT_LE(ttl(key), 300) << key;
  }
  EXPECT_EQ(ttl("jobs_queue"), -1);
  EXPECT_EQ(ttl("job_id_counter"), -1);

  Job listed = expected;
  listed["job_id"] = "1";
  auto all = run(jobs_.get_all_jobs());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], listed);  // the reboot without delay comes first
}

TEST_F(MinersJobsTest, OneUnfinishedJobPerMinerAndTypeUntilRemoved) {
  const std::string first = run(jobs_.job_reboot("10.0.0.5"));
  try {
    run(jobs_.job_reboot("10.0.0.5"));
    ADD_FAILURE() << "a second reboot was queued";
  } catch (const DuplicateJobError& e) {
    EXPECT_STREQ(e.what(), "Задача reboot для майнера 10.0.0.5 уже поставлена и ещё не выполнена");
  }
  // Nothing was written for the refused job.
  EXPECT_EQ(redis({"GET", "job_id_counter"}).as_string(), "1");
  EXPECT_EQ(redis({"ZCARD", "jobs_queue"}).as_int(), 1);

  // Other types and other miners are independent.
  const std::string sleep = run(jobs_.job_sleep("10.0.0.5"));
  run(jobs_.job_reboot("10.0.0.6"));

  EXPECT_TRUE(run(jobs_.remove_job(first)));
  EXPECT_FALSE(exists("job:" + first));
  EXPECT_FALSE(exists("lock:10.0.0.5:reboot"));
  EXPECT_TRUE(exists("lock:10.0.0.5:sleep"));
  EXPECT_TRUE(exists("lock:10.0.0.6:reboot"));
  EXPECT_NE(run(jobs_.job_reboot("10.0.0.5")), first);

  EXPECT_FALSE(run(jobs_.remove_job(first)));  // no longer queued
  EXPECT_FALSE(run(jobs_.remove_job("999")));
  EXPECT_TRUE(run(jobs_.remove_job(sleep)));
}

TEST_F(MinersJobsTest, JobsAreListedByScoreAndReadyOnesUpToTheLimit) {
  // Priority moves a job one millisecond ahead per step; a delay holds it
  // back; equal scores are listed by id text.
  struct Add {
    const char* ip;
    double at;
    double delay;
    std::int64_t priority;
  };
  const Add adds[] =
      {
          {"10.0.0.1", kStart, 0, 0},      {"10.0.0.2", kStart + 0.002, 0, 10},
          {"10.0.0.3", kStart, 60, 0},     {"10.0.0.4", kStart, 0, 0},
          {"10.0.0.5", kStart + 5, -5, 0},  // available at the same time as .1 and .4
      };
  for (const Add& add : adds) {
    set_time(add.at);
    run(jobs_.job_resume(add.ip, add.delay, add.priority));
  }
  set_time(kStart + 1);

  using Ips = std::vector<std::string>;
  EXPECT_EQ(ips(run(jobs_.get_all_jobs())),
            (Ips{"10.0.0.2", "10.0.0.1", "10.0.0.4", "10.0.0.5", "10.0.0.3"}));
  struct Case {
    std::size_t limit;
    Ips expected;
  };
  const Case cases[] = {
      {10, {"10.0.0.2", "10.0.0.1", "10.0.0.4", "10.0.0.5"}},
      {2, {"10.0.0.2", "10.0.0.1"}},
      {0, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ips(run(jobs_.get_ready_jobs(c.limit))), c.expected) << "limit " << c.limit;

  set_time(kStart + 61);
  EXPECT_EQ(ips(run(jobs_.get_ready_jobs())).size(), 5u);
}

TEST_F(MinersJobsTest, ReadersDropExpiredJobsAndTheMinerCanBeQueuedAgain) {
  const std::string gone = run(jobs_.job_reboot("10.0.0.1"));
  const std::string kept = run(jobs_.job_reboot("10.0.0.2"));
  expire_now("job:" + gone);
  expire_now("lock:10.0.0.1:reboot");

  auto all = run(jobs_.get_all_jobs());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("job_id"), kept);
  EXPECT_EQ(redis({"ZSCORE", "jobs_queue", gone}).is_nil(), true);
  EXPECT_NE(run(jobs_.job_reboot("10.0.0.1")), gone);

  // The limit counts live jobs: expired ones in front do not use it up.
  set_time(kStart + 1);
  expire_now("job:" + kept);
  const std::string late = run(jobs_.job_sleep("10.0.0.3"));
  auto all_now = run(jobs_.get_all_jobs());
  const std::string first_live = all_now[0].at("job_id");
  expire_now("job:" + first_live);
  auto ready = run(jobs_.get_ready_jobs(1));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].at("job_id"), late);
  EXPECT_EQ(redis({"ZCARD", "jobs_queue"}).as_int(), 1);
}

TEST_F(MinersJobsTest, AttemptsCountUpRenewTheJobAndNeverRecreateIt) {
  const std::string id = run(jobs_.job_indicator_on("10.0.0.5"));
  redis({"PEXPIRE", "job:" + id, "5000"});
  EXPECT_EQ(run(jobs_.increment_attempts(id)), 1);
  EXPECT_GT(ttl("job:" + id), 290);
  redis({"PEXPIRE", "job:" + id, "5000"});
  EXPECT_EQ(run(jobs_.increment_attempts(id)), 2);
  EXPECT_GT(ttl("job:" + id), 290);
  EXPECT_EQ(run(jobs_.get_all_jobs()).at(0).at("attempts"), "2");

  // A job that expired meanwhile stays gone: no record of "attempts" alone.
  expire_now("job:" + id);
  EXPECT_EQ(run(jobs_.increment_attempts(id)), 0);
  EXPECT_FALSE(exists("job:" + id));
  EXPECT_TRUE(run(jobs_.get_all_jobs()).empty());
}

TEST_F(MinersJobsTest, AJobThatCouldNotBeQueuedLeavesNoLock) {
  redis({"SET", "jobs_queue", "not a sorted set"});
  EXPECT_THROW(run(jobs_.job_reboot("10.0.0.5")), RedisError);
  EXPECT_FALSE(exists("lock:10.0.0.5:reboot"));
  EXPECT_FALSE(exists("job:1"));  // no half-written record either

  redis({"DEL", "jobs_queue"});
  EXPECT_EQ(run(jobs_.job_reboot("10.0.0.5")), "2");
}

TEST_F(MinersJobsTest, BadInputAndRedisFailuresReachTheCaller) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"no address", [&] { run(jobs_.add_job("", "reboot")); }},
      {"no type", [&] { run(jobs_.add_job("10.0.0.5", "")); }},
      {"delay not a number", [&] { run(jobs_.job_sleep("10.0.0.5", std::nan(""))); }},
      {"endless delay", [&] { run(jobs_.job_sleep("10.0.0.5", INFINITY)); }},
      {"delay beyond a year", [&] { run(jobs_.job_sleep("10.0.0.5", 31536000.5)); }},
      {"delay of 1e308", [&] { run(jobs_.job_sleep("10.0.0.5", 1e308)); }},
  };
  for (const Case& c : cases) EXPECT_THROW(c.call(), std::invalid_argument) << c.name;
  EXPECT_EQ(redis({"DBSIZE"}).as_int(), 0);

  server_.stop();
  EXPECT_THROW(run(jobs_.job_reboot("10.0.0.5")), RedisError);
  EXPECT_THROW(run(jobs_.get_all_jobs()), RedisError);
  EXPECT_THROW(run(jobs_.remove_job("1")), RedisError);
  EXPECT_THROW(run(jobs_.increment_attempts("1")), RedisError);
}

}  // namespace
}  // namespace velkor::live
