/*
 * Hands glibc its arena cap, then its two thresholds, through mallopt.
 */
#include "app/allocator.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexo::desktop {

void configure_allocator() {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, kAllocatorArenas);
  // mallopt returns 1 on success; both sizes, at most 67,108,864 bytes, fit its int.
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMmapThresholdBytes)) == 1) {
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThresholdBytes));
  }
#endif
}

}  // namespace vexo::desktop
