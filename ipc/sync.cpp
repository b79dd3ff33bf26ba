#include "ipc/sync.h"

#include "base/exception.h"
#include "platform/clock.h"

namespace lib {

Mutex::Mutex(const char* name) : handle(platform::CreateMutexObject(name)) {
    if (!handle) throw exception("Failed to create Mutex. (2)");
}

namespace {

// True when the wait took the mutex, false when it timed out; throws on any other result.
bool Taken(uint32_t result) {
    // An abandoned mutex is ours now; the data it guards is used as the dead holder left it.
    if (result == platform::kWaitSignalled || result == platform::kWaitAbandoned) return true;
    if (result == platform::kWaitTimeout) return false;
    throw exception("Unexpected error trying to lock Mutex. (1)");
}

}  // namespace

void Mutex::Lock(std::chrono::microseconds spin) {
    const auto spinMicroseconds = static_cast<uint32_t>(spin.count());
    if (!Taken(platform::WaitForOne(handle.Get(), platform::kInfinite, spinMicroseconds))) {
        throw exception("Unexpected error trying to lock Mutex. (1)");
    }
}

bool Mutex::TryLock(std::chrono::milliseconds timeout) {
    return Taken(platform::WaitForOne(handle.Get(), platform::WaitMilliseconds(timeout)));
}

void Mutex::Unlock() {
    if (!platform::ReleaseMutex(handle.Get())) throw exception("Failed to release mutex.");
}

Event::Event(const char* name) : handle(platform::CreateEventObject(name)) {
    if (!handle) throw exception("Failed to create Event. (1)");
}

void Event::Set() {
    if (!platform::SetEvent(handle.Get())) throw exception("Unexpected error trying to set event.");
}

void Event::Reset() {
    if (!platform::ResetEvent(handle.Get()))
        throw exception("Unexpected error trying to reset event.");
}

bool Event::Wait(std::chrono::milliseconds timeout) {
    const uint32_t result = platform::WaitForOne(handle.Get(), platform::WaitMilliseconds(timeout));
    if (result == platform::kWaitSignalled || result == platform::kWaitAbandoned) return true;
    if (result == platform::kWaitTimeout) return false;
    throw exception("Unexpected error trying to wait for event. (2)");
}

ScopedLock::ScopedLock(Mutex& lockedMutex, std::chrono::microseconds spin) : mutex(&lockedMutex) {
    mutex->Lock(spin);
}

ScopedLock::ScopedLock(Mutex& lockedMutex, std::chrono::milliseconds timeout,
                       const std::string& heldMessage)
    : mutex(&lockedMutex) {
    if (!mutex->TryLock(timeout)) throw exception(heldMessage);
}

ScopedLock::~ScopedLock() {
    try {
        mutex->Unlock();
    } catch (...) {
        // Leaving a scope must not throw; a release that failed leaves nothing to undo.
    }
}

}  // namespace lib
