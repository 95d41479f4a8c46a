// The one clock every time-dependent rule reads, so that tests can move time
// without sleeping. Thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace velkor::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();
// Replaces the clock for tests; an empty function restores the system clock.
void set_for_testing(std::function<TimePoint()> source);

// Local broken-down time of a time point.
std::tm local_tm(TimePoint t);
// strftime of the local time of t.
std::string format_local(TimePoint t, const char* format);

}  // namespace velkor::clock
