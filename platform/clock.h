#pragma once
// Clock: the monotonic clock of every deadline, pauses, and the wall clock.

#include <chrono>
#include <cstdint>

namespace platform {

// The monotonic clock, as a std::chrono clock: a change of the wall clock does not move it. It is
// the clock the kernel waits (kernel.h) measure their time-outs on (CLOCK_MONOTONIC on Linux, the
// performance counter on Windows).
struct SteadyClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SteadyClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

// Suspends the calling thread for about `duration`; 0 (or less) gives up the rest of its time
// slice.
void Sleep(std::chrono::milliseconds duration);
// The same for a count of milliseconds, for callers that count in them.
inline void Sleep(uint32_t milliseconds) {
    Sleep(std::chrono::milliseconds(milliseconds));
}

// The milliseconds a kernel wait (kernel.h) takes for `duration`: rounded up, so that a wait for
// a deadline does not end just before it; 0 for a duration of 0 or less; at most the largest
// finite wait (never kInfinite, "no limit").
inline uint32_t WaitMilliseconds(SteadyClock::duration duration) {
    constexpr int64_t kLongestFiniteWait = 0xFFFFFFFE;
    if (duration <= SteadyClock::duration::zero()) return 0;
    const int64_t milliseconds = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<uint32_t>(milliseconds < kLongestFiniteWait ? milliseconds
                                                                   : kLongestFiniteWait);
}

// SteadyClock's time in whole microseconds since its fixed point, for the client library and
// the tests, which count in them.
inline uint64_t MonotonicMicroseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch())
            .count());
}

// Wall-clock time: microseconds since 1970-01-01 00:00 UTC, as the statistics segment stamps its
// events. Read without a system call (the vDSO on Linux, the shared user page on Windows), so
// hot paths may stamp events with it.
int64_t WallClockMicroseconds();

}  // namespace platform
