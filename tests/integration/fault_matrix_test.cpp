// Faults a farm really has, caused on purpose against the built agent with
// its real services: each row checks that the agent recovers by itself and
// that nothing it accepted is lost. `scripts/fault-matrix` runs the rows and
// prints them as a table.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <regex>
#include <thread>

#include "db/sqlite.h"
#include "settings/settings_repository.h"
#include "integration/fault_matrix.h"
#include "support/database.h"
#include "support/farm_sim.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/stub_server.h"

namespace velkor::testing {
namespace {

using nlohmann::json;
using settings::ConfigKey;
using settings::SettingsRepository;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "7700654321:AAH-fault_s3cr3t";
constexpr const char* kChatId = "-100424242";

std::string ip(int n) {
  return "127.0.42." + std::to_string(n);
}



// A farm of four simulated miners watched by the agent, with a stand-in Bot
// API that takes every message.
class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.set_reply({200, R"({"ok":true,"result":{"message_id":1}})"});
    FarmSimOptions farm;
    farm.count = farm_size();
    farm.first = ip(1);
    farm.extra_args = {"--sleep-delay-ms", "200"};
    sim_ = std::make_unique<FarmSim>(farm);
    for (auto [key, value] : std::initializer_list<std::pair<ConfigKey, settings::SettingValue>>{
             {ConfigKey::NOTIFICATIONS_TG_TOKEN, std::string(kToken)},
             {ConfigKey::NOTIFICATIONS_TG_ID, std::string(kChatId)},
             {ConfigKey::MODULE_MINERS_DATA_DELAY, std::int64_t{1}}})
      ASSERT_TRUE(SettingsRepository::set(key, value));
    agent_ = std::make_unique<Process>(
        VELKOR_AGENT_PATH,
        std::map<std::string, std::string>{{"PORT", std::to_string(port_)},
                                           {"VELKOR_ROOT", database_.root().str()},
                                           {"VELKOR_REDIS_HOST", "127.0.0.1"},
                                           {"VELKOR_REDIS_PORT", std::to_string(redis_.port())},
                                           {"VELKOR_TELEGRAM_API_URL", api_.url("")},
                                           {"VELKOR_NOTIFICATIONS_CHECK_INTERVAL", "0.5"},
                                           {"VELKOR_UI_DIR", "<unset>"}},
        database_.root().path());
    ASSERT_TRUE(eventually([&] { return get("/api/configs/subnetworks").status == 200; }, 60s))
        << agent_->err();
    ASSERT_EQ(post("/api/configs/subnetworks", {{"ip", "127.0.42.0/28"}, {"enable", true}}).status,
              201);
    ASSERT_TRUE(all_listed(90s));
  }
  virtual int farm_size() const { return 4; }
  void TearDown() override {
    if (!agent_) return;
    agent_->signal(SIGTERM);
    agent_->wait(60s);
    std::cout << "[ restarts ] " << ::testing::PrintToString(restarts(log())) << std::endl;
  }

  HttpReply get(const std::string& target) { return http_request(port_, http::verb::get, target); }
  HttpReply post(const std::string& target, const json& body) {
    return http_request(port_, http::verb::post, target, body.dump(), "application/json");
  }
  std::string log() const { return read_file(todays_log(database_.root().path())); }

  // The subnetworks the API lists with this text.
  int listed(const std::string& network) {
    int n = 0;
    for (const auto& entry : get("/api/configs/subnetworks").json())
      if (entry["ip"] == network) ++n;
    return n;
  }
  // SQLite's own check of the whole file, through a connection of our own.
  static std::string integrity() {
    db::Connection check(db::database_path());
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(check.handle(), "PRAGMA integrity_check", -1, &statement, nullptr);
    std::string verdict;
    while (sqlite3_step(statement) == SQLITE_ROW)
      verdict += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return verdict;
  }

  bool all_listed(std::chrono::seconds limit) {
    return eventually([&] { return get("/api/miners").json()["total"] == farm_size(); }, limit);
  }

  // Texts of the messages the stand-in Bot API received.
  bool chat_has(const std::string& part) {
    for (const auto& r : api_.received())
      if (r.body.find(part) != std::string::npos) return true;
    return false;
  }

  // Polling, commands and alerts all work again.
  void expect_farm_works_again(int sleeper, int switched_off) {
    EXPECT_TRUE(all_listed(120s)) << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
    auto queued = post("/api/miners/sleep", {{"ips", {ip(sleeper)}}});
    EXPECT_EQ(queued.status, 201) << queued.body;
    EXPECT_TRUE(eventually([&] { return sim_->miner(ip(sleeper))["sleeping"] == true; }, 60s));

    sim_->set(ip(switched_off), {{"online", false}});
    // Form-encoded: "http://127.0.42.N" as the message names the miner.
    const std::string about = "http%3A%2F%2F127.0.42." + std::to_string(switched_off);
    EXPECT_TRUE(eventually([&] { return chat_has(about); }, 120s))
        << "no alert reached the chat\n"
        << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
  }

  RedisServer redis_;
  StubHttpServer api_;
  TempDatabase database_;
  std::uint16_t port_ = free_port();
  std::unique_ptr<FarmSim> sim_;
  std::unique_ptr<Process> agent_;
};

TEST_F(FaultMatrix, RedisGoneForThirtySecondsAndBackEmpty) {
  redis_.stop();
  // Meanwhile the API says what is wrong instead of answering nothing.
  const auto gone = Clock::now();
  bool told = false;
  while (Clock::now() - gone < 30s) {
    auto r = get("/api/miners");
    told = told || (r.status == 500 &&
                    r.body.find("Ошибка при получении данных майнеров: ") != std::string::npos);
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(told);
  redis_.start();  // empty, as after a crash without persistence
  expect_farm_works_again(2, 3);
}

TEST_F(FaultMatrix, RedisFrozenForThirtySecondsKeepsWhatItHeld) {
  // A command accepted before the freeze, due while Redis does not answer.
  auto queued = post("/api/miners/sleep", {{"ips", {ip(1)}}, {"delay", 10}});
  ASSERT_EQ(queued.status, 201) << queued.body;
  redis_.pause();
  std::this_thread::sleep_for(30s);
  redis_.resume();
  EXPECT_TRUE(eventually([&] { return sim_->miner(ip(1))["sleeping"] == true; }, 90s))
      << "the command accepted before the freeze was lost";
  expect_farm_works_again(2, 3);
}

TEST_F(FaultMatrix, AWorkerKilledComesBackAndItsQueuedWorkGoesOn) {
  // A command due after the kill.
  auto queued = post("/api/miners/sleep", {{"ips", {ip(1)}}, {"delay", 8}});
  ASSERT_EQ(queued.status, 201) << queued.body;
  // The supervisor names its children's ids once all of them are started.
  std::smatch m;
  std::string started;
  const std::regex status_line(R"(Miners Jobs Collector Process успешно запущен \(PID: (\d+)\))");
  ASSERT_TRUE(eventually(
      [&] {
        started = log();
        return std::regex_search(started, m, status_line);
      },
      30s))
      << started;
  ASSERT_EQ(::kill(std::stoi(m[1]), SIGKILL), 0);

  EXPECT_TRUE(eventually(
      [&] {
        return log().find("Miners Jobs Collector Process запущен снова (PID: ") !=
               std::string::npos;
      },
      30s));
  EXPECT_NE(log().find(
                "Miners Jobs Collector Process завершился (exitcode: -9); новый запуск через 5 с."),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return sim_->miner(ip(1))["sleeping"] == true; }, 60s))
      << "the command queued before the kill was lost";
  expect_farm_works_again(2, 3);
}

TEST_F(FaultMatrix, TelegramFailingRateLimitedAndSlowKeepsTheMessageUntilItGoesOut) {
  // Form-encoded "http://127.0.42.4", as the message names the miner.
  const std::string about = "http%3A%2F%2F127.0.42.4";
  auto attempts = [&](unsigned answered) {
    std::size_t n = 0;
    for (const auto& r : api_.received())
      if (r.answered == answered && r.body.find(about) != std::string::npos) ++n;
    return n;
  };
  api_.set_reply({500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})"});
  sim_->set(ip(4), {{"online", false}});
  ASSERT_TRUE(eventually([&] { return attempts(500) >= 2; }, 120s)) << log();

  api_.set_reply(
      {429,
       R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 1","parameters":{"retry_after":1}})"});
  ASSERT_TRUE(eventually([&] { return attempts(429) >= 2; }, 60s));

  // Slow but within the sender's limit: it goes out, once.
  api_.set_reply({200, R"({"ok":true,"result":{"message_id":7}})", "application/json", 3s});
  ASSERT_TRUE(eventually([&] { return attempts(200) >= 1; }, 60s));
  ASSERT_TRUE(
      eventually([&] { return log().find("успешно отправлено") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(5s);  // several polls of the sender
  EXPECT_EQ(attempts(200), 1u) << "a message that went out was sent again";
  EXPECT_EQ(log().find(kToken), std::string::npos);
}

TEST_F(FaultMatrix, DatabaseLockedLongerThanTheBusyTimeOutFailsClearlyAndWritesResume) {
  const json subnet{{"ip", "127.0.46.0/30"}, {"enable", false}};
  {
    // Another writer holds the database past the agent's 60 s wait.
    db::Connection other(db::database_path());
    other.exec("BEGIN IMMEDIATE");
    auto blocked = std::async(std::launch::async, [&] {
      return http_request(port_, http::verb::post, "/api/configs/subnetworks", subnet.dump(),
                          "application/json", {}, 180s);
    });
    // Meanwhile the rest of the API goes on answering, reads of the database
    // included.
    int answered = 0, asked = 0;
    while (blocked.wait_for(1s) != std::future_status::ready) {
      ++asked;
      if (get("/api/miners").status == 200 && get("/api/configs/subnetworks").status == 200)
        ++answered;
    }
    HttpReply refused = blocked.get();
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(refused.json()["error"], "Ошибка создания подсети: database is locked")
        << refused.body;
    EXPECT_EQ(answered, asked) << "the server stalled behind the locked database";
    EXPECT_GT(asked, 30);
    other.exec("ROLLBACK");
  }
  // Released: nothing half-made stays, the write goes through once and the
  // file is sound.
  EXPECT_EQ(listed("127.0.46.0/30"), 0);
  EXPECT_EQ(post("/api/configs/subnetworks", subnet).status, 201);
  EXPECT_EQ(listed("127.0.46.0/30"), 1);
  EXPECT_EQ(integrity(), "ok");
  expect_farm_works_again(2, 3);
}

// The agent's state folder (database and logs) on a tmpfs of its own, which a
// row fills to the last byte. Mounting needs root: without it the row is
// skipped.
class FaultMatrixFullDisk : public FaultMatrix {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    db::close_thread_connection();
    var_ = database_.root().path() / "var";
    const fs::path before = database_.root().path() / "var.before";
    fs::rename(var_, before);
    fs::create_directory(var_);
    if (::mount("tmpfs", var_.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
      const int err = errno;
      fs::remove(var_);
      fs::rename(before, var_);
      GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(err) << "): run as root";
    }
    mounted_ = true;
    fs::copy(before, var_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(before);
    FaultMatrix::SetUp();
  }
  void TearDown() override {
    FaultMatrix::TearDown();
    db::close_thread_connection();
    if (mounted_) ::umount2(var_.c_str(), MNT_DETACH);
  }

  // Writes a filler file until the file system has no byte left.
  void fill() {
    std::FILE* filler = std::fopen((var_ / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(64 * 1024, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    while (std::fwrite(block.data(), 1, 1, filler) == 1) {
    }
    std::fclose(filler);
  }
  void unfill() { std::filesystem::remove(var_ / "filler"); }

  std::filesystem::path var_;
  bool mounted_ = false;
};

TEST_F(FaultMatrixFullDisk, DiskFullUnderTheDatabaseAndTheLogsFailsClearlyAndWritesResume) {
  fill();
  // Each write is either refused with the reason or really made.
  std::vector<std::string> accepted, refused;
  for (int i = 0; i < 20; ++i) {
    const std::string network = "127.0.46." + std::to_string(4 * i) + "/30";
    HttpReply r = post("/api/configs/subnetworks", {{"ip", network}, {"enable", false}});
    if (r.status == 201) {
      accepted.push_back(network);
    } else {
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_NE(r.json()["error"].get<std::string>().find("Ошибка создания подсети: "),
                std::string::npos)
          << r.body;
      refused.push_back(network);
    }
  }
  EXPECT_FALSE(refused.empty()) << "no write noticed the full disk";
  // Polling and alerts do not need the disk: they go on meanwhile.
  sim_->set(ip(4), {{"online", false}});
  EXPECT_TRUE(eventually([&] { return chat_has("http%3A%2F%2F127.0.42.4"); }, 120s));
  EXPECT_EQ(get("/api/miners").status, 200);

  const auto log_size = log().size();
  unfill();
  // Space back: what was accepted is there, what was refused is not, writes
  // and the log go on, and the file is sound.
  for (const auto& network : accepted) EXPECT_EQ(listed(network), 1) << network;
  for (const auto& network : refused) EXPECT_EQ(listed(network), 0) << network;
  HttpReply after = post("/api/configs/subnetworks", {{"ip", "127.0.46.128/30"}, {"enable", false}});
  EXPECT_EQ(after.status, 201) << after.body;
  EXPECT_EQ(integrity(), "ok");
  sim_->set(ip(4), {{"online", true}});
  EXPECT_TRUE(eventually([&] { return log().size() > log_size; }, 120s))
      << "the log stayed silent after space came back";
  expect_farm_works_again(2, 3);
}

// Seven miners, five of which turn into broken devices: their reads must fail
// cleanly within their time limits while the other two go on being read.
class FaultMatrixMiners : public FaultMatrix {
 protected:
  int farm_size() const override { return 7; }
  std::string status(int n) { return get("/api/miners/" + ip(n)).json()["status"]; }
  long requests(int n) { return sim_->miner(ip(n))["requests"].get<long>(); }
};

TEST_F(FaultMatrixMiners, MinersAnsweringGarbageFailCleanlyAndLeaveTheOthersAlone) {
  const std::vector<std::pair<int, const char*>> broken{
      {1, "garbage"},  // random bytes
      {2, "truncated"},  // JSON cut in half
      {3, "huge"},  // 8 MiB replies
      {4, "hang"},  // the connection held open without a byte
      {5, "reset"},  // the connection reset once the request is in
  };
  for (const auto& [n, fault] : broken) sim_->set(ip(n), {{"fault", fault}});
  const long healthy_before = requests(6) + requests(7);

  // Broken for a long run of visits, each is marked offline and reported.
  for (const auto& [n, fault] : broken) {
    SCOPED_TRACE(fault);
    EXPECT_TRUE(eventually([&] { return status(n) == "offline"; }, 180s));
    const std::string about = "http%3A%2F%2F127.0.42." + std::to_string(n);
    EXPECT_TRUE(eventually([&] { return chat_has(about); }, 60s)) << "no alert about it";
  }
  // The healthy ones went on being read all along.
  for (int n : {6, 7}) EXPECT_NE(status(n), "offline");
  EXPECT_GT(requests(6) + requests(7), healthy_before + 20);
  EXPECT_EQ(log().find("Miners Data Collector Process завершился"), std::string::npos)
      << "the collector fell over a broken reply";

  // Mended, they come back.
  for (const auto& [n, fault] : broken) sim_->set(ip(n), {{"fault", "none"}});
  for (const auto& [n, fault] : broken) {
    SCOPED_TRACE(fault);
    EXPECT_TRUE(eventually([&] { return status(n) != "offline"; }, 120s));
  }
  expect_farm_works_again(6, 7);
}

}  // namespace
}  // namespace velkor::testing
