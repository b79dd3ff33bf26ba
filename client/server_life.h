#pragma once
// Whether the server that a channel is attached to still runs, looked at through its
// ServerRunning event and ServerAlive mutex (wire/call_block.h), opened once as the channel
// attaches and held until it lets go. A look opens nothing by name: on Linux an open by name
// takes the lock of the objects' namespace, which a process stopped at the wrong moment could
// hold for as long as it stays stopped.
//
// Holding the two objects keeps nothing of the server from a new one: a new server opens the
// same event and mutex, resets the event and takes the mutex (handed on abandoned).

#include <memory>
#include <string>

#include "platform/kernel.h"

namespace client {

class ServerLife {
  public:
    // The objects of the server `serverName`; null when either is not there (no server runs).
    static std::shared_ptr<ServerLife> Open(const std::string& serverName);
    ServerLife(const ServerLife&) = delete;
    ServerLife& operator=(const ServerLife&) = delete;

    // True while ServerRunning is signalled and another process holds ServerAlive.
    bool Runs() const;

    // For a child made by fork: the objects are the parent's; they are let go of untouched.
    void Abandon();

  private:
    ServerLife() = default;

    platform::UniqueHandle running;
    platform::UniqueHandle alive;
};

// A wait result that means the object was acquired or signalled.
inline bool Signalled(uint32_t waitResult) {
    return waitResult == platform::kWaitSignalled || waitResult == platform::kWaitAbandoned;
}

// True when `mutex` is held by another thread. A mutex that nobody holds, or whose holder died,
// is taken by the look and given back at once.
inline bool HeldElsewhere(platform::Handle mutex) {
    const uint32_t result = platform::WaitForOne(mutex, 0);
    if (Signalled(result)) platform::ReleaseMutex(mutex);
    return result == platform::kWaitTimeout;
}

}  // namespace client
