// simdjson's reading of a JSON text, for code that only needs to look at a
// few members and not to build a tree (a reply checked on arrival and
// parsed later). The reading is the one parse_json_text builds its tree
// from, so what it shows is what that tree will hold.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace velkor {

// The root of the thread's parser after reading `text`, when
// parse_json_text would build its tree from it; none when simdjson
// refuses the text or nlohmann might read it otherwise (see
// parse_json_text). Valid until the thread's next reading or
// parse_json_text: whoever looks must parse nothing meanwhile.
std::optional<simdjson::dom::element> json_text_reading(std::string_view text);

// Whether simdjson reads `text` as nlohmann would, when it reads it at all
// (see parse_json_text): json_text_reading and JsonDocument ask the
// thread's parser only then.
bool simdjson_may_read(std::string_view text);
simdjson::dom::parser& thread_json_parser();

// The tree parse_json_text builds from simdjson's reading.
nlohmann::json tree_of(simdjson::dom::element element);

// The value of the last member named `key` (nlohmann keeps the last of a
// member given twice); none when `object` is not an object or lacks it.
std::optional<simdjson::dom::element> last_member(simdjson::dom::element object,
                                                  std::string_view key);

}  // namespace velkor
