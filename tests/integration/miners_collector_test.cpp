// The data collector against a real Redis, a real settings database and the
// farm simulator: a registered range fills the store, a miner that stops
// answering is marked offline, and a miner that moves leaves no stale
// record.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "core/env.h"
#include "db/subnetworks_repository.h"
#include "live/redis_client.h"
#include "miners/drivers/cgminer_common.h"
#include "support/database.h"
#include "support/farm_sim.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/run_sync.h"
#include "workers/miners_collector.h"

namespace velkor::workers {
namespace {

using namespace std::chrono_literals;
using miners::MinerStatus;
using nlohmann::json;

std::string ip(int n) {
  return "127.0.10." + std::to_string(n);
}

// The collector on an event loop of its own, as in its process.
class RunningCollector {
 public:
  RunningCollector(const testing::RedisServer& redis, CollectorSettings settings,
                   OfflineRule rule = {}) {
    auto store = std::make_unique<live::RedisMinersHandler>(io_.get_executor(), "127.0.0.1",
                                                            redis.port(), true, 1s);
    collector_ = std::make_unique<MinersDataCollector>(
        io_.get_executor(), settings, log::setup_logger("MinersDataCollector"), std::move(store),
        miners::AccessOptions{}, rule);
    asio::co_spawn(io_, collector_->run(), [this](std::exception_ptr e) { failure_ = e; });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningCollector() {
    asio::post(io_, [this] { collector_->stop(); });
    thread_.join();
  }
  std::exception_ptr failure() const { return failure_; }

 private:
  asio::io_context io_;
  std::unique_ptr<MinersDataCollector> collector_;
  std::exception_ptr failure_;
  std::thread thread_;
};

class MinersCollector : public ::testing::Test {
 protected:
  std::map<std::string, miners::MinerDataModel> stored() {
    asio::io_context io;
    live::RedisMinersHandler store(io.get_executor(), "127.0.0.1", redis_.port());
    return testing::run_sync(io, store.get_all_miners_data());
  }

  // Polls the store until `done` holds; false after the limit. A store that
  // cannot be read yet (an entry a test broke on purpose) counts as not yet.
  bool eventually(
      const std::function<bool(const std::map<std::string, miners::MinerDataModel>&)>& done,
      std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      try {
        if (done(stored())) return true;
      } catch (const live::MinersStoreError&) {
      }
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  std::string log() { return testing::read_file(testing::todays_log(database_.root().path())); }

  static bool is_offline(const std::map<std::string, miners::MinerDataModel>& records,
                         const std::string& address) {
    auto it = records.find(address);
    return it != records.end() && it->second.status == MinerStatus::OFFLINE;
  }

  testing::RedisServer redis_;
  testing::TempDatabase database_;
};

TEST_F(MinersCollector, FillsTheStoreMarksSilentMinersOfflineAndForgetsMovedOnes) {
  testing::FarmSimOptions options;
  options.count = 6;
  options.first = ip(1);
  testing::FarmSim sim(options);
  db::SubnetworksRepository::create(true, "farm", "127.0.10.0/28", std::nullopt);
  db::SubnetworksRepository::create(false, "switched off", "127.0.11.0/28", std::nullopt);
  db::SubnetworksRepository::create(true, "too wide", "10.0.0.0/8", std::nullopt);

  RunningCollector collector(redis_, CollectorSettings{});  // the shipped defaults

  // Every simulated miner gets a judged record with its own MAC.
  ASSERT_TRUE(eventually([](const auto& records) { return records.size() == 6; }))
      << stored().size();
  for (int n = 1; n <= 6; ++n) {
    auto record = stored().at(ip(n));
    EXPECT_EQ(record.status, MinerStatus::STABLE) << ip(n);
    ASSERT_TRUE(record.mac) << ip(n);
    EXPECT_EQ(miners::normalize_mac(*record.mac),
              miners::normalize_mac(sim.miner(ip(n))["mac"].get<std::string>()));
    EXPECT_FALSE(record.hashboards.empty()) << ip(n);
  }

  // Switched off: it still answers echo but takes no connection. The
  // per-miner limit abandons it on every visit; three such visits in a row
  // mark it offline.
  sim.set(ip(2), {{"online", false}});
  ASSERT_TRUE(eventually([](const auto& records) {
    auto it = records.find(ip(2));
    return it != records.end() && it->second.status == MinerStatus::OFFLINE;
  }));
  auto offline = stored().at(ip(2));
  EXPECT_TRUE(offline.hashboards.empty());  // the reduced record
  EXPECT_TRUE(offline.mac);

  // Moved with its MAC: the record at the old address goes.
  sim.set(ip(3), {{"ip", ip(12)}});
  ASSERT_TRUE(eventually(
      [](const auto& records) { return records.count(ip(12)) == 1 && records.count(ip(3)) == 0; }));
  EXPECT_FALSE(collector.failure());

  std::string log = testing::read_file(testing::todays_log(database_.root().path()));
  EXPECT_NE(log.find(ip(2) + " переведён в OFFLINE"), std::string::npos);
  EXPECT_NE(log.find("[discovery] Пропускаю некорректную подсеть '10.0.0.0/8'"), std::string::npos);
  EXPECT_NE(log.find("Старт сбора данных с майнеров: known_delay=1.0s, discovery_delay=1.0s, "
                     "воркеров в каждом пуле=50"),
            std::string::npos);
}

TEST_F(MinersCollector, SlowRepliesNeverMarkAMinerOfflineASwitchedOffOneIsAndComesBack) {
  auto at = [](int n) { return "127.0.15." + std::to_string(n); };
  testing::FarmSimOptions options;
  options.count = 3;
  options.first = at(1);
  options.mix = "stock,vnish,whatsminer";
  testing::FarmSim sim(options);
  db::SubnetworksRepository::create(true, "farm", "127.0.15.0/29", std::nullopt);
  RunningCollector collector(redis_, CollectorSettings{});  // the shipped defaults
  ASSERT_TRUE(eventually([](const auto& records) { return records.size() == 3; }));

  // Most replies of .1 now come after the per-miner limit of 1 s, so most of
  // its visits are abandoned, many in a row; it still takes connections.
  sim.set(at(1), {{"latency_ms", json::array({100, 1800})}});
  sim.set(at(3), {{"online", false}});
  ASSERT_TRUE(eventually([&](const auto& records) { return is_offline(records, at(3)); }));

  // A while longer: .1 is never marked, though its visits keep being cut short.
  const auto until = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(is_offline(stored(), at(1)));
    std::this_thread::sleep_for(250ms);
  }

  sim.set(at(3), {{"online", true}});
  ASSERT_TRUE(eventually([&](const auto& records) {
    return records.count(at(3)) && !is_offline(records, at(3));
  }));
  EXPECT_FALSE(collector.failure());
  std::string lines = log();
  EXPECT_EQ(lines.find(at(1) + " переведён в OFFLINE"), std::string::npos);
  // Marked once however long it stayed away, and logged back.
  EXPECT_EQ(lines.find(at(3) + " переведён в OFFLINE"), lines.rfind(at(3) + " переведён в OFFLINE"));
  EXPECT_NE(lines.find("[INFO] [" + env::process_name() + "]: " + at(3) + " снова в сети"),
            std::string::npos)
      << lines;
}

TEST_F(MinersCollector, AMinerThatTakesConnectionsButNeverAnswersIsMarkedAfterALongRun) {
  auto at = [](int n) { return "127.0.15." + std::to_string(n + 8); };
  testing::FarmSimOptions options;
  options.count = 2;
  options.first = at(1);
  options.mix = "stock";
  testing::FarmSim sim(options);
  db::SubnetworksRepository::create(true, "farm", "127.0.15.8/29", std::nullopt);
  // The long run shortened to four visits over at least 3 s.
  RunningCollector collector(redis_, CollectorSettings{}, OfflineRule{3, 4, 3s});
  ASSERT_TRUE(eventually([](const auto& records) { return records.size() == 2; }));

  sim.set(at(1), {{"fault", "hang"}});
  const auto hung_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&](const auto& records) { return is_offline(records, at(1)); }));
  EXPECT_GE(std::chrono::steady_clock::now() - hung_at, 3s) << "not before the long run";
  EXPECT_FALSE(is_offline(stored(), at(2)));
  EXPECT_FALSE(collector.failure());
}

// An entry that is no readable record (a cut write, another program's) used
// to end the collector at its next known cycle, and with it all polling.
TEST_F(MinersCollector, ABrokenEntryNeitherStopsTheKnownLoopNorOutlivesItsMinersNextVisit) {
  auto at = [](int n) { return "127.0.51." + std::to_string(n); };
  testing::FarmSimOptions options;
  options.count = 2;
  options.first = at(1);
  options.mix = "stock";
  testing::FarmSim sim(options);
  db::SubnetworksRepository::create(true, "farm", "127.0.51.0/29", std::nullopt);
  RunningCollector collector(redis_, CollectorSettings{});
  ASSERT_TRUE(eventually([](const auto& records) { return records.size() == 2; }));

  asio::io_context io;
  live::RedisClient raw(io.get_executor(), "127.0.0.1", redis_.port());
  auto text_of = [&](const std::string& ip) {
    return testing::run_sync(io, raw.command({"GET", "miner:" + ip})).as_string();
  };
  const auto first_stamp = stored().at(at(1)).timestamp;
  const std::string whole = text_of(at(2));
  testing::run_sync(io, raw.command({"SET", "miner:" + at(2), whole.substr(0, whole.size() / 2)}));

  // Both miners go on being read: the broken entry is replaced by a whole
  // record, and the other one's keeps being renewed.
  EXPECT_TRUE(eventually([&](const auto& records) {
    return records.count(at(2)) && records.at(at(2)).status == MinerStatus::STABLE &&
           records.at(at(1)).timestamp > first_stamp;
  })) << text_of(at(2));
  EXPECT_FALSE(collector.failure());
}

TEST_F(MinersCollector, RunningOutOfDescriptorsIsReportedAndMarksNoMinerOffline) {
  auto at = [](int n) { return "127.0.48." + std::to_string(n); };
  testing::FarmSimOptions options;
  options.count = 8;
  options.first = at(1);
  options.mix = "stock";
  testing::FarmSim sim(options);
  db::SubnetworksRepository::create(true, "farm", "127.0.48.0/28", std::nullopt);
  RunningCollector collector(redis_, CollectorSettings{});
  ASSERT_TRUE(eventually([](const auto& records) { return records.size() == 8; }));
  const std::size_t logged = log().size();

  // A few descriptors left, far fewer than a window of eight visits needs,
  // for several windows (nothing here may open a file meanwhile).
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
    ++open;
  rlimit lowered = before;
  lowered.rlim_cur = open + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  const std::string lines = log().substr(logged);
  EXPECT_NE(lines.find("[WARNING] [" + env::process_name() +
                       "]: Не хватило файловых дескрипторов для окна из 8 адресов (лимит процесса: " +
                       std::to_string(lowered.rlim_cur) + ")"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("переведён в OFFLINE"), std::string::npos)
      << "a miner was blamed for the agent's own shortage\n"
      << lines;
  for (const auto& [address, record] : stored())
    EXPECT_NE(record.status, MinerStatus::OFFLINE) << address;
  EXPECT_FALSE(collector.failure());
}

}  // namespace
}  // namespace velkor::workers
