// quorvel-bench-floors: the floors and peers that a call is measured against, and the raw reader
// of a frame stream. Each exchange runs between two processes that the driver starts (and pins)
// itself: first "serve", which prints "ready" (for tcp "ready PORT") once it can be reached, then
// "call", which times COUNT round trips and prints the result. The answerer ends when the caller
// does.
//
//   serve cacheline NAME | call cacheline NAME COUNT
//       Both sides bounce one cache line in shared memory, busy polling: the hardware's limit.
//       A side that has polled for a while without an answer yields its core, so that the
//       exchange still moves when both share one core.
//   serve futex NAME | call futex NAME COUNT
//       Both sides sleep on one futex word in shared memory and wake each other.
//   serve tcp | call tcp PORT COUNT
//       An 8-byte request and an 8-byte answer over TCP on 127.0.0.1, TCP_NODELAY on both ends.
//   serve unix NAME | call unix NAME COUNT
//       The same over a Unix stream socket (in the abstract namespace).
//   tick MILLISECONDS
//       Prints "ready" and wakes every MILLISECONDS doing nothing else, until killed: what a
//       timed wake-up costs by itself, for the idle measurement.
//   rawread DEVICE FRAMES
//       Opens the terminal DEVICE, prints "ready", then reads FRAMES frames, each with one 1-byte
//       read of its length byte and one read of the rest; prints the steady-clock times of the
//       first and the last frame.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/measure.h"

namespace {

constexpr uint32_t kQuit = 0xFFFFFFFFu;  // odd, like every request
constexpr int kSpinsBeforeYield = 256;
constexpr size_t kMessageSize = 8;

[[noreturn]] void Fail(const std::string& what) {
    bench::PrintLine("error " + what + ": " + std::strerror(errno));
    std::exit(1);
}

// ---- shared word -------------------------------------------------------------------------------

// The caller writes an odd number, the answerer answers with the next (even) one.
struct alignas(64) SharedLine {
    std::atomic<uint32_t> word;
};

std::string ShmName(const std::string& name) {
    return "/quorvel-bench-" + name;
}

SharedLine* MapShared(const std::string& name, bool create) {
    const std::string path = ShmName(name);
    const int fd = create ? shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                          : shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) Fail("shm_open " + path);
    if (create && ftruncate(fd, 4096) != 0) Fail("ftruncate");
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) Fail("mmap");
    return static_cast<SharedLine*>(p);
}

void Pause() {
    __builtin_ia32_pause();
}

// Busy polls until the word differs from `seen`; returns the new value.
uint32_t SpinWhile(std::atomic<uint32_t>& word, uint32_t seen) {
    int spins = 0;
    for (;;) {
        const uint32_t value = word.load(std::memory_order_acquire);
        if (value != seen) return value;
        Pause();
        if (++spins == kSpinsBeforeYield) {
            spins = 0;
            sched_yield();
        }
    }
}

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
    // Shared between processes: no FUTEX_PRIVATE_FLAG.
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

uint32_t SleepWhile(std::atomic<uint32_t>& word, uint32_t seen) {
    for (;;) {
        const uint32_t value = word.load(std::memory_order_acquire);
        if (value != seen) return value;
        Futex(word, FUTEX_WAIT, seen);
    }
}

void Publish(std::atomic<uint32_t>& word, uint32_t value, bool wake) {
    word.store(value, std::memory_order_release);
    if (wake) Futex(word, FUTEX_WAKE, INT_MAX);
}

int ServeShared(const std::string& name, bool futex) {
    SharedLine* line = MapShared(name, true);
    bench::PrintLine("ready");
    uint32_t last = 0;
    for (;;) {
        const uint32_t value = futex ? SleepWhile(line->word, last) : SpinWhile(line->word, last);
        if (value == kQuit) break;
        last = value + 1;
        Publish(line->word, last, futex);
    }
    shm_unlink(ShmName(name).c_str());
    return 0;
}

int CallShared(const std::string& name, bool futex, uint64_t count) {
    SharedLine* line = MapShared(name, false);
    uint32_t seq = line->word.load();
    auto call = [&] {
        Publish(line->word, seq + 1, futex);
        seq = futex ? SleepWhile(line->word, seq + 1) : SpinWhile(line->word, seq + 1);
        return true;
    };
    bench::Summary summary;
    bench::TimeCalls(count / 10 < 1000 ? count / 10 : 1000, count, call, &summary);
    Publish(line->word, kQuit, futex);
    bench::PrintResult(summary);
    return 0;
}

// ---- sockets -----------------------------------------------------------------------------------

bool SendAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// False at the end of the stream or on an error.
bool ReceiveAll(int fd, unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void NoDelay(int fd) {
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) Fail("TCP_NODELAY");
}

sockaddr_un UnixAddress(const std::string& name, socklen_t* length) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file to remove afterwards.
    const std::string path = "quorvel-bench-" + name;
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    return address;
}

int ServeSocket(bool tcp, const std::string& name) {
    const int listener = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) Fail("socket");
    std::string ready = "ready";
    if (tcp) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // 127.0.0.1 only
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            Fail("bind");
        }
        ready += ' ';
        ready += std::to_string(ntohs(address.sin_port));
    } else {
        socklen_t length = 0;
        const sockaddr_un address = UnixAddress(name, &length);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            Fail("bind");
        }
    }
    if (listen(listener, 1) != 0) Fail("listen");
    bench::PrintLine(ready);
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) Fail("accept");
    close(listener);
    if (tcp) NoDelay(peer);
    unsigned char message[kMessageSize] = {};
    while (ReceiveAll(peer, message, sizeof message)) {
        message[4] = 1;  // the answer
        if (!SendAll(peer, message, sizeof message)) break;
    }
    close(peer);
    return 0;
}

int CallSocket(bool tcp, const std::string& where, uint64_t count) {
    const int fd = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    int connected;
    if (tcp) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str())));
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        socklen_t length = 0;
        const sockaddr_un address = UnixAddress(where, &length);
        connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    }
    if (connected != 0) Fail("connect");
    if (tcp) NoDelay(fd);
    unsigned char message[kMessageSize] = {4, 0, 0, 0, 0, 0, 0, 0};
    auto call = [&] {
        return SendAll(fd, message, sizeof message) && ReceiveAll(fd, message, sizeof message);
    };
    bench::Summary summary;
    if (!bench::TimeCalls(count / 10 < 1000 ? count / 10 : 1000, count, call, &summary)) {
        Fail("exchange");
    }
    close(fd);
    bench::PrintResult(summary);
    return 0;
}

// ---- raw frame reader --------------------------------------------------------------------------

bool ReadExactly(int fd, unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int RawRead(const std::string& device, uint64_t frames) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) Fail("open " + device);
    bench::PrintLine("ready");
    unsigned char frame[256];
    uint64_t received = 0;
    int64_t first = 0;
    int64_t last = 0;
    while (received < frames) {
        // One read for the length byte, one for the rest: what the server asks of the device.
        if (!ReadExactly(fd, frame, 1)) break;
        if (frame[0] > 1 && !ReadExactly(fd, frame + 1, frame[0] - 1u)) break;
        last = bench::NowNs();
        if (received == 0) first = last;
        ++received;
    }
    close(fd);
    bench::PrintResult({{"received", static_cast<double>(received)},
                        {"first_ns", static_cast<double>(first)},
                        {"last_ns", static_cast<double>(last)}});
    return 0;
}

// ---- idle floor -------------------------------------------------------------------------------

// Wakes every `milliseconds` and does nothing else, until killed.
int Tick(uint64_t milliseconds) {
    bench::PrintLine("ready");
    const timespec period = {static_cast<time_t>(milliseconds / 1000),
                             static_cast<long>(milliseconds % 1000) * 1000000L};
    for (;;) nanosleep(&period, nullptr);
}

[[noreturn]] void Usage() {
    bench::PrintLine(
        "error usage: quorvel-bench-floors serve cacheline|futex|unix NAME | serve tcp | "
        "call cacheline|futex|unix NAME COUNT | call tcp PORT COUNT | rawread DEVICE FRAMES | "
        "tick MILLISECONDS");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Usage();
    const std::string role = argv[1];
    const std::string kind = argv[2];
    uint64_t count = 0;
    if (role == "tick" && argc == 3 && bench::ParseCount(argv[2], &count) && count > 0) {
        return Tick(count);
    }
    if (role == "rawread" && argc == 4 && bench::ParseCount(argv[3], &count)) {
        return RawRead(kind, count);
    }
    if (role == "serve") {
        if (kind == "tcp" && argc == 3) return ServeSocket(true, "");
        if (argc != 4) Usage();
        if (kind == "cacheline") return ServeShared(argv[3], false);
        if (kind == "futex") return ServeShared(argv[3], true);
        if (kind == "unix") return ServeSocket(false, argv[3]);
    }
    if (role == "call" && argc == 5 && bench::ParseCount(argv[4], &count) && count > 0) {
        if (kind == "cacheline") return CallShared(argv[3], false, count);
        if (kind == "futex") return CallShared(argv[3], true, count);
        if (kind == "tcp") return CallSocket(true, argv[3], count);
        if (kind == "unix") return CallSocket(false, argv[3], count);
    }
    Usage();
}
