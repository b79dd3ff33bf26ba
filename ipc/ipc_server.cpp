#include "ipc/ipc_server.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/exception.h"
#include "platform/clock.h"

namespace lib {

namespace {

// How long the server watches a mutex that the caller is about to release.
constexpr uint32_t kHandOverSpinMicroseconds = 20;
// A client's look at the server holds ServerAlive for microseconds, a running server for its
// whole life. A holder that keeps it this long is a server when ServerRunning is signalled...
constexpr uint32_t kAliveWaitMilliseconds = 1000;
// ... and otherwise, after this long in all, a process that is no server.
constexpr uint32_t kAliveGiveUpMilliseconds = 3000;
// Start and the destruction wait this long for the server mutex, which clients hold for
// microseconds at a time.
constexpr uint32_t kMutexWaitMilliseconds = 3000;

template <typename T>
OwningPtr<T> Create(const std::string& name) {
    return OwningPtr<T>(new T(name.c_str()));
}

}  // namespace

// Holds ServerAlive on a thread that does nothing else. A mutex is recursive for the thread that
// owns it: held by the thread that runs the server, a second server of the name or a client's
// look at the server on that thread would take it at once. The system hands it on as abandoned
// once this thread, or the process, ends without letting go.
class IPCServer::LifeHold {
  public:
    enum class Outcome { Taken, Held, Failed };

    explicit LifeHold(Mutex& alive) : mutex(alive) {}
    ~LifeHold() {
        {
            std::lock_guard<std::mutex> lock(guard);
            stop = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
    }
    LifeHold(const LifeHold&) = delete;
    LifeHold& operator=(const LifeHold&) = delete;

    // Waits up to `milliseconds` for the mutex; once Taken, it is held until destruction.
    Outcome Take(uint32_t milliseconds) {
        if (thread.joinable()) thread.join();  // an earlier attempt that timed out
        outcome.reset();
        thread = std::thread([this, milliseconds] {
            Outcome result = Outcome::Failed;
            try {
                result = mutex.TryLock(milliseconds) ? Outcome::Taken : Outcome::Held;
            } catch (...) {
                // The wait failed: Failed, which Start reports.
            }
            std::unique_lock<std::mutex> lock(guard);
            outcome = result;
            wake.notify_all();
            if (result != Outcome::Taken) return;
            wake.wait(lock, [this] { return stop; });
            try {
                mutex.Unlock();
            } catch (...) {
                // Nothing is held any more.
            }
        });
        std::unique_lock<std::mutex> lock(guard);
        wake.wait(lock, [this] { return outcome.has_value(); });
        return *outcome;
    }

  private:
    Mutex& mutex;
    std::mutex guard;
    std::condition_variable wake;
    std::optional<Outcome> outcome;
    bool stop = false;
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
}

IPCServer::~IPCServer() {
    try {
        // A server that never ran has nothing to withdraw: it does not wait for the mutex (which
        // another process may be holding, the very reason why it did not start).
        if (running) {
            ScopedLock lock(*mutex, kMutexWaitMilliseconds, "");
            sharedMemory = OwningPtr<SharedMemory>();
            serverRunningEvent->Reset();
            running = false;
        }
    } catch (...) {
        // Destruction goes on whatever failed: every object below is closed all the same.
    }
    life = OwningPtr<LifeHold>();  // clients see that the server has gone
    functions.clear();
    sharedMemory = OwningPtr<SharedMemory>();
    aliveMutex = OwningPtr<Mutex>();
    returnEvent = OwningPtr<Event>();
    callEvent = OwningPtr<Event>();
    idleEvent = OwningPtr<Event>();
    serverRunningEvent = OwningPtr<Event>();
    mutex = OwningPtr<Mutex>();
}

void IPCServer::AddFunction(IPCFunction function) {
    // The registry is this process's own and the server does not run yet: the server mutex, which
    // a squatter may hold, guards nothing here.
    if (running) throw exception("Cannot add functions while the server is running.");
    OwningPtr<IPCFunction> record(new IPCFunction(function));
    // The map takes the record over only when the id is new; otherwise `record` still owns it
    // and frees it on the way out.
    if (!functions.try_emplace(function.id, record).second) {
        throw exception("Failed to register function.");
    }
}

bool IPCServer::TakeLife() {
    const uint32_t start = platform::GetTickCount();
    OwningPtr<LifeHold> hold(new LifeHold(*aliveMutex));
    for (;;) {
        const LifeHold::Outcome outcome = hold->Take(kAliveWaitMilliseconds);
        if (outcome == LifeHold::Outcome::Failed) {
            throw exception("Unexpected error trying to lock Mutex. (1)");
        }
        if (outcome == LifeHold::Outcome::Taken) {
            life = hold;
            return true;
        }
        if (serverRunningEvent->Wait(0)) return false;
        if (platform::GetTickCount() - start >= kAliveGiveUpMilliseconds) {
            throw exception(name + kServerAliveSuffix +
                            " is held by another process, which runs no server. End that "
                            "process, then start the server again.");
        }
    }
}

bool IPCServer::Start(const std::function<void()>& beforeRunning) {
    if (running || !TakeLife()) return false;
    try {
        // No server runs: a ServerRunning still signalled was left so by one that died, and
        // clients must not take what this one is about to publish for a running server's.
        serverRunningEvent->Reset();
        ScopedLock lock(*mutex, kMutexWaitMilliseconds,
                        name + kMutexSuffix +
                            " is held by another process. End that process, then start the "
                            "server again.");

        uint32_t maxArgumentSize = 0;
        for (const auto& entry : functions) {
            if (entry.second->argumentSize > maxArgumentSize) {
                maxArgumentSize = entry.second->argumentSize;
            }
        }
        // The whole view must have a 32-bit size.
        if (maxArgumentSize > CallBlockView::kMaxArgumentSizeLimit) {
            throw exception("Failed to create shared memory.");
        }

        OwningPtr<SharedMemory> memory(
            new SharedMemory(name.c_str(), CallBlockView::ViewSizeFor(maxArgumentSize)));
        callBlock = CallBlockView(memory->Data());
        callBlock.Initialize(maxArgumentSize);
        if (beforeRunning) beforeRunning();  // should it throw, `memory` takes the block away again
        sharedMemory = memory;

        serverRunningEvent->Set();
        idleEvent->Set();
        running = true;
    } catch (...) {
        if (!running) life = OwningPtr<LifeHold>();
        throw;
    }
    return true;
}

bool IPCServer::ProcessCall(float seconds) {
    if (!callEvent->Wait(seconds)) return false;

    // A caller sets Call while it still holds the mutex and releases it right after: a server
    // that saw Call at once watches the mutex for that moment rather than sleep on it.
    ScopedLock lock(*mutex, kHandOverSpinMicroseconds);
    if (!running) return false;
    callEvent->Reset();

    // The id is read once: the client may write anything into the block, at any time.
    const uint32_t functionId = callBlock.FunctionId();

    CallStatus status = CallStatus::Failed;
    const auto found = functions.find(functionId);
    if (found != functions.end() && found->second->handler != nullptr) {
        try {
            found->second->handler(callBlock.ArgumentArea());
            status = CallStatus::Done;
        } catch (...) {
            // A failing function fails its call, not the server.
        }
    }
    callBlock.SetStatus(static_cast<uint32_t>(status));
    {
        // Counted before the answer goes out: a caller that reads the statistics next finds its
        // call among them.
        StatisticsUpdate update(*statistics);
        update.Add(statistics->calls[functionId < kStatisticsCallIds ? functionId : 0]);
        if (status == CallStatus::Failed) update.Add(statistics->refused);
    }
    returnEvent->Set();
    return true;
}

platform::Handle IPCServer::CallEventHandle() const {
    return callEvent->GetHandle();
}

}  // namespace lib
