// What a client that never reads costs the server: a device that keeps talking to a port whose
// only client ended without disconnecting must not grow the server's memory without end. The
// real server in its own process, a pseudo-terminal written at full speed, and the server's
// resident memory read from /proc.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvel.h"
#include "platform/clock.h"
#include "tests/support/child.h"
#include "tests/support/process.h"
#include "tests/support/sanitizer.h"
#include "tests/support/server_process.h"

namespace {

constexpr uint32_t kLongMs = 60000;

using test::kAddressSanitizer;
using test::kRunning;

// Connects to the port named in args[0] and ends without disconnecting, as a client process
// that crashed or forgot to: the server keeps its handle, and queues every frame for it.
QUORVEL_CHILD(connect_and_leave) {
    // Through the shared call block: the server cannot tell that such a client has gone, and
    // keeps its queue. (The handle of a client with a lane would be disconnected as its process
    // ends.)
    setenv("QUORVEL_LANES", "0", 1);
    quorvel_client* client = nullptr;
    if (args.size() != 1 || quorvel_open(&client) != QUORVEL_OK) return 1;
    int32_t handle = -1;
    if (quorvel_connect(client, args[0].c_str(), 115200, &handle) != QUORVEL_OK) return 2;
    std::printf("connected %d\n", static_cast<int>(handle));
    std::fflush(stdout);
    _exit(0);
}

bool WaitForOutput(test::ChildProcess& process, const std::string& text) {
    return process.WaitForOutput(text, kLongMs);
}

// The process id of the running child of this process whose command name is `name`; 0 when
// there is none.
pid_t FindChild(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
        if (comm == name.substr(0, 15) && ppid == getpid()) return std::stoi(pid);
    }
    return 0;
}

// Resident memory of a process in KiB, from VmRSS in /proc/PID/status; -1 when unreadable.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return kib;
    }
    return -1;
}

// A raw pseudo-terminal. The test keeps a descriptor of the slave end, opened before the
// server opens it, only to ask how many written bytes the server has not read yet.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;

    bool Open() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        const char* path = ptsname(master);
        if (path == nullptr) return false;
        name = path;
        slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (slave < 0 || tcgetattr(slave, &raw) != 0) return false;
        cfmakeraw(&raw);
        return tcsetattr(slave, TCSANOW, &raw) == 0;
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }

    bool Write(const std::vector<unsigned char>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Waits until the server has read everything written so far.
    bool WaitUntilRead() {
        const platform::SteadyClock::time_point start = platform::SteadyClock::now();
        for (;;) {
            int pending = 0;
            if (ioctl(slave, FIONREAD, &pending) != 0) return false;
            if (pending == 0) break;
            if (platform::SteadyClock::now() - start > std::chrono::milliseconds(kLongMs))
                return false;
            platform::Sleep(5);
        }
        // The last frame may still be on its way from the driver to the server's queues.
        platform::Sleep(200);
        return true;
    }
};

// `count` frames of 8 bytes numbered from `first`: of every three, the middle one is of an
// always-delivered type (0x21), the other two coalescible (0x10).
std::vector<unsigned char> Frames(uint32_t first, uint32_t count) {
    std::vector<unsigned char> bytes;
    bytes.reserve(count * 8u);
    for (uint32_t n = first; n < first + count; ++n) {
        const unsigned char type = n % 3 == 1 ? 0x21 : 0x10;
        bytes.insert(
            bytes.end(),
            {8, type, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n), 0x55, 0xAA});
    }
    return bytes;
}

TEST(QueueMemory, ServerMemoryStaysFlatWhileAClientNeverReads) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    Pty pty;
    ASSERT_TRUE(pty.Open()) << "no pseudo-terminal: " << std::strerror(errno);

    auto server = test::ChildProcess::Start(test::ProgramPath("quorvel-server"));
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForOutput(*server, kRunning)) << server->Output();
    const pid_t serverPid = FindChild("quorvel-server");
    ASSERT_NE(serverPid, 0);

    auto gone =
        test::ChildProcess::Start(test::SelfPath(), {"--child", "connect_and_leave", pty.name});
    ASSERT_TRUE(gone);
    int status = -1;
    ASSERT_TRUE(gone->Wait(kLongMs, &status));
    ASSERT_EQ(status, 0) << gone->Output();
    ASSERT_EQ(gone->Output(), "connected 0\n");

    // A third of the frames are always delivered: the first phase alone brings 100,000 of them,
    // more than a queue keeps, so the client's queue is full before the first measurement.
    constexpr uint32_t kPhase = 300000;
    const long before = ResidentKiB(serverPid);
    uint32_t next = 0;
    long after[2] = {0, 0};
    for (long& resident : after) {
        ASSERT_TRUE(pty.Write(Frames(next, kPhase)));
        next += kPhase;
        ASSERT_TRUE(pty.WaitUntilRead()) << "the server stopped reading the port";
        resident = ResidentKiB(serverPid);
    }
    std::printf(
        "resident memory of the server: %ld KiB at the start, %ld KiB after %u frames, "
        "%ld KiB after %u frames\n",
        before, after[0], kPhase, after[1], 2 * kPhase);
    ASSERT_GT(before, 0);
    // Each further always-delivered frame replaces the oldest one in the full queue, and each
    // coalescible frame the one before it: the second phase adds nothing. Kept without bound,
    // its 300,000 frames would take some 80 MB, and even its 100,000 always-delivered ones alone
    // some 30 MB.
    if (kAddressSanitizer) {
        std::printf("not compared: built with AddressSanitizer\n");
    } else {
        EXPECT_LT(after[1] - after[0], 8 * 1024) << "the server's memory grows with every frame";
    }

    // The server still serves: a new client of the port gets the next frame.
    quorvel_client* client = nullptr;
    ASSERT_EQ(quorvel_open(&client), QUORVEL_OK);
    std::unique_ptr<quorvel_client, void (*)(quorvel_client*)> closer(client, quorvel_close);
    int32_t handle = -1;
    ASSERT_EQ(quorvel_connect(client, pty.name.c_str(), 115200, &handle), QUORVEL_OK);
    EXPECT_EQ(handle, 1);
    ASSERT_TRUE(pty.Write({4, 0x21, 0x12, 0x34}));
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    ASSERT_EQ(quorvel_read(client, handle, 10.0f, frame, sizeof frame, &length, &received),
              QUORVEL_OK);
    ASSERT_EQ(received, 1);
    EXPECT_EQ(std::string(frame, frame + length), "\x04\x21\x12\x34");
    EXPECT_EQ(quorvel_disconnect(client, handle), QUORVEL_OK);

    server->WriteInput("q");
    ASSERT_TRUE(server->Wait(kLongMs, &status)) << server->Output();
    EXPECT_EQ(status, 0) << server->Output();
}

}  // namespace
