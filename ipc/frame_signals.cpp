#include "ipc/frame_signals.h"

#include <utility>

#include "wire/generation.h"

namespace lib {

OwningPtr<FrameSignals> FrameSignals::Create(const std::string& serverName, uint32_t generation) {
    const std::string name = GenerationName(serverName + kFramesSuffix, generation);
    OwningPtr<SharedMemory> block = SharedMemory::CreateIfFree(name.c_str(), sizeof(FramesBlock));
    if (block.Get() == nullptr) return OwningPtr<FrameSignals>();
    return OwningPtr<FrameSignals>(new FrameSignals(serverName, std::move(block)));
}

FrameSignals::FrameSignals(const std::string& serverName, OwningPtr<SharedMemory> block)
    : memory(std::move(block)) {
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
    SharedWord(Block()->turn.events).store(kTurnEvents, std::memory_order_relaxed);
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

bool FrameSignals::Notice(uint32_t slot, uint32_t count) {
    // Before the sequence moves: a sleeper that wakes for it finds the new count.
    SharedWord(Block()->notices[slot]).store(count, std::memory_order_seq_cst);
    return Raise(slot);
}

}  // namespace lib
