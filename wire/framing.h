#pragma once
// Framing modes: how a port cuts what its device sends into the frames that its clients receive.
// A port's mode is chosen by the client that opens it (ConnectWith, args.h) and fixed while it is
// open; a client that asks for another mode while it is open is refused (ConnectReason
// FramingMismatch). Connect and ConnectWhy ask for Frames.
//
// Whatever the mode, a client receives frames of one shape, from the length byte on: byte 0 the
// whole frame's length, byte 1 its type, then its payload. In Lines and Bytes mode the type is
// one of the kinds below and the payload is the device's bytes exactly as they came, so that a
// reader that puts the payloads one after the other has the device's byte stream, in order.
// Nothing is coalesced in those modes: every frame reaches every client's queue, under the
// queue's bound (limits.h, kMaxQueuedAlwaysDelivered), which drops and counts as in Frames mode.

#include <cstdint>

#include "wire/limits.h"

enum class Framing : uint32_t {
    Frames = 0,  // byte 0 of each frame is its length; the queue's coalescing rules apply
    Lines = 1,   // a frame is a text line up to and with its LF (a CR before it is kept)
    Bytes = 2,   // a frame is what came until an idle gap of about 1.5 character times
};
inline constexpr uint32_t kFramingCount = 3;

// The names, by value, as the programs and the Python package spell them.
inline constexpr const char* kFramingNames[kFramingCount] = {"frames", "lines", "bytes"};

// Frame types in Lines and Bytes mode.
inline constexpr unsigned char kLineType = 0x4C;       // 'L': a whole line, or a long line's
                                                       // last piece (ends with its LF)
inline constexpr unsigned char kLinePieceType = 0x2B;  // '+': a piece of a line longer than a
                                                       // frame holds; more of it follows
inline constexpr unsigned char kChunkType = 0x42;      // 'B': bytes as they came
// Payload bytes of one frame in Lines and Bytes mode: a line longer than this goes in pieces,
// and a stream without pauses in chunks of this size.
inline constexpr uint32_t kMaxPayload = kMaxFrameLength - 2;

// The idle gap that ends a chunk in Bytes mode at `rate` bit/s: 1.5 character times of 10 bits,
// rounded up to whole microseconds.
constexpr uint32_t ChunkGapMicroseconds(int32_t rate) {
    return rate > 0 ? (15'000'000u + static_cast<uint32_t>(rate) - 1) / static_cast<uint32_t>(rate)
                    : 1000u;
}
// Where that gap is shorter than the platforms' timers can wait (under a millisecond: from
// 15,000 bit/s up), a chunk ends with each read instead: what has come is handed on at once.
inline constexpr uint32_t kShortestChunkWaitMicroseconds = 1000;
constexpr bool ChunkEndsWithEachRead(int32_t rate) {
    return ChunkGapMicroseconds(rate) < kShortestChunkWaitMicroseconds;
}
