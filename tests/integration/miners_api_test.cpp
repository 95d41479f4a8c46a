// The miners and operations routes through the real server and client against
// a real redis-server: records saved by the state store listed in pages and
// one by one, commands queued for many miners and seen in the job queue and
// the operations list, the duplicate refusal, refused input that queues
// nothing, and the failure texts when Redis is gone.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "http/api/miners.h"
#include "http/api/miners_view.h"
#include "http/api/operations.h"
#include "live/miners_jobs.h"
#include "live/miners_store.h"
#include "support/http_client.h"
#include "support/redis_server.h"
#include "support/run_sync.h"
#include "support/servers.h"

namespace velkor {
namespace {

using miners::MinerDataModel;
using nlohmann::json;
using testing::HttpReply;

MinerDataModel record(const std::string& ip, double hashrate = 100e12) {
  static int made = 0;
  ++made;
  MinerDataModel r;
  r.ip = ip;
  // The counter gives records differing addresses here, and adding 10 keeps both parts at two
  // digits, from 10 to 99. The first record made gets 10 + 0 and 10 + 1, so its address ends in
  // 10:11.
  r.mac =
      "AA:BB:CC:00:" + std::to_string(10 + made / 100 % 90) + ":" + std::to_string(10 + made % 90);
  r.fw_ver = "2024.1";
  r.device_info = {.make = "Antminer", .model = "S19", .firmware = "stock", .algo = "SHA256"};
  r.hashrate = hashrate;
  r.expected_hashrate = 100e12;
  // The expected counts of boards, chips and fans match what the record holds.
  // OneMinerShowsTheFindingsOfItsSave relies on this when it demands an empty error list for the
  // default record, so change a count together with its expected value.
  r.expected_hashboards = 1;
  r.hashboards = {miners::HashboardData{.slot = 1,
                                        .hashrate = hashrate,
                                        .temp = 60,
                                        .chip_temp = 70,
                                        .chips = 76,
                                        .expected_chips = 76}};
  r.expected_chips = 76;
  r.total_chips = 76;
  r.expected_fans = 2;
  r.fans = {miners::FanData{.speed = 4000}, miners::FanData{.speed = 4100}};
  r.pools = {miners::PoolData{.url = "stratum+tcp://pool:3333", .active = true, .user = "w1"}};
  r.wattage = 3250;
  // One day, one hour, one minute and one second: 86400 + 3600 + 60 + 1. The healthy miner's
  // uptime text is checked against this number.
  r.uptime = 90061;
  return r;
}

// nlohmann::json keeps object keys sorted, so the result is in text order whatever order the reply
// was written in. It shows which keys are present; the order on the wire needs a comparison of the
// raw body.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// GoogleTest builds a new fixture for each test, so every test starts its own Redis and its own
// web server. Tests reach the same data from two sides: over HTTP through get and post, and
// directly through store_ and jobs_, which lets one side check what the other did.
class MinersApiTest : public ::testing::Test {
 protected:
  static web::App make_app() {
    web::App app;
    api::register_miners(app.router);
    api::register_operations(app.router);
    return app;
  }

  HttpReply get(const std::string& target) {
    return testing::http_request(server_.port(), http::verb::get, target);
  }
  // The body goes out as it stands, which lets a test send text that is not JSON or label JSON
  // with another content type. The json overload below serialises its argument and lands here with
  // the default type.
  HttpReply post(const std::string& target, const std::string& body,
                 const std::string& content_type = "application/json") {
    return testing::http_request(server_.port(), http::verb::post, target, body, content_type);
  }
  HttpReply post(const std::string& target, const json& body) { return post(target, body.dump()); }

  // Lets plain test code wait for a coroutine of the store or the queue. The task has to run on
  // io_, because both handlers were built on that context's executor.
  template <class T>
  T run(awaitable<T> task) {
    return testing::run_sync(io_, std::move(task));
  }
  // Saves through the store (so the health rules run) and returns the record
  // as stored.
  MinerDataModel seed(MinerDataModel r) {
    // The save writes its findings into r, which is why the record is returned after it: record()
    // sets no errors, yet a test finds some in the returned copy. r is taken by value, so the
    // caller's own record stays as it was.
    EXPECT_TRUE(run(store_.save_miner_data(r)));
    return r;
  }
  json operations() {
    HttpReply reply = get("/api/operations");
    // EXPECT and not ASSERT, since GoogleTest's fatal checks can be used only in functions
    // returning void.
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json();
  }

  // The order of these members matters. redis_ supplies the environment, host and port used by the
  // members after it, and the environment has to be set before server_ is built. Destruction runs
  // the other way, so the server goes before its Redis.
  testing::RedisServer redis_;
  testing::ScopedEnv redis_env_{redis_.env()};
  testing::TestServer server_{make_app()};
  // Has to come before store_ and jobs_, which take its executor when they are built and must not
  // outlive it.
  asio::io_context io_;
  live::RedisMinersHandler store_{io_.get_executor(), redis_.host(), redis_.port()};
  live::RedisMinersJobsHandler jobs_{io_.get_executor(), redis_.host(), redis_.port()};
};

TEST_F(MinersApiTest, NothingStoredAnswersEmptyListsAndNotFound) {
  HttpReply list = get("/api/miners");
  ASSERT_EQ(list.status, 200u) << list.body;
  // The empty miners list is an object keyed by address, while the empty operations list is an
  // array. The extra parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(list.json(), (json{{"data", json::object()}, {"total", 0}}));
  EXPECT_EQ(operations(), (json{{"total", 0}, {"data", json::array()}}));

  HttpReply missing = get("/api/miners/10.9.9.9");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json(), (json{{"error", "Miner with IP 10.9.9.9 not found"}}));
}

TEST_F(MinersApiTest, ListIsPagedInTheTextOrderOfAddresses) {
  std::map<std::string, MinerDataModel> stored;
  for (const char* ip : {"10.0.0.9", "10.0.0.10", "10.0.0.2"}) stored[ip] = seed(record(ip));

  struct Case {
    const char* query;
    std::vector<std::string> shown;
  };
  // A value that is no number falls back to its default, but a number too long for 64 bits still
  // counts as huge: page 100000000000000000000 is empty, not page 1. Page 1000 with 10^16 per page
  // would start at 999 * 10^16 = 9.99e18, above the signed 64-bit limit of about 9.22e18, and must
  // come out empty without wrapping round to a real page.
  const Case cases[] = {
      {"", {"10.0.0.10", "10.0.0.2", "10.0.0.9"}},
      {"?page=1&per_page=2", {"10.0.0.10", "10.0.0.2"}},
      {"?page=2&per_page=2", {"10.0.0.9"}},
      {"?page=3&per_page=2", {}},
      {"?page=abc&per_page=2", {"10.0.0.10", "10.0.0.2"}},
      {"?page=2&per_page=x", {}},  // the default page size holds everything on page 1
      {"?per_page=1&page=3", {"10.0.0.9"}},
      {"?page=1&per_page=100000000000000000000", {"10.0.0.10", "10.0.0.2", "10.0.0.9"}},
      {"?page=1000&per_page=10000000000000000", {}},
      {"?page=100000000000000000000", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply reply = get(std::string("/api/miners") + c.query);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    json body = reply.json();
    // The total counts all stored miners, even on a page past the end that shows none.
    EXPECT_EQ(body["total"], 3);
    EXPECT_EQ(keys_of(body["data"]), c.shown);
    json data = json::object();
    for (const std::string& ip : c.shown) {
      EXPECT_EQ(body["data"][ip], api::transform_miner(stored[ip]));
      data[ip] = api::transform_miner(stored[ip]);
    }
    // Written a miner at a time, to the byte what the page's tree would give.
    EXPECT_EQ(reply.body, json({{"data", data}, {"total", 3}}).dump());
  }
}

// Lists are written off the server's event loop, a few at a time, the others
// waiting their turn: many asked at once all come back, each its own page.
TEST_F(MinersApiTest, ListsAskedTogetherAllComeBackWhole) {
  std::map<std::string, MinerDataModel> stored;
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) stored[ip] = seed(record(ip));
  // With three pages of one miner each, 24 requests ask for every page eight times.
  constexpr int kAsked = 24;
  // Sized before the threads start, so each one writes only its own element: no lock is needed and
  // the vector never moves its storage under them.
  std::vector<HttpReply> replies(kAsked);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAsked; ++i)
    askers.emplace_back([&, i] {
      // Request i asks for page i % 3 + 1, and the check below works out the address the same way:
      // i = 4 gives page 2, which holds 10.0.0.2.
      replies[i] = get("/api/miners?per_page=1&page=" + std::to_string(i % 3 + 1));
    });
  // All threads must have finished before any reply is read, and the checks then run on the test's
  // own thread.
  for (auto& t : askers) t.join();
  for (int i = 0; i < kAsked; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].status, 200u) << replies[i].body;
    const std::string ip = "10.0.0." + std::to_string(i % 3 + 1);
    EXPECT_EQ(replies[i].json(),
              (json{{"data", {{ip, api::transform_miner(stored[ip])}}}, {"total", 3}}));
  }
}

TEST_F(MinersApiTest, PagesBelowOneAreRefused) {
  seed(record("10.0.0.1"));
  // These values are readable numbers that are out of range, so they are refused. Text such as
  // "abc" takes the default instead, as the paging test shows.
  for (const char* query : {"?page=0", "?page=-1&per_page=2", "?per_page=0"}) {
    HttpReply reply = get(std::string("/api/miners") + query);
    EXPECT_EQ(reply.status, 400u) << query;
    EXPECT_EQ(reply.json(),
              (json{{"error", "page and per_page must be whole numbers of at least 1"}}));
  }
}

TEST_F(MinersApiTest, OneMinerShowsTheFindingsOfItsSave) {
  MinerDataModel stored = seed(record("10.0.0.5", 0.0));
  // Stops here if the save found nothing, because the checks on the first error below would then
  // have nothing to compare with.
  ASSERT_FALSE(stored.errors.empty());

  HttpReply reply = get("/api/miners/10.0.0.5");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  json body = reply.json();
  EXPECT_EQ(body["status"], "error");
  EXPECT_EQ(body["hashboards"]["1"]["state"], false);  // no hash rate
  EXPECT_EQ(body["errors"][0]["error_code"], "HASHRATE_ZERO");
  // The answer for one miner is the list's view of it plus an errors field, so the expected value
  // is put together from the same two functions.
  json expected = api::transform_miner(stored);
  expected["errors"] = api::miner_errors(stored);
  EXPECT_EQ(body, expected);

  seed(record("10.0.0.6"));
  json healthy = get("/api/miners/10.0.0.6").json();
  EXPECT_EQ(healthy["errors"], json::array());
  // From 90061 seconds; the one second left over is not shown.
  EXPECT_EQ(healthy["uptime"], "1 день, 1 час, 1 минута");
  EXPECT_EQ(healthy["hashboards"]["1"]["state"], true);
}

TEST_F(MinersApiTest, EachCommandQueuesOneJobPerAddress) {
  struct Case {
    const char* route;
    const char* type;
    const char* message;
    unsigned status;
  };
  // The job type can differ from the route: led_on queues indicator_on. Reboot alone answers 200,
  // the other commands 201.
  const Case cases[] = {
      {"reboot", "reboot", "Tasks for reboot successfully created", 200},
      {"sleep", "sleep", "Tasks for sleep successfully created", 201},
      {"resume", "resume", "Tasks for resume successfully created", 201},
      {"led_on", "indicator_on", "Tasks for LED on successfully created", 201},
      {"led_off", "indicator_off", "Tasks for LED off successfully created", 201},
  };
  const json ips = {"10.0.0.1", "10.0.0.2"};
  std::map<std::string, std::pair<std::string, std::string>> queued;  // id -> (ip, type)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    HttpReply reply =
        post(std::string("/api/miners/") + c.route, json{{"ips", ips}, {"delay", 30}});
    ASSERT_EQ(reply.status, c.status) << reply.body;
    json body = reply.json();
    EXPECT_EQ(body["ips"], ips);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["status"], "success");
    ASSERT_EQ(body["job_ids"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
      queued[body["job_ids"][i].get<std::string>()] = {ips[i].get<std::string>(), c.type};
  }
  // Five commands for two addresses give ten jobs. The map is keyed by job id, so a repeated id
  // would leave fewer than ten entries.
  ASSERT_EQ(queued.size(), 10u);

  // The queue itself holds every job as its answer named it.
  std::vector<live::RedisMinersJobsHandler::Job> in_queue = run(jobs_.get_all_jobs());
  ASSERT_EQ(in_queue.size(), 10u);
  for (const auto& job : in_queue) {
    // at() throws for an id that no answer named, which fails the test instead of quietly adding
    // an empty entry.
    auto named = queued.at(job.at("job_id"));
    EXPECT_EQ(job.at("miner_ip"), named.first);
    EXPECT_EQ(job.at("job_type"), named.second);
  }

  json listed = operations();
  EXPECT_EQ(listed["total"], 10);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const json& op : listed["data"]) {
    // The operations list gives the id as a number, the queue and the command's answer as text, so
    // it is turned back into text for the lookup.
    auto named = queued.at(std::to_string(op["id"].get<std::int64_t>()));
    EXPECT_EQ(op["ip"], named.first);
    EXPECT_EQ(op["type"], named.second);
    EXPECT_EQ(op["priority"], 0);
    // The delay of 30 sent with each command appears as the gap between the two times, both in
    // whole seconds.
    EXPECT_EQ(op["available_at"].get<std::int64_t>() - op["created_at"].get<std::int64_t>(), 30);
    // The creation time comes from the clock at queueing, a little before now was read, so a
    // minute's difference is allowed.
    EXPECT_NEAR(op["created_at"].get<std::int64_t>(), now, 60);
    EXPECT_EQ(op.size(), 6u);  // the attempt count is not shown
  }

  // A job the executor removed is gone from the list.
  std::string first_id = std::to_string(listed["data"][0]["id"].get<std::int64_t>());
  ASSERT_TRUE(run(jobs_.remove_job(first_id)));
  EXPECT_EQ(operations()["total"], 9);
}

TEST_F(MinersApiTest, DelayAndPriorityAreReadTolerantlyAndOrderTheQueue) {
  // A delay of "5s" is not refused but counts as no delay, like the null in the next request: the
  // loop below finds available_at equal to created_at for all three jobs.
  ASSERT_EQ(post("/api/miners/sleep", json{{"ips", {"10.0.0.1"}}, {"delay", "5s"}}).status, 201u);
  ASSERT_EQ(post("/api/miners/sleep",
                 json{{"ips", {"10.0.0.2"}}, {"delay", nullptr}, {"priority", "100000"}})
                .status,
            201u);
  // A priority of "1.5" is no whole number and becomes 0; it is not cut down to 1.
  ASSERT_EQ(post("/api/miners/sleep", json{{"ips", {"10.0.0.3"}}, {"priority", "1.5"}}).status,
            201u);
  json data = operations()["data"];
  ASSERT_EQ(data.size(), 3u);
  // Each priority step is a millisecond: 100000 steps put the job 100 s ahead
  // of one added a moment before it.
  EXPECT_EQ(data[0]["ip"], "10.0.0.2");
  EXPECT_EQ(data[0]["priority"], 100000);
  for (const json& op : data) EXPECT_EQ(op["available_at"], op["created_at"]);
  // Queued first but listed second: the high priority overtakes it, while it stays ahead of the
  // later job.
  EXPECT_EQ(data[1]["ip"], "10.0.0.1");
  EXPECT_EQ(data[2]["priority"], 0);
}

TEST_F(MinersApiTest, ManyAddressesGetTheirJobIdsInTheirOrder) {
  json ips = json::array();
  for (int i = 1; i <= 25; ++i) ips.push_back("10.0.1." + std::to_string(i));
  HttpReply reply = post("/api/miners/resume", json{{"ips", ips}});
  ASSERT_EQ(reply.status, 201u) << reply.body;
  json ids = reply.json()["job_ids"];
  ASSERT_EQ(ids.size(), 25u);

  std::map<std::string, std::string> ip_of;
  for (const auto& job : run(jobs_.get_all_jobs())) ip_of[job.at("job_id")] = job.at("miner_ip");
  ASSERT_EQ(ip_of.size(), 25u);
  // Element i of job_ids must belong to element i of ips, which the queue's own records confirm.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(ip_of.at(ids[i].get<std::string>()), ips[i]);
}

TEST_F(MinersApiTest, ADuplicateJobIsRefusedWhileOthersStayQueued) {
  HttpReply first = post("/api/miners/reboot", json{{"ips", {"10.0.0.5"}}});
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.json()["job_ids"].size(), 1u);

  const json duplicate = {
      {"error", "Задача reboot для майнера 10.0.0.5 уже поставлена и ещё не выполнена"}};
  HttpReply again = post("/api/miners/reboot", json{{"ips", {"10.0.0.5"}}});
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(again.json(), duplicate);

  // Another address in the same request is still queued; another type for the
  // same miner is no duplicate.
  HttpReply mixed = post("/api/miners/reboot", json{{"ips", {"10.0.0.5", "10.0.0.6"}}});
  EXPECT_EQ(mixed.status, 500u);
  EXPECT_EQ(mixed.json(), duplicate);
  EXPECT_EQ(post("/api/miners/sleep", json{{"ips", {"10.0.0.5"}}}).status, 201u);

  std::multiset<std::pair<std::string, std::string>> listed;
  json ops = operations();
  for (const json& op : ops["data"])
    listed.emplace(op["ip"].get<std::string>(), op["type"].get<std::string>());
  EXPECT_EQ(listed, (std::multiset<std::pair<std::string, std::string>>{
                        {"10.0.0.5", "reboot"}, {"10.0.0.6", "reboot"}, {"10.0.0.5", "sleep"}}))
      << ops.dump();
}

TEST_F(MinersApiTest, ADuplicateNamesTheWholeAddress) {
  // Addresses are passed on unchecked; one with a NUL inside is a miner of
  // its own, and the refusal names all of it.
  const std::string ip("10.0.0.7\0x", 10);
  // The length of 10 is given because a string built from the bare literal would end at the NUL,
  // after 8 characters. The letter after \0 also matters: an octal digit there would become part
  // of the escape.
  ASSERT_EQ(post("/api/miners/reboot", json{{"ips", {ip}}}).status, 200u);
  // Differs from the first address only after the NUL. Being accepted shows that the duplicate
  // check compares past it.
  ASSERT_EQ(post("/api/miners/reboot", json{{"ips", {std::string("10.0.0.7\0y", 10)}}}).status,
            200u);
  HttpReply again = post("/api/miners/reboot", json{{"ips", {ip}}});
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(again.json()["error"],
            "Задача reboot для майнера " + ip + " уже поставлена и ещё не выполнена");
}

TEST_F(MinersApiTest, RefusedInputQueuesNothing) {
  const std::string required = "ips is required and must be a non-empty list";
  const std::string bad_delay = "delay must be a number of seconds from 0 to 31536000";
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string error;  // "" when only the start of the text is fixed
  };
  // An empty body, null, false, 0, an empty text and an empty list all count as a request without
  // ips. Other values that are no object, such as true or a filled list, get the answer about a
  // JSON object. The texts "inf" and "nan" are read as numbers and then refused, unlike "5s",
  // which means no delay. The longest delay is 365 * 86400 = 31536000 seconds, so 31536001 is the
  // first whole number refused.
  const Case cases[] = {
      {R"({"ips": []})", "application/json", 400, required},
      {R"({"ips": "10.0.0.1"})", "application/json", 400, required},
      {R"({"ips": null})", "application/json", 400, required},
      {R"({"delay": 5})", "application/json", 400, required},
      {"", "", 400, required},
      {"null", "application/json", 400, required},
      {"false", "application/json", 400, required},
      {"0", "application/json", 400, required},
      {R"("")", "application/json", 400, required},
      {"[]", "application/json", 400, required},
      {R"(["10.0.0.1"])", "application/json", 400, "The request body must be a JSON object"},
      {"true", "application/json", 400, "The request body must be a JSON object"},
      {R"({"ips": ["10.0.0.1", 5]})", "application/json", 400,
       "Every element of ips must be a non-empty text"},
      {R"({"ips": [""]})", "application/json", 400,
       "Every element of ips must be a non-empty text"},
      {R"({"ips": ["10.0.0.1"], "delay": "inf"})", "application/json", 400, bad_delay},
      {R"({"ips": ["10.0.0.1"], "delay": "nan"})", "application/json", 400, bad_delay},
      {R"({"ips": ["10.0.0.1"], "delay": 1e308})", "application/json", 400, bad_delay},
      {R"({"ips": ["10.0.0.1"], "delay": 31536001})", "application/json", 400, bad_delay},
      {R"({"ips": ["10.0.0.1"], "delay": -1})", "application/json", 400, bad_delay},
      // Not JSON at all: the failure path, with the reader's own words.
      {"{not json", "application/json", 500, ""},
      {R"({"ips": ["10.0.0.1"]})", "text/plain", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.content_type);
    HttpReply reply = post("/api/miners/led_on", c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    std::string error = reply.json().at("error").get<std::string>();
    if (!c.error.empty())
      EXPECT_EQ(error, c.error);
    else
      EXPECT_FALSE(error.empty());
  }
  // Some bodies name a good address beside the faulty part, so a total of 0 shows that the whole
  // request is checked before any job is queued. A duplicate is different: it leaves the other
  // addresses queued.
  EXPECT_EQ(operations()["total"], 0);
}

TEST_F(MinersApiTest, FailuresCarryTheirLeadIn) {
  // A stored text that is no record.
  live::RedisClient raw(io_.get_executor(), redis_.host(), redis_.port(), 0);
  live::RedisClient::Command bad = {"SET", "miner:10.0.0.66", "not a record"};
  run(raw.command(bad));
  HttpReply list = get("/api/miners");
  // One unreadable record fails the whole list; it is not skipped.
  EXPECT_EQ(list.status, 500u);
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with this lead-in. There are two here, one after the other, and the cause follows them.
  EXPECT_EQ(list.json()["error"].get<std::string>().rfind(
                "Ошибка при получении данных майнеров: Ошибка при извлечении данных майнеров: ", 0),
            0u)
      << list.body;
  HttpReply one = get("/api/miners/10.0.0.66");
  EXPECT_EQ(one.status, 500u);
  EXPECT_EQ(
      one.json()["error"].get<std::string>().rfind("Ошибка при получении майнера 10.0.0.66: ", 0),
      0u)
      << one.body;

  // Only Redis stops. The web server keeps running and has to answer each request below with a 500
  // and a JSON error.
  redis_.stop();
  struct Case {
    http::verb verb;
    const char* target;
    const char* lead_in;
  };
  // The reboot command has no lead-in of its own. For it the prefix check passes with any text,
  // and the size check below only asks that the error is not empty.
  const Case cases[] = {
      {http::verb::get, "/api/miners", "Ошибка при получении данных майнеров: "},
      {http::verb::get, "/api/miners/10.0.0.1", "Ошибка при получении майнера 10.0.0.1: "},
      {http::verb::get, "/api/operations", "Ошибка получения операций: "},
      {http::verb::post, "/api/miners/reboot", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string body = c.verb == http::verb::post ? R"({"ips": ["10.0.0.1", "10.0.0.2"]})" : "";
    HttpReply reply = testing::http_request(server_.port(), c.verb, c.target, body,
                                            body.empty() ? "" : "application/json");
    EXPECT_EQ(reply.status, 500u) << reply.body;
    std::string error = reply.json().at("error").get<std::string>();
    EXPECT_EQ(error.rfind(c.lead_in, 0), 0u) << error;
    EXPECT_GT(error.size(), std::string(c.lead_in).size()) << error;  // the cause follows
  }

  // Redis back: the next request connects again.
  redis_.start();
  EXPECT_EQ(post("/api/miners/reboot", json{{"ips", {"10.0.0.1"}}}).status, 200u);
}

}  // namespace
}  // namespace velkor
