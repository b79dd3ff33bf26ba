#include "client/lane_channel.h"

#include "client/call_channel.h"
#include "client/clock.h"
#include "wire/call_block.h"

namespace client {
namespace {

std::atomic_ref<uint32_t> State(lib::Lane& lane) {
    return lib::LaneWord(lane.control.state);
}

constexpr uint32_t Word(lib::LaneState state) {
    return static_cast<uint32_t>(state);
}

}  // namespace

bool BeginLaneCall(lib::Lane& lane) {
    uint32_t answered = Word(lib::LaneState::Answered);
    State(lane).compare_exchange_strong(answered, Word(lib::LaneState::Idle),
                                        std::memory_order_acq_rel);
    return State(lane).load(std::memory_order_acquire) == Word(lib::LaneState::Idle);
}

Answer PostAndAwait(const LaneWay& way, Lanes::Own& own, uint32_t functionId) {
    lib::Lane& lane = way.Lane();
    lib::LaneWord(lane.control.functionId).store(functionId, std::memory_order_relaxed);
    // The server answers at once when it is awake, which it is while calls come in quick
    // succession: only then is the answer watched for before the sleep (see CallChannel).
    const TimePoint now = MonotonicClock::now();
    const bool soon = own.lastCall != TimePoint{} && now - own.lastCall < kHurry;
    own.lastCall = now;
    State(lane).store(Word(lib::LaneState::Posted), std::memory_order_release);
    way.lanes->Ring();
    PauseAfterPost();

    const uint32_t spin = soon ? SpinMicroseconds(kAnswerSpin) : 0;
    const platform::Handle answered = way.lanes->ReturnEvent(way.lane);
    for (;;) {
        // Reset before the look: an answer after the look sets it again.
        platform::ResetEvent(answered);
        if (State(lane).load(std::memory_order_acquire) == Word(lib::LaneState::Answered)) break;
        const uint32_t result = platform::WaitForOne(answered, WaitMilliseconds(kCallSlice), spin);
        if (result == platform::kWaitSignalled) continue;
        if (result != platform::kWaitTimeout || way.lanes->Lost()) return Answer::Failed;
        if (!way.life->Runs()) {
            // It may have answered and ended between the slice and the look.
            if (State(lane).load(std::memory_order_acquire) == Word(lib::LaneState::Answered)) {
                break;
            }
            return Answer::ServerGone;
        }
    }
    return AnswerOf(lib::LaneWord(lane.control.status).load(std::memory_order_relaxed));
}

void EndLaneCall(lib::Lane& lane, Answer answer) {
    // A call the server did not answer stays posted: the lane's server has gone, or its
    // objects failed.
    if (answer == Answer::ServerGone || answer == Answer::Failed) return;
    State(lane).store(Word(lib::LaneState::Idle), std::memory_order_release);
}

}  // namespace client
