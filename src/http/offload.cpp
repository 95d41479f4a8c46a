#include "http/offload.h"

namespace velkor::web {

asio::thread_pool& blocking_pool() {
  // Never destroyed: threads of the pool may still be finishing work while
  // the process exits.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace velkor::web
