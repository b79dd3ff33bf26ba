#include "ports/frame_ring.h"

#include <algorithm>
#include <cstring>

namespace {

using lib::LaneWord;
using lib::SlotState;

constexpr uint32_t Word(SlotState state) {
    return static_cast<uint32_t>(state);
}

}  // namespace

void FrameRing::Place(lib::Lane* placed, platform::Handle event) {
    lane = placed;
    framesEvent = event;
}

void FrameRing::Reset(int32_t handle, uint32_t notices) {
    if (lane == nullptr) return;
    brokenUp = false;
    head = 0;
    reclaimed = 0;
    newestCoalescible.reset();
    std::fill(std::begin(superseded), std::end(superseded), false);
    for (lib::RingSlot& slot : lane->slots) {
        LaneWord(slot.state).store(Word(SlotState::Empty), std::memory_order_relaxed);
    }
    LaneWord(lane->ring.tail).store(0, std::memory_order_relaxed);
    LaneWord(lane->ring.needRoom).store(0, std::memory_order_relaxed);
    LaneWord(lane->ring.notices).store(notices, std::memory_order_relaxed);
    LaneWord(reinterpret_cast<uint32_t&>(lane->control.handle))
        .store(static_cast<uint32_t>(handle), std::memory_order_relaxed);
    LaneWord(lane->ring.head).store(0, std::memory_order_seq_cst);
}

void FrameRing::Notice(uint32_t count) {
    if (lane == nullptr) return;
    LaneWord(lane->ring.notices).store(count, std::memory_order_seq_cst);
    platform::SetEvent(framesEvent);
}

bool FrameRing::Reclaim(PacketQueue& queue) {
    if (!IsUsable()) return false;
    const uint32_t tail = LaneWord(lane->ring.tail).load(std::memory_order_acquire);
    // Unsigned distances from the first slot not reclaimed: a tail behind it wraps to a large one.
    if (tail - reclaimed > head - reclaimed) {
        GiveUp(queue);
        return false;
    }
    if (newestCoalescible && *newestCoalescible - reclaimed < tail - reclaimed) {
        newestCoalescible.reset();
    }
    uint64_t delivered = 0;
    for (; reclaimed != tail; ++reclaimed) {
        const uint32_t index = reclaimed % lib::kRingSlots;
        // Whatever the client left in the state (Taken, or anything it wrote), the frame was
        // its to take: only the server's own record says that it superseded it.
        if (!std::exchange(superseded[index], false)) ++delivered;
        LaneWord(lane->slots[index].state).store(Word(SlotState::Empty), std::memory_order_relaxed);
    }
    queue.SettlePassedOn(delivered, 0);
    return true;
}

void FrameRing::GiveUp(PacketQueue& queue) {
    uint64_t held = 0;
    for (uint32_t position = reclaimed; position != head; ++position) {
        if (!superseded[position % lib::kRingSlots]) ++held;
    }
    queue.SettlePassedOn(held, 0);
    brokenUp = true;
    newestCoalescible.reset();
}

void FrameRing::BeforeEnqueue(PacketQueue& queue, const Packet& packet) {
    if (!Reclaim(queue) || packet.IsAlwaysDelivered() || !newestCoalescible) return;
    const uint32_t index = *newestCoalescible % lib::kRingSlots;
    newestCoalescible.reset();
    uint32_t expected = Word(SlotState::Ready);
    // Either this or the client's Ready -> Taken wins: the frame is superseded or delivered.
    if (LaneWord(lane->slots[index].state)
            .compare_exchange_strong(expected, Word(SlotState::Superseded),
                                     std::memory_order_acq_rel)) {
        superseded[index] = true;
        queue.SettlePassedOn(0, 1);
    }
}

void FrameRing::Fill(PacketQueue& queue) {
    if (!Reclaim(queue)) return;
    bool put = false;
    for (;;) {
        while (HasRoom()) {
            const PacketRef packet = queue.PassOn();
            if (!packet) break;
            const uint32_t index = head % lib::kRingSlots;
            lib::RingSlot& slot = lane->slots[index];
            const uint32_t length = packet->Length();
            std::memcpy(slot.frame, packet->Bytes(), length);
            LaneWord(slot.length).store(length, std::memory_order_relaxed);
            LaneWord(slot.state).store(Word(SlotState::Ready), std::memory_order_release);
            if (!packet->IsAlwaysDelivered()) newestCoalescible = head;
            ++head;
            LaneWord(lane->ring.head).store(head, std::memory_order_seq_cst);
            put = true;
        }
        if (queue.IsEmpty()) break;
        // Full, frames left: the client sets the doorbell when it makes room after this store;
        // room it made before it is found by the look at its tail here.
        LaneWord(lane->ring.needRoom).store(1, std::memory_order_seq_cst);
        if (!Reclaim(queue) || !HasRoom()) break;
    }
    // The head was stored before the sleepers are counted, as a sleeper counts itself before it
    // looks at the head: either it sees the frames or this sees it.
    if (put && LaneWord(lane->ring.sleepers).load(std::memory_order_seq_cst) != 0) {
        platform::SetEvent(framesEvent);
    }
}
