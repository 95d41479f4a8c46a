// The miner record's JSON form: what is written and that reading it back
// gives an equal record.
#include <gtest/gtest.h>

#include "miners/model.h"

namespace velkor::miners {
namespace {

using nlohmann::json;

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
  EXPECT_EQ(j.size(), 35u) << "one member per field";
}

TEST(MinerRecordJson, ReadingBackGivesAnEqualRecordWithListsInOrder) {
  MinerDataModel r = full_record();
  EXPECT_EQ(deserialize_miner_data(serialize_miner_data(r)), r);
  r.fan_psu = true;
  r.status.reset();
  EXPECT_EQ(deserialize_miner_data(serialize_miner_data(r)), r);

  MinerDataModel minimal;
  minimal.ip = "10.0.0.8";
  EXPECT_EQ(deserialize_miner_data(R"({"ip": "10.0.0.8", "device_info": {}, "mac": null})"),
            minimal);
}

TEST(MinerRecordJson, BrokenFormsAreRefusedWithAClearError) {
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
