#pragma once
// Clock: pauses and a monotonic millisecond tick count.

#include <cstdint>

namespace platform {

// Suspends the calling thread for about `milliseconds`; 0 gives up the rest of its time slice.
void Sleep(uint32_t milliseconds);

// Milliseconds since some fixed point, monotonic, wrapping at 2^32 (about 49.7 days).
uint32_t GetTickCount();

// Microseconds since some fixed point, monotonic; for measuring.
uint64_t MonotonicMicroseconds();

}  // namespace platform
