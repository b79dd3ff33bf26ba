#pragma once
// Absolute CLOCK_MONOTONIC deadlines, shared by the Linux clock and kernel-object waits.

#include <stdint.h>
#include <time.h>

namespace platform {

// The CLOCK_MONOTONIC time `milliseconds` from now.
inline timespec DeadlineAfter(uint32_t milliseconds) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(milliseconds / 1000);
    t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace platform
