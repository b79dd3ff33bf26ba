#pragma once
// The server's side of the frames block (see wire/frames_block.h): publishes the block and the
// per-handle events, and raises a handle's signal when a frame enters its queue or its port's
// state changes (a notice).

#include <string>

#include "base/owning_ptr.h"
#include "ipc/shared_memory.h"
#include "ipc/sync.h"
#include "wire/frames_block.h"

namespace lib {

class FrameSignals {
  public:
    // Creates the block (zeroed) of generation `generation` (see wire/generation.h) and the events,
    // named after `serverName`; an empty holder when a block of that generation exists already
    // (one that a client of a dead server still holds, or another process's). Throws
    // `exception` when they cannot be made.
    static OwningPtr<FrameSignals> Create(const std::string& serverName, uint32_t generation);
    FrameSignals(const FrameSignals&) = delete;
    FrameSignals& operator=(const FrameSignals&) = delete;

    // A frame entered the queue of client handle `slot` (below kFrameSlots): counts it and
    // wakes the handle's sleepers, if any; true when it did (a call of theirs is coming). Never
    // throws; a failed set is dropped (the sleeper finds the frame at the end of its slice).
    bool Raise(uint32_t slot);
    // The port of client handle `slot` changed state and the handle's notice count is now
    // `count`: stores it in the handle's notice word, then counts and wakes as Raise does. True
    // when it woke a sleeper.
    bool Notice(uint32_t slot, uint32_t count);

  private:
    FrameSignals(const std::string& serverName, OwningPtr<SharedMemory> block);

    FramesBlock* Block() const { return reinterpret_cast<FramesBlock*>(memory->Data()); }

    OwningPtr<SharedMemory> memory;
    OwningPtr<Event> events[kFrameSlots];
    OwningPtr<Event> turnEvents[kTurnEvents];  // used by the clients alone
};

}  // namespace lib
