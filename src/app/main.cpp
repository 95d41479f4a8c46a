// velkor-agent: the supervisor, or one of its children when started by it.
#include <sys/resource.h>

#include <iostream>

#include "app/supervisor.h"
#include "core/heap.h"

namespace {

// Every miner in flight holds a socket or two, and a wide polling window on a
// large farm means thousands at once: take every descriptor the system allows
// (the soft limit is often 1024 while the hard one is far higher). The
// children inherit it.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  velkor::map_large_blocks_apart();
  raise_open_file_limit();
  try {
    const auto& table = velkor::app::process_table();
    if (auto status = velkor::app::run_child_if_requested(table)) return *status;
    return velkor::app::supervise(table);
  } catch (const std::exception& e) {
    std::cerr << "velkor-agent: " << e.what() << std::endl;
    return 1;
  }
}
