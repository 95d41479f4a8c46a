// Windows of the collector's loops: a list walked window by window across
// scans, starting again at the front, while the list may change.
#include <gtest/gtest.h>

#include "workers/miners_collector.h"

namespace velkor::workers {
namespace {

std::vector<Candidate> addresses(int n) {
  std::vector<Candidate> out;
  for (int i = 0; i < n; ++i) out.push_back({"10.0.0." + std::to_string(i), std::nullopt});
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

}  // namespace
}  // namespace velkor::workers
