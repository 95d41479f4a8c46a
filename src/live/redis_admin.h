// Maintenance operations on the agent's Redis server (the one named by
// VELKOR_REDIS_HOST / VELKOR_REDIS_PORT). Coroutines; each opens and closes
// its own connections on the given executor.
#pragma once

#include <vector>

#include "core/asio.h"

namespace velkor::live {

// Empties the databases in the given order. The first failure is thrown as
// RedisError naming the database; the ones before it stay emptied. A negative
// number is refused with std::invalid_argument before anything is touched.
awaitable<void> flush_databases(asio::any_io_executor executor, std::vector<int> dbs);

}  // namespace velkor::live
