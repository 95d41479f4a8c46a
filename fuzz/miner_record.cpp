// A stored miner record read back from the miner state store
// (deserialize_miner_data): any JSON, any member of any kind, read the same
// with and without the tree. What reads must write back to a record that
// reads the same (the direct writer giving the tree's text to the byte), and
// the miners API's view of it (transform_miner, miner_errors) must not fail
// on it.
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz_input.h"
#include "http/api/miners_view.h"
#include "miners/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view input = fuzz::as_text(data, size);
  // Read without the tree where it can, the record or the refusal must be
  // the tree's.
  std::optional<miners::MinerDataModel> by_tree;
  try {
    by_tree = miners::deserialize_miner_data_by_tree(input);
  } catch (const std::invalid_argument&) {
  }
  miners::MinerDataModel record;
  try {
    record = miners::deserialize_miner_data(input);
  } catch (const std::invalid_argument&) {
    if (by_tree) std::abort();
    return 0;
  }
  if (!by_tree || !(*by_tree == record) ||
      miners::serialize_miner_data(*by_tree) != miners::serialize_miner_data(record))
    std::abort();
  std::string text = miners::serialize_miner_data(record);
  if (text != miners::to_json(record).dump()) std::abort();  // the writer is the tree's dump
  miners::MinerDataModel again = miners::deserialize_miner_data(text);  // must not throw
  if (miners::serialize_miner_data(again) != text) std::abort();
  // The list's text of the miner is the view tree's dump.
  if (api::transform_miner_text(record) !=
      api::transform_miner(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
    std::abort();
  api::miner_errors(record).dump();
  return 0;
}
