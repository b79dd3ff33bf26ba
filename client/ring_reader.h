#pragma once
// Reading a lane's frame ring (wire/lanes.h, "The frame ring of a lane"): frames are taken in
// this process without a call, and a reader with nothing to take sleeps on the lane's frames
// event until the server puts frames in.
//
// A ring the server found full leaves frames in the server's queue. Taking a frame from it makes
// room, and the doorbell asks the server to move the waiting frames on; until it has, an empty
// ring does not mean that nothing waits, and a take waits for the server (for a short while at
// most) rather than report nothing. So a reader of the ring gets what Read calls at the same
// moments would give it.

#include <cstdint>
#include <functional>

#include "client/clock.h"
#include "client/lane_channel.h"

namespace client {

enum class RingTaken {
    Frame,   // a frame was taken
    Empty,   // nothing waits for the connection
    Broken,  // the ring makes no sense (now or since an earlier take): read through calls
};

// Takes the next frame of the ring of `way` into `frame` (room for kMaxPacketSize bytes),
// `*length` its length. One taker of a ring at a time: it holds the lane's ring lock.
RingTaken TakeFrame(const LaneWay& way, unsigned char* frame, uint32_t* length);

// How a sleep on the ring ended.
enum class RingWoken {
    Look,       // the ring holds something new to take (or frames wait for room in it)
    TimedOut,   // `deadline` passed
    Stopped,    // `stop` said true
    ServerGone,
    Failed,
};

// Sleeps until the ring of `way` has something new to look at, `deadline` passes, or `stop`
// (asked at every look; whoever makes it true then sets the lane's frames event, see WakeRing)
// says true. Every half second asleep before the deadline, it checks that the server runs.
RingWoken SleepOnRing(const LaneWay& way, TimePoint deadline, const std::function<bool()>& stop);

// Wakes the sleepers of the lane of `way` in this process, to look again.
void WakeRing(const LaneWay& way);

// The lane of `way` has just been bound to a new connection, whose ring the server has reset:
// what the last reader kept is forgotten.
void ResetRingReader(const LaneWay& way);

}  // namespace client
