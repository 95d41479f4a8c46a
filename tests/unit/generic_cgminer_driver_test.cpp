// Other cgminer-speaking devices: make and firmware from the `version`
// reply, the standard reports turned into a reading, refused commands; and
// run_all, which every driver's reading relies on to ask all at once.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "miners/drivers/cgminer_common.h"
#include "miners/drivers/generic_cgminer.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

// Wraps one element in the envelope of a full version reply; element is taken by value so that it
// can be moved into the VERSION list.
json version_with(json element) {
  return json{{"STATUS", {{{"STATUS", "S"}, {"Code", 22}, {"Description", "cgminer 4.11.1"}}}},
              {"VERSION", {std::move(element)}},
              {"id", 1}};
}

TEST(CgminerIdentity, MakeAndFirmwareFromVersion) {
  struct Case {
    const char* name;
    json version;
    const char* make;
    const char* firmware;
    // Unset means the reply names no model at all, which differs from an unknown device whose name
    // is passed on whole.
    std::optional<std::string> model;
  };
  // The maker's word is cut from a known model and a trailing firmware name goes with it:
  // "Antminer S19j Pro Hiveon" gives S19j Pro, "Antminer S19 (Hiveon 1.0.2)" gives S19. An
  // Antminer without such a name has firmware Unknown, not Stock. The last two rows hand over an
  // element without its envelope and a null.
  const Case cases[] = {
      {"Avalon PROD",
       version_with({{"CGMiner", "4.11.1"}, {"API", "3.7"}, {"PROD", "AvalonMiner 1246"}}),
       "Avalon", "Stock", "1246"},
      {"Hiveon suffix", version_with({{"CGMiner", "4.9"}, {"Type", "Antminer S19j Pro Hiveon"}}),
       "Antminer", "Hiveon", "S19j Pro"},
      {"Hiveon in brackets", version_with({{"Type", "Antminer S19 (Hiveon 1.0.2)"}}), "Antminer",
       "Hiveon", "S19"},
      {"other Antminer build", version_with({{"Type", "Antminer T19"}}), "Antminer", "Unknown",
       "T19"},
      {"something else", version_with({{"CGMiner", "4.10"}, {"Type", "Mystery 9000"}}), "Unknown",
       "Unknown", "Mystery 9000"},
      {"bare element", json{{"PROD", "AvalonMiner 1066"}}, "Avalon", "Stock", "1066"},
      {"nothing", json(), "Unknown", "Unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CgminerIdentity id = cgminer_identity(c.version);
    EXPECT_EQ(id.make, c.make);
    EXPECT_EQ(id.firmware, c.firmware);
    EXPECT_EQ(id.model, c.model);
  }
}

TEST(GenericCgminerReading, StandardReports) {
  GenericCgminerReplies replies;
  replies.version = version_with({{"CGMiner", "4.11.1"},
                                  {"API", "3.7"},
                                  {"PROD", "AvalonMiner 1246"},
                                  {"MAC", "b4a2eb001122"}});
  replies.rpc["summary"] =
      json::parse(R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"Elapsed":999,"MHS av":"90000000"}]})");
  replies.rpc["pools"] = json::parse(
      R"({"STATUS":[{"STATUS":"S"}],"POOLS":[{"POOL":0,"URL":"stratum+tcp://p:3333","Status":"Alive"}]})");
  // The first device gives its rate in MHS 5s and its temperature as text, the second in MHS av
  // and as a number; both forms have to be read.
  replies.rpc["devs"] = json::parse(R"({"STATUS":[{"STATUS":"S"}],"DEVS":[
      {"ASC":0,"Status":"Alive","MHS 5s":45000000,"Temperature":"61.5"},
      {"ASC":1,"Status":"Alive","MHS av":0,"Temperature":40}]})");
  MinerReading r = generic_cgminer_reading(replies);
  EXPECT_EQ(r.make, "Avalon");
  EXPECT_EQ(r.firmware, "Stock");
  EXPECT_EQ(r.model, "1246");
  EXPECT_EQ(r.api_ver, "3.7");
  EXPECT_EQ(r.fw_ver, "4.11.1");
  EXPECT_EQ(r.mac, "b4:a2:eb:00:11:22");
  EXPECT_EQ(r.uptime, 999);
  // The text "90000000" is in MH/s, so times 1e6 it gives 90e12 H/s.
  EXPECT_DOUBLE_EQ(*r.hashrate, 90e12);
  EXPECT_EQ(r.is_mining, true);
  ASSERT_EQ(r.hashboards.size(), 2u);
  // The text "61.5" is rounded to a whole 62, not cut to 61.
  EXPECT_EQ(r.hashboards[0].temp, 62);
  EXPECT_EQ(r.hashboards[0].active, true);
  EXPECT_EQ(r.hashboards[1].slot, 1);
  // Status says Alive for this device too; its rate of 0 is what makes it inactive.
  EXPECT_EQ(r.hashboards[1].active, false);
  ASSERT_EQ(r.pools.size(), 1u);
  EXPECT_TRUE(r.pools[0].alive);

  // Without these two replies the reading still has to come out, with the boards empty and the
  // rate unset rather than zero.
  replies.rpc.erase("devs");
  replies.rpc.erase("summary");
  r = generic_cgminer_reading(replies);
  EXPECT_TRUE(r.hashboards.empty());
  EXPECT_FALSE(r.hashrate);
  EXPECT_FALSE(r.is_mining);
}

// Runs a coroutine to its end on the calling thread. use_future keeps the result or the exception,
// io.run() returns once no work is left, and get() then hands over the one or rethrows the other.
// Calling get() before run() would wait for ever, as no other thread drives the context.
template <typename T>
T run(awaitable<T> operation) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return result.get();
}

TEST(GenericCgminerHandle, CommandsAreRefusedNamingMakeAndFirmware) {
  AccessOptions options;
  options.rpc_port = 1;
  auto handle = make_generic_cgminer("127.0.0.1", options,
                                     version_with({{"Type", "Antminer S19j Pro Hiveon"}}).dump());
  EXPECT_EQ(handle->make(), "Antminer");
  EXPECT_EQ(handle->firmware(), "Hiveon");
  const std::function<awaitable<void>()> commands[] = {
      [&] { return handle->stop_mining(); },
      [&] { return handle->resume_mining(); },
      [&] { return handle->reboot(); },
      [&] { return handle->fault_light(false); },
  };
  for (const auto& command : commands) {
    try {
      run(command());
      ADD_FAILURE() << "a command was carried out";
    } catch (const MinerApiError& e) {
      std::string text = e.what();
      // rfind with position 0 matches only at the very start, so a result of 0 means the text
      // begins with address, make and firmware.
      EXPECT_EQ(text.rfind("127.0.0.1: Antminer (Hiveon): ", 0), 0u) << text;
      EXPECT_NE(text.find("not supported"), std::string::npos) << text;
    }
  }
}

// Tasks that each wait for a timer: all must have started before the
// first ends, and a failure surfaces only once every task has ended.
TEST(RunAll, StartsEveryTaskAtOnceAndWaitsForAllBeforeFailing) {
  std::vector<std::string> events;
  // The inner lambda holds name, ticks and fail by copy, but a coroutine lambda reads its captures
  // from the closure, not from its own frame. The functions handed to run_all must therefore stay
  // alive until their coroutines have ended.
  auto task = [&](std::string name, int ticks, bool fail) -> std::function<awaitable<void>()> {
    return [&events, name, ticks, fail]() -> awaitable<void> {
      events.push_back("start " + name);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < ticks; ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(use_awaitable);
      }
      events.push_back("end " + name);
      if (fail) throw MinerApiError(name + " failed");
    };
  };
  auto all = [&]() -> awaitable<void> {
    std::vector<std::function<awaitable<void>()>> tasks{task("a", 1, true), task("b", 2, true),
                                                        task("c", 30, false)};
    co_await run_all(std::move(tasks));
    events.push_back("returned");
  };
  try {
    run(all());
    ADD_FAILURE() << "no failure";
  } catch (const MinerApiError& e) {
    // Both a and b fail, yet one exception comes out: that of a, which is first in the list and
    // has the shorter wait.
    EXPECT_STREQ(e.what(), "a failed");
  }
  // Three starts and three ends make six; a "returned" would be the seventh, so this count also
  // shows that the caller did not go on. Events 3 and 4 are left unchecked, as a and b wait almost
  // equally long.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], "start a");
  EXPECT_EQ(events[1], "start b");
  EXPECT_EQ(events[2], "start c");
  EXPECT_EQ(events[5], "end c");

  events.clear();
  auto none = [&]() -> awaitable<void> {
    std::vector<std::function<awaitable<void>()>> no_tasks;
    co_await run_all(std::move(no_tasks));
    events.push_back("returned");
  };
  run(none());
  EXPECT_EQ(events, std::vector<std::string>{"returned"});
}

// The caller is cancelled while its tasks still run and write into its
// frame: the cancellation reaches every task, and the caller ends only after
// the last of them.
TEST(RunAll, ACancelledCallerPassesItOnAndEndsAfterItsTasks) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::vector<std::string> events;
  auto caller = [&]() -> awaitable<void> {
    int results[3] = {0, 0, 0};
    std::vector<std::function<awaitable<void>()>> tasks;
    for (int i = 0; i < 3; ++i)
      tasks.push_back([&results, &events, i]() -> awaitable<void> {
        // The destructor runs however the coroutine ends, also when the cancelled wait throws, so
        // every started task leaves a mark of its end.
        struct Ended {
          std::vector<std::string>& events;
          int i;
          ~Ended() { events.push_back("task " + std::to_string(i) + " ended"); }
        } ended{events, i};
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Longer than the 10 seconds the context runs below, so a task cannot finish its wait by
        // itself within the test.
        timer.expires_after(std::chrono::seconds(30));
        co_await timer.async_wait(use_awaitable);
        results[i] = 1;
        events.push_back("task finished its wait");
      });
    co_await run_all(std::move(tasks));
    events.push_back("caller went on");
  };
  std::exception_ptr failure;
  asio::co_spawn(io, caller(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   events.push_back("caller ended");
                 }));
  // The short delay lets the tasks start and reach their timers before the signal is sent. The
  // signal is of the terminal kind because coroutines started by co_spawn react to no other by
  // default.
  asio::steady_timer soon(io);
  soon.expires_after(std::chrono::milliseconds(5));
  soon.async_wait(
      [&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  // Returns early once no work is left; the limit makes a lost cancellation show as a failed
  // comparison after 10 seconds.
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(events, (std::vector<std::string>{"task 0 ended", "task 1 ended", "task 2 ended",
                                              "caller ended"}));
  EXPECT_TRUE(failure);
}

// A firmware's name is looked for in every name and text of a reply, case
// aside, as a search of the reply's dump in lower case found it.
TEST(CgminerReplies, MentionsFindsAWordWhereTheDumpInLowerCaseHasIt) {
  const std::vector<std::pair<json, bool>> cases{
      {json{{"STATS", {{{"Type", "Antminer S19 (VNish 1.2.6)"}}}}}, true},
      {json{{"STATS", {{{"VNISH", 1}}}}}, true},
      {json::array({1, 2.5, nullptr, true, json::array({json{{"x", "...vnIsH"}}})}), true},
      {json{{"Type", "Antminer S19"}, {"vnis", "h"}}, false},  // not across a name and its text
      {json{{"a", "vn"}, {"b", "ish"}}, false},
      {json("v\xffnish"), false},  // not UTF-8: the dump's replacement stands between
      {json("v\xc3nish"), false},  // a cut sequence before ASCII
      {json("\xc3vnish"), true},   // the ASCII after it is written as it is
      {json("caf\xc3\xa9 VNISH"), true},
      {json(12345), false},
      {json::object(), false},
      {json(), false},
  };
  for (const auto& [value, found] : cases) {
    // The replace handler is needed because dump by default throws on bytes that are not UTF-8,
    // which three of the rows contain.
    const std::string dumped = value.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(mentions(value, "vnish"), found) << dumped;
    EXPECT_EQ(lower(dumped).find("vnish") != std::string::npos, found) << dumped;
  }
}

// A reply read in place finds the word where its tree does: a member given
// twice counts its last value only.
TEST(CgminerReplies, MentionsReadsAReplyInPlaceAsItsTree) {
  // A replaced value drops out with everything inside it, as in the row where "a" first holds an
  // object and then an empty array; a member's name still counts when it is given twice.
  const std::vector<std::pair<std::string, bool>> cases{
      {R"J({"STATS":[{"Type":"Antminer S19 (VNish 1.2.6)"}]})J", true},
      {R"({"a":"vnish","a":"x"})", false},
      {R"({"a":"x","a":"vnish"})", true},
      {R"({"a":{"b":"VNISH"},"c":1,"a":[]})", false},
      {R"({"vnish":1,"vnish":2})", true},
      {R"([{"a":"x"},{"b":["..VnIsH"]}])", true},
      {R"({"a":"vn","b":"ish"})", false},
  };
  for (const auto& [text, found] : cases) {
    const auto document = JsonDocument::of_text(text);
    ASSERT_TRUE(document) << text;
    EXPECT_EQ(mentions(document->root(), "vnish"), found) << text;
    EXPECT_EQ(mentions(json::parse(text), "vnish"), found) << text;
  }
}

}  // namespace
}  // namespace velkor::miners
