#pragma once
// The frames of the latency benchmark: 8 bytes, the length byte, the always-delivered type 0x0D
// and the steady-clock time (NowNs) at which the driver wrote the frame, in its low 6 bytes,
// least significant first. Every receiver (the client library, a direct reader of the terminal,
// a TCP client of the peer) takes the delay from that time to the moment it has the frame.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/measure.h"

namespace bench {

inline constexpr unsigned char kStampedFrameLength = 8;

inline void StampFrame(unsigned char* frame, int64_t ns) {
    frame[0] = kStampedFrameLength;
    frame[1] = 0x0D;
    for (int i = 0; i < 6; ++i) frame[2 + i] = static_cast<unsigned char>(ns >> (8 * i));
}

// The full time of a stamp, taken to be the latest one at or before now.
inline int64_t StampOf(const unsigned char* frame) {
    int64_t low = 0;
    for (int i = 0; i < 6; ++i) low |= static_cast<int64_t>(frame[2 + i]) << (8 * i);
    constexpr int64_t kSpan = int64_t{1} << 48;
    const int64_t now = NowNs();
    int64_t stamp = (now & ~(kSpan - 1)) | low;
    if (stamp > now) stamp -= kSpan;
    return stamp;
}

// Stamped frames cut out of a byte stream that comes in pieces of any size (a TCP connection, the
// chunks of a port in Bytes mode): each whole frame's delay is taken at `now`, when the piece that
// completes it came.
class StampedStream {
  public:
    void Take(const unsigned char* bytes, size_t count, int64_t now, std::vector<int64_t>& delays) {
        pending.insert(pending.end(), bytes, bytes + count);
        size_t at = 0;
        for (; pending.size() - at >= kStampedFrameLength; at += kStampedFrameLength) {
            delays.push_back(now - StampOf(&pending[at]));
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

  private:
    std::vector<unsigned char> pending;
};

// Prints "result median_ns=... p99_ns=... count=... expected=...".
inline void PrintDelays(std::vector<int64_t>& delays, uint64_t expected) {
    std::sort(delays.begin(), delays.end());
    const auto at = [&](double q) {
        return delays.empty()
                   ? 0.0
                   : static_cast<double>(
                         delays[static_cast<size_t>(q * static_cast<double>(delays.size() - 1))]);
    };
    PrintResult({{"median_ns", at(0.5)},
                 {"p99_ns", at(0.99)},
                 {"count", static_cast<double>(delays.size())},
                 {"expected", static_cast<double>(expected)}});
}

}  // namespace bench
