#include "host/handle_set.h"

#include "ipc/exception.h"
#include "ipc/timeout.h"
#include "platform/clock.h"

namespace {

// How long after a signal of the busy handle the set watches its handles before it sleeps.
constexpr uint64_t kBusyMicroseconds = 1000;
// A spin pays only when the next call comes within about this long: a call that takes longer
// comes from a client that was asleep itself, and sleeping until it arrives costs the server
// less than watching for it.
constexpr uint64_t kWorthSpinningMicroseconds = 5;
// Calls count as slow after this many watches in a row waited longer than that for their call
// (one slow call among quick ones is a client taking its turn from another, not a slow caller).
constexpr uint32_t kSlowInARow = 4;
// While calls come too slowly to spin for, one wait in this many still watches, for
// kWorthSpinningMicroseconds, to find out whether they have become quick.
constexpr uint32_t kProbeEvery = 16;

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

void HandleSet::Wait(float seconds) {
    const uint32_t milliseconds = lib::ToMilliseconds(seconds);
    if (count > 0) {
        uint32_t spinMicroseconds = 0;
        if (lastSignalled != 0) {
            const uint64_t since = platform::MonotonicMicroseconds() - lastSignalled;
            if (since >= kBusyMicroseconds) {
                lastSignalled = previousSignalled = 0;  // idle again: no clock read until a call
            } else if (previousSignalled != 0 &&
                       lastSignalled - previousSignalled < kBusyMicroseconds) {
                if (callsQuick) {
                    spinMicroseconds = static_cast<uint32_t>(kBusyMicroseconds - since);
                } else if (++slowWaits % kProbeEvery == 0) {
                    spinMicroseconds = kWorthSpinningMicroseconds;
                }
            }
        }
        const uint64_t start = spinMicroseconds != 0 ? platform::MonotonicMicroseconds() : 0;
        // Whichever handle ended the wait (or a failed wait) does not matter: the caller looks
        // at its sources again anyway.
        const uint32_t result =
            platform::WaitForAny(count, handles, milliseconds, spinMicroseconds);
        if (busyHandle != nullptr && result < platform::kWaitObject0 + count &&
            handles[result - platform::kWaitObject0] == busyHandle) {
            previousSignalled = lastSignalled;
            lastSignalled = platform::MonotonicMicroseconds();
            if (spinMicroseconds != 0) {
                if (lastSignalled - start <= kWorthSpinningMicroseconds) {
                    slowInARow = 0;
                    callsQuick = true;
                } else if (++slowInARow >= kSlowInARow) {
                    callsQuick = false;
                }
            }
        }
    } else {
        platform::Sleep(milliseconds);
    }
}
