// The miner jobs executor against a real Redis and the farm simulator: a
// queued command reaches the miner, marks its live status and leaves the
// queue; failing commands are counted, logged with their wrapped texts and
// dropped after the last attempt; the password comes from the first
// registered subnetwork that holds the address; commands run at most a fixed
// number at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/clock.h"
#include "db/subnetworks_repository.h"
#include "live/miners_jobs.h"
#include "live/miners_store.h"
#include "miners/access.h"
#include "support/captured_lines.h"
#include "support/database.h"
#include "support/farm_sim.h"
#include "support/redis_server.h"
#include "support/run_sync.h"
#include "workers/jobs_executor.h"

namespace velkor::workers {
namespace {

using namespace std::chrono_literals;
using live::RedisMinersJobsHandler;
using miners::MinerStatus;
using testing::FarmSim;

constexpr const char* kPassword = "s3cret";
// Nothing listens there: detection finds no miner.
constexpr const char* kNobody = "127.0.9.200";

// .1 stock Antminer (its web interface needs the farm password), .2 VNish,
// .3 Whatsminer (its admin password is not the farm password, so its
// commands are refused).
std::string ip(int n) {
  return "127.0.9." + std::to_string(n);
}

using velkor::testing::CapturedLines;

class JobsExecutor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    velkor::testing::FarmSimOptions options;
    options.count = 3;
    options.first = ip(1);
    options.mix = "stock,vnish,whatsminer";
    options.password = kPassword;
    options.extra_args = {"--sleep-delay-ms",  "100", "--reboot-ms", "300",
                          "--outlier-percent", "0"};
    sim_ = new FarmSim(options);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  JobsExecutor() {
    captured_ = std::make_shared<CapturedLines>();
    logger_.set_handlers({captured_});
    options_.empty_queue_pause = 0ms;
    options_.cycle_pause = 0ms;
    options_.command_waits = miners::CommandWaits{400ms, 50ms};
  }

  template <class T>
  T run(awaitable<T> task) {
    return velkor::testing::run_sync(io_, std::move(task));
  }

  // The loop for a number of turns, as the process runs it.
  void run_turns(int turns) {
    JobsExecutorOptions options = options_;
    options.cycles = turns;
    JobsExecutorContext context{logger_, store_, slots_, options};
    run(run_miners_jobs_collector(context));
  }

  // A live record for the miner, as the data collector would have saved it.
  void save_record(const std::string& address) {
    miners::MinerDevice device(address, kPassword);
    miners::MinerDataModel record = run(device.get_data(5s, 1, 0ms));
    ASSERT_TRUE(run(store_.save_miner_data(record)));
  }

  std::optional<MinerStatus> status_of(const std::string& address) {
    auto record = run(store_.get_miner_data(address));
    if (!record) return std::nullopt;
    return record->status;
  }

  static FarmSim* sim_;
  velkor::testing::RedisServer redis_;
  velkor::testing::ScopedEnv env_{redis_.env()};
  velkor::testing::TempDatabase database_;
  asio::io_context io_;
  live::RedisMinersHandler store_{io_.get_executor(), redis_.host(), redis_.port()};
  RedisMinersJobsHandler queue_{io_.get_executor(), redis_.host(), redis_.port()};
  JobSlots slots_{MAX_CONCURRENT_JOBS};
  std::shared_ptr<CapturedLines> captured_;
  log::Logger logger_{"MinersJobs"};
  JobsExecutorOptions options_;
};

FarmSim* JobsExecutor::sim_ = nullptr;

TEST_F(JobsExecutor, QueuedCommandsReachTheMinersMarkTheStatusAndLeaveTheQueue) {
  // The stock miner's web interface refuses any other password, so its sleep
  // going through shows the registry's password was used.
  db::SubnetworksRepository::create(true, "farm", "127.0.9.0/24", kPassword);
  save_record(ip(1));
  save_record(ip(2));
  ASSERT_EQ(status_of(ip(1)), MinerStatus::STABLE);

  std::string sleep_id = run(queue_.job_sleep(ip(1)));
  std::string led_id = run(queue_.job_indicator_on(ip(2)));
  run_turns(1);

  EXPECT_TRUE(sim_->miner(ip(1))["sleeping"].get<bool>());
  EXPECT_TRUE(sim_->miner(ip(2))["led"].get<bool>());
  EXPECT_EQ(status_of(ip(1)), MinerStatus::SLEEP);
  // The fault light leaves the miner "processing" until its next reading.
  EXPECT_EQ(status_of(ip(2)), MinerStatus::PROCESSING);
  EXPECT_TRUE(run(queue_.get_all_jobs()).empty());
  EXPECT_TRUE(captured_->has("INFO Задача " + sleep_id + " для " + ip(1) +
                             " выполнена и удалена из очереди"));
  EXPECT_TRUE(
      captured_->has("INFO Задача " + led_id + " для " + ip(2) + " выполнена и удалена из очереди"))
      << ::testing::PrintToString(captured_->lines());
  // The duplicate locks went with the jobs.
  EXPECT_NO_THROW(run(queue_.job_sleep(ip(1))));

  // Waking it again: the status follows.
  run(queue_.remove_job(run(queue_.get_all_jobs()).at(0).at("job_id")));
  run(queue_.job_resume(ip(1)));
  run(queue_.job_indicator_off(ip(2)));
  run_turns(1);
  EXPECT_FALSE(sim_->miner(ip(1))["sleeping"].get<bool>());
  EXPECT_FALSE(sim_->miner(ip(2))["led"].get<bool>());
  EXPECT_EQ(status_of(ip(1)), MinerStatus::STABLE);
  EXPECT_TRUE(run(queue_.get_all_jobs()).empty());
}

TEST_F(JobsExecutor, ADelayedJobWaitsInTheQueueUntilItsTimeHasCome) {
  db::SubnetworksRepository::create(true, "farm", "127.0.9.0/24", kPassword);
  const clock::TimePoint start = clock::TimePoint(std::chrono::seconds(1717171717));
  auto set_time = [&](std::chrono::milliseconds since_start) {
    const clock::TimePoint at = start + since_start;
    clock::set_for_testing([at] { return at; });
  };
  struct ClockGuard {
    ~ClockGuard() { clock::set_for_testing({}); }
  } restore;

  set_time(0ms);
  const std::string delayed = run(queue_.job_indicator_on(ip(2), 30));
  const std::string at_once = run(queue_.job_indicator_on(ip(1)));
  struct Step {
    std::chrono::milliseconds at;
    bool delayed_done;
  };
  // The job without a delay is carried out in the first turn whatever the
  // other waits for; the delayed one not a moment before its time.
  for (const Step step : {Step{0ms, false}, Step{29999ms, false}, Step{30000ms, true}}) {
    SCOPED_TRACE(step.at.count());
    set_time(step.at);
    run_turns(1);
    EXPECT_TRUE(sim_->miner(ip(1))["led"].get<bool>());
    EXPECT_EQ(sim_->miner(ip(2))["led"].get<bool>(), step.delayed_done);
    std::vector<std::string> queued;
    for (const auto& job : run(queue_.get_all_jobs())) queued.push_back(job.at("job_id"));
    EXPECT_EQ(queued, step.delayed_done ? std::vector<std::string>{}
                                        : std::vector<std::string>{delayed});
    EXPECT_EQ(captured_->has("INFO Задача " + delayed + " для " + ip(2) +
                             " выполнена и удалена из очереди"),
              step.delayed_done);
  }
  EXPECT_TRUE(
      captured_->has("INFO Задача " + at_once + " для " + ip(1) + " выполнена и удалена из очереди"));

  // Leave the shared miners dark for the other tests.
  run(queue_.job_indicator_off(ip(1)));
  run(queue_.job_indicator_off(ip(2)));
  run_turns(1);
  EXPECT_FALSE(sim_->miner(ip(1))["led"].get<bool>());
  EXPECT_FALSE(sim_->miner(ip(2))["led"].get<bool>());
}

TEST_F(JobsExecutor, FailingJobsAreCountedLoggedAndDroppedAfterTheThirdAttempt) {
  db::SubnetworksRepository::create(true, "farm", "127.0.9.0/24", kPassword);
  // Asked back at once, the VNish miner is not asleep yet (it takes 100 ms):
  // the sleep reports false in the first turn and true in the second.
  options_.command_waits.after_sleep = 0ms;
  options_.cycle_pause = 300ms;
  std::string reboot_id = run(queue_.job_reboot(kNobody));
  std::string led_id = run(queue_.job_indicator_off(ip(3)));
  std::string sleep_id = run(queue_.job_sleep(ip(2)));
  std::string unknown_id = run(queue_.add_job(ip(1), "update"));

  const std::string reboot_failed =
      "ERROR Ошибка при выполнении команды reboot (job_id=" + reboot_id + ", ip=" + kNobody +
      "): Не удалось перезагрузить майнер " + kNobody + " (job_id: " + reboot_id +
      "): Не удалось подключиться к майнеру по IP: " + kNobody;
  const std::string led_failed_prefix =
      "ERROR Ошибка при выполнении команды indicator_off (job_id=" + led_id + ", ip=" + ip(3) +
      "): RuntimeError при выключении индикатора у " + ip(3) + " (job_id: " + led_id +
      "): Ошибка при выключении индикатора майнера: ";
  struct Expected {
    int turn;  // the line is there from this turn on
    std::string line;
  };
  const Expected expected[] = {
      {1, "WARNING Неизвестный тип задачи: update (job_id: " + unknown_id + ")"},
      {1, reboot_failed},
      {1, "ERROR Ошибка при выполнении команды sleep (job_id=" + sleep_id + ", ip=" + ip(2) +
              "): Не удалось перевести в сон " + ip(2) + " (job_id: " + sleep_id +
              "): Перевод в сон " + ip(2) + " (job_id: " + sleep_id + ") завершилась неудачно"},
      {1, "WARNING Задача " + sleep_id + " для " + ip(2) +
              " не выполнена (попытка 1/3), останется в очереди"},
      {1, "WARNING Задача " + reboot_id + " для " + kNobody +
              " не выполнена (попытка 1/3), останется в очереди"},
      {2, "WARNING Задача " + reboot_id + " для " + kNobody +
              " не выполнена (попытка 2/3), останется в очереди"},
      {2, "INFO Задача " + sleep_id + " для " + ip(2) + " выполнена и удалена из очереди"},
      {3, "ERROR Задача " + reboot_id + " для " + kNobody +
              " не выполнена после 3 попыток, удаляю из очереди"},
      {3, "ERROR Задача " + led_id + " для " + ip(3) +
              " не выполнена после 3 попыток, удаляю из очереди"},
  };
  // Queued jobs and their counted attempts after each turn; the unknown job
  // goes at once without an attempt.
  const std::map<std::string, std::string> queued[] = {
      {{reboot_id, "1"}, {led_id, "1"}, {sleep_id, "1"}},
      {{reboot_id, "2"}, {led_id, "2"}},
      {},
  };

  for (int turn = 1; turn <= 3; ++turn) {
    run_turns(1);
    SCOPED_TRACE("after turn " + std::to_string(turn));
    for (const auto& e : expected) EXPECT_EQ(captured_->has(e.line), e.turn <= turn) << e.line;
    std::map<std::string, std::string> attempts;
    for (const auto& job : run(queue_.get_all_jobs()))
      attempts[job.at("job_id")] = job.at("attempts");
    EXPECT_EQ(attempts, queued[turn - 1]);
  }
  auto lines = captured_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), reboot_failed), 3);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.rfind(led_failed_prefix, 0) == 0; }),
            3)
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(sim_->miner(ip(2))["sleeping"].get<bool>());
  EXPECT_EQ(sim_->miner(ip(3))["reboots"], 0);
  // The locks were freed with the dropped jobs.
  EXPECT_NO_THROW(run(queue_.job_reboot(kNobody)));

  // Leave the shared miner awake for the other tests.
  run(queue_.job_resume(ip(2)));
  options_.command_waits.after_sleep = 400ms;
  run_turns(1);
  EXPECT_FALSE(sim_->miner(ip(2))["sleeping"].get<bool>());
}

TEST_F(JobsExecutor, ThePasswordComesFromTheFirstSubnetThatHoldsTheAddress) {
  struct Subnet {
    bool enable;
    std::string ip;
    std::optional<std::string> password;
  };
  const Subnet subnets[] = {
      {true, "10.0.0.0/16", std::nullopt},  // listed first, no password
      {true, "10.0.1.0/24", "inner"},
      {false, "10.2.0.5/24", "  padded \t"},  // host bits set; disabled
      {true, "not-a-network", "x"},
      {true, "10.5.0.0/33", "x"},
      {true, "", "x"},
      {true, "2001:db8::/32", "six"},
      {true, "10.3.0.0/255.255.0.0", "netmask"},
      {true, "10.4.0.0/24", "   "},
      {true, "10.6.0.9", "single"},
  };
  for (const auto& s : subnets) db::SubnetworksRepository::create(s.enable, {}, s.ip, s.password);

  struct Case {
    std::string ip;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"10.0.1.5", std::nullopt},  // the first holder decides
      {"10.2.0.77", "padded"},     {"10.2.1.1", std::nullopt},    {"2001:db8::1", "six"},
      {"10.3.200.1", "netmask"},   {"10.4.0.1", std::nullopt},    {"10.6.0.9", "single"},
      {"10.6.0.10", std::nullopt}, {"192.168.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(get_password_for_ip(c.ip, logger_), c.password);
  }
  auto lines = captured_->lines();
  for (const char* bad : {"not-a-network", "10.5.0.0/33"}) {
    // Logged on every lookup that got as far as that entry.
    EXPECT_GT(std::count(lines.begin(), lines.end(),
                         std::string("ERROR Неверная подсеть в репозитории: ") + bad),
              0)
        << bad;
  }
  EXPECT_FALSE(captured_->has("ERROR Неверная подсеть в репозитории: "));

  for (const char* bad : {"garbage", "10.0.1.256", " 10.0.1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get_password_for_ip(bad, logger_), std::nullopt);
    EXPECT_TRUE(captured_->has(std::string("ERROR Неверный IP адрес: ") + bad));
  }
}

TEST(JobSlotsTest, AtMostTheirNumberRunAtOnceAndEveryWaiterGetsOne) {
  asio::io_context io;
  JobSlots slots(MAX_CONCURRENT_JOBS);
  std::size_t active = 0, most = 0, finished = 0;
  auto job = [&]() -> awaitable<void> {
    JobSlots::Slot slot = co_await slots.acquire();
    most = std::max(most, ++active);
    asio::steady_timer hold(io, 2ms);
    co_await hold.async_wait(use_awaitable);
    --active;
    ++finished;
  };
  for (int i = 0; i < 100; ++i) asio::co_spawn(io, job(), asio::detached);
  io.run();
  EXPECT_EQ(finished, 100u);
  EXPECT_EQ(most, MAX_CONCURRENT_JOBS);
  EXPECT_EQ(slots.available(), MAX_CONCURRENT_JOBS);
}

}  // namespace
}  // namespace velkor::workers
