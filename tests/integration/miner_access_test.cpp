// The access layer against the farm simulator: detection of every make, a
// full read of each, the commands as the simulated miner sees them, the
// password, time limits, broken replies, and the velkor-miner tool.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "http/api/miners_view.h"
#include "miners/access.h"
#include "miners/drivers/avalon.h"
#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/whatsminer.h"
#include "miners/health.h"
#include "support/farm_sim.h"
#include "support/process.h"
#include "support/run_sync.h"

namespace velkor::miners {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FarmSim;

// Given both to the simulators at start and to the clients built by the helpers, so a test that
// wants a refusal has to pass another password, or none, on purpose.
constexpr const char* kPassword = "s3cret";

// Ten miners, two of each make, the stock pair being an S19j Pro and an S9:
// .1 stock S19, .2 VNish, .3 Braiins, .4 LuxOS, .5 Whatsminer, .6 stock S9,
// then the same five makes again.
std::string ip(int n) {
  return "127.0.5." + std::to_string(n);
}

// Polls every 100 ms. The condition is tested before the clock, so it runs at least once even with
// a zero limit, and the limit can be overrun by one sleep plus the time the condition itself
// takes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// One simulator serves the whole suite while each test gets its own io_context. State set on a
// unit therefore outlives the test that set it: tests put back what they change, and the
// disruptive ones keep to units of their own (.7 to .10). Reboot counts are compared as absolute
// numbers, so a new test must not reboot .1 to .6.
class MinerAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    velkor::testing::FarmSimOptions options;
    options.count = 10;
    options.first = ip(1);
    options.password = kPassword;
    options.extra_args = {"--sleep-delay-ms",  "300", "--reboot-ms", "1500",
                          "--outlier-percent", "0"};
    sim_ = new FarmSim(options);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  template <class T>
  T run(awaitable<T> task, std::chrono::milliseconds bound = 60s) {
    // Drives one coroutine to its end on this test's io_context. An exception thrown inside the
    // coroutine comes out of this call, which failure_of depends on.
    return velkor::testing::run_sync(io_, std::move(task), bound);
  }

  static MinerDevice device(const std::string& address,
                            std::optional<std::string> password = kPassword) {
    // Leaving the second argument out gives the farm's password; passing std::nullopt explicitly
    // gives a device with no password at all. The two cases are tested apart.
    return MinerDevice(address, std::move(password), CommandWaits{1500ms, 100ms});
  }

  // The failure text of a coroutine that must fail with E.
  template <class E, class T>
  std::string failure_of(awaitable<T> task) {
    // The handler for E has to come before the one for std::exception, which would otherwise take
    // it. A failure of another kind is reported but its text is still returned, so the caller's
    // comparison runs and shows it; a task that succeeds is reported and yields an empty string.
    try {
      run(std::move(task));
    } catch (const E& e) {
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected failure kind: " << e.what();
      return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  static FarmSim* sim_;
  asio::io_context io_;
};

FarmSim* MinerAccess::sim_ = nullptr;

TEST_F(MinerAccess, DetectsEveryMakeAndReadsACompleteHealthyRecord) {
  // Units 1 to 6 cover each make and firmware of the farm once; 7 to 10 only repeat them.
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(ip(n));
    // This snapshot is taken before the read, so live figures such as the hashrate can have moved
    // by the time the record exists; they are compared with a tolerance, identity fields exactly.
    json simulated = sim_->miner(ip(n));
    AccessOptions options;
    options.web_password = kPassword;
    auto handle = run(detect_miner(ip(n), options));
    // ASSERT rather than EXPECT, because the handle is dereferenced on the next line.
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->make(), simulated["make"]);
    EXPECT_EQ(handle->firmware(), simulated["firmware"]);

    MinerDataModel record = run(device(ip(n)).get_data(5s, 1, 100ms));
    EXPECT_EQ(record.ip, ip(n));
    ASSERT_TRUE(record.mac);
    // Both sides go through normalize_mac, so a difference in notation between the simulator and
    // the record does not count as a mismatch.
    EXPECT_EQ(*normalize_mac(*record.mac), *normalize_mac(simulated["mac"].get<std::string>()));
    EXPECT_EQ(record.device_info.make, simulated["make"].get<std::string>());
    EXPECT_EQ(record.device_info.algo, "SHA256");
    EXPECT_TRUE(record.fw_ver);
    EXPECT_EQ(record.hashboards.size(), 3u);
    EXPECT_FALSE(record.fans.empty());
    EXPECT_EQ(record.pools.size(), 3u);
    ASSERT_TRUE(record.hashrate);
    // The band is 5 % either way: a simulated 100 accepts 95 to 105.
    EXPECT_NEAR(*record.hashrate, simulated["hashrate"].get<double>(),
                0.05 * simulated["hashrate"].get<double>());
    EXPECT_TRUE(record.expected_hashrate);
    EXPECT_EQ(record.is_sleep, false);
    EXPECT_EQ(record.status, MinerStatus::STABLE);
    // The streamed part is evaluated only when the expectation fails, that is when there is at
    // least one error, so index 0 exists there.
    EXPECT_TRUE(record.errors.empty()) << record.errors[0].error_message;

    MinerStatusAnalyzer rules(record);
    // Runs the health rules a second time over the finished record; they must agree with the
    // status the read put into it. Here a failure does not imply a finding, so the message checks
    // for an empty list before indexing.
    EXPECT_EQ(rules.status(), MinerStatus::STABLE)
        << (rules.errors().empty() ? "" : rules.errors()[0].message);
    // A round trip through the stored form must lose nothing: the parsed text has to equal the
    // record field for field, as far as its operator== compares.
    EXPECT_EQ(deserialize_miner_data(serialize_miner_data(record)), record);
  }
}

// Every read asked twice at once (a second ask 1 ms after the first), the
// first good answer taken and the other cancelled, gives the record one ask
// of each gives: every make, its pages and its RPC.
TEST_F(MinerAccess, ReadsAskedTwiceGiveTheSameRecord) {
  AccessOptions hedged;
  hedged.hedge_after = 1ms;
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(ip(n));
    MinerDataModel once = run(device(ip(n)).get_data(5s, 1, 100ms));
    // Replies in 5-40 ms: each ask may be the one that answers first.
    sim_->set(ip(n), {{"latency_ms", json::array({5, 40})}});
    auto requests = [&] { return sim_->miner(ip(n))["requests"].get<std::int64_t>(); };
    // Detection, as a first visit makes it.
    AccessOptions detecting = hedged;
    detecting.web_password = kPassword;
    auto handle = run(detect_miner(ip(n), detecting));
    ASSERT_TRUE(handle);
    EXPECT_EQ(std::optional<std::string>(handle->make()), once.device_info.make);
    MinerDevice twice_device(ip(n), std::string(kPassword), CommandWaits{1500ms, 100ms}, hedged);
    std::int64_t asked_once = 0, asked_hedged = 0;
    for (int visit = 0; visit < 3; ++visit) {
      const std::int64_t before = requests();
      run(device(ip(n)).get_data(5s, 1, 100ms));
      const std::int64_t between = requests();
      asked_once += between - before;
      MinerDataModel twice = run(twice_device.get_data(5s, 1, 100ms));
      // The asks that lost are counted once the simulator gets to them (or
      // not, when they were closed first): counted over the three visits.
      wait_until([&] { return requests() - between > between - before; }, 2s);
      asked_hedged += requests() - between;
      EXPECT_EQ(twice.ip, once.ip);
      EXPECT_EQ(twice.mac, once.mac);
      EXPECT_EQ(twice.device_info.make, once.device_info.make);
      EXPECT_EQ(twice.device_info.model, once.device_info.model);
      EXPECT_EQ(twice.fw_ver, once.fw_ver);
      EXPECT_EQ(twice.hashboards.size(), once.hashboards.size());
      EXPECT_EQ(twice.fans.size(), once.fans.size());
      ASSERT_EQ(twice.pools.size(), once.pools.size());
      for (std::size_t i = 0; i < once.pools.size(); ++i) {
        EXPECT_EQ(twice.pools[i].url, once.pools[i].url);
        EXPECT_EQ(twice.pools[i].user, once.pools[i].user);
        EXPECT_EQ(twice.pools[i].active, once.pools[i].active);
      }
      EXPECT_EQ(twice.status, once.status);
      EXPECT_EQ(twice.errors, once.errors);
      EXPECT_EQ(twice.is_sleep, once.is_sleep);
    }
    // Some reads were asked twice.
    EXPECT_GT(asked_hedged, asked_once) << asked_once << " asks once, " << asked_hedged << " hedged";
    sim_->set(ip(n), {{"latency_ms", 0}});
  }
}

// The simulator's Antminer firmwares write the make in front of the model,
// as real ones do; the list joins make and model, so the record's model must
// not repeat the make.
TEST_F(MinerAccess, TheRecordCarriesTheModelAloneAndTheListNamesTheMakeOnce) {
  struct Case {
    int n;
    const char* firmware;
    const char* make;
    const char* model;
    const char* name;  // as the miners list shows it
  };
  // Units 1 to 4 share make and model and differ only in firmware, so each Antminer firmware has
  // to arrive at the same bare model by its own route.
  const Case cases[] = {
      {1, "Stock", "Antminer", "S19j Pro", "Antminer S19j Pro"},
      {2, "VNish", "Antminer", "S19j Pro", "Antminer S19j Pro"},
      {3, "Braiins OS", "Antminer", "S19j Pro", "Antminer S19j Pro"},
      {4, "LuxOS", "Antminer", "S19j Pro", "Antminer S19j Pro"},
      {5, "Stock", "Whatsminer", "M30S+", "Whatsminer M30S+"},
      {6, "Stock", "Antminer", "S9", "Antminer S9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ip(c.n));
    MinerDataModel record = run(device(ip(c.n)).get_data(5s, 1, 100ms));
    EXPECT_EQ(record.device_info.firmware, c.firmware);
    EXPECT_EQ(record.device_info.make, c.make);
    EXPECT_EQ(record.device_info.model, c.model);
    // With a model of "Antminer S19j Pro" the joined name would read "Antminer Antminer S19j Pro";
    // this is where a repeated make would show.
    EXPECT_EQ(api::transform_miner(record)["name"], c.name);
  }
}

TEST_F(MinerAccess, CommandsChangeTheSimulatedMinerAsOnARealOne) {
  // Stock S19, VNish, Braiins, LuxOS and stock S9, all at once.
  const std::vector<int> miners = {1, 2, 3, 4, 6};
  // Filled by five coroutines, yet without a lock: they all run on the one thread that calls
  // run_for, and each writes under its own key.
  std::map<int, std::vector<std::string>> seen;  // what the simulator showed after each step
  // The coroutine reaches its captures through the lambda object, so the lambda must be a named
  // local that outlives run_for; a temporary would leave the coroutines with dangling references
  // after their first suspension. The number n is a parameter and so lives in the coroutine's own
  // frame.
  auto script = [&](int n) -> awaitable<void> {
    MinerDevice d = device(ip(n));
    // The awaited command is an argument of this call, so it has finished before the body asks the
    // simulator. Each line thus shows the unit as it is once the command has reported its result.
    auto state = [&](const char* step, bool result) {
      json m = sim_->miner(ip(n));
      seen[n].push_back(std::string(step) + (result ? " ok" : " FALSE") +
                        " led=" + (m["led"].get<bool>() ? "on" : "off") +
                        " sleeping=" + (m["sleeping"].get<bool>() ? "yes" : "no") +
                        " reboots=" + std::to_string(m["reboots"].get<int>()));
    };
    state("led-on", co_await d.set_led_indicator_on());
    state("led-off", co_await d.set_led_indicator_off());
    state("sleep", co_await d.set_sleep());
    state("resume", co_await d.set_resume());
    state("reboot", co_await d.set_reboot());
  };
  // A coroutine's exception reaches only its completion handler. It is rethrown there to turn it
  // into a test failure that names the unit; the other units carry on.
  for (int n : miners)
    asio::co_spawn(io_, script(n), [n](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        ADD_FAILURE() << ip(n) << ": " << failure.what();
      }
    });
  // Returns as soon as all five scripts are done, or after 60 s. A script cut off by the limit
  // leaves a shorter list, which fails the comparison below.
  io_.run_for(60s);
  // The whole state is compared after every step, so a command with a side effect is caught too,
  // for example a sleep that also switches the LED on or a resume that reboots.
  const std::vector<std::string> expected = {
      "led-on ok led=on sleeping=no reboots=0",  "led-off ok led=off sleeping=no reboots=0",
      "sleep ok led=off sleeping=yes reboots=0", "resume ok led=off sleeping=no reboots=0",
      "reboot ok led=off sleeping=no reboots=1",
  };
  for (int n : miners) EXPECT_EQ(seen[n], expected) << ip(n);

  // Back from the reboot, the miner reads again with its uptime restarted.
  ASSERT_TRUE(wait_until([&] { return sim_->miner(ip(1))["online"].get<bool>(); }, 10s));
  // Five attempts with pauses of 500 ms, since the unit has only just come back. The fallback of
  // 9999 makes a missing uptime fail the check instead of passing as 0.
  MinerDataModel record = run(device(ip(1)).get_data(5s, 5, 500ms));
  EXPECT_LT(record.uptime.value_or(9999), 60);
}

// The simulated Whatsminer keeps its factory admin password; the farm's
// password is not it, so its commands fail in the wrapped texts, naming the
// cause, and nothing happens on the unit.
TEST_F(MinerAccess, WhatsminerCommandsWithAnotherAdminPasswordFailNamingTheCause) {
  MinerDevice d = device(ip(5));
  // Sleep fails as CommandFailure, while reboot and the LED fail as CommandRuntimeError, so each
  // call names the kind it expects.
  std::string sleep = failure_of<CommandFailure>(d.set_sleep());
  // Calling rfind with position 0 can match only at the very start, so a result of 0 means "begins
  // with this prefix".
  EXPECT_EQ(sleep.rfind("Ошибка перевода устройства в сон: ", 0), 0u) << sleep;
  EXPECT_NE(sleep.find(ip(5) + ": Whatsminer: " + kWhatsminerWrongPassword), std::string::npos)
      << sleep;
  std::string reboot = failure_of<CommandRuntimeError>(d.set_reboot());
  EXPECT_EQ(reboot.rfind("Ошибка при перезагрузке майнера: ", 0), 0u) << reboot;
  std::string led = failure_of<CommandRuntimeError>(d.set_led_indicator_off());
  EXPECT_EQ(led.rfind("Ошибка при выключении индикатора майнера: ", 0), 0u) << led;
  // The unit itself is asked at the end: after the refused sleep and reboot its counter is still 0
  // and it is awake.
  json unit = sim_->miner(ip(5));
  EXPECT_EQ(unit["reboots"], 0);
  EXPECT_FALSE(unit["sleeping"].get<bool>());
}

TEST_F(MinerAccess, AWrongPasswordFailsWithTheWrappedText) {
  for (int n : {1, 2}) {  // stock (Digest) and VNish (unlock)
    SCOPED_TRACE(ip(n));
    // The explicit empty optional matters: it reaches device() as "no password", where an omitted
    // argument would have meant the right one.
    for (std::optional<std::string> password :
         {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
      MinerDevice d = device(ip(n), password);
      std::string led = failure_of<CommandRuntimeError>(d.set_led_indicator_on());
      EXPECT_EQ(led.rfind("Ошибка при включении индикатора майнера: ", 0), 0u) << led;
      std::string read = failure_of<MinerDataError>(d.get_data(5s, 1, 0ms));
      EXPECT_EQ(read.rfind("Ошибка при опросе майнера после 1 попыток. Последняя ошибка: API "
                           "ошибка при получении данных: ",
                           0),
                0u)
          << read;
    }
    // Holds only if the LED was off beforehand; the command test above leaves it off through its
    // led-off step.
    EXPECT_FALSE(sim_->miner(ip(n))["led"].get<bool>());
  }
}

// VNish and Braiins OS hand out a token at a login; the next visit goes on
// with it, a miner that forgot it (here: powered off and on) is logged in to
// once more, and a token given for one password never serves another.
TEST_F(MinerAccess, AVisitGoesOnWithTheLastLoginUntilTheMinerForgetsIt) {
  for (int n : {7, 8}) {  // VNish, Braiins OS
    SCOPED_TRACE(ip(n));
    auto logins = [&] { return sim_->miner(ip(n))["logins"].get<std::int64_t>(); };
    auto read = [&] { return run(device(ip(n)).get_data(5s, 1, 0ms)); };
    MinerDataModel first = read();
    const std::int64_t after_first = logins();
    for (int visit = 0; visit < 3; ++visit) EXPECT_EQ(read().mac, first.mac);
    EXPECT_EQ(logins(), after_first);

    sim_->set(ip(n), {{"online", false}});
    sim_->set(ip(n), {{"online", true}});
    EXPECT_EQ(read().mac, first.mac);
    EXPECT_EQ(logins(), after_first + 1);
    read();
    EXPECT_EQ(logins(), after_first + 1);
  }
  // The kept token is not the wrong password's: that read is refused.
  std::string refused = failure_of<MinerDataError>(device(ip(7), "wrong").get_data(5s, 1, 0ms));
  EXPECT_NE(refused.find("VNish refused the password"), std::string::npos) << refused;
  EXPECT_NO_THROW(run(device(ip(7)).get_data(5s, 1, 0ms)));
}

TEST_F(MinerAccess, ASlowMinerHitsTheTimeLimit) {
  // The delay of 1500 ms lies above the limit of 1 s given to the read, so the single attempt must
  // end in the limit's text. It is reset right after the read, since the simulator is shared.
  sim_->set(ip(8), {{"latency_ms", 1500}});
  std::string text = failure_of<MinerDataError>(device(ip(8)).get_data(1s, 1, 0ms));
  sim_->set(ip(8), {{"latency_ms", 0}});
  EXPECT_EQ(text,
            "Ошибка при опросе майнера после 1 попыток. Последняя ошибка: Время ожидания ответа "
            "от майнера превысило 1 секунд");
}

TEST_F(MinerAccess, BrokenRepliesEndInMinerDataErrorAfterTheAttempts) {
  const std::string not_found = "Не удалось подключиться к майнеру по IP: " + ip(9);
  // Five different ways of breaking a reply have to end in one and the same text, the one for a
  // miner that cannot be reached.
  for (const char* fault : {"garbage", "truncated", "hang", "huge", "reset"}) {
    SCOPED_TRACE(fault);
    sim_->set(ip(9), {{"fault", fault}});
    AccessOptions quick;
    // Much shorter than the 1 s limit of an attempt, so that a hanging reply is given up by the
    // request itself. If the attempt's limit struck first, the text would be the one about the
    // waiting time, as in the slow miner test.
    quick.request_timeout = 300ms;
    MinerDevice d(ip(9), kPassword, CommandWaits{}, quick);
    auto started = std::chrono::steady_clock::now();
    std::string text = failure_of<MinerDataError>(d.get_data(1s, 2, 200ms));
    EXPECT_EQ(text, "Ошибка при опросе майнера после 2 попыток. Последняя ошибка: " + not_found);
    // One pause between the two attempts, none after the last.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  }
  // A null fault clears the last one. The read that follows has a single attempt and the default
  // access options, so it shows the unit is healthy again without retries covering for it.
  sim_->set(ip(9), {{"fault", nullptr}});
  EXPECT_NO_THROW(run(device(ip(9)).get_data(5s, 1, 0ms)));
}

TEST_F(MinerAccess, AMinerThatIsOffStillAnswersEchoButCannotBeRead) {
  sim_->set(ip(10), {{"online", false}});
  MinerDevice d = device(ip(10));
  EXPECT_TRUE(run(d.ping(1s, 1, 0ms)));
  // This failure arrives bare: the text is compared whole and carries no "Ошибка при перезагрузке
  // майнера" prefix, unlike a reboot that the miner refuses.
  EXPECT_EQ(failure_of<MinerNotFoundError>(d.set_reboot()),
            "Не удалось подключиться к майнеру по IP: " + ip(10));
  sim_->set(ip(10), {{"online", true}});
  // The same MinerDevice is used again, so an earlier failure to reach the miner must not stick to
  // the object.
  EXPECT_NO_THROW(run(d.get_data(5s, 1, 0ms)));
}

TEST_F(MinerAccess, FaultsReachTheRecordAndTheHealthRules) {
  auto has_board = [](const MinerDataModel& r, auto pred) {
    return std::any_of(r.hashboards.begin(), r.hashboards.end(), pred);
  };
  struct Case {
    int miner;
    const char* fault;
    // Looks at the record alone, before any health rule, so a failing row tells whether the
    // reading or the judgement is at fault.
    std::function<bool(const MinerDataModel&)> shows;
    // A null code means the findings are not checked for that row, as with the stopped fan, where
    // only the record is looked at.
    const char* code;  // what the health rules find, if anything
  };
  const Case cases[] = {
      {1, "zero_hashrate", [](const MinerDataModel& r) { return r.hashrate == 0.0; },
       "HASHRATE_ZERO"},
      // A board the miner lists as absent still counts as a board; its chips
      // are what the rules miss.
      {6, "missing_board",
       [&](const MinerDataModel& r) {
         return has_board(r, [](const HashboardData& b) { return b.missing; });
       },
       "CHIPS_MISSING"},
      {2, "missing_chips", [](const MinerDataModel& r) { return r.total_chips < r.expected_chips; },
       "CHIPS_MISSING"},
      // A stopped fan is still a fan in the list: the record shows it at 0.
      {3, "dead_fan",
       [](const MinerDataModel& r) {
         return std::any_of(r.fans.begin(), r.fans.end(),
                            [](const FanData& f) { return f.speed == 0; });
       },
       nullptr},
      {4, "no_pools", [](const MinerDataModel& r) { return r.pools.empty(); }, "POOLS_EMPTY"},
      {7, "no_mac", [](const MinerDataModel& r) { return !r.mac; }, "MAC_MISSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " on " + ip(c.miner));
    sim_->set(ip(c.miner), {{"fault", c.fault}});
    MinerDataModel record = run(device(ip(c.miner)).get_data(5s, 1, 0ms));
    // The fault is lifted before anything is judged; the record already holds the reading, so the
    // checks below do not need the unit to stay broken.
    sim_->set(ip(c.miner), {{"fault", nullptr}});
    EXPECT_TRUE(c.shows(record)) << serialize_miner_data(record);
    MinerStatusAnalyzer rules(record);
    // The returned status is not checked here. The call comes before errors(), as wherever this
    // file uses the analyzer.
    rules.status();
    std::vector<std::string> codes;
    // A finding without a code becomes "?", which matches no code in the table, so it cannot
    // satisfy a row by accident but still appears in the failure text.
    for (const auto& finding : rules.errors())
      codes.push_back(finding.code ? code_value(*finding.code) : "?");
    if (c.code) {
      EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end())
          << ::testing::PrintToString(codes);
    }
  }
}

TEST_F(MinerAccess, TheCommandLineToolReadsEveryMake) {
  velkor::testing::TempDir dir;
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(ip(n));
    velkor::testing::Process tool(VELKOR_MINER_PATH, {"--password", kPassword, ip(n), "read"}, {},
                                  dir.path());
    // Stops the test on a non-zero exit, because the output is parsed as JSON next and a parse
    // error would hide what the tool wrote to stderr.
    ASSERT_EQ(tool.wait(30s), 0) << tool.err();
    json record = json::parse(tool.out());
    EXPECT_EQ(record["ip"], ip(n));
    // The read command prints the status as a tagged object, whereas the scan's JSON further down
    // has the plain word "stable".
    EXPECT_EQ(record["status"], json({{"__enum__", "MinerStatus"}, {"value", "stable"}}));
    EXPECT_EQ(record["hashboards"].size(), 3u);
    EXPECT_TRUE(record["mac"].is_string());
    EXPECT_TRUE(record["device_info"]["model"].is_string());
    EXPECT_GT(record["hashrate"].get<double>(), 0);
  }
  // No simulated unit has this address. An unreachable miner ends in exit code 1; the scan refused
  // for its arguments below ends in 2.
  velkor::testing::Process offline(VELKOR_MINER_PATH, {"127.0.5.200", "read"}, {}, dir.path());
  EXPECT_EQ(offline.wait(30s), 1);
  EXPECT_NE(offline.err().find("Не удалось подключиться к майнеру по IP: 127.0.5.200"),
            std::string::npos)
      << offline.err();
}

// Some VNish builds answer `version` like stock firmware; only their
// `stats` tell. The read and the commands must still speak VNish to them,
// and a stock unit beside them must stay stock.
TEST(MinerAccessVnishInStockClothes, IsReadAndCommandedAsVnish) {
  velkor::testing::FarmSimOptions options;
  options.count = 2;
  options.first = "127.0.5.41";
  // The mix is dealt out in address order: .41 is the stock unit and .42 the VNish one.
  options.mix = "stock,vnish";
  options.password = kPassword;
  options.extra_args = {"--vnish-version", "stock", "--outlier-percent", "0"};
  FarmSim sim(options);
  asio::io_context io;
  const std::string stock = "127.0.5.41", vnish = "127.0.5.42";
  // Makes sure the simulator itself regards the unit as VNish although it answers `version` like
  // stock; without this the loop could compare two stock units and pass.
  ASSERT_EQ(sim.miner(vnish)["firmware"], "VNish");

  for (const auto& address : {stock, vnish}) {
    SCOPED_TRACE(address);
    MinerDevice device(address, std::string(kPassword), CommandWaits{1500ms, 100ms});
    MinerDataModel record = velkor::testing::run_sync(io, device.get_data(5s, 1, 100ms), 60s);
    EXPECT_EQ(record.device_info.firmware, sim.miner(address)["firmware"].get<std::string>());
    EXPECT_EQ(record.status, MinerStatus::STABLE);
    // Reading alone would not show that the commands chose the right family, so the LED is
    // switched and then checked on the unit.
    EXPECT_TRUE(velkor::testing::run_sync(io, device.set_led_indicator_on(), 60s));
    EXPECT_TRUE(sim.miner(address)["led"].get<bool>());
  }
}

// A visit reads a miner seen before without asking who it is; when another
// family now answers at the address (re-cabled, re-flashed), the visit must
// still read the miner that is there.
TEST(MinerAccessKnownAddress, AnotherMinerAtTheAddressIsReadAsWhatItIs) {
  velkor::testing::FarmSimOptions options;
  options.count = 2;
  options.first = "127.0.5.51";
  options.mix = "stock,braiins";
  options.password = kPassword;
  options.extra_args = {"--outlier-percent", "0"};
  FarmSim sim(options);
  asio::io_context io;
  const std::string address = "127.0.5.51";
  // Every read builds a new MinerDevice, so anything remembered about the address between two
  // reads is not kept in that object.
  auto read = [&] {
    MinerDevice device(address, std::string(kPassword), CommandWaits{1500ms, 100ms});
    return velkor::testing::run_sync(io, device.get_data(5s, 1, 100ms), 60s);
  };
  EXPECT_EQ(read().device_info.firmware, "Stock");
  // The first read makes the address known; this second one is the visit to a known miner, and it
  // must give the same answer before the units are swapped.
  EXPECT_EQ(read().device_info.firmware, "Stock");

  // Taken before the swap, while the Braiins unit still answers to .52.
  const json braiins = sim.miner("127.0.5.52");
  // The order matters: the stock unit moves to .60 first and frees .51, and only then can the
  // Braiins unit take that address.
  sim.set(address, {{"ip", "127.0.5.60"}});
  sim.set("127.0.5.52", {{"ip", address}});
  MinerDataModel record = read();
  EXPECT_EQ(record.device_info.firmware, "Braiins OS");
  ASSERT_TRUE(record.mac);
  // The firmware alone shows the family; the MAC shows it is the very unit that was moved in.
  EXPECT_EQ(*normalize_mac(*record.mac), *normalize_mac(braiins["mac"].get<std::string>()));
  EXPECT_EQ(record.status, MinerStatus::STABLE);
}

// Whatsminer through its privileged API and Avalon through `ascset`: two
// of each, .1 and .3 Whatsminer, .2 and .4 Avalon.
class MinerAccessMoreMakes : public ::testing::Test {
 protected:
  static std::string at(int n) { return "127.0.56." + std::to_string(n); }

  static void SetUpTestSuite() {
    velkor::testing::FarmSimOptions options;
    options.count = 4;
    options.first = at(1);
    options.mix = "whatsminer,avalon";
    options.password = kPassword;
    options.extra_args = {"--sleep-delay-ms",  "300", "--reboot-ms", "1000",
                          "--outlier-percent", "0"};
    sim_ = new FarmSim(options);
    // The operator set the subnet's password as the unit's admin password.
    sim_->set(at(1), {{"admin_password", kPassword}});
    sim_->set(at(3), {{"admin_password", kPassword}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  template <class T>
  T run(awaitable<T> task) {
    return velkor::testing::run_sync(io_, std::move(task), 60s);
  }

  static MinerDevice device(const std::string& address,
                            std::optional<std::string> password = kPassword) {
    return MinerDevice(address, std::move(password), CommandWaits{1000ms, 100ms});
  }

  static FarmSim* sim_;
  asio::io_context io_;
};

FarmSim* MinerAccessMoreMakes::sim_ = nullptr;

TEST_F(MinerAccessMoreMakes, EveryCommandReachesTheUnitAndChangesItsState) {
  for (int n : {1, 2}) {
    SCOPED_TRACE(at(n));
    MinerDevice d = device(at(n));
    std::vector<std::string> seen;
    auto state = [&](const char* step, bool result) {
      json m = sim_->miner(at(n));
      seen.push_back(std::string(step) + (result ? " ok" : " FALSE") +
                     " led=" + (m["led"].get<bool>() ? "on" : "off") +
                     " sleeping=" + (m["sleeping"].get<bool>() ? "yes" : "no") +
                     " reboots=" + std::to_string(m["reboots"].get<int>()));
    };
    state("led-on", run(d.set_led_indicator_on()));
    state("led-off", run(d.set_led_indicator_off()));
    state("sleep", run(d.set_sleep()));
    // Read between sleep and resume, the one moment when the record must show a sleeping miner
    // with its own status rather than an error.
    MinerDataModel asleep = run(d.get_data(5s, 1, 0ms));
    EXPECT_EQ(asleep.is_sleep, true);
    EXPECT_EQ(asleep.status, MinerStatus::SLEEP);
    state("resume", run(d.set_resume()));
    state("reboot", run(d.set_reboot()));
    const std::vector<std::string> expected = {
        "led-on ok led=on sleeping=no reboots=0",  "led-off ok led=off sleeping=no reboots=0",
        "sleep ok led=off sleeping=yes reboots=0", "resume ok led=off sleeping=no reboots=0",
        "reboot ok led=off sleeping=no reboots=1",
    };
    EXPECT_EQ(seen, expected);
    // Waits out the reboot before going on, since the unit's log is read below and a later test
    // reads the Avalon .2 with a single attempt.
    ASSERT_TRUE(wait_until([&] { return sim_->miner(at(n))["online"].get<bool>(); }, 10s));
  }
  // What the units were sent: the Whatsminer only encrypted commands after
  // its token, the Avalon its ascset words.
  auto received = [&](int n) { return sim_->miner(at(n))["received"].dump(); };
  EXPECT_NE(received(1).find("rpc get_token"), std::string::npos);
  EXPECT_NE(received(1).find("rpc power_off (encrypted)"), std::string::npos);
  EXPECT_NE(received(2).find("rpc ascset 0,softoff,1:"), std::string::npos);
  EXPECT_NE(received(2).find("rpc ascset 0,led,1-1"), std::string::npos);
}

TEST_F(MinerAccessMoreMakes, WhatsminerRefusalsGiveTheirOwnTexts) {
  struct Case {
    const char* name;
    json unit;                            // set on .3 first
    std::optional<std::string> password;  // the subnet's
    const char* text;                     // null: the command goes through
  };
  // The rows build on each other, for settings stay on the unit until changed: the second turns
  // writing off, the third turns it on again and sets the token life to 0, the fourth restores
  // that life and switches the admin password. Reordering them changes what each one tests.
  const Case cases[] = {
      {"wrong admin password", json::object(), std::string("not-the-password"),
       kWhatsminerWrongPassword},
      {"write access off", {{"write_api", false}}, std::string(kPassword), kWhatsminerWritesOff},
      {"tokens expire at once",
       {{"write_api", true}, {"token_ttl_ms", 0}},
       std::string(kPassword),
       kWhatsminerTokenExpired},
      // No subnet password: the factory account admin/admin.
      {"factory password",
       {{"token_ttl_ms", 1800000}, {"admin_password", "admin"}},
       std::nullopt,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.unit.empty()) sim_->set(at(3), c.unit);
    MinerDevice d = device(at(3), c.password);
    try {
      // Both outcomes pass through here: a row with a text must throw before the second check, and
      // a row without one must get as far as the LED check.
      EXPECT_TRUE(run(d.set_led_indicator_on()));
      EXPECT_EQ(c.text, nullptr) << "the command went through";
      EXPECT_TRUE(sim_->miner(at(3))["led"].get<bool>());
    } catch (const CommandRuntimeError& e) {
      // Has to stop the test on null, because the expected text below is built from this pointer.
      ASSERT_NE(c.text, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), "Ошибка при включении индикатора майнера: " + at(3) +
                                           ": Whatsminer: " + c.text + " (code " +
                                           (c.text == std::string(kWhatsminerWrongPassword) ? "23"
                                            : c.text == std::string(kWhatsminerWritesOff)   ? "45"
                                                                                          : "135") +
                                           ")");
      EXPECT_FALSE(sim_->miner(at(3))["led"].get<bool>());
    }
  }
  // The unit still has the factory password at this point, so the LED is switched off without a
  // subnet password, and only then is the farm's password restored. Swapping the two lines would
  // make this command fail.
  run(device(at(3), std::nullopt).set_led_indicator_off());
  sim_->set(at(3), {{"admin_password", kPassword}});
}

TEST_F(MinerAccessMoreMakes, AvalonReadingFillsTheRecordAndTheRulesJudgeIt) {
  MinerDataModel record = run(device(at(2)).get_data(5s, 1, 0ms));
  json unit = sim_->miner(at(2));
  EXPECT_EQ(record.device_info.make, "Avalon");
  EXPECT_EQ(record.device_info.model, "1246");
  EXPECT_EQ(*normalize_mac(*record.mac), *normalize_mac(unit["mac"].get<std::string>()));
  ASSERT_EQ(record.hashboards.size(), 3u);
  for (const auto& b : record.hashboards) {
    EXPECT_EQ(b.chips, 120);
    EXPECT_EQ(b.expected_chips, 120);
    EXPECT_TRUE(b.temp && *b.temp > 30);
    EXPECT_TRUE(b.chip_temp && *b.chip_temp >= *b.temp);
    EXPECT_GT(b.hashrate.value_or(0), 0);
  }
  // Three boards of 120 chips each make 360.
  EXPECT_EQ(record.total_chips, 360);
  ASSERT_EQ(record.fans.size(), 4u);
  EXPECT_EQ(record.expected_fans, 4);
  EXPECT_GT(record.wattage.value_or(0), 3000);
  EXPECT_EQ(record.pools.size(), 3u);
  EXPECT_NEAR(*record.hashrate, unit["hashrate"].get<double>(),
              0.05 * unit["hashrate"].get<double>());
  EXPECT_EQ(record.status, MinerStatus::STABLE);
  EXPECT_TRUE(record.errors.empty());

  // An overheated board and a dead fan on the other unit.
  sim_->set(at(4), {{"overheat", true}, {"fault", "dead_fan"}});
  MinerDataModel sick = run(device(at(4)).get_data(5s, 1, 0ms));
  sim_->set(at(4), {{"overheat", false}, {"fault", nullptr}});
  MinerStatusAnalyzer rules(sick);
  EXPECT_EQ(rules.status(), MinerStatus::ERROR);
  std::vector<std::string> found;
  for (const auto& e : rules.errors()) found.push_back(e.message);
  // The messages are searched in any order but matched whole, so the board or fan number and the
  // temperature have to be right as well.
  EXPECT_NE(std::find(found.begin(), found.end(), "Avalon hash board 1 overheated: 98 °C"),
            found.end())
      << ::testing::PrintToString(found);
  EXPECT_NE(std::find(found.begin(), found.end(), "Avalon fan 2 stopped"), found.end())
      << ::testing::PrintToString(found);
}

// The scan command over a /24 holding a mixed farm: every unit listed once,
// in address order, with its make, model, firmware and figures; nothing
// for the empty addresses; a network above a /16 refused.
TEST(MinerAccessScan, ListsEveryMinerOfTheNetwork) {
  velkor::testing::FarmSimOptions options;
  options.count = 12;
  options.first = "127.0.58.10";
  options.mix = "stock,vnish,braiins,luxos,whatsminer,avalon";
  options.password = kPassword;
  options.extra_args = {"--outlier-percent", "0"};
  FarmSim sim(options);
  // The twelve units run from .10 to .21 in two rounds of the mix, so .14, the fifth, is the first
  // Whatsminer. It gets a fault to show that a sick unit is listed too, with its finding.
  sim.set("127.0.58.14", {{"fault", "no_pools"}});
  velkor::testing::TempDir dir;

  velkor::testing::Process tool(
      VELKOR_MINER_PATH,
      {"--password", kPassword, "--timeout", "5", "--json", "scan", "127.0.58.0/24"}, {},
      dir.path());
  ASSERT_EQ(tool.wait(120s), 0) << tool.err();
  EXPECT_EQ(tool.err(), "");  // no progress line off a terminal
  json list = json::parse(tool.out());
  ASSERT_EQ(list.size(), 12u) << list.dump(2);
  for (int i = 0; i < 12; ++i) {
    std::string address = "127.0.58." + std::to_string(10 + i);
    SCOPED_TRACE(address);
    json unit = sim.miner(address);
    // Index i must hold address 10 + i, which checks the order and rules out duplicates along with
    // the count of 12.
    const json& found = list[static_cast<std::size_t>(i)];
    EXPECT_EQ(found["ip"], address);
    EXPECT_EQ(found["make"], unit["make"]);
    EXPECT_EQ(found["firmware"], unit["firmware"]);
    EXPECT_TRUE(found["model"].is_string());
    EXPECT_TRUE(found["fw_ver"].is_string());
    EXPECT_NEAR(found["hashrate"].get<double>(), unit["hashrate"].get<double>(),
                0.05 * unit["hashrate"].get<double>());
    if (address == "127.0.58.14") {
      EXPECT_EQ(found["status"], "error");
      EXPECT_EQ(found["faults"][0]["code"], "POOLS_EMPTY");
    } else {
      EXPECT_EQ(found["status"], "stable") << found.dump();
      EXPECT_EQ(found["faults"], json::array());
    }
  }

  // The table form: one line per miner and the count.
  velkor::testing::Process table(
      VELKOR_MINER_PATH, {"--password", kPassword, "scan", "127.0.58.8/29"}, {}, dir.path());
  ASSERT_EQ(table.wait(60s), 0) << table.err();
  // The spaces belong to the check: the address column is 16 characters wide and the make column
  // 11.
  EXPECT_NE(table.out().find("127.0.58.10     Antminer   S19j Pro"), std::string::npos)
      << table.out();
  EXPECT_NE(table.out().find("127.0.58.15     Avalon     1246"), std::string::npos) << table.out();
  EXPECT_NE(table.out().find("6 miner(s) found in 8 address(es)"), std::string::npos)
      << table.out();

  // One bit wider than the largest network allowed. The refusal has exit code 2, goes to stderr
  // and leaves stdout empty.
  velkor::testing::Process too_big(VELKOR_MINER_PATH, {"scan", "127.0.0.0/15"}, {}, dir.path());
  EXPECT_EQ(too_big.wait(30s), 2);
  EXPECT_NE(too_big.err().find("scan takes an IPv4 network of at most a /16"), std::string::npos)
      << too_big.err();
  EXPECT_EQ(too_big.out(), "");
}

}  // namespace
}  // namespace velkor::miners
