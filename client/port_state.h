#pragma once
// quorvel_port_state, and the look of a read that found nothing at the state of its port (see
// port_states.h). The caller's arguments have been checked.

#include <cstdint>

#include "client/frame_waiter.h"
#include "client/lane_channel.h"
#include "client/port_states.h"
#include "client/session.h"
#include "quorvel.h"

namespace client {

// The notice word of the connection with the lane of `way`.
inline NoticeWord NoticesOf(const LaneWay& way) {
    return NoticeWord(&way.Lane().ring.notices);
}

// The notice word of `handle` in the frames block of `waiter` (empty in an older server's).
inline NoticeWord NoticesOf(const FrameWaiter& waiter, int32_t handle) {
    return NoticeWord(waiter.Notices(handle));
}

// A read of `connection` found no frame: QUORVEL_OK while its port's device is there (as far
// as the server has said since `word` last moved), QUORVEL_ERROR_DEVICE_GONE while it has gone.
// Makes no call unless the word has moved. `inUse`: the caller holds a use of the connection
// (see HandleTable), under which the call is made. `*noticed` (when not null) is set to the word
// as it was looked at.
quorvel_error CheckDevice(quorvel_client& client, const Connection& connection, NoticeWord word,
                          bool inUse = false, uint32_t* noticed = nullptr);

// quorvel_port_state.
quorvel_error PortState(quorvel_client& client, int32_t handle, quorvel_port_info* info);

}  // namespace client
