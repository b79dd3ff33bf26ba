/*
 * Opens a server's write-ended events by name, one per client handle, and resets or waits on the
 * one a handle indexes.
 */
#include "client/write_waiter.h"

#include "wire/args.h"

namespace client {

std::shared_ptr<WriteWaiter> WriteWaiter::Open(const std::string& serverName) {
    std::shared_ptr<WriteWaiter> waiter(new WriteWaiter);
    for (uint32_t slot = 0; slot < std::size(waiter->events); ++slot) {
        const std::string name = serverName + kWrittenSuffix + std::to_string(slot);
        waiter->events[slot].Reset(platform::OpenEventObject(name.c_str()));
        // One missing event, say "::Written3", gives up the whole waiter; WriteAndWait then has
        // the server do the waiting.
        if (!waiter->events[slot]) return nullptr;
    }
    return waiter;
}

void WriteWaiter::Reset(int32_t handle) {
    platform::ResetEvent(events[handle].Get());
}

WriteWaiter::Woken WriteWaiter::Wait(int32_t handle, Microseconds wait) {
    // A wake-up leaves the manual-reset event set: without a Reset the next wait would return at
    // once.
    const uint32_t result = platform::WaitForOne(events[handle].Get(), WaitMilliseconds(wait));
    if (result == platform::kWaitSignalled) return Woken::Signalled;
    // Anything but a time-out counts as failure, which ends WaitForWrite with
    // QUORVEL_ERROR_SYSTEM.
    return result == platform::kWaitTimeout ? Woken::TimedOut : Woken::Failed;
}

void WriteWaiter::Abandon() {
    for (platform::UniqueHandle& event : events) event.Release();
}

}  // namespace client
