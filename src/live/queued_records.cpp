/*
 * Turns queue ids into records with one pipelined batch of HGETALL, pairing replies with ids by
 * position, then drops the ids without a hash in a single ZREM.
 */
#include "live/queued_records.h"

namespace velkor::live {

awaitable<std::vector<QueuedRecord>> read_queued_records(
    RedisClient& client, const std::string& queue_key, const std::vector<std::string>& ids,
    const std::function<std::string(const std::string&)>& key_of, const std::string& id_field) {
  std::vector<QueuedRecord> records;
  if (ids.empty()) co_return records;
  std::vector<RedisClient::Command> reads;
  for (const std::string& id : ids) reads.push_back({"HGETALL", key_of(id)});
  std::vector<Reply> replies = co_await client.pipeline(std::move(reads));

  RedisClient::Command forget{"ZREM", queue_key};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& flat = replies[i].as_array();
    if (flat.empty()) {
      forget.push_back(ids[i]);
      continue;
    }
    QueuedRecord record;
    for (std::size_t f = 0; f + 1 < flat.size(); f += 2)
      record[flat[f].as_string()] = flat[f + 1].as_string();
    // Set after the copy loop, so the id wins over a stored field of the same name.
    record[id_field] = ids[i];
    records.push_back(std::move(record));
  }
  // Two elements are just the command and the key, and ZREM needs at least one member.
  if (forget.size() > 2) co_await client.command(std::move(forget));
  co_return records;
}

}  // namespace velkor::live
