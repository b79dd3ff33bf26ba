#include "host/handle_set.h"

#include <algorithm>

#include "base/exception.h"
#include "base/timeout.h"
#include "platform/clock.h"

namespace {

// How long after a signal of the busy handle the set watches its handles before it sleeps, and
// how close two such signals must come for the set to watch at all. Back-to-back calls (one
// client calling again as soon as it has its answer, or the next in line taking its turn at
// once) come a few microseconds apart, and being woken costs more than watching for that long.
// Clients that poll at a steady pace call tens or hundreds of microseconds apart: watching for
// them would burn the CPU for little.
constexpr uint64_t kBusyMicroseconds = 50;
// How long a woken client may take to wake up and call.
constexpr uint64_t kWokenMicroseconds = 200;

}  // namespace

void HandleSet::Add(platform::Handle handle, bool busyAfterSignal) {
    if (count == kMaxWaitHandles) throw exception("Attempt to use too many handles.");
    handles[count] = handle;
    ++count;
    if (busyAfterSignal) busyHandle = handle;
}

void HandleSet::Remove(platform::Handle handle) {
    for (uint32_t i = 0; i < count; ++i) {
        if (handles[i] == handle) {
            if (handle == busyHandle) {
                busyHandle = nullptr;
                lastSignalled = 0;
                previousSignalled = 0;
            }
            // The order of the slots does not matter: the last one fills the gap.
            handles[i] = handles[count - 1];
            --count;
            return;
        }
    }
}

void HandleSet::ExpectCall() {
    callExpectedUntil = platform::MonotonicMicroseconds() + kWokenMicroseconds;
}

void HandleSet::Wait(float seconds) {
    const uint32_t milliseconds = lib::ToMilliseconds(seconds);
    if (count > 0) {
        uint32_t spinMicroseconds = 0;
        if (callExpectedUntil != 0) {
            const uint64_t now = platform::MonotonicMicroseconds();
            if (now < callExpectedUntil) {
                spinMicroseconds = static_cast<uint32_t>(callExpectedUntil - now);
            }
            callExpectedUntil = 0;
        }
        if (lastSignalled != 0) {
            const uint64_t since = platform::MonotonicMicroseconds() - lastSignalled;
            if (since >= kBusyMicroseconds) {
                lastSignalled = previousSignalled = 0;  // idle again: no clock read until a call
            } else if (previousSignalled != 0 &&
                       lastSignalled - previousSignalled < kBusyMicroseconds) {
                spinMicroseconds =
                    std::max(spinMicroseconds, static_cast<uint32_t>(kBusyMicroseconds - since));
            }
        }
        // Whichever handle ended the wait (or a failed wait) does not matter: the caller looks
        // at its sources again anyway.
        const uint32_t result =
            platform::WaitForAny(count, handles, milliseconds, spinMicroseconds);
        if (busyHandle != nullptr && result < platform::kWaitObject0 + count &&
            handles[result - platform::kWaitObject0] == busyHandle) {
            previousSignalled = lastSignalled;
            lastSignalled = platform::MonotonicMicroseconds();
        }
    } else {
        platform::Sleep(milliseconds);
    }
}
