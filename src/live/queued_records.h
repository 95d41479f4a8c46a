// The records behind the ids of a queue (a sorted set of ids, one hash per
// id), as the notification queue and the MQTT outbox keep them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/asio.h"
#include "live/redis_client.h"

namespace velkor::live {

using QueuedRecord = std::map<std::string, std::string>;

// Reads the hash of every id in one round trip, in the ids' order, each with
// `id_field` set to its id. An id whose hash is gone is removed from
// `queue_key` and left out: it would otherwise stay first in line for ever,
// taking a place in every batch. (Writers store the hash before they queue
// the id, so such an id is never one still being added.)
awaitable<std::vector<QueuedRecord>> read_queued_records(
    RedisClient& client, const std::string& queue_key, const std::vector<std::string>& ids,
    const std::function<std::string(const std::string&)>& key_of, const std::string& id_field);

}  // namespace velkor::live
