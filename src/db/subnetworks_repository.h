// The operator's subnetworks: where the miners are, with an optional name and
// management password per entry. Entries are handed out as JSON objects with
// the keys "id", "enable" (bool), "name", "password", "ip" and "timestamp"
// (the stored local date-time text). The `ip` text is kept as given; it is
// only read as a network when it is expanded (core/ip_range.h).
//
// Threading: stateless; every call uses the calling thread's connection, so
// call it from a worker thread, never from the server's event loop.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velkor::db {

// Every operation rethrows a storage failure as std::runtime_error whose
// text starts with the operation's own lead-in ("Ошибка при создании
// Subnetworks: " and so on) followed by SQLite's text.
class SubnetworksRepository {
 public:
  // The new entry's id; its timestamp is now.
  static std::int64_t create(bool enable, const std::optional<std::string>& name,
                             const std::string& ip, const std::optional<std::string>& password);
  static std::optional<nlohmann::json> get_by_id(std::int64_t id);
  // The entry with the lowest id whose ip text equals `ip` exactly.
  static std::optional<nlohmann::json> get_by_ip(const std::string& ip);
  // All entries in id order.
  static std::vector<nlohmann::json> list_all();
  // Sets "ip", "name" and "enable" from `fields` where present and not null;
  // anything else (the password included: it is set only at creation) is
  // ignored. True when the row exists and something was given to set.
  static bool update(std::int64_t id, const nlohmann::json& fields);
  // True when the row existed. Its power windows go with it (CASCADE).
  static bool remove(std::int64_t id);
};

}  // namespace velkor::db
