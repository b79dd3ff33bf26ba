#pragma once
// Time-outs are floats in seconds; kernel waits take whole milliseconds.

#include <cstdint>

namespace lib {

// seconds * 1000 + 0.5 in double precision, truncated toward zero: 0 gives 0 (a test that does
// not wait), 0.1 gives 100. A value that has no such count (negative, not a number) gives 0; one
// beyond the 32-bit range gives the largest finite wait, never the "no limit" value.
inline uint32_t ToMilliseconds(float seconds) {
    const double milliseconds = static_cast<double>(seconds) * 1000.0 + 0.5;
    if (!(milliseconds >= 0.0)) return 0;
    if (milliseconds >= 4294967295.0) return 0xFFFFFFFEu;
    return static_cast<uint32_t>(milliseconds);
}

}  // namespace lib
