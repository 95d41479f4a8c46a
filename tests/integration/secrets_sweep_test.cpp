// The secrets an operator gives the agent (its own login's password, a
// subnetwork's miner password, the Telegram token, the cloud password) are
// used, but never shown: after the agent has worked with all of them (miners
// read with the password, Telegram refusing messages, the cloud unreachable,
// wrong logins), no log file, no console output and no API answer holds any
// of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/farm_sim.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/stub_server.h"

namespace velkor::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kOperatorLogin = "sweep-operator";
constexpr const char* kOperatorPassword = "Op-s3cret-4-sweep";
constexpr const char* kMinerPassword = "Miner-pa55-sweep";
constexpr const char* kTelegramToken = "7711223344:AAH-sweep_t0ken";
constexpr const char* kCloudPassword = "Cloud-k3y-sweep";

std::string ip(int n) {
  return "127.0.43." + std::to_string(n);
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

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v =
        (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST(SecretsSweep, NoLogConsoleOrAnswerHoldsASecretTheAgentWasGiven) {
  RedisServer redis;
  StubHttpServer telegram;
  telegram.set_reply({500, R"({"ok":false,"error_code":500,"description":"try later"})"});
  FarmSimOptions farm;
  farm.count = 3;
  farm.first = ip(1);
  farm.mix = "stock";
  farm.password = kMinerPassword;
  FarmSim sim(farm);
  // Nothing listens here: the cloud stays unreachable.
  const std::uint16_t cloud_port = free_port();

  TempDir root;
  TempDir output;
  const std::uint16_t port = free_port();
  Process agent(VELKOR_AGENT_PATH,
                {{"PORT", std::to_string(port)},
                 {"VELKOR_ROOT", root.str()},
                 {"VELKOR_REDIS_HOST", "127.0.0.1"},
                 {"VELKOR_REDIS_PORT", std::to_string(redis.port())},
                 {"VELKOR_TELEGRAM_API_URL", telegram.url("")},
                 {"VELKOR_NOTIFICATIONS_CHECK_INTERVAL", "0.5"},
                 {"VELKOR_KAFKA_AGENT_PAUSE", "1"},
                 {"VELKOR_UI_DIR", "<unset>"}},
                output.path());
  const std::string auth = "Basic " + base64(std::string(kOperatorLogin) + ":" + kOperatorPassword);
  bool secured = false;
  auto call = [&](http::verb verb, const std::string& target, const json& body = nullptr) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (secured) headers.emplace_back("Authorization", auth);
    return http_request(port, verb, target, body.is_null() ? "" : body.dump(),
                        body.is_null() ? "" : "application/json", headers);
  };
  // The subnetworks answer once the database initialiser has made the tables.
  ASSERT_TRUE(eventually(
      [&] { return call(http::verb::get, "/api/configs/subnetworks").status == 200; }, 60s))
      << agent.err();

  // Every secret given the way an operator gives it.
  json main = call(http::verb::get, "/api/configs/main").json();
  main["telegram_token"] = kTelegramToken;
  main["telegram_group_id"] = "-100999";
  main["agent_id"] = "sweep-farm";
  main["agent_api_key"] = kCloudPassword;
  main["velkor_cloud_address"] = "127.0.0.1:" + std::to_string(cloud_port);
  auto stored = call(http::verb::put, "/api/configs/main", main);
  ASSERT_EQ(stored.status, 200) << stored.body;
  ASSERT_EQ(call(http::verb::post, "/api/configs/subnetworks",
                 {{"ip", "127.0.43.0/29"}, {"name", "sweep"}, {"password", kMinerPassword}})
                .status,
            201);
  ASSERT_EQ(call(http::verb::put, "/api/configs/security",
                 {{"login", kOperatorLogin}, {"password", kOperatorPassword}})
                .status,
            200);
  secured = true;

  // The miners are read with their password (their web pages need it), a
  // miner going offline makes an alert the stand-in Bot API refuses (the
  // sender starts again on its own and then reads the token), and wrong
  // logins are refused.
  ASSERT_TRUE(
      eventually([&] { return call(http::verb::get, "/api/miners").json()["total"] == 3; }, 90s));
  sim.set(ip(1), {{"online", false}});
  EXPECT_TRUE(eventually([&] { return !telegram.received().empty(); }, 120s))
      << "the sender never tried the chat";
  secured = false;
  EXPECT_EQ(call(http::verb::get, "/api/configs/main").status, 401);
  secured = true;

  // Every answer an operator can read.
  std::string answers;
  for (const char* target :
       {"/api/configs/main", "/api/configs/subnetworks", "/api/configs/monitoring",
        "/api/configs/scheduler", "/api/configs/notifications/", "/api/miners", "/api/operations",
        "/api/scheduler", "/api/agent/firmware/current"}) {
    auto r = call(http::verb::get, target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    answers += r.body;
  }
  json miners = call(http::verb::get, "/api/miners").json();
  for (auto& [address, record] : miners["data"].items())
    answers += call(http::verb::get, "/api/miners/" + address).body;

  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait(60s));

  std::string logs;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root.path() / "var" / "log"))
    if (entry.is_regular_file()) logs += read_file(entry.path());
  ASSERT_FALSE(logs.empty());
  const std::string console = agent.out() + agent.err();

  for (const std::string secret : {std::string(kOperatorPassword), std::string(kMinerPassword),
                                   std::string(kTelegramToken), std::string(kCloudPassword),
                                   base64(std::string(kOperatorLogin) + ":" + kOperatorPassword)}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a log file holds " << secret;
    EXPECT_EQ(console.find(secret), std::string::npos) << "the console holds " << secret;
    EXPECT_EQ(answers.find(secret), std::string::npos) << "an API answer holds " << secret;
  }
  // The token's secret half alone, as a URL or an error text might cut it.
  const std::string token_tail = std::string(kTelegramToken).substr(11);
  EXPECT_EQ(logs.find(token_tail), std::string::npos);
  EXPECT_EQ(console.find(token_tail), std::string::npos);
}

}  // namespace
}  // namespace velkor::testing
