#pragma once
// The client side of the call handshake: one process's way to the call block of a server.
//
// Calls of several client processes are kept apart by a client-side named mutex, the call token
// (the server name followed by "::Client"). A call runs as follows:
//   0. Where the server offers a turn line and the system needs one (turn_line.h), wait for this
//      channel's turn, unless the turn kept from its previous call still serves.
//   1. Take the token and the server's mutex, both at once. A token whose holder died is taken
//      over: the steps below keep the block consistent whatever point the holder reached.
//   2. Reset Idle: the block is in use.
//   3. Under the server's mutex: reset Return, write the function id and the argument block,
//      set Call. The server reads the block and resets Call only while it holds that mutex, so
//      it never sees a half-written block, and a Call left set by a dead caller is covered by
//      the same reset as this one: the call is served once. A Return left over from a dead
//      caller's call is cleared before this call's Call.
//   4. Release the mutex and wait for Return in slices (the release and the first wait go
//      together); between slices make sure the server still runs.
//   5. Read status and results, set Idle, release the token, and keep the turn for the next
//      call or end it.
// When the server has gone, every handle is closed, so that nothing of the old server is kept
// alive and a new one can start; the next call opens the way to the new server.
//
// Where the server offers lanes (wire/lanes.h), the channel opens them as it attaches: a
// connection that has claimed a lane (through the channel's LaneKeeper) makes its calls there,
// apart from the shared block and from the calls of every other connection (CallInLane). The
// channel lets go of the lanes with their server, its claims first.
//
// Whether the server still runs is looked at through its ServerRunning and ServerAlive, held
// open while the channel is attached (server_life.h): no look while attached opens an object by
// name.
//
// A channel that makes no call would never notice that its server has gone, and the call block
// it keeps would stop any new server from starting. So while the channel holds a server's
// objects, a watcher thread checks once a second that the server still runs and, once it
// is gone, closes them the same way. The watcher never delays a call: it skips its check while a
// call is under way (the call watches the server itself), makes its look at the server without
// holding up calls, and it sleeps without waking while the channel holds nothing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/clock.h"
#include "client/frame_waiter.h"
#include "client/lane_channel.h"
#include "client/lanes.h"
#include "client/requests.h"
#include "client/server_life.h"
#include "client/turn_line.h"
#include "client/write_waiter.h"
#include "platform/kernel.h"
#include "platform/thread_safety.h"
#include "quorvel.h"

namespace client {

// How long a call waits for the server at a stretch before it checks that the server runs.
constexpr std::chrono::milliseconds kCallSlice{200};
// A server that is awake answers within microseconds: the wait for its answer watches for it
// this long before it sleeps. The server is awake only while calls come in quick succession, so
// only a call that starts within kHurry of the previous one (of the channel, or of the lane)
// watches; a lone call sleeps at once and costs no more than it would without the spin.
constexpr Microseconds kAnswerSpin{20};
constexpr Microseconds kHurry{1000};

class CallChannel {
  public:
    explicit CallChannel(std::string serverName);
    ~CallChannel();
    CallChannel(const CallChannel&) = delete;
    CallChannel& operator=(const CallChannel&) = delete;

    // Opens the way to the server now, so that a missing server is reported at once, and starts
    // watching it.
    quorvel_error Open() QUORVEL_EXCLUDES(guard);

    // In a child made by fork, before anything else runs there: lets go of everything of the
    // parent's (its server's objects, its threads' locks, its watcher); the next call attaches
    // afresh. Handles of the parent's server are refused (see Call).
    void ForgetAfterFork();

    // Runs one call of the remote function of `request` (see requests.h): writes the request
    // into the argument area, and when the server has run the function (status Done), reads the
    // answer, which gives the outcome. A refused call (status Failed) gives
    // QUORVEL_ERROR_REFUSED.
    //
    // Each server this channel attaches to gets a number of its own, never 0 and never used
    // again in this process. `forServer` is the server the call is meant for (0: whichever
    // runs); once the channel has let go of that server, the call fails with
    // QUORVEL_ERROR_SERVER_GONE and reaches no server. `*answeredBy` (when not null) is set to
    // the server that answered the call, 0 when none did.
    template <Request R>
    quorvel_error Call(R& request, uint64_t forServer = 0, uint64_t* answeredBy = nullptr)
        QUORVEL_EXCLUDES(guard) {
        if (answeredBy != nullptr) *answeredBy = 0;
        const TimePoint entered = MonotonicClock::now();
        platform::MutexLock lock(guard);
        if (const quorvel_error error = ReachLocked(forServer); error != QUORVEL_OK) return error;
        return CallLocked(request, entered, answeredBy);
    }

    // The lanes of the server attached to (attaching to one first when none is), for a connect:
    // `*server` is its number and `*way` its lanes (with no lane chosen yet); null lanes when it
    // offers none or the library is not to use them (QUORVEL_LANES=0).
    quorvel_error LanesForConnect(uint64_t* server, LaneWay* way) QUORVEL_EXCLUDES(guard);
    // The way to `lane` of the server `forServer`; none once the channel has let go of that
    // server (or when it has no lanes). Needs no lock of the channel.
    std::optional<LaneWay> LaneOf(uint64_t forServer, uint32_t lane) const
        QUORVEL_EXCLUDES(attachMutex);
    // A call with a connection that has `lane` of the server `forServer`, made in that lane;
    // QUORVEL_ERROR_SERVER_GONE (reaching no server) once the channel has let go of it. Other
    // calls go on meanwhile, in the shared block and in other lanes.
    template <Request R>
    quorvel_error CallInLane(uint32_t lane, R& request, uint64_t forServer)
        QUORVEL_EXCLUDES(guard, attachMutex) {
        const std::optional<LaneWay> way = LaneOf(forServer, lane);
        if (!way) return QUORVEL_ERROR_SERVER_GONE;
        const quorvel_error error = client::CallInLane(*way, request);
        if (error == QUORVEL_ERROR_SERVER_GONE) LetGoOf(forServer);
        return error;
    }
    // The server `forServer` was found gone outside a call of the shared block (in a lane, or by
    // a read of a ring): the channel lets go of it now, as a call that finds it gone does.
    void LetGoOf(uint64_t forServer) QUORVEL_EXCLUDES(guard);
    // Wakes the reads asleep of `handle` (with `lane` of the server `forServer`, -1 for none) in
    // this process, to look again at what they wait for; does nothing once the channel has let
    // go of that server. Needs no lock of the channel.
    void WakeReaders(uint64_t forServer, int32_t handle, int32_t lane)
        QUORVEL_EXCLUDES(attachMutex);
    // The claims of lanes of this channel's connections.
    LaneKeeper& Keeper() { return keeper; }

    // Whether the server `forServer` may have ConnectWhy: false once it has refused it
    // (NoConnectWhy), as an older server does. Needs no lock of the channel.
    bool MayConnectWhy(uint64_t forServer) const { return withoutConnectWhy != forServer; }
    void NoConnectWhy(uint64_t forServer) { withoutConnectWhy = forServer; }
    // The same for ConnectWith, which a server older than framing modes refuses.
    bool MayConnectWith(uint64_t forServer) const { return withoutConnectWith != forServer; }
    void NoConnectWith(uint64_t forServer) { withoutConnectWith = forServer; }

    // The frames signals of the server `forServer` (as in Call), attaching to a server first
    // when none is attached; null when that server publishes none (it is older than they are,
    // and has no ReadMany either, or its block was cut short under this process), or when the
    // channel holds another server or none. Sleeping on them needs no lock of the channel: calls
    // of other threads go through meanwhile.
    std::shared_ptr<FrameWaiter> FramesOf(uint64_t forServer) QUORVEL_EXCLUDES(guard);

    // The frames signals of the server `forServer` as the channel holds them now, without
    // attaching and without waiting for a call under way (null as for FramesOf).
    std::shared_ptr<FrameWaiter> HeldFramesOf(uint64_t forServer) const
        QUORVEL_EXCLUDES(attachMutex);

    // The write-ended events of the server `forServer` (as in FramesOf); null when that server
    // has none (it is older than they are: its writes wait in the server), or when the channel
    // holds another server or none.
    std::shared_ptr<WriteWaiter> WritesOf(uint64_t forServer) QUORVEL_EXCLUDES(guard);

    // The next call expects the server awake (it has just woken this process): it watches for
    // the answer before it sleeps, as a call in quick succession does.
    void Hurry() QUORVEL_EXCLUDES(guard);

    // This channel is about to sleep (a read waiting for frames): the turn it kept for its next
    // call goes to the next in line now. Does nothing while another thread of this process is
    // in a call, which then decides about the turn.
    void LetTurnGo() QUORVEL_EXCLUDES(guard);

    // True while the server `forServer` runs and the channel is attached to it (see
    // client::ServerRuns), looked at without opening anything by name.
    bool ServerRuns(uint64_t forServer) const QUORVEL_EXCLUDES(attachMutex);

  private:
    // How a wait for the server's objects ended.
    enum class Wait { Acquired, ServerGone, Failed };

    // The call (see Call) on the attached server, in its steps; the call started at `entered`.
    template <Request R>
    quorvel_error CallLocked(R& request, TimePoint entered, uint64_t* answeredBy)
        QUORVEL_REQUIRES(guard) {
        unsigned char* area = nullptr;
        if (const quorvel_error error = StartLocked(static_cast<uint32_t>(R::kFunction),
                                                    sizeof(typename R::Args), entered, &area);
            error != QUORVEL_OK) {
            return error;
        }
        request.Write(area);
        const Answer answer = AwaitAnswerLocked(answeredBy);
        const quorvel_error result = answer == Answer::Done ? request.Read(area) : ErrorOf(answer);
        FinishLocked(answer);
        return result;
    }

    // Attaches to a server when none is, unless the call is meant for a server let go of.
    quorvel_error ReachLocked(uint64_t forServer) QUORVEL_REQUIRES(guard);
    // Steps 0 to 3 up to the arguments: the turn, the token and the server's mutex, Idle and
    // Return reset, the function id written. `*area` is then the argument area, to be written
    // before AwaitAnswerLocked. On an error nothing of the call is held any more.
    quorvel_error StartLocked(uint32_t functionId, uint32_t argumentSize, TimePoint entered,
                              unsigned char** area) QUORVEL_REQUIRES(guard);
    // Steps 3 and 4 from the arguments on: sets Call, releases the server's mutex and waits for
    // Return; sets `*answeredBy` when the server answered.
    Answer AwaitAnswerLocked(uint64_t* answeredBy) QUORVEL_REQUIRES(guard);
    // The wait of step 4; `released`: the server's mutex was released already.
    Wait WaitForAnswerLocked(bool released) QUORVEL_REQUIRES(guard);
    // Step 5 once the answer has been read: sets Idle, releases the token, keeps or ends the
    // turn. When the server did not answer, the channel then lets go of it.
    void FinishLocked(Answer answer) QUORVEL_REQUIRES(guard);

    // Attaching to the server, in its steps.
    quorvel_error OpenLocked() QUORVEL_REQUIRES(guard);
    quorvel_error MapCallBlockLocked() QUORVEL_REQUIRES(guard);
    quorvel_error OpenServerObjectsLocked() QUORVEL_REQUIRES(guard);
    // The frames block (its frame signals and turn line) and the write-ended events, where the
    // server offers them.
    quorvel_error OpenSignalsLocked() QUORVEL_REQUIRES(guard);
    // While OpenLocked attaches: asks the server for the generation of its frames block
    // (function Generation). None when the server is an older one that has no such function
    // (status 3) or answers what this library does not know. An error when the server could not
    // be asked (it ended meanwhile: QUORVEL_ERROR_NO_SERVER), after letting go of it.
    quorvel_error AskGenerationLocked(std::optional<uint32_t>* generation) QUORVEL_REQUIRES(guard);
    quorvel_error StartWatcherLocked() QUORVEL_REQUIRES(guard);
    // Publishes what calls in lanes and sleepers need of the server attached to (or that none
    // is).
    void PublishLocked() QUORVEL_REQUIRES(guard) QUORVEL_EXCLUDES(attachMutex);
    void CloseLocked() QUORVEL_REQUIRES(guard);
    // Ends the turn that this channel keeps, if any.
    void EndTurnLocked() QUORVEL_REQUIRES(guard);

    // Waits in slices, checking between slices that the server runs. `waitSlice(ms)` waits
    // once, for up to `ms`, and returns what platform::WaitForOne returns.
    template <typename WaitSlice>
    Wait WaitWhileServerRuns(WaitSlice waitSlice) QUORVEL_REQUIRES(guard);

    // The watcher thread: checks the server every interval while the channel is open.
    void Watch() QUORVEL_EXCLUDES(watchMutex);
    // Closes everything when the server has gone, unless a call is under way.
    void LetGoOfAGoneServer() QUORVEL_EXCLUDES(guard);
    void StopWatching() QUORVEL_EXCLUDES(watchMutex);

    const std::string name;

    platform::Mutex guard;  // one call at a time through this channel
    TimePoint lastCallStart QUORVEL_GUARDED_BY(guard);
    TimePoint lastCallEnd QUORVEL_GUARDED_BY(guard);
    // The call under way came right after the channel's previous one (see TurnLine::AfterCall).
    bool looping QUORVEL_GUARDED_BY(guard) = false;
    bool hurry QUORVEL_GUARDED_BY(guard) = false;  // see Hurry
    std::atomic<bool> open{false};  // changed under `guard`; the watcher reads it without
    // The number of the server attached to, 0 when none.
    uint64_t server QUORVEL_GUARDED_BY(guard) = 0;
    platform::UniqueHandle token QUORVEL_GUARDED_BY(guard);
    platform::UniqueHandle serverMutex QUORVEL_GUARDED_BY(guard);
    platform::UniqueHandle idleEvent QUORVEL_GUARDED_BY(guard);
    platform::UniqueHandle callEvent QUORVEL_GUARDED_BY(guard);
    platform::UniqueHandle returnEvent QUORVEL_GUARDED_BY(guard);
    platform::UniqueHandle mapping QUORVEL_GUARDED_BY(guard);
    unsigned char* view QUORVEL_GUARDED_BY(guard) = nullptr;
    uint32_t maxArgumentSize QUORVEL_GUARDED_BY(guard) = 0;
    // Null when the server publishes none. A sleeper may still hold the frame signals and the
    // write events after the channel has let go of them.
    std::shared_ptr<FrameWaiter> frames QUORVEL_GUARDED_BY(guard);
    std::shared_ptr<WriteWaiter> writes QUORVEL_GUARDED_BY(guard);
    // The channel's place in the turn line of the server's frames block: null when it has none.
    // Its turn is ended before the channel lets go of the server.
    std::unique_ptr<TurnLine> turns QUORVEL_GUARDED_BY(guard);
    // The server's ServerRunning and ServerAlive, held while attached.
    std::shared_ptr<ServerLife> life QUORVEL_GUARDED_BY(guard);
    // Null when the server offers none, or the library is not to use them.
    std::shared_ptr<Lanes> lanes QUORVEL_GUARDED_BY(guard);
    // Copies of `server`, `life`, `lanes` and `frames` for those that must not wait for `guard`,
    // which a call in the shared block holds for as long as the call takes.
    mutable platform::Mutex attachMutex;
    uint64_t publishedServer QUORVEL_GUARDED_BY(attachMutex) = 0;
    std::shared_ptr<ServerLife> publishedLife QUORVEL_GUARDED_BY(attachMutex);
    std::shared_ptr<Lanes> publishedLanes QUORVEL_GUARDED_BY(attachMutex);
    std::shared_ptr<FrameWaiter> publishedFrames QUORVEL_GUARDED_BY(attachMutex);
    // The server known to refuse ConnectWhy (ConnectWith), 0 for none. Server numbers are never
    // used again, so that a newer server attached later is asked afresh.
    std::atomic<uint64_t> withoutConnectWhy{0};
    std::atomic<uint64_t> withoutConnectWith{0};
    // Released (by CloseLocked) before the lanes are let go of; outlives every use of `guard`.
    LaneKeeper keeper;

    platform::Mutex watchMutex;
    std::condition_variable_any watchWake;  // wakes the watcher, under `watchMutex`
    bool stopping QUORVEL_GUARDED_BY(watchMutex) = false;
    // Started by the first OpenLocked, joined by the destructor.
    std::thread watcher;
};

// For tests: `pause` runs in every call once the call has been handed to the server, just before
// the wait for its answer, where a caller may be held up (preempted, stopped) for any time. Null
// removes it.
void SetPauseAfterPost(void (*pause)());
// Runs the pause set by SetPauseAfterPost, if any (calls in lanes).
void PauseAfterPost();

// True when a server runs under `serverName`: ServerRunning is signalled and a server holds
// ServerAlive. Both are opened and closed again at once: nothing of a server is kept by a look.
bool ServerRuns(const std::string& serverName);

}  // namespace client
