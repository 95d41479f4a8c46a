// Handing the heap's free pages back to the system after a burst of work (a
// collector window, an analyzer cycle, a farm's list), so a process does not
// stay at the size of its widest moment. Safe on any thread.
#pragma once

namespace velkor {

// glibc's malloc_trim(0). Nothing in builds with a sanitizer's allocator,
// where glibc's heap is not the one in use and, never set up, is not safe to
// trim from several threads at once.
void release_free_heap();

}  // namespace velkor
