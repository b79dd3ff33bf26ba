#include "client/frame_waiter.h"

#include "platform/clock.h"
#include "platform/kernel.h"

namespace client {
namespace {

// How long a sleeper sleeps at a stretch before it checks that the server still runs.
constexpr uint64_t kSliceMicroseconds = 500000;

}  // namespace

std::shared_ptr<FrameWaiter> FrameWaiter::Open(const std::string& serverName) {
    std::shared_ptr<FrameWaiter> waiter(new FrameWaiter);
    const std::string name = serverName + lib::kFramesSuffix;
    waiter->mapping = platform::OpenMappingObject(name.c_str());
    if (waiter->mapping == nullptr) return nullptr;
    waiter->block =
        static_cast<lib::FramesBlock*>(platform::MapView(waiter->mapping, sizeof(lib::FramesBlock)));
    if (waiter->block == nullptr ||
        lib::SharedWord(waiter->block->slotCount).load(std::memory_order_acquire) !=
            lib::kFrameSlots) {
        return nullptr;
    }
    for (uint32_t slot = 0; slot < lib::kFrameSlots; ++slot) {
        waiter->events[slot] = platform::OpenEventObject((name + std::to_string(slot)).c_str());
        if (waiter->events[slot] == nullptr) return nullptr;
    }
    return waiter;
}

FrameWaiter::~FrameWaiter() {
    if (abandoned) return;
    if (block != nullptr) platform::UnmapView(block);
    if (mapping != nullptr) platform::CloseHandle(mapping);
    for (void* event : events) {
        if (event != nullptr) platform::CloseHandle(event);
    }
}

uint32_t FrameWaiter::Sequence(int32_t handle) const {
    return lib::SharedWord(block->slots[handle].sequence).load(std::memory_order_seq_cst);
}

FrameWaiter::Woken FrameWaiter::Wait(int32_t handle, uint32_t seen, uint64_t deadline,
                                     const std::function<bool()>& serverRuns) {
    lib::FrameSlot& slot = block->slots[handle];
    void* event = events[handle];
    // Counted before the event is reset and the sequence looked at again: a frame queued after
    // that look finds the count and sets the event after the reset.
    lib::SharedWord(slot.sleepers).fetch_add(1, std::memory_order_seq_cst);
    Woken woken;
    for (;;) {
        // Another sleeper of this handle may have been woken by the set that is still there.
        platform::ResetEvent(event);
        if (Sequence(handle) != seen) {
            woken = Woken::Frames;
            break;
        }
        const uint64_t now = platform::MonotonicMicroseconds();
        if (now >= deadline) {
            woken = Woken::TimedOut;
            break;
        }
        const uint64_t slice = deadline - now < kSliceMicroseconds ? deadline - now
                                                                    : kSliceMicroseconds;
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

}  // namespace client
