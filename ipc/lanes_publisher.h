#pragma once
// The server's side of the lanes (wire/lanes.h): publishes the lanes block of a generation, the
// doorbell and every lane's answer and frames events and owner mutex, and gives the server what
// it needs to serve a lane: its words, its events, and a look at whether its owner is still
// there. What a lane's call runs and what its ring carries is decided above this floor.

#include <cstdint>
#include <string>

#include "base/owning_ptr.h"
#include "ipc/shared_memory.h"
#include "ipc/sync.h"
#include "wire/lanes.h"

namespace lib {

class LanesPublisher {
  public:
    // Creates the lanes block of generation `generation` (see wire/generation.h) named after
    // `serverName`, its header filled (the magic last), every lane unbound and idle, and the
    // events (reset) and mutexes; an empty holder when a block of that generation exists
    // already. Throws `exception` when they cannot be made.
    static OwningPtr<LanesPublisher> Create(const std::string& serverName, uint32_t generation);
    LanesPublisher(const LanesPublisher&) = delete;
    LanesPublisher& operator=(const LanesPublisher&) = delete;

    Lane& LaneAt(uint32_t lane) const { return Block()->lanes[lane]; }

    // The doorbell, for the wait set.
    platform::Handle Doorbell() const { return doorbell->GetHandle(); }
    // True when the doorbell rang since the last call: it is reset (before the caller looks at
    // the lanes, so that a client that rings afterwards is seen in the next look).
    bool TakeDoorbell();
    // The lane's answer event: the server has answered its call.
    void SetReturn(uint32_t lane) { platform::SetEvent(returnEvents[lane]->GetHandle()); }
    // The lane's frames event, set by its ring when frames come for sleepers.
    platform::Handle FramesEvent(uint32_t lane) const { return framesEvents[lane]->GetHandle(); }
    // Looks at the owner mutex of the lane without waiting: true when nobody holds it (its last
    // owner let go, or died holding it). The look takes it and lets go at once.
    bool OwnerGone(uint32_t lane);
    // A look at every ring has ended: adds 1 to the header's `looks`.
    void CountLook();

  private:
    LanesPublisher(const std::string& serverName, OwningPtr<SharedMemory> block);

    LanesBlock* Block() const { return reinterpret_cast<LanesBlock*>(memory->Data()); }

    OwningPtr<SharedMemory> memory;
    OwningPtr<Event> doorbell;
    OwningPtr<Event> returnEvents[kLaneCount];
    OwningPtr<Event> framesEvents[kLaneCount];
    OwningPtr<Mutex> owners[kLaneCount];
};

}  // namespace lib
