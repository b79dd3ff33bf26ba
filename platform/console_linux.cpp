// Console keys on Linux.
//
// On a terminal, standard input is switched to non-canonical mode without echo (ISIG stays on,
// so Ctrl+C still raises SIGINT) with VMIN = VTIME = 0, and a key is waiting when poll() says
// so. The saved settings are put back at exit and when SIGINT, SIGTERM, SIGHUP or SIGQUIT end
// the process. On a pipe or a file the bytes are the key codes; once it ends, no key is waiting
// any more and nothing polls it again.
//
// Used from one thread (the main loop).

#include "platform/console.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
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

void Start() {
    if (started) return;
    started = true;
    terminal = isatty(STDIN_FILENO) != 0;
}

}  // namespace

bool KeyWaiting() {
    Start();
    if (bufferBegin < bufferEnd) return true;
    if (ended) return false;
    if (terminal) {
        TakeTerminal();
        if (!Foreground()) return false;
    }
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0) return false;
    // stdin stays blocking: O_NONBLOCK would be set on an open file description shared with the
    // shell and other processes. poll said it is readable, so this read does not block.
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0) {
        bufferBegin = 0;
        bufferEnd = static_cast<size_t>(count);
        return true;
    }
    if (count == 0) {
        // End of a pipe or file. On a terminal (VMIN = VTIME = 0) an empty read is only an end
        // when the line hung up.
        if (!terminal || (input.revents & POLLHUP) != 0) ended = true;
        return false;
    }
    if (errno != EINTR && errno != EAGAIN) ended = true;  // EIO after a hang-up, EBADF, ...
    return false;
}

int ReadKey() {
    // Meant to follow KeyWaiting; without a waiting key it waits for one, like _getch.
    while (!KeyWaiting()) {
        if (ended) return -1;
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (terminal && !Foreground()) {
            poll(nullptr, 0, 100);
        } else {
            poll(&input, 1, 100);
        }
    }
    return buffer[bufferBegin++];
}

void UnbufferedOutput() {
    // Line buffering: every line leaves in one write as soon as its newline is printed (an
    // unbuffered stream would write the text and its newline separately).
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace platform
