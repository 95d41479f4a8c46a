// A stored miner record read back from the miner state store
// (deserialize_miner_data): any JSON, any member of any kind. What reads
// must write back to a record that reads the same, and the miners API's
// view of it (transform_miner, miner_errors) must not fail on it.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz_input.h"
#include "http/api/miners_view.h"
#include "miners/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  miners::MinerDataModel record;
  try {
    record = miners::deserialize_miner_data(fuzz::as_text(data, size));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  std::string text = miners::serialize_miner_data(record);
  miners::MinerDataModel again = miners::deserialize_miner_data(text);  // must not throw
  if (miners::serialize_miner_data(again) != text) std::abort();
  api::transform_miner(record).dump();
  api::miner_errors(record).dump();
  return 0;
}
