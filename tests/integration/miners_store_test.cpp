// The miner state store against a real redis-server: saves judged by the
// health rules and read back equal, the hour of life, status changes (the
// reduced offline record), the duplicate checker removing a moved miner's
// entry and analyzer keys, and the failure texts when Redis is gone.
#include "live/miners_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "miners/health.h"
#include "support/redis_fixture.h"
#include "support/run_sync.h"

namespace velkor::live {
namespace {

using namespace std::chrono_literals;
using miners::MinerDataModel;
using miners::MinerStatus;
using velkor::testing::run_sync;

// Both this default and the address matter to the checker tests: two records built at different
// addresses without naming a MAC look like one miner that has moved.
constexpr const char* kMac = "AA:BB:CC:DD:EE:FF";

// Builds a record that saving judges STABLE with no findings, because each expected count has its
// match: three boards, 300 chips, two fans. A test breaks one of these to provoke a particular
// finding, so changing a number here can change the outcome of several tests.
MinerDataModel healthy(const std::string& ip, const std::string& mac = kMac) {
  MinerDataModel r;
  r.ip = ip;
  r.mac = mac;
  r.fw_ver = "2024.1";
  r.api_ver = "3.1";
  r.hostname = "rig-" + ip;
  r.device_info.make = "Maker";
  r.device_info.model = "S19";
  r.device_info.firmware = "stock";
  r.device_info.algo = "SHA256";
  r.hashrate = 100e12;
  r.expected_hashrate = 100e12;
  r.expected_hashboards = 3;
  r.hashboards.resize(3);
  for (std::size_t slot = 0; slot < 3; ++slot) {
    r.hashboards[slot].slot = static_cast<std::int64_t>(slot);
    // Three boards at 33.3e12 add up to 99.9e12, just under the 100e12 given as the miner's total.
    r.hashboards[slot].hashrate = 33.3e12;
  }
  r.expected_chips = 300;
  r.total_chips = 300;
  r.expected_fans = 2;
  r.fans.resize(2);
  r.fans[0].speed = 4000;
  r.fans[1].speed = 4100;
  r.pools.resize(1);
  r.pools[0].url = "stratum+tcp://pool:3333";
  r.pools[0].accepted = 12;
  r.wattage = 3250;
  r.uptime = 86400;
  // The configuration, like the host name and the pools, is filled in so that the offline test has
  // something to see disappear.
  r.config.emplace();
  r.config->fan_mode = "auto";
  r.config->pools = {"stratum+tcp://pool:3333"};
  return r;
}

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not search the unnamed
// namespace; that is why the unnamed namespace is closed before it and opened again after it.
void PrintTo(const StoredMiner& miner, std::ostream* out) {
  *out << miner.ip << (miner.offline ? " offline" : "");
}

namespace {

// Pairs the handler under test with raw Redis commands, so a test can check what was really
// written, or plant an entry the handler would not write itself. The checker of store_ does not
// run in the background, so the tests call work() at the moment they need it.
class MinersStoreTest : public velkor::testing::RedisFixture {
 protected:
  MinersStoreTest() : RedisFixture(0) {}
  std::string stored(const std::string& ip) { return redis({"GET", "miner:" + ip}).as_string(); }
  // Polls until the condition holds or a generous bound passes.
  bool eventually(const std::function<bool()>& condition) {
    // The pause sits in the loop's step, so it follows each failed try and a condition that
    // already holds returns without waiting.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      if (condition()) return true;
    // One last try after the deadline, for a condition that came true during the final pause.
    return condition();
  }

  RedisMinersHandler store_{io_.get_executor(), server_.host(), server_.port()};
};

// Each case spoils a healthy record and then adds a status and an error that saving has to
// replace. With the MAC gone and one of two fans removed, for example, the record must come back
// as ERROR with exactly two findings and no trace of TUNING or the complaint.
TEST_F(MinersStoreTest, SaveStoresTheHealthFindingsInPlaceOfTheMinersOwnErrors) {
  struct Case {
    const char* name;
    std::function<void(MinerDataModel&)> change;
    MinerStatus status;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"healthy", [](auto&) {}, MinerStatus::STABLE, {}},
      {"hash rate 0", [](auto& r) { r.hashrate = 0.0; }, MinerStatus::ERROR, {"HASHRATE_ZERO"}},
      {"no MAC, one fan short",
       [](auto& r) {
         r.mac.reset();
         r.fans.pop_back();
       },
       MinerStatus::ERROR,
       {"MAC_MISSING", "FANS_MISSING"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address is the same in each case, so a save overwrites the entry of the case before it;
    // the later check for exactly one stored miner depends on that.
    MinerDataModel record = healthy("10.0.0.5");
    c.change(record);
    record.status = MinerStatus::TUNING;
    record.errors.resize(1);
    record.errors[0].error_message = "the miner's own complaint";

    ASSERT_TRUE(run(store_.save_miner_data(record)));

    // The caller's record now carries the findings.
    EXPECT_EQ(record.status, c.status);
    std::vector<std::string> codes;
    for (const auto& e : record.errors) codes.push_back(e.error_code.value_or("<none>"));
    // Comparing whole lists fixes the order of the findings too: MAC_MISSING comes before
    // FANS_MISSING.
    EXPECT_EQ(codes, c.codes);
    for (const auto& e : record.errors) {
      EXPECT_EQ(e.error_message, miners::error_message(*miners::code_from_value(*e.error_code)));
      EXPECT_EQ(e.error_severity, "error");
    }

    std::optional<MinerDataModel> back = run(store_.get_miner_data("10.0.0.5"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
    auto all = run(store_.get_all_miners_data());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at("10.0.0.5"), record);
    // The status travels as the tagged enum form other readers rely on.
    auto json = nlohmann::json::parse(stored("10.0.0.5"));
    EXPECT_EQ(json["status"]["__enum__"], "MinerStatus");
    EXPECT_EQ(json["status"]["value"], miners::status_value(c.status));
  }
}

TEST_F(MinersStoreTest, EveryWriteGivesTheEntryAnHourAgain) {
  MinerDataModel record = healthy("10.0.0.5");
  ASSERT_TRUE(run(store_.save_miner_data(record)));
  auto ttl = [&] { return redis({"TTL", "miner:10.0.0.5"}).as_int(); };
  // TTL answers in whole seconds, so the bounds leave about ten seconds for a slow run between the
  // write and the reading.
  EXPECT_GT(ttl(), 3590);
  EXPECT_LE(ttl(), 3600);

  // Nearly expired: a status change and a save each restore the full hour.
  redis({"PEXPIRE", "miner:10.0.0.5", "2000"});
  // The result is optional: comparing with true demands both that the address was known and that
  // the change succeeded.
  ASSERT_EQ(run(store_.set_status("10.0.0.5", MinerStatus::SLEEP)), true);
  // Had the write kept the old expiry, about 2 would be left here, so a value above 3590 shows
  // that the hour was set afresh.
  EXPECT_GT(ttl(), 3590);
  redis({"PEXPIRE", "miner:10.0.0.5", "2000"});
  ASSERT_TRUE(run(store_.save_miner_data(record)));
  EXPECT_GT(ttl(), 3590);

  // Once the server lets it go, the miner is unknown.
  redis({"PEXPIRE", "miner:10.0.0.5", "1"});
  ASSERT_TRUE(eventually([&] { return !exists("miner:10.0.0.5"); }));
  EXPECT_FALSE(run(store_.get_miner_data("10.0.0.5")).has_value());
  EXPECT_TRUE(run(store_.get_all_miners_data()).empty());
}

TEST_F(MinersStoreTest, SetStatusOfflineKeepsOnlyIdentityOtherStatusesKeepTheData) {
  MinerDataModel saved = healthy("10.0.0.5");
  saved.hashrate = 0.0;  // so there is a finding that must survive a non-offline change
  ASSERT_TRUE(run(store_.save_miner_data(saved)));

  ASSERT_EQ(run(store_.set_status("10.0.0.5", MinerStatus::SLEEP)), true);
  // Copied after the save on purpose, since saving writes the findings into the caller's record.
  // The expected record therefore still carries the zero hash rate finding while its status is
  // SLEEP.
  MinerDataModel sleeping = saved;
  sleeping.status = MinerStatus::SLEEP;
  EXPECT_EQ(run(store_.get_miner_data("10.0.0.5")), sleeping);

  ASSERT_EQ(run(store_.set_status("10.0.0.5", MinerStatus::OFFLINE)), true);
  // Starts from an empty record and fills in identity only, so the comparison below fails if the
  // offline change keeps any other compared field.
  MinerDataModel reduced;
  reduced.ip = "10.0.0.5";
  reduced.device_info = saved.device_info;
  reduced.mac = kMac;
  reduced.fw_ver = "2024.1";
  reduced.status = MinerStatus::OFFLINE;
  EXPECT_EQ(run(store_.get_miner_data("10.0.0.5")), reduced);
  auto json = nlohmann::json::parse(stored("10.0.0.5"));
  EXPECT_TRUE(json["hashrate"].is_null());
  EXPECT_TRUE(json["hostname"].is_null());
  EXPECT_TRUE(json["config"].is_null());
  // Lists are emptied, not nulled: a reader of the text still finds an array.
  EXPECT_EQ(json["errors"], nlohmann::json::array());
  EXPECT_EQ(json["pools"], nlohmann::json::array());

  // An unknown address is answered with none and gets no entry.
  EXPECT_FALSE(run(store_.set_status("10.0.0.77", MinerStatus::OFFLINE)).has_value());
  EXPECT_FALSE(exists("miner:10.0.0.77"));
}

// The collector's every-cycle read: addresses and offline marks straight
// from the texts; an entry that is no readable record still counts, by its
// key, so that its miner's next visit writes it anew.
TEST_F(MinersStoreTest, StoredMinersAreReadFromTheTextsAndBrokenEntriesByTheirKey) {
  MinerDataModel here = healthy("10.0.0.1");
  ASSERT_TRUE(run(store_.save_miner_data(here)));
  MinerDataModel away = healthy("10.0.0.2", "AA:BB:CC:DD:EE:02");
  ASSERT_TRUE(run(store_.save_miner_data(away)));
  ASSERT_EQ(run(store_.set_status("10.0.0.2", MinerStatus::OFFLINE)), true);
  const std::string whole = stored("10.0.0.1");
  // The first record, moved to `ip`, with one member changed.
  auto member = [&](const std::string& ip, const std::string& name, const std::string& value) {
    // The address is rewritten along with the chosen member, so the record agrees with its new
    // key. The value is parsed as JSON text, which lets a case pass null, an object or a quoted
    // string.
    auto record = nlohmann::json::parse(whole);
    record["ip"] = ip;
    record[name] = nlohmann::json::parse(value);
    return record.dump();
  };
  const std::vector<std::pair<std::string, std::string>> texts{
      {"10.0.0.3", whole.substr(0, whole.size() / 2)},  // cut short
      {"10.0.0.4", "[1, 2]"},
      {"10.0.0.5", "not JSON at all"},
      {"10.0.0.6", member("10.0.0.6", "status", "null")},
      {"10.0.0.7",
       member("10.0.0.7", "status", R"({"__enum__": "MinerStatus", "value": "sleep"})")},
      {"10.0.0.8", member("10.0.0.8", "status", R"("offline")")},  // not the enum's form
      // The address from the key where the record has none of its own.
      {"10.0.0.9", R"({"ip": 9, "status": {"value": "offline", "__enum__": "MinerStatus"}})"},
      {"10.0.0.10", member("10.0.0.10", "hostname", R"("ten")")},
  };
  for (const auto& [ip, text] : texts) redis({"SET", "miner:" + ip, text});

  std::vector<StoredMiner> expected{{"10.0.0.1", false}, {"10.0.0.10", false}, {"10.0.0.2", true},
                                    {"10.0.0.3", false}, {"10.0.0.4", false},  {"10.0.0.5", false},
                                    {"10.0.0.6", false}, {"10.0.0.7", false},  {"10.0.0.8", false},
                                    {"10.0.0.9", true}};
  EXPECT_EQ(run(store_.get_all_stored_miners()), expected);
}

TEST_F(MinersStoreTest, AFarmLargerThanOneFetchIsReadWhole) {
  // Asked in batches of keys: every entry is read once, whichever batch it
  // falls in, the last short one included.
  const std::string offline = R"({"__enum__": "MinerStatus", "value": "offline"})";
  std::vector<StoredMiner> expected;
  std::multiset<std::string> texts;
  for (int i = 0; i < 1234; ++i) {
    const std::string ip = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    const bool away = i % 7 == 0;
    const std::string text = R"({"ip": ")" + ip + R"(", "status": )" +
                             (away ? offline : std::string("null")) + "}";
    redis({"SET", "miner:" + ip, text});
    expected.push_back({ip, away});
    texts.insert(text);
  }
  std::sort(expected.begin(), expected.end(),
            [](const StoredMiner& a, const StoredMiner& b) { return a.ip < b.ip; });
  EXPECT_EQ(run(store_.get_all_stored_miners()), expected);
  std::vector<std::string> read = run(store_.get_all_miners_texts());
  EXPECT_EQ(std::multiset<std::string>(read.begin(), read.end()), texts);
}

TEST_F(MinersStoreTest, CheckerRemovesTheEntryAndAnalyzerKeysOfAMovedMiner) {
  MinerDataModel old_place = healthy("10.0.0.9");
  ASSERT_TRUE(run(store_.save_miner_data(old_place)));
  redis({"SET", "miner_state:10.0.0.9:active_error_keys", "[]"});
  redis({"SET", "miner_state:10.0.0.9:last_status", "stable"});
  redis({"SET", "miner_state:10.0.0.90:last_status", "stable"});  // a neighbour, not a match
  MinerDataModel other = healthy("10.0.0.90", "11:22:33:44:55:66");
  ASSERT_TRUE(run(store_.save_miner_data(other)));
  // A record whose address is a glob must only ever name itself.
  redis({"SET", "miner:weird", R"J({"ip": "10.0.0.*", "mac": "AA:BB:CC:DD:EE:FF"})J"});

  // Same MAC as the record at .9 but saved later, which is what makes the older entry stale.
  MinerDataModel new_place = healthy("10.0.0.5");
  ASSERT_TRUE(run(store_.save_miner_data(new_place)));
  // The check runs to its end in this call, so the keys can be examined straight afterwards
  // without polling.
  store_.checker().work();

  EXPECT_FALSE(exists("miner:10.0.0.9"));
  EXPECT_FALSE(exists("miner_state:10.0.0.9:active_error_keys"));
  EXPECT_FALSE(exists("miner_state:10.0.0.9:last_status"));
  EXPECT_TRUE(exists("miner:10.0.0.5"));
  EXPECT_TRUE(exists("miner:10.0.0.90"));
  EXPECT_TRUE(exists("miner_state:10.0.0.90:last_status"));
}

// Whatever form a stored text has, the checker reads its address and MAC as
// the text's tree holds them: a number too large for 64 bits (which the fast
// reader refuses), a member given twice (the last counts), a MAC that is no
// text, a cut text and a text that is no object.
TEST_F(MinersStoreTest, CheckerReadsAddressAndMacOfEveryFormOfStoredText) {
  MinerDataModel moved = healthy("10.0.0.5");
  const std::string mac = *moved.mac;
  const struct {
    const char* key;
    std::string text;
    bool removed;
  } cases[] = {
      {"miner:10.0.0.21",
       R"({"ip":"10.0.0.21","mac":")" + mac + R"(","big":123456789012345678901234567890})", true},
      {"miner:10.0.0.22", R"({"ip":"10.0.0.x","ip":"10.0.0.22","mac":")" + mac + R"("})", true},
      {"miner:10.0.0.23", R"({"ip":"10.0.0.23","mac":7})", false},
      {"miner:10.0.0.24", R"({"ip":"10.0.0.24","mac":")" + mac + R"(")", false},
      {"miner:10.0.0.25", R"(["10.0.0.25",")" + mac + R"("])", false},
  };
  for (const auto& c : cases) redis({"SET", c.key, c.text});
  ASSERT_TRUE(run(store_.save_miner_data(moved)));
  store_.checker().work();
  for (const auto& c : cases) EXPECT_EQ(exists(c.key), !c.removed) << c.key << " " << c.text;
  EXPECT_TRUE(exists("miner:10.0.0.5"));
}

TEST_F(MinersStoreTest, CheckerKeepsOnlyTheLastSavedOfTwoMinersWithOneMac) {
  MinerDataModel first = healthy("10.0.0.1");
  MinerDataModel second = healthy("10.0.0.2");
  ASSERT_TRUE(run(store_.save_miner_data(first)));
  ASSERT_TRUE(run(store_.save_miner_data(second)));
  store_.checker().work();
  EXPECT_FALSE(exists("miner:10.0.0.1"));
  EXPECT_TRUE(exists("miner:10.0.0.2"));

  // Saving the first miner again reverses the roles: the order of saves decides which entry stays,
  // not the address.
  ASSERT_TRUE(run(store_.save_miner_data(first)));
  store_.checker().work();
  EXPECT_TRUE(exists("miner:10.0.0.1"));
  EXPECT_FALSE(exists("miner:10.0.0.2"));
}

TEST_F(MinersStoreTest, AFailedCheckKeepsItsPairsForTheNextOne) {
  MinerDataModel old_place = healthy("10.0.0.9");
  ASSERT_TRUE(run(store_.save_miner_data(old_place)));
  // The text is kept because the restarted server has lost its data.
  const std::string old_text = stored("10.0.0.9");
  MinerDataModel new_place = healthy("10.0.0.5");
  ASSERT_TRUE(run(store_.save_miner_data(new_place)));

  server_.stop();
  EXPECT_THROW(store_.checker().work(), RedisError);
  server_.start();  // empty again: put the stale entry back
  raw_.close();     // its connection went with the old server
  // Only the old entry returns; nothing is stored for .5. The removal below must therefore rest on
  // what the checker remembered from the two saves across its failure.
  redis({"SET", "miner:10.0.0.9", old_text});
  store_.checker().work();
  EXPECT_FALSE(exists("miner:10.0.0.9"));
}

TEST_F(MinersStoreTest, BackgroundCheckerRunsOnItsOwnAndStops) {
  RedisMinersHandler collector(io_.get_executor(), server_.host(), server_.port(), true, 50ms);
  EXPECT_TRUE(collector.checker().running());
  MinerDataModel old_place = healthy("10.0.0.9");
  ASSERT_TRUE(run(collector.save_miner_data(old_place)));
  // Must be written before the second save: from then on a check may run at any moment, and a key
  // added after it could be left behind.
  redis({"SET", "miner_state:10.0.0.9:last_status", "stable"});
  MinerDataModel new_place = healthy("10.0.0.5");
  ASSERT_TRUE(run(collector.save_miner_data(new_place)));

  EXPECT_TRUE(eventually([&] { return !exists("miner:10.0.0.9"); }));
  // Waited for separately, so the test does not assume that both keys vanish in one step.
  EXPECT_TRUE(eventually([&] { return !exists("miner_state:10.0.0.9:last_status"); }));
  EXPECT_TRUE(exists("miner:10.0.0.5"));

  collector.stop();
  EXPECT_FALSE(collector.checker().running());
  // Only a handler built for it runs checks.
  EXPECT_FALSE(store_.checker().running());
}

TEST_F(MinersStoreTest, FailuresCarryTheirLeadInAndTheCause) {
  redis({"SET", "miner:10.0.0.66", "not a record"});
  try {
    run(store_.get_all_miners_data());
    ADD_FAILURE() << "a broken entry was accepted";
  } catch (const MinersStoreError& e) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Ошибка при извлечении данных майнеров: ", 0), 0u)
        << e.what();
  }
  // Reading a single broken entry lets the parsing error through as it is, unlike the read of all
  // entries above, which wraps it.
  EXPECT_THROW(run(store_.get_miner_data("10.0.0.66")), std::invalid_argument);

  server_.stop();
  const std::string cause = "Redis 127.0.0.1:" + std::to_string(server_.port()) + " unavailable";
  struct Case {
    const char* lead_in;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"Ошибка при сохранении данных майнера: ",
       [&] {
         MinerDataModel record = healthy("10.0.0.5");
         run(store_.save_miner_data(record));
       }},
      {"Ошибка при извлечении данных майнеров: ", [&] { run(store_.get_all_miners_data()); }},
      {"Ошибка при обновлении статуса майнера 10.0.0.5: ",
       [&] { run(store_.set_status("10.0.0.5", MinerStatus::OFFLINE)); }},
      {"", [&] { run(store_.get_miner_data("10.0.0.5")); }},  // the client's own failure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lead_in);
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      // The lead-in must be followed directly by the client's own text; with an empty lead-in the
      // message has to begin with that text.
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.lead_in) + cause, 0), 0u) << e.what();
      // The type must agree with the text: a failure with a lead-in is no longer a RedisError, and
      // one without it still is. Callers that catch by type depend on this difference.
      EXPECT_EQ(dynamic_cast<const RedisError*>(&e) != nullptr, std::string(c.lead_in).empty());
    }
  }
}

}  // namespace
}  // namespace velkor::live
