#pragma once
// The wait set: the kernel handles whose signal ends the main loop's idle wait (the call
// server's Call event, the lanes' doorbell and the read and write events of every open port).

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "ports/handle_watch.h"

inline constexpr uint32_t kMaxWaitHandles = 64;

class HandleSet : public HandleWatch {
  public:
    // Appends the handle; throws "Attempt to use too many handles." when 64 are in the set.
    // `busyAfterSignal` marks a handle whose signal means more is coming at once (the call
    // server's Call event, the lanes' doorbell): see Wait.
    void Add(platform::Handle handle, bool busyAfterSignal = false);
    // Takes out the first occurrence of the handle; the last used slot moves into its place.
    void Remove(platform::Handle handle);
    // Waits until any handle of the set is signalled or `timeout` has passed (sleeps when the
    // set is empty). Resets nothing. When the last two waits that busy handles ended (calls)
    // came within 50 microseconds of each other, the wait watches the handles for the rest of
    // those 50 microseconds after the last one before it sleeps: the next call of a client in a
    // hurry comes within microseconds, and waking a sleeping thread costs more than that. A lone
    // call and calls of clients that poll at a steady pace (tens of microseconds apart or more)
    // are followed by no spin, an idle set never spins, and neither does one that only port
    // traffic wakes: the spin would take the CPU from the processes that feed it.
    void Wait(std::chrono::milliseconds timeout);
    // A client has just been woken to call: the next Wait watches the handles for up to 200
    // microseconds before it sleeps, whatever came before.
    void ExpectCall();

    // The ports' view of the set: their events are plain handles.
    void Watch(platform::Handle handle) override { Add(handle); }
    void Unwatch(platform::Handle handle) override { Remove(handle); }

    uint32_t Count() const { return count; }
    platform::Handle At(uint32_t index) const { return handles[index]; }

  private:
    using TimePoint = platform::SteadyClock::time_point;

    // How long the next wait watches the handles before it sleeps.
    std::chrono::microseconds SpinBeforeSleep();

    platform::Handle handles[kMaxWaitHandles] = {};
    bool busy[kMaxWaitHandles] = {};  // by slot: the handle was added busyAfterSignal
    uint32_t count = 0;
    // When the last two waits ended by a busy handle's signal (none: not lately).
    std::optional<TimePoint> lastSignalled;
    std::optional<TimePoint> previousSignalled;
    std::optional<TimePoint> callExpectedUntil;  // see ExpectCall; none: none expected
};
