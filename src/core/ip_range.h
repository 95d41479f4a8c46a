// Expansion of a subnetworks entry (an IPv4 network in prefix notation, or a
// single address) into the address texts the data collector polls.
//
// Results are cached for the most recently used texts and shared: a cached
// list is immutable, so any number of threads may hold and read it. The
// function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velkor {

// A /16. Anything larger would stall a scan cycle and hold a large list in
// the cache, so it is refused rather than expanded.
inline constexpr std::size_t kMaxExpandedAddresses = 65536;
inline constexpr std::size_t kExpandCacheEntries = 1024;
// At most this many addresses are held by the cache in all (about 10 MB).
inline constexpr std::size_t kExpandCacheAddresses = 262144;

using AddressList = std::shared_ptr<const std::vector<std::string>>;

// The text trimmed of blanks. With a "/" it is read as an IPv4 network whose
// host bits may be set (10.0.0.5/24 is 10.0.0.0/24; the prefix may also be
// written as a netmask or host mask), and every address of it is returned in
// ascending order, network and broadcast included. Without "/" the trimmed
// text alone is returned, unchecked.
//
// Throws std::invalid_argument for a text that is not a network, an IPv6
// network, or a network of more than kMaxExpandedAddresses addresses.
AddressList expand_ip_subnet(const std::string& text);

}  // namespace velkor
