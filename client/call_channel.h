#pragma once
// The client side of the call handshake: one process's way to the call block of a server.
//
// Calls of several client processes are kept apart by a client-side named mutex, the call token
// (the server name followed by "::Client"). A call runs as follows:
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
//   5. Read status and results, set Idle, release the token.
// When the server has gone, every handle is closed, so that nothing of the old server is kept
// alive and a new one can start; the next call opens the way to the new server.
//
// A channel that makes no call would never notice that its server has gone, and the call block
// it keeps would stop any new server from starting. So while the channel holds a server's
// objects, a watcher thread checks a few times a second that the server still runs and, once it
// is gone, closes them the same way. The watcher never delays a call: it skips its check while a
// call is under way (the call watches the server itself), makes its look at the server without
// holding up calls, and it sleeps without waking while the channel holds nothing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/frame_waiter.h"
#include "client/write_waiter.h"
#include "platform/kernel.h"
#include "quorvel.h"

namespace client {

class CallChannel {
  public:
    explicit CallChannel(std::string serverName);
    ~CallChannel();
    CallChannel(const CallChannel&) = delete;
    CallChannel& operator=(const CallChannel&) = delete;

    // Opens the way to the server now, so that a missing server is reported at once, and starts
    // watching it.
    quorvel_error Open();

    // In a child made by fork, before anything else runs there: lets go of everything of the
    // parent's (its server's objects, its threads' locks, its watcher); the next call attaches
    // afresh. Handles of the parent's server are refused (see Call).
    void ForgetAfterFork();

    // Runs one call of `functionId` with an argument block of `argumentSize` bytes.
    // `writeArguments` fills the argument area (of at least `argumentSize` bytes) before the
    // call; when the server has run the function (status Done), `readResults` reads the area
    // and gives the outcome. A refused call (status Failed) gives QUORVEL_ERROR_REFUSED.
    //
    // Each server this channel attaches to gets a number of its own, never 0 and never used
    // again in this process. `forServer` is the server the call is meant for (0: whichever
    // runs); once the channel has let go of that server, the call fails with
    // QUORVEL_ERROR_SERVER_GONE and reaches no server. `*answeredBy` (when not null) is set to
    // the server that answered the call, 0 when none did.
    quorvel_error Call(uint32_t functionId, uint32_t argumentSize,
                       const std::function<void(unsigned char* area)>& writeArguments,
                       const std::function<quorvel_error(const unsigned char* area)>& readResults,
                       uint64_t forServer = 0, uint64_t* answeredBy = nullptr);

    // The frames signals of the server `forServer` (as in Call), attaching to a server first
    // when none is attached; null when that server publishes none (it is older than they are,
    // and has no ReadMany either, or its block was cut short under this process), or when the
    // channel holds another server or none. Sleeping on them needs no lock of the channel: calls
    // of other threads go through meanwhile.
    std::shared_ptr<FrameWaiter> FramesOf(uint64_t forServer);

    // The write-ended events of the server `forServer` (as in FramesOf); null when that server
    // has none (it is older than they are: its writes wait in the server), or when the channel
    // holds another server or none.
    std::shared_ptr<WriteWaiter> WritesOf(uint64_t forServer);

    // The next call expects the server awake (it has just woken this process): it watches for
    // the answer before it sleeps, as a call in quick succession does.
    void Hurry();

    // This channel is about to sleep (a read waiting for frames): the turn it kept for its next
    // call goes to the next in line now. Does nothing while another thread of this process is
    // in a call, which then decides about the turn.
    void LetTurnGo();

    // True when a server runs under this channel's name (see client::ServerRuns).
    bool ServerRuns() const;

  private:
    enum class Wait { Acquired, ServerGone, Failed };

    quorvel_error OpenLocked();
    // The body of Call, on the server attached to (its objects opened); `entered` is when the
    // call was made.
    quorvel_error ExchangeLocked(
        uint32_t functionId, uint32_t argumentSize,
        const std::function<void(unsigned char* area)>& writeArguments,
        const std::function<quorvel_error(const unsigned char* area)>& readResults,
        uint64_t entered, uint64_t* answeredBy);
    // While OpenLocked attaches: asks the server for the generation of its frames block
    // (function Generation). None when the server is an older one that has no such function
    // (status 3) or answers what this library does not know. An error when the server could not
    // be asked (it ended meanwhile: QUORVEL_ERROR_NO_SERVER), after letting go of it.
    quorvel_error AskGenerationLocked(std::optional<uint32_t>* generation);
    void CloseLocked();
    // Ends the turn that this channel keeps, if any.
    void EndTurnLocked();
    // Waits in slices, checking between slices that the server runs. `waitSlice(ms)` waits
    // once, for up to `ms`, and returns what platform::WaitForOne returns.
    Wait WaitWhileServerRuns(const std::function<uint32_t(uint32_t)>& waitSlice);
    // The watcher thread: checks the server every interval while the channel is open.
    void Watch();
    // Closes everything when the server has gone, unless a call is under way.
    void LetGoOfAGoneServer();
    void StopWatching();

    std::mutex guard;            // one call at a time through this channel
    uint64_t lastCallStart = 0;  // monotonic microseconds; guarded by `guard`
    uint64_t lastCallEnd = 0;    // monotonic microseconds; guarded by `guard`
    bool hurry = false;          // see Hurry; guarded by `guard`
    std::string name;
    // Made once: a call allocates nothing while it holds the token.
    std::string serverRunningName;
    std::string serverAliveName;
    std::atomic<bool> open{false};  // changed under `guard`; the watcher reads it without
    uint64_t server = 0;            // the number of the server attached to; guarded by `guard`
    platform::UniqueHandle token;
    platform::UniqueHandle serverMutex;
    platform::UniqueHandle idleEvent;
    platform::UniqueHandle callEvent;
    platform::UniqueHandle returnEvent;
    platform::UniqueHandle mapping;
    unsigned char* view = nullptr;
    uint32_t maxArgumentSize = 0;
    std::shared_ptr<FrameWaiter> frames;  // null when the server publishes none
    std::shared_ptr<WriteWaiter> writes;  // null when the server publishes none
    // The turn in line of `frames` that this channel holds between calls (see Call); guarded by
    // `guard`. Ended before `frames` is let go of.
    struct Turn {
        bool held = false;
        uint32_t ticket = 0;
        uint64_t since = 0;  // when it began, monotonic microseconds
    } turn;

    std::mutex watchMutex;  // guards `stopping`; `watchWake` wakes the watcher with it
    std::condition_variable watchWake;
    bool stopping = false;
    std::thread watcher;
};

// For tests: `pause` runs in every call once the call has been handed to the server, just before
// the wait for its answer, where a caller may be held up (preempted, stopped) for any time. Null
// removes it.
void SetPauseAfterPost(void (*pause)());

// True when a server runs under `serverName`: ServerRunning is signalled and a server holds
// ServerAlive. Both are opened and closed again at once: nothing of a server is kept by a look.
bool ServerRuns(const std::string& serverName);

}  // namespace client
