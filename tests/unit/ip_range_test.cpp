// Expanding subnetworks entries into addresses, and the cache of results.
#include "core/ip_range.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velkor {
namespace {

using Addresses = std::vector<std::string>;

TEST(ExpandIpSubnet, NetworksGiveEveryAddressInOrder) {
  struct Case {
    const char* text;
    Addresses expected;
  };
  const Case cases[] = {
      {"10.0.0.7/30", {"10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}},
      {"  10.0.0.9 \t", {"10.0.0.9"}},
      {"10.0.0.9/32", {"10.0.0.9"}},
      {"192.168.1.130/31", {"192.168.1.130", "192.168.1.131"}},
      // The prefix as a netmask or a host mask, as operators sometimes write it.
      {"10.0.0.5/255.255.255.252", {"10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}},
      {"10.0.0.5/0.0.0.1", {"10.0.0.4", "10.0.0.5"}},
      // Without "/" the text is not checked.
      {" miner-7.farm ", {"miner-7.farm"}},
  };
  for (const Case& c : cases) EXPECT_EQ(*expand_ip_subnet(c.text), c.expected) << c.text;
}

TEST(ExpandIpSubnet, LargeNetworksCrossOctetsUpToTheLimit) {
  const Addresses& c24 = *expand_ip_subnet(" 10.1.2.77/24 ");
  ASSERT_EQ(c24.size(), 256u);
  EXPECT_EQ(c24.front(), "10.1.2.0");
  EXPECT_EQ(c24.back(), "10.1.2.255");

  const Addresses& c16 = *expand_ip_subnet("172.16.200.1/16");
  ASSERT_EQ(c16.size(), kMaxExpandedAddresses);
  EXPECT_EQ(c16[255], "172.16.0.255");
  EXPECT_EQ(c16[256], "172.16.1.0");
  EXPECT_EQ(c16.back(), "172.16.255.255");
}

TEST(ExpandIpSubnet, RefusesWhatIsNotAnExpandableIpv4Network) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {" 10.0.0.0/33 ", "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network"},
      {"10.0.0.0/", "'10.0.0.0/' does not appear to be an IPv4 or IPv6 network"},
      {"10.0.0/24", "'10.0.0/24' does not appear to be an IPv4 or IPv6 network"},
      {"10.0.0.256/24", "'10.0.0.256/24' does not appear to be an IPv4 or IPv6 network"},
      {"10.0.0.0/24/1", "'10.0.0.0/24/1' does not appear to be an IPv4 or IPv6 network"},
      {"10.0.0.0/-1", "'10.0.0.0/-1' does not appear to be an IPv4 or IPv6 network"},
      {"10.0.0.0/255.0.255.0",
       "'10.0.0.0/255.0.255.0' does not appear to be an IPv4 or IPv6 network"},
      {"10.0.0.0/15", "'10.0.0.0/15' holds 131072 addresses; at most 65536 are expanded"},
      {"0.0.0.0/0", "'0.0.0.0/0' holds 4294967296 addresses; at most 65536 are expanded"},
      {"2001:db8::/126", "'2001:db8::/126' is an IPv6 network; only IPv4 networks are expanded"},
  };
  for (const Case& c : cases) {
    try {
      expand_ip_subnet(c.text);
      ADD_FAILURE() << c.text << " was expanded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ExpandIpSubnet, CacheSharesOneListPerTextAndForgetsTheLeastRecentlyUsed) {
  AddressList first = expand_ip_subnet("10.77.0.0/28");
  EXPECT_EQ(expand_ip_subnet("10.77.0.0/28"), first);
  AddressList kept = expand_ip_subnet("10.78.0.0/28");

  // Fill the cache with other texts, touching `kept` on the way so that it
  // stays among the most recently used while `first` falls out.
  for (std::size_t i = 0; i < kExpandCacheEntries; ++i) {
    expand_ip_subnet("cache-filler-" + std::to_string(i));
    if (i % 100 == 0) {
      EXPECT_EQ(expand_ip_subnet("10.78.0.0/28"), kept);
    }
  }
  EXPECT_EQ(expand_ip_subnet("10.78.0.0/28"), kept);
  AddressList again = expand_ip_subnet("10.77.0.0/28");
  EXPECT_NE(again, first);
  EXPECT_EQ(*again, *first);
}

TEST(ExpandIpSubnet, CacheHoldsABoundedNumberOfAddresses) {
  // Five /16 networks hold more addresses than the cache keeps: the oldest
  // is forgotten although far fewer than kExpandCacheEntries texts are cached.
  AddressList oldest = expand_ip_subnet("10.100.0.0/16");
  for (int i = 101; i <= 104; ++i) expand_ip_subnet("10." + std::to_string(i) + ".0.0/16");
  EXPECT_NE(expand_ip_subnet("10.100.0.0/16"), oldest);
  AddressList newest = expand_ip_subnet("10.104.0.0/16");
  EXPECT_EQ(expand_ip_subnet("10.104.0.0/16"), newest);
}

}  // namespace
}  // namespace velkor
