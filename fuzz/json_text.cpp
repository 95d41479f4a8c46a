// Outside JSON texts (miner replies and web pages) read through simdjson:
// the tree, or the refusal, must be the one nlohmann's own parser gives.
#include <cstdlib>

#include "core/json_text.h"
#include "fuzz_input.h"
#include "json_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velkor::fuzz::as_text(data, size);
  const nlohmann::json expected = nlohmann::json::parse(input, nullptr, false);
  if (!velkor::fuzz::same_tree(velkor::parse_json_text(input), expected)) std::abort();
  return 0;
}
