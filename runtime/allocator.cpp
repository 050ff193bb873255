/*
 * Passes both thresholds to glibc's mallopt; setting them explicitly also stops their automatic
 * adjustment.
 */
#include "runtime/allocator.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zq::rt {

void configure_allocator() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(TRIM_THRESHOLD));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(MMAP_THRESHOLD));
#endif
}

}  // namespace zq::rt
