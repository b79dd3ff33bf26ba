#include "client/call_channel.h"

#include <new>
#include <set>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "wire/args.h"
#include "wire/call_block.h"

namespace client {
namespace {

// The wait for an answer watches the Return event for kAnswerSpin; the other objects waited on
// here are mutexes, which do not spin.
// A call that comes this soon after the end of the channel's previous one (or was waiting for it)
// is part of a loop of calls: its turn is kept for the next call while others wait (see
// TurnLine::AfterCall).
constexpr Microseconds kLoopGap{50};
// How often an open channel between calls checks that its server still runs. A new server can
// start only once every idle client has let go of the old one's call block, so this is about how
// long it may have to wait.
constexpr std::chrono::milliseconds kWatchInterval{1000};
// A call block claiming a larger argument area than this is not a server's.
constexpr uint32_t kMaxSaneArgumentSize = 16u << 20;

std::atomic<void (*)()> pauseAfterPost{nullptr};
// The number the next server attached to gets (see CallChannel::Call).
std::atomic<uint64_t> nextServer{1};

// Every channel of this process, for the fork handlers.
platform::Mutex channelsMutex;
std::set<CallChannel*>& Channels() QUORVEL_REQUIRES(channelsMutex) {
    // Never destroyed: a channel may be closed by a static destructor of another file.
    static auto* channels = new std::set<CallChannel*>;
    return *channels;
}

void BeforeFork() QUORVEL_ACQUIRE(channelsMutex) {
    channelsMutex.lock();
}

void AfterForkInParent() QUORVEL_RELEASE(channelsMutex) {
    channelsMutex.unlock();
}

void AfterForkInChild() QUORVEL_RELEASE(channelsMutex) {
    for (CallChannel* channel : Channels()) channel->ForgetAfterFork();
    channelsMutex.unlock();
}

}  // namespace

void SetPauseAfterPost(void (*pause)()) {
    pauseAfterPost = pause;
}

void PauseAfterPost() {
    if (void (*pause)() = pauseAfterPost.load(std::memory_order_relaxed)) pause();
}

bool ServerRuns(const std::string& serverName) {
    const std::shared_ptr<ServerLife> life = ServerLife::Open(serverName);
    return life != nullptr && life->Runs();
}

// --- The channel's life --------------------------------------------------------------------------

CallChannel::CallChannel(std::string serverName) : name(std::move(serverName)) {
    static const bool forkHandlers =
        platform::AtFork(BeforeFork, AfterForkInParent, AfterForkInChild);
    if (!forkHandlers) throw std::bad_alloc();
    platform::MutexLock lock(channelsMutex);
    Channels().insert(this);
}

CallChannel::~CallChannel() {
    {
        platform::MutexLock lock(channelsMutex);
        Channels().erase(this);
    }
    StopWatching();
    platform::MutexLock lock(guard);
    CloseLocked();
}

quorvel_error CallChannel::Open() {
    platform::MutexLock lock(guard);
    return OpenLocked();
}

void CallChannel::ForgetAfterFork() {
    // Only the thread that called fork runs in the child. A lock that one of the parent's other
    // threads held at the fork would never be released, and the watcher thread is not there:
    // they are made afresh, over the old ones, which are not destroyed (a mutex or condition
    // variable of the parent's threads may be in any state).
    new (&guard) platform::Mutex;
    new (&watchMutex) platform::Mutex;
    new (&watchWake) std::condition_variable_any;
    new (&watcher) std::thread;
    new (&attachMutex) platform::Mutex;
    {
        platform::MutexLock lock(watchMutex);
        stopping = false;
    }
    platform::MutexLock lock(guard);
    // The platform layer has let go of the server's objects in the child (see platform/kernel.h):
    // the view is gone, and the handles only wait to be closed, which the next OpenLocked does.
    view = nullptr;
    maxArgumentSize = 0;
    if (frames != nullptr) frames->Abandon();
    frames.reset();
    if (writes != nullptr) writes->Abandon();
    writes.reset();
    if (turns != nullptr) turns->Abandon();  // with the parent's turn, which the parent ends
    turns.reset();
    // The claims of lanes were the parent's threads'; the parent keeps them.
    if (lanes != nullptr) lanes->Abandon();
    keeper.ForgetAfterFork();
    lanes.reset();
    if (life != nullptr) life->Abandon();
    life.reset();
    server = 0;
    open = false;
    PublishLocked();
}

quorvel_error CallChannel::OpenLocked() {
    if (open) return QUORVEL_OK;
    CloseLocked();  // what a child made by fork inherited
    // ServerRunning is set only after the call block has been published, so a server that is
    // still starting is reported as not running rather than half found.
    // From here on, while attached, the look at the server opens nothing by name.
    life = ServerLife::Open(name);
    if (life == nullptr || !life->Runs()) {
        life.reset();
        return QUORVEL_ERROR_NO_SERVER;
    }
    quorvel_error error = MapCallBlockLocked();
    if (error == QUORVEL_OK) error = OpenServerObjectsLocked();
    if (error == QUORVEL_OK) error = OpenSignalsLocked();
    if (error == QUORVEL_OK) error = StartWatcherLocked();
    if (error != QUORVEL_OK) {
        CloseLocked();
        return error;
    }
    server = nextServer.fetch_add(1);
    open = true;
    PublishLocked();
    // Wakes the watcher, which sleeps while nothing is open. The lock makes sure it is either
    // asleep already or sees `open` before it sleeps.
    { platform::MutexLock wake(watchMutex); }
    watchWake.notify_one();
    return QUORVEL_OK;
}

quorvel_error CallChannel::MapCallBlockLocked() {
    mapping.Reset(platform::OpenMappingObject(name.c_str()));
    if (!mapping) return QUORVEL_ERROR_NO_SERVER;
    // The first words give the size of the block; map the header alone to read them.
    auto* header =
        static_cast<unsigned char*>(platform::MapView(mapping.Get(), sizeof(lib::CallBlock)));
    if (header == nullptr) return QUORVEL_ERROR_SYSTEM;
    const lib::CallBlockView headerView(header);
    const uint32_t blockSize = headerView.BlockSize();
    const uint32_t announced = headerView.MaxArgumentSize();
    platform::UnmapView(header);
    if (announced > kMaxSaneArgumentSize ||
        blockSize != lib::CallBlockView::BlockSizeFor(announced)) {
        return QUORVEL_ERROR_PROTOCOL;
    }
    maxArgumentSize = announced;
    view = static_cast<unsigned char*>(
        platform::MapView(mapping.Get(), lib::CallBlockView::ViewSizeFor(maxArgumentSize)));
    return view != nullptr ? QUORVEL_OK : QUORVEL_ERROR_SYSTEM;
}

quorvel_error CallChannel::OpenServerObjectsLocked() {
    // The server's objects are only opened: where they are missing, no server runs.
    serverMutex.Reset(platform::OpenMutexObject((name + lib::kMutexSuffix).c_str()));
    idleEvent.Reset(platform::OpenEventObject((name + lib::kIdleSuffix).c_str()));
    callEvent.Reset(platform::OpenEventObject((name + lib::kCallSuffix).c_str()));
    returnEvent.Reset(platform::OpenEventObject((name + lib::kReturnSuffix).c_str()));
    if (!serverMutex || !idleEvent || !callEvent || !returnEvent) {
        return QUORVEL_ERROR_NO_SERVER;
    }
    token.Reset(platform::CreateMutexObject((name + lib::kClientTokenSuffix).c_str()));
    return token ? QUORVEL_OK : QUORVEL_ERROR_SYSTEM;
}

quorvel_error CallChannel::OpenSignalsLocked() {
    // Optional: an older server has none, and its clients read and write as they always did.
    // Which frames block is the server's, the server itself says (see AskGenerationLocked).
    std::optional<uint32_t> generation;
    if (const quorvel_error error = AskGenerationLocked(&generation); error != QUORVEL_OK) {
        return error;
    }
    if (generation) {
        // Both of the block's protocols, or neither.
        if (std::shared_ptr<FramesMapping> block = FramesMapping::Open(name, *generation)) {
            frames = FrameWaiter::Open(name, block);
            turns = TurnLine::Open(name, block);
            if (frames == nullptr || turns == nullptr) {
                frames.reset();
                turns.reset();
            }
        }
    }
    writes = WriteWaiter::Open(name);
    // The lanes of the same generation, where the server offers them.
    if (generation && LanesWanted()) lanes = Lanes::Open(name, *generation);
    return QUORVEL_OK;
}

quorvel_error CallChannel::AskGenerationLocked(std::optional<uint32_t>* generation) {
    GenerationRequest request;
    switch (const quorvel_error error = CallLocked(request, MonotonicClock::now(), nullptr)) {
        case QUORVEL_OK:
            if (request.args.done == 1) *generation = request.args.generation;
            return QUORVEL_OK;
        case QUORVEL_ERROR_SERVER_GONE:
            // It ended while this process attached: no server runs now.
            return QUORVEL_ERROR_NO_SERVER;
        case QUORVEL_ERROR_SYSTEM:
            return error;
        default:
            // Refused (status 3, an older server without the function), or an answer this
            // library does not know: no frames block.
            return QUORVEL_OK;
    }
}

quorvel_error CallChannel::StartWatcherLocked() {
    if (watcher.joinable()) return QUORVEL_OK;
    try {
        watcher = std::thread(&CallChannel::Watch, this);
    } catch (const std::system_error&) {
        return QUORVEL_ERROR_SYSTEM;
    }
    return QUORVEL_OK;
}

void CallChannel::EndTurnLocked() {
    if (turns != nullptr) turns->End();
}

void CallChannel::LetTurnGo() {
    if (!guard.try_lock()) return;
    EndTurnLocked();
    guard.unlock();
}

void CallChannel::PublishLocked() {
    platform::MutexLock lock(attachMutex);
    publishedServer = open ? server : 0;
    publishedLife = open ? life : nullptr;
    publishedLanes = open ? lanes : nullptr;
    publishedFrames = open ? frames : nullptr;
}

void CallChannel::CloseLocked() {
    // Calls in lanes let go as they find their server gone.
    if (lanes != nullptr) {
        lanes->LetGo();
        keeper.ReleaseAll(*lanes);
    }
    lanes.reset();
    life.reset();
    EndTurnLocked();
    turns.reset();
    if (view != nullptr) platform::UnmapView(view);
    view = nullptr;
    maxArgumentSize = 0;
    frames.reset();  // a sleeper still holding them lets go as it wakes
    writes.reset();
    mapping.Reset();
    token.Reset();
    returnEvent.Reset();
    callEvent.Reset();
    idleEvent.Reset();
    serverMutex.Reset();
    server = 0;
    open = false;
    PublishLocked();
}

std::shared_ptr<FrameWaiter> CallChannel::FramesOf(uint64_t forServer) {
    platform::MutexLock lock(guard);
    if (OpenLocked() != QUORVEL_OK || forServer != server) return nullptr;
    // A block cut short under this process signals nothing any more: read as with an older
    // server.
    if (frames != nullptr && frames->Lost()) return nullptr;
    return frames;
}

std::shared_ptr<FrameWaiter> CallChannel::HeldFramesOf(uint64_t forServer) const {
    platform::MutexLock lock(attachMutex);
    if (forServer == 0 || forServer != publishedServer) return nullptr;
    return publishedFrames;
}

std::shared_ptr<WriteWaiter> CallChannel::WritesOf(uint64_t forServer) {
    platform::MutexLock lock(guard);
    if (OpenLocked() != QUORVEL_OK || forServer != server) return nullptr;
    return writes;
}

void CallChannel::LetGoOf(uint64_t forServer) {
    platform::MutexLock lock(guard);
    if (open && server == forServer) CloseLocked();
}

quorvel_error CallChannel::LanesForConnect(uint64_t* attached, LaneWay* way) {
    platform::MutexLock lock(guard);
    if (const quorvel_error error = OpenLocked(); error != QUORVEL_OK) return error;
    *attached = server;
    *way = LaneWay{lanes, life, 0};
    return QUORVEL_OK;
}

std::optional<LaneWay> CallChannel::LaneOf(uint64_t forServer, uint32_t lane) const {
    platform::MutexLock lock(attachMutex);
    if (forServer == 0 || forServer != publishedServer || publishedLanes == nullptr) {
        return std::nullopt;
    }
    return LaneWay{publishedLanes, publishedLife, lane};
}

void CallChannel::WakeReaders(uint64_t forServer, int32_t handle, int32_t lane) {
    std::shared_ptr<FrameWaiter> waiter;
    std::shared_ptr<Lanes> laneSet;
    {
        platform::MutexLock lock(attachMutex);
        if (forServer == 0 || forServer != publishedServer) return;
        waiter = publishedFrames;
        laneSet = publishedLanes;
    }
    if (waiter != nullptr) waiter->Wake(handle);
    if (laneSet != nullptr && lane >= 0) {
        platform::SetEvent(laneSet->FramesEvent(static_cast<uint32_t>(lane)));
    }
}

void CallChannel::Hurry() {
    platform::MutexLock lock(guard);
    hurry = true;
}

bool CallChannel::ServerRuns(uint64_t forServer) const {
    std::shared_ptr<ServerLife> watched;
    {
        platform::MutexLock lock(attachMutex);
        if (forServer == 0 || forServer != publishedServer) return false;
        watched = publishedLife;
    }
    return watched != nullptr && watched->Runs();
}

// --- The watcher ---------------------------------------------------------------------------------

void CallChannel::StopWatching() {
    if (!watcher.joinable()) return;
    {
        platform::MutexLock lock(watchMutex);
        stopping = true;
    }
    watchWake.notify_one();
    watcher.join();
}

void CallChannel::Watch() {
    platform::MutexLock lock(watchMutex);
    while (!stopping) {
        if (!open) {
            // Nothing of a server is held: sleep until a call opens the way again.
            while (!stopping && !open) watchWake.wait(lock);
            continue;
        }
        const auto until = std::chrono::steady_clock::now() + kWatchInterval;
        while (!stopping && watchWake.wait_until(lock, until) != std::cv_status::timeout) {
        }
        if (stopping) break;
        lock.unlock();
        try {
            LetGoOfAGoneServer();
        } catch (...) {
            // Out of memory while opening the event by name: try again at the next interval.
        }
        lock.lock();
    }
}

void CallChannel::LetGoOfAGoneServer() {
    // A call under way finds out by itself when the server goes; waiting for it here could
    // take as long as its time-out. And no call waits for the look at the server, which may
    // wait (on Linux, for the lock of the objects' namespace): it is made without the guard.
    if (!guard.try_lock()) return;
    const bool attached = open;
    const uint64_t watched = server;
    guard.unlock();
    if (!attached || ServerRuns(watched)) return;
    if (!guard.try_lock()) return;
    // Only the server looked at: a call may have let go of it meanwhile and found a new one.
    if (server == watched) CloseLocked();
    guard.unlock();
}

// --- A call --------------------------------------------------------------------------------------

template <typename WaitSlice>
CallChannel::Wait CallChannel::WaitWhileServerRuns(WaitSlice waitSlice) {
    for (;;) {
        const uint32_t result = waitSlice(WaitMilliseconds(kCallSlice));
        if (Signalled(result)) return Wait::Acquired;
        if (result != platform::kWaitTimeout) return Wait::Failed;
        if (!life->Runs()) {
            // The server may have answered and ended between the slice and the check.
            return Signalled(waitSlice(0)) ? Wait::Acquired : Wait::ServerGone;
        }
    }
}

quorvel_error CallChannel::ReachLocked(uint64_t forServer) {
    // A server let go of is gone for good: a server running now is another one.
    if (forServer != 0 && forServer != server) return QUORVEL_ERROR_SERVER_GONE;
    return OpenLocked();
}

quorvel_error CallChannel::StartLocked(uint32_t functionId, uint32_t argumentSize,
                                       TimePoint entered, unsigned char** area) {
    if (argumentSize > maxArgumentSize) return QUORVEL_ERROR_PROTOCOL;
    looping =
        lastCallEnd != TimePoint{} && (entered <= lastCallEnd || entered - lastCallEnd < kLoopGap);
    if (turns != nullptr) turns->BeforeCall();

    // 1. The call token and the server's mutex, in one wait: one system call on Windows.
    const platform::Handle caller = token.Get();
    const platform::Handle mutex = serverMutex.Get();
    if (const Wait wait = WaitWhileServerRuns([caller, mutex](uint32_t milliseconds) {
            return platform::WaitForBoth(caller, mutex, milliseconds);
        });
        wait != Wait::Acquired) {
        CloseLocked();
        return wait == Wait::ServerGone ? QUORVEL_ERROR_SERVER_GONE : QUORVEL_ERROR_SYSTEM;
    }
    // 2. The block is in use.
    platform::ResetEvent(idleEvent.Get());
    // 3. Write the call and set Call (AwaitAnswerLocked), all under the server's mutex. The
    // server reads the block and resets Call only while it holds that mutex. So a Call set
    // before this one (left by a caller that died after setting it) can only make the server
    // wait for the mutex, and its one reset covers both signals: the block is served once, and
    // whole.
    if (!platform::ResetEvent(returnEvent.Get())) {
        platform::ReleaseMutex(serverMutex.Get());
        FinishLocked(Answer::Failed);
        return QUORVEL_ERROR_SYSTEM;
    }
    lib::CallBlockView block(view);
    block.SetFunctionId(functionId);
    *area = block.ArgumentArea();
    return QUORVEL_OK;
}

Answer CallChannel::AwaitAnswerLocked(uint64_t* answeredBy) {
    if (!platform::SetEvent(callEvent.Get())) {
        platform::ReleaseMutex(serverMutex.Get());
        return Answer::Failed;
    }
    bool released = false;
    if (void (*pause)() = pauseAfterPost.load(std::memory_order_relaxed)) {
        platform::ReleaseMutex(serverMutex.Get());
        released = true;
        pause();
    }
    if (const Wait wait = WaitForAnswerLocked(released); wait != Wait::Acquired) {
        return wait == Wait::ServerGone ? Answer::ServerGone : Answer::Failed;
    }
    // 5. The outcome.
    if (answeredBy != nullptr) *answeredBy = server;
    return AnswerOf(lib::CallBlockView(view).Status());
}

CallChannel::Wait CallChannel::WaitForAnswerLocked(bool released) {
    const TimePoint now = MonotonicClock::now();
    const bool soon = hurry || (lastCallStart != TimePoint{} && now - lastCallStart < kHurry);
    const uint32_t spin = soon ? SpinMicroseconds(kAnswerSpin) : 0;
    lastCallStart = now;
    hurry = false;
    // 4. Release the mutex and wait for the answer; the first slice does both at once.
    const platform::Handle mutex = serverMutex.Get();
    const platform::Handle answer = returnEvent.Get();
    return WaitWhileServerRuns([&](uint32_t milliseconds) {
        if (released) return platform::WaitForOne(answer, milliseconds, spin);
        released = true;
        return platform::SignalAndWait(mutex, answer, milliseconds, spin);
    });
}

void CallChannel::FinishLocked(Answer answer) {
    platform::SetEvent(idleEvent.Get());
    platform::ReleaseMutex(token.Get());
    lastCallEnd = MonotonicClock::now();
    if (turns != nullptr) turns->AfterCall(looping, lastCallEnd);
    // An error that says the server is no longer reachable also drops every handle of it.
    if (answer == Answer::ServerGone || answer == Answer::Failed) CloseLocked();
}

}  // namespace client
