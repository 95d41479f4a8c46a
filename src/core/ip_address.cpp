#include "core/ip_address.h"

#include <arpa/inet.h>

#include <string>

namespace velkor {

bool is_valid_ipv4_strict(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool is_valid_ipv6(std::string_view text) {
  // inet_pton reads a C string: a NUL inside the text would hide whatever
  // follows it. The longest valid form is well under this bound.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
  std::string copy(text);
  in6_addr address;
  return ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

bool is_valid_ip(std::string_view text) {
  return is_valid_ipv4_strict(text) || is_valid_ipv6(text);
}

}  // namespace velkor
