#include "client/call_channel.h"

#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "wire/args.h"
#include "wire/call_block.h"

namespace client {
namespace {

// How long a call waits for the server at a stretch before it checks that the server runs.
constexpr uint32_t kSliceMilliseconds = 200;
// A server that is awake answers within microseconds: the wait for its answer watches the Return
// event this long before it sleeps. (The other objects waited on here are mutexes, which do not
// spin.) The server is awake only while calls come in quick succession, so only a call that
// starts within kHurryMicroseconds of this channel's previous one watches; a lone call sleeps
// at once and costs no more than it would without the spin.
constexpr uint32_t kAnswerSpinMicroseconds = 20;
constexpr uint64_t kHurryMicroseconds = 1000;
// A call that comes this soon after the end of the channel's previous one (or was waiting for it)
// is part of a loop of calls: its turn is kept for the next call while others wait (see Call).
constexpr uint64_t kLoopGapMicroseconds = 50;
// How often an open channel between calls checks that its server still runs. A new server can
// start only once every idle client has let go of the old one's call block, so this is about how
// long it may have to wait.
constexpr std::chrono::milliseconds kWatchInterval{1000};
// A call block claiming a larger argument area than this is not a server's.
constexpr uint32_t kMaxSaneArgumentSize = 16u << 20;
constexpr char kTokenSuffix[] = "::Client";

std::atomic<void (*)()> pauseAfterPost{nullptr};
// The number the next server attached to gets (see CallChannel::Call).
std::atomic<uint64_t> nextServer{1};

// Every channel of this process, for the fork handlers.
std::mutex channelsMutex;
std::set<CallChannel*>& Channels() {
    // Never destroyed: a channel may be closed by a static destructor of another file.
    static auto* channels = new std::set<CallChannel*>;
    return *channels;
}

void BeforeFork() {
    channelsMutex.lock();
}

void AfterForkInParent() {
    channelsMutex.unlock();
}

void AfterForkInChild() {
    for (CallChannel* channel : Channels()) channel->ForgetAfterFork();
    channelsMutex.unlock();
}

bool Signalled(uint32_t waitResult) {
    return waitResult == platform::kWaitObject0 || waitResult == platform::kWaitAbandoned0;
}

// True when the named event exists and is signalled; the event is not kept open.
bool EventSignalled(const std::string& eventName) {
    const platform::UniqueHandle event(platform::OpenEventObject(eventName.c_str()));
    return event && platform::WaitForOne(event.Get(), 0) == platform::kWaitObject0;
}

// True when the named mutex exists and another thread holds it. A mutex that nobody holds, or
// whose holder died, is taken by the look and given back at once.
bool MutexHeld(const std::string& mutexName) {
    const platform::UniqueHandle mutex(platform::OpenMutexObject(mutexName.c_str()));
    if (!mutex) return false;
    const uint32_t result = platform::WaitForOne(mutex.Get(), 0);
    if (Signalled(result)) platform::ReleaseMutex(mutex.Get());
    return result == platform::kWaitTimeout;
}

// ServerRunning alone would not do: a process that holds the event when the server dies keeps
// it signalled. A server holds ServerAlive for its whole life, and a mutex cannot outlive its
// holder's hold: the system hands it on as abandoned.
bool Runs(const std::string& serverRunningName, const std::string& serverAliveName) {
    return EventSignalled(serverRunningName) && MutexHeld(serverAliveName);
}

}  // namespace

void SetPauseAfterPost(void (*pause)()) {
    pauseAfterPost = pause;
}

bool ServerRuns(const std::string& serverName) {
    return Runs(serverName + lib::kServerRunningSuffix, serverName + lib::kServerAliveSuffix);
}

CallChannel::CallChannel(std::string serverName)
    : name(std::move(serverName)),
      serverRunningName(name + lib::kServerRunningSuffix),
      serverAliveName(name + lib::kServerAliveSuffix) {
    static const bool forkHandlers =
        platform::AtFork(BeforeFork, AfterForkInParent, AfterForkInChild);
    if (!forkHandlers) throw std::bad_alloc();
    std::lock_guard<std::mutex> lock(channelsMutex);
    Channels().insert(this);
}

CallChannel::~CallChannel() {
    {
        std::lock_guard<std::mutex> lock(channelsMutex);
        Channels().erase(this);
    }
    StopWatching();
    std::lock_guard<std::mutex> lock(guard);
    CloseLocked();
}

quorvel_error CallChannel::Open() {
    std::lock_guard<std::mutex> lock(guard);
    return OpenLocked();
}

void CallChannel::ForgetAfterFork() {
    // Only the thread that called fork runs in the child. A lock that one of the parent's other
    // threads held at the fork would never be released, and the watcher thread is not there:
    // they are made afresh, over the old ones, which are not destroyed (a mutex or condition
    // variable of the parent's threads may be in any state).
    new (&guard) std::mutex;
    new (&watchMutex) std::mutex;
    new (&watchWake) std::condition_variable;
    new (&watcher) std::thread;
    stopping = false;
    // The platform layer has let go of the server's objects in the child (see platform/kernel.h):
    // the view is gone, and the handles only wait to be closed, which the next OpenLocked does.
    view = nullptr;
    maxArgumentSize = 0;
    if (frames != nullptr) frames->Abandon();
    frames.reset();
    if (writes != nullptr) writes->Abandon();
    writes.reset();
    turn = Turn{};  // the parent's turn, which the parent ends
    server = 0;
    open = false;
}

void CallChannel::StopWatching() {
    if (!watcher.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        stopping = true;
    }
    watchWake.notify_one();
    watcher.join();
}

void CallChannel::Watch() {
    std::unique_lock<std::mutex> lock(watchMutex);
    while (!stopping) {
        if (!open) {
            // Nothing of a server is held: sleep until a call opens the way again.
            watchWake.wait(lock, [this] { return stopping || open; });
            continue;
        }
        if (watchWake.wait_for(lock, kWatchInterval, [this] { return stopping; })) break;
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
    uint64_t watched;
    {
        std::unique_lock<std::mutex> call(guard, std::try_to_lock);
        if (!call.owns_lock() || !open) return;
        watched = server;
    }
    if (ServerRuns()) return;
    std::unique_lock<std::mutex> call(guard, std::try_to_lock);
    // Only the server looked at: a call may have let go of it meanwhile and found a new one.
    if (call.owns_lock() && server == watched) CloseLocked();
}

quorvel_error CallChannel::OpenLocked() {
    if (open) return QUORVEL_OK;
    CloseLocked();  // what a child made by fork inherited
    // ServerRunning is set only after the call block has been published, so a server that is
    // still starting is reported as not running rather than half found.
    if (!ServerRuns()) return QUORVEL_ERROR_NO_SERVER;

    auto fail = [this](quorvel_error error) {
        CloseLocked();
        return error;
    };

    mapping.Reset(platform::OpenMappingObject(name.c_str()));
    if (!mapping) return fail(QUORVEL_ERROR_NO_SERVER);

    // The first words give the size of the block; map the header alone to read them.
    auto* header =
        static_cast<unsigned char*>(platform::MapView(mapping.Get(), sizeof(lib::CallBlock)));
    if (header == nullptr) return fail(QUORVEL_ERROR_SYSTEM);
    const lib::CallBlockView headerView(header);
    const uint32_t blockSize = headerView.BlockSize();
    const uint32_t announced = headerView.MaxArgumentSize();
    platform::UnmapView(header);
    if (announced > kMaxSaneArgumentSize ||
        blockSize != lib::CallBlockView::BlockSizeFor(announced)) {
        return fail(QUORVEL_ERROR_PROTOCOL);
    }
    maxArgumentSize = announced;
    view = static_cast<unsigned char*>(
        platform::MapView(mapping.Get(), lib::CallBlockView::ViewSizeFor(maxArgumentSize)));
    if (view == nullptr) return fail(QUORVEL_ERROR_SYSTEM);

    // The server's objects are only opened: where they are missing, no server runs.
    const std::string mutexName = name + lib::kMutexSuffix;
    const std::string idleName = name + lib::kIdleSuffix;
    const std::string callName = name + lib::kCallSuffix;
    const std::string returnName = name + lib::kReturnSuffix;
    serverMutex.Reset(platform::OpenMutexObject(mutexName.c_str()));
    idleEvent.Reset(platform::OpenEventObject(idleName.c_str()));
    callEvent.Reset(platform::OpenEventObject(callName.c_str()));
    returnEvent.Reset(platform::OpenEventObject(returnName.c_str()));
    if (!serverMutex || !idleEvent || !callEvent || !returnEvent) {
        return fail(QUORVEL_ERROR_NO_SERVER);
    }

    const std::string tokenName = name + kTokenSuffix;
    token.Reset(platform::CreateMutexObject(tokenName.c_str()));
    if (!token) return fail(QUORVEL_ERROR_SYSTEM);

    // Optional: an older server has none, and its clients read and write as they always did.
    // Which frames block is the server's, the server itself says (see AskGenerationLocked).
    std::optional<uint32_t> generation;
    if (const quorvel_error error = AskGenerationLocked(&generation); error != QUORVEL_OK) {
        return fail(error);
    }
    if (generation) frames = FrameWaiter::Open(name, *generation);
    writes = WriteWaiter::Open(name);

    if (!watcher.joinable()) {
        try {
            watcher = std::thread(&CallChannel::Watch, this);
        } catch (const std::system_error&) {
            return fail(QUORVEL_ERROR_SYSTEM);
        }
    }
    server = nextServer.fetch_add(1);
    open = true;
    // Wakes the watcher, which sleeps while nothing is open. The lock makes sure it is either
    // asleep already or sees `open` before it sleeps.
    { std::lock_guard<std::mutex> wake(watchMutex); }
    watchWake.notify_one();
    return QUORVEL_OK;
}

quorvel_error CallChannel::AskGenerationLocked(std::optional<uint32_t>* generation) {
    GenerationArgs args{};
    const quorvel_error error = ExchangeLocked(
        static_cast<uint32_t>(FunctionId::Generation), sizeof args,
        [&](unsigned char* area) { std::memcpy(area, &args, sizeof args); },
        [&](const unsigned char* area) {
            std::memcpy(&args, area, sizeof args);
            return QUORVEL_OK;
        },
        platform::MonotonicMicroseconds(), nullptr);
    switch (error) {
        case QUORVEL_OK:
            if (args.done == 1) *generation = args.generation;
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

void CallChannel::EndTurnLocked() {
    if (turn.held) frames->EndTurn(turn.ticket);
    turn = Turn{};
}

void CallChannel::LetTurnGo() {
    std::unique_lock<std::mutex> lock(guard, std::try_to_lock);
    if (lock.owns_lock()) EndTurnLocked();
}

void CallChannel::CloseLocked() {
    EndTurnLocked();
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
}

std::shared_ptr<FrameWaiter> CallChannel::FramesOf(uint64_t forServer) {
    std::lock_guard<std::mutex> lock(guard);
    if (OpenLocked() != QUORVEL_OK || forServer != server) return nullptr;
    // A block cut short under this process signals nothing any more: read as with an older
    // server.
    if (frames != nullptr && frames->Lost()) return nullptr;
    return frames;
}

std::shared_ptr<WriteWaiter> CallChannel::WritesOf(uint64_t forServer) {
    std::lock_guard<std::mutex> lock(guard);
    if (OpenLocked() != QUORVEL_OK || forServer != server) return nullptr;
    return writes;
}

void CallChannel::Hurry() {
    std::lock_guard<std::mutex> lock(guard);
    hurry = true;
}

bool CallChannel::ServerRuns() const {
    return Runs(serverRunningName, serverAliveName);
}

CallChannel::Wait CallChannel::WaitWhileServerRuns(
    const std::function<uint32_t(uint32_t)>& waitSlice) {
    for (;;) {
        const uint32_t result = waitSlice(kSliceMilliseconds);
        if (Signalled(result)) return Wait::Acquired;
        if (result != platform::kWaitTimeout) return Wait::Failed;
        if (!ServerRuns()) {
            // The server may have answered and ended between the slice and the check.
            return Signalled(waitSlice(0)) ? Wait::Acquired : Wait::ServerGone;
        }
    }
}

quorvel_error CallChannel::Call(
    uint32_t functionId, uint32_t argumentSize,
    const std::function<void(unsigned char* area)>& writeArguments,
    const std::function<quorvel_error(const unsigned char* area)>& readResults, uint64_t forServer,
    uint64_t* answeredBy) {
    if (answeredBy != nullptr) *answeredBy = 0;
    const uint64_t entered = platform::MonotonicMicroseconds();
    std::lock_guard<std::mutex> lock(guard);
    // A server let go of is gone for good: a server running now is another one.
    if (forServer != 0 && forServer != server) return QUORVEL_ERROR_SERVER_GONE;
    if (const quorvel_error error = OpenLocked(); error != QUORVEL_OK) return error;
    return ExchangeLocked(functionId, argumentSize, writeArguments, readResults, entered,
                          answeredBy);
}

quorvel_error CallChannel::ExchangeLocked(
    uint32_t functionId, uint32_t argumentSize,
    const std::function<void(unsigned char* area)>& writeArguments,
    const std::function<quorvel_error(const unsigned char* area)>& readResults, uint64_t entered,
    uint64_t* answeredBy) {
    if (argumentSize > maxArgumentSize) return QUORVEL_ERROR_PROTOCOL;
    const bool looping = lastCallEnd != 0 &&
                         (entered <= lastCallEnd || entered - lastCallEnd < kLoopGapMicroseconds);

    // An error that says the server is no longer reachable also drops every handle of it.
    auto lost = [&](Wait wait) {
        CloseLocked();
        return wait == Wait::ServerGone ? QUORVEL_ERROR_SERVER_GONE : QUORVEL_ERROR_SYSTEM;
    };

    // 0. A turn in line, where the server offers them and the system's mutexes do not hand
    // over to their waiters: there the token goes to whoever takes it first, often the process
    // that has just let go of it. The turn this channel kept from its previous call serves while
    // it lasts and its quantum has time left.
    if (frames != nullptr && !platform::MutexesHandOverToWaiters() &&
        (!turn.held || !frames->Serving(turn.ticket) ||
         platform::MonotonicMicroseconds() - turn.since >= lib::kTurnQuantumMicroseconds)) {
        EndTurnLocked();
        const uint32_t ticket = frames->TakeTurn();
        turn = {true, ticket, platform::MonotonicMicroseconds()};
    }

    // 1. The call token and the server's mutex, in one wait: one system call on Windows.
    if (const Wait wait = WaitWhileServerRuns([this](uint32_t milliseconds) {
            return platform::WaitForBoth(token.Get(), serverMutex.Get(), milliseconds);
        });
        wait != Wait::Acquired) {
        return lost(wait);
    }
    // A channel that calls in a loop keeps its turn for its next call while others wait and the
    // quantum lasts: it then makes a millisecond of calls per turn instead of one process switch
    // per call. Any other call ends the turn, at once with nobody waiting, which costs nothing,
    // and so as not to keep the others waiting when no next call comes.
    auto endCall = [&] {
        platform::SetEvent(idleEvent.Get());
        platform::ReleaseMutex(token.Get());
        lastCallEnd = platform::MonotonicMicroseconds();
        if (turn.held && (!looping || !frames->OthersWaiting(turn.ticket) ||
                          lastCallEnd - turn.since >= lib::kTurnQuantumMicroseconds)) {
            EndTurnLocked();
        }
    };

    // 2. The block is in use.
    platform::ResetEvent(idleEvent.Get());

    // 3. Write the call and set Call, all under the server's mutex. The server reads the block
    // and resets Call only while it holds that mutex. So a Call set before this one (left by a
    // caller that died after setting it) can only make the server wait for the mutex, and its
    // one reset covers both signals: the block is served once, and whole.
    bool posted = platform::ResetEvent(returnEvent.Get());
    if (posted) {
        lib::CallBlockView block(view);
        block.SetFunctionId(functionId);
        writeArguments(block.ArgumentArea());
        posted = platform::SetEvent(callEvent.Get());
    }
    if (!posted) {
        platform::ReleaseMutex(serverMutex.Get());
        endCall();
        return lost(Wait::Failed);
    }
    bool released = false;
    if (void (*pause)() = pauseAfterPost.load(std::memory_order_relaxed)) {
        platform::ReleaseMutex(serverMutex.Get());
        released = true;
        pause();
    }

    // 4. Release the mutex and wait for the answer; the first slice does both at once.
    const uint64_t now = platform::MonotonicMicroseconds();
    const uint32_t spin = hurry || (lastCallStart != 0 && now - lastCallStart < kHurryMicroseconds)
                              ? kAnswerSpinMicroseconds
                              : 0;
    lastCallStart = now;
    hurry = false;
    if (const Wait wait = WaitWhileServerRuns([&](uint32_t milliseconds) {
            if (released) return platform::WaitForOne(returnEvent.Get(), milliseconds, spin);
            released = true;
            return platform::SignalAndWait(serverMutex.Get(), returnEvent.Get(), milliseconds,
                                           spin);
        });
        wait != Wait::Acquired) {
        endCall();
        return lost(wait);
    }

    // 5. The outcome.
    if (answeredBy != nullptr) *answeredBy = server;
    quorvel_error result;
    const lib::CallBlockView block(view);
    switch (block.Status()) {
        case static_cast<uint32_t>(lib::CallStatus::Done):
            result = readResults(block.ArgumentArea());
            break;
        case static_cast<uint32_t>(lib::CallStatus::Failed):
            result = QUORVEL_ERROR_REFUSED;
            break;
        default:
            result = QUORVEL_ERROR_PROTOCOL;
            break;
    }
    endCall();
    return result;
}

}  // namespace client
