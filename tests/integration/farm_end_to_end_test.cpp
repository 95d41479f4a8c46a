// The agent as an operator meets it: the built agent with a real Redis and
// the farm simulator playing 40 miners of mixed makes in a /26. The range is
// registered through the API; the miners appear, commands reach them, a
// switched-off miner turns offline and a moved one leaves no stale record.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/farm_sim.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace velkor::testing {
namespace {

using nlohmann::json;

std::string ip(int n) {
  return "127.0.12." + std::to_string(n);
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

TEST(FarmEndToEnd, AnOperatorRegistersARangeWatchesTheFarmAndCommandsIt) {
  RedisServer redis;
  FarmSimOptions farm;
  farm.count = 40;
  farm.first = ip(1);
  farm.extra_args = {"--sleep-delay-ms", "500", "--reboot-ms", "2000"};
  FarmSim sim(farm);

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
  ASSERT_EQ(post("/api/configs/subnetworks", {{"ip", "127.0.12.0/26"}, {"enable", true}}).status,
            201);

  // The farm appears with what the operator looks at.
  json miners;
  ASSERT_TRUE(eventually(
      [&] {
        miners = get("/api/miners").json();
        return miners["total"] == 40;
      },
      std::chrono::seconds(90)))
      << miners.dump().substr(0, 500);
  for (int n = 1; n <= 40; ++n) {
    const json& m = miners["data"][ip(n)];
    SCOPED_TRACE(ip(n));
    EXPECT_EQ(m["status"], "stable");
    // Make and model, the make once: firmware that writes it before the model
    // must not have it shown twice.
    const std::string name = m["name"].get<std::string>();
    const std::string make = sim.miner(ip(n))["make"].get<std::string>();
    EXPECT_EQ(name.rfind(make + " ", 0), 0u) << name;
    EXPECT_EQ(name.find(make, make.size()), std::string::npos) << name;
    EXPECT_GT(m["hashrate"]["hashrate_hs"].get<double>(), 0);
    EXPECT_TRUE(m["hashboards"]["0"]["state"].get<bool>());
    EXPECT_GT(m["fans"]["fan1_speed"].get<int>(), 0);
    EXPECT_FALSE(m["pool"].empty());
  }

  // Sleep for two miners; the same command again while queued is refused.
  json sleep_two = {{"ips", {ip(1), ip(2)}}};
  auto queued = post("/api/miners/sleep", sleep_two);
  ASSERT_EQ(queued.status, 201) << queued.body;
  EXPECT_EQ(queued.json()["job_ids"].size(), 2u);
  auto again = post("/api/miners/sleep", {{"ips", {ip(1)}}});
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.json()["error"],
            "Задача sleep для майнера " + ip(1) + " уже поставлена и ещё не выполнена");
  json operations = get("/api/operations").json();
  EXPECT_GE(operations["total"].get<int>(), 1) << operations.dump();

  EXPECT_TRUE(eventually(
      [&] {
        return sim.miner(ip(1))["sleeping"] == true && sim.miner(ip(2))["sleeping"] == true &&
               get("/api/miners/" + ip(1)).json()["status"] == "sleep";
      },
      std::chrono::seconds(60)));

  // Resume, reboot and the LED reach their miners.
  EXPECT_EQ(post("/api/miners/resume", {{"ips", {ip(1)}}}).status, 201);
  EXPECT_EQ(post("/api/miners/reboot", {{"ips", {ip(3)}}}).status, 200);
  EXPECT_EQ(post("/api/miners/led_on", {{"ips", {ip(4)}}}).status, 201);
  EXPECT_TRUE(eventually(
      [&] {
        return sim.miner(ip(1))["sleeping"] == false && sim.miner(ip(3))["reboots"] == 1 &&
               sim.miner(ip(4))["led"] == true;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(post("/api/miners/led_off", {{"ips", {ip(4)}}}).status, 201);
  EXPECT_TRUE(
      eventually([&] { return sim.miner(ip(4))["led"] == false; }, std::chrono::seconds(60)));

  // Switched off: marked offline by the collector with its default settings.
  sim.set(ip(5), {{"online", false}});
  EXPECT_TRUE(eventually([&] { return get("/api/miners/" + ip(5)).json()["status"] == "offline"; },
                         std::chrono::seconds(30)));

  // Moved with its MAC: the old address leaves the list.
  sim.set(ip(6), {{"ip", ip(50)}});
  EXPECT_TRUE(eventually(
      [&] {
        json data = get("/api/miners").json()["data"];
        return data.contains(ip(50)) && !data.contains(ip(6));
      },
      std::chrono::seconds(60)));

  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velkor::testing
