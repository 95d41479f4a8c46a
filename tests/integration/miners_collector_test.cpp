// The data collector against a real Redis, a real settings database and the
// farm simulator: a registered range fills the store, a miner that stops
// answering is marked offline, and a miner that moves leaves no stale
// record.
#include <gtest/gtest.h>

#include <thread>

#include "db/subnetworks_repository.h"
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

std::string ip(int n) {
  return "127.0.10." + std::to_string(n);
}

// The collector on an event loop of its own, as in its process.
class RunningCollector {
 public:
  RunningCollector(const testing::RedisServer& redis, CollectorSettings settings) {
    auto store = std::make_unique<live::RedisMinersHandler>(io_.get_executor(), "127.0.0.1",
                                                            redis.port(), true, 1s);
    collector_ = std::make_unique<MinersDataCollector>(
        io_.get_executor(), settings, log::setup_logger("MinersDataCollector"), std::move(store));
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

  // Polls the store until `done` holds; false after the limit.
  bool eventually(
      const std::function<bool(const std::map<std::string, miners::MinerDataModel>&)>& done,
      std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done(stored())) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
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

  // Switched off: it still answers echo but nothing else. The per-miner
  // limit abandons it on every visit; three visits in a row mark it offline.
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

}  // namespace
}  // namespace velkor::workers
