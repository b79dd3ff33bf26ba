#pragma once
// The bit rates a port accepts, always with 8 data bits, no parity and one stop bit: the server
// refuses a connect at any other rate, and the network gateway offers only these. The Python
// package mirrors the list (its tests check the mirror against this file).

#include <cstdint>

inline constexpr int32_t kSupportedRates[] = {
    110,   300,   600,   1200,  2400,   4800,   9600,   14400,
    19200, 38400, 56000, 57600, 115200, 128000, 256000,
};

// True for a rate of kSupportedRates.
constexpr bool IsSupportedRate(int64_t rate) {
    for (const int32_t supported : kSupportedRates) {
        if (rate == supported) return true;
    }
    return false;
}
