#pragma once
// Reading frames: quorvel_read, which sleeps in this process until a frame is queued for its
// handle, and quorvel_read_many. The caller's arguments have been checked.

#include <cstddef>
#include <cstdint>

#include "client/clock.h"
#include "client/session.h"
#include "quorvel.h"

namespace client {

// Where one frame goes (quorvel_read's `frame`, `length` and `received`).
struct FrameOut {
    unsigned char* frame;  // room for QUORVEL_MAX_FRAME bytes
    size_t* length;
    int* received;
};

// Where the frames of a quorvel_read_many go, and how many it has taken so far.
struct FramesOut {
    unsigned char* buffer;
    size_t capacity;
    size_t maxFrames;
    size_t* frames;
    size_t* bytes;

    size_t Room() const { return capacity - *bytes; }
    size_t Wanted() const { return maxFrames - *frames; }
    // No more frames are to be taken: as many as wanted, or no room for a frame of any length.
    bool Full() const { return Wanted() == 0 || Room() < QUORVEL_MAX_FRAME; }
    unsigned char* Next() const { return buffer + *bytes; }
    void Add(size_t frameCount, size_t byteCount) {
        *frames += frameCount;
        *bytes += byteCount;
    }
};

// A frame for `handle`, waiting for one for up to `timeout`.
quorvel_error ReadFrame(quorvel_client& client, int32_t handle, FloatSeconds timeout,
                        const FrameOut& out);

// The frames waiting for `handle`, without waiting for more.
quorvel_error ReadFrames(quorvel_client& client, int32_t handle, FramesOut out);

}  // namespace client
