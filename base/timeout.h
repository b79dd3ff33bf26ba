#pragma once
// Time-outs cross the process boundary as floats in seconds (the argument blocks of the remote
// functions); inside, they are durations of whole milliseconds, as the kernel waits take them.

#include <chrono>
#include <cstdint>

namespace lib {

// seconds * 1000 + 0.5 in double precision, truncated toward zero: 0 gives 0 (a test that does
// not wait), 0.1 gives 100 ms. A value that has no such count (negative, not a number) gives 0;
// one beyond the 32-bit range gives the largest finite wait, never the "no limit" value.
inline std::chrono::milliseconds ToMilliseconds(float seconds) {
    const double milliseconds = static_cast<double>(seconds) * 1000.0 + 0.5;
    if (!(milliseconds >= 0.0)) return std::chrono::milliseconds(0);
    if (milliseconds >= 4294967295.0) return std::chrono::milliseconds(0xFFFFFFFEu);
    return std::chrono::milliseconds(static_cast<uint32_t>(milliseconds));
}

}  // namespace lib
