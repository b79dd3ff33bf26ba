#pragma once
// Which connection each client handle of one quorvel_client stands for. The server hands out the
// numbers 0 to 7 again as soon as they are free, so a number alone cannot tell a connection from
// the next one under the same number: a read that sleeps while another thread disconnects the
// handle and connects another port would wake to the new port's frames. Each connection this
// client makes therefore gets a generation of its own, and a call with a handle is made only
// while the generation it began with lasts:
//
//   const HandleTable::Connection connection = table.Current(handle);   // when the call begins
//   ...
//   HandleTable::Use use = table.Enter(connection);    // before each call to the server
//   if (!use) return QUORVEL_ERROR_DISCONNECTED;       // disconnected meanwhile
//   ... the call, made for connection.server ...
//
// A Use holds off a disconnect of its handle (Disconnect waits for the uses under way), and a
// disconnect ends the generation before its own call to the server, so the check and the call
// of a Use are one step for every disconnect and connect of other threads: a call either goes to
// the connection it began with, or fails and reaches no server. A Use must not be held while
// sleeping (a read waiting for frames): a disconnect would wait for the sleep. Sleepers watch
// Ended() instead, and the disconnecting thread wakes them after ending the generation.

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "platform/thread_safety.h"
#include "quorvel.h"

namespace client {

class HandleTable {
  public:
    struct Connection {
        int32_t handle = -1;
        uint64_t server = 0;  // the server that gave the handle out (CallChannel's number), 0: none
        uint64_t generation = 0;
        int32_t lane = -1;  // the connection's lane of that server, -1: its calls use the shared block
    };

    class Use;

    HandleTable();
    ~HandleTable();
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // The connection that `handle` (0 to 7) stands for now. A number this client has never
    // connected, or has disconnected, stands for whatever the server has under it (server 0).
    Connection Current(int32_t handle) const;

    // Holds the connection's handle for a call; empty when the connection has ended.
    Use Enter(const Connection& connection);

    // True once the connection has ended (the handle was disconnected meanwhile).
    bool Ended(const Connection& connection) const;

    // Records the handle that the server `server` has just given out, in its lane `lane` (-1:
    // through the shared block).
    void Connected(int32_t handle, uint64_t server, int32_t lane = -1);

    // Ends the handle's connection (a use of it begins no more), waits until the uses under way
    // have ended, then runs `disconnect(ended, &answeredBy)` (with the connection that ended,
    // giving a quorvel_error) while no use of the handle can begin. When a server answered it
    // (`answeredBy` not 0), the number stands for no server any more; otherwise the ended
    // connection's server stays, so that calls with the number are refused as long as that
    // server is gone.
    template <typename Body>
    quorvel_error Disconnect(int32_t handle, Body disconnect) {
        const Connection ended = BeginDisconnect(handle);
        uint64_t answeredBy = 0;
        quorvel_error result = QUORVEL_ERROR_SYSTEM;
        try {
            result = disconnect(ended, &answeredBy);
        } catch (...) {
            // Out of memory: the connection has ended here all the same.
        }
        EndDisconnect(handle, answeredBy);
        return result;
    }

    // In a child made by fork: the calls under way (and a disconnect waiting for them) were the
    // parent's other threads'; they are forgotten. The connections stay those of the parent's
    // servers, which the child's channel refuses.
    void ForgetAfterFork();

  private:
    struct Entry {
        platform::Mutex lock;
        std::condition_variable_any changed;         // a use has ended, or a disconnect has
        uint32_t uses QUORVEL_GUARDED_BY(lock) = 0;  // calls under way
        bool disconnecting QUORVEL_GUARDED_BY(lock) = false;
        std::atomic<uint64_t> server{0};
        std::atomic<int32_t> lane{-1};
        std::atomic<uint64_t> generation{0};
    };

    // Waits until no other disconnect of the entry is under way.
    static void WaitForDisconnect(Entry& entry, platform::MutexLock& lock)
        QUORVEL_REQUIRES(entry.lock);
    // The two halves of Disconnect around its call: the connection that ended, once its uses
    // have ended; and the end of the disconnect.
    Connection BeginDisconnect(int32_t handle);
    void EndDisconnect(int32_t handle, uint64_t answeredBy);

    Entry entries[QUORVEL_MAX_HANDLES];
    std::atomic<uint64_t> lastGeneration{0};
};

// A call under way with a handle (see HandleTable::Enter); false when the connection had ended.
class HandleTable::Use {
  public:
    Use() = default;
    Use(Use&& other) noexcept : entry(other.entry) { other.entry = nullptr; }
    Use& operator=(Use&&) = delete;
    ~Use();
    explicit operator bool() const { return entry != nullptr; }

  private:
    friend class HandleTable;
    explicit Use(Entry* used) : entry(used) {}
    Entry* entry = nullptr;
};

}  // namespace client
