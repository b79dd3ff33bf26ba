#include "ipc/lanes_publisher.h"

#include <utility>

#include "wire/generation.h"

namespace lib {

namespace {

OwningPtr<Event> ResetEvent(const std::string& name) {
    OwningPtr<Event> event(new Event(name.c_str()));
    // An event left set by an earlier server's last moments would wake the first waiter.
    event->Reset();
    return event;
}

}  // namespace

OwningPtr<LanesPublisher> LanesPublisher::Create(const std::string& serverName,
                                                 uint32_t generation) {
    const std::string name = GenerationName(serverName + kLanesSuffix, generation);
    OwningPtr<SharedMemory> block = SharedMemory::CreateIfFree(name.c_str(), sizeof(LanesBlock));
    if (block.Get() == nullptr) return OwningPtr<LanesPublisher>();
    return OwningPtr<LanesPublisher>(new LanesPublisher(serverName, std::move(block)));
}

LanesPublisher::LanesPublisher(const std::string& serverName, OwningPtr<SharedMemory> block)
    : memory(std::move(block)) {
    doorbell = ResetEvent(serverName + kLaneCallSuffix);
    for (uint32_t lane = 0; lane < kLaneCount; ++lane) {
        const std::string number = std::to_string(lane);
        returnEvents[lane] = ResetEvent(serverName + kLaneReturnSuffix + number);
        framesEvents[lane] = ResetEvent(serverName + kLaneFramesSuffix + number);
        owners[lane] =
            OwningPtr<Mutex>(new Mutex((serverName + kLaneOwnerSuffix + number).c_str()));
        Block()->lanes[lane].control.handle = -1;
    }
    LanesHeader& header = Block()->header;
    header.laneCount = kLaneCount;
    header.laneSize = sizeof(Lane);
    header.lanesOffset = offsetof(LanesBlock, lanes);
    header.argumentSize = kLaneArgumentSize;
    header.ringSlots = kRingSlots;
    header.slotSize = sizeof(RingSlot);
    // Last: a client that finds the magic finds the rest, and every object named above.
    LaneWord(header.magic).store(kLanesMagic, std::memory_order_release);
}

bool LanesPublisher::TakeDoorbell() {
    if (!doorbell->Wait(std::chrono::milliseconds(0))) return false;
    doorbell->Reset();
    return true;
}

bool LanesPublisher::OwnerGone(uint32_t lane) {
    Mutex& owner = *owners[lane];
    // A look that fails (the mutex spoilt by another process) finds the owner there: the lane
    // keeps its handle, and the main loop goes on.
    try {
        if (!owner.TryLock(std::chrono::milliseconds(0))) return false;
        owner.Unlock();
    } catch (...) {
        return false;
    }
    return true;
}

void LanesPublisher::CountLook() {
    LaneWord(Block()->header.looks).fetch_add(1, std::memory_order_release);
}

}  // namespace lib
