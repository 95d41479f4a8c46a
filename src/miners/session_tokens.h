// The tokens firmwares hand out at a login (VNish's unlock, Braiins OS's
// REST login), kept per miner and login so that the next visit goes on with
// the last one instead of logging in again. Otherwise every visit logs in
// first: a request more, and one that is never asked twice (hedge.h), so a
// slow reply to it cuts the visit short. A token the miner no longer takes
// (it restarted, or the token expired) is answered with a 401 and renewed by
// the handle, which keeps the new one.
//
// Process-wide and in memory only; safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkor::miners {

class SessionTokens {
 public:
  // One login: the firmware, the miner's address and web port, and the
  // password the token was given for (another password never finds it).
  static std::string key(std::string_view firmware, std::string_view ip, std::uint16_t port,
                         std::string_view password);

  std::optional<std::string> find(const std::string& key) const;
  void keep(const std::string& key, std::string token);
  void drop(const std::string& key);

 private:
  static constexpr std::size_t kMaxEntries = 65536;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> tokens_;
};

SessionTokens& session_tokens();

}  // namespace velkor::miners
