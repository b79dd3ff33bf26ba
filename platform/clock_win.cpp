// Clock on Windows: kernel32's Sleep and GetTickCount, and the performance counter for
// measuring.

#include <windows.h>

#include "platform/clock.h"

namespace platform {

void Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

// GetTickCount wraps after about 49.7 days, as the interface promises; callers take differences
// in unsigned 32-bit arithmetic. (GetTickCount64 would not wrap, but the count is 32-bit here.)
uint32_t GetTickCount() {
    return ::GetTickCount();
}

uint64_t MonotonicMicroseconds() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    // Whole seconds and the remainder apart: ticks * 1000000 overflows after a few days at the
    // usual 10 MHz counter rate.
    return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

int64_t WallClockMicroseconds() {
    // 100 ns intervals since 1601-01-01 UTC; 11644473600 s lie between 1601 and 1970.
    FILETIME now;
    ::GetSystemTimePreciseAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10u) - INT64_C(11644473600000000);
}

}  // namespace platform
