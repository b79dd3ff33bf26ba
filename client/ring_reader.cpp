#include "client/ring_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/kernel.h"

namespace client {
namespace {

// How long a sleeper sleeps at a stretch before it checks that the server still runs. The
// channel's watcher finds a server gone within a second and wakes the sleepers of its lanes as
// it lets go of them, so an idle reader does not wake to look: this is only a last resort.
constexpr Microseconds kSleepSlice = std::chrono::seconds(30);
// How long a take waits at most for the server to move frames on from its queue into room made
// in the ring. It moves them at its next pass, within microseconds, unless it is busy (a probe
// holds it up for the probe's time-out): then the take reports nothing for now.
constexpr Microseconds kRefillWait = std::chrono::milliseconds(50);
// How often a take waiting for it looks at the server's count of looks.
constexpr Microseconds kRefillPoll = std::chrono::milliseconds(1);
// A reader that took a frame less than kStreamGap ago is reading a stream in full flow (tens of
// thousands of frames a second): before it sleeps it watches its event for up to kStreamSpin,
// since the next frame is due within microseconds, and waking a sleeper (and, for the server,
// the system call that wakes it, for every reader and every frame) costs far more. Frames at
// any line rate come further apart: their readers sleep at once and cost nothing meanwhile.
constexpr Microseconds kStreamGap{20};
constexpr Microseconds kStreamSpin{20};

uint32_t Head(lib::Lane& lane) {
    return lib::LaneWord(lane.ring.head).load(std::memory_order_seq_cst);
}

uint32_t Tail(lib::Lane& lane) {
    return lib::LaneWord(lane.ring.tail).load(std::memory_order_relaxed);
}

// The server's looks at every ring so far.
uint32_t Looks(const LaneWay& way) {
    return lib::LaneWord(way.lanes->Header().looks).load(std::memory_order_seq_cst);
}

}  // namespace

RingTaken TakeFrame(const LaneWay& way, unsigned char* frame, uint32_t* length) {
    Lanes::Own& own = way.Own();
    lib::Lane& lane = way.Lane();
    platform::MutexLock lock(own.ringLock);
    if (own.broken) return RingTaken::Broken;
    const TimePoint refillDeadline = MonotonicClock::now() + kRefillWait;
    for (;;) {
        bool roomMade = false;
        const lib::RingTake taken = lib::TakeFromRing(lane, frame, length, &roomMade);
        if (roomMade) {
            // Noted before the doorbell: the looks that end after it count.
            own.refillPending = true;
            own.lookMark = Looks(way);
            own.lookSeen = own.lookMark;
            way.lanes->Ring();
        }
        switch (taken) {
            case lib::RingTake::Frame:
                own.lastTaken.store(MonotonicClock::now().time_since_epoch().count(),
                                    std::memory_order_relaxed);
                return RingTaken::Frame;
            case lib::RingTake::Broken:
                own.broken = true;
                return RingTaken::Broken;
            case lib::RingTake::Empty:
                break;
        }
        if (!own.refillPending) return RingTaken::Empty;
        // The server fills a ring (head) before it asks for room again (needRoom): a ring seen
        // empty after a fill says nothing until the look that filled it has ended. The look
        // under way when the doorbell rang may have begun before it; the one after it has not.
        const uint32_t looks = Looks(way);
        if (looks - own.lookMark >= 2) {
            own.refillPending = false;
            continue;  // one more take, after which empty means empty
        }
        const TimePoint now = MonotonicClock::now();
        if (now >= refillDeadline) {
            own.refillPending = false;  // the server is busy: nothing for now
            return RingTaken::Empty;
        }
        if (looks != own.lookSeen) {
            // A look has ended: the doorbell may have been taken by it, so ring for the next.
            own.lookSeen = looks;
            way.lanes->Ring();
        }
        const RingWoken woken =
            SleepOnRing(way, std::min(refillDeadline, now + kRefillPoll), [] { return false; });
        if (woken == RingWoken::ServerGone || woken == RingWoken::Failed) {
            own.refillPending = false;
            return RingTaken::Empty;
        }
    }
}

RingWoken SleepOnRing(const LaneWay& way, TimePoint deadline, const std::function<bool()>& stop) {
    lib::Lane& lane = way.Lane();
    const platform::Handle event = way.lanes->FramesEvent(way.lane);
    // Counted before the event is reset and the ring looked at again: frames put in after that
    // look find the count and set the event after the reset.
    lib::LaneWord(lane.ring.sleepers).fetch_add(1, std::memory_order_seq_cst);
    const TimePoint lastTaken(
        MonotonicClock::duration(way.Own().lastTaken.load(std::memory_order_relaxed)));
    uint32_t spin =
        MonotonicClock::now() - lastTaken < kStreamGap ? SpinMicroseconds(kStreamSpin) : 0;
    const RingWoken woken = [&] {
        for (;;) {
            platform::ResetEvent(event);
            if (stop()) return RingWoken::Stopped;
            if (way.lanes->LetGoOf()) return RingWoken::ServerGone;
            if (Head(lane) != Tail(lane) ||
                lib::LaneWord(lane.ring.needRoom).load(std::memory_order_seq_cst) != 0) {
                return RingWoken::Look;
            }
            const TimePoint now = MonotonicClock::now();
            if (now >= deadline) return RingWoken::TimedOut;
            // Rounded up, so that the wait does not end just before the deadline.
            const uint32_t result = platform::WaitForOne(
                event,
                WaitMilliseconds(std::min<MonotonicClock::duration>(deadline - now, kSleepSlice)),
                std::exchange(spin, 0));
            if (result == platform::kWaitSignalled) continue;
            if (result != platform::kWaitTimeout || way.lanes->Lost()) return RingWoken::Failed;
            if (MonotonicClock::now() < deadline && Head(lane) == Tail(lane) && !way.life->Runs()) {
                return RingWoken::ServerGone;
            }
        }
    }();
    lib::LaneWord(lane.ring.sleepers).fetch_sub(1, std::memory_order_seq_cst);
    return woken;
}

void WakeRing(const LaneWay& way) {
    platform::SetEvent(way.lanes->FramesEvent(way.lane));
}

void ResetRingReader(const LaneWay& way) {
    Lanes::Own& own = way.Own();
    platform::MutexLock lock(own.ringLock);
    own.broken = false;
    own.refillPending = false;
}

}  // namespace client
