#pragma once
// The client's side of the write-ended events (wire/args.h, kWrittenSuffix): how a writer
// sleeps until the server has finished its handle's write, without calling the server and
// without holding up anyone. The event only says "look again"; the outcome comes from the
// server (WriteStatus).

#include <cstdint>
#include <memory>
#include <string>

#include "client/clock.h"
#include "platform/kernel.h"
#include "quorvel.h"
#include "wire/limits.h"

namespace client {

class WriteWaiter {
  public:
    enum class Woken { Signalled, TimedOut, Failed };

    // The events of the server `serverName`; null when it has none (an older server, whose
    // writes wait in the server).
    static std::shared_ptr<WriteWaiter> Open(const std::string& serverName);
    WriteWaiter(const WriteWaiter&) = delete;
    WriteWaiter& operator=(const WriteWaiter&) = delete;

    // Before the call that may end the write of `handle` (0 to 7), and after each wake-up.
    void Reset(int32_t handle);
    // Sleeps until the event of `handle` is set, or `wait` has passed.
    Woken Wait(int32_t handle, Microseconds wait);

    // For a child made by fork: the objects are the parent's; they are let go of untouched.
    void Abandon();

  private:
    WriteWaiter() = default;

    platform::UniqueHandle events[kMaxClients];
};

}  // namespace client
