// pty_relay LINK_A LINK_B [CONTROL]: a null-modem cable between two Wine COM ports, for the tests
// that run under Wine.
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
//
// With CONTROL, the device at LINK_A can be pulled out and plugged in again, as a USB adapter
// can: the relay makes CONTROL a FIFO and takes commands from it, one a line.
//   unplug  points LINK_A at /dev/null and closes both ends of its pseudo-terminal (whoever has
//           it open sees it hung up); bytes from LINK_B's side are dropped meanwhile
//   plug    makes a new pseudo-terminal and points LINK_A at it
//   hold    stops reading what is written to LINK_A, as a device whose input is never drained
//           (or whose flow control holds the line off): the writer's buffers fill, and then its
//           writes wait; bytes towards LINK_A still pass
//   release reads what is written to LINK_A again
// Once a command is carried out, the file CONTROL.state holds "plugged", "unplugged" or "held"
// (written under a temporary name and renamed into place), so that a test can wait for it.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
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

// The device goes away: its link first, so that nobody opens it anew, then both ends. The link
// is pointed at /dev/null rather than removed: for a COM name without a link Wine falls back to
// /dev/ttyS<n-1>, which may be a real serial line, while /dev/null is no serial line to anybody.
void CloseTerminal(Terminal& terminal) {
    terminal.slaveName = "/dev/null";
    MakeLink(terminal);
    close(terminal.master);
    close(terminal.slave);
    terminal.master = -1;
    terminal.slave = -1;
}

void WriteState(const std::string& control, const char* state) {
    const std::string path = control + ".state";
    const std::string temporary = path + ".tmp";
    FILE* file = fopen(temporary.c_str(), "w");
    if (file == nullptr) Fail("state file");
    fprintf(file, "%s\n", state);
    if (fclose(file) != 0 || rename(temporary.c_str(), path.c_str()) != 0) Fail("state file");
}

// One direction of the relay: what was read from `from` and not yet written to `to`.
struct Direction {
    Terminal* from;
    Terminal* to;
    char buffer[4096];
    size_t begin = 0;
    size_t end = 0;

    bool Empty() const { return begin == end; }
    void Clear() { begin = end = 0; }

    void Read() {
        const ssize_t got = read(from->master, buffer, sizeof(buffer));
        if (got <= 0) return;  // EAGAIN, or EIO while the slave is between opens
        begin = 0;
        end = static_cast<size_t>(got);
        Write();
    }

    void Write() {
        if (to->master < 0) {  // unplugged: the bytes have nowhere to go
            Clear();
            return;
        }
        const ssize_t put = write(to->master, buffer + begin, end - begin);
        if (put > 0) begin += static_cast<size_t>(put);
        if (begin == end) begin = end = 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: pty_relay LINK_A LINK_B [CONTROL]\n");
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

    // The control FIFO is opened for reading and writing, so that it never reports an end when
    // a writer closes it.
    const std::string control = argc == 4 ? argv[3] : "";
    int controlFd = -1;
    if (!control.empty()) {
        unlink(control.c_str());
        if (mkfifo(control.c_str(), 0600) != 0) Fail("mkfifo");
        controlFd = open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (controlFd < 0) Fail("open control");
        WriteState(control, "plugged");
    }
    std::string commands;
    bool held = false;
    printf("ready\n");
    fflush(stdout);

    Direction toB{&a, &b, {}};
    Direction toA{&b, &a, {}};
    for (;;) {
        // While a direction holds bytes that the other side had no room for, it waits for room
        // instead of reading more.
        const short aEvents =
            static_cast<short>((toB.Empty() && !held ? POLLIN : 0) | (toA.Empty() ? 0 : POLLOUT));
        const short bEvents =
            static_cast<short>((toA.Empty() ? POLLIN : 0) | (toB.Empty() ? 0 : POLLOUT));
        // An unplugged side has descriptor -1, which poll() leaves out.
        pollfd fds[4] = {{a.master, aEvents, 0},
                         {b.master, bEvents, 0},
                         {signalFd, POLLIN, 0},
                         {controlFd, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
        }
        if (fds[2].revents != 0) break;
        if (fds[0].revents & POLLIN) toB.Read();
        if (fds[1].revents & POLLOUT) toB.Write();
        if (fds[1].revents & POLLIN) toA.Read();
        if (fds[0].revents & POLLOUT) toA.Write();
        if (fds[3].revents & POLLIN) {
            char chunk[256];
            const ssize_t got = read(controlFd, chunk, sizeof(chunk));
            if (got > 0) commands.append(chunk, static_cast<size_t>(got));
            for (size_t end; (end = commands.find('\n')) != std::string::npos;) {
                std::string command = commands.substr(0, end);
                commands.erase(0, end + 1);
                if (!command.empty() && command.back() == '\r') command.pop_back();
                if (command == "unplug" && a.master >= 0) {
                    toA.Clear();
                    toB.Clear();
                    CloseTerminal(a);
                } else if (command == "plug" && a.master < 0) {
                    OpenTerminal(a);
                    MakeLink(a);
                } else if (command == "hold" || command == "release") {
                    held = command == "hold";
                }
                WriteState(control, a.master < 0 ? "unplugged" : held ? "held" : "plugged");
            }
        }
    }

    RemoveLink(a);
    RemoveLink(b);
    if (!control.empty()) {
        unlink(control.c_str());
        unlink((control + ".state").c_str());
    }
    return 0;
}
