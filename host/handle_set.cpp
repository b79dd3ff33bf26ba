#include "host/handle_set.h"

#include "ipc/exception.h"
#include "ipc/timeout.h"
#include "platform/clock.h"

void HandleSet::Add(platform::Handle handle) {
    if (count == kMaxWaitHandles) throw exception("Attempt to use too many handles.");
    handles[count] = handle;
    ++count;
}

void HandleSet::Remove(platform::Handle handle) {
    for (uint32_t i = 0; i < count; ++i) {
        if (handles[i] == handle) {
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
        // Whichever handle ended the wait (or a failed wait) does not matter: the caller looks
        // at its sources again anyway.
        platform::WaitForAny(count, handles, milliseconds);
    } else {
        platform::Sleep(milliseconds);
    }
}
