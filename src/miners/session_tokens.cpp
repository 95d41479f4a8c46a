/*
 * Keeps login tokens in one bounded map, where every access takes the same lock.
 */
#include "miners/session_tokens.h"

namespace velkor::miners {

std::string SessionTokens::key(std::string_view firmware, std::string_view ip, std::uint16_t port,
                               std::string_view password) {
  std::string out;
  // Two line breaks, a colon and at most five port digits fit in the 9.
  out.reserve(firmware.size() + ip.size() + password.size() + 9);
  out.append(firmware).append(1, '\n').append(ip).append(1, ':').append(std::to_string(port));
  out.append(1, '\n').append(password);
  return out;
}

std::optional<std::string> SessionTokens::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  // Copied out under the lock, so a later drop can't invalidate it.
  return it->second;
}

void SessionTokens::keep(const std::string& key, std::string token) {
  std::lock_guard lock(mutex_);
  // A full map is emptied whole, costing new logins; replacing a known key never triggers that.
  if (tokens_.size() >= kMaxEntries && !tokens_.count(key)) tokens_.clear();
  tokens_[key] = std::move(token);
}

void SessionTokens::drop(const std::string& key) {
  std::lock_guard lock(mutex_);
  tokens_.erase(key);
}

SessionTokens& session_tokens() {
  static SessionTokens tokens;
  return tokens;
}

}  // namespace velkor::miners
