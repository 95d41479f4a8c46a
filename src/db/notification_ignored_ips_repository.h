// The list of miner addresses whose notifications are not to be sent (table
// notificationignoredips). Entries are handed out as JSON objects:
// {"id", "ip_addr", "enabled" (bool), "comment" (text or null), "timestamp"
// (creation time, the stored local date-time read as UTC, in whole seconds
// since the epoch; null when absent)}.
//
// Every storage failure is raised again as std::runtime_error whose text is
// the operation's fixed phrase followed by SQLite's message; an address that
// is already listed raises DuplicateIpError instead, so callers can answer
// it differently.
//
// Threading: stateless; each call uses the calling thread's connection, so
// calls block and belong on a worker thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor::db {

// The address is listed in another row already.
class DuplicateIpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NotificationIgnoredIPsRepository {
 public:
  // Inserts an entry stamped with the current local date and time; returns
  // its id.
  static std::int64_t create(const std::string& ip_addr, bool enabled = true,
                             const std::optional<std::string>& comment = std::nullopt);
  static std::optional<nlohmann::json> get_by_id(std::int64_t id);
  static std::optional<nlohmann::json> get_by_ip(const std::string& ip_addr);
  // All entries, or only those in force, in id order.
  static std::vector<nlohmann::json> list_all(bool only_enabled = false);
  // Applies the keys "ip_addr", "enabled" and "comment" of `changes` (others
  // are dropped). False without touching the table when none of them is
  // given; otherwise whether the row exists.
  static bool update(std::int64_t id, const nlohmann::json& changes);
  // Whether a row was deleted.
  static bool remove(std::int64_t id);
  // Whether the address is listed and its entry is in force.
  static bool is_ignored(const std::string& ip_addr);
};

}  // namespace velkor::db
