#include "ipc/sync.h"

#include "base/exception.h"
#include "base/timeout.h"

namespace lib {

Mutex::Mutex(const char* name) : handle(platform::CreateMutexObject(name)) {
    if (!handle) throw exception("Failed to create Mutex. (2)");
}

namespace {

// True when the wait took the mutex, false when it timed out; throws on any other result.
bool Taken(uint32_t result) {
    // An abandoned mutex is ours now; the data it guards is used as the dead holder left it.
    if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned0) return true;
    if (result == platform::kWaitTimeout) return false;
    throw exception("Unexpected error trying to lock Mutex. (1)");
}

}  // namespace

void Mutex::Lock(uint32_t spinMicroseconds) {
    if (!Taken(platform::WaitForOne(handle.Get(), platform::kInfinite, spinMicroseconds))) {
        throw exception("Unexpected error trying to lock Mutex. (1)");
    }
}

bool Mutex::TryLock(uint32_t milliseconds) {
    return Taken(platform::WaitForOne(handle.Get(), milliseconds));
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

bool Event::Wait(float seconds) {
    const uint32_t result = platform::WaitForOne(handle.Get(), ToMilliseconds(seconds));
    if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned0) return true;
    if (result == platform::kWaitTimeout) return false;
    throw exception("Unexpected error trying to wait for event. (2)");
}

ScopedLock::ScopedLock(Mutex& lockedMutex, uint32_t spinMicroseconds) : mutex(&lockedMutex) {
    mutex->Lock(spinMicroseconds);
}

ScopedLock::ScopedLock(Mutex& lockedMutex, uint32_t milliseconds, const std::string& heldMessage)
    : mutex(&lockedMutex) {
    if (!mutex->TryLock(milliseconds)) throw exception(heldMessage);
}

ScopedLock::~ScopedLock() {
    try {
        mutex->Unlock();
    } catch (...) {
        // Leaving a scope must not throw; a release that failed leaves nothing to undo.
    }
}

}  // namespace lib
