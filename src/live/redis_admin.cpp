/*
 * Empties Redis databases one after another, each over its own client, once a first pass has ruled
 * out negative numbers.
 */
#include "live/redis_admin.h"

#include <stdexcept>
#include <string>

#include "live/redis_client.h"

namespace velkor::live {

awaitable<void> flush_databases(asio::any_io_executor executor, std::vector<int> dbs) {
  for (int db : dbs)
    if (db < 0)
      throw std::invalid_argument("Redis database must not be negative: " + std::to_string(db));

  for (int db : dbs) {
    RedisClient client = RedisClient::from_env(executor, db);
    const RedisClient::Command flush{"FLUSHDB"};
    try {
      co_await client.command(flush);
    } catch (const RedisError& e) {
      // Passing from_server() on lets callers still tell a server's refusal from a lost
      // connection.
      throw RedisError("cannot flush Redis database " + std::to_string(db) + ": " + e.what(),
                       e.from_server());
    }
  }
}

}  // namespace velkor::live
