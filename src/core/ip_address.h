// Validity checks for address texts given by operators (ignored addresses,
// miner addresses). Pure functions of the text; thread-safe.
#pragma once

#include <string_view>

namespace velkor {

// Four decimal numbers 0 to 255 joined by ".", without leading zeros ("0" is
// fine, "010" is not), and nothing else: no blanks, no other notation.
bool is_valid_ipv4_strict(std::string_view text);

// An IPv6 address in any of its text forms (compressed "::", embedded IPv4
// tail). A zone suffix such as "%eth0" is refused: the text must name an
// address, not an interface.
bool is_valid_ipv6(std::string_view text);

// Either of the two.
bool is_valid_ip(std::string_view text);

}  // namespace velkor
