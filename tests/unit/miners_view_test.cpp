// How the miners API shows records and reads loose input: the converters on
// every kind of JSON value, hash-rate units and rounding, uptime words, the
// miner object's keys and their defaults, and page positions at the limits
// of 64-bit arithmetic.
#include "http/api/miners_view.h"

#include "http/api/miners.h"
#include "http/api/operations.h"
#include "live/miners_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor::api {
namespace {

using miners::FanData;
using miners::HashboardData;
using miners::MinerDataModel;
using miners::PoolData;
using nlohmann::json;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(SafeInt, EveryKindOfValue) {
  struct Case {
    json value;
    std::int64_t expected;
  };
  // Numbers are cut towards zero (71.8 gives 71, -2.5 gives -2), but text must be a whole number:
  // "3.5" gives the default, not 3. Blanks around the text and one sign are accepted.
  const Case cases[] = {
      {5, 5},
      {-7, -7},
      {71.8, 71},
      {-2.5, -2},
      {true, 1},
      {false, 0},
      {" 42 ", 42},
      {"+3", 3},
      {"-3", -3},
      {"\t-0\n", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      // Outside the 64-bit range or not a whole number: the default.
      {"9223372036854775808", -1},
      {std::numeric_limits<std::uint64_t>::max(), -1},
      {1e19, -1},
      {kNan, -1},
      {kInf, -1},
      {"3.5", -1},
      {"1e3", -1},
      {"abc", -1},
      {"", -1},
      {"+", -1},
      {"--3", -1},
      {"3 4", -1},
      {nullptr, -1},
      {json::array({1}), -1},
      {json::object(), -1},
  };
  // The default is -1 here so that a value read as 0, such as false, can be told from a fallback.
  for (const Case& c : cases) EXPECT_EQ(safe_int(c.value, -1), c.expected) << c.value.dump();
  EXPECT_EQ(safe_int(nullptr), 0);  // the default default
}

TEST(SafeFloat, EveryKindOfValue) {
  struct Case {
    json value;
    double expected;
  };
  // The accepted text is narrower than what strtod takes: hexadecimal, nan(1) and trailing letters
  // give the default. Text beyond the range of a double is no error; 1e400 becomes infinity and
  // 1e-400 becomes 0.
  const Case cases[] = {
      {1.5, 1.5},
      {3, 3.0},
      {std::numeric_limits<std::uint64_t>::max(), 18446744073709551615.0},
      {true, 1.0},
      {" 2.5 ", 2.5},
      {"1e3", 1000.0},
      {"-1E-2", -0.01},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"1e400", kInf},
      {"1e-400", 0.0},
      // Not numbers: the default.
      {"5s", -1.0},
      {"0x10", -1.0},
      {"+-1", -1.0},
      {"nan(1)", -1.0},
      {"", -1.0},
      {"  ", -1.0},
      {nullptr, -1.0},
      {json::array(), -1.0},
      {json::object({{"a", 1}}), -1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_float(c.value, -1.0), c.expected) << c.value.dump();
  // NaN compares unequal to itself, so it can't stand in the table.
  EXPECT_TRUE(std::isnan(safe_float(" NaN ")));
  EXPECT_EQ(safe_float("abc"), 0.0);
}

TEST(SafeBool, EveryKindOfValue) {
  struct Case {
    json value;
    bool expected;
  };
  // Text is true only when it spells true, after trimming and without regard to case, so "1" and
  // "yes" are false. Numbers are true unless zero. Arrays and objects go by whether they have
  // elements: [0] is true although its element is 0.
  const Case cases[] = {
      {nullptr, false},
      {true, true},
      {false, false},
      {" TRUE ", true},
      {"true", true},
      {"yes", false},
      {"1", false},
      {"false", false},
      {"", false},
      {0, false},
      {2, true},
      {-1, true},
      {0.0, false},
      {0.5, true},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), false},
      {json::object({{"a", 1}}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_bool(c.value), c.expected) << c.value.dump();
}

TEST(HumanizeHashrate, UnitRoundingAndText) {
  struct Case {
    std::optional<double> rate;
    double value;
    const char* unit;
    const char* text;
    // The rate before scaling and rounding; 0 when the input is absent, not positive or not
    // finite.
    double hs;
  };
  // For 123456789012345 the unit is TH/s, the division gives 123.456789 and two decimals give
  // 123.46. At 999999 the unit is already settled as KH/s, so 999.999 rounds to 1000 KH/s and is
  // not moved on to the next unit.
  const Case cases[] = {
      {std::nullopt, 0.0, "H/s", "0 H/s", 0.0},
      {0.0, 0.0, "H/s", "0 H/s", 0.0},
      {-5.0, 0.0, "H/s", "0 H/s", 0.0},
      {kNan, 0.0, "H/s", "0 H/s", 0.0},
      {kInf, 0.0, "H/s", "0 H/s", 0.0},
      {1500.0, 1.5, "KH/s", "1.5 KH/s", 1500.0},
      {123456789012345.0, 123.46, "TH/s", "123.46 TH/s", 123456789012345.0},
      {100e12, 100.0, "TH/s", "100 TH/s", 100e12},
      {110e15, 110.0, "PH/s", "110 PH/s", 110e15},
      // The unit is chosen before rounding.
      {999.996, 1000.0, "H/s", "1000 H/s", 999.996},
      {999.994, 999.99, "H/s", "999.99 H/s", 999.994},
      {999999.0, 1000.0, "KH/s", "1000 KH/s", 999999.0},
      // Exact ties go to the even digit.
      {0.125, 0.12, "H/s", "0.12 H/s", 0.125},
      {0.375, 0.38, "H/s", "0.38 H/s", 0.375},
      {1.10, 1.1, "H/s", "1.1 H/s", 1.10},
      // Beyond the last unit the value grows instead.
      {2.5e24, 2500.0, "ZH/s", "2500 ZH/s", 2.5e24},
  };
  for (const Case& c : cases) {
    HashrateText r = humanize_hashrate(c.rate);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.unit, c.unit);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.hs, c.hs);
  }
  EXPECT_EQ(to_json(humanize_hashrate(1500.0)),
            (json{{"value", 1.5}, {"unit", "KH/s"}, {"text", "1.5 KH/s"}, {"hs", 1500.0}}));
}

TEST(HumanizeHashrate, Options) {
  struct Case {
    double rate;
    HumanizeOptions options;
    const char* text;
  };
  // With TH/s as the lowest unit, 5e9 is 0.005, whose nearest double lies just above the tie and
  // so rounds up to 0.01. Unknown unit names are ignored. When the lowest unit is above the
  // highest, the highest wins: 5e12 / 1e3 gives 5000000000 KH/s.
  const Case cases[] = {
      {100e12, {.keep_trailing_zeros = true}, "100.00 TH/s"},
      // With no decimals the zeros of the whole part stay.
      {100.0, {.decimals = 0}, "100 H/s"},
      {0.4, {.decimals = 0}, "0 H/s"},
      {123456.0, {.decimals = 3}, "123.456 KH/s"},
      {5e9, {.min_unit = "TH/s"}, "0.01 TH/s"},
      {5e12, {.max_unit = "GH/s"}, "5000 GH/s"},
      {5e12, {.min_unit = "XH/s", .max_unit = "YH/s"}, "5 TH/s"},
      {5e12, {.min_unit = "PH/s", .max_unit = "KH/s"}, "5000000000 KH/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanize_hashrate(c.rate, c.options).text, c.text);
}

TEST(FormatUptime, Words) {
  struct Case {
    json seconds;
    const char* text;
  };
  // Seconds are dropped, and once a unit is shown the smaller ones follow even at zero. The
  // singular word is used for exactly 1, so 21 takes the same form as 0. For the largest value the
  // days take 9223372036854720000 seconds; the 55807 left are 15 hours, 30 minutes and 7 seconds.
  const Case cases[] = {
      {0, "0 минут"},
      {59, "0 минут"},
      {60, "1 минута"},
      {21 * 60, "21 минут"},
      {3600, "1 час, 0 минут"},
      {2 * 3600 + 60, "2 часов, 1 минута"},
      {86400, "1 день, 0 часов, 0 минут"},
      {90061, "1 день, 1 час, 1 минута"},
      {2 * 86400 + 21 * 60, "2 дней, 0 часов, 21 минут"},
      {"3600", "1 час, 0 минут"},
      {3661.9, "1 час, 1 минута"},
      {"abc", "0 минут"},
      {nullptr, "0 минут"},
      // A negative uptime is no uptime, not "23 часов, 59 минут".
      {-60, "0 минут"},
      {kMax, "106751991167300 дней, 15 часов, 30 минут"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds.dump();
}

TEST(Paging, ReadsWholeNumbersAndClampsHugeOnes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Unlike in safe_int, a whole number too large for 64 bits is held at the limit instead of being
  // replaced by a default; text that is no whole number gives no value.
  const Case cases[] = {
      {"2", 2},
      {" 7 ", 7},
      {"-1", -1},
      {"10000000000000000", 10000000000000000},
      {"100000000000000000000", kMax},
      {"-100000000000000000000", kMin},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_page_number(c.text), c.value) << c.text;
}

TEST(Paging, BoundsNeverOverflow) {
  struct Case {
    std::size_t total;
    std::int64_t page, per_page;
    // Zero-based positions of the page's entries, with last being one past the end.
    std::size_t first, last;
  };
  // Page 2 with 2 per page starts at 2 and is cut at the total, 3. A page past the end gives an
  // empty range at the total; a page or size below 1 gives an empty range at 0. The product (page
  // - 1) * per_page can't be formed unchecked, as signed overflow is undefined.
  const Case cases[] = {
      {3, 1, 2, 0, 2},
      {3, 2, 2, 2, 3},
      {3, 3, 2, 3, 3},
      {3, 1, 10000000000000000, 0, 3},
      {3, 2, 10000000000000000, 3, 3},
      {3, 1000, 10000000000000000, 3, 3},  // 1000 × 10^16 does not fit 64 bits
      {3, kMax, 2, 3, 3},
      {3, 2, kMax, 3, 3},
      {3, 1, kMax, 0, 3},
      {0, 1, 2, 0, 0},
      {3, 0, 2, 0, 0},
      {3, 1, 0, 0, 0},
      {3, -1, 2, 0, 0},
  };
  for (const Case& c : cases) {
    PageBounds b = page_bounds(c.total, c.page, c.per_page);
    EXPECT_EQ(b.first, c.first) << c.page << " " << c.per_page;
    EXPECT_EQ(b.last, c.last) << c.page << " " << c.per_page;
  }
}

// What a slot shows when the record has no board for it; the tests below expect it for such slots.
const json kEmptyBoard = {{"state", false},      {"temperature", 0},   {"chips", 0},
                          {"expected_chips", 0}, {"hashrate_hs", 0.0}, {"hashrate", 0.0},
                          {"unit", "H/s"},       {"display", "0 H/s"}};

// The sample mixes entries that must be shown with entries that must be skipped, so comparing the
// whole result checks the selection of boards, fans and pools along with the figures.
MinerDataModel full_record() {
  MinerDataModel r;
  r.ip = "10.0.0.5";
  r.mac = "AA:BB:CC:DD:EE:FF";
  r.status = miners::MinerStatus::STABLE;
  r.device_info = {.make = " Antminer ", .model = "S19 ", .firmware = "stock", .algo = "SHA256"};
  r.fw_ver = "2024.1";
  r.uptime = 90061;
  r.hashrate = 123456789012345.0;
  r.expected_hashrate = 100e12;
  r.wattage = 3250;
  r.wattage_limit = 3500;
  r.temperature_avg = 65;
  // Boards are placed by their slot, not by their position in the list. No board has slot 1, so
  // that place shows the empty board.
  r.hashboards = {
      HashboardData{.slot = 0,
                    .hashrate = 41e12,
                    .temp = 60,
                    .chip_temp = 71,
                    .chips = 76,
                    .expected_chips = 76},
      HashboardData{.slot = 2,
                    .hashrate = 40e12,
                    .temp = 58,
                    .chip_temp = 69,
                    .chips = 70,
                    .expected_chips = 76},
      HashboardData{.slot = 0,
                    .hashrate = 1.0,
                    .temp = 99,
                    .chip_temp = 99,
                    .chips = 1,
                    .expected_chips = 1},  // a second board in slot 0 is not shown
  };
  // Six fans for four places: the last two are not shown, and the second, without a speed, shows
  // as 0 and keeps its place.
  r.fans = {FanData{.speed = 4000}, FanData{},
            FanData{.speed = 4200}, FanData{.speed = 4300},
            FanData{.speed = 4400}, FanData{.speed = 4500}};
  // The pool shown is the first that is active and has a user that is not blank. The first entry
  // is inactive and the second has a blank user, so the third is taken and trimmed; the fourth
  // comes too late.
  r.pools = {PoolData{.url = "stratum+tcp://idle:3333", .active = false, .user = "w0"},
             PoolData{.url = "stratum+tcp://blank:3333", .active = true, .user = "  "},
             PoolData{.url = " stratum+tcp://pool:3333 ", .active = true, .user = " farm.w1 "},
             PoolData{.url = "stratum+tcp://later:3333", .active = true, .user = "w2"}};
  r.config = miners::ConfigData{.fan_mode = "auto"};
  r.errors = {miners::ErrorData{"Hashrate low", "HASHRATE_LOW", "warning"},
              miners::ErrorData{"Other", std::nullopt, std::nullopt}};
  return r;
}

TEST(TransformMiner, EveryKeyOfAFullRecord) {
  // Percentages come from the raw rates, not from the rounded figures beside them, and are written
  // as calculations because the doubles must compare equal. The temperature part shows a board's
  // temp (60), the boards part its chip_temp (71). Board 2 has 70 of 76 chips, so its state is
  // false, yet its figures stay.
  json expected = {
      {"status", "stable"},
      {"name", "Antminer S19"},
      {"firmware", {{"vendor", "stock"}, {"version", "2024.1"}}},
      {"uptime", "1 день, 1 час, 1 минута"},
      {"ip", "10.0.0.5"},
      {"mac", "AA:BB:CC:DD:EE:FF"},
      {"hashrate",
       {{"hashrate_hs", 123456789012345.0},
        {"hashrate", 123.46},
        {"unit", "TH/s"},
        {"display", "123.46 TH/s"},
        {"expected_hs", 100e12},
        {"expected", 100.0},
        {"expected_unit", "TH/s"},
        {"expected_display", "100 TH/s"},
        {"percentage", 123456789012345.0 / 100e12 * 100}}},
      {"power", {{"wattage", 3250.0}, {"percentage", 3250.0 / 3500.0 * 100}}},
      {"pool", {{"worker", "farm.w1"}, {"stratum", "stratum+tcp://pool:3333"}}},
      {"temperature", {{"env", 65}, {"hasboards", {{"0", 60}, {"1", 0}, {"2", 58}}}}},
      {"hashboards",
       {{"0",
         {{"state", true},
          {"temperature", 71},
          {"chips", 76},
          {"expected_chips", 76},
          {"hashrate_hs", 41e12},
          {"hashrate", 41.0},
          {"unit", "TH/s"},
          {"display", "41 TH/s"}}},
        {"1", kEmptyBoard},
        {"2",
         {{"state", false},  // chips missing
          {"temperature", 69},
          {"chips", 70},
          {"expected_chips", 76},
          {"hashrate_hs", 40e12},
          {"hashrate", 40.0},
          {"unit", "TH/s"},
          {"display", "40 TH/s"}}}}},
      {"fans",
       {{"fan1_speed", 4000}, {"fan2_speed", 0}, {"fan3_speed", 4200}, {"fan4_speed", 4300}}},
      {"fans_mode", "auto"},
  };
  EXPECT_EQ(transform_miner(full_record()), expected);
  EXPECT_EQ(
      miner_errors(full_record()),
      (json{{{"error_message", "Hashrate low"},
             {"error_code", "HASHRATE_LOW"},
             {"error_severity", "warning"}},
            {{"error_message", "Other"}, {"error_code", nullptr}, {"error_severity", nullptr}}}));
}

TEST(TransformMiner, AnEmptyRecordShowsEveryKeyWithItsDefault) {
  MinerDataModel r;
  r.ip = "10.0.0.7";
  // The top-level keys are those of a full record, so a reader need not test for them. Unset text
  // such as mac is null, while the name is an empty string and pool an empty object when no pool
  // qualifies.
  json expected = {
      {"status", nullptr},
      {"name", ""},
      {"firmware", {{"vendor", nullptr}, {"version", nullptr}}},
      {"uptime", "0 минут"},
      {"ip", "10.0.0.7"},
      {"mac", nullptr},
      {"hashrate",
       {{"hashrate_hs", 0.0},
        {"hashrate", 0.0},
        {"unit", "H/s"},
        {"display", "0 H/s"},
        {"expected_hs", 0.0},
        {"expected", 0.0},
        {"expected_unit", "H/s"},
        {"expected_display", "0 H/s"},
        {"percentage", 0.0}}},
      {"power", {{"wattage", 0.0}, {"percentage", 0.0}}},
      {"pool", json::object()},
      {"temperature", {{"env", 0}, {"hasboards", {{"0", 0}, {"1", 0}, {"2", 0}}}}},
      {"hashboards", {{"0", kEmptyBoard}, {"1", kEmptyBoard}, {"2", kEmptyBoard}}},
      {"fans", {{"fan1_speed", 0}, {"fan2_speed", 0}, {"fan3_speed", 0}, {"fan4_speed", 0}}},
      {"fans_mode", ""},
  };
  EXPECT_EQ(transform_miner(r), expected);
  EXPECT_EQ(miner_errors(r), json::array());
}

TEST(TransformMiner, NameForms) {
  struct Case {
    std::optional<std::string> make, model;
    const char* name;
  };
  // Each part is trimmed and a blank part counts as absent, so no stray space is left at either
  // end.
  const Case cases[] = {
      {"Antminer", "S19", "Antminer S19"},
      {" Antminer ", std::nullopt, "Antminer"},
      {std::nullopt, " S19", "S19"},
      {"  ", "\t", ""},
  };
  for (const Case& c : cases) {
    MinerDataModel r;
    r.device_info.make = c.make;
    r.device_info.model = c.model;
    EXPECT_EQ(transform_miner(r)["name"], c.name);
  }
}

TEST(TransformMiner, BoardStateNeedsChipsTemperatureAndHashrate) {
  const HashboardData good{
      .slot = 1, .hashrate = 40e12, .chip_temp = 70, .chips = 76, .expected_chips = 76};
  struct Case {
    const char* what;
    HashboardData board;
    bool state;
  };
  // Works on a copy, so each row departs from the good board on its own and the changes don't add
  // up.
  auto with = [&](auto change) {
    HashboardData b = good;
    change(b);
    return b;
  };
  const Case cases[] = {
      {"complete", good, true},
      {"more chips than expected", with([](auto& b) { b.chips = 80; }), true},
      {"no expected chips", with([](auto& b) { b.expected_chips = 0; }), false},
      {"no expected chips, none present", with([](auto& b) {
         // 0 of 0 chips would satisfy a plain chips >= expected_chips, so an expected count of 0
         // has to be refused separately.
         b.expected_chips = 0;
         b.chips = 0;
       }),
       false},
      {"no chip temperature", with([](auto& b) { b.chip_temp.reset(); }), false},
      {"no hashrate", with([](auto& b) { b.hashrate = 0.0; }), false},
      {"marked missing", with([](auto& b) { b.missing = true; }), false},
      {"chips missing", with([](auto& b) { b.chips = 75; }), false},
  };
  for (const Case& c : cases) {
    MinerDataModel r;
    r.hashboards = {c.board};
    json shown = transform_miner(r)["hashboards"];
    EXPECT_EQ(shown["1"]["state"], c.state) << c.what;
    // The board sits in slot 1; its neighbours must not be affected by it.
    EXPECT_EQ(shown["0"], kEmptyBoard) << c.what;
    EXPECT_EQ(shown["2"], kEmptyBoard) << c.what;
  }
}

TEST(TransformMiner, FanModeAndPowerWithoutLimit) {
  MinerDataModel r;
  r.config = miners::ConfigData{};  // a config without a fan mode
  r.wattage = 3000;
  // A limit of 0 must not be divided by; the percentage is then 0.
  r.wattage_limit = 0;
  json shown = transform_miner(r);
  // A config without a fan mode gives null, whereas no config at all gives an empty string, as in
  // the empty record above.
  EXPECT_EQ(shown["fans_mode"], nullptr);
  EXPECT_EQ(shown["power"], (json{{"wattage", 3000.0}, {"percentage", 0.0}}));
}

// The list writes each miner's object as text, without the tree: to the
// byte what the tree dumps (broken UTF-8 replaced).
TEST(TransformMiner, TheTextIsWhatDumpWritesForOddRecordsToo) {
  std::vector<MinerDataModel> records{full_record(), MinerDataModel{}};
  MinerDataModel odd = full_record();
  odd.device_info.make = "Ферма \"№1\" \\ A";
  odd.device_info.model = "S19\tj\x01";
  odd.fw_ver = "\xff broken";
  odd.mac.reset();
  odd.status.reset();
  odd.device_info.firmware.reset();
  odd.hashrate = std::numeric_limits<double>::quiet_NaN();
  odd.expected_hashrate = std::numeric_limits<double>::infinity();
  odd.wattage_limit = 7;
  odd.uptime = -5;
  odd.config = miners::ConfigData{};
  odd.pools[2].user = "w\x7f";
  odd.hashboards[1].slot = 1;
  odd.hashboards[1].hashrate = 1e-300;
  records.push_back(odd);
  MinerDataModel sleeping = full_record();
  sleeping.status = miners::MinerStatus::SLEEP;
  sleeping.config.reset();
  sleeping.pools.clear();
  sleeping.fans.clear();
  sleeping.hashrate = 0.1 + 0.2;
  records.push_back(sleeping);
  for (const MinerDataModel& r : records)
    EXPECT_EQ(transform_miner_text(r),
              transform_miner(r).dump(-1, ' ', false, json::error_handler_t::replace));
}

// The list's page from stored texts: ordered by address text, the last of
// two texts naming one address standing, the same miner bytes whether the
// page holds every miner (written as each record is read) or a part of
// them (read again for the page), and one unreadable text failing the list.
TEST(MinersPage, OrderedByAddressLastTextStandsAndPagesShowTheSameBytes) {
  std::vector<MinerDataModel> records;
  for (const char* ip : {"10.0.0.9", "10.0.0.10", "10.0.0.2", "10.0.0.10"}) {
    MinerDataModel r = full_record();
    r.ip = ip;
    records.push_back(r);
  }
  records[3].hostname = "moved";
  records[3].uptime = 86400;
  std::vector<std::string> texts;
  for (const auto& r : records) texts.push_back(miners::serialize_miner_data(r));

  auto miner = [](const MinerDataModel& r) {
    return json(r.ip).dump() + ":" + transform_miner_text(r);
  };
  // Address text order: "10.0.0.10" < "10.0.0.2" < "10.0.0.9"
  const std::string all = "{\"data\":{" + miner(records[3]) + "," + miner(records[2]) + "," +
                          miner(records[0]) + "},\"total\":3}";
  EXPECT_EQ(miners_page_text(texts, 1, 10000000000000000), all);
  EXPECT_EQ(miners_page_text(texts, 1, 3), all);
  EXPECT_EQ(miners_page_text(texts, 2, 2),
            "{\"data\":{" + miner(records[0]) + "},\"total\":3}");
  EXPECT_EQ(miners_page_text(texts, 1, 2), "{\"data\":{" + miner(records[3]) + "," +
                                               miner(records[2]) + "},\"total\":3}");
  EXPECT_EQ(miners_page_text(texts, 3, 2), "{\"data\":{},\"total\":3}");
  EXPECT_EQ(miners_page_text({}, 1, 50), "{\"data\":{},\"total\":0}");

  texts.push_back("{\"ip\": \"10.0.0.3\"");
  try {
    miners_page_text(texts, 1, 1);
    ADD_FAILURE() << "an unreadable text was listed";
  } catch (const live::MinersStoreError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Ошибка при извлечении данных майнеров: ", 0), 0u)
        << e.what();
  }
}

TEST(OperationEntry, UnreadableNumbersShowAsZero) {
  using Job = live::RedisMinersJobsHandler::Job;
  struct Case {
    Job job;
    json shown;
  };
  // Job fields are text and the numeric ones are shown as numbers. Times may have a fraction,
  // which is cut: 1717171717.987 gives 1717171717. The priority must be whole, so 1.5 shows as 0.
  // Missing numbers are 0 too, but a missing address or type is null, and attempts is not shown.
  const Case cases[] = {
      {{{"job_id", "17"},
        {"miner_ip", "10.0.0.5"},
        {"job_type", "reboot"},
        {"created_time", "1717171717.987"},
        {"available_time", "1717171747.987"},
        {"priority", "3"},
        {"attempts", "2"}},
       {{"id", 17},
        {"ip", "10.0.0.5"},
        {"type", "reboot"},
        {"created_at", 1717171717},
        {"available_at", 1717171747},
        {"priority", 3}}},
      {{{"job_id", "x"},
        {"miner_ip", "10.0.0.6"},
        {"job_type", "sleep"},
        {"created_time", "soon"},
        {"available_time", "inf"},
        {"priority", "1.5"}},
       {{"id", 0},
        {"ip", "10.0.0.6"},
        {"type", "sleep"},
        {"created_at", 0},
        {"available_at", 0},
        {"priority", 0}}},
      {{{"job_id", "4"}},
       {{"id", 4},
        {"ip", nullptr},
        {"type", nullptr},
        {"created_at", 0},
        {"available_at", 0},
        {"priority", 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(operation_entry(c.job), c.shown);
}

}  // namespace
}  // namespace velkor::api
