// What counts as a sensor reading in an MQTT payload.
#include <gtest/gtest.h>

#include <string>

#include "field/sensor_collectors.h"

namespace velkor::field {
namespace {

TEST(SensorPayload, DecimalNumbersAreReadings) {
  const struct {
    std::string payload;
    double value;
  } cases[] = {
      {"5", 5.0},         {"5.", 5.0},          {".5", 0.5},          {"5.25", 5.25},
      {"-3", -3.0},       {"+3", 3.0},          {" 21.75\n", 21.75},  {"\t21.75 \r\n", 21.75},
      {"1_000.5", 1000.5}, {"1e3", 1000.0},      {"-2.5E-2", -0.025},  {"1_0e1_0", 1e11},
      {"007", 7.0},       {"1e-400", 0.0},      {"0.1", 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(parse_reading(c.payload), c.value);
  }
}

TEST(SensorPayload, AnythingElseIsNotAReading) {
  // Non-finite values parse as numbers in many languages but are no reading
  // a series can store or a chart can show.
  for (const std::string payload :
       {"", "   ", "21,75", "abc", "21.75C", "1__0", "_1", "1_", "1_.5", "1._5", ".", "e5", "1e",
        "1e+", "0x10", "1.2.3", "--1", "+", "nan", "NaN", "-nan", "inf", "-Infinity", "INF", "1e999",
        "-1e400", "2 3", "５"}) {
    SCOPED_TRACE(payload);
    EXPECT_THROW(parse_reading(payload), ReadingError);
  }
}

TEST(SensorPayload, TheFailureTextQuotesThePayload) {
  try {
    parse_reading("21,75");
    FAIL();
  } catch (const ReadingError& e) {
    EXPECT_STREQ(e.what(), "значение '21,75' не является числом");
  }
  try {
    parse_reading("nan");
    FAIL();
  } catch (const ReadingError& e) {
    EXPECT_STREQ(e.what(), "значение 'nan' не является конечным числом");
  }
}

}  // namespace
}  // namespace velkor::field
