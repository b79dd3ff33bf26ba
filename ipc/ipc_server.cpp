#include "ipc/ipc_server.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "base/exception.h"
#include "platform/clock.h"
#include "platform/thread_safety.h"

namespace lib {

namespace {

using std::chrono::milliseconds;

// How long the server watches a mutex that the caller is about to release.
constexpr std::chrono::microseconds kHandOverSpin{20};
// A client's look at the server holds ServerAlive for microseconds, a running server for its
// whole life. A holder that keeps it this long is a server when ServerRunning is signalled...
constexpr milliseconds kAliveWait{1000};
// ... and otherwise, after this long in all, a process that is no server.
constexpr milliseconds kAliveGiveUp{3000};
// Start and the destruction wait this long for the server mutex, which clients hold for
// microseconds at a time.
constexpr milliseconds kMutexWait{3000};

// Every id has a counter of its own in the statistics.
static_assert(kFunctionIdLimit <= kStatisticsCallIds);

template <typename T>
OwningPtr<T> Create(const std::string& name) {
    return OwningPtr<T>(new T(name.c_str()));
}

}  // namespace

// Holds ServerAlive on a thread that does nothing else. A mutex is recursive for the thread that
// owns it: held by the thread that runs the server, a second server of the name or a client's
// look at the server on that thread would take it at once. The system hands it on as abandoned
// once this thread, or the process, ends without letting go.
//
// Two threads meet here: the server's, which asks for the mutex and later lets it go, and the
// holding thread, which answers and then waits for the word to let go. `guard` orders what they
// tell each other; the holding thread is only ever started and joined by the server's.
class IPCServer::LifeHold {
  public:
    enum class Outcome { Taken, Held, Failed };

    explicit LifeHold(Mutex& alive) : mutex(alive) {}
    ~LifeHold() {
        {
            platform::MutexLock lock(guard);
            stop = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
    }
    LifeHold(const LifeHold&) = delete;
    LifeHold& operator=(const LifeHold&) = delete;

    // Waits up to `timeout` for the mutex; once Taken, it is held until destruction.
    Outcome Take(milliseconds timeout) {
        if (thread.joinable()) thread.join();  // an earlier attempt that timed out
        platform::MutexLock lock(guard);
        outcome.reset();
        thread = std::thread([this, timeout] { Hold(timeout); });
        while (!outcome) wake.wait(lock);
        return *outcome;
    }

  private:
    // The holding thread: takes the mutex, says how that went, and when it was taken, holds it
    // until told to stop.
    void Hold(milliseconds timeout) {
        Outcome result = Outcome::Failed;
        try {
            result = mutex.TryLock(timeout) ? Outcome::Taken : Outcome::Held;
        } catch (...) {
            // The wait failed: Failed, which Start reports.
        }
        {
            platform::MutexLock lock(guard);
            outcome = result;
            wake.notify_all();
            if (result != Outcome::Taken) return;
            while (!stop) wake.wait(lock);
        }
        try {
            mutex.Unlock();
        } catch (...) {
            // Nothing is held any more.
        }
    }

    Mutex& mutex;
    platform::Mutex guard;
    std::condition_variable_any wake;
    std::optional<Outcome> outcome QUORVEL_GUARDED_BY(guard);
    bool stop QUORVEL_GUARDED_BY(guard) = false;
    std::thread thread;
};

IPCServer::IPCServer(const char* serverName) : name(serverName) {
    // If one of these throws, the holders filled so far close their objects again, last first.
    mutex = Create<Mutex>(name + kMutexSuffix);
    serverRunningEvent = Create<Event>(name + kServerRunningSuffix);
    idleEvent = Create<Event>(name + kIdleSuffix);
    callEvent = Create<Event>(name + kCallSuffix);
    returnEvent = Create<Event>(name + kReturnSuffix);
    aliveMutex = Create<Mutex>(name + kServerAliveSuffix);
    clientToken = Create<Mutex>(name + kClientTokenSuffix);
}

IPCServer::~IPCServer() {
    // A server that never ran has nothing to withdraw: it does not wait for the mutex (which
    // another process may be holding, the very reason why it did not start). The members close
    // their objects afterwards, whatever failed here: `life` first, then the rest.
    if (!running) return;
    try {
        ScopedLock lock(*mutex, kMutexWait, "");
        sharedMemory = OwningPtr<SharedMemory>();
        serverRunningEvent->Reset();
        running = false;
    } catch (...) {
        // Nothing more to withdraw.
    }
}

void IPCServer::AddFunction(const IPCFunction& function) {
    // The registry is this process's own and the server does not run yet: the server mutex, which
    // a squatter may hold, guards nothing here.
    if (running) throw exception("Cannot add functions while the server is running.");
    if (function.id >= functions.size() || function.handler == nullptr ||
        functions[function.id].handler != nullptr) {
        throw exception("Failed to register function.");
    }
    functions[function.id] = function;
}

bool IPCServer::TakeLife() {
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    OwningPtr<LifeHold> hold(new LifeHold(*aliveMutex));
    for (;;) {
        const LifeHold::Outcome outcome = hold->Take(kAliveWait);
        if (outcome == LifeHold::Outcome::Failed) {
            throw exception("Unexpected error trying to lock Mutex. (1)");
        }
        if (outcome == LifeHold::Outcome::Taken) {
            life = std::move(hold);
            return true;
        }
        if (serverRunningEvent->Wait(milliseconds(0))) return false;
        if (platform::SteadyClock::now() - start >= kAliveGiveUp) {
            throw exception(name + kServerAliveSuffix +
                            " is held by another process, which runs no server. End that "
                            "process, then start the server again.");
        }
    }
}

uint32_t IPCServer::LargestArgumentSize() const {
    uint32_t largest = 0;
    for (const IPCFunction& function : functions) {
        if (function.handler != nullptr && function.argumentSize > largest) {
            largest = function.argumentSize;
        }
    }
    return largest;
}

bool IPCServer::Start(const std::function<void()>& beforeRunning) {
    if (running || !TakeLife()) return false;
    try {
        // No server runs: a ServerRunning still signalled was left so by one that died, and
        // clients must not take what this one is about to publish for a running server's.
        serverRunningEvent->Reset();
        ScopedLock lock(*mutex, kMutexWait,
                        name + kMutexSuffix +
                            " is held by another process. End that process, then start the "
                            "server again.");

        const uint32_t maxArgumentSize = LargestArgumentSize();
        // The whole view must have a 32-bit size.
        if (maxArgumentSize > CallBlockView::kMaxArgumentSizeLimit) {
            throw exception("Failed to create shared memory.");
        }

        OwningPtr<SharedMemory> memory(
            new SharedMemory(name.c_str(), CallBlockView::ViewSizeFor(maxArgumentSize)));
        callBlock = CallBlockView(memory->Data());
        callBlock.Initialize(maxArgumentSize);
        callAreaSize = maxArgumentSize;
        if (beforeRunning) beforeRunning();  // should it throw, `memory` takes the block away again
        sharedMemory = std::move(memory);

        serverRunningEvent->Set();
        idleEvent->Set();
        running = true;
    } catch (...) {
        if (!running) life = OwningPtr<LifeHold>();
        throw;
    }
    return true;
}

bool IPCServer::ProcessCall(milliseconds timeout) {
    if (!callEvent->Wait(timeout)) return false;

    // A caller sets Call while it still holds the mutex and releases it right after: a server
    // that saw Call at once watches the mutex for that moment rather than sleep on it.
    ScopedLock lock(*mutex, kHandOverSpin);
    if (!running) return false;
    callEvent->Reset();

    // The id is read once: the client may write anything into the block, at any time.
    const uint32_t functionId = callBlock.FunctionId();
    const CallStatus status = Serve(functionId, callBlock.ArgumentArea(), callAreaSize);
    callBlock.SetStatus(static_cast<uint32_t>(status));
    returnEvent->Set();
    return true;
}

bool IPCServer::ProcessLaneCall(Lane& lane) {
    if (!running) return false;
    LaneControl& control = lane.control;
    if (LaneWord(control.state).load(std::memory_order_acquire) !=
        static_cast<uint32_t>(LaneState::Posted)) {
        return false;
    }
    // The id is read once, as on the call block: the lane's client may write anything, any time.
    const uint32_t functionId = LaneWord(control.functionId).load(std::memory_order_relaxed);
    const CallStatus status = Serve(functionId, lane.callArea, kLaneArgumentSize);
    LaneWord(control.status).store(static_cast<uint32_t>(status), std::memory_order_relaxed);
    LaneWord(control.state)
        .store(static_cast<uint32_t>(LaneState::Answered), std::memory_order_release);
    return true;
}

CallStatus IPCServer::Serve(uint32_t functionId, unsigned char* argumentArea, uint32_t areaSize) {
    const CallStatus status = Dispatch(functionId, argumentArea, areaSize);
    // Counted before the answer goes out: a caller that reads the statistics next finds its call
    // among them.
    CountCall(functionId, status);
    return status;
}

CallStatus IPCServer::Dispatch(uint32_t functionId, unsigned char* argumentArea,
                               uint32_t areaSize) {
    if (functionId >= functions.size() || functions[functionId].handler == nullptr) {
        return CallStatus::Failed;
    }
    const IPCFunction& function = functions[functionId];
    if (function.argumentSize > areaSize) return CallStatus::Failed;
    try {
        function.handler(function.context, argumentArea);
        return CallStatus::Done;
    } catch (...) {
        return CallStatus::Failed;  // a failing function fails its call, not the server
    }
}

void IPCServer::CountCall(uint32_t functionId, CallStatus status) {
    StatisticsUpdate update(*statistics);
    update.Add(statistics->calls[functionId < kStatisticsCallIds ? functionId : 0]);
    if (status == CallStatus::Failed) update.Add(statistics->refused);
}

platform::Handle IPCServer::CallEventHandle() const {
    return callEvent->GetHandle();
}

}  // namespace lib
