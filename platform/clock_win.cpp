// Clock on Windows: kernel32's Sleep, and the performance counter, the clock of the kernel
// waits' time-outs.

#include <windows.h>

#include "platform/clock.h"

namespace platform {

SteadyClock::time_point SteadyClock::now() noexcept {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart;
    // Whole seconds and the remainder apart: ticks * 10^9 overflows within hours at the usual
    // 10 MHz counter rate.
    return time_point(std::chrono::seconds(ticks / frequency) +
                      std::chrono::nanoseconds(ticks % frequency * 1000000000 / frequency));
}

void Sleep(std::chrono::milliseconds duration) {
    ::Sleep(WaitMilliseconds(duration));
}

int64_t WallClockMicroseconds() {
    // 100 ns intervals since 1601-01-01 UTC; 11644473600 s lie between 1601 and 1970.
    FILETIME now;
    ::GetSystemTimePreciseAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10u) - INT64_C(11644473600000000);
}

}  // namespace platform
