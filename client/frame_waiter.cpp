#include "client/frame_waiter.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "wire/generation.h"

namespace client {
namespace {

// How long a sleeper sleeps at a stretch before it checks that the server still runs.
constexpr Microseconds kSlice = std::chrono::milliseconds(500);

}  // namespace

std::shared_ptr<FrameWaiter> FrameWaiter::Open(const std::string& serverName,
                                               std::shared_ptr<FramesMapping> block) {
    std::shared_ptr<FrameWaiter> waiter(new FrameWaiter(std::move(block)));
    const std::string name = serverName + lib::kFramesSuffix;
    for (uint32_t slot = 0; slot < lib::kFrameSlots; ++slot) {
        waiter->events[slot].Reset(
            platform::OpenEventObject((name + std::to_string(slot)).c_str()));
        if (!waiter->events[slot]) return nullptr;
    }
    return waiter;
}

void FrameWaiter::Abandon() {
    mapping->Abandon();
    for (platform::UniqueHandle& event : events) event.Release();
}

uint32_t FrameWaiter::Sequence(int32_t handle) const {
    return lib::SharedWord(Slot(handle).sequence).load(std::memory_order_seq_cst);
}

FrameWaiter::Woken FrameWaiter::Wait(int32_t handle, uint32_t seen, TimePoint deadline,
                                     const std::function<bool()>& serverRuns,
                                     const std::function<bool()>& stop) {
    lib::FrameSlot& slot = Slot(handle);
    // Counted before the event is reset and the sequence looked at again: a frame queued after
    // that look finds the count and sets the event after the reset.
    lib::SharedWord(slot.sleepers).fetch_add(1, std::memory_order_seq_cst);
    const Woken woken = Sleep(handle, seen, deadline, serverRuns, stop);
    lib::SharedWord(slot.sleepers).fetch_sub(1, std::memory_order_seq_cst);
    return woken;
}

FrameWaiter::Woken FrameWaiter::Sleep(int32_t handle, uint32_t seen, TimePoint deadline,
                                      const std::function<bool()>& serverRuns,
                                      const std::function<bool()>& stop) {
    platform::Handle event = events[handle].Get();
    for (;;) {
        // Another sleeper of this handle may have been woken by the set that is still there.
        platform::ResetEvent(event);
        if (const std::optional<Woken> found = Look(handle, seen, stop)) return *found;
        const TimePoint now = MonotonicClock::now();
        if (now >= deadline) return Woken::TimedOut;
        // Rounded up, so that the wait does not end just before the deadline.
        const uint32_t result = platform::WaitForOne(
            event, WaitMilliseconds(std::min<MonotonicClock::duration>(deadline - now, kSlice)));
        if (result == platform::kWaitSignalled) continue;
        if (result != platform::kWaitTimeout) return Woken::Failed;
        // Not at the end of the last slice: a read that times out makes no request at all.
        if (MonotonicClock::now() < deadline && Sequence(handle) == seen && !serverRuns()) {
            return Woken::ServerGone;
        }
    }
}

std::optional<FrameWaiter::Woken> FrameWaiter::Look(int32_t handle, uint32_t seen,
                                                    const std::function<bool()>& stop) const {
    if (stop()) return Woken::Stopped;
    if (Sequence(handle) != seen) return Woken::Frames;
    if (Lost()) return Woken::Lost;
    return std::nullopt;
}

void FrameWaiter::Wake(int32_t handle) {
    platform::SetEvent(events[handle].Get());
}

}  // namespace client
