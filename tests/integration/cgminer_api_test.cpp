// The cgminer RPC client against a stand-in miner on loopback that answers
// each connection with the next canned reply and records what it was asked.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "miners/cgminer_api.h"
#include "miners/time_limit.h"
#include "support/run_sync.h"

namespace velkor::miners {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class StandInMiner {
 public:
  // Replies by command: the request's "command" member picks the reply; a
  // missing entry gets "silence" (the connection is held open, unanswered).
  // Commands in `held_once` have their first ask held the same way.
  explicit StandInMiner(std::map<std::string, std::string> replies,
                        std::set<std::string> held_once = {})
      : replies_(std::move(replies)),
        held_once_(std::move(held_once)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInMiner() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // How many asks carried this command.
  std::size_t asks(const std::string& command) {
    std::size_t n = 0;
    for (const auto& r : requests()) n += json::parse(r).value("command", "") == command;
    return n;
  }

 private:
  awaitable<void> serve() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(use_awaitable));
      asio::co_spawn(io_, answer(socket), asio::detached);
    }
  }
  awaitable<void> answer(std::shared_ptr<tcp::socket> socket) {
    char buf[4096];
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), use_awaitable);
    std::string request(buf, n);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::string command = json::parse(request)["command"];
    auto it = replies_.find(command);
    if (it == replies_.end() || held_once_.erase(command)) {
      held_.push_back(socket);  // never answered
      co_return;
    }
    co_await asio::async_write(*socket, asio::buffer(it->second), use_awaitable);
    socket->close();
  }

  std::map<std::string, std::string> replies_;
  std::set<std::string> held_once_;
  // Declared before the acceptor and the held sockets, which therefore are destroyed before the
  // loop they belong to.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The string's length counts the NUL, so the write sends it as part of the reply.
std::string with_nul(std::string s) {
  s.push_back('\0');
  return s;
}

const std::string kSummary = with_nul(
    R"({"STATUS":[{"STATUS":"S","When":1700000000,"Code":11,"Msg":"Summary","Description":"cgminer 4.11.1"}],)"
    R"("SUMMARY":[{"Elapsed":3600,"GHS 5s":"95000.12","Accepted":10}],"id":1})");

// Gives each command a fresh event loop, so nothing pending from one call carries over into the
// next.
template <class T>
T run(awaitable<T> task) {
  asio::io_context io;
  return testing::run_sync(io, std::move(task));
}

// The two STATS objects stand side by side as }{ with no comma, which a plain JSON parser rejects;
// a size of 2 shows that the client got past it.
TEST(CgminerApi, ReadsRepliesWithTheirNulAndTheMissingCommaOfOlderFirmware) {
  const std::string s9_stats = with_nul(
      R"({"STATUS":[{"STATUS":"S","Code":70,"Msg":"CGMiner stats"}],"STATS":[)"
      R"({"BMMiner":"2.0.0","Type":"Antminer S9"}{"STATS":0,"fan1":6000,"chain_rate6":"4500.1"}],"id":1})");
  StandInMiner miner({{"summary", kSummary}, {"stats", s9_stats}});
  RpcTarget target{"127.0.0.1", miner.port()};

  json summary = run(rpc_command(target, "summary"));
  EXPECT_EQ(summary["SUMMARY"][0]["GHS 5s"], "95000.12");
  json stats = run(rpc_command(target, "stats"));
  ASSERT_EQ(stats["STATS"].size(), 2u);
  EXPECT_EQ(stats["STATS"][0]["Type"], "Antminer S9");
  EXPECT_EQ(stats["STATS"][1]["chain_rate6"], "4500.1");
  // Equality with the whole object also shows that a command without an argument sends no
  // "parameter" member.
  EXPECT_EQ(json::parse(miner.requests()[0]), (json{{"command", "summary"}}));
  // Addresses are connected to at once; a name still goes through the resolver.
  RpcTarget named{"localhost", miner.port()};
  EXPECT_EQ(run(rpc_command(named, "summary"))["SUMMARY"][0]["GHS 5s"], "95000.12");
}

TEST(CgminerApi, RefusalsTimeoutsAndGarbageAreClearErrors) {
  StandInMiner miner(
      {{"ascset",
        with_nul(
            R"({"STATUS":[{"STATUS":"E","Code":45,"Msg":"Access denied to 'ascset' command"}],"id":1})")},
       {"garbage", "<html>not json</html>"},
       {"huge", std::string(2048, ' ')}});
  // The short limit keeps the unanswered case quick, and its value appears in the error text
  // checked below.
  RpcTarget target{"127.0.0.1", miner.port(), 300ms};
  try {
    run(rpc_command(target, "ascset", "0,led,1"));
    // Reached only when the call did not throw. FAIL() records the failure and returns from the
    // test, so the catch block does not see it.
    FAIL();
  } catch (const MinerApiError& e) {
    EXPECT_EQ(e.code(), 45);
    EXPECT_STREQ(e.what(), "Access denied to 'ascset' command");
  }
  EXPECT_EQ(json::parse(miner.requests()[0])["parameter"], "0,led,1");
  EXPECT_THROW(run(rpc_command(target, "garbage")), MinerApiError);
  try {
    // "silent" has no entry among the replies, so its connection is held open until the 300 ms
    // pass.
    run(rpc_command(target, "silent"));
    FAIL();
  } catch (const MinerApiError& e) {
    EXPECT_NE(std::string(e.what()).find("no answer within 300 ms"), std::string::npos) << e.what();
  }
  // A copy, so the lower cap applies to this call alone; the 2048 blanks exceed its 1024 bytes.
  RpcTarget small = target;
  small.max_reply = 1024;
  try {
    run(rpc_command(small, "huge"));
    FAIL();
  } catch (const MinerApiError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 1024"), std::string::npos) << e.what();
  }
  // 65535 has no successor in 16 bits, so the port below it is taken then.
  std::uint16_t closed_port = miner.port() == 65535 ? 65534 : miner.port() + 1;
  RpcTarget nobody{"127.0.0.1", closed_port, 300ms};
  EXPECT_THROW(run(rpc_command(nobody, "summary")), MinerApiError);
}

// A read whose first ask goes unanswered is asked once more beside it and
// the second answer taken; a command, or a read that fails at once, is asked
// once.
TEST(CgminerApi, ASlowReadIsAskedOnceMoreAndACommandNever) {
  const std::string done =
      with_nul(R"({"STATUS":[{"STATUS":"S","Code":1,"Msg":"done"}],"id":1})");
  StandInMiner miner({{"summary", kSummary}, {"ascset", done}, {"pools", "<html>"}},
                     {"summary", "ascset"});
  RpcTarget target{"127.0.0.1", miner.port(), 1000ms};
  target.hedge_after = 200ms;

  EXPECT_EQ(run(rpc_command(target, "summary"))["SUMMARY"][0]["GHS 5s"], "95000.12");
  EXPECT_EQ(miner.asks("summary"), 2u);
  auto failure = [&](const std::string& command, std::optional<std::string> parameter) {
    try {
      run(rpc_command(target, command, parameter));
    } catch (const MinerApiError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  const std::string at = "127.0.0.1:" + std::to_string(miner.port());
  EXPECT_EQ(failure("ascset", "0,led,1"), at + ": no answer within 1000 ms");
  EXPECT_EQ(miner.asks("ascset"), 1u);
  // Never answered: both asks, and the first one's failure.
  EXPECT_EQ(failure("stats", std::nullopt), at + ": no answer within 1000 ms");
  EXPECT_EQ(miner.asks("stats"), 2u);
  EXPECT_NE(failure("pools", std::nullopt).find("unreadable"), std::string::npos);
  EXPECT_EQ(miner.asks("pools"), 1u);
  // Cut short by the caller's own limit while both asks wait.
  EXPECT_THROW(run(with_time_limit(rpc_command(target, "devs"), 500ms)), TimeLimitError);
  EXPECT_EQ(miner.asks("devs"), 2u);
  // Without a hedge time the slow read is the time limit.
  RpcTarget plain{"127.0.0.1", miner.port(), 300ms};
  EXPECT_THROW(run(rpc_command(plain, "stats")), MinerUnreachableError);
  EXPECT_EQ(miner.asks("stats"), 3u);

  const std::vector<std::pair<json, bool>> reads = {
      {{{"command", "summary+pools+stats"}}, true},
      {{{"command", "version"}}, true},
      {{{"cmd", "get_version"}}, true},
      {{{"command", "summary"}, {"parameter", "0"}}, false},
      {{{"command", "ascset"}}, false},
      {{{"command", "summary+restart"}}, false},
      {{{"command", "summary+"}}, false},
      {{{"command", 5}}, false},
      {{{"cmd", "summary"}, {"token", "t"}}, false},
      {{{"enc", 1}, {"data", "..."}}, false},
  };
  for (const auto& [request, read] : reads)
    EXPECT_EQ(is_plain_read(request), read) << request.dump();
}

// A status whose members are of another kind than firmware writes is read
// as if they were absent: never a failure other than MinerApiError.
TEST(CgminerApi, StatusMembersOfAnotherKind) {
  // The text is compared only for refused cases. A STATUS of 5 or ["E"] is not a string and counts
  // as no status, while a refusal whose Msg is an object or null falls back to "command refused".
  // The last case has a single object where the others have an array.
  const struct {
    const char* envelope;
    bool refused;
    const char* text;
  } cases[] = {
      {R"({"STATUS":[{"STATUS":5,"Msg":"x"}]})", false, ""},
      {R"({"STATUS":[{"STATUS":["E"],"Msg":"x"}]})", false, ""},
      {R"({"STATUS":[{"STATUS":"E","Msg":{"reason":"busy"},"Code":14}]})", true, "command refused"},
      {R"({"STATUS":[{"STATUS":"F","Msg":null}]})", true, "command refused"},
      {R"({"STATUS":{"STATUS":"E","Msg":"Invalid command"}})", true, "Invalid command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    if (!c.refused) {
      EXPECT_NO_THROW(check_status(json::parse(c.envelope)));
      continue;
    }
    try {
      check_status(json::parse(c.envelope));
      // Unlike FAIL(), this does not return, so the remaining cases are still checked.
      ADD_FAILURE() << "not refused";
    } catch (const MinerApiError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(CgminerApi, JoinedReportsAndTheFallbackForFirmwareThatRefusesJoins) {
  const std::string pools = with_nul(
      R"J({"STATUS":[{"STATUS":"S","Code":7,"Msg":"1 Pool(s)"}],"POOLS":[{"POOL":0,"URL":"stratum+tcp://a:3333"}],"id":1})J");
  // Drops the closing NUL: inside the joined reply it would stand in the middle of the document,
  // which gets its own at the end.
  std::string summary_env = kSummary.substr(0, kSummary.size() - 1);
  std::string pools_env = pools.substr(0, pools.size() - 1);
  StandInMiner joins({{"summary+pools", with_nul(R"({"summary":[)" + summary_env +
                                                 R"(],"pools":[)" + pools_env + R"(],"id":1})")}});
  RpcTarget target{"127.0.0.1", joins.port()};
  auto sections = run(rpc_reports(target, {"summary", "pools"}));
  EXPECT_EQ(sections["summary"]["SUMMARY"][0]["Elapsed"], 3600);
  EXPECT_EQ(sections["pools"]["POOLS"][0]["URL"], "stratum+tcp://a:3333");
  EXPECT_EQ(joins.requests().size(), 1u) << "one connection for the joined reports";

  StandInMiner refuses(
      {{"summary+pools",
        with_nul(R"({"STATUS":[{"STATUS":"E","Code":14,"Msg":"Invalid command"}],"id":1})")},
       {"summary", kSummary},
       {"pools", pools}});
  RpcTarget old{"127.0.0.1", refuses.port()};
  sections = run(rpc_reports(old, {"summary", "pools"}));
  EXPECT_EQ(sections["summary"]["SUMMARY"][0]["Accepted"], 10);
  EXPECT_EQ(sections["pools"]["POOLS"][0]["POOL"], 0);
  // Three connections: the refused join, then summary and pools one by one.
  EXPECT_EQ(refuses.requests().size(), 3u);
}

// Joined reports are checked on arrival without building their tree; what
// they give must be what the tree of the same reply gives.
TEST(CgminerApi, JoinedReportsReadAsTheirTreeReadsThem) {
  const std::string ok_pools =
      R"J({"STATUS":[{"STATUS":"S","Msg":"1 Pool(s)"}],"POOLS":[{"POOL":0}]})J";
  const std::string ok_summary = R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"Elapsed":7}]})";
  auto joined = [](const std::string& summary, const std::string& pools) {
    return with_nul(R"({"summary":[)" + summary + R"(],"pools":[)" + pools + R"(],"id":1})");
  };
  const struct {
    const char* name;
    std::string reply;
    const char* refusal;  // the error's text, or null when read
    std::optional<int> code;
    std::size_t connections;
  } cases[] = {
      {"a refused section", joined(ok_summary, R"({"STATUS":[{"STATUS":"E","Code":45,"Msg":"no"}]})"),
       "no", 45, 1},
      {"the last of a STATUS given twice counts",
       joined(R"({"STATUS":[{"STATUS":"E","Msg":"old"}],"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"Elapsed":7}]})",
              ok_pools),
       nullptr, {}, 1},
      {"the last of a STATUS letter given twice counts",
       joined(ok_summary, R"({"STATUS":[{"STATUS":"S","STATUS":"F"}]})"), "command refused", {}, 1},
      {"a code written -0", joined(ok_summary, R"({"STATUS":[{"STATUS":"E","Code":-0,"Msg":"z"}]})"),
       "z", 0, 1},
      {"a section given twice, the last empty: asked one by one",
       with_nul(R"({"summary":[)" + ok_summary + R"(],"pools":[)" + ok_pools +
                R"(],"summary":[],"id":1})"),
       nullptr, {}, 3},
      {"two objects without their comma",
       joined(ok_summary, R"({"STATUS":[{"STATUS":"S"}],"POOLS":[{"POOL":0}{"POOL":1}]})"), nullptr,
       {}, 1},
      {"a number past 64 bits", joined(ok_summary, R"({"POOLS":[{"POOL":0,"Diff":123456789012345678901234567890}]})"),
       nullptr, {}, 1},
      // Deeper than a reading may walk down (it would recurse once a level).
      {"nested past the deepest reply",
       joined(ok_summary, R"({"POOLS":[)" + std::string(2000, '[') + std::string(2000, ']') + "]}"),
       "unreadable reply: {\"summary\":[{\"STATUS\":[{\"STATUS\":\"S\"}],\"SUMMARY\":[{\"Elapsed\":7}]}],"
       "\"pools\":[{\"PO",
       {}, 1},
  };
  // The reports read at once, and kept as texts for a reading.
  using Road = std::function<awaitable<std::map<std::string, json>>(RpcTarget)>;
  const std::vector<Road> roads = {
      [](RpcTarget target) -> awaitable<std::map<std::string, json>> {
        std::vector<std::string> commands = {"summary", "pools"};
        co_return co_await rpc_reports(target, std::move(commands));
      },
      [](RpcTarget target) -> awaitable<std::map<std::string, json>> {
        std::vector<std::string> commands = {"summary", "pools"};
        co_return (co_await rpc_reports_kept(target, std::move(commands))).take();
      },
      // Kept, then read in place as the readings read them.
      [](RpcTarget target) -> awaitable<std::map<std::string, json>> {
        std::vector<std::string> commands = {"summary", "pools"};
        KeptReports kept = co_await rpc_reports_kept(target, std::move(commands));
        const KeptReports::Sections sections = kept.take_sections();
        std::map<std::string, json> trees;
        for (const auto& [c, envelope] : sections.by_command()) trees[c] = envelope.tree();
        co_return trees;
      }};
  for (const auto& c : cases)
  for (const auto& road : roads) {
    SCOPED_TRACE(c.name);
    StandInMiner miner({{"summary+pools", c.reply},
                        {"summary", with_nul(ok_summary)},
                        {"pools", with_nul(ok_pools)}});
    RpcTarget target{"127.0.0.1", miner.port()};
    if (c.refusal) {
      try {
        run(road(target));
        ADD_FAILURE() << "not refused";
      } catch (const MinerApiError& e) {
        EXPECT_STREQ(e.what(), c.refusal);
        EXPECT_EQ(e.code(), c.code);
      }
    } else {
      auto sections = run(road(target));
      json tree = parse_rpc_reply(c.reply);
      if (c.connections == 1) {
        EXPECT_EQ(sections["summary"], tree["summary"][0]);
        EXPECT_EQ(sections["pools"], tree["pools"][0]);
      } else {
        EXPECT_EQ(sections["summary"], json::parse(ok_summary));
        EXPECT_EQ(sections["pools"], json::parse(ok_pools));
      }
    }
    EXPECT_EQ(miner.requests().size(), c.connections);
  }
}

}  // namespace
}  // namespace velkor::miners
