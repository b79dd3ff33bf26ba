// Console keys and stop signals on Linux.
//
// On a terminal, standard input is switched to non-canonical mode without echo (ISIG stays on,
// so Ctrl+C still raises SIGINT) with VMIN = VTIME = 0. The saved settings are put back at exit
// and when SIGINT, SIGTERM, SIGHUP or SIGQUIT end the process. On a pipe or a file the bytes are
// the key codes; once it ends, no key is waiting any more and nothing looks at it again.
// CatchStopSignals replaces those handlers for SIGINT, SIGTERM and SIGHUP: the terminal is then
// put back at the normal exit that follows.
//
// A main loop asks for keys on every pass, and a poll() each time would be a system call per
// pass. Instead a watcher thread sleeps in poll() until standard input is readable and then
// raises a flag, so that KeyWaiting with no input is one atomic load. The bytes themselves are
// still read by the caller: the watcher never reads, so it never takes input from a process
// that is not in the terminal's foreground, and it never changes the terminal. Once the flag is
// up the watcher sleeps until the caller has read and lowered it again.
//
// The console event lets the main loop sleep with nothing to do: the watcher sets it when it
// raises the flag, and the handler of a stop signal sets it too (setting an event is a few
// atomic operations and at most one futex call, safe in a signal handler). KeyWaiting resets it
// before it looks at the flag, so that a key that comes later sets it again. While the process is
// not in the terminal's foreground, the bytes waiting are not its own to read: the watcher then
// looks again every 100 ms instead of at once, so that keys are seen soon after the process
// comes to the foreground, without a busy loop before.
//
// KeyWaiting and ReadKey are used from one thread (the main loop).

#include "platform/console.h"
#include "platform/kernel.h"

#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace platform {
namespace {

termios savedTermios;
volatile sig_atomic_t termiosChanged = 0;

bool started = false;
bool terminal = false;  // standard input is a terminal
bool ended = false;     // input has ended: no key will ever come
unsigned char buffer[64];
size_t bufferBegin = 0;
size_t bufferEnd = 0;

void RestoreTerminal() {
    // tcsetattr is async-signal-safe, so this also runs inside the signal handler.
    if (termiosChanged != 0) tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
}

void RestoreAndReraise(int signalNumber) {
    RestoreTerminal();
    // SA_RESETHAND put the default action back on entry, and the signal is blocked until this
    // handler returns: the raised signal then ends the process as it would have without us.
    raise(signalNumber);
}

void InstallRestoreHandlers() {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) != 0) continue;
        // A signal the process was told to ignore (nohup, a shell's background job) or that
        // someone else handles stays as it is.
        if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
        struct sigaction action = {};
        action.sa_handler = RestoreAndReraise;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signalNumber, &action, nullptr);
    }
}

// A process outside the terminal's foreground group must not read it or change its settings:
// both stop the process (SIGTTIN, SIGTTOU). A terminal that is not our controlling terminal
// (ENOTTY here) has no job control over us.
bool Foreground() {
    const pid_t group = tcgetpgrp(STDIN_FILENO);
    return group == getpgrp() || (group == -1 && errno == ENOTTY);
}

// Switches the terminal to key-by-key input, once, as soon as the process is in the foreground.
void TakeTerminal() {
    if (termiosChanged != 0 || !Foreground()) return;
    if (tcgetattr(STDIN_FILENO, &savedTermios) != 0) return;
    termios keys = savedTermios;
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    InstallRestoreHandlers();
    std::atexit(RestoreTerminal);
    termiosChanged = 1;  // before the change, so that a signal in between still restores
    tcsetattr(STDIN_FILENO, TCSANOW, &keys);
}

// The flag between the watcher and the caller, a futex word: kWatching while the watcher polls,
// kReadable | the poll's revents once standard input is readable (or hung up, or invalid),
// kBackground when the caller found it readable outside the terminal's foreground, and
// kFinished when the caller has seen the end of the input and the watcher is to stop.
constexpr uint32_t kWatching = 0;
constexpr uint32_t kReadable = 0x10000;
constexpr uint32_t kFinished = 0x20000;
constexpr uint32_t kBackground = 0x40000;
std::atomic<uint32_t> inputState{kWatching};

// Set when a key may be waiting or a stop was requested; made by Start. Read by the signal
// handler, so written once, before the handlers can see it.
std::atomic<Handle> consoleEvent{nullptr};

void SignalConsole() {
    if (Handle event = consoleEvent.load(std::memory_order_acquire)) SetEvent(event);
}

// Sleeps while `word` holds `expected`, for up to `milliseconds` (-1: no limit).
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int milliseconds = -1) {
    timespec limit = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            milliseconds < 0 ? nullptr : &limit, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

void* WatchInput(void*) {
    for (;;) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        // poll, unlike read, is allowed outside the foreground group: it stops no one.
        const int result = poll(&input, 1, -1);
        if (result < 0 && errno != EINTR) poll(nullptr, 0, 100);  // out of memory: try later
        if (result <= 0) continue;
        inputState.store(kReadable | static_cast<uint32_t>(input.revents),
                         std::memory_order_release);
        SignalConsole();
        // Sleeps until the caller has read what there was.
        uint32_t state;
        while ((state = inputState.load(std::memory_order_acquire)) & kReadable) {
            FutexWait(inputState, state);
        }
        if (state == kFinished) return nullptr;
        if (state == kBackground) {
            FutexWait(inputState, kBackground, 100);
            uint32_t expected = kBackground;
            inputState.compare_exchange_strong(expected, kWatching, std::memory_order_acq_rel);
        }
    }
}

bool watched = false;  // the watcher runs; without it, KeyWaiting polls by itself

// Starts the watcher with every signal blocked, so that the signals meant for the process (and
// the handlers that put the terminal back) keep going to the main thread, as without it.
void StartWatcher() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    watched = pthread_create(&thread, &attributes, WatchInput, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
}

void Start() {
    if (started) return;
    started = true;
    terminal = isatty(STDIN_FILENO) != 0;
    // The terminal is taken first, when it can be, so that the watcher's first poll already sees
    // key-by-key input (a change of the settings also wakes a poll that runs).
    if (terminal) TakeTerminal();
    consoleEvent.store(CreateEventObject(nullptr), std::memory_order_release);
    StartWatcher();
}

}  // namespace

bool KeyWaiting() {
    Start();
    if (bufferBegin < bufferEnd) return true;
    if (ended) return false;
    if (terminal) TakeTerminal();  // a process started in the background takes it later
    // Reset before the flag is looked at: a key that comes after sets it again.
    if (Handle event = consoleEvent.load(std::memory_order_relaxed)) ResetEvent(event);
    uint32_t state = inputState.load(std::memory_order_acquire);
    if (!watched) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        state = poll(&input, 1, 0) > 0 ? kReadable | static_cast<uint32_t>(input.revents) : 0;
    }
    if ((state & kReadable) == 0) return false;
    if (terminal && !Foreground()) {
        if (watched) {
            // The watcher looks again in a while (and sets the event) rather than at once.
            inputState.store(kBackground, std::memory_order_release);
            FutexWake(inputState);
        }
        return false;
    }
    // stdin stays blocking: O_NONBLOCK would be set on an open file description shared with the
    // shell and other processes. poll said it is readable, so this read does not block.
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    const int error = errno;
    bool waiting = false;
    if (count > 0) {
        bufferBegin = 0;
        bufferEnd = static_cast<size_t>(count);
        waiting = true;
    } else if (count == 0) {
        // End of a pipe or file. On a terminal (VMIN = VTIME = 0) an empty read is only an end
        // when the line hung up.
        if (!terminal || (state & POLLHUP) != 0) ended = true;
    } else if (error != EINTR && error != EAGAIN) {
        ended = true;  // EIO after a hang-up, EBADF, ...
    }
    if (watched) {
        // Lets the watcher poll again, or end with the input.
        inputState.store(ended ? kFinished : kWatching, std::memory_order_release);
        FutexWake(inputState);
    }
    return waiting;
}

int ReadKey() {
    // Meant to follow KeyWaiting; without a waiting key it waits for one, like _getch.
    while (!KeyWaiting()) {
        if (ended) return -1;
        if (!watched) {
            pollfd input = {STDIN_FILENO, POLLIN, 0};
            poll(&input, 1, 100);
        } else {
            // Until the watcher changes the flag: it finds input, or looks again after a while
            // when the terminal was not ours to read.
            FutexWait(inputState, inputState.load(std::memory_order_acquire), 100);
        }
    }
    return buffer[bufferBegin++];
}

namespace {

volatile sig_atomic_t stopSignal = 0;  // the first request to stop, 0 before one came

void RequestStop(int signalNumber) {
    if (stopSignal == 0) {
        stopSignal = signalNumber;
        const int savedErrno = errno;
        SignalConsole();
        errno = savedErrno;
        return;
    }
    // Asked again while stopping: ends the process as the signal would have without us.
    RestoreTerminal();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);  // blocked until this handler returns, then it ends the process
}

}  // namespace

void CatchStopSignals() {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) != 0) continue;
        // Ignored signals (nohup, a background job of a script) stay ignored.
        if (current.sa_handler == SIG_IGN && (current.sa_flags & SA_SIGINFO) == 0) continue;
        struct sigaction action = {};
        action.sa_handler = RequestStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signalNumber, &action, nullptr);
    }
}

bool StopRequested() {
    return stopSignal != 0;
}

namespace {

// Lock-free, so that the handler may set it.
std::atomic<bool> reloadRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void RequestReload(int) {
    const int savedErrno = errno;
    reloadRequested.store(true, std::memory_order_release);
    SignalConsole();
    errno = savedErrno;
}

}  // namespace

void CatchReloadSignal() {
    struct sigaction action = {};
    action.sa_handler = RequestReload;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

bool TakeReloadRequest() {
    return reloadRequested.exchange(false, std::memory_order_acq_rel);
}

Handle ConsoleEvent() {
    Start();
    // Without the watcher nothing would set it when a key comes.
    return watched ? consoleEvent.load(std::memory_order_relaxed) : nullptr;
}

bool PrepareTerminalOutput() {
    return isatty(STDOUT_FILENO) == 1;
}

bool OutputIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    struct stat output;
    return stream != nullptr && std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) == 2 &&
           fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == device && output.st_ino == inode;
}

void UnbufferedOutput() {
    // Line buffering: every line leaves in one write as soon as its newline is printed (an
    // unbuffered stream would write the text and its newline separately).
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // Output into a pipe whose reader has gone (`quorvel-server | head`) would raise SIGPIPE and
    // end the server; ignored, the write fails with EPIPE and the line is dropped.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
