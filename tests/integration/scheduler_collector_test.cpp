// The scheduled management process against a real Redis and a real database
// file: windows open the second after their start and close at their end
// (the clock is the test's), only known miners in the wrong state get a job,
// a resume still pending is asked for again without a second job, skipped
// windows and failures leave their lines; the process entry's endings. Last,
// the built agent with the farm simulator: stored windows put the miners to
// sleep and wake them through the jobs executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "db/scheduler_management_repository.h"
#include "db/subnetworks_repository.h"
#include "live/redis_client.h"
#include "settings/settings_repository.h"
#include "support/captured_lines.h"
#include "support/database.h"
#include "support/farm_sim.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/run_sync.h"
#include "workers/scheduler.h"

namespace velkor::workers {
namespace {

using namespace std::chrono_literals;
using miners::MinerStatus;
using nlohmann::json;

constexpr std::int64_t kT = 1750000000;

std::string ip(int n) {
  return "127.0.14." + std::to_string(n);
}

using velkor::testing::CapturedLines;

class SchedulerCollector : public ::testing::Test {
 protected:
  SchedulerCollector() {
    captured_ = std::make_shared<CapturedLines>();
    logger_.set_handlers({captured_});
    clock::set_for_testing([this] { return clock::TimePoint(std::chrono::seconds(now_.load())); });
    settings_.main_loop_interval_seconds = 0;
  }
  ~SchedulerCollector() override { clock::set_for_testing({}); }

  template <class T>
  T run(awaitable<T> task) {
    return velkor::testing::run_sync(io_, std::move(task));
  }

  std::int64_t subnet(const std::string& text, bool enable = true) {
    return db::SubnetworksRepository::create(enable, std::nullopt, text, std::nullopt);
  }
  void add_window(std::int64_t subnet_id, json power_state, std::int64_t start, std::int64_t end) {
    json w = {{"id_ip", subnet_id},
              {"password", nullptr},
              {"power_state", std::move(power_state)},
              {"start_time", start},
              {"end_time", end}};
    ASSERT_TRUE(windows_.bulk_create({w}));
  }
  // A live record as the data collector would have saved it.
  void seed(const std::string& address, std::optional<bool> asleep) {
    miners::MinerDataModel r;
    r.ip = address;
    r.mac = "AA:BB:CC:00:14:" + address.substr(address.rfind('.') + 1);
    r.is_sleep = asleep;
    r.hashrate = asleep.value_or(false) ? 0 : 100e12;
    ASSERT_TRUE(run(store_.save_miner_data(r)));
  }
  // "job_type ip" of every queued job.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (auto& job : run(jobs_.get_all_jobs()))
      out.push_back(job["job_type"] + " " + job["miner_ip"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  void passes(int n, live::RedisMinersJobsHandler* jobs = nullptr) {
    SchedulerManagementCollector collector(settings_, logger_, store_, jobs ? *jobs : jobs_,
                                           windows_);
    run(collector.run(n));
  }

  velkor::testing::RedisServer redis_;
  velkor::testing::ScopedEnv env_{redis_.env()};
  velkor::testing::TempDatabase database_;
  std::atomic<std::int64_t> now_{kT};
  asio::io_context io_;
  live::RedisMinersHandler store_{io_.get_executor(), redis_.host(), redis_.port()};
  live::RedisMinersJobsHandler jobs_{io_.get_executor(), redis_.host(), redis_.port()};
  std::ostringstream store_lines_;
  db::SchedulerManagementHandler windows_{store_lines_};
  SchedulerSettings settings_;
  std::shared_ptr<CapturedLines> captured_;
  log::Logger logger_{"CollectorScheduler"};
};

TEST_F(SchedulerCollector, ASleepWindowActsFromTheSecondAfterItsStartUntilItsEnd) {
  std::int64_t range = subnet("127.0.14.0/30");
  add_window(range, 0, kT, kT + 10);
  seed(ip(1), false);
  seed(ip(2), true);
  seed(ip(3), std::nullopt);  // no flag: awake
  const std::string started = "INFO Запускаем обработку 4 задач...";

  passes(1);
  EXPECT_EQ(captured_->count(started), 0u) << "open at its start second";
  EXPECT_TRUE(queued().empty());

  now_ = kT + 1;
  passes(1);
  EXPECT_EQ(captured_->count(started), 1u) << ::testing::PrintToString(captured_->lines());
  // .0 has no miner and .2 sleeps already.
  EXPECT_EQ(queued(), (std::vector<std::string>{"sleep " + ip(1), "sleep " + ip(3)}));
  EXPECT_EQ(captured_->starting_with("INFO 127.0.14."),
            (std::vector<std::string>{"INFO " + ip(1) + ": Отправлена команда на перевод в сон",
                                      "INFO " + ip(3) + ": Отправлена команда на перевод в сон"}));

  // The window closes while its pass runs: every task checks it again.
  captured_->clear();
  now_ = kT + 9;
  captured_->on_line = [this, started](const std::string& line) {
    if (line == started) now_ = kT + 10;
  };
  passes(1);
  captured_->on_line = nullptr;
  const std::int64_t id = windows_.get().at(0)["id"];
  for (int n = 0; n <= 3; ++n)
    EXPECT_EQ(captured_->count("DEBUG " + ip(n) + " (job " + std::to_string(id) +
                               "): вне интервала, пропускаем"),
              1u);

  captured_->clear();
  passes(1);  // at its end second
  EXPECT_EQ(captured_->count(started), 0u);
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(SchedulerCollector, AWorkWindowAsksAgainEveryPassWhileTheResumeIsPending) {
  add_window(subnet("127.0.14.0/30"), 1, kT - 60, kT + 60);
  seed(ip(1), true);
  seed(ip(2), false);
  const std::string asked = "INFO " + ip(1) + ": Отправлена команда на вывод из сна";

  passes(1);
  EXPECT_EQ(captured_->count(asked), 1u);
  std::vector<live::RedisMinersJobsHandler::Job> first = run(jobs_.get_all_jobs());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["job_type"], "resume");

  // Nobody runs the job: each pass says so again and queues nothing more.
  passes(2);
  EXPECT_EQ(captured_->count(asked), 3u);
  std::vector<live::RedisMinersJobsHandler::Job> still = run(jobs_.get_all_jobs());
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0]["job_id"], first[0]["job_id"]);
  EXPECT_TRUE(captured_->starting_with("INFO " + ip(2)).empty());
}

TEST_F(SchedulerCollector, WindowsOfUnusableSubnetsAreSkippedAndUnknownStatesReported) {
  seed(ip(5), false);
  seed(ip(9), false);
  add_window(subnet("127.0.14.4/30", false), 0, kT - 1, kT + 1);  // disabled
  add_window(subnet("not-a-network"), 0, kT - 1, kT + 1);
  add_window(subnet("127.0.0.0/8"), 0, kT - 1, kT + 1);  // too large to expand
  add_window(subnet(" 127.0.14.9 "), 2, kT - 1, kT + 1);
  add_window(subnet("127.0.14.10"), 2, kT - 1, kT + 1);  // no miner there

  passes(1);
  EXPECT_EQ(captured_->lines(),
            (std::vector<std::string>{
                "INFO Старт CollectorScheduler: max_tasks=20, ping_to=2s, data_to=15s, "
                "loop_int=0s, auto_reboot=False",
                "INFO Запускаем обработку 2 задач...",
                "ERROR " + ip(9) + ": неизвестное состояние power_state=2"}));
  EXPECT_TRUE(queued().empty());
}

TEST_F(SchedulerCollector, FailuresOfReadingAndQueuingAreLoggedPerAddress) {
  add_window(subnet(ip(1)), 0, kT - 1, kT + 100);
  add_window(subnet(ip(2)), 1, kT - 1, kT + 100);
  add_window(subnet(ip(3)), 0, kT - 1, kT + 100);
  seed(ip(1), false);
  seed(ip(2), true);
  {
    velkor::live::RedisClient raw(io_.get_executor(), redis_.host(), redis_.port());
    velkor::live::RedisClient::Command set = {"SET", "miner:" + ip(3), "not a record"};
    run(raw.command(set));
  }

  // Nothing listens where the queue is supposed to be.
  live::RedisMinersJobsHandler nowhere(io_.get_executor(), "127.0.0.1",
                                       velkor::testing::free_port());
  passes(1, &nowhere);
  auto lines = captured_->lines();
  EXPECT_EQ(
      captured_->starting_with("ERROR " + ip(1) + ": ошибка постановки задачи (sleep): ").size(),
      1u)
      << ::testing::PrintToString(lines);
  // The resume line is written before the attempt to queue.
  EXPECT_EQ(captured_->count("INFO " + ip(2) + ": Отправлена команда на вывод из сна"), 1u);
  EXPECT_EQ(
      captured_->starting_with("ERROR " + ip(2) + ": ошибка постановки задачи (resume): ").size(),
      1u);
  EXPECT_EQ(captured_->starting_with("ERROR " + ip(3) + ": ошибка при get_miner_data: ").size(),
            1u);
  EXPECT_TRUE(captured_->starting_with("INFO " + ip(1)).empty());
  for (int n : {1, 2}) {
    auto record = run(store_.get_miner_data(ip(n)));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, MinerStatus::ERROR) << ip(n);
  }

  // A Redis that stops answering: the read's time limit ends each task.
  captured_->clear();
  settings_.miner_data_retrieve_timeout_seconds = 1;
  redis_.pause();
  passes(1);
  redis_.resume();
  for (int n : {1, 2, 3})
    EXPECT_EQ(captured_->count("ERROR " + ip(n) + ": таймаут при получении данных майнера"), 1u)
        << ::testing::PrintToString(captured_->lines());
}

TEST_F(SchedulerCollector, ADisabledProcessSaysSoAndDoesNothing) {
  add_window(subnet(ip(1)), 0, kT - 1, kT + 1);
  seed(ip(1), false);
  settings_.enabled = false;
  passes(5);
  EXPECT_EQ(captured_->lines(),
            (std::vector<std::string>{
                "WARNING CollectorScheduler выключен настройкой SCHEDULER_ENABLED — завершаюсь."}));
  EXPECT_TRUE(queued().empty());
}

// ---------------------------------------------------------------------------
// The process entry, as the supervisor starts it

class SchedulerProcess : public ::testing::Test {
 protected:
  std::unique_ptr<velkor::testing::Process> start() {
    std::map<std::string, std::string> env = redis_.env();
    env["VELKOR_PROCESS"] = "SchedulerManagementCollector";
    env["VELKOR_ROOT"] = database_.root().str();
    env["PORT"] = std::to_string(velkor::testing::free_port());  // no log relay listens
    return std::make_unique<velkor::testing::Process>(VELKOR_AGENT_PATH, env, output_.path());
  }
  std::filesystem::path log_file() const {
    return velkor::testing::todays_log(database_.root().path());
  }

  velkor::testing::RedisServer redis_;
  velkor::testing::TempDatabase database_;
  velkor::testing::TempDir output_;
};

TEST_F(SchedulerProcess, EndsWithStatusZeroOnInterruptOrWhenDisabledAndOneOnACriticalFailure) {
  using settings::ConfigKey;
  using settings::SettingsRepository;
  const std::string name = "[SchedulerManagementCollector]: ";
  {
    auto process = start();
    ASSERT_TRUE(velkor::testing::wait_for_text(
        log_file(), "[INFO] " + name +
                        "Старт CollectorScheduler: max_tasks=20, ping_to=2s, data_to=15s, "
                        "loop_int=5s, auto_reboot=False"))
        << process->err();
    process->signal(SIGINT);
    EXPECT_EQ(process->wait(30s), 0);
    EXPECT_TRUE(velkor::testing::wait_for_text(
        log_file(), "[INFO] " + name + "CollectorScheduler остановлен пользователем", 5s));
  }
  {
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::SCHEDULER_ENABLED, false));
    auto process = start();
    EXPECT_EQ(process->wait(30s), 0);
    EXPECT_TRUE(velkor::testing::wait_for_text(
        log_file(),
        "[WARNING] " + name +
            "CollectorScheduler выключен настройкой SCHEDULER_ENABLED — завершаюсь.",
        5s));
  }
  {
    db::execute("UPDATE settings SET value_bool = NULL WHERE key = 'module_scheduler_enabled'");
    auto process = start();
    EXPECT_EQ(process->wait(30s), 1);
    EXPECT_TRUE(velkor::testing::wait_for_text(
        log_file(),
        "[ERROR] " + name +
            "CollectorScheduler критически упал: Для `module_scheduler_enabled` ожидался `bool`",
        5s))
        << velkor::testing::read_file(log_file());
  }
}

// ---------------------------------------------------------------------------
// End to end: the built agent, Redis and the farm simulator

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      if (done()) return true;
    } catch (const std::exception&) {
      // not up yet
    }
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

TEST(SchedulerEndToEnd, WindowsPutAFarmRangeToSleepAndWakeItThroughTheExecutor) {
  using velkor::testing::http_request;
  constexpr int kMiners = 10;  // in a /28: six addresses without a miner
  velkor::testing::RedisServer redis;
  velkor::testing::FarmSimOptions farm;
  farm.count = kMiners;
  farm.first = ip(1);
  farm.mix = "stock,vnish,braiins,luxos";  // the makes that take sleep commands
  farm.extra_args = {"--sleep-delay-ms", "300"};
  velkor::testing::FarmSim sim(farm);

  // The database is prepared before the agent starts: its processes read
  // their settings once, at their start.
  velkor::testing::TempDatabase database;
  using settings::ConfigKey;
  ASSERT_TRUE(settings::SettingsRepository::set(ConfigKey::SCHEDULER_MAIN_LOOP_INTERVAL_SECONDS,
                                                std::int64_t{1}));
  const std::int64_t range =
      db::SubnetworksRepository::create(true, "farm", "127.0.14.0/28", std::nullopt);
  // The first eight addresses again, switched off.
  const std::int64_t disabled =
      db::SubnetworksRepository::create(false, "off", "127.0.14.0/29", std::nullopt);

  std::uint16_t port = velkor::testing::free_port();
  velkor::testing::Process agent(VELKOR_AGENT_PATH,
                                 {{"PORT", std::to_string(port)},
                                  {"VELKOR_ROOT", database.root().str()},
                                  {"VELKOR_REDIS_HOST", "127.0.0.1"},
                                  {"VELKOR_REDIS_PORT", std::to_string(redis.port())},
                                  {"VELKOR_UI_DIR", "<unset>"}},
                                 database.root().path());
  auto get = [&](const std::string& target) { return http_request(port, http::verb::get, target); };
  auto schedule = [&](const json& windows) {
    return http_request(port, http::verb::post, "/api/scheduler", windows.dump(),
                        "application/json");
  };
  auto log_text = [&] {
    return velkor::testing::read_file(velkor::testing::todays_log(database.root().path()));
  };
  auto all_miners = [&](bool sleeping) {
    for (int n = 1; n <= kMiners; ++n)
      if (sim.miner(ip(n))["sleeping"].get<bool>() != sleeping) return false;
    return true;
  };
  ASSERT_TRUE(eventually([&] { return get("/api/miners").json()["total"] == kMiners; }, 120s))
      << agent.err();

  const std::int64_t now = std::time(nullptr);
  auto open_window = [&](std::int64_t subnet, int power_state) {
    return json{{"id_ip_addr", subnet},
                {"power_state", power_state},
                {"start_time", now - 60},
                {"end_time", now + 3600}};
  };
  const std::string pass_of_range =
      "[SchedulerManagementCollector]: Запускаем обработку 16 задач...";

  // The switched-off range's sleep window does nothing; the work window over
  // the whole range (all awake) marks each pass, and counts only its 16
  // addresses.
  auto posted = schedule(json::array({open_window(disabled, 0), open_window(range, 1)}));
  ASSERT_EQ(posted.status, 201u) << posted.body;
  ASSERT_TRUE(eventually([&] { return occurrences(log_text(), pass_of_range) >= 3; }, 60s))
      << log_text();
  EXPECT_TRUE(all_miners(false));
  EXPECT_EQ(log_text().find("Отправлена команда"), std::string::npos);

  // Sleep over the range: every miner goes to sleep through the executor;
  // the addresses without a miner get no job.
  ASSERT_EQ(schedule(json::array({open_window(range, 0)})).status, 201u);
  EXPECT_TRUE(eventually([&] { return all_miners(true); }, 90s)) << sim.miners().dump();
  std::string text = log_text();
  for (int n = 1; n <= kMiners; ++n)
    EXPECT_NE(text.find(ip(n) + ": Отправлена команда на перевод в сон"), std::string::npos)
        << ip(n);
  for (int n : {0, 11, 12, 13, 14, 15})
    EXPECT_EQ(text.find(ip(n) + ": Отправлена команда"), std::string::npos) << ip(n);

  // Work: once their records show them asleep, they are woken.
  ASSERT_EQ(schedule(json::array({open_window(range, 1)})).status, 201u);
  EXPECT_TRUE(eventually([&] { return all_miners(false); }, 120s)) << sim.miners().dump();
  text = log_text();
  for (int n = 1; n <= kMiners; ++n)
    EXPECT_NE(text.find(ip(n) + ": Отправлена команда на вывод из сна"), std::string::npos)
        << ip(n);

  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait(30s));
}

}  // namespace
}  // namespace velkor::workers
