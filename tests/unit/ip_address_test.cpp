/*
 * Runs three address checks over one table of texts: the strict IPv4 check, the IPv6 check and the
 * combined one. Each row states the expected answer for the two families, and the combined answer
 * follows from them. A second test feeds in texts with a NUL inside or at the end.
 */
#include "core/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor {
namespace {

TEST(IpAddress, TellsValidAddressesFromOtherTexts) {
  struct Case {
    std::string text;
    bool v4;
    bool v6;
  };
  const Case cases[] = {
      {"10.0.0.1", true, false},
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {"10.0.0.300", false, false},
      {"256.0.0.1", false, false},
      {"010.0.0.1", false, false},
      {"10.0.0.00", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.4.", false, false},
      {"1..3.4", false, false},
      {" 1.2.3.4", false, false},
      {"1.2.3.4 ", false, false},
      {"+1.2.3.4", false, false},
      {"0x1.2.3.4", false, false},
      {"1.2.3.4/24", false, false},
      {"", false, false},
      {"fe80::1", false, true},
      {"::1", false, true},
      {"::", false, true},
      {"2001:db8::", false, true},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", false, true},
      {"::ffff:192.0.2.1", false, true},
      {"2001:db8::g", false, false},
      {"2001:db8:::1", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"12345::1", false, false},
      {"fe80::1%eth0", false, false},
      {"[::1]", false, false},
      {" ::1", false, false},
      {"::ffff:01.2.3.4", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(is_valid_ipv4_strict(c.text), c.v4);
    EXPECT_EQ(is_valid_ipv6(c.text), c.v6);
    // Needs no third column: "::1" has v4 false and v6 true, so true is expected here.
    EXPECT_EQ(is_valid_ip(c.text), c.v4 || c.v6);
  }
}

TEST(IpAddress, ANulInsideTheTextIsNotIgnored) {
  using namespace std::string_literals;
  // The s suffix keeps the full length, here 11 characters. As a plain literal the text would end
  // at the NUL, leaving "::1", which is valid.
  EXPECT_FALSE(is_valid_ipv6("::1\0garbage"s));
  EXPECT_FALSE(is_valid_ipv4_strict("1.2.3.4\0"s));
}

}  // namespace
}  // namespace velkor
