#include "host/handle_set.h"

#include <algorithm>

#include "base/exception.h"
#include "platform/clock.h"

namespace {

using std::chrono::microseconds;
using Clock = platform::SteadyClock;

// How long after a signal of a busy handle the set watches its handles before it sleeps, and
// how close two such signals must come for the set to watch at all. Back-to-back calls (one
// client calling again as soon as it has its answer, or the next in line taking its turn at
// once) come a few microseconds apart, and being woken costs more than watching for that long.
// Clients that poll at a steady pace call tens or hundreds of microseconds apart: watching for
// them would burn the CPU for little.
constexpr microseconds kBusy{50};
// How long a woken client may take to wake up and call.
constexpr microseconds kWoken{200};

}  // namespace

void HandleSet::Add(platform::Handle handle, bool busyAfterSignal) {
    if (count == kMaxWaitHandles) throw exception("Attempt to use too many handles.");
    handles[count] = handle;
    busy[count] = busyAfterSignal;
    ++count;
}

void HandleSet::Remove(platform::Handle handle) {
    for (uint32_t i = 0; i < count; ++i) {
        if (handles[i] == handle) {
            if (busy[i]) {
                lastSignalled.reset();
                previousSignalled.reset();
            }
            // The order of the slots does not matter: the last one fills the gap.
            handles[i] = handles[count - 1];
            busy[i] = busy[count - 1];
            --count;
            return;
        }
    }
}

void HandleSet::ExpectCall() {
    callExpectedUntil = Clock::now() + kWoken;
}

microseconds HandleSet::SpinBeforeSleep() {
    microseconds spin{0};
    if (callExpectedUntil) {
        const TimePoint now = Clock::now();
        if (now < *callExpectedUntil) {
            spin = std::chrono::duration_cast<microseconds>(*callExpectedUntil - now);
        }
        callExpectedUntil.reset();
    }
    if (lastSignalled) {
        const auto since = Clock::now() - *lastSignalled;
        if (since >= kBusy) {
            // Idle again: no clock read until a call.
            lastSignalled.reset();
            previousSignalled.reset();
        } else if (previousSignalled && *lastSignalled - *previousSignalled < kBusy) {
            spin = std::max(spin, std::chrono::duration_cast<microseconds>(kBusy - since));
        }
    }
    return spin;
}

void HandleSet::Wait(std::chrono::milliseconds timeout) {
    if (count == 0) {
        platform::Sleep(timeout);
        return;
    }
    const auto spin = static_cast<uint32_t>(SpinBeforeSleep().count());
    // Whichever handle ended the wait (or a failed wait) does not matter: the caller looks at its
    // sources again anyway.
    const uint32_t result =
        platform::WaitForAny(count, handles, platform::WaitMilliseconds(timeout), spin);
    if (result < platform::kWaitSignalled + count && busy[result - platform::kWaitSignalled]) {
        previousSignalled = lastSignalled;
        lastSignalled = Clock::now();
    }
}
