// Clock on Linux: CLOCK_MONOTONIC, which a change of the wall clock does not move.

#include "platform/clock.h"

#include "platform/deadline_linux.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

namespace platform {

SteadyClock::time_point SteadyClock::now() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

void Sleep(std::chrono::milliseconds duration) {
    if (duration <= std::chrono::milliseconds::zero()) {
        sched_yield();
        return;
    }
    // An absolute deadline: a signal handler that interrupts the sleep (EINTR) does not make
    // the sleep longer or shorter when it is resumed.
    const timespec deadline = DeadlineAfter(WaitMilliseconds(duration));
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

int64_t WallClockMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace platform
