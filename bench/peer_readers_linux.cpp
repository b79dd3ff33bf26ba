// quorvel-bench-peer: the readers of the benchmarks that do without the client library (Linux):
// a process that reads the terminal itself, and TCP clients of ser2net, the peer.
//
//   latency-direct PATH COUNT
//       Opens the terminal PATH, prints "ready" and reads COUNT stamped frames (bench/latency.h);
//       prints the median and 99th percentile of their delays.
//   latency-tcp PORT COUNT
//       The same through a TCP connection to 127.0.0.1:PORT (TCP_NODELAY).
//   count-tcp PORT FRAMES IDLE [gate]
//       Connects, prints "ready" and reads 3-byte frames until FRAMES have come or none for IDLE
//       seconds (a minute before the first); prints as quorvel-bench-client's read does. With
//       "gate", reads nothing until a line comes on standard input (the bytes queue up meanwhile).
//   stream-tcp PORT BYTES IDLE
//       Connects, prints "ready" and reads the feeder's stream as bytes (bench/stream.h) until
//       BYTES have come or none for IDLE seconds (a minute before the first); prints the bytes
//       received, lost (missing at the end) and out of place.
//   idle-tcp PORT
//       Connects, prints "ready" and reads until its standard input ends; prints the bytes read.
//   gaps-tcp PORT
//       Connects, prints "ready" and reads until its standard input ends; each line "gap" on it
//       is answered "gap NS FRAMES", as quorvel-bench-client's gaps does.
// A failure is printed as a line starting with "error" and ends the program with status 1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/latency.h"
#include "bench/measure.h"
#include "bench/stream.h"

namespace {

constexpr int64_t kFirstFrameNs = 60'000'000'000;

[[noreturn]] void Fail(const std::string& what) {
    bench::PrintLine("error " + what + ": " + std::strerror(errno));
    std::exit(1);
}

int ConnectTcp(const char* portText) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(portText)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads into `buffer`, waiting up to `timeoutMs`; 0 at a time-out, -1 at the end of the stream.
ssize_t ReadSome(int fd, unsigned char* buffer, size_t size, int timeoutMs) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) Fail("poll");
    if (ready <= 0) return 0;
    const ssize_t got = read(fd, buffer, size);
    if (got < 0 && errno != EAGAIN && errno != EINTR) Fail("read");
    if (got == 0) return -1;
    return got < 0 ? 0 : got;
}

int Latency(int fd, uint64_t count) {
    bench::PrintLine("ready");
    std::vector<int64_t> delays;
    bench::StampedStream stream;
    unsigned char buffer[4096];
    while (delays.size() < count) {
        const ssize_t got = ReadSome(fd, buffer, sizeof buffer, 5000);
        if (got <= 0) break;
        stream.Take(buffer, static_cast<size_t>(got), bench::NowNs(), delays);
    }
    bench::PrintDelays(delays, count);
    return 0;
}

int Count(int fd, uint64_t frames, double idle, bool gate) {
    bench::PrintLine("ready");
    if (gate) {
        char byte = 0;
        while (read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
        }
    }
    const int64_t idleNs = static_cast<int64_t>(idle * 1e9);
    uint64_t bytes = 0;
    uint64_t disorder = 0;
    int expected = -1;
    int64_t first = 0;
    int64_t last = 0;
    int64_t lastActivity = bench::NowNs();
    unsigned char frame[3];
    unsigned char buffer[65536];
    while (bytes < frames * 3) {
        const ssize_t got = ReadSome(fd, buffer, sizeof buffer, 100);
        const int64_t now = bench::NowNs();
        if (got < 0) break;
        if (got == 0) {
            if (now - lastActivity > (bytes == 0 ? kFirstFrameNs : idleNs)) break;
            continue;
        }
        for (ssize_t i = 0; i < got; ++i, ++bytes) {
            frame[bytes % 3] = buffer[i];
            if (bytes % 3 != 2) continue;
            if (frame[0] != 3 || frame[1] != 0x0D || (expected >= 0 && frame[2] != expected)) {
                ++disorder;
            }
            expected = (frame[2] + 1) & 0xFF;
        }
        if (first == 0) first = now;
        last = now;
        lastActivity = now;
    }
    const uint64_t received = bytes / 3;
    bench::PrintResult({{"received", static_cast<double>(received)},
                        {"lost", static_cast<double>(frames - received)},
                        {"disorder", static_cast<double>(disorder)},
                        {"first_ns", static_cast<double>(first)},
                        {"last_ns", static_cast<double>(last)}});
    return 0;
}

int Stream(int fd, uint64_t total, double idle) {
    bench::PrintLine("ready");
    const int64_t idleNs = static_cast<int64_t>(idle * 1e9);
    bench::StreamCheck check;
    int64_t lastActivity = bench::NowNs();
    unsigned char buffer[65536];
    while (check.bytes < total) {
        const ssize_t got = ReadSome(fd, buffer, sizeof buffer, 100);
        const int64_t now = bench::NowNs();
        if (got < 0) break;
        if (got == 0) {
            if (now - lastActivity > (check.bytes == 0 ? kFirstFrameNs : idleNs)) break;
            continue;
        }
        check.Take(buffer, static_cast<size_t>(got));
        lastActivity = now;
    }
    bench::PrintResult({{"received", static_cast<double>(check.bytes)},
                        {"lost", static_cast<double>(total - std::min(total, check.bytes))},
                        {"disorder", static_cast<double>(check.misplaced)}});
    return 0;
}

int Idle(int fd) {
    bench::PrintLine("ready");
    uint64_t bytes = 0;
    pollfd watched[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    unsigned char buffer[4096];
    for (;;) {
        if (poll(watched, 2, -1) < 0 && errno != EINTR) Fail("poll");
        if (watched[1].revents != 0) break;
        if (watched[0].revents != 0) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            bytes += static_cast<uint64_t>(got);
        }
    }
    bench::PrintResult({{"bytes", static_cast<double>(bytes)}});
    return 0;
}

int Gaps(int fd) {
    bench::PrintLine("ready");
    int64_t last = bench::NowNs();
    int64_t longest = 0;
    uint64_t bytes = 0;
    std::string command;
    pollfd watched[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    unsigned char buffer[4096];
    for (;;) {
        if (poll(watched, 2, -1) < 0 && errno != EINTR) Fail("poll");
        if (watched[0].revents != 0) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) Fail("read");
            const int64_t now = bench::NowNs();
            longest = std::max(longest, now - last);
            last = now;
            bytes += static_cast<uint64_t>(got);
        }
        if (watched[1].revents != 0) {
            char byte = 0;
            if (read(STDIN_FILENO, &byte, 1) != 1) break;
            if (byte != '\n') {
                command += byte;
                continue;
            }
            if (command == "gap") {
                const int64_t gap = std::max(longest, bench::NowNs() - last);
                bench::PrintLine("gap " + std::to_string(gap) + " " + std::to_string(bytes / 3));
                longest = 0;
                bytes %= 3;
            }
            command.clear();
        }
    }
    return 0;
}

[[noreturn]] void Usage() {
    bench::PrintLine(
        "error usage: quorvel-bench-peer latency-direct PATH COUNT | latency-tcp PORT COUNT | "
        "count-tcp PORT FRAMES IDLE [gate] | stream-tcp PORT BYTES IDLE | idle-tcp PORT | gaps-tcp "
        "PORT");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Usage();
    const std::string mode = argv[1];
    uint64_t count = 0;
    if (mode == "latency-direct" && argc == 4 && bench::ParseCount(argv[3], &count)) {
        const int fd = open(argv[2], O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) Fail("open");
        return Latency(fd, count);
    }
    if (mode == "latency-tcp" && argc == 4 && bench::ParseCount(argv[3], &count)) {
        return Latency(ConnectTcp(argv[2]), count);
    }
    const bool gate = argc == 6 && std::string(argv[5]) == "gate";
    if (mode == "count-tcp" && (argc == 5 || gate) && bench::ParseCount(argv[3], &count)) {
        return Count(ConnectTcp(argv[2]), count, std::strtod(argv[4], nullptr), gate);
    }
    if (mode == "stream-tcp" && argc == 5 && bench::ParseCount(argv[3], &count)) {
        return Stream(ConnectTcp(argv[2]), count, std::strtod(argv[4], nullptr));
    }
    if (mode == "idle-tcp" && argc == 3) return Idle(ConnectTcp(argv[2]));
    if (mode == "gaps-tcp" && argc == 3) return Gaps(ConnectTcp(argv[2]));
    Usage();
}
