#include "client/handle_table.h"

#include <new>
#include <set>

#include "platform/kernel.h"

namespace client {
namespace {

// Every table of this process, for the fork handlers.
std::mutex tablesMutex;
std::set<HandleTable*>& Tables() {
    // Never destroyed: a table may go with a static destructor of another file.
    static auto* tables = new std::set<HandleTable*>;
    return *tables;
}

void BeforeFork() {
    tablesMutex.lock();
}

void AfterForkInParent() {
    tablesMutex.unlock();
}

void AfterForkInChild() {
    for (HandleTable* table : Tables()) table->ForgetAfterFork();
    tablesMutex.unlock();
}

}  // namespace

HandleTable::HandleTable() {
    static const bool forkHandlers =
        platform::AtFork(BeforeFork, AfterForkInParent, AfterForkInChild);
    if (!forkHandlers) throw std::bad_alloc();
    std::lock_guard<std::mutex> lock(tablesMutex);
    Tables().insert(this);
}

HandleTable::~HandleTable() {
    std::lock_guard<std::mutex> lock(tablesMutex);
    Tables().erase(this);
}

void HandleTable::ForgetAfterFork() {
    // Only the thread that called fork runs in the child: a lock that another thread held at the
    // fork would never be released. The locks are made afresh, over the old ones, which are not
    // destroyed (they may be in any state).
    for (Entry& entry : entries) {
        new (&entry.lock) std::mutex;
        new (&entry.changed) std::condition_variable;
        entry.uses = 0;
        entry.disconnecting = false;
    }
}

HandleTable::Use::~Use() {
    if (entry == nullptr) return;
    std::lock_guard<std::mutex> lock(entry->lock);
    if (--entry->uses == 0) entry->changed.notify_all();
}

HandleTable::Connection HandleTable::Current(int32_t handle) const {
    const Entry& entry = entries[handle];
    // The generation first: a connect changes the server before the generation, so a pair read
    // across a change has a generation that has already ended.
    const uint64_t generation = entry.generation.load(std::memory_order_acquire);
    return {handle, entry.server.load(std::memory_order_acquire), generation};
}

HandleTable::Use HandleTable::Enter(const Connection& connection) {
    Entry& entry = entries[connection.handle];
    std::unique_lock<std::mutex> lock(entry.lock);
    entry.changed.wait(lock, [&] { return !entry.disconnecting; });
    if (Ended(connection)) return Use();
    ++entry.uses;
    return Use(&entry);
}

bool HandleTable::Ended(const Connection& connection) const {
    return entries[connection.handle].generation.load(std::memory_order_acquire) !=
           connection.generation;
}

void HandleTable::Connected(int32_t handle, uint64_t server) {
    Entry& entry = entries[handle];
    std::unique_lock<std::mutex> lock(entry.lock);
    entry.changed.wait(lock, [&] { return !entry.disconnecting; });
    entry.server.store(server, std::memory_order_release);
    entry.generation.store(++lastGeneration, std::memory_order_release);
}

quorvel_error HandleTable::Disconnect(
    int32_t handle,
    const std::function<quorvel_error(const Connection& ended, uint64_t* answeredBy)>& disconnect) {
    Entry& entry = entries[handle];
    std::unique_lock<std::mutex> lock(entry.lock);
    entry.changed.wait(lock, [&] { return !entry.disconnecting; });
    entry.disconnecting = true;
    const Connection ended = Current(handle);
    // Ended before the wait: the calls that would begin with it fail instead of keeping the
    // disconnect waiting.
    entry.generation.store(++lastGeneration, std::memory_order_release);
    entry.changed.wait(lock, [&] { return entry.uses == 0; });
    lock.unlock();

    uint64_t answeredBy = 0;
    quorvel_error result = QUORVEL_ERROR_SYSTEM;
    try {
        result = disconnect(ended, &answeredBy);
    } catch (...) {
        // Out of memory: the connection has ended here all the same.
    }
    lock.lock();
    if (answeredBy != 0) entry.server.store(0, std::memory_order_release);
    entry.disconnecting = false;
    entry.changed.notify_all();
    return result;
}

}  // namespace client
