// Windows of the collector's loops: a list walked window by window across
// scans, starting again at the front, while the list may change.
#include <gtest/gtest.h>

#include <set>

#include "workers/miners_collector.h"

namespace velkor::workers {
namespace {

// Addresses 10.0.x.y at places 0..n-1, as the subnetwork 10.0.0.0/16 lists them.
std::string address(int i) {
  return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}
std::vector<Candidate> addresses(int n) {
  std::vector<Candidate> out;
  for (int i = 0; i < n; ++i)
    out.push_back({address(i), std::nullopt, static_cast<std::size_t>(i)});
  return out;
}

std::pair<std::string, std::size_t> span(const std::vector<Candidate>& window) {
  return {window.empty() ? "" : window.front().ip, window.size()};
}

TEST(SmartBatcher, WalksTheListWindowByWindowAndStartsAgain) {
  SmartBatcher batcher(50);
  auto list = addresses(256);
  std::vector<std::pair<std::string, std::size_t>> seen;
  for (int i = 0; i < 7; ++i) seen.push_back(span(batcher.get_batch(list)));
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"10.0.0.0", 50},   {"10.0.0.50", 50}, {"10.0.0.100", 50}, {"10.0.0.150", 50},
      {"10.0.0.200", 50}, {"10.0.0.250", 6}, {"10.0.0.0", 50}};
  EXPECT_EQ(seen, expected);
}

TEST(SmartBatcher, AShrinkingListAndEdgeSizes) {
  SmartBatcher batcher(50);
  auto big = addresses(256);
  batcher.get_batch(big);
  batcher.get_batch(big);
  batcher.get_batch(big);  // counter 3
  // Now only 60 candidates: two windows, the counter is past them.
  EXPECT_EQ(span(batcher.get_batch(addresses(60))), std::make_pair(std::string("10.0.0.0"), 50ul));
  EXPECT_EQ(span(batcher.get_batch(addresses(60))), std::make_pair(std::string("10.0.0.50"), 10ul));
  EXPECT_TRUE(batcher.get_batch({}).empty());

  SmartBatcher zero(0);  // treated as windows of one
  EXPECT_EQ(zero.get_batch(addresses(3)).size(), 1u);
}

// Discovery: most of a window's addresses are found and leave the list before
// the next scan. Counting windows from the front would slide the next
// addresses into places already visited and skip them until the next round.
// Known miners: new ones join the list on both sides of the walk.
TEST(SmartBatcher, AnAddressLeavingOrJoiningTheListMovesNoOtherPastTheWalk) {
  SmartBatcher batcher(100);
  std::set<std::string> found, visited;
  std::vector<std::size_t> first_places;
  for (int scan = 0; scan < 10; ++scan) {
    std::vector<Candidate> list;
    for (auto& c : addresses(1000))
      if (!found.count(c.ip)) list.push_back(c);
    auto window = batcher.get_batch(list);
    first_places.push_back(window.front().place);
    for (std::size_t i = 0; i < window.size(); ++i) {
      visited.insert(window[i].ip);
      if (i % 10 != 0) found.insert(window[i].ip);  // nine in ten answer
    }
  }
  EXPECT_EQ(visited.size(), 1000u);  // one round visits every address
  EXPECT_EQ(first_places, (std::vector<std::size_t>{0, 100, 200, 300, 400, 500, 600, 700, 800,
                                                    900}));
  // The next round has the hundred that did not answer, in one window.
  std::vector<Candidate> list;
  for (auto& c : addresses(1000))
    if (!found.count(c.ip)) list.push_back(c);
  auto window = batcher.get_batch(list);
  EXPECT_EQ(window.size(), 100u);
  EXPECT_EQ(window.front().ip, "10.0.0.0");

  SmartBatcher known(3);
  auto all = addresses(12);
  std::vector<Candidate> some = {all[2], all[4], all[6], all[8]};
  EXPECT_EQ(span(known.get_batch(some)), std::make_pair(std::string("10.0.0.2"), 3ul));
  // 10.0.0.3 joins behind the walk, 10.0.0.9 and 10.0.0.10 ahead of it.
  some = {all[2], all[3], all[4], all[6], all[8], all[9], all[10]};
  auto next = known.get_batch(some);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].ip, "10.0.0.8");
  EXPECT_EQ(next[2].ip, "10.0.0.10");
  EXPECT_EQ(span(known.get_batch(some)), std::make_pair(std::string("10.0.0.2"), 3ul));
}

}  // namespace
}  // namespace velkor::workers
