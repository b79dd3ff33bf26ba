#include "client/frame_waiter.h"

#include "platform/clock.h"
#include "platform/kernel.h"
#include "wire/generation.h"

namespace client {
namespace {

// How long a sleeper sleeps at a stretch before it checks that the server still runs.
constexpr uint64_t kSliceMicroseconds = 500000;
// How long the holder of the next ticket watches for its turn before it sleeps.
constexpr uint32_t kNextInLineSpinMicroseconds = 20;

}  // namespace

std::shared_ptr<FrameWaiter> FrameWaiter::Open(const std::string& serverName, uint32_t generation) {
    std::shared_ptr<FrameWaiter> waiter(new FrameWaiter);
    const std::string name = serverName + lib::kFramesSuffix;
    waiter->mapping.Reset(
        platform::OpenMappingObject(lib::GenerationName(name, generation).c_str()));
    if (!waiter->mapping) return nullptr;
    // The block's existence, at its full size, is what tells that the server offers it. The
    // words in it say nothing about the server: every client may write them.
    waiter->block = static_cast<lib::FramesBlock*>(
        platform::MapView(waiter->mapping.Get(), sizeof(lib::FramesBlock)));
    if (waiter->block == nullptr) return nullptr;
    for (uint32_t slot = 0; slot < lib::kFrameSlots; ++slot) {
        waiter->events[slot].Reset(
            platform::OpenEventObject((name + std::to_string(slot)).c_str()));
        if (!waiter->events[slot]) return nullptr;
    }
    const std::string turnName = serverName + lib::kTurnSuffix;
    for (uint32_t turn = 0; turn < lib::kTurnEvents; ++turn) {
        waiter->turnEvents[turn].Reset(
            platform::OpenEventObject((turnName + std::to_string(turn)).c_str()));
        if (!waiter->turnEvents[turn]) return nullptr;
    }
    return waiter;
}

FrameWaiter::~FrameWaiter() {
    if (block != nullptr && !abandoned) platform::UnmapView(block);
}

void FrameWaiter::Abandon() {
    abandoned = true;
    mapping.Release();
    for (platform::UniqueHandle& event : events) event.Release();
    for (platform::UniqueHandle& event : turnEvents) event.Release();
}

uint32_t FrameWaiter::Sequence(int32_t handle) const {
    return lib::SharedWord(block->slots[handle].sequence).load(std::memory_order_seq_cst);
}

FrameWaiter::Woken FrameWaiter::Wait(int32_t handle, uint32_t seen, uint64_t deadline,
                                     const std::function<bool()>& serverRuns,
                                     const std::function<bool()>& ended) {
    lib::FrameSlot& slot = block->slots[handle];
    platform::Handle event = events[handle].Get();
    // Counted before the event is reset and the sequence looked at again: a frame queued after
    // that look finds the count and sets the event after the reset.
    lib::SharedWord(slot.sleepers).fetch_add(1, std::memory_order_seq_cst);
    Woken woken;
    for (;;) {
        // Another sleeper of this handle may have been woken by the set that is still there.
        platform::ResetEvent(event);
        if (ended()) {
            woken = Woken::Ended;
            break;
        }
        if (Sequence(handle) != seen) {
            woken = Woken::Frames;
            break;
        }
        if (Lost()) {
            woken = Woken::Lost;
            break;
        }
        const uint64_t now = platform::MonotonicMicroseconds();
        if (now >= deadline) {
            woken = Woken::TimedOut;
            break;
        }
        const uint64_t slice =
            deadline - now < kSliceMicroseconds ? deadline - now : kSliceMicroseconds;
        // Rounded up, so that the wait does not end just before the deadline.
        const uint32_t result =
            platform::WaitForOne(event, static_cast<uint32_t>((slice + 999) / 1000));
        if (result == platform::kWaitTimeout) {
            // Not at the end of the last slice: a read that times out makes no request at all.
            if (platform::MonotonicMicroseconds() < deadline && Sequence(handle) == seen &&
                !serverRuns()) {
                woken = Woken::ServerGone;
                break;
            }
        } else if (result != platform::kWaitObject0) {
            woken = Woken::Failed;
            break;
        }
    }
    lib::SharedWord(slot.sleepers).fetch_sub(1, std::memory_order_seq_cst);
    return woken;
}

void FrameWaiter::Wake(int32_t handle) {
    platform::SetEvent(events[handle].Get());
}

}  // namespace client

namespace client {

uint32_t FrameWaiter::TakeTurn() {
    auto next = lib::SharedWord(block->turnNext);
    auto serving = lib::SharedWord(block->turnServing);
    const uint32_t mine = next.fetch_add(1, std::memory_order_seq_cst);
    // How far the line has to move before this ticket's turn; 0 once it is reached, or passed
    // over (by a waiter that lost patience): either way, go ahead.
    auto ahead = [mine](uint32_t turn) {
        const auto distance = static_cast<int32_t>(mine - turn);
        return distance > 0 ? static_cast<uint32_t>(distance) : 0u;
    };
    uint32_t closest = ahead(serving.load(std::memory_order_seq_cst));
    if (closest == 0) return mine;
    platform::Handle event = turnEvents[mine % lib::kTurnEvents].Get();
    // Patience runs from the start of the wait and from each turn end that brought this ticket
    // closer than it has ever been, within the longest line there can be. Any other change of
    // the words (a process writing garbage into them, over and over) leaves it running: garbage
    // delays a call by at most the patience, however often it is written.
    uint64_t progressAt = platform::MonotonicMicroseconds();
    for (;;) {
        // Reset before the look: a turn that ends after the look sets the event after this.
        platform::ResetEvent(event);
        const uint32_t now = serving.load(std::memory_order_seq_cst);
        const uint32_t distance = ahead(now);
        if (distance == 0) return mine;
        const uint64_t clock = platform::MonotonicMicroseconds();
        if (distance < closest) {
            closest = distance;
            if (distance <= lib::kTurnLineMax) progressAt = clock;
        }
        const uint64_t waited = clock - progressAt;
        // The next in line waits out the quantum of a holder that keeps its turn; the others
        // wait for the line to move at all.
        const bool nextInLine = closest == 1;
        const uint64_t patience =
            (nextInLine ? lib::kNextInLinePatienceMilliseconds : lib::kTurnPatienceMilliseconds) *
            uint64_t{1000};
        if (waited >= patience) {
            // The holder of turn `now` is gone or stuck, or the words are garbage: every turn
            // up to this one is passed.
            uint32_t expected = now;
            serving.compare_exchange_strong(expected, mine, std::memory_order_seq_cst);
            return mine;
        }
        const auto left = static_cast<uint32_t>((patience - waited + 999) / 1000);
        // Next in line: the turn before is a call under way, over within microseconds; the
        // event is watched that long before the wait sleeps.
        platform::WaitForOne(event, left, nextInLine ? kNextInLineSpinMicroseconds : 0);
    }
}

bool FrameWaiter::Serving(uint32_t ticket) const {
    return lib::SharedWord(block->turnServing).load(std::memory_order_seq_cst) == ticket;
}

bool FrameWaiter::OthersWaiting(uint32_t ticket) const {
    return lib::SharedWord(block->turnNext).load(std::memory_order_seq_cst) != ticket + 1;
}

void FrameWaiter::EndTurn(uint32_t ticket) {
    auto serving = lib::SharedWord(block->turnServing);
    uint32_t expected = ticket;
    // Passed over meanwhile: the line has moved on without this turn.
    if (!serving.compare_exchange_strong(expected, ticket + 1, std::memory_order_seq_cst)) return;
    // Someone holds the next ticket (drawn before this look, or it sees the new turn itself).
    if (lib::SharedWord(block->turnNext).load(std::memory_order_seq_cst) != ticket + 1) {
        platform::SetEvent(turnEvents[(ticket + 1) % lib::kTurnEvents].Get());
    }
}

}  // namespace client
