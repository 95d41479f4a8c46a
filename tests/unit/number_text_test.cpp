// Numbers as text: the layout at every boundary and the round trip of the
// shortest digits.
#include "core/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace velkor {
namespace {

struct Case {
  double value;
  const char* text;
};

// The rows sit on both sides of each switch between plain and exponent form: 0.0001 stays plain
// while 0.00009999 becomes 9.999e-05, and 9999999999999998.0 stays plain while 1e16 becomes 1e+16.
// Exponents carry a sign and at least two digits.
TEST(NumberText, LayoutByMagnitude) {
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {1234567.0, "1234567.0"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00009999, "9.999e-05"},
      {1e-05, "1e-05"},
      {-1.5e-07, "-1.5e-07"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-2e20, "-2e+20"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1717171717.125, "1717171717.125"},
      {1717171717.1234567, "1717171717.1234567"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_text(c.value), c.text) << "value " << c.text;
}

TEST(NumberText, ReadsBackAsTheSameDouble) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20250127);
  std::uniform_int_distribution<std::uint64_t> bits;
  int checked = 0;
  while (checked < 20000) {
    // Random bits, not random magnitudes, spread the values over the whole exponent range and both
    // signs.
    const std::uint64_t pattern = bits(random);
    double value;
    static_assert(sizeof value == sizeof pattern);
    std::memcpy(&value, &pattern, sizeof value);
    // Infinities and NaN are skipped without being counted, so 20000 finite values are still
    // checked; NaN would fail the comparison even with itself.
    if (!std::isfinite(value)) continue;
    const std::string text = number_text(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    // Zero and negative zero compare equal, so the sign needs its own check.
    ASSERT_EQ(std::signbit(std::strtod(text.c_str(), nullptr)), std::signbit(value)) << text;
    ++checked;
  }
}

}  // namespace
}  // namespace velkor
