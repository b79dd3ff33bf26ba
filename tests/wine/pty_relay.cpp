// pty_relay LINK_A LINK_B: a null-modem cable between two Wine COM ports, for the tests that run
// under Wine.
//
// Makes two pseudo-terminal pairs, sets both raw, points the symbolic links LINK_A and LINK_B
// (e.g. $WINEPREFIX/dosdevices/com7 and .../com17) at the two slaves and copies bytes between
// the two masters in both directions, each chunk read written on in one write where the other
// side has room. Prints "ready" once the links are in place, and runs until it gets SIGTERM,
// SIGINT or SIGHUP (or its parent dies), then removes the links and exits.
//
// The relay keeps both slaves open itself: a master whose slave has no open descriptor reports
// POLLHUP and EIO all the time, and the slave's settings would be lost between the opens of the
// programs under test.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

struct Terminal {
    int master = -1;
    int slave = -1;
    std::string slaveName;
    std::string link;
};

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "pty_relay: %s: %s\n", what, strerror(errno));
    exit(1);
}

void OpenTerminal(Terminal& terminal) {
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.master < 0) Fail("posix_openpt");
    if (grantpt(terminal.master) != 0 || unlockpt(terminal.master) != 0) Fail("unlockpt");
    const char* name = ptsname(terminal.master);
    if (name == nullptr) Fail("ptsname");
    terminal.slaveName = name;
    terminal.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.slave < 0) Fail("open slave");

    // Raw: no echo, no line editing, no translation of CR and LF, no flow-control characters,
    // 8 bits. The programs under test set their own line parameters on top of this.
    termios settings;
    if (tcgetattr(terminal.slave, &settings) != 0) Fail("tcgetattr");
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(terminal.slave, TCSANOW, &settings) != 0) Fail("tcsetattr");

    if (fcntl(terminal.master, F_SETFL, fcntl(terminal.master, F_GETFL) | O_NONBLOCK) != 0) {
        Fail("fcntl");
    }
}

void MakeLink(const Terminal& terminal) {
    // Made under a temporary name and renamed into place, so that the link never points to a
    // stale terminal nor is missing for a moment.
    const std::string temporary = terminal.link + ".tmp" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(terminal.slaveName.c_str(), temporary.c_str()) != 0) Fail("symlink");
    if (rename(temporary.c_str(), terminal.link.c_str()) != 0) Fail("rename");
}

void RemoveLink(const Terminal& terminal) {
    char target[256];
    const ssize_t length = readlink(terminal.link.c_str(), target, sizeof(target) - 1);
    if (length < 0) return;
    target[length] = '\0';
    if (terminal.slaveName == target) unlink(terminal.link.c_str());
}

// One direction of the relay: what was read from `from` and not yet written to `to`.
struct Direction {
    Terminal* from;
    Terminal* to;
    char buffer[4096];
    size_t begin = 0;
    size_t end = 0;

    bool Empty() const { return begin == end; }

    void Read() {
        const ssize_t got = read(from->master, buffer, sizeof(buffer));
        if (got <= 0) return;  // EAGAIN, or EIO while the slave is between opens
        begin = 0;
        end = static_cast<size_t>(got);
        Write();
    }

    void Write() {
        const ssize_t put = write(to->master, buffer + begin, end - begin);
        if (put > 0) begin += static_cast<size_t>(put);
        if (begin == end) begin = end = 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pty_relay LINK_A LINK_B\n");
        return 2;
    }

    // Signals are taken through a descriptor in the poll set, so that the links are removed on
    // the relay's own thread, outside any signal handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) Fail("signalfd");
    // Ends with the runner, also when the runner is killed outright.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 1;

    Terminal a, b;
    a.link = argv[1];
    b.link = argv[2];
    OpenTerminal(a);
    OpenTerminal(b);
    MakeLink(a);
    MakeLink(b);
    printf("ready\n");
    fflush(stdout);

    Direction toB{&a, &b, {}};
    Direction toA{&b, &a, {}};
    for (;;) {
        // While a direction holds bytes that the other side had no room for, it waits for room
        // instead of reading more.
        const short aEvents =
            static_cast<short>((toB.Empty() ? POLLIN : 0) | (toA.Empty() ? 0 : POLLOUT));
        const short bEvents =
            static_cast<short>((toA.Empty() ? POLLIN : 0) | (toB.Empty() ? 0 : POLLOUT));
        pollfd fds[3] = {{a.master, aEvents, 0}, {b.master, bEvents, 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
        }
        if (fds[2].revents != 0) break;
        if (fds[0].revents & POLLIN) toB.Read();
        if (fds[1].revents & POLLOUT) toB.Write();
        if (fds[1].revents & POLLIN) toA.Read();
        if (fds[0].revents & POLLOUT) toA.Write();
    }

    RemoveLink(a);
    RemoveLink(b);
    return 0;
}
