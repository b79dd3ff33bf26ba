#include "client/handle_table.h"

namespace client {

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
