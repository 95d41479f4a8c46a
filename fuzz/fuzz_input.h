// Helpers shared by the fuzz targets: cutting one input into the several
// texts a target feeds to the code (miner replies, headers and bodies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velkor::fuzz {

// The record separator between the parts of an input; it never occurs in
// the seeds' JSON or HTTP texts, so a seed is its parts joined by it.
inline constexpr char kPartSeparator = '\x1e';

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// The parts of the text between separators; at most `limit`, the last one
// keeping the rest.
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < limit) {
    auto sep = text.find(kPartSeparator);
    if (sep == std::string_view::npos) break;
    parts.push_back(text.substr(0, sep));
    text.remove_prefix(sep + 1);
  }
  parts.push_back(text);
  return parts;
}

}  // namespace velkor::fuzz
