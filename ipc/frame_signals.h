#pragma once
// The server's side of the frames block (see frames_block.h): publishes the block and the
// per-handle events, and raises a handle's signal when a frame enters its queue.

#include <string>

#include "base/owning_ptr.h"
#include "ipc/frames_block.h"
#include "ipc/shared_memory.h"
#include "ipc/sync.h"

namespace lib {

class FrameSignals {
  public:
    // Creates the block (zeroed) and the events, named after `serverName`. Throws `exception`
    // when they cannot be made, or when the block exists already (another server's, or one
    // that a client of a dead server still holds).
    explicit FrameSignals(const std::string& serverName);
    FrameSignals(const FrameSignals&) = delete;
    FrameSignals& operator=(const FrameSignals&) = delete;

    // A frame entered the queue of client handle `slot` (below kFrameSlots): counts it and
    // wakes the handle's sleepers, if any; true when it did (a call of theirs is coming). Never
    // throws; a failed set is dropped (the sleeper finds the frame at the end of its slice).
    bool Raise(uint32_t slot);

  private:
    FramesBlock* Block() const { return reinterpret_cast<FramesBlock*>(memory->Data()); }

    OwningPtr<SharedMemory> memory;
    OwningPtr<Event> events[kFrameSlots];
    OwningPtr<Event> turnEvents[kTurnEvents];  // used by the clients alone
};

}  // namespace lib
