// quorvel-soak: the whole system under steady load for a given time (Linux only).
//
// It starts the server, makes four pseudo-terminal devices and eight client processes, two on
// each device's port, and lets them run: every device sends frames as fast as the server takes
// them, and every client reads, writes, writes blocks and probes. At the end it checks that
// - no always-delivered frame was lost or came out of order, and every frame was well formed;
// - every write and block a client was told had gone out reached the device intact, in order;
// - the server's resident memory did not grow between the end of the warm-up and the end;
// - the server still answers a call within a second, and ends cleanly with q.
// It prints its figures and "soak: PASS" or "soak: FAIL", and exits 0 or 1 accordingly.
//
// The frames a device sends (all bytes but the length and the type are 0x40 to 0x5F, so no
// frame byte is ever a probe answer 0x3F):
//   [0] length, 27 to 60      [1] type: 0x0D 0x21 0x22 0x39 (always delivered) or coalescible
//   [2] port                  [3..6] epoch       [7..14] frame number      [15..22] A
//   [23..26] check            [27..] filler
// numbers as hex digits, one per byte (0x40 + digit). A is the number of the frame among the
// always-delivered ones; for a coalescible frame, the number the next always-delivered frame
// will get. Frame numbers and A count up without gaps.
//
// Probes: the bytes that reach the server during a probe are consumed by the probe and
// lost by design, and the probe leaves the server taking the next byte as a length byte. So a
// device that sees a probe request finishes the frames it has started, answers 0x3F once, and
// stays silent for a second after the last request: the server is then in step with the frames
// again, whatever was lost. It then counts up its epoch. A client accepts a gap in A only where
// the epoch changes; a gap within an epoch is a lost frame.
//
// Pace: a device runs at most kWindow always-delivered frames ahead of the slower client of its
// port, so the clients keep up and no queue ever reaches its limit (frames dropped there would
// not be losses of the system). Within that window it sends as fast as the server reads.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvel.h"
#include "tests/support/sanitizer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPorts = 4;
constexpr int kClientsPerPort = 2;
constexpr int kClients = kPorts * kClientsPerPort;
constexpr int32_t kBaudRate = 9600;
// Always-delivered frames a device sends ahead of the slower client of its port.
constexpr int64_t kWindow = 4096;
// A device's silence after the last probe request it saw: longer than the server's wait for the
// rest of a frame at any rate the run uses (480 ms at 9600 bit/s) plus its 100 ms recovery.
constexpr double kHoldSeconds = 1.0;
constexpr unsigned char kProbeRequest = 0x01;
constexpr unsigned char kProbeAnswer = 0x3F;

// What a client does, and how often (seconds).
constexpr float kReadTimeout = 0.02f;
constexpr float kProbeTimeout = 0.5f;
constexpr double kWriteEvery = 0.02;
constexpr double kBlockEvery = 0.5;
constexpr double kProbeEvery = 12.0;

// The checks at the end.
constexpr long kResidentMarginKiB = 8 * 1024;
// A client that makes no call for this long is taken to hang.
constexpr double kStallSeconds = 30.0;

const std::string kRunning = "Server is running. Press 'q' to shut down...";

using test::kAddressSanitizer;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void SleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- frames ----------------------------------------------------------------------------------

constexpr unsigned char kAlwaysTypes[] = {0x0D, 0x21, 0x22, 0x39};
constexpr unsigned char kCoalescibleTypes[] = {0x10, 0x30, 0x44, 0x7E};
constexpr size_t kFrameHeader = 27;
constexpr size_t kMaxFrameLength = 60;

struct Frame {
    unsigned char type = 0;
    uint32_t port = 0;
    uint32_t epoch = 0;
    uint32_t number = 0;
    uint32_t a = 0;
};

uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

bool IsAlwaysDelivered(unsigned char type) {
    return std::find(std::begin(kAlwaysTypes), std::end(kAlwaysTypes), type) !=
           std::end(kAlwaysTypes);
}

// Type and length of frame `number` of port `port`: three in eight always delivered.
void Shape(uint32_t port, uint32_t number, unsigned char& type, size_t& length) {
    const uint32_t h = Mix(number * 8 + port);
    type = (h & 7) < 3 ? kAlwaysTypes[(h >> 3) & 3] : kCoalescibleTypes[(h >> 3) & 3];
    length = kFrameHeader + (h >> 5) % (kMaxFrameLength - kFrameHeader + 1);
}

uint16_t Check(const Frame& f, size_t length) {
    uint32_t h = Mix(f.type ^ static_cast<uint32_t>(length << 8) ^ (f.port << 16));
    h = Mix(h ^ f.epoch);
    h = Mix(h ^ f.number);
    h = Mix(h ^ f.a);
    return static_cast<uint16_t>(h);
}

void PutDigits(unsigned char* at, uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value >>= 4) at[i] = 0x40 + (value & 0xF);
}

bool GetDigits(const unsigned char* at, int digits, uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        if (at[i] < 0x40 || at[i] > 0x4F) return false;
        value = value << 4 | (at[i] - 0x40u);
    }
    return true;
}

size_t Encode(const Frame& f, size_t length, unsigned char* out) {
    out[0] = static_cast<unsigned char>(length);
    out[1] = f.type;
    PutDigits(out + 2, f.port, 1);
    PutDigits(out + 3, f.epoch, 4);
    PutDigits(out + 7, f.number, 8);
    PutDigits(out + 15, f.a, 8);
    PutDigits(out + 23, Check(f, length), 4);
    for (size_t i = kFrameHeader; i < length; ++i) out[i] = 0x50 + (i & 0xF);
    return length;
}

std::optional<Frame> Decode(const unsigned char* bytes, size_t length) {
    if (length < kFrameHeader || length > kMaxFrameLength || bytes[0] != length) return {};
    Frame f;
    f.type = bytes[1];
    uint32_t check = 0;
    if (!GetDigits(bytes + 2, 1, f.port) || !GetDigits(bytes + 3, 4, f.epoch) ||
        !GetDigits(bytes + 7, 8, f.number) || !GetDigits(bytes + 15, 8, f.a) ||
        !GetDigits(bytes + 23, 4, check) || check != Check(f, length)) {
        return {};
    }
    for (size_t i = kFrameHeader; i < length; ++i) {
        if (bytes[i] != 0x50 + (i & 0xF)) return {};
    }
    unsigned char type = 0;
    size_t expectedLength = 0;
    Shape(f.port, f.number, type, expectedLength);
    if (type != f.type || expectedLength != length) return {};
    return f;
}

// ---- what clients write -----------------------------------------------------------------------
// Every write and block of a client carries its next sequence number (one count for both), so
// the device sees whether each one arrived whole and in order.
//   write: A5, 0x40 + client, n (total length), sequence as 8 digits, filler up to n
//   block: head B6B6B6B6, then a payload of 0x40 + client, the sequence as 8 digits, filler;
//          tail E7E7E7E7

constexpr unsigned char kWriteMark = 0xA5;
constexpr uint32_t kBlockHead = 0xB6B6B6B6;
constexpr uint32_t kBlockTail = 0xE7E7E7E7;

std::vector<unsigned char> WriteMessage(int client, uint32_t sequence) {
    const size_t n = 12 + sequence % 100;
    std::vector<unsigned char> bytes(n);
    bytes[0] = kWriteMark;
    bytes[1] = static_cast<unsigned char>(0x40 + client);
    bytes[2] = static_cast<unsigned char>(n);
    PutDigits(&bytes[3], sequence, 8);
    for (size_t i = 11; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(0x60 + (i + sequence) % 16);
    return bytes;
}

std::vector<unsigned char> BlockPayload(int client, uint32_t sequence) {
    const size_t n = 9 + (sequence * 37u) % 2000;
    std::vector<unsigned char> bytes(n);
    bytes[0] = static_cast<unsigned char>(0x40 + client);
    PutDigits(&bytes[1], sequence, 8);
    for (size_t i = 9; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + sequence);
    return bytes;
}

// ---- figures shared between the processes -----------------------------------------------------

using Count = std::atomic<uint64_t>;
static_assert(Count::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

struct ClientFigures {
    std::atomic<int> state;      // 0 starting, 1 connected, 2 ended, 3 failed to connect
    std::atomic<int64_t> lastA;  // A of the last always-delivered frame accounted for; -1 before
    Count calls, reads, frames, always, coalescible;
    Count lost;        // always-delivered frames missing within an epoch: a failure
    Count probeGaps;   // always-delivered frames missing where the epoch changed: by design
    Count malformed;   // frames that are not what the device sent
    Count misplaced;   // frames out of order, or malformed ones inside an epoch: a failure
    Count callErrors;  // calls that did not return QUORVEL_OK
    Count writes, blocks, probes, answered;
    Count slowestCallMicros;
    std::atomic<int> errorTaken;
    char error[200];

    void Fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (errorTaken.exchange(1) != 0) return;
        va_list args;
        va_start(args, format);
        std::vsnprintf(error, sizeof error, format, args);
        va_end(args);
    }
};

struct Shared {
    std::atomic<int> stop;
    ClientFigures clients[kClients];
};

int PortOf(int client) {
    return client / kClientsPerPort;
}

// ---- the client processes ---------------------------------------------------------------------

class Checker {
  public:
    Checker(ClientFigures& figures, uint32_t port) : figures_(figures), port_(port) {}

    void Take(const unsigned char* bytes, size_t length) {
        figures_.frames.fetch_add(1, std::memory_order_relaxed);
        const std::optional<Frame> frame = Decode(bytes, length);
        if (!frame || frame->port != port_) {
            figures_.malformed.fetch_add(1, std::memory_order_relaxed);
            malformedPending_ = true;
            return;
        }
        const bool always = IsAlwaysDelivered(frame->type);
        (always ? figures_.always : figures_.coalescible).fetch_add(1, std::memory_order_relaxed);
        // The first always-delivered frame this one may be preceded by.
        const int64_t next = static_cast<int64_t>(frame->a);
        if (started_) {
            const bool newEpoch = frame->epoch != epoch_;
            if (frame->epoch < epoch_ || frame->number <= number_) {
                Misplaced("frame %u of epoch %u after frame %u of epoch %u", frame->number,
                          frame->epoch, number_, epoch_);
            } else if (next < lastA_ + 1) {
                Misplaced("frame %u (A %" PRId64 ") after always-delivered frame A %" PRId64,
                          frame->number, next, lastA_);
            } else if (next > lastA_ + 1) {
                const uint64_t gap = static_cast<uint64_t>(next - lastA_ - 1);
                if (newEpoch) {
                    figures_.probeGaps.fetch_add(gap, std::memory_order_relaxed);
                } else {
                    figures_.lost.fetch_add(gap, std::memory_order_relaxed);
                    figures_.Fail("%" PRIu64
                                  " always-delivered frames lost before frame %u "
                                  "(A %" PRId64 ", epoch %u)",
                                  gap, frame->number, next, frame->epoch);
                }
            }
            if (malformedPending_ && !newEpoch) {
                Misplaced("malformed frame before frame %u, within epoch %u", frame->number,
                          frame->epoch);
            }
        }
        started_ = true;
        malformedPending_ = false;
        epoch_ = frame->epoch;
        number_ = frame->number;
        lastA_ = always ? next : next - 1;
        figures_.lastA.store(lastA_, std::memory_order_relaxed);
    }

  private:
    template <typename... Args>
    void Misplaced(const char* format, Args... args) {
        figures_.misplaced.fetch_add(1, std::memory_order_relaxed);
        figures_.Fail(format, args...);
    }

    ClientFigures& figures_;
    uint32_t port_;
    bool started_ = false;
    bool malformedPending_ = false;
    uint32_t epoch_ = 0;
    uint32_t number_ = 0;
    int64_t lastA_ = -1;
};

// One client process: connects to its port and reads, writes and probes until told to stop.
int RunClient(Shared& shared, int index, const std::string& portName) {
    ClientFigures& figures = shared.clients[index];
    quorvel_client* client = nullptr;
    int32_t handle = -1;
    quorvel_error error = quorvel_open(&client);
    if (error == QUORVEL_OK) error = quorvel_connect(client, portName.c_str(), kBaudRate, &handle);
    if (error != QUORVEL_OK) {
        figures.Fail("cannot connect to %s: %s", portName.c_str(), quorvel_error_text(error));
        figures.state = 3;
        return 1;
    }
    figures.state = 1;

    Checker checker(figures, static_cast<uint32_t>(PortOf(index)));
    uint32_t sequence = 0;
    const Clock::time_point start = Clock::now();
    double nextWrite = 0.0;
    double nextBlock = 0.1 * index;
    // The probes of the clients are spread out: one of a port's clients probes every
    // kProbeEvery seconds, the other half-way between.
    double nextProbe = 2.0 + kProbeEvery * (0.5 * (index % kClientsPerPort) + 0.06 * index);
    unsigned char frame[QUORVEL_MAX_FRAME];

    auto call = [&](const char* what, auto&& body) {
        const Clock::time_point before = Clock::now();
        const quorvel_error result = body();
        const auto micros = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count());
        figures.calls.fetch_add(1, std::memory_order_relaxed);
        if (micros > figures.slowestCallMicros.load(std::memory_order_relaxed)) {
            figures.slowestCallMicros.store(micros, std::memory_order_relaxed);
        }
        if (result != QUORVEL_OK) {
            figures.callErrors.fetch_add(1, std::memory_order_relaxed);
            figures.Fail("%s: %s", what, quorvel_error_text(result));
        }
        return result == QUORVEL_OK;
    };

    while (shared.stop.load() == 0) {
        const double now = SecondsSince(start);
        if (now >= nextProbe) {
            int answered = 0;
            if (call("probe",
                     [&] { return quorvel_probe(client, handle, kProbeTimeout, &answered); })) {
                figures.probes.fetch_add(1, std::memory_order_relaxed);
                if (answered != 0) figures.answered.fetch_add(1, std::memory_order_relaxed);
            }
            nextProbe = now + kProbeEvery;
        } else if (now >= nextBlock) {
            const std::vector<unsigned char> payload = BlockPayload(index, sequence);
            if (call("write block", [&] {
                    return quorvel_write_block(client, handle, kBlockHead, payload.data(),
                                               payload.size(), kBlockTail);
                })) {
                ++sequence;
                figures.blocks.fetch_add(1, std::memory_order_relaxed);
            }
            nextBlock = now + kBlockEvery;
        } else if (now >= nextWrite) {
            const std::vector<unsigned char> message = WriteMessage(index, sequence);
            if (call("write", [&] {
                    return quorvel_write(client, handle, message.data(), message.size());
                })) {
                ++sequence;
                figures.writes.fetch_add(1, std::memory_order_relaxed);
            }
            nextWrite = now + kWriteEvery;
        } else {
            size_t length = 0;
            int received = 0;
            if (call("read", [&] {
                    return quorvel_read(client, handle, kReadTimeout, frame, sizeof frame, &length,
                                        &received);
                })) {
                figures.reads.fetch_add(1, std::memory_order_relaxed);
                if (received != 0) checker.Take(frame, length);
            }
        }
    }
    error = quorvel_disconnect(client, handle);
    if (error != QUORVEL_OK) figures.Fail("disconnect: %s", quorvel_error_text(error));
    quorvel_close(client);
    figures.state = 2;
    return 0;
}

// ---- the devices ------------------------------------------------------------------------------

struct DeviceFigures {
    Count frames, always, holds, answers;
    Count received[kClients];  // writes and blocks of each client that arrived intact
    Count errors;
    std::mutex lock;
    std::string firstError;

    void Fail(const std::string& text) {
        errors.fetch_add(1);
        std::lock_guard<std::mutex> guard(lock);
        if (firstError.empty()) firstError = text;
    }
};

// Takes apart what the server writes to a device: client writes, client blocks and probe
// requests, in any order but never inside one another.
class InputParser {
  public:
    InputParser(DeviceFigures& figures, int port) : figures_(figures), port_(port) {}

    // Returns how many probe requests were among the bytes.
    int Take(const unsigned char* bytes, size_t count) {
        int probes = 0;
        for (size_t i = 0; i < count; ++i) {
            const unsigned char b = bytes[i];
            if (message_.empty()) {
                if (b == kProbeRequest) {
                    ++probes;
                } else if (b == kWriteMark || b == static_cast<unsigned char>(kBlockHead >> 24)) {
                    message_.push_back(b);
                } else if (!broken_) {
                    Broken("unexpected byte " + Hex(b));
                }
                continue;
            }
            message_.push_back(b);
            if (message_[0] == kWriteMark) {
                if (message_.size() >= 3 && message_.size() == message_[2]) FinishWrite();
            } else if (message_.size() >= 8) {
                const size_t payload = Word(4);
                if (message_.size() == 8 + payload + 4) FinishBlock(payload);
            }
        }
        return probes;
    }

  private:
    static std::string Hex(unsigned b) {
        char text[8];
        std::snprintf(text, sizeof text, "%02X", b);
        return text;
    }
    uint32_t Word(size_t at) const {
        return uint32_t{message_[at]} << 24 | uint32_t{message_[at + 1]} << 16 |
               uint32_t{message_[at + 2]} << 8 | message_[at + 3];
    }
    void Broken(const std::string& what) {
        broken_ = true;  // one report is enough: the rest of the stream cannot be trusted
        figures_.Fail("port " + std::to_string(port_) + ": " + what);
    }
    // Checks the sender and its sequence number; returns false after reporting a fault.
    bool Sender(unsigned char clientByte, const unsigned char* digits) {
        const int client = clientByte - 0x40;
        uint32_t sequence = 0;
        if (client < 0 || client >= kClients || PortOf(client) != port_ ||
            !GetDigits(digits, 8, sequence)) {
            Broken("a write from an unknown sender");
            return false;
        }
        if (sequence != next_[client]) {
            Broken("write " + std::to_string(sequence) + " of client " + std::to_string(client) +
                   " arrived where " + std::to_string(next_[client]) + " was due");
            return false;
        }
        ++next_[client];
        figures_.received[client].fetch_add(1);
        return true;
    }
    void FinishWrite() {
        const size_t n = message_.size();
        if (n < 12) {
            Broken("a write of " + std::to_string(n) + " bytes");
        } else if (Sender(message_[1], &message_[3])) {
            const std::vector<unsigned char> expected =
                WriteMessage(message_[1] - 0x40, next_[message_[1] - 0x40] - 1);
            if (message_ != expected) Broken("a write arrived altered");
        }
        message_.clear();
    }
    void FinishBlock(size_t payload) {
        if (Word(0) != kBlockHead || Word(8 + payload) != kBlockTail || payload < 9) {
            Broken("a block with a wrong head, length or tail");
        } else if (Sender(message_[8], &message_[9])) {
            const int client = message_[8] - 0x40;
            const std::vector<unsigned char> expected = BlockPayload(client, next_[client] - 1);
            if (!std::equal(expected.begin(), expected.end(), message_.begin() + 8,
                            message_.begin() + 8 + static_cast<long>(payload)) ||
                expected.size() != payload) {
                Broken("a block arrived altered");
            }
        }
        message_.clear();
    }

    DeviceFigures& figures_;
    int port_;
    std::vector<unsigned char> message_;
    uint32_t next_[kClients] = {};
    bool broken_ = false;
};

class Device {
  public:
    Device(int port, Shared& shared) : port_(port), shared_(shared), parser_(figures, port) {}
    ~Device() {
        Stop();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }

    // Makes the pseudo-terminal; returns an error text, empty on success.
    std::string Open() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0) {
            return std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        }
        path_ = name;
        // Held open for the whole run: the line stays raw, and the master never sees the hang-up
        // of a device end that nobody has open.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios settings;
        if (slave_ < 0 || tcgetattr(slave_, &settings) != 0) {
            return "cannot open " + path_ + ": " + std::strerror(errno);
        }
        cfmakeraw(&settings);
        const int flags = fcntl(master_, F_GETFL);
        if (tcsetattr(slave_, TCSANOW, &settings) != 0 || flags < 0 ||
            fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
            return "cannot set up " + path_ + ": " + std::strerror(errno);
        }
        return {};
    }
    const std::string& Path() const { return path_; }
    // Descriptors that the client processes do not need.
    void CloseInChild() {
        close(master_);
        close(slave_);
    }

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    DeviceFigures figures;

  private:
    // The A of the slower client of the port, or -1.
    int64_t SlowestA() const {
        int64_t slowest = INT64_MAX;
        for (int c = port_ * kClientsPerPort; c < (port_ + 1) * kClientsPerPort; ++c) {
            slowest = std::min(slowest, shared_.clients[c].lastA.load(std::memory_order_relaxed));
        }
        return slowest;
    }

    // Appends frames while the window allows; false when it is full.
    bool Generate() {
        const int64_t slowest = SlowestA();
        for (int i = 0; i < 32; ++i) {
            Frame f;
            size_t length = 0;
            f.port = static_cast<uint32_t>(port_);
            f.epoch = epoch_;
            f.number = number_;
            f.a = a_;
            Shape(f.port, f.number, f.type, length);
            const bool always = IsAlwaysDelivered(f.type);
            if (always && static_cast<int64_t>(a_) - slowest > kWindow) return i != 0;
            const size_t at = out_.size();
            out_.resize(at + length);
            Encode(f, length, &out_[at]);
            ++number_;
            figures.frames.fetch_add(1, std::memory_order_relaxed);
            if (always) {
                ++a_;
                figures.always.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return true;
    }

    void Run() {
        Clock::time_point holdUntil;
        bool holding = false;
        bool answered = false;
        while (!stop_) {
            const Clock::time_point now = Clock::now();
            const bool flushed = sent_ == out_.size();
            if (flushed) {
                out_.clear();
                sent_ = 0;
            }
            bool windowFull = false;
            if (holding) {
                if (flushed && !answered) {
                    // After the frames already started: the probe finds everything before it.
                    out_.push_back(kProbeAnswer);
                    answered = true;
                    figures.answers.fetch_add(1, std::memory_order_relaxed);
                } else if (flushed && now >= holdUntil) {
                    holding = false;
                    ++epoch_;
                }
            }
            if (!holding && out_.empty()) windowFull = !Generate();

            int timeout = 50;
            if (windowFull) timeout = 2;
            if (holding) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(holdUntil - now).count();
                timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 50));
            }
            pollfd p = {master_, POLLIN, 0};
            if (sent_ < out_.size()) p.events |= POLLOUT;
            if (poll(&p, 1, timeout) <= 0) continue;

            if ((p.revents & POLLIN) != 0) {
                unsigned char bytes[4096];
                const ssize_t n = read(master_, bytes, sizeof bytes);
                if (n > 0 && parser_.Take(bytes, static_cast<size_t>(n)) > 0) {
                    if (!holding) {
                        holding = true;
                        answered = false;
                        figures.holds.fetch_add(1, std::memory_order_relaxed);
                    }
                    holdUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(kHoldSeconds));
                }
            }
            if ((p.revents & POLLOUT) != 0 && sent_ < out_.size()) {
                const ssize_t n = write(master_, out_.data() + sent_, out_.size() - sent_);
                if (n > 0) sent_ += static_cast<size_t>(n);
            }
        }
    }

    int port_;
    Shared& shared_;
    InputParser parser_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<unsigned char> out_;
    size_t sent_ = 0;
    uint32_t epoch_ = 0;
    uint32_t number_ = 0;
    uint32_t a_ = 0;
};

// ---- the server -------------------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class Server {
  public:
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) close(input_);
    }

    // Starts `command` with its standard input on a pipe and its output in `log`; returns an
    // error text, empty once the server says that it runs.
    std::string Start(const std::vector<std::string>& command, const std::string& log) {
        log_ = log;
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[0]);
        input_ = pipeFds[1];
        if (error != 0) {
            pid_ = -1;
            return "cannot start " + command[0] + ": " + std::strerror(error);
        }
        const Clock::time_point start = Clock::now();
        while (Output().find(kRunning) == std::string::npos) {
            if (SecondsSince(start) > 120.0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
                return "the server did not start:\n" + Output();
            }
            SleepSeconds(0.05);
        }
        return {};
    }

    pid_t Pid() const { return pid_; }
    std::string Output() const { return ReadFile(log_); }

    // Resident memory in KiB, from /proc; -1 when it cannot be read.
    long ResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            long kib = 0;
            if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return kib;
        }
        return -1;
    }

    // Sends q and waits for the end; returns an error text, empty when the server ended with
    // exit status 0.
    std::string Quit(double seconds) {
        if (write(input_, "q", 1) != 1) return "cannot send q to the server";
        const Clock::time_point start = Clock::now();
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (SecondsSince(start) > seconds) return "the server did not end after q";
            SleepSeconds(0.05);
        }
        pid_ = -1;
        if (!WIFEXITED(status))
            return "the server ended by signal " + std::to_string(WTERMSIG(status));
        if (WEXITSTATUS(status) != 0) {
            return "the server ended with exit status " + std::to_string(WEXITSTATUS(status));
        }
        return {};
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string log_;
};

// ---- the run ----------------------------------------------------------------------------------

volatile sig_atomic_t interrupted = 0;
extern "C" void Interrupt(int) {
    interrupted = 1;
}

struct Options {
    double seconds = 30.0;
    std::string server;
    std::vector<std::string> serverPrefix;
    std::string log;
    double reportEvery = 10.0;
    bool checkMemory = !kAddressSanitizer;
    double callLimit = 1.0;
};

const char kHelp[] =
    "Usage: quorvel-soak [OPTIONS]\n"
    "Runs the server under load: four pseudo-terminal devices sending frames as fast as the\n"
    "server takes them, eight client processes reading, writing and probing, two on each port.\n"
    "Checks that no frame is lost, every write arrives, the server's memory stays flat and it\n"
    "still answers at the end. Prints its figures and \"soak: PASS\" or \"soak: FAIL\".\n"
    "\n"
    "  --seconds S          how long to run (default 30)\n"
    "  --server PATH        the server program (default: quorvel-server beside this program)\n"
    "  --server-prefix CMD  run the server under CMD, words split at spaces (for instance\n"
    "                       \"valgrind --error-exitcode=99\"); implies --no-memory-check\n"
    "  --no-memory-check    do not check the server's resident memory (never checked in a\n"
    "                       build with AddressSanitizer, whose memory grows by design)\n"
    "  --call-limit S       longest answer allowed for the call at the end (default 1)\n"
    "  --log PATH           the server's output (default: a file in /tmp, removed on success)\n"
    "  --report S           print progress every S seconds (default 10)\n";

std::string ProgramDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string text(path, static_cast<size_t>(n));
    return text.substr(0, text.rfind('/'));
}

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    options.server = ProgramDir() + "/quorvel-server";
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        }
        if (name == "--no-memory-check") {
            options.checkMemory = false;
            continue;
        }
        if (i + 1 >= argc) return {};
        const std::string value = argv[++i];
        char* end = nullptr;
        if (name == "--seconds" || name == "--report" || name == "--call-limit") {
            const double seconds = std::strtod(value.c_str(), &end);
            if (*end != '\0' || !(seconds > 0.0)) return {};
            (name == "--seconds"  ? options.seconds
             : name == "--report" ? options.reportEvery
                                  : options.callLimit) = seconds;
        } else if (name == "--server") {
            options.server = value;
        } else if (name == "--server-prefix") {
            std::istringstream words(value);
            for (std::string word; words >> word;) options.serverPrefix.push_back(word);
            options.checkMemory = false;
        } else if (name == "--log") {
            options.log = value;
        } else {
            return {};
        }
    }
    return options;
}

struct Failures {
    std::vector<std::string> texts;
    void Add(const std::string& text) { texts.push_back(text); }
};

std::string Mib(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

// Times one call that the server must answer while everything runs: a connection attempt when
// all client handles are taken, which the server refuses at once.
std::optional<double> TimeRefusedConnect(const std::string& port, Failures& failures) {
    quorvel_client* client = nullptr;
    if (quorvel_open(&client) != QUORVEL_OK) {
        failures.Add("no server to call at the end");
        return {};
    }
    double slowest = 0.0;
    for (int i = 0; i < 5; ++i) {
        int32_t handle = -1;
        const Clock::time_point before = Clock::now();
        const quorvel_error error = quorvel_connect(client, port.c_str(), kBaudRate, &handle);
        slowest = std::max(slowest, SecondsSince(before));
        if (error != QUORVEL_ERROR_CONNECT_FAILED) {
            failures.Add(std::string("a ninth connection was not refused: ") +
                         quorvel_error_text(error));
            if (error == QUORVEL_OK) quorvel_disconnect(client, handle);
        }
    }
    quorvel_close(client);
    return slowest;
}

int Run(const Options& options) {
    if (quorvel_server_running() != 0) {
        std::fprintf(stderr, "quorvel-soak: a server runs already; it needs the server name\n");
        return 2;
    }
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        std::perror("quorvel-soak: mmap");
        return 2;
    }
    new (shared) Shared{};
    for (ClientFigures& c : shared->clients) c.lastA = -1;

    std::vector<std::unique_ptr<Device>> devices;
    for (int port = 0; port < kPorts; ++port) {
        devices.push_back(std::make_unique<Device>(port, *shared));
        if (const std::string error = devices.back()->Open(); !error.empty()) {
            std::fprintf(stderr, "quorvel-soak: %s\n", error.c_str());
            return 2;
        }
    }

    std::string log = options.log;
    if (log.empty()) {
        char path[] = "/tmp/quorvel-soak-server.XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) {
            std::perror("quorvel-soak: mkstemp");
            return 2;
        }
        close(fd);
        log = path;
    }
    std::vector<std::string> command = options.serverPrefix;
    command.push_back(options.server);
    Server server;
    if (const std::string error = server.Start(command, log); !error.empty()) {
        std::fprintf(stderr, "quorvel-soak: %s\n", error.c_str());
        return 1;
    }

    // The clients, before this process has any thread of its own.
    std::fflush(stdout);
    std::vector<pid_t> children;
    for (int c = 0; c < kClients; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string port = devices[PortOf(c)]->Path();
            for (auto& device : devices) device->CloseInChild();
            _exit(RunClient(*shared, c, port));
        }
        if (pid < 0) {
            std::perror("quorvel-soak: fork");
            shared->stop = 1;
            break;
        }
        children.push_back(pid);
    }
    Failures failures;
    const Clock::time_point connectStart = Clock::now();
    for (ClientFigures& c : shared->clients) {
        while (c.state.load() == 0 && SecondsSince(connectStart) < 60.0) SleepSeconds(0.01);
        if (c.state.load() != 1) failures.Add(std::string("a client did not connect: ") + c.error);
    }

    signal(SIGINT, Interrupt);
    signal(SIGTERM, Interrupt);
    for (auto& device : devices) device->Start();

    std::printf("soak: %.0f s, %d ports, %d clients, server pid %d, server output in %s\n",
                options.seconds, kPorts, kClients, static_cast<int>(server.Pid()), log.c_str());
    const double warmUp = std::min(std::max(5.0, 0.2 * options.seconds), 0.5 * options.seconds);
    const Clock::time_point start = Clock::now();
    long residentStart = -1;
    long residentEnd = -1;
    long residentPeak = -1;
    double nextReport = options.reportEvery;
    std::vector<uint64_t> lastCalls(kClients, 0);
    std::vector<double> lastProgress(kClients, 0.0);
    while (failures.texts.empty() && interrupted == 0) {
        SleepSeconds(0.25);
        const double now = SecondsSince(start);
        const long resident = server.ResidentKiB();
        residentPeak = std::max(residentPeak, resident);
        if (residentStart < 0 && now >= warmUp) residentStart = resident;
        for (int c = 0; c < kClients; ++c) {
            const uint64_t calls = shared->clients[c].calls.load();
            if (calls != lastCalls[c]) {
                lastCalls[c] = calls;
                lastProgress[c] = now;
            } else if (now - lastProgress[c] > kStallSeconds) {
                failures.Add("client " + std::to_string(c) + " made no call for " +
                             std::to_string(static_cast<int>(kStallSeconds)) + " s");
            }
        }
        if (now >= nextReport) {
            uint64_t frames = 0;
            for (auto& device : devices) frames += device->figures.frames.load();
            uint64_t delivered = 0;
            for (ClientFigures& c : shared->clients) delivered += c.frames.load();
            std::printf("soak: %4.0f s: %" PRIu64 " frames sent, %" PRIu64
                        " delivered, server resident %s\n",
                        now, frames, delivered, Mib(resident).c_str());
            std::fflush(stdout);
            nextReport += options.reportEvery;
        }
        if (now >= options.seconds) break;
        if (waitpid(server.Pid(), nullptr, WNOHANG) == server.Pid()) {
            failures.Add("the server ended during the run");
        }
    }
    const double ran = SecondsSince(start);
    residentEnd = server.ResidentKiB();
    if (residentStart < 0) residentStart = residentEnd;

    // The call at the end, with everything still running.
    const std::optional<double> callSeconds = TimeRefusedConnect(devices[0]->Path(), failures);

    shared->stop = 1;
    for (pid_t pid : children) {
        int status = 0;
        const Clock::time_point stopStart = Clock::now();
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (SecondsSince(stopStart) > 60.0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                failures.Add("a client did not end");
                break;
            }
            SleepSeconds(0.01);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures.Add("a client failed");
    }
    // What the clients wrote last may still be on its way to the devices.
    const Clock::time_point drainStart = Clock::now();
    auto writesArrived = [&] {
        for (int c = 0; c < kClients; ++c) {
            const ClientFigures& figures = shared->clients[c];
            if (devices[PortOf(c)]->figures.received[c].load() !=
                figures.writes.load() + figures.blocks.load()) {
                return false;
            }
        }
        return true;
    };
    while (!writesArrived() && SecondsSince(drainStart) < 10.0) SleepSeconds(0.05);
    for (auto& device : devices) device->Stop();

    const std::string quitError = server.Quit(options.serverPrefix.empty() ? 60.0 : 300.0);
    const std::string output = server.Output();

    // ---- figures and checks ----
    uint64_t framesSent = 0;
    uint64_t alwaysSent = 0;
    std::printf("soak: ran %.1f s\n", ran);
    for (int port = 0; port < kPorts; ++port) {
        DeviceFigures& d = devices[port]->figures;
        framesSent += d.frames.load();
        alwaysSent += d.always.load();
        std::printf("  port %d: %" PRIu64 " frames sent (%" PRIu64 " always delivered), %" PRIu64
                    " probes answered\n",
                    port, d.frames.load(), d.always.load(), d.answers.load());
        if (d.errors.load() != 0)
            failures.Add("device " + std::to_string(port) + ": " + d.firstError);
    }
    std::printf("  all ports: %" PRIu64 " frames, %" PRIu64 " always delivered, %.0f frames/s\n",
                framesSent, alwaysSent, static_cast<double>(framesSent) / ran);
    uint64_t lost = 0;
    for (int c = 0; c < kClients; ++c) {
        ClientFigures& f = shared->clients[c];
        const uint64_t arrived = devices[PortOf(c)]->figures.received[c].load();
        std::printf("  client %d (port %d): %" PRIu64 " frames (%" PRIu64
                    " always delivered, %" PRIu64 " coalescible) in %" PRIu64
                    " reads; lost %" PRIu64 ", missed in probes %" PRIu64 ", malformed %" PRIu64
                    "; %" PRIu64 " writes and %" PRIu64 " blocks (%" PRIu64 " arrived); %" PRIu64
                    " probes (%" PRIu64 " answered); slowest call %.3f s\n",
                    c, PortOf(c), f.frames.load(), f.always.load(), f.coalescible.load(),
                    f.reads.load(), f.lost.load(), f.probeGaps.load(), f.malformed.load(),
                    f.writes.load(), f.blocks.load(), arrived, f.probes.load(), f.answered.load(),
                    static_cast<double>(f.slowestCallMicros.load()) / 1e6);
        lost += f.lost.load();
        if (f.errorTaken.load() != 0) failures.Add("client " + std::to_string(c) + ": " + f.error);
        if (f.always.load() == 0) failures.Add("client " + std::to_string(c) + " received nothing");
        if (arrived != f.writes.load() + f.blocks.load()) {
            failures.Add("client " + std::to_string(c) + ": " +
                         std::to_string(f.writes.load() + f.blocks.load()) + " writes went out, " +
                         std::to_string(arrived) + " arrived");
        }
    }
    std::printf("  always-delivered frames lost: %" PRIu64 "\n", lost);
    if (options.checkMemory) {
        std::printf("  server resident memory: %s after %.0f s, %s at the end (peak %s)\n",
                    Mib(residentStart).c_str(), warmUp, Mib(residentEnd).c_str(),
                    Mib(residentPeak).c_str());
        if (residentEnd - residentStart > kResidentMarginKiB) {
            failures.Add("the server's resident memory grew by " +
                         Mib(residentEnd - residentStart));
        }
    } else {
        std::printf("  server resident memory: not checked; %s after %.0f s, %s at the end\n",
                    Mib(residentStart).c_str(), warmUp, Mib(residentEnd).c_str());
    }
    if (callSeconds) {
        std::printf("  call at the end (a refused connection, under full load): %.3f s\n",
                    *callSeconds);
        if (*callSeconds > options.callLimit) {
            char text[80];
            std::snprintf(text, sizeof text, "the server took longer than %.1f s to answer",
                          options.callLimit);
            failures.Add(text);
        }
    }
    if (!quitError.empty()) failures.Add(quitError);
    for (const char* bad : {"Critical Error", "Unexpected error"}) {
        if (output.find(bad) != std::string::npos) {
            failures.Add(std::string("the server printed \"") + bad + "\"");
        }
    }
    if (interrupted != 0) failures.Add("interrupted");

    if (failures.texts.empty()) {
        if (options.log.empty()) unlink(log.c_str());
        std::printf("soak: PASS\n");
        return 0;
    }
    for (const std::string& text : failures.texts) std::printf("  failed: %s\n", text.c_str());
    std::printf("soak: FAIL (server output in %s)\n", log.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "quorvel-soak: bad arguments (see \"quorvel-soak --help\")\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    return Run(*options);
}
