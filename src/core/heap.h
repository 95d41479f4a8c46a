// Handing the heap's free pages back to the system after a burst of work (a
// collector window, an analyzer cycle, a farm's list), so a process does not
// stay at the size of its widest moment. Safe on any thread.
#pragma once

namespace velkor {

// glibc's malloc_trim(0). Nothing in builds with a sanitizer's allocator,
// where glibc's heap is not the one in use and, never set up, is not safe to
// trim from several threads at once.
void release_free_heap();

// Blocks of 1 MiB and more (a farm's list, the Redis reply holding every
// record) are mapped apart and go back to the system when freed. glibc
// otherwise raises that bound to the largest block freed so far, and the
// next ones stay in the heap: the API process kept some 20 MiB of a 5,000
// miner list between requests. Call once, first thing in the process.
void map_large_blocks_apart();

}  // namespace velkor
