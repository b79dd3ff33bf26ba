#pragma once
// Time inside the client library: std::chrono durations and time points on the platform's
// monotonic clock. Seconds as float appear only where the C interface and the argument blocks
// take them (FloatSeconds); the platform's waits take whole milliseconds (WaitMilliseconds).

#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "platform/kernel.h"

namespace client {

// The platform's monotonic clock, the one its waits measure their time-outs on.
using MonotonicClock = platform::SteadyClock;
using TimePoint = MonotonicClock::time_point;
using Microseconds = std::chrono::microseconds;
// Seconds as the C interface and the argument blocks hold them (float): a time-out keeps the
// very value the caller gave.
using FloatSeconds = std::chrono::duration<float>;

// A time-out as a span of this clock (microseconds, rounded down).
inline Microseconds ToMicroseconds(FloatSeconds timeout) {
    return std::chrono::duration_cast<Microseconds>(std::chrono::duration<double>(timeout));
}

// A wait as the platform's waits take it: whole milliseconds, rounded up.
using platform::WaitMilliseconds;

// How long a wait watches its object before it sleeps, as the platform's waits take it.
inline uint32_t SpinMicroseconds(Microseconds spin) {
    return static_cast<uint32_t>(spin.count());
}

}  // namespace client
