#include "ipc/frame_signals.h"

namespace lib {

FrameSignals::FrameSignals(const std::string& serverName) {
    const std::string name = serverName + kFramesSuffix;
    for (uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        events[slot] = OwningPtr<Event>(new Event((name + std::to_string(slot)).c_str()));
        // An event left set by an earlier server's last moments would wake the first sleeper.
        events[slot]->Reset();
    }
    const std::string turnName = serverName + kTurnSuffix;
    for (uint32_t turn = 0; turn < kTurnEvents; ++turn) {
        turnEvents[turn] = OwningPtr<Event>(new Event((turnName + std::to_string(turn)).c_str()));
    }
    memory = OwningPtr<SharedMemory>(new SharedMemory(name.c_str(), sizeof(FramesBlock)));
    SharedWord(Block()->turnEvents).store(kTurnEvents, std::memory_order_relaxed);
    SharedWord(Block()->slotCount).store(kFrameSlots, std::memory_order_release);
}

bool FrameSignals::Raise(uint32_t slot) {
    FrameSlot& words = Block()->slots[slot];
    // Sequentially consistent on both words, as the sleeper's count and look: either the
    // sleeper sees the new sequence, or this sees its count.
    SharedWord(words.sequence).fetch_add(1, std::memory_order_seq_cst);
    if (SharedWord(words.sleepers).load(std::memory_order_seq_cst) == 0) return false;
    platform::SetEvent(events[slot]->GetHandle());
    return true;
}

}  // namespace lib
