// A mixed farm end to end: the built agent with a real Redis and the farm
// simulator playing two units of each make and firmware the agent speaks
// (stock Antminer, VNish, Braiins OS, LuxOS, Whatsminer, Avalon). The range
// is registered through the API with its password; the miners list shows
// every unit with its make and figures, and one bulk sleep puts all of them
// to sleep, Whatsminer and Avalon included.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "support/farm_sim.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace velkor::testing {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "s3cret";
constexpr int kUnits = 12;

std::string ip(int n) {
  return "127.0.57." + std::to_string(n);
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      if (done()) return true;
    } catch (const std::exception&) {
      // not up yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

TEST(MixedFarmEndToEnd, EveryMakeIsListedAndOneBulkSleepReachesThemAll) {
  RedisServer redis;
  FarmSimOptions farm;
  farm.count = kUnits;
  farm.first = ip(1);
  farm.mix = "stock,vnish,braiins,luxos,whatsminer,avalon";
  farm.password = kPassword;
  farm.extra_args = {"--sleep-delay-ms", "500", "--outlier-percent", "0"};
  FarmSim sim(farm);
  // The operators gave the Whatsminer units the subnet's password as their
  // admin password.
  for (int n = 1; n <= kUnits; ++n)
    if (sim.miner(ip(n))["make"] == "Whatsminer") sim.set(ip(n), {{"admin_password", kPassword}});

  TempDir root;
  std::uint16_t port = free_port();
  Process agent(VELKOR_AGENT_PATH,
                {{"PORT", std::to_string(port)},
                 {"VELKOR_ROOT", root.str()},
                 {"VELKOR_REDIS_HOST", "127.0.0.1"},
                 {"VELKOR_REDIS_PORT", std::to_string(redis.port())},
                 {"VELKOR_UI_DIR", "<unset>"}},
                root.path());
  auto get = [&](const std::string& target) { return http_request(port, http::verb::get, target); };
  auto post = [&](const std::string& target, const json& body) {
    return http_request(port, http::verb::post, target, body.dump(), "application/json");
  };
  ASSERT_TRUE(eventually([&] { return get("/api/configs/subnetworks").status == 200; },
                         std::chrono::seconds(60)))
      << agent.err();
  ASSERT_EQ(post("/api/configs/subnetworks",
                 {{"ip", "127.0.57.0/28"}, {"enable", true}, {"password", kPassword}})
                .status,
            201);

  json miners;
  ASSERT_TRUE(eventually(
      [&] {
        miners = get("/api/miners").json();
        return miners["total"] == kUnits;
      },
      std::chrono::seconds(90)))
      << miners.dump().substr(0, 500);
  std::set<std::string> makes;
  for (int n = 1; n <= kUnits; ++n) {
    const json& m = miners["data"][ip(n)];
    const json unit = sim.miner(ip(n));
    SCOPED_TRACE(ip(n) + " " + unit["make"].get<std::string>() + " " +
                 unit["firmware"].get<std::string>());
    makes.insert(unit["make"].get<std::string>() + "/" + unit["firmware"].get<std::string>());
    EXPECT_EQ(m["status"], "stable") << m.dump();
    const std::string name = m["name"].get<std::string>();
    EXPECT_EQ(name.rfind(unit["make"].get<std::string>() + " ", 0), 0u) << name;
    EXPECT_NEAR(m["hashrate"]["hashrate_hs"].get<double>(), unit["hashrate"].get<double>(),
                0.05 * unit["hashrate"].get<double>());
    EXPECT_TRUE(m["hashboards"]["0"]["state"].get<bool>()) << m["hashboards"].dump();
    EXPECT_GT(m["fans"]["fan1_speed"].get<int>(), 0);
    EXPECT_FALSE(m["pool"].empty());
  }
  EXPECT_EQ(makes, (std::set<std::string>{"Antminer/Stock", "Antminer/VNish", "Antminer/Braiins OS",
                                          "Antminer/LuxOS", "Whatsminer/Stock", "Avalon/Stock"}));

  // One bulk sleep for the whole farm.
  json everyone = json::array();
  for (int n = 1; n <= kUnits; ++n) everyone.push_back(ip(n));
  auto queued = post("/api/miners/sleep", {{"ips", everyone}});
  ASSERT_EQ(queued.status, 201) << queued.body;
  EXPECT_EQ(queued.json()["job_ids"].size(), static_cast<std::size_t>(kUnits));
  std::vector<std::string> awake;
  EXPECT_TRUE(eventually(
      [&] {
        awake.clear();
        json data = get("/api/miners").json()["data"];
        for (int n = 1; n <= kUnits; ++n)
          if (sim.miner(ip(n))["sleeping"] != true || data[ip(n)]["status"] != "sleep")
            awake.push_back(ip(n));
        return awake.empty();
      },
      std::chrono::seconds(120)))
      << ::testing::PrintToString(awake);
  // Every job done and gone.
  EXPECT_TRUE(eventually([&] { return get("/api/operations").json()["total"] == 0; },
                         std::chrono::seconds(60)))
      << get("/api/operations").body;

  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velkor::testing
