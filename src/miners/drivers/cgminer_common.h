// Sections of the cgminer RPC API that every cgminer-speaking firmware
// writes alike, turned into reading figures. Pure functions over parsed
// envelopes, shared by the drivers.
#pragma once

#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "miners/reading.h"

namespace velkor::miners {

// The first element of an envelope's section ("SUMMARY", "STATS", ...), or
// null when the section is missing or empty.
const nlohmann::json& section_first(const nlohmann::json& envelope, const char* section);
JsonView section_first(JsonView envelope, const char* section);
// The section's list (empty when missing).
const nlohmann::json& section_list(const nlohmann::json& envelope, const char* section);
JsonView section_list(JsonView envelope, const char* section);

// The "Description" of the envelope's STATUS ("cgminer 4.11.1", "LUXminer ..."),
// empty when there is none. `Json` is a tree or a JsonView, as below.
template <class Json>
std::string status_description(const Json& envelope);

// POOLS → one figure per pool, in the miner's order.
template <class Json>
std::vector<PoolFigure> pool_figures(const Json& pools_envelope);

// The current hash rate of a SUMMARY element in H/s: "MHS 5s"/"MHS av" or
// "GHS 5s"/"GHS av" (numbers or text).
template <class Json>
std::optional<double> summary_hashrate(const Json& summary);

// The reading of a reply kept as its text (a handle's `version`); null for
// an empty text or one nlohmann does not read.
JsonDocument reply_document(const std::string& text);

// Trees read as documents (a test's replies, a reply only nlohmann read),
// each kept while the views made of it are in use.
class TreeDocuments {
 public:
  JsonView operator()(const nlohmann::json& tree) { return documents_.emplace_back(tree).root(); }
  std::map<std::string, JsonView> operator()(const std::map<std::string, nlohmann::json>& trees);

 private:
  std::vector<JsonDocument> documents_;
};

// Text in lower case (ASCII), and without its leading and trailing blanks.
std::string lower(std::string_view text);
std::string trim(std::string_view text);

// Whether any name or text anywhere in `value` holds `word` (given in lower
// case), ASCII case aside: what a search of its dump in lower case finds,
// without writing the dump.
template <class Json>
bool mentions(const Json& value, std::string_view word);
template <>
bool mentions<JsonView>(const JsonView& value, std::string_view word);

// "aa:bb:cc:dd:ee:ff" in lower case, or null for anything that is not a MAC.
std::optional<std::string> normalize_mac(const std::string& text);

}  // namespace velkor::miners
