#pragma once
// The call server: publishes one call block in named shared memory and serves the calls of
// other processes one at a time, dispatching each to a registered function by its id.
//
// A client writes the function id and the argument block into the call block and signals the
// Call event; the server takes the named mutex, resets Call, runs the function on the argument
// area in place, writes the status word and signals Return. All the server's objects are named
// after the server name (see wire/call_block.h for the names and the layout). Calls posted in a
// lane (wire/lanes.h) take the same way through the function table and the statistics.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/owning_ptr.h"
#include "ipc/shared_memory.h"
#include "ipc/sync.h"
#include "platform/kernel.h"
#include "wire/call_block.h"
#include "wire/functions.h"
#include "wire/lanes.h"
#include "wire/statistics.h"

namespace lib {

// One remote function: its handler reads its inputs from the argument area and writes its
// results back into it. `context` is handed to the handler as it is (what the function works
// on).
struct IPCFunction {
    using Handler = void (*)(void* context, void* argumentArea);

    uint32_t id;
    Handler handler;
    uint32_t argumentSize;  // size of the function's argument block in bytes
    void* context = nullptr;
};

class IPCServer {
  public:
    // Creates (or opens) the server's named mutex, its four events and ServerAlive.
    explicit IPCServer(const char* serverName);
    // Withdraws the server if it runs (ServerRunning is reset, ServerAlive let go of), then closes
    // everything. Never throws.
    virtual ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Registers a function under its id, which must lie below kFunctionIdLimit; only before
    // Start. Throws when the server runs, or when the id is out of range or taken, or the record
    // has no handler.
    void AddFunction(const IPCFunction& function);
    // Takes ServerAlive for the server's life, publishes the call block, sized after the largest
    // argument block, runs `beforeRunning` (which publishes what else clients may look for once
    // the server runs) and signals ServerRunning. False when a server of this name runs already
    // (this one included). Throws, saying which object and what to do, when another process
    // keeps ServerAlive or the server mutex for more than a few seconds.
    bool Start(const std::function<void()>& beforeRunning = {});
    // Serves one call if Call is signalled within `timeout`. False when none came or the server
    // does not run. A call of an id without a function, or of a function that throws, ends with
    // CallStatus::Failed.
    bool ProcessCall(std::chrono::milliseconds timeout);
    // Serves the call posted in `lane` (wire/lanes.h), if its state says Posted: the same
    // dispatch and counting as a call of the call block, on the lane's call area; then the
    // status and state Answered. False when none was posted or the server does not run. The
    // caller sets the lane's answer event.
    bool ProcessLaneCall(Lane& lane);
    // The Call event, for waiting on it together with other handles.
    platform::Handle CallEventHandle() const;
    // Where the calls are counted from now on (by default, a record of the server's own that
    // nobody reads); `record` must outlive the server.
    void CountCallsIn(ServerStatistics& record) { statistics = &record; }

  private:
    class LifeHold;
    // Takes ServerAlive into `life`; false when a running server holds it.
    bool TakeLife();
    // The size of the call block's argument area: that of the largest argument block.
    uint32_t LargestArgumentSize() const;
    // Runs the function of `functionId` on the `areaSize` bytes of `argumentArea` and counts the
    // call: the one path of every call, of the call block and of the lanes. A function whose
    // block does not fit the area fails.
    CallStatus Serve(uint32_t functionId, unsigned char* argumentArea, uint32_t areaSize);
    CallStatus Dispatch(uint32_t functionId, unsigned char* argumentArea, uint32_t areaSize);
    void CountCall(uint32_t functionId, CallStatus status);

    std::string name;
    bool running = false;
    OwningPtr<Mutex> mutex;
    OwningPtr<Event> serverRunningEvent;
    OwningPtr<Event> idleEvent;
    OwningPtr<Event> callEvent;
    OwningPtr<Event> returnEvent;
    OwningPtr<Mutex> aliveMutex;
    OwningPtr<Mutex> clientToken;  // held open, never taken: clients take it
    OwningPtr<SharedMemory> sharedMemory;
    CallBlockView callBlock{nullptr};  // over sharedMemory's view while the server runs
    uint32_t callAreaSize = 0;         // its argument area's size (the block's word is shared)
    // By id; an entry without a handler is no function.
    std::array<IPCFunction, kFunctionIdLimit> functions{};
    ServerStatistics ownStatistics{};
    ServerStatistics* statistics = &ownStatistics;
    // Holds aliveMutex from Start to the destruction. Declared last, so destroyed first: clients
    // see that the server has gone before its objects close.
    OwningPtr<LifeHold> life;
};

}  // namespace lib
