// Clock on Linux: CLOCK_MONOTONIC, which a change of the wall clock does not move.

#include "platform/clock.h"

#include "platform/deadline_linux.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

namespace platform {
namespace {

uint64_t MonotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

void Sleep(uint32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // An absolute deadline: a signal handler that interrupts the sleep (EINTR) does not make
    // the sleep longer or shorter when it is resumed.
    const timespec deadline = DeadlineAfter(milliseconds);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

uint32_t GetTickCount() {
    // The low 32 bits of the millisecond count: it wraps at 2^32 like the Windows tick count.
    return static_cast<uint32_t>(MonotonicNanoseconds() / 1000000u);
}

uint64_t MonotonicMicroseconds() {
    return MonotonicNanoseconds() / 1000u;
}

int64_t WallClockMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace platform
