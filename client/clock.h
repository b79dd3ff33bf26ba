#pragma once
// Time inside the client library: std::chrono durations and time points on the platform's
// monotonic clock. Seconds as float appear only where the C interface and the argument blocks
// take them (FloatSeconds); the platform's waits take whole milliseconds (WaitMilliseconds).

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "platform/kernel.h"

namespace client {

// platform::MonotonicMicroseconds as a std::chrono clock.
struct MonotonicClock {
    using duration = std::chrono::microseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;

    static time_point now() {
        return time_point(duration(static_cast<rep>(platform::MonotonicMicroseconds())));
    }
};

using TimePoint = MonotonicClock::time_point;
using Microseconds = std::chrono::microseconds;
// Seconds as the C interface and the argument blocks hold them (float): a time-out keeps the
// very value the caller gave.
using FloatSeconds = std::chrono::duration<float>;

// A time-out as a span of this clock (microseconds, rounded down).
inline Microseconds ToMicroseconds(FloatSeconds timeout) {
    return std::chrono::duration_cast<Microseconds>(std::chrono::duration<double>(timeout));
}

// A wait of `wait` as the platform's waits take it: whole milliseconds, rounded up so that the
// wait does not end before `wait` is over, and short of platform::kInfinite (no limit).
template <typename Rep, typename Period>
uint32_t WaitMilliseconds(std::chrono::duration<Rep, Period> wait) {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (milliseconds <= 0) return 0;
    return static_cast<uint32_t>(
        std::min<decltype(milliseconds)>(milliseconds, platform::kInfinite - 1));
}

// How long a wait watches its object before it sleeps, as the platform's waits take it.
inline uint32_t SpinMicroseconds(Microseconds spin) {
    return static_cast<uint32_t>(spin.count());
}

}  // namespace client
