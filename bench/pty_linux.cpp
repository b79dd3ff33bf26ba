/*
 * Makes raw pseudo-terminals and feeds frames into their masters from a forked process. The feeder
 * repeats a prepared stream: it sleeps until the next frame is due when paced, and polls when the
 * terminal is full. Its start and end times come back through a shared mapping, its success
 * through the exit status, which Done() collects and Wait() turns into a Failure. The non-blocking
 * master that Open() sets up is what Send(), Drain() and the feeder rely on.
 */
#include "bench/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "bench/measure.h"
#include "bench/processes.h"

namespace bench {

std::unique_ptr<Pty> Pty::Open() {
    std::unique_ptr<Pty> pty(new Pty);
    // O_NOCTTY keeps the terminal from becoming the driver's controlling terminal.
    pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0 ||
        ptsname_r(pty->master, name, sizeof name) != 0) {
        throw Failure{"cannot make a pseudo-terminal"};
    }
    pty->slaveName = name;
    pty->slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios raw;
    if (pty->slave < 0 || tcgetattr(pty->slave, &raw) != 0) {
        throw Failure{"cannot open the pseudo-terminal " + pty->slaveName};
    }
    // Without raw mode the terminal would interpret the frames: by default the length byte 3 is
    // Ctrl-C and the type 0x0D is turned into a newline.
    cfmakeraw(&raw);
    // CLOCAL ignores the modem control lines, and CREAD enables receiving.
    raw.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(pty->slave, TCSANOW, &raw) != 0 ||
        fcntl(pty->master, F_SETFL, fcntl(pty->master, F_GETFL) | O_NONBLOCK) != 0) {
        throw Failure{"cannot set up the pseudo-terminal " + pty->slaveName};
    }
    return pty;
}

Pty::~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
}

// Only looks at the queue and takes nothing. A failed ioctl gives 0, the same as an empty queue.
size_t Pty::Unread() const {
    int count = 0;
    if (ioctl(slave, FIONREAD, &count) != 0) return 0;
    return static_cast<size_t>(count);
}

// After a short write the result is false, but the first bytes are already in the terminal.
bool Pty::Send(const void* data, size_t count) {
    return write(master, data, count) == static_cast<ssize_t>(count);
}

void Pty::Drain() {
    char buffer[4096];
    // Ends when the non-blocking master has nothing more to give; a blocking one would hang here.
    while (read(master, buffer, sizeof buffer) > 0) {
    }
}

// ---- feeder ------------------------------------------------------------------------------------

struct Feeder::Shared {
    // 0 until the feeder has stored its time, which is what Start() waits for.
    std::atomic<int64_t> startNs;
    std::atomic<int64_t> endNs;
};

namespace {

// 256 frames make one period of the sequence numbers; the buffer holds several periods, so a
// write can start at any position of the stream and still be long.
constexpr size_t kPeriodBytes = 256 * kFrameLength;
// 6 * 768 = 4,608 bytes, so even a write that starts at the last byte of a period can still take
// 3,841.
constexpr size_t kPeriods = 6;

// The time is absolute, so a sleep interrupted by a signal resumes without getting longer, and a
// time already past returns at once. `ns` must be on the CLOCK_MONOTONIC scale.
void SleepUntil(int64_t ns) {
    timespec t;
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// The feeder process: writes bytes [0, total) of the stream, each write at most up to `due()`.
// Returns the exit status: 0 done, 3 the terminal took nothing for 10 seconds, 4 failed.
template <typename Due>
int Feed(int master, uint64_t totalBytes, Due&& due, double framesPerSecond, int64_t start) {
    unsigned char stream[kPeriodBytes * kPeriods];
    for (size_t i = 0; i < sizeof stream; i += kFrameLength) {
        stream[i] = kFrameLength;
        stream[i + 1] = kFrameType;
        // Frame 255 gets 255 and frame 256, at byte 768, gets 0 again, so each period holds the
        // same bytes.
        stream[i + 2] = static_cast<unsigned char>((i / kFrameLength) & 0xFF);
    }
    // Counts bytes, not frames: a short write may stop inside a frame, and the next one goes on
    // from there.
    uint64_t written = 0;
    while (written < totalBytes) {
        const uint64_t limit = due();
        if (written >= limit) {
            // Paced: sleep until the next frame is due.
            const uint64_t nextFrame = written / kFrameLength;
            // Frame n is due n / framesPerSecond after the start: at 8,533.33/s, frame 1 comes
            // about 117 us in. Waking slightly early only repeats the loop. The unpaced feeder,
            // whose rate is 0, does not get here, as its limit is the total.
            SleepUntil(start + static_cast<int64_t>(static_cast<double>(nextFrame) * 1e9 /
                                                    framesPerSecond));
            continue;
        }
        // With 1,000 bytes written the offset is 232, and up to 4,376 bytes can follow in one
        // write.
        const size_t offset = written % kPeriodBytes;
        size_t length = sizeof stream - offset;
        if (length > limit - written) length = static_cast<size_t>(limit - written);
        const ssize_t n = write(master, stream + offset, length);
        if (n > 0) {
            written += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return 4;
        // The terminal is full: wait for room. Only a full 10 s without any ends the feeder; an
        // interrupted poll() just tries again.
        pollfd p = {master, POLLOUT, 0};
        if (poll(&p, 1, 10000) == 0) return 3;
    }
    return 0;
}

}  // namespace

std::unique_ptr<Feeder> Feeder::Start(const Pty& pty, uint64_t frames, double framesPerSecond,
                                      int cpu) {
    std::unique_ptr<Feeder> feeder(new Feeder);
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw Failure{"cannot start the feeder"};
    // Mapped before fork(), so both processes see the same two values, which begin at 0.
    feeder->shared = new (memory) Shared{};
    const pid_t pid = fork();
    if (pid < 0) throw Failure{"cannot start the feeder: fork failed"};
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Sleeps end within a microsecond of their time, not the default 50 us later.
        prctl(PR_SET_TIMERSLACK, 1UL);
        if (cpu != kAnyCpu) SetAffinity(0, cpu);
        const uint64_t totalBytes = frames * kFrameLength;
        // The same start serves StartNs() and the pacing, so due times can be worked out from it.
        const int64_t start = NowNs();
        feeder->shared->startNs.store(start);
        int status;
        if (framesPerSecond <= 0) {
            status = Feed(
                pty.Master(), totalBytes, [&] { return totalBytes; }, 0, start);
        } else {
            auto due = [&] {
                const double elapsed = static_cast<double>(NowNs() - start) * 1e-9;
                // The 1 makes the first frame due at time 0. After 1 ms at 8,533.33/s, 8 + 1 = 9
                // frames or 27 bytes are due. A feeder that fell behind catches up in one larger
                // write.
                const auto dueFrames =
                    static_cast<uint64_t>(std::floor(elapsed * framesPerSecond)) + 1;
                return dueFrames * kFrameLength < totalBytes ? dueFrames * kFrameLength
                                                             : totalBytes;
            };
            status = Feed(pty.Master(), totalBytes, due, framesPerSecond, start);
        }
        feeder->shared->endNs.store(NowNs());
        // Leaves without returning into the driver's code, which would otherwise run a second time
        // in this copy of the process.
        _exit(status);
    }
    feeder->pid = pid;
    // The start is the feeder's own first write: wait until it has taken its time, so that
    // StartNs() is valid from here on.
    while (feeder->shared->startNs.load() == 0) {
        if (feeder->Done()) throw Failure{"the feeder ended before it started"};
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return feeder;
}

Feeder::~Feeder() {
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (shared != nullptr) munmap(shared, sizeof(Shared));
}

// Reaps the feeder and keeps its status. A feeder killed by a signal is done too, with status -1,
// which Wait() reports as a failure.
bool Feeder::Done() {
    if (reaped) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    reaped = true;
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

void Feeder::Wait(double seconds) {
    const int64_t deadline = NowNs() + static_cast<int64_t>(seconds * 1e9);
    while (!Done()) {
        if (NowNs() > deadline) throw Failure{"the feeder did not finish in time"};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (exitStatus == 3) throw Failure{"the terminal took no bytes for 10 seconds"};
    if (exitStatus != 0) throw Failure{"the feeder failed"};
}

int64_t Feeder::StartNs() const {
    return shared->startNs.load();
}
// Still 0 while the feeder writes, so this has a meaning only after Done(). It is also set when
// the feeder gave up.
int64_t Feeder::EndNs() const {
    return shared->endNs.load();
}

}  // namespace bench
