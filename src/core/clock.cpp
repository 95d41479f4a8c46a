/*
 * Answers the current time from a replaceable source guarded by a mutex, and formats times in the
 * local zone.
 */
#include "core/clock.h"

#include <mutex>

namespace velkor::clock {
namespace {
std::mutex mutex;
std::function<TimePoint()> source;  // empty: the system clock
}  // namespace

TimePoint now() {
  {
    std::lock_guard lock(mutex);
    // Called with the mutex held, so the source must not call now() or set_for_testing() itself.
    if (source) return source();
  }
  return std::chrono::system_clock::now();
}

void set_for_testing(std::function<TimePoint()> s) {
  std::lock_guard lock(mutex);
  source = std::move(s);
}

std::tm local_tm(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string format_local(TimePoint t, const char* format) {
  std::tm tm = local_tm(t);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  // A result that does not fit the buffer gives an empty string.
  return std::string(buf, n);
}

}  // namespace velkor::clock
