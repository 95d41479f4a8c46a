// The notifications path as an operator meets it: the built agent with a real
// Redis, the farm simulator and a stand-in Bot API on loopback. A watched
// miner that goes offline gives exactly one status message, a new fault its
// error message with the code; the same changes on miners of the ignored list
// give none. A disabled benchmark measures how long an offline miner takes to
// reach the chat with the default pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <random>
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

constexpr const char* kToken = "7700123456:AAH-e2e_s3cr3t";
constexpr const char* kChatId = "-100777";
constexpr const char* kAccepted = R"({"ok":true,"result":{"message_id":1}})";

std::string ip(int n) {
  return "127.0.13." + std::to_string(n);
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    try {
      if (done()) return true;
    } catch (const std::exception&) {
      // not up yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string url_decode(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The "text" field of every message the stand-in received, in order.
std::vector<std::string> messages(const StubHttpServer& api) {
  std::vector<std::string> out;
  for (const auto& r : api.received()) {
    std::string_view body(r.body);
    auto at = body.find("text=");
    while (at != std::string_view::npos && at != 0 && body[at - 1] != '&')
      at = body.find("text=", at + 1);
    if (at == std::string_view::npos) continue;
    auto end = body.find('&', at);
    out.push_back(
        url_decode(body.substr(at + 5, end == std::string_view::npos ? end : end - at - 5)));
  }
  return out;
}

std::size_t count_about(const std::vector<std::string>& texts, const std::string& address) {
  std::size_t n = 0;
  for (const auto& t : texts)
    if (t.find("http://" + address + ":") != std::string::npos) ++n;
  return n;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The agent over a fresh database whose settings are written before it
// starts, as the operator would have left them.
class AgentWithNotifications {
 public:
  AgentWithNotifications(const RedisServer& redis, const StubHttpServer& api,
                         const std::map<ConfigKey, settings::SettingValue>& values,
                         std::map<std::string, std::string> extra_env = {}) {
    for (const auto& [key, value] : values) EXPECT_TRUE(SettingsRepository::set(key, value));
    port_ = free_port();
    std::map<std::string, std::string> env = {{"PORT", std::to_string(port_)},
                                              {"VELKOR_ROOT", database_.root().str()},
                                              {"VELKOR_REDIS_HOST", "127.0.0.1"},
                                              {"VELKOR_REDIS_PORT", std::to_string(redis.port())},
                                              {"VELKOR_TELEGRAM_API_URL", api.url("")},
                                              {"VELKOR_UI_DIR", "<unset>"}};
    for (auto& [k, v] : extra_env) env[k] = v;
    agent_ = std::make_unique<Process>(VELKOR_AGENT_PATH, env, database_.root().path());
  }
  ~AgentWithNotifications() {
    agent_->signal(SIGTERM);
    agent_->wait(std::chrono::seconds(30));
  }

  HttpReply get(const std::string& target) { return http_request(port_, http::verb::get, target); }
  HttpReply post(const std::string& target, const json& body) {
    return http_request(port_, http::verb::post, target, body.dump(), "application/json");
  }
  std::string log() const { return read_file(todays_log(database_.root().path())); }
  Process& process() { return *agent_; }

  // Registers the range and waits until every miner of it is listed.
  void watch(const std::string& range, int miners) {
    ASSERT_TRUE(eventually([&] { return get("/api/configs/subnetworks").status == 200; },
                           std::chrono::seconds(60)))
        << agent_->err();
    ASSERT_EQ(post("/api/configs/subnetworks", {{"ip", range}, {"enable", true}}).status, 201);
    json listed;
    ASSERT_TRUE(eventually(
        [&] {
          listed = get("/api/miners").json();
          return listed["total"] == miners;
        },
        std::chrono::seconds(90)))
        << listed.dump().substr(0, 500);
  }

  // Waits until the analyzer has finished `cycles` more cycles over all
  // `miners`, so that what they show now is remembered as known.
  void settle(int miners, int cycles, std::chrono::seconds limit) {
    const std::string line = "Цикл завершен: майнеров=" + std::to_string(miners) + ";";
    const std::size_t target = count_of(log(), line) + cycles;
    ASSERT_TRUE(eventually([&] { return count_of(log(), line) >= target; }, limit))
        << log().substr(0, 4000);
  }

 private:
  TempDatabase database_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> agent_;
};

TEST(NotificationsEndToEnd, OfflineAndNewFaultsReachTheChatOnceExceptForIgnoredMiners) {
  RedisServer redis;
  StubHttpServer api;
  api.set_reply({200, kAccepted});
  FarmSimOptions farm;
  farm.count = 6;
  farm.first = ip(1);
  FarmSim sim(farm);

  AgentWithNotifications agent(redis, api,
                               {{ConfigKey::NOTIFICATIONS_TG_TOKEN, std::string(kToken)},
                                {ConfigKey::NOTIFICATIONS_TG_ID, std::string(kChatId)},
                                {ConfigKey::MODULE_MINERS_DATA_DELAY, std::int64_t{1}}},
                               {{"VELKOR_NOTIFICATIONS_CHECK_INTERVAL", "0.5"}});
  // .1 goes offline and .2 gets a fault while watched; .3 and .4 do the same
  // while on the ignored list; .5 and .6 stay as they are.
  ASSERT_TRUE(eventually([&] { return agent.get("/api/configs/subnetworks").status == 200; },
                         std::chrono::seconds(60)))
      << agent.process().err();
  for (int n : {3, 4}) {
    auto r = agent.post("/api/configs/notifications/ignored_ips",
                        {{"ip_addr", ip(n)}, {"enabled", true}, {"comment", "maintenance"}});
    ASSERT_EQ(r.status, 201) << r.body;
  }
  agent.watch("127.0.13.0/28", 6);
  agent.settle(6, 2, std::chrono::seconds(60));
  const std::size_t before = messages(api).size();

  sim.set(ip(1), {{"online", false}});
  sim.set(ip(3), {{"online", false}});
  sim.set(ip(2), {{"fault", "zero_hashrate"}});
  sim.set(ip(4), {{"fault", "zero_hashrate"}});

  const std::string offline =
      "Изменился статус майнера\n\nhttp://" + ip(1) + ": устройство недоступно";
  const std::string fault_head = "Новая ошибка майнера\n\nhttp://" + ip(2) + ": ";
  auto arrived = [&](const std::string& head) {
    for (const auto& t : messages(api))
      if (t.rfind(head, 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(
      eventually([&] { return arrived(offline) && arrived(fault_head); }, std::chrono::seconds(90)))
      << ::testing::PrintToString(messages(api)) << agent.log().substr(0, 4000);
  // The ignored miners did change as the watched ones did.
  auto has_zero_hashrate = [&](int n) {
    const json miner = agent.get("/api/miners/" + ip(n)).json();
    for (const json& e : miner["errors"])
      if (e["error_code"] == "HASHRATE_ZERO") return true;
    return false;
  };
  ASSERT_TRUE(eventually(
      [&] {
        return agent.get("/api/miners/" + ip(3)).json()["status"] == "offline" &&
               has_zero_hashrate(4);
      },
      std::chrono::seconds(60)));
  // Later cycles, with nothing new, add nothing; a sender poll comes between.
  agent.settle(6, 3, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<std::string> texts = messages(api);
  std::vector<std::string> after(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), offline), 1) << ::testing::PrintToString(after);
  EXPECT_EQ(count_about(after, ip(1)), 1u) << ::testing::PrintToString(after);
  const std::string fault = fault_head + "Hashrate нулевой (код HASHRATE_ZERO)";
  EXPECT_EQ(std::count(after.begin(), after.end(), fault), 1) << ::testing::PrintToString(after);
  EXPECT_EQ(count_about(after, ip(2)), 1u) << ::testing::PrintToString(after);
  for (int n : {3, 4}) EXPECT_EQ(count_about(texts, ip(n)), 0u) << ::testing::PrintToString(texts);
  for (int n : {5, 6}) EXPECT_EQ(count_about(after, ip(n)), 0u) << ::testing::PrintToString(after);
  for (const auto& r : api.received()) {
    EXPECT_EQ(r.target, std::string("/bot") + kToken + "/sendMessage");
    EXPECT_NE(r.body.find(std::string("chat_id=") + kChatId), std::string::npos) << r.body;
  }
  EXPECT_EQ(agent.log().find(kToken), std::string::npos);
}

// Not a check: prints how long a switched-off miner takes to reach the chat
// with the default pauses (collector, analyzer's 10 s cycle, sender's 30 s
// poll). Each miner is switched off after a random wait, so the samples fall
// at different points of the two cycles.
TEST(NotificationsEndToEnd, DISABLED_MeasureOfflineToMessageWithDefaultPauses) {
  constexpr int kSamples = 4;
  RedisServer redis;
  StubHttpServer api;
  api.set_reply({200, kAccepted});
  FarmSimOptions farm;
  farm.count = kSamples + 1;
  farm.first = ip(1);
  FarmSim sim(farm);
  AgentWithNotifications agent(redis, api,
                               {{ConfigKey::NOTIFICATIONS_TG_TOKEN, std::string(kToken)},
                                {ConfigKey::NOTIFICATIONS_TG_ID, std::string(kChatId)}});
  agent.watch("127.0.13.0/29", kSamples + 1);
  agent.settle(kSamples + 1, 2, std::chrono::seconds(120));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> wait_ms(0, 40000);
  std::vector<double> samples;
  for (int n = 1; n <= kSamples; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(random)));
    const std::string offline =
        "Изменился статус майнера\n\nhttp://" + ip(n) + ": устройство недоступно";
    const auto start = Clock::now();
    sim.set(ip(n), {{"online", false}});
    std::optional<Clock::time_point> marked, delivered;
    ASSERT_TRUE(eventually(
        [&] {
          if (!marked && agent.get("/api/miners/" + ip(n)).json()["status"] == "offline")
            marked = Clock::now();
          auto texts = messages(api);
          if (std::find(texts.begin(), texts.end(), offline) != texts.end())
            delivered = Clock::now();
          return delivered.has_value();
        },
        std::chrono::seconds(300)));
    auto seconds = [&](Clock::time_point at) {
      return std::chrono::duration<double>(at - start).count();
    };
    samples.push_back(seconds(*delivered));
    std::cout << ip(n) << ": offline -> marked offline in the store "
              << (marked ? std::to_string(seconds(*marked)) : std::string("not seen"))
              << " s, -> message at the Bot API " << seconds(*delivered) << " s" << std::endl;
  }
  std::sort(samples.begin(), samples.end());
  std::cout << "offline -> message: min " << samples.front() << " s, max " << samples.back()
            << " s over " << samples.size() << " miners" << std::endl;
}

}  // namespace
}  // namespace velkor::testing
