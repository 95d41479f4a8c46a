// Faults a farm really has, caused on purpose against the built agent with
// its real services: each row checks that the agent recovers by itself and
// that nothing it accepted is lost. `scripts/fault-matrix` runs the rows and
// prints them as a table.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <regex>
#include <thread>

#include "settings/settings_repository.h"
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

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    try {
      if (done()) return true;
    } catch (const std::exception&) {
      // not answering yet
    }
  }
  return false;
}

// The supervisor's restarts, as its log names them.
std::vector<std::string> restarts(const std::string& log) {
  std::vector<std::string> out;
  static const std::regex line(R"(\[MainProcess\]: (.+) запущен снова)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// A farm of four simulated miners watched by the agent, with a stand-in Bot
// API that takes every message.
class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.set_reply({200, R"({"ok":true,"result":{"message_id":1}})"});
    FarmSimOptions farm;
    farm.count = 4;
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
    ASSERT_EQ(post("/api/configs/subnetworks", {{"ip", "127.0.42.0/29"}, {"enable", true}}).status,
              201);
    ASSERT_TRUE(all_listed(90s));
  }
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

  bool all_listed(std::chrono::seconds limit) {
    return eventually([&] { return get("/api/miners").json()["total"] == 4; }, limit);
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

}  // namespace
}  // namespace velkor::testing
