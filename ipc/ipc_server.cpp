#include "ipc/ipc_server.h"

#include "base/exception.h"

namespace lib {

namespace {

// How long the server watches a mutex that the caller is about to release.
constexpr uint32_t kHandOverSpinMicroseconds = 20;

template <typename T>
OwningPtr<T> Create(const std::string& name) {
    return OwningPtr<T>(new T(name.c_str()));
}

}  // namespace

IPCServer::IPCServer(const char* serverName) : name(serverName) {
    // If one of these throws, the holders filled so far close their objects again, last first.
    mutex = Create<Mutex>(name + kMutexSuffix);
    serverRunningEvent = Create<Event>(name + kServerRunningSuffix);
    idleEvent = Create<Event>(name + kIdleSuffix);
    callEvent = Create<Event>(name + kCallSuffix);
    returnEvent = Create<Event>(name + kReturnSuffix);
}

IPCServer::~IPCServer() {
    try {
        ScopedLock lock(*mutex);
        if (running) {
            sharedMemory = OwningPtr<SharedMemory>();
            serverRunningEvent->Reset();
            running = false;
        }
    } catch (...) {
        // Destruction goes on whatever failed: every object below is closed all the same.
    }
    functions.clear();
    sharedMemory = OwningPtr<SharedMemory>();
    returnEvent = OwningPtr<Event>();
    callEvent = OwningPtr<Event>();
    idleEvent = OwningPtr<Event>();
    serverRunningEvent = OwningPtr<Event>();
    mutex = OwningPtr<Mutex>();
}

void IPCServer::AddFunction(IPCFunction function) {
    ScopedLock lock(*mutex);
    if (running) throw exception("Cannot add functions while the server is running.");
    OwningPtr<IPCFunction> record(new IPCFunction(function));
    // The map takes the record over only when the id is new; otherwise `record` still owns it
    // and frees it on the way out.
    if (!functions.try_emplace(function.id, record).second) {
        throw exception("Failed to register function.");
    }
}

bool IPCServer::Start(const std::function<void()>& beforeRunning) {
    ScopedLock lock(*mutex);
    if (serverRunningEvent->Wait(0)) return false;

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
