#pragma once
// A call in a lane (wire/lanes.h, "A call in a lane"): the request of requests.h written into
// the lane's own call area, the lane's state word moved to Posted and the doorbell set, then a
// wait for Answered, watching the lane's answer event (for a few microseconds when calls come in
// quick succession, then asleep in slices, checking between slices that the server runs).
// Nothing of other processes is waited for: no token, no mutex, no turn.
//
// Calls of several threads in one lane go one at a time (the lane's call lock).

#include <cstdint>
#include <memory>

#include "client/lanes.h"
#include "client/requests.h"
#include "client/server_life.h"
#include "platform/thread_safety.h"
#include "quorvel.h"
#include "wire/lanes.h"

namespace client {

// A connection's way to its lane: the lanes of the server it belongs to, the look at whether
// that server runs, and the lane's number.
struct LaneWay {
    std::shared_ptr<Lanes> lanes;
    std::shared_ptr<ServerLife> life;
    uint32_t lane = 0;

    lib::Lane& Lane() const { return lanes->Lane(lane); }
    Lanes::Own& Own() const { return lanes->OwnState(lane); }
};

// Before the arguments are written: false when the lane still has a call posted (one whose wait
// failed). An answer nobody collected is cleared.
bool BeginLaneCall(lib::Lane& lane);
// Posts the call of `functionId` (its arguments written) and waits for the answer.
Answer PostAndAwait(const LaneWay& way, Lanes::Own& own, uint32_t functionId)
    QUORVEL_REQUIRES(own.callLock);
// Once the answer (if any) has been read: the lane is Idle again.
void EndLaneCall(lib::Lane& lane, Answer answer);

// One call of the remote function of `request` in the lane of `way`, as CallChannel::Call makes
// it in the shared block, with the same outcomes.
template <Request R>
quorvel_error CallInLane(const LaneWay& way, R& request) {
    static_assert(sizeof(typename R::Args) <= lib::kLaneArgumentSize);
    Lanes::Own& own = way.Own();
    platform::MutexLock lock(own.callLock);
    lib::Lane& lane = way.Lane();
    if (!BeginLaneCall(lane)) return QUORVEL_ERROR_PROTOCOL;
    request.Write(lane.callArea);
    const Answer answer = PostAndAwait(way, own, static_cast<uint32_t>(R::kFunction));
    const quorvel_error result =
        answer == Answer::Done ? request.Read(lane.callArea) : ErrorOf(answer);
    EndLaneCall(lane, answer);
    return result;
}

}  // namespace client
