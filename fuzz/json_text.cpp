// Outside JSON texts (miner replies and web pages) read through simdjson:
// the tree, or the refusal, must be the one nlohmann's own parser gives.
// A reply checked on its simdjson reading, without a tree, must be judged
// as its tree would be: a text simdjson reads is one nlohmann reads, and a
// STATUS that check_status refuses is one status_refuses finds. A reply
// read in place (JsonDocument) is there exactly when nlohmann reads it and
// it nests no deeper than a reply may, and holds its tree (a "-0" read as
// the tree's dump reads it).
#include <cstdlib>

#include "core/json_reading.h"
#include "core/json_text.h"
#include "core/json_view.h"
#include "fuzz_input.h"
#include "json_compare.h"
#include "miners/kept_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velkor::fuzz::as_text(data, size);
  const nlohmann::json expected = nlohmann::json::parse(input, nullptr, false);
  if (!velkor::fuzz::same_tree(velkor::parse_json_text(input), expected)) std::abort();

  if (const auto document = velkor::JsonDocument::of_text(input)) {
    if (expected.is_discarded() || velkor::nests_past(input, velkor::kDeepestReply)) std::abort();
    const nlohmann::json read = document->root().tree();
    if (!velkor::fuzz::same_tree(read, expected) &&
        !velkor::fuzz::same_tree(read, nlohmann::json::parse(expected.dump())))
      std::abort();
  } else if (!expected.is_discarded() && !velkor::nests_past(input, velkor::kDeepestReply)) {
    std::abort();
  }

  const auto root = velkor::json_text_reading(input);
  if (!root) return 0;
  if (expected.is_discarded()) std::abort();
  if (!root->is_object()) return 0;
  bool refused = false;
  try {
    velkor::miners::check_status(expected);
  } catch (const velkor::miners::MinerApiError&) {
    refused = true;
  }
  if (velkor::miners::status_refuses(*root) != refused) std::abort();
  return 0;
}
