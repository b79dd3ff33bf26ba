#pragma once
// The feeder's stream (bench/pty.h) taken as bytes, as a reader in Bytes mode or a TCP client of
// ser2net receives it in pieces of any size: every byte is checked against its place in the
// stream. A byte lost puts the ones after it out of place, which counts them too.

#include <cstddef>
#include <cstdint>

#include "bench/pty.h"

namespace bench {

// Byte `at` of the stream: frame at / 3 is [3, 0x0D, its number modulo 256].
inline unsigned char StreamByte(uint64_t at) {
    switch (at % kFrameLength) {
        case 0:
            return kFrameLength;
        case 1:
            return kFrameType;
        default:
            return static_cast<unsigned char>((at / kFrameLength) & 0xFF);
    }
}

struct StreamCheck {
    uint64_t bytes = 0;      // received
    uint64_t misplaced = 0;  // not the stream's byte at their place

    void Take(const unsigned char* data, size_t count) {
        for (size_t i = 0; i < count; ++i, ++bytes) {
            if (data[i] != StreamByte(bytes)) ++misplaced;
        }
    }
};

}  // namespace bench
