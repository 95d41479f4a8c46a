// JSON texts from outside (miner replies, web pages) read into nlohmann
// trees. The text is scanned by simdjson, which takes a fraction of the
// time nlohmann's own lexer does; the tree built is the same. Thread-safe
// (each thread keeps a parser of its own).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace velkor {

// The tree nlohmann::json::parse(text, nullptr, false) gives: the same
// values with the same kinds (a whole number without a sign is unsigned,
// with one signed, any other a fraction), a member given twice counting the
// last time, and a discarded value for a text it refuses. Wherever simdjson
// refuses a text or cannot tell what nlohmann would make of it (numbers
// beyond 64 bits, "-0", nesting past 1024, texts over 64 KiB, which would
// leave the thread's parser that large), nlohmann reads it itself.
nlohmann::json parse_json_text(std::string_view text);

// How deep a miner's reply may nest: what simdjson reads (below its limit
// of 1,024). No firmware nests more than a few levels; a reply nested
// deeper is unreadable, for whatever walks a tree or a document down (its
// dump, a search of its texts) recurses once per level.
inline constexpr std::size_t kDeepestReply = 1023;

// Whether `text` nests arrays and objects more than `levels` deep, counted
// on the text (brackets inside strings aside) without parsing it.
bool nests_past(std::string_view text, std::size_t levels);

}  // namespace velkor
