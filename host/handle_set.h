#pragma once
// The wait set: the kernel handles whose signal ends the main loop's idle wait (the call
// server's Call event and the read and write events of every open port).

#include <cstdint>

#include "platform/kernel.h"

inline constexpr uint32_t kMaxWaitHandles = 64;

class HandleSet {
  public:
    // Appends the handle; throws "Attempt to use too many handles." when 64 are in the set.
    void Add(platform::Handle handle);
    // Takes out the first occurrence of the handle; the last used slot moves into its place.
    void Remove(platform::Handle handle);
    // Waits until any handle of the set is signalled or `seconds` have passed (sleeps when the
    // set is empty). Resets nothing.
    void Wait(float seconds);

    uint32_t Count() const { return count; }
    platform::Handle At(uint32_t index) const { return handles[index]; }

  private:
    platform::Handle handles[kMaxWaitHandles] = {};
    uint32_t count = 0;
};

extern HandleSet waitSet;
