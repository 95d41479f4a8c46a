// The miners analyzer against a real redis-server: per-miner analysis as a
// table of record sequences with the notifications each step must queue, the
// remembered state's keys, a notification that cannot be queued, and the
// cycle of the collector with its summary line, the ignored list (read once
// per cycle, empty when unreadable), a miner whose analysis fails and the
// disabled switch.
#include "workers/miners_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "db/notification_ignored_ips_repository.h"
#include "miners/health.h"
#include "support/captured_lines.h"
#include "support/database.h"
#include "support/redis_server.h"
#include "support/run_sync.h"

namespace velkor::workers {
namespace {

using namespace std::chrono_literals;
using miners::ErrorCode;
using miners::ErrorData;
using miners::MinerDataModel;
using miners::MinerStatus;
using velkor::testing::RedisServer;
using velkor::testing::run_sync;

// The expected texts and Redis keys below spell this address out, so changing it means changing
// them as well.
constexpr const char* kIp = "10.0.0.7";

using velkor::testing::CapturedLines;

// Takes message and severity from the health module's own tables, so these records carry what a
// real finding with that code would, and line_of can predict the notification.
ErrorData coded(ErrorCode code) {
  return miners::to_error_data({code, miners::error_message(code), miners::error_severity(code)});
}

// Has no code, so the analyzer must fall back on the message, both in the text and as the key it
// remembers. The severity is "error", not a warning.
ErrorData uncoded(const std::string& message) {
  return ErrorData{message, std::nullopt, "error"};
}

// For HASHRATE_ZERO this gives the health module's message followed by " (код HASHRATE_ZERO)".
std::string line_of(ErrorCode code) {
  return std::string(miners::error_message(code)) + " (код " + miners::code_value(code) + ")";
}

// An offline record gets no uptime whatever the caller passes. The default of 86400 s is one day,
// far above the ten minutes that the uptime rule in these tests asks for.
MinerDataModel record(std::optional<MinerStatus> status, std::vector<ErrorData> errors = {},
                      std::optional<std::int64_t> uptime = 86400, const std::string& ip = kIp) {
  MinerDataModel r;
  r.ip = ip;
  r.status = status;
  r.errors = std::move(errors);
  if (status != MinerStatus::OFFLINE) r.uptime = uptime;
  return r;
}

MinerDataModel offline() {
  return record(MinerStatus::OFFLINE);
}

using Queued = std::vector<std::pair<std::string, std::string>>;  // title, text

// Each test starts its own Redis server, so nothing remembered or queued leaks between tests. The
// members' order matters: the server and the io_context come before the clients that use them, and
// so are destroyed after them.
class AnalyzerTest : public ::testing::Test {
 protected:
  AnalyzerTest() { logger_.set_handlers({captured_}); }

  template <class T>
  T run(awaitable<T> task) {
    return run_sync(io_, std::move(task));
  }
  live::Reply redis(live::RedisClient::Command command, int db = 0) {
    live::RedisClient& client = db == 0 ? raw0_ : raw2_;
    return run(client.command(std::move(command)));
  }
  // The notifications queued since the last call, taken out of the queue.
  Queued take_queued() {
    // Each notification is removed by its id once copied, so the next call returns only what was
    // queued since. The order is the one the queue hands back, and tests compare it.
    Queued out;
    for (const auto& n : run(queue_.get_all_notifications())) {
      out.emplace_back(n.at("title"), n.at("text"));
      run(queue_.remove_notification(n.at("notification_id")));
    }
    return out;
  }
  std::set<std::string> members(const std::string& key) {
    // A set, since SMEMBERS promises no order.
    std::set<std::string> out;
    const live::Reply reply = redis({"SMEMBERS", key});
    for (const auto& m : reply.as_array()) out.insert(m.as_string());
    return out;
  }

  RedisServer server_;
  asio::io_context io_;
  live::RedisClient raw0_{io_.get_executor(), server_.host(), server_.port(), 0};
  live::RedisClient raw2_{io_.get_executor(), server_.host(), server_.port(), 2};
  live::RedisNotificationsHandler queue_{io_.get_executor(), server_.host(), server_.port()};
  AnalyzerState state_{io_.get_executor(), server_.host(), server_.port()};
  std::shared_ptr<CapturedLines> captured_ = std::make_shared<CapturedLines>();
  log::Logger logger_{"MinersAnalyzer"};
};

// One moment in a miner's life: the record the analyzer sees, the notifications it must queue for
// it and the counters it must return, with the rules in force and whether the address is on the
// ignored list.
struct Step {
  MinerDataModel record;
  Queued expected;
  AnalyzerCounters counters;  // those above zero
  NotificationRules rules{};
  bool ignored = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(AnalyzerTest, EachStepQueuesExactlyTheNewsOfThatMoment) {
  const std::string offline_title = "Изменился статус майнера";
  const std::string offline_text = "http://10.0.0.7: устройство недоступно";
  const std::string one = "Новая ошибка майнера";
  const std::string head = "http://10.0.0.7: ";
  const AnalyzerCounters quiet{{"processed", 1}};
  const AnalyzerCounters one_queued{{"processed", 1}, {"queued", 1}};
  const AnalyzerCounters went_offline{{"processed", 1}, {"queued", 1}, {"offline_evt", 1}};
  const AnalyzerCounters skipped{{"processed", 1}, {"skipped", 1}};
  const NotificationRules no_warnings{true, false, 0};
  // Ten minutes are 600 s: an uptime of 300 is skipped, while 660 and 720 are analysed.
  const NotificationRules ten_minutes{true, true, 10};
  const auto zero = coded(ErrorCode::HASHRATE_ZERO);
  const auto low = coded(ErrorCode::HASHRATE_LOW);
  const auto chips = coded(ErrorCode::CHIPS_MISSING);
  const auto fans = coded(ErrorCode::FANS_MISSING);
  const auto fan_text = uncoded("Fan 2 failed");

  // Every case begins with nothing remembered, and each step builds on what the ones before it
  // left behind. In the warnings case, for instance, the third step runs with default rules, yet
  // the low hashrate stays quiet because it was remembered while warnings were off. In the ignored
  // case the offline event is counted but nothing is queued.
  const std::vector<Case> cases{
      {"stable, then offline once, offline stays, back to stable",
       {{record(MinerStatus::STABLE), {}, quiet},
        {offline(), {{offline_title, offline_text}}, went_offline},
        {offline(), {}, quiet},
        {offline(), {}, quiet},
        {record(MinerStatus::STABLE), {}, quiet}}},
      {"first seen offline", {{offline(), {}, quiet}, {offline(), {}, quiet}}},
      {"a new error, kept, gone and back",
       {{record(MinerStatus::STABLE), {}, quiet},
        {record(MinerStatus::ERROR, {chips}),
         {{one, head + line_of(ErrorCode::CHIPS_MISSING)}},
         one_queued},
        {record(MinerStatus::ERROR, {chips}), {}, quiet},
        {record(MinerStatus::STABLE), {}, quiet},
        {record(MinerStatus::ERROR, {chips}),
         {{one, head + line_of(ErrorCode::CHIPS_MISSING)}},
         one_queued}}},
      {"warnings off: the error alone, the warning known for good",
       {{record(MinerStatus::ERROR, {zero, low}),
         {{one, head + line_of(ErrorCode::HASHRATE_ZERO)}},
         one_queued,
         no_warnings},
        {record(MinerStatus::ERROR, {zero, low}), {}, quiet, no_warnings},
        {record(MinerStatus::ERROR, {zero, low}), {}, quiet}}},
      {"short uptime: skipped, and its errors count as known later",
       {{record(MinerStatus::ERROR, {chips}, 300), {}, skipped, ten_minutes},
        {record(MinerStatus::ERROR, {chips}, 660), {}, quiet, ten_minutes},
        {record(MinerStatus::ERROR, {chips, fans}, 720),
         {{one, head + line_of(ErrorCode::FANS_MISSING)}},
         one_queued,
         ten_minutes}}},
      {"short uptime remembers the status: no offline news is lost or invented",
       {{record(MinerStatus::STABLE, {}, 100), {}, skipped, ten_minutes},
        {offline(), {{offline_title, offline_text}}, went_offline, ten_minutes}}},
      {"an error without a code ends with its message",
       {{record(MinerStatus::ERROR, {fan_text}),
         {{one, "http://10.0.0.7: Fan 2 failed"}},
         one_queued}}},
      {"several new errors in one message, known ones left out",
       {{record(MinerStatus::ERROR, {chips}),
         {{one, head + line_of(ErrorCode::CHIPS_MISSING)}},
         one_queued},
        {record(MinerStatus::ERROR, {zero, chips, fan_text, fans}),
         {{"Новые ошибки майнера", "http://10.0.0.7: обнаружены новые ошибки:\n- " +
                                       line_of(ErrorCode::HASHRATE_ZERO) + "\n- Fan 2 failed\n- " +
                                       line_of(ErrorCode::FANS_MISSING)}},
         one_queued}}},
      {"offline and new errors at once give two notifications",
       {{record(MinerStatus::STABLE), {}, quiet},
        {[&] {
           // The helper for offline records takes no errors, so one is added here. The step
           // expects two separate notifications, the status first, and a count of 2.
           auto r = offline();
           r.errors = {zero};
           return r;
         }(),
         {{offline_title, offline_text}, {one, head + line_of(ErrorCode::HASHRATE_ZERO)}},
         {{"processed", 1}, {"queued", 2}, {"offline_evt", 1}}}}},
      {"ignored: analysed and remembered, never notified, nothing old after removal",
       {{record(MinerStatus::STABLE), {}, quiet, {}, true},
        {offline(), {}, {{"processed", 1}, {"offline_evt", 1}}, {}, true},
        {record(MinerStatus::ERROR, {chips}), {}, quiet, {}, true},
        {record(MinerStatus::ERROR, {chips}), {}, quiet},
        {record(MinerStatus::STABLE), {}, quiet},
        {record(MinerStatus::ERROR, {chips}),
         {{one, head + line_of(ErrorCode::CHIPS_MISSING)}},
         one_queued}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same address, so the remembered state and the queue have to be wiped in
    // between, or one case would answer for another.
    redis({"FLUSHALL"});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      // A new processor for every step: what carries over from step to step has to come from the
      // state in Redis, not from this object.
      AnalyzerProcessor processor(state_, queue_, step.rules, logger_);
      // The list is never empty, so even a step that is not ignored runs against a list that names
      // some other address.
      auto ignored = std::make_shared<const IgnoredIps>(step.ignored ? IgnoredIps{kIp, "10.0.0.99"}
                                                                     : IgnoredIps{"10.0.0.99"});
      AnalyzerCounters counters = run(processor.process(kIp, step.record, ignored));
      // Counters at zero are dropped, so a step lists only those it expects to move; an unexpected
      // one above zero still fails the comparison.
      std::erase_if(counters, [](const auto& entry) { return entry.second == 0; });
      EXPECT_EQ(counters, step.counters);
      EXPECT_EQ(take_queued(), step.expected);
    }
  }
}

TEST_F(AnalyzerTest, RemembersStatusAndErrorKeysWithTheirExpiry) {
  AnalyzerProcessor processor(state_, queue_, {}, logger_);
  auto r = record(MinerStatus::ERROR, {coded(ErrorCode::HASHRATE_ZERO), uncoded("Fan 2 failed")});
  run(processor.process(kIp, r));

  EXPECT_EQ(redis({"GET", "miner_state:10.0.0.7:last_status"}).as_string(), "error");
  EXPECT_EQ(members("miner_state:10.0.0.7:active_error_keys"),
            (std::set<std::string>{"HASHRATE_ZERO", "Fan 2 failed"}));
  for (const char* key :
       {"miner_state:10.0.0.7:last_status", "miner_state:10.0.0.7:active_error_keys"}) {
    const long long ttl = redis({"TTL", key}).as_int();
    // The keys live 3900 s. The lower bound leaves 10 s for the time that passes between writing
    // and asking.
    EXPECT_GT(ttl, 3890) << key;
    EXPECT_LE(ttl, 3900) << key;
  }
  EXPECT_TRUE(captured_->has("INFO [queue] 10.0.0.7: поставлено уведомление на 2 ошибок"));

  // Errors gone: the set goes; a record without status leaves the status.
  auto bare = record(std::nullopt);
  // No status and no errors in this record: the error set is deleted outright, while the last
  // known status survives, as a missing status tells nothing new.
  run(processor.process(kIp, bare));
  EXPECT_EQ(redis({"EXISTS", "miner_state:10.0.0.7:active_error_keys"}).as_int(), 0);
  EXPECT_EQ(run(state_.get_last_status(kIp)), std::optional<std::string>("error"));

  // A stored text that names no status reads as none, and is replaced.
  redis({"SET", "miner_state:10.0.0.7:last_status", "bogus"});
  // swap_last_status returns the previous status and stores the new one. The unreadable text
  // counts as none, but the write still happens, which the next swap proves by returning OFFLINE.
  EXPECT_EQ(run(state_.swap_last_status(kIp, MinerStatus::OFFLINE)), std::nullopt);
  EXPECT_EQ(run(state_.swap_last_status(kIp, MinerStatus::STABLE)), MinerStatus::OFFLINE);
  // One notification in all: the two errors of the first record share a single message, and
  // nothing after it was news.
  EXPECT_TRUE(take_queued().size() == 1);
}

TEST_F(AnalyzerTest, ANotificationThatCannotBeQueuedIsLoggedAndLost) {
  // Nothing listens on that port: every add fails.
  live::RedisNotificationsHandler dead(io_.get_executor(), "127.0.0.1", 1);
  AnalyzerProcessor processor(state_, dead, {}, logger_);
  run(processor.process(kIp, record(MinerStatus::STABLE)));
  // Stable first, then offline with an error, so that both kinds of notification are attempted and
  // each has its own log line to check.
  auto counters = run(processor.process(kIp, [] {
    auto r = offline();
    r.errors = {coded(ErrorCode::CHIPS_MISSING)};
    return r;
  }()));
  // The event is counted although nothing was queued: offline_evt counts the change of status,
  // queued only what the queue accepted.
  EXPECT_EQ(counters.at("queued"), 0);
  EXPECT_EQ(counters.at("offline_evt"), 1);
  EXPECT_TRUE(captured_->has_prefix(
      "ERROR [queue] 10.0.0.7: ошибка постановки OFFLINE: Ошибка при добавлении уведомления: "));
  EXPECT_TRUE(
      captured_->has_prefix("ERROR [queue] 10.0.0.7: ошибка постановки уведомления: "
                            "Ошибка при добавлении уведомления: "));
  // The error is remembered even though its notification failed, so the next analysis would treat
  // it as known and not try again.
  EXPECT_EQ(members("miner_state:10.0.0.7:active_error_keys"),
            std::set<std::string>{"CHIPS_MISSING"});
}

// ---------------------------------------------------------------- the collector

// The collector on an event loop of its own, as in its process.
class RunningAnalyzer {
 public:
  // The coroutine is spawned before the thread starts, because io_context::run returns at once
  // when it finds no work. The collector then runs only on that thread.
  RunningAnalyzer(const RedisServer& redis, AnalyzerSettings settings, log::Logger& logger) {
    collector_ = std::make_unique<MinersAnalyzerCollector>(io_.get_executor(), settings, logger,
                                                           redis.host(), redis.port());
    asio::co_spawn(io_, collector_->run(), [this](std::exception_ptr e) {
      failure_ = e;
      finished_ = true;
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningAnalyzer() {
    // Stopping is posted to the loop, so the collector is touched only from its own thread. The
    // join then waits until the loop has run out of work, which is why checks placed after the
    // object's scope see the complete log. If the collector has already ended, the posted call is
    // never run and the join returns at once.
    asio::post(io_, [this] { collector_->stop(); });
    thread_.join();
  }
  bool finished() const { return finished_; }

 private:
  asio::io_context io_;
  std::unique_ptr<MinersAnalyzerCollector> collector_;
  std::exception_ptr failure_;
  // Set on the loop's thread and polled from the test's thread, hence atomic.
  std::atomic<bool> finished_ = false;
  std::thread thread_;
};

class AnalyzerCollectorTest : public AnalyzerTest {
 protected:
  void put(const MinerDataModel& r) { put_all({r}); }
  // In one transaction: a cycle sees all of them or none.
  void put_all(const std::vector<MinerDataModel>& records) {
    std::vector<live::RedisClient::Command> commands{{"MULTI"}};
    for (const auto& r : records)
      commands.push_back({"SET", "miner:" + r.ip, miners::serialize_miner_data(r), "EX", "3600"});
    commands.push_back({"EXEC"});
    run(raw0_.pipeline(std::move(commands)));
  }
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The collector writes one such line at the end of each cycle, so their number counts the
  // finished cycles.
  std::size_t summaries() const { return captured_->count_prefix("INFO Цикл завершен: "); }
  // Waits for `n` more cycles to end.
  void cycles(std::size_t n) {
    // A cycle already under way counts as the first of the n. After a change in Redis it may have
    // read the old data, so waiting for 2 guarantees one cycle that began after the change.
    const std::size_t seen = summaries();
    ASSERT_TRUE(eventually([&] { return summaries() >= seen + n; }));
  }

  static AnalyzerSettings fast(int workers) {
    AnalyzerSettings s;
    s.max_tasks = workers;
    s.delay = 0.02;
    return s;
  }
};

TEST_F(AnalyzerCollectorTest, EmptyStoreGivesAZeroSummaryEveryCycle) {
  velkor::testing::TempDatabase database;
  {
    RunningAnalyzer analyzer(server_, fast(3), logger_);
    cycles(2);
  }
  EXPECT_TRUE(captured_->has("INFO Старт анализатора майнеров, воркеров: 3"));
  EXPECT_TRUE(captured_->has(
      "INFO Цикл завершен: майнеров=0; errors=0, offline_evt=0, processed=0, queued=0, skipped=0"));
  // Valid only after the scope above has closed: the destructor has joined the thread by then, so
  // no later line can follow.
  EXPECT_EQ(captured_->lines().back(), "INFO Анализатор: воркеры остановлены");
}

TEST_F(AnalyzerCollectorTest, DisabledSwitchLogsItsLineAndTouchesNoRedis) {
  // Redis counts every connection it has ever accepted. The number is read from the INFO text,
  // where stoll stops at the end of the line.
  auto connections = [&] {
    const std::string info = redis({"INFO", "stats"}).as_string();
    const auto at = info.find("total_connections_received:");
    return std::stoll(info.substr(at + std::string("total_connections_received:").size()));
  };
  // This first call opens the test's own connection, which the reply already includes. The second
  // call reuses it, so any increase would come from the collector.
  const long long before = connections();
  AnalyzerSettings settings = fast(2);
  settings.enabled = false;
  {
    RunningAnalyzer analyzer(server_, settings, logger_);
    // The collector must end by itself here; nobody has asked it to stop yet.
    ASSERT_TRUE(eventually([&] { return analyzer.finished(); }));
  }
  EXPECT_EQ(
      captured_->lines(),
      std::vector<std::string>{"INFO Анализатор выключен настройкой MODULE_MINERS_DATA_ENABLED"});
  EXPECT_EQ(connections(), before);
  EXPECT_EQ(redis({"DBSIZE"}).as_int(), 0);
}

TEST_F(AnalyzerCollectorTest, CyclesNotifyOnceHonourTheIgnoredListAndCountFailures) {
  velkor::testing::TempDatabase database;
  const std::string ignored = "10.0.1.2";
  const std::int64_t entry = db::NotificationIgnoredIPsRepository::create(ignored);
  db::NotificationIgnoredIPsRepository::create("10.0.1.3", false);  // not in force

  // More miners than the queue holds (4 × one worker).
  for (int i = 10; i < 20; ++i)
    put(record(MinerStatus::STABLE, {}, 86400, "10.0.1." + std::to_string(i)));
  put(record(MinerStatus::STABLE, {}, 86400, "10.0.1.1"));
  put(record(MinerStatus::ERROR, {coded(ErrorCode::CHIPS_MISSING)}, 86400, ignored));
  put(record(MinerStatus::ERROR, {coded(ErrorCode::CHIPS_MISSING)}, 86400, "10.0.1.3"));
  // A state key of the wrong kind: this miner's analysis fails every cycle.
  put(record(MinerStatus::STABLE, {}, 86400, "10.0.1.4"));
  // A set stored where the analyzer expects a plain string makes Redis answer with a type error,
  // so this miner counts under errors and the other 13 under processed.
  redis({"SADD", "miner_state:10.0.1.4:last_status", "x"});

  RunningAnalyzer analyzer(server_, fast(1), logger_);
  cycles(2);
  EXPECT_TRUE(captured_->has(
      "INFO Цикл завершен: майнеров=14; errors=1, offline_evt=0, processed=13, queued=1, "
      "skipped=0"));
  EXPECT_TRUE(captured_->has_prefix("ERROR [analyzer-worker#0] exception on 10.0.1.4"));
  EXPECT_TRUE(captured_->has(
      "INFO Цикл завершен: майнеров=14; errors=1, offline_evt=0, processed=13, queued=0, "
      "skipped=0"));

  // Both go offline in one transaction, so one cycle has to report offline_evt=2 with queued=1.
  // Stored one by one, they could fall into two cycles and the line would never appear.
  put_all({record(MinerStatus::OFFLINE, {}, std::nullopt, "10.0.1.1"),
           record(MinerStatus::OFFLINE, {}, std::nullopt, ignored)});
  cycles(3);
  EXPECT_TRUE(captured_->has(
      "INFO Цикл завершен: майнеров=14; errors=1, offline_evt=2, processed=13, queued=1, "
      "skipped=0"));

  // Taking the address off the list brings no old news.
  ASSERT_TRUE(db::NotificationIgnoredIPsRepository::remove(entry));
  cycles(3);
  EXPECT_EQ(
      take_queued(),
      (Queued{{"Новая ошибка майнера", "http://10.0.1.3: " + line_of(ErrorCode::CHIPS_MISSING)},
              {"Изменился статус майнера", "http://10.0.1.1: устройство недоступно"}}));

  // From now on it is notified like any other.
  put(record(MinerStatus::STABLE, {}, 86400, ignored));
  // The cycles between the two records are needed: the analyzer must remember the miner as stable
  // first, since a change from offline to offline is no news.
  cycles(2);
  put(record(MinerStatus::OFFLINE, {}, std::nullopt, ignored));
  cycles(2);
  EXPECT_EQ(take_queued(),
            (Queued{{"Изменился статус майнера", "http://10.0.1.2: устройство недоступно"}}));
}

TEST_F(AnalyzerCollectorTest, UnreadableIgnoredListCountsAsEmptyForTheCycle) {
  velkor::testing::TempDatabase database(false);  // no tables: every read fails
  put(record(MinerStatus::ERROR, {coded(ErrorCode::CHIPS_MISSING)}, 86400, "10.0.1.2"));
  {
    RunningAnalyzer analyzer(server_, fast(2), logger_);
    // One cycle is enough, as the record was stored before the collector started and its error is
    // new in the very first pass.
    cycles(1);
  }
  EXPECT_TRUE(captured_->has_prefix(
      "ERROR Не удалось прочитать список игнорируемых адресов, в этом цикле он пуст: "));
  // The address would have to be known as ignored to be held back, so with an unreadable list its
  // notification goes out.
  EXPECT_EQ(
      take_queued(),
      (Queued{{"Новая ошибка майнера", "http://10.0.1.2: " + line_of(ErrorCode::CHIPS_MISSING)}}));
}

}  // namespace
}  // namespace velkor::workers
