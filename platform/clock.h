#pragma once
// Clock: pauses, a monotonic millisecond tick count and the wall clock.

#include <cstdint>

namespace platform {

// Suspends the calling thread for about `milliseconds`; 0 gives up the rest of its time slice.
void Sleep(uint32_t milliseconds);

// Milliseconds since some fixed point, monotonic, wrapping at 2^32 (about 49.7 days).
uint32_t GetTickCount();

// Microseconds since some fixed point, monotonic; for measuring.
uint64_t MonotonicMicroseconds();

// Wall-clock time: microseconds since 1970-01-01 00:00 UTC. Read without a system call (the
// vDSO on Linux, the shared user page on Windows), so hot paths may stamp events with it.
int64_t WallClockMicroseconds();

}  // namespace platform
