#include "client/handle_table.h"

#include <new>
#include <set>

#include "platform/kernel.h"

namespace client {
namespace {

// Every table of this process, for the fork handlers.
platform::Mutex tablesMutex;
std::set<HandleTable*>& Tables() QUORVEL_REQUIRES(tablesMutex) {
    // Never destroyed: a table may go with a static destructor of another file.
    static auto* tables = new std::set<HandleTable*>;
    return *tables;
}

void BeforeFork() QUORVEL_ACQUIRE(tablesMutex) {
    tablesMutex.lock();
}

void AfterForkInParent() QUORVEL_RELEASE(tablesMutex) {
    tablesMutex.unlock();
}

void AfterForkInChild() QUORVEL_RELEASE(tablesMutex) {
    for (HandleTable* table : Tables()) table->ForgetAfterFork();
    tablesMutex.unlock();
}

}  // namespace

HandleTable::HandleTable() {
    static const bool forkHandlers =
        platform::AtFork(BeforeFork, AfterForkInParent, AfterForkInChild);
    if (!forkHandlers) throw std::bad_alloc();
    platform::MutexLock lock(tablesMutex);
    Tables().insert(this);
}

HandleTable::~HandleTable() {
    platform::MutexLock lock(tablesMutex);
    Tables().erase(this);
}

void HandleTable::ForgetAfterFork() {
    // Only the thread that called fork runs in the child: a lock that another thread held at the
    // fork would never be released. The locks are made afresh, over the old ones, which are not
    // destroyed (they may be in any state).
    for (Entry& entry : entries) {
        new (&entry.lock) platform::Mutex;
        new (&entry.changed) std::condition_variable_any;
        platform::MutexLock lock(entry.lock);
        entry.uses = 0;
        entry.disconnecting = false;
    }
}

void HandleTable::WaitForDisconnect(Entry& entry, platform::MutexLock& lock) {
    while (entry.disconnecting) entry.changed.wait(lock);
}

HandleTable::Use::~Use() {
    if (entry == nullptr) return;
    platform::MutexLock lock(entry->lock);
    if (--entry->uses == 0) entry->changed.notify_all();
}

HandleTable::Connection HandleTable::Current(int32_t handle) const {
    const Entry& entry = entries[handle];
    // The generation first: a connect changes the server before the generation, so a pair read
    // across a change has a generation that has already ended.
    const uint64_t generation = entry.generation.load(std::memory_order_acquire);
    return {handle, entry.server.load(std::memory_order_acquire), generation,
            entry.lane.load(std::memory_order_acquire)};
}

HandleTable::Use HandleTable::Enter(const Connection& connection) {
    Entry& entry = entries[connection.handle];
    platform::MutexLock lock(entry.lock);
    WaitForDisconnect(entry, lock);
    if (Ended(connection)) return Use();
    ++entry.uses;
    return Use(&entry);
}

bool HandleTable::Ended(const Connection& connection) const {
    return entries[connection.handle].generation.load(std::memory_order_acquire) !=
           connection.generation;
}

void HandleTable::Connected(int32_t handle, uint64_t server, int32_t lane) {
    Entry& entry = entries[handle];
    platform::MutexLock lock(entry.lock);
    WaitForDisconnect(entry, lock);
    entry.server.store(server, std::memory_order_release);
    entry.lane.store(lane, std::memory_order_release);
    entry.generation.store(++lastGeneration, std::memory_order_release);
}

HandleTable::Connection HandleTable::BeginDisconnect(int32_t handle) {
    Entry& entry = entries[handle];
    platform::MutexLock lock(entry.lock);
    WaitForDisconnect(entry, lock);
    entry.disconnecting = true;
    const Connection ended = Current(handle);
    // The lane goes with the connection: a later call with the number never reaches it.
    entry.lane.store(-1, std::memory_order_release);
    // Ended before the wait: the calls that would begin with it fail instead of keeping the
    // disconnect waiting.
    entry.generation.store(++lastGeneration, std::memory_order_release);
    while (entry.uses != 0) entry.changed.wait(lock);
    return ended;
}

void HandleTable::EndDisconnect(int32_t handle, uint64_t answeredBy) {
    Entry& entry = entries[handle];
    platform::MutexLock lock(entry.lock);
    if (answeredBy != 0) entry.server.store(0, std::memory_order_release);
    entry.disconnecting = false;
    entry.changed.notify_all();
}

}  // namespace client
