// Hostile port names on Linux: device files that are no serial line, FIFOs, symbolic links,
// path tricks, the server's own standard streams, and the server's own terminals (its
// controlling terminal and the terminals of its standard input and output, which are terminals
// like any serial line but must never be taken as a port).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile.h"
#include "tests/support/call_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "wire/args.h"
#include "wire/call_block.h"

namespace {

using test::kLongMs;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDone = static_cast<uint32_t>(lib::CallStatus::Done);

// Connects to `name` through the call block and disconnects again: both calls are served and the
// connect is accepted.
void ConnectAndDisconnect(test::CallClient& client, const std::string& name) {
    const hostile::ConnectOutcome connected = hostile::Connect(client, name);
    ASSERT_EQ(connected.status, kDone);
    EXPECT_EQ(connected.args.connected, 1);
    DisconnectArgs disconnect{connected.args.clientHandle, 0, {}};
    EXPECT_EQ(client
                  .Call(static_cast<uint32_t>(FunctionId::Disconnect), &disconnect,
                        sizeof disconnect, kLongMs)
                  .status,
              kDone);
}

struct FileState {
    std::string content;
    timespec written{};
};

FileState StateOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    FileState state{std::string(std::istreambuf_iterator<char>(in), {}), {}};
    struct stat info;
    if (stat(path.c_str(), &info) == 0) state.written = info.st_mtim;
    return state;
}

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A fresh folder under /tmp with a regular file, a folder, a FIFO and links, removed at the end.
class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/qhl.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        path = made;
        std::ofstream(File(), std::ios::binary) << "keep me\n";
        const bool ok = mkdir(Folder().c_str(), 0700) == 0 && mkfifo(Fifo().c_str(), 0600) == 0 &&
                        symlink(File().c_str(), (path + "/to-file").c_str()) == 0 &&
                        symlink(Folder().c_str(), (path + "/to-folder").c_str()) == 0 &&
                        symlink((path + "/loop").c_str(), (path + "/loop").c_str()) == 0;
        if (!ok) ADD_FAILURE() << "scratch objects: " << std::strerror(errno);
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string File() const { return path + "/f"; }
    std::string Folder() const { return path + "/d"; }
    std::string Fifo() const { return path + "/p"; }
    std::string path;
};

// Every event on the watched objects: opened, read, written, changed, moved or deleted.
class Watch {
  public:
    Watch() : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~Watch() {
        if (fd >= 0) close(fd);
    }
    bool Add(const std::string& path) {
        return fd >= 0 && inotify_add_watch(fd, path.c_str(), IN_ALL_EVENTS | IN_DONT_FOLLOW) >= 0;
    }
    // The events so far, as "path-index mask" lines. inotify queues an event in the system call
    // that causes it, so everything the server did before it answered is here.
    std::string Events() {
        std::string text;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                text += std::to_string(event->wd) + " " + std::to_string(event->mask) + "\n";
                at += sizeof(inotify_event) + event->len;
            }
        }
        return text;
    }
    int fd;
};

TEST(LinuxPortNames, FilesThatAreNoSerialLineAreRefusedUnopened) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const FileState fileBefore = StateOf(scratch.File());
    Watch watch;
    for (const std::string& path : {scratch.File(), scratch.Folder(), scratch.Fifo()}) {
        ASSERT_TRUE(watch.Add(path)) << path;
    }

    auto server = test::StartServer();
    ASSERT_TRUE(server);
    test::CallClient client;
    ASSERT_TRUE(client.IsOpen()) << client.Error();

    const std::vector<std::string> names = {
        "/dev/null",
        "/dev/zero",
        "/dev/full",
        "/dev/urandom",
        scratch.Fifo(),
        scratch.path + "/to-file",
        scratch.path + "/to-folder",
        scratch.path + "/loop",
        "/dev/.." + scratch.File(),  // /dev/../tmp/qhl.../f
        "/dev",
        "/dev/pts",
        "/",
        "/proc/self/mem",
        // The server's own standard streams, which are pipes here.
        "/proc/self/fd/0",
        "/proc/self/fd/1",
        "/dev/stdin",
        "/dev/stdout",
        "/dev/stderr",
        "/dev/fd/2",
        // Its controlling terminal, if it has one (if not, there is nothing to open).
        "/dev/tty",
    };
    size_t failures = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_LT(name.size(), kPortNameSize);
        EXPECT_TRUE(hostile::IsRefused(*server, hostile::Connect(client, name), failures));
        failures = test::Count(test::Text(*server), hostile::kOpenFailed);
    }

    // Not even opened: a FIFO opened would release a writer waiting for a reader.
    EXPECT_EQ(watch.Events(), "");
    const FileState fileAfter = StateOf(scratch.File());
    EXPECT_EQ(fileAfter.content, "keep me\n");
    EXPECT_TRUE(fileAfter.written == fileBefore.written);
    test::QuitServer(*server);
}

// --- the server's own terminals ----------------------------------------------------------------

// A pseudo-terminal; the test holds the master.
struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0 ||
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        path = name;
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master = -1;
    std::string path;
};

// What arrived on a master so far, appended to `text`.
void Collect(int master, std::string& text) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(master, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
}

std::string WithoutCarriageReturns(std::string text) {
    size_t at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
    return text;
}

// The terminal's settings as the slave has them (termios requests on a master reach its slave).
std::string Settings(const Pty& pty) {
    termios t{};
    if (tcgetattr(pty.master, &t) != 0) return "tcgetattr failed";
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// Whether the terminal is claimed for exclusive use (a flag of the slave: asked on a slave).
int Exclusive(const Pty& pty) {
    const int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flag = -1;
    if (ioctl(fd, TIOCGEXCL, &flag) != 0) flag = -1;
    close(fd);
    return flag;
}

// The server as a user starts it from a terminal, in a session of its own: `control` is its
// controlling terminal (on no descriptor), `input` its standard input and `output` its standard
// output and error.
class TerminalServer {
  public:
    TerminalServer(const Pty& control, const Pty& input, const Pty& output) {
        const std::string program = test::ProgramPath("quorvel-server");
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            setsid();
            const int c = open(control.path.c_str(), O_RDWR);  // becomes the controlling terminal
            if (c < 0 || ioctl(c, TIOCSCTTY, 0) != 0) _exit(126);
            const int in = open(input.path.c_str(), O_RDWR | O_NOCTTY);
            const int out = open(output.path.c_str(), O_RDWR | O_NOCTTY);
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
                _exit(126);
            }
            close(c);
            close(in);
            close(out);
            execv(argv[0], argv);
            _exit(127);
        }
        if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    ~TerminalServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits for the end; its exit status, or -1 when it did not end within kLongMs.
    int Wait() {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kLongMs);
        while (Clock::now() < deadline) {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    pid_t pid = -1;
};

// Waits until `text` (line ends as "\n") has come on the master; all that came, in `seen`.
bool WaitForText(int master, std::string& seen, const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLongMs);
    for (;;) {
        Collect(master, seen);
        if (WithoutCarriageReturns(seen).find(text) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        pollfd p = {master, POLLIN, 0};
        poll(&p, 1, 10);
    }
}

TEST(OwnTerminal, TheServersOwnTerminalsAreRefusedAndLeftAsTheyWere) {
    Pty control, input, output, other;
    ASSERT_FALSE(control.path.empty() || input.path.empty() || output.path.empty() ||
                 other.path.empty());
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string link = scratch.path + "/console";
    ASSERT_EQ(symlink(output.path.c_str(), link.c_str()), 0);
    // A terminal that is none of the server's: a device like any, which must still connect.
    termios raw{};
    ASSERT_EQ(tcgetattr(other.master, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(other.master, TCSANOW, &raw), 0);

    TerminalServer server(control, input, output);
    ASSERT_GT(server.pid, 0);
    std::string seen;
    ASSERT_TRUE(WaitForText(output.master, seen, test::kRunning)) << seen;
    test::CallClient client;
    ASSERT_TRUE(client.IsOpen()) << client.Error();

    // As they are with the server running: its key input changes the settings of its standard
    // input in its first pass of the main loop, which a call (of no function) has passed.
    unsigned char nothing[16] = {};
    ASSERT_TRUE(client.Call(0x7FFF, nothing, sizeof nothing, kLongMs).returned);
    const Pty* own[] = {&control, &input, &output};
    std::string before[3];
    for (int i = 0; i < 3; ++i) before[i] = Settings(*own[i]);

    const std::string pts = "/dev/pts/";
    const std::vector<std::string> names = {
        "/dev/tty",
        control.path,
        input.path,
        output.path,
        "//dev//pts//" + control.path.substr(pts.size()),
        "/dev/pts/../pts/" + input.path.substr(pts.size()),
        link,
        "/dev/stdin",
        "/dev/stdout",
        "/dev/stderr",
        "/proc/self/fd/0",
        "/proc/self/fd/1",
        "/dev/fd/2",
    };
    std::string expected = WithoutCarriageReturns(seen);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_LT(name.size(), kPortNameSize);
        const hostile::ConnectOutcome outcome = hostile::Connect(client, name);
        ASSERT_TRUE(outcome.returned);
        EXPECT_EQ(outcome.status, kDone);
        EXPECT_EQ(outcome.args.connected, 0);
        EXPECT_EQ(outcome.args.clientHandle, hostile::kUntouchedHandle);
        expected += "Connecting " + name + " at 9600 bps.\n" + hostile::kOpenFailed +
                    "  reason: " + name +
                    ": the server's own terminal (its console), which it never takes as a port; "
                    "give the name of a serial port, such as /dev/ttyUSB0\n";
        ASSERT_TRUE(WaitForText(output.master, seen, expected)) << seen;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Settings(*own[i]), before[i]) << own[i]->path;
        EXPECT_EQ(Exclusive(*own[i]), 0) << own[i]->path;
    }

    // Any other terminal still connects.
    ASSERT_NO_FATAL_FAILURE(ConnectAndDisconnect(client, other.path));
    expected += "Connecting " + other.path + " at 9600 bps.\nDisconnecting " + other.path + ".\n";
    ASSERT_TRUE(WaitForText(output.master, seen, expected)) << seen;

    // Nothing but the console lines came on the server's terminals.
    std::string elsewhere;
    Collect(control.master, elsewhere);
    Collect(input.master, elsewhere);
    EXPECT_EQ(elsewhere, "");
    EXPECT_EQ(WithoutCarriageReturns(seen), expected);

    ASSERT_EQ(write(input.master, "q", 1), 1);
    EXPECT_EQ(server.Wait(), 0);
    Collect(output.master, seen);
    EXPECT_EQ(WithoutCarriageReturns(seen), expected);
}

// Device nodes of every kind but terminals are refused without being opened: opening a device
// can act on it. The nodes are made here, so that an open shows: inotify reports the opens of a
// node made through its path. With them the pseudo-terminal multiplexer, which is of class tty
// but would make a new pseudo-terminal when opened.
TEST(LinuxPortNames, DeviceNodesOfNoTerminalAreRefusedUnopenedAndPseudoTerminalsConnect) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    struct Node {
        const char* name;
        unsigned major;
        unsigned minor;
    };
    const Node nodes[] = {{"null", 1, 3},    {"zero", 1, 5},    {"full", 1, 7},
                          {"urandom", 1, 9}, {"fuse", 10, 229}, {"ptmx", 5, 2}};
    Watch watch;
    for (const Node& node : nodes) {
        const std::string path = scratch.path + "/" + node.name;
        if (mknod(path.c_str(), S_IFCHR | 0600, makedev(node.major, node.minor)) != 0) {
            GTEST_SKIP() << "cannot make device nodes here: " << std::strerror(errno);
        }
        ASSERT_TRUE(watch.Add(path)) << path;
    }
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const std::string link = scratch.path + "/line";
    ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);

    auto server = test::StartServer();
    ASSERT_TRUE(server);
    test::CallClient client;
    ASSERT_TRUE(client.IsOpen()) << client.Error();
    size_t failures = 0;
    for (const Node& node : nodes) {
        const std::string path = scratch.path + "/" + node.name;
        SCOPED_TRACE(path);
        EXPECT_TRUE(hostile::IsRefused(*server, hostile::Connect(client, path), failures));
        failures = test::Count(test::Text(*server), hostile::kOpenFailed);
    }
    EXPECT_EQ(watch.Events(), "");

    // A pseudo-terminal connects, by its path and through a link.
    for (const std::string& name : {pty.path, link}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(ConnectAndDisconnect(client, name));
    }
    test::QuitServer(*server);

    // The watch does see an open through such a node.
    const int fd = open((scratch.path + "/null").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_NE(watch.Events(), "");
}

}  // namespace
