#pragma once
// Named kernel objects shared with the client processes: a mutex, manual-reset events, and a
// guard that holds the mutex for one scope. Each object owns one handle and closes it when
// destroyed; every failed system call is thrown as an `exception` with a fixed message.

#include <chrono>
#include <string>

#include "platform/kernel.h"

namespace lib {

class Mutex {
  public:
    // Creates the named mutex, not owned, or opens the existing one of that name.
    explicit Mutex(const char* name);
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits without limit. A mutex left behind by a holder that died counts as acquired.
    // `spin`: as platform::WaitForOne's, for a holder that is about to release it.
    void Lock(std::chrono::microseconds spin = {});
    // Waits up to `timeout`: false when another holder kept it all that time. A mutex left
    // behind by a holder that died counts as acquired.
    bool TryLock(std::chrono::milliseconds timeout);
    void Unlock();

  private:
    platform::UniqueHandle handle;
};

class Event {
  public:
    // Creates the named manual-reset event, not signalled, or opens the existing one of that
    // name in whatever state it is.
    explicit Event(const char* name);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when the event is signalled within `timeout`; 0 only tests it.
    bool Wait(std::chrono::milliseconds timeout);

    // For waiting on the event together with other handles.
    platform::Handle GetHandle() const { return handle.Get(); }

  private:
    platform::UniqueHandle handle;
};

// Holds the mutex from construction to the end of the scope. Leaving the scope never throws: a
// failed release is dropped.
class ScopedLock {
  public:
    explicit ScopedLock(Mutex& mutex, std::chrono::microseconds spin = {});
    // Waits up to `timeout` for the mutex, and throws `exception` with `heldMessage` when
    // another holder kept it all that time.
    ScopedLock(Mutex& mutex, std::chrono::milliseconds timeout, const std::string& heldMessage);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    Mutex* mutex;
};

}  // namespace lib
