/*
 * Recognizes descriptor-shortage errors, counts them in one process-wide atomic and reports the
 * open-file limit.
 */
#include "core/descriptors.h"

#include <sys/resource.h>

#include <atomic>

namespace velkor::descriptors {

namespace {
std::atomic<std::uint64_t> counted{0};
}  // namespace

bool is_shortage(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

bool note(const boost::system::error_code& ec) {
  if (!is_shortage(ec)) return false;
  // Relaxed order is enough: the counter stands alone and orders no other data.
  counted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::uint64_t shortages() {
  return counted.load(std::memory_order_relaxed);
}

std::uint64_t limit() {
  rlimit l{};
  // Zero means the limit could not be read.
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  return static_cast<std::uint64_t>(l.rlim_cur);
}

}  // namespace velkor::descriptors
