/*
 * Tunes glibc's malloc to return freed memory to the system; both functions are empty in sanitizer
 * builds.
 */
#include "core/heap.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELKOR_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELKOR_SANITIZER_HEAP 1
#endif
#endif

namespace velkor {

void map_large_blocks_apart() {
#ifndef VELKOR_SANITIZER_HEAP
  // 1 << 20 is 1,048,576 bytes; setting it explicitly stops glibc adjusting it.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void release_free_heap() {
#ifndef VELKOR_SANITIZER_HEAP
  malloc_trim(0);
#endif
}

}  // namespace velkor
