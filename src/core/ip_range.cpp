#include "core/ip_range.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace velkor {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal prefix length up to `max` (leading zeros allowed, as in "024").
std::optional<int> prefix_length(std::string_view text, int max) {
  if (!all_digits(text)) return std::nullopt;
  int value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> ipv4(std::string_view text) {
  in_addr addr{};
  std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

bool ipv6(std::string_view text) {
  in6_addr addr{};
  std::string copy(text);
  return ::inet_pton(AF_INET6, copy.c_str(), &addr) == 1;
}

// Leading ones followed only by zeros (0.0.0.0 and 255.255.255.255 included).
bool is_netmask(std::uint32_t mask) {
  std::uint32_t rest = ~mask;
  return (rest & (rest + 1)) == 0;
}

// The prefix length of a "/" part: a length, a netmask or a host mask.
std::optional<int> ipv4_prefix(std::string_view text) {
  if (all_digits(text)) return prefix_length(text, 32);
  auto mask = ipv4(text);
  if (!mask) return std::nullopt;
  if (is_netmask(*mask)) return std::popcount(*mask);
  if (is_netmask(~*mask)) return std::popcount(~*mask);
  return std::nullopt;
}

std::string address_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::vector<std::string> expand(const std::string& text) {
  std::string_view trimmed = trim(text);
  auto slash = trimmed.find('/');
  if (slash == std::string_view::npos) return {std::string(trimmed)};

  std::string quoted = "'" + std::string(trimmed) + "'";
  std::string_view address_part = trimmed.substr(0, slash);
  std::string_view prefix_part = trimmed.substr(slash + 1);
  auto address = ipv4(address_part);
  auto prefix = ipv4_prefix(prefix_part);
  if (!address || !prefix) {
    if (ipv6(address_part) && prefix_length(prefix_part, 128))
      throw std::invalid_argument(quoted + " is an IPv6 network; only IPv4 networks are expanded");
    throw std::invalid_argument(quoted + " does not appear to be an IPv4 or IPv6 network");
  }
  std::uint64_t count = std::uint64_t{1} << (32 - *prefix);
  if (count > kMaxExpandedAddresses)
    throw std::invalid_argument(quoted + " holds " + std::to_string(count) +
                                " addresses; at most " + std::to_string(kMaxExpandedAddresses) +
                                " are expanded");
  std::uint32_t network = *prefix == 0 ? 0 : *address & (~std::uint32_t{0} << (32 - *prefix));
  std::vector<std::string> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i)
    out.push_back(address_text(network + static_cast<std::uint32_t>(i)));
  return out;
}

// Most recently used first.
class ExpandCache {
 public:
  AddressList find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  // Keeps the list already cached for the key when another thread got there
  // first, so every caller shares one list.
  AddressList insert(const std::string& key, AddressList list) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    addresses_ += list->size();
    order_.emplace_front(key, std::move(list));
    index_.emplace(key, order_.begin());
    // Bounded by entries and by addresses held, so a farm of many large
    // networks cannot fill the controller's memory; the newest entry stays.
    while (order_.size() > 1 &&
           (order_.size() > kExpandCacheEntries || addresses_ > kExpandCacheAddresses)) {
      addresses_ -= order_.back().second->size();
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second;
  }

 private:
  std::mutex mutex_;
  std::size_t addresses_ = 0;
  std::list<std::pair<std::string, AddressList>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, AddressList>>::iterator> index_;
};

ExpandCache& cache() {
  static ExpandCache c;
  return c;
}

}  // namespace

AddressList expand_ip_subnet(const std::string& text) {
  if (auto hit = cache().find(text)) return hit;
  // Expanded outside the lock: a /16 takes a moment, and other texts need
  // not wait for it. Failures are not cached.
  auto list = std::make_shared<const std::vector<std::string>>(expand(text));
  return cache().insert(text, std::move(list));
}

}  // namespace velkor
