// The miner record's JSON form: what is written and that reading it back
// gives an equal record.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "miners/model.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

// Fills each list but leaves some optional fields, such as voltage and hostname, unset, so one
// sample yields both written values and nulls. Each test gets its own fresh copy to change.
MinerDataModel full_record() {
  MinerDataModel r;
  r.ip = "10.0.0.7";
  r.device_info = {.make = "Make", .model = "M-19", .firmware = "stock", .algo = "SHA256"};
  r.mac = "AA:BB:CC:00:11:22";
  r.status = MinerStatus::SLEEP;
  r.fw_ver = "2024.1";
  r.hashrate = 95.5e12;
  r.expected_hashrate = 100e12;
  r.expected_fans = 2;
  r.fan_psu = 4200;  // a reading may give the fan's speed rather than a truth value
  r.is_sleep = true;
  r.uptime = 3600;
  // The lists run out of sorted order (errors b before a, slot 2 before slot 0), so a writer or
  // reader that sorted them would break the equality tests below.
  r.errors = {
      ErrorData{.error_message = "b", .error_code = "POOLS_EMPTY", .error_severity = "error"},
      ErrorData{.error_message = "a"}};
  r.fans = {FanData{.speed = 6000, .max_speed = 7000}, FanData{.speed = 5900}};
  r.hashboards = {HashboardData{.slot = 2, .hashrate = 30e12, .chips = 126, .expected_chips = 126},
                  HashboardData{.slot = 0, .missing = true}};
  r.pools = {PoolData{.url = "stratum+tcp://b:3333", .accepted = 10, .active = true, .index = 1},
             PoolData{.url = "stratum+tcp://a:3333", .password = "x"}};
  r.config = ConfigData{.fan_mode = "auto",
                        .temperature_target = 70,
                        .pools = {"stratum+tcp://b:3333", "stratum+tcp://a:3333"}};
  return r;
}

TEST(MinerRecordJson, StatusIsWrittenAsAnEnumObjectOrNull) {
  MinerDataModel r = full_record();
  json j = to_json(r);
  EXPECT_EQ(j["status"], (json{{"__enum__", "MinerStatus"}, {"value", "sleep"}}));
  EXPECT_EQ(j["fan_psu"], 4200);
  EXPECT_EQ(j["device_info"]["model"], "M-19");
  EXPECT_TRUE(j["voltage"].is_null());
  // Comparing the whole object also catches an extra or lost member. This board sets just slot and
  // missing: expected_chips has the plain default 0, while the optional figures come out as null
  // instead of being left out.
  EXPECT_EQ(j["hashboards"][1], (json{{"slot", 0},
                                      {"hashrate", nullptr},
                                      {"temp", nullptr},
                                      {"chip_temp", nullptr},
                                      {"chips", nullptr},
                                      {"expected_chips", 0},
                                      {"serial_number", nullptr},
                                      {"missing", true},
                                      {"tuned", nullptr},
                                      {"active", nullptr},
                                      {"voltage", nullptr}}));
  r.status.reset();
  r.config.reset();
  j = to_json(r);
  EXPECT_TRUE(j["status"].is_null());
  EXPECT_TRUE(j["config"].is_null());
  // Unset fields still count because they are written as null. A field added to the record changes
  // this number.
  EXPECT_EQ(j.size(), 35u) << "one member per field";
}

TEST(MinerRecordJson, ReadingBackGivesAnEqualRecordWithListsInOrder) {
  MinerDataModel r = full_record();
  EXPECT_EQ(deserialize_miner_data(serialize_miner_data(r)), r);
  // fan_psu keeps the kind of value it was given: the number 4200 in the first pass, a truth value
  // here. Neither may turn into the other on the way back.
  r.fan_psu = true;
  r.status.reset();
  EXPECT_EQ(deserialize_miner_data(serialize_miner_data(r)), r);

  // The text gives ip, device_info and mac; the other fields may be absent and then keep their
  // defaults. mac is present as null, which reads as unset.
  MinerDataModel minimal;
  minimal.ip = "10.0.0.8";
  EXPECT_EQ(deserialize_miner_data(R"({"ip": "10.0.0.8", "device_info": {}, "mac": null})"),
            minimal);
}

// The stored text is written straight from the fields, not through the
// tree; readers and the save's read-back compare texts, so it must be the
// tree's text to the byte.
TEST(MinerRecordJson, TheTextIsTheTreesDumpToTheByte) {
  std::vector<std::pair<const char*, MinerDataModel>> cases;
  cases.emplace_back("full", full_record());
  cases.emplace_back("defaults", MinerDataModel{});
  MinerDataModel texts = full_record();
  // Quotes, backslashes and control characters below 0x20 need escapes in JSON; the slash and 0x7f
  // go out as they are.
  texts.hostname = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f end";
  // The zero byte is added afterwards because assigning from a literal stops at the first zero
  // byte.
  texts.hostname->push_back('\0');
  texts.fw_ver = "ферма №1 — 🚀";  // non-ASCII passes through unescaped
  texts.device_info.model = "";
  texts.errors.push_back(ErrorData{.error_message = "\"quoted\"\ttab"});
  cases.emplace_back("texts", texts);
  MinerDataModel numbers = full_record();
  // A whole double is dumped with its fraction, as 1.0, so printing it like an integer would lose
  // two bytes.
  numbers.hashrate = 1.0;
  numbers.expected_hashrate = 1e21;
  numbers.voltage = -0.0;
  numbers.efficiency = 1e-7;
  // As a double this sum is 0.30000000000000004; the writer must give digits that read back to the
  // same value, not a rounded 0.3.
  numbers.percent_expected_chips = 0.1 + 0.2;
  // JSON has no NaN or infinity; the tree dumps both as null, and the direct writer has to do the
  // same.
  numbers.percent_expected_hashrate = std::numeric_limits<double>::quiet_NaN();
  numbers.percent_expected_wattage = std::numeric_limits<double>::infinity();
  // The smallest 64-bit value has no positive counterpart, so a writer that negates first and then
  // prints digits would overflow.
  numbers.uptime = std::numeric_limits<std::int64_t>::min();
  numbers.timestamp = std::numeric_limits<std::int64_t>::max();
  numbers.wattage = -1;
  numbers.fan_psu = 12.5;
  numbers.hashboards[0].voltage = 12.300000000000001;
  numbers.pools[0].pool_rejected_percent = 5e-324;
  numbers.pools[1].pool_stale_percent = 1.7976931348623157e308;
  cases.emplace_back("numbers", numbers);
  MinerDataModel empties = full_record();
  empties.fans.clear();
  empties.errors.clear();
  // A config with nothing set is still written as an object, unlike an unset config, which is
  // null.
  empties.config = ConfigData{};
  empties.fan_psu = nullptr;
  empties.status = MinerStatus::OFFLINE;
  cases.emplace_back("empties", empties);
  for (const auto& [name, record] : cases)
    EXPECT_EQ(serialize_miner_data(record), to_json(record).dump()) << name;

  MinerDataModel broken = full_record();
  broken.hostname = "\xff\xfe";  // not UTF-8: refused as the tree's dump refuses it
  EXPECT_THROW(serialize_miner_data(broken), json::type_error);
}

// Stored texts are read without the tree where that gives the same record;
// the same record, or the same refusal, as the tree's road for every text.
TEST(MinerRecordJson, ReadingWithoutTheTreeGivesTheTreesRecordOrItsError) {
  const std::string whole = serialize_miner_data(full_record());
  // Adds a member just before the closing brace. The full text already holds every field, so the
  // name then occurs twice and the added value is the one that counts: uptime 3600 is followed by,
  // say, uptime 3.7.
  auto with = [&](const std::string& name, const std::string& value) {
    std::string text = whole;
    return text.insert(text.size() - 1, ",\"" + name + "\":" + value);
  };
  const std::vector<std::string> texts{
      whole,
      serialize_miner_data(MinerDataModel{}),
      R"({"ip": "10.0.0.8", "device_info": {}, "mac": null, "extra": [1, {"a": 2}]})",
      // Given twice: the last one counts, wholly.
      with("config", R"({"fan_mode": "manual"})"),
      with("device_info", R"({"model": "M-20"})"),
      with("status", R"({"value": "stable", "value": "error", "__enum__": "MinerStatus"})"),
      // Numbers as the tree takes them.
      with("fan_psu", "-0"),
      with("fan_psu", "-0.0"),
      with("fan_psu", "7"),
      with("fan_psu", "-7"),
      with("fan_psu", "18446744073709551615"),
      with("fan_psu", "1e400"),
      with("fan_psu", R"({"b": [true, null, "x\u00e9"], "a": 1.5})"),
      with("hashrate", "-0"),
      with("hashrate", "12"),
      with("hashrate", "18446744073709551615"),
      with("uptime", "3.7"),
      with("uptime", "-3.7"),
      with("uptime", "9223372036854775807"),
      with("uptime", "9223372036854775808"),
      with("uptime", "1e19"),
      with("uptime", "-1e300"),
      with("uptime", "100000000000000000000000"),
      // Refused on both roads.
      with("status", R"({"__enum__": "MinerStatus", "value": "dancing"})"),
      with("status", R"("offline")"),
      with("hostname", "5"),
      with("fans", "{}"),
      with("hashboards", R"([{"slot": null}])"),
      with("is_mining", "1"),
      R"({"ip": "10.0.0.8", "device_info": {}})",
      "[]",
      "{",
      whole + " x",
      "",
      R"({"ip": "\ud800", "device_info": {}, "mac": null})",
      std::string(5000, '[') + std::string(5000, ']'),
  };
  // An empty view without data, as a caller may hand one over.
  EXPECT_THROW(deserialize_miner_data(std::string_view()), std::invalid_argument);
  for (const std::string& text : texts) {
    std::string tree_error, fast_error;
    std::optional<MinerDataModel> by_tree, read;
    // A refusal has to be std::invalid_argument on both roads; another exception type escapes
    // these handlers and fails the test.
    try {
      by_tree = deserialize_miner_data_by_tree(text);
    } catch (const std::invalid_argument& e) {
      tree_error = e.what();
    }
    try {
      read = deserialize_miner_data(text);
    } catch (const std::invalid_argument& e) {
      fast_error = e.what();
    }
    // Long texts are cut to their last 120 characters, since the member added by with() stands at
    // the end.
    const std::string shown = text.size() > 200 ? text.substr(text.size() - 120) : text;
    // Must stop here on a mismatch, as the code below dereferences by_tree once read holds a
    // record.
    ASSERT_EQ(read.has_value(), by_tree.has_value()) << shown << "\n" << tree_error << fast_error;
    EXPECT_EQ(fast_error, tree_error) << shown;
    if (read) {
      EXPECT_EQ(*read, *by_tree) << shown;
      // Equality takes -0.0 and 0.0, or 7 and 7.0 in a JSON value, as the same; the written texts
      // tell them apart.
      EXPECT_EQ(serialize_miner_data(*read), serialize_miner_data(*by_tree)) << shown;
    }
  }
}

TEST(MinerRecordJson, BrokenFormsAreRefusedWithAClearError) {
  // Casting an out-of-range double to a 64-bit integer is undefined in C++, and
  // 18446744073709551615 would wrap to -1, so the range has to be checked before converting.
  // Errors of the JSON library must come out as std::invalid_argument too: the first text is not
  // JSON at all.
  for (
      const char* text :
      {"not json", "[]", R"({"device_info": {}, "mac": null})",
       R"({"ip": "x", "device_info": {}, "mac": null, "status": {"__enum__": "MinerStatus", "value": "dancing"}})",
       R"({"ip": "x", "device_info": {}, "mac": null, "fans": [{"speed": "fast"}]})",
       R"({"ip": 5, "device_info": {}, "mac": null})",
       // Whole numbers beyond the 64-bit range, as fractions or unsigned.
       R"({"ip": "x", "device_info": {}, "mac": null, "uptime": -5.9e56})",
       R"({"ip": "x", "device_info": {}, "mac": null, "wattage": 9.3e18})",
       R"({"ip": "x", "device_info": {}, "mac": null, "uptime": 18446744073709551615})",
       R"({"ip": "x", "device_info": {}, "mac": null, "fans": [{"speed": 1e300}]})"})
    EXPECT_THROW(deserialize_miner_data(text), std::invalid_argument) << text;
}

}  // namespace
}  // namespace velkor::miners
