#pragma once
// Allocator settings for programs that move bulk traffic. Call once at the start of main(),
// before any thread starts; libraries never call it.
//
// Every tunnel record is a buffer of up to 64 KiB that is allocated on one thread and freed on
// another. With glibc's defaults, a freed block at the top of a heap above 128 KiB is handed
// back to the kernel and faulted in again moments later, and the mmap threshold drifts with the
// sizes seen. Keeping up to TRIM_THRESHOLD bytes of free memory per heap and a fixed mmap
// threshold stops that churn.

#include <cstddef>

namespace zq::rt {

inline constexpr std::size_t TRIM_THRESHOLD = std::size_t{16} << 20;
inline constexpr std::size_t MMAP_THRESHOLD = std::size_t{1} << 20;

// Applies the settings above; a no-op where the C library has no such knobs.
void configure_allocator();

}  // namespace zq::rt
