// quorvel-bench-client: the client side of the benchmarks that run against a real server, through
// the client library (Linux natively, and the Windows build under Wine).
//
//   roundtrip PORT RATE COUNT
//       Connects to PORT and times COUNT reads with time-out 0 on the empty queue (after a short
//       untimed warm-up); prints the median, the 99th percentile and the calls per second.
//   read PORT RATE FRAMES TIMEOUT IDLE [gate]
//       Connects, prints "ready", then reads with time-out TIMEOUT (seconds) until FRAMES frames
//       have come, or none has come for IDLE seconds (for a minute before the first). The frames
//       are 3 bytes: length, type 0x0D, a sequence number that counts up modulo 256. Prints how
//       many came, how many are missing, how many broke the sequence, and the steady-clock times of
//       the first and the last. With "gate", reads nothing until a line comes on standard input
//       (the frames queue up meanwhile).
//   lanecall COUNT
//       Takes a lane of the running server's own (wire/lanes.h) without connecting anything and
//       times COUNT Generation calls through it, as roundtrip does: the call handshake of a lane
//       alone. Fails when the server offers no lanes.
//   gaps PORT RATE KIND
//       Connects, prints "ready", then reads until its standard input ends, as a reader of KIND:
//       "poll" (quorvel_read with time-out 0 in a loop), "many" (quorvel_read_many in a loop) or
//       "wait" (quorvel_read with time-out 0.05 s). Each line "gap" on standard input is answered
//       "gap NS FRAMES": the longest wait between two frames since the last answer (a wait still
//       going on counts) and the frames since then. A line "hold" makes the next call of the
//       process stay still for 0.8 s right after it has been handed to the server (one call is
//       made at once: a one-byte write), as if the process were stopped inside it.
//   hold PORT[,PORT...] HANDLES
//       Connects HANDLES handles to each port, prints "ready" and reads nothing; then obeys lines
//       on standard input: "write" sends 2 bytes through every handle, "read" reads one frame
//       (time-out 1 s) through every handle, "poll" reads with time-out 0 through the first
//       handle, each answered by "done"; "quit" or the end of input disconnects and ends.
//   latency PORT RATE COUNT
//       Connects, prints "ready", then reads COUNT frames with a time-out of 1 s each (asleep on
//       the client's side between frames); each frame carries its send time (see
//       bench/latency.h). Prints the median and 99th percentile of the delays.
//   readmany PORT RATE FRAMES IDLE [gate]
//       As read, but takes every frame waiting with one quorvel_read_many, and sleeps in a read
//       with time-out 0.1 s when none waits. With "gate", reads nothing until a line comes on
//       standard input (the frames queue up meanwhile).
//   bytes PORT RATE BYTES IDLE
//       Connects in Bytes mode (quorvel_connect_with), prints "ready", then takes the chunks
//       waiting with quorvel_read_many, and sleeps in a read with time-out 0.1 s when none waits,
//       until BYTES bytes of payload have come or none for IDLE seconds (a minute before the
//       first). The payloads put one after the other are the feeder's stream, each byte checked
//       at its place (bench/stream.h); prints the bytes received, lost (missing at the end) and
//       out of place (with any frame that is not a chunk).
//   bytes-latency PORT RATE COUNT
//       As latency, in Bytes mode: the stamped frames are cut out of the payloads put one after
//       the other (a frame may come split across chunks).
//   sleep PORT RATE SECONDS
//       Connects, prints "ready", then sleeps in a read until SECONDS have passed, and prints how
//       many frames came.
//   pace PORT RATE SECONDS PAUSE
//       Connects, prints "ready", then for SECONDS reads with time-out 0 and sleeps PAUSE
//       seconds after each read, as a client that polls at a steady pace; prints the calls made.
//   blocks PORT RATE SECONDS
//       Connects, prints "ready", then writes 64 KiB blocks one after the other until SECONDS
//       have passed; prints how many went out whole and how many were given up.
//   victim PORT RATE SECONDS PAUSE
//       Connects, prints "ready", then for SECONDS makes a one-byte write and a read with
//       time-out 0, PAUSE seconds apart, each timed; prints the 99th percentile and the longest
//       of each kind (nanoseconds).
// Every failure is printed as a line starting with "error" and ends the program with status 1.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "bench/measure.h"
#include "bench/stream.h"
#include "client/current_generation.h"
#include "client/quorvel_internal.h"
#include "platform/kernel.h"
#include "quorvel.h"
#include "wire/args.h"
#include "wire/call_block.h"
#include "wire/functions.h"
#include "wire/lanes.h"

namespace {

constexpr unsigned char kFrameType = 0x0D;
// How long a reader waits for its first frame.
constexpr int64_t kFirstFrameNs = 60'000'000'000;

[[noreturn]] void Fail(const std::string& what, quorvel_error error) {
    bench::PrintLine("error " + what + ": " + quorvel_error_text(error));
    std::exit(1);
}

[[noreturn]] void Usage() {
    bench::PrintLine(
        "error usage: quorvel-bench-client roundtrip PORT RATE COUNT | read PORT RATE FRAMES "
        "TIMEOUT IDLE [gate] | lanecall COUNT | gaps PORT RATE poll|many|wait | hold "
        "PORT[,PORT...] HANDLES | latency PORT RATE COUNT | readmany PORT "
        "RATE FRAMES IDLE [gate] | bytes PORT RATE BYTES IDLE | bytes-latency PORT RATE COUNT | "
        "sleep PORT RATE SECONDS | pace PORT RATE SECONDS PAUSE | blocks "
        "PORT RATE SECONDS | victim PORT RATE SECONDS PAUSE");
    std::exit(2);
}

quorvel_client* Open() {
    quorvel_client* client = nullptr;
    if (const quorvel_error error = quorvel_open(&client); error != QUORVEL_OK) {
        Fail("open", error);
    }
    return client;
}

int32_t Connect(quorvel_client* client, const std::string& port, int32_t rate) {
    int32_t handle = -1;
    if (const quorvel_error error = quorvel_connect(client, port.c_str(), rate, &handle);
        error != QUORVEL_OK) {
        Fail("connect " + port, error);
    }
    return handle;
}

// Connects in Bytes mode: the frames are chunks [length][QUORVEL_CHUNK][bytes as they came].
int32_t ConnectBytes(quorvel_client* client, const std::string& port, int32_t rate) {
    quorvel_connect_options options = {};
    options.size = sizeof options;
    options.framing = QUORVEL_FRAMING_BYTES;
    int32_t handle = -1;
    quorvel_connect_failure why = {};
    if (const quorvel_error error =
            quorvel_connect_with(client, port.c_str(), rate, &options, &handle, &why);
        error != QUORVEL_OK) {
        Fail("connect " + port + " in bytes mode (" + quorvel_reason_text(why.reason) + ")", error);
    }
    return handle;
}

// The payload of a chunk, or nothing (a frame of another type, too short).
bool ChunkPayload(const unsigned char* frame, size_t length, const unsigned char** payload,
                  size_t* count) {
    if (length < 2 || frame[1] != QUORVEL_CHUNK) return false;
    *payload = frame + 2;
    *count = length - 2;
    return true;
}

int32_t ParseRate(const char* text) {
    uint64_t rate = 0;
    if (!bench::ParseCount(text, &rate) || rate > INT32_MAX) Usage();
    return static_cast<int32_t>(rate);
}

int RoundTrip(const std::string& port, int32_t rate, uint64_t count) {
    quorvel_client* client = Open();
    const int32_t handle = Connect(client, port, rate);
    unsigned char frame[QUORVEL_MAX_FRAME];
    quorvel_error error = QUORVEL_OK;
    auto read = [&] {
        size_t length = 0;
        int received = 0;
        error = quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &received);
        return error == QUORVEL_OK;
    };
    bench::Summary summary;
    const uint64_t warmup = count / 10 < 1000 ? count / 10 : 1000;
    if (!bench::TimeCalls(warmup, count, read, &summary)) Fail("read", error);
    bench::PrintResult(summary);
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int Read(const std::string& port, int32_t rate, uint64_t frames, float timeout, double idle,
         bool gate) {
    quorvel_client* client = Open();
    const int32_t handle = Connect(client, port, rate);
    bench::PrintLine("ready");
    if (gate) {
        std::string line;
        std::getline(std::cin, line);
    }

    const int64_t idleNs = static_cast<int64_t>(idle * 1e9);
    uint64_t received = 0;
    uint64_t disorder = 0;
    int expected = -1;  // the next sequence number, once one frame has come
    int64_t first = 0;
    int64_t last = 0;
    int64_t lastActivity = bench::NowNs();
    unsigned char frame[QUORVEL_MAX_FRAME];
    while (received < frames) {
        size_t length = 0;
        int got = 0;
        const quorvel_error error =
            quorvel_read(client, handle, timeout, frame, sizeof frame, &length, &got);
        if (error != QUORVEL_OK) Fail("read", error);
        const int64_t now = bench::NowNs();
        if (got == 0) {
            // Before the first frame the feed may not have begun: the other readers of the run
            // may still be starting.
            if (now - lastActivity > (received == 0 ? kFirstFrameNs : idleNs)) break;
            continue;
        }
        if (length != 3 || frame[1] != kFrameType || (expected >= 0 && frame[2] != expected)) {
            ++disorder;
        }
        expected = length >= 3 ? (frame[2] + 1) & 0xFF : -1;
        if (received == 0) first = now;
        ++received;
        last = now;
        lastActivity = now;
    }
    bench::PrintResult({{"received", static_cast<double>(received)},
                        {"lost", static_cast<double>(frames - received)},
                        {"disorder", static_cast<double>(disorder)},
                        {"first_ns", static_cast<double>(first)},
                        {"last_ns", static_cast<double>(last)}});
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int Latency(const std::string& port, int32_t rate, uint64_t count) {
    quorvel_client* client = Open();
    const int32_t handle = Connect(client, port, rate);
    bench::PrintLine("ready");
    std::vector<int64_t> delays;
    unsigned char frame[QUORVEL_MAX_FRAME];
    while (delays.size() < count) {
        size_t length = 0;
        int got = 0;
        const quorvel_error error =
            quorvel_read(client, handle, 1.0f, frame, sizeof frame, &length, &got);
        if (error != QUORVEL_OK) Fail("read", error);
        const int64_t now = bench::NowNs();
        if (got == 0) break;
        if (length == bench::kStampedFrameLength) delays.push_back(now - bench::StampOf(frame));
    }
    bench::PrintDelays(delays, count);
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int ReadMany(const std::string& port, int32_t rate, uint64_t frames, double idle, bool gate) {
    quorvel_client* client = Open();
    const int32_t handle = Connect(client, port, rate);
    bench::PrintLine("ready");
    if (gate) {
        std::string line;
        std::getline(std::cin, line);
    }
    const int64_t idleNs = static_cast<int64_t>(idle * 1e9);
    uint64_t received = 0;
    uint64_t disorder = 0;
    int expected = -1;
    int64_t first = 0;
    int64_t last = 0;
    int64_t lastActivity = bench::NowNs();
    std::vector<unsigned char> buffer(QUORVEL_MAX_BLOCK);
    auto take = [&](const unsigned char* frame, size_t length, int64_t now) {
        if (length != 3 || frame[1] != kFrameType || (expected >= 0 && frame[2] != expected)) {
            ++disorder;
        }
        expected = length >= 3 ? (frame[2] + 1) & 0xFF : -1;
        if (received == 0) first = now;
        ++received;
        last = now;
        lastActivity = now;
    };
    while (received < frames) {
        size_t count = 0;
        size_t bytes = 0;
        quorvel_error error = quorvel_read_many(client, handle, buffer.data(), buffer.size(),
                                                frames - received, &count, &bytes);
        if (error != QUORVEL_OK) Fail("read many", error);
        int64_t now = bench::NowNs();
        for (size_t at = 0; at < bytes; at += buffer[at]) take(&buffer[at], buffer[at], now);
        if (count != 0) continue;
        size_t length = 0;
        int got = 0;
        error = quorvel_read(client, handle, 0.1f, buffer.data(), buffer.size(), &length, &got);
        if (error != QUORVEL_OK) Fail("read", error);
        now = bench::NowNs();
        if (got != 0) {
            take(buffer.data(), length, now);
        } else if (now - lastActivity > (received == 0 ? kFirstFrameNs : idleNs)) {
            break;
        }
    }
    bench::PrintResult({{"received", static_cast<double>(received)},
                        {"lost", static_cast<double>(frames - received)},
                        {"disorder", static_cast<double>(disorder)},
                        {"first_ns", static_cast<double>(first)},
                        {"last_ns", static_cast<double>(last)}});
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int Bytes(const std::string& port, int32_t rate, uint64_t total, double idle) {
    quorvel_client* client = Open();
    const int32_t handle = ConnectBytes(client, port, rate);
    bench::PrintLine("ready");
    const int64_t idleNs = static_cast<int64_t>(idle * 1e9);
    bench::StreamCheck check;
    uint64_t foreign = 0;  // frames that are not chunks
    int64_t lastActivity = bench::NowNs();
    std::vector<unsigned char> buffer(QUORVEL_MAX_BLOCK);
    auto take = [&](const unsigned char* frame, size_t length) {
        const unsigned char* payload = nullptr;
        size_t count = 0;
        if (ChunkPayload(frame, length, &payload, &count)) {
            check.Take(payload, count);
        } else {
            ++foreign;
        }
    };
    while (check.bytes < total) {
        size_t count = 0;
        size_t bytes = 0;
        quorvel_error error =
            quorvel_read_many(client, handle, buffer.data(), buffer.size(), 65536, &count, &bytes);
        if (error != QUORVEL_OK) Fail("read many", error);
        for (size_t at = 0; at < bytes; at += buffer[at]) take(&buffer[at], buffer[at]);
        const int64_t now = bench::NowNs();
        if (count != 0) {
            lastActivity = now;
            continue;
        }
        size_t length = 0;
        int got = 0;
        error = quorvel_read(client, handle, 0.1f, buffer.data(), buffer.size(), &length, &got);
        if (error != QUORVEL_OK) Fail("read", error);
        if (got != 0) {
            take(buffer.data(), length);
            lastActivity = bench::NowNs();
        } else if (bench::NowNs() - lastActivity > (check.bytes == 0 ? kFirstFrameNs : idleNs)) {
            break;
        }
    }
    bench::PrintResult({{"received", static_cast<double>(check.bytes)},
                        {"lost", static_cast<double>(total - std::min(total, check.bytes))},
                        {"disorder", static_cast<double>(check.misplaced + foreign)}});
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int BytesLatency(const std::string& port, int32_t rate, uint64_t count) {
    quorvel_client* client = Open();
    const int32_t handle = ConnectBytes(client, port, rate);
    bench::PrintLine("ready");
    std::vector<int64_t> delays;
    bench::StampedStream stream;
    unsigned char frame[QUORVEL_MAX_FRAME];
    while (delays.size() < count) {
        size_t length = 0;
        int got = 0;
        const quorvel_error error =
            quorvel_read(client, handle, 1.0f, frame, sizeof frame, &length, &got);
        if (error != QUORVEL_OK) Fail("read", error);
        const int64_t now = bench::NowNs();
        if (got == 0) break;
        const unsigned char* payload = nullptr;
        size_t bytes = 0;
        if (ChunkPayload(frame, length, &payload, &bytes)) stream.Take(payload, bytes, now, delays);
    }
    bench::PrintDelays(delays, count);
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int SleepInReads(const std::string& port, int32_t rate, double seconds) {
    quorvel_client* client = Open();
    const int32_t handle = Connect(client, port, rate);
    bench::PrintLine("ready");
    const int64_t end = bench::NowNs() + static_cast<int64_t>(seconds * 1e9);
    uint64_t received = 0;
    unsigned char frame[QUORVEL_MAX_FRAME];
    for (int64_t now = bench::NowNs(); now < end; now = bench::NowNs()) {
        size_t length = 0;
        int got = 0;
        const quorvel_error error =
            quorvel_read(client, handle, static_cast<float>(end - now) * 1e-9f, frame, sizeof frame,
                         &length, &got);
        if (error != QUORVEL_OK) Fail("read", error);
        received += static_cast<uint64_t>(got);
    }
    bench::PrintResult({{"received", static_cast<double>(received)}});
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int Pace(const std::string& port, int32_t rate, double seconds, double pause) {
    quorvel_client* client = Open();
    const int32_t handle = Connect(client, port, rate);
    bench::PrintLine("ready");
    const int64_t end = bench::NowNs() + static_cast<int64_t>(seconds * 1e9);
    const auto pauseTime = std::chrono::nanoseconds(static_cast<int64_t>(pause * 1e9));
    uint64_t calls = 0;
    unsigned char frame[QUORVEL_MAX_FRAME];
    while (bench::NowNs() < end) {
        size_t length = 0;
        int got = 0;
        const quorvel_error error =
            quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &got);
        if (error != QUORVEL_OK) Fail("read", error);
        ++calls;
        std::this_thread::sleep_for(pauseTime);
    }
    bench::PrintResult({{"calls", static_cast<double>(calls)}});
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int Hold(const std::string& ports, uint64_t handlesPerPort) {
    quorvel_client* client = Open();
    std::vector<int32_t> handles;
    size_t begin = 0;
    while (begin <= ports.size()) {
        size_t end = ports.find(',', begin);
        if (end == std::string::npos) end = ports.size();
        const std::string port = ports.substr(begin, end - begin);
        for (uint64_t i = 0; i < handlesPerPort; ++i)
            handles.push_back(Connect(client, port, 256000));
        begin = end + 1;
    }
    bench::PrintLine("ready");

    std::string command;
    while (std::getline(std::cin, command) && command != "quit") {
        if (command == "poll") {
            unsigned char frame[QUORVEL_MAX_FRAME];
            size_t length = 0;
            int got = 0;
            if (const quorvel_error error =
                    quorvel_read(client, handles[0], 0.0f, frame, sizeof frame, &length, &got);
                error != QUORVEL_OK) {
                Fail("poll", error);
            }
            bench::PrintLine("done");
            continue;
        }
        for (const int32_t handle : handles) {
            if (command == "write") {
                const unsigned char bytes[2] = {0x02, 0x10};
                if (const quorvel_error error = quorvel_write(client, handle, bytes, sizeof bytes);
                    error != QUORVEL_OK) {
                    Fail("write", error);
                }
            } else if (command == "read") {
                unsigned char frame[QUORVEL_MAX_FRAME];
                size_t length = 0;
                int got = 0;
                if (const quorvel_error error =
                        quorvel_read(client, handle, 1.0f, frame, sizeof frame, &length, &got);
                    error != QUORVEL_OK) {
                    Fail("read", error);
                }
            }
        }
        bench::PrintLine("done");
    }
    for (const int32_t handle : handles) quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int Blocks(const std::string& port, int32_t rate, double seconds) {
    quorvel_client* client = Open();
    const int32_t handle = Connect(client, port, rate);
    bench::PrintLine("ready");
    const std::vector<unsigned char> payload(QUORVEL_MAX_BLOCK, 0x55);
    const int64_t end = bench::NowNs() + static_cast<int64_t>(seconds * 1e9);
    uint64_t done = 0;
    uint64_t givenUp = 0;
    while (bench::NowNs() < end) {
        const quorvel_error error =
            quorvel_write_block(client, handle, 1, payload.data(), payload.size(), 2);
        if (error == QUORVEL_OK) {
            ++done;
        } else if (error == QUORVEL_ERROR_NOT_DONE) {
            ++givenUp;
        } else {
            Fail("write block", error);
        }
    }
    bench::PrintResult(
        {{"done", static_cast<double>(done)}, {"given_up", static_cast<double>(givenUp)}});
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

int Victim(const std::string& port, int32_t rate, double seconds, double pause) {
    quorvel_client* client = Open();
    const int32_t handle = Connect(client, port, rate);
    bench::PrintLine("ready");
    std::vector<int64_t> writes;
    std::vector<int64_t> reads;
    const int64_t end = bench::NowNs() + static_cast<int64_t>(seconds * 1e9);
    const auto pauseTime = std::chrono::duration<double>(pause);
    while (bench::NowNs() < end) {
        const unsigned char byte = 0x5A;
        int64_t start = bench::NowNs();
        if (const quorvel_error error = quorvel_write(client, handle, &byte, 1);
            error != QUORVEL_OK) {
            Fail("write", error);
        }
        writes.push_back(bench::NowNs() - start);
        std::this_thread::sleep_for(pauseTime);
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int got = 0;
        start = bench::NowNs();
        if (const quorvel_error error =
                quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &got);
            error != QUORVEL_OK) {
            Fail("read", error);
        }
        reads.push_back(bench::NowNs() - start);
        std::this_thread::sleep_for(pauseTime);
    }
    auto p99 = [](std::vector<int64_t>& samples) {
        std::sort(samples.begin(), samples.end());
        return static_cast<double>(samples[samples.size() * 99 / 100]);
    };
    auto longest = [](const std::vector<int64_t>& samples) {
        return static_cast<double>(*std::max_element(samples.begin(), samples.end()));
    };
    bench::PrintResult({{"writes", static_cast<double>(writes.size())},
                        {"write_p99_ns", p99(writes)},
                        {"write_max_ns", longest(writes)},
                        {"reads", static_cast<double>(reads.size())},
                        {"read_p99_ns", p99(reads)},
                        {"read_max_ns", longest(reads)}});
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

// ---- lanecall ---------------------------------------------------------------------------------

// A lane of the running server, taken by this process for the whole run (wire/lanes.h).
class OwnLane {
  public:
    OwnLane() {
        const std::string server = lib::kServerName;
        const std::optional<uint32_t> generation = client::CurrentGeneration(server);
        if (!generation) Fail("no server runs");
        mapping.Reset(platform::OpenMappingObject(
            lib::GenerationName(server + lib::kLanesSuffix, *generation).c_str()));
        if (!mapping) Fail("the server offers no lanes");
        block = static_cast<lib::LanesBlock*>(
            platform::MapView(mapping.Get(), sizeof(lib::LanesBlock)));
        if (block == nullptr ||
            lib::LaneWord(block->header.magic).load(std::memory_order_acquire) !=
                lib::kLanesMagic ||
            block->header.laneCount != lib::kLaneCount ||
            block->header.laneSize != sizeof(lib::Lane)) {
            Fail("the server's lanes block is not one this program knows");
        }
        doorbell.Reset(platform::OpenEventObject((server + lib::kLaneCallSuffix).c_str()));
        for (uint32_t i = 0; i < lib::kLaneCount && index < 0; ++i) {
            const std::string number = std::to_string(i);
            platform::UniqueHandle mutex(
                platform::OpenMutexObject((server + lib::kLaneOwnerSuffix + number).c_str()));
            if (!mutex) continue;
            const uint32_t taken = platform::WaitForOne(mutex.Get(), 0);
            if (taken != platform::kWaitSignalled && taken != platform::kWaitAbandoned) continue;
            owner = std::move(mutex);
            answered.Reset(
                platform::OpenEventObject((server + lib::kLaneReturnSuffix + number).c_str()));
            index = static_cast<int>(i);
        }
        if (index < 0 || !doorbell || !answered) Fail("no lane is free");
        lane = &block->lanes[index];
    }
    ~OwnLane() {
        if (owner) platform::ReleaseMutex(owner.Get());
        if (block != nullptr) platform::UnmapView(block);
    }

    // One call: posted, the doorbell set, the answer watched for up to 20 µs, then waited for
    // asleep. False when the server does not answer within 10 s or fails the call.
    bool Call(uint32_t functionId, const void* args, size_t size) {
        lib::LaneControl& control = lane->control;
        auto state = [&] { return lib::LaneWord(control.state).load(std::memory_order_acquire); };
        constexpr uint32_t kAnswered = static_cast<uint32_t>(lib::LaneState::Answered);
        control.functionId = functionId;
        std::memcpy(lane->callArea, args, size);
        lib::LaneWord(control.state)
            .store(static_cast<uint32_t>(lib::LaneState::Posted), std::memory_order_release);
        platform::SetEvent(doorbell.Get());
        const int64_t watchEnd = bench::NowNs() + 20'000;
        while (state() != kAnswered && bench::NowNs() < watchEnd) std::this_thread::yield();
        for (int slices = 0; state() != kAnswered; ++slices) {
            platform::ResetEvent(answered.Get());
            if (state() == kAnswered) break;
            if (slices == 50) return false;
            platform::WaitForOne(answered.Get(), 200);
        }
        const bool done = control.status == static_cast<uint32_t>(lib::CallStatus::Done);
        lib::LaneWord(control.state)
            .store(static_cast<uint32_t>(lib::LaneState::Idle), std::memory_order_release);
        return done;
    }

  private:
    platform::UniqueHandle mapping;
    platform::UniqueHandle doorbell;
    platform::UniqueHandle owner;
    platform::UniqueHandle answered;
    lib::LanesBlock* block = nullptr;
    lib::Lane* lane = nullptr;
    int index = -1;

    [[noreturn]] static void Fail(const std::string& what) {
        bench::PrintLine("error " + what);
        std::exit(1);
    }
};

int LaneCall(uint64_t count) {
    OwnLane lane;
    auto call = [&] {
        GenerationArgs args = {};
        return lane.Call(static_cast<uint32_t>(FunctionId::Generation), &args, sizeof args);
    };
    bench::Summary summary;
    const uint64_t warmup = count / 10 < 1000 ? count / 10 : 1000;
    if (!bench::TimeCalls(warmup, count, call, &summary)) {
        bench::PrintLine("error a call through the lane failed");
        return 1;
    }
    bench::PrintResult(summary);
    return 0;
}

// ---- gaps -------------------------------------------------------------------------------------

std::atomic<bool> holdNextCall{false};

void HoldInCall() {
    if (holdNextCall.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(800));
}

int Gaps(const std::string& port, int32_t rate, const std::string& kind) {
    quorvel_pause_after_post(HoldInCall);
    quorvel_client* client = Open();
    const int32_t handle = Connect(client, port, rate);
    std::mutex guard;
    int64_t last = bench::NowNs();
    int64_t longest = 0;
    uint64_t frames = 0;
    std::atomic<bool> running{true};
    std::atomic<bool> callNow{false};
    std::atomic<quorvel_error> failed{QUORVEL_OK};
    std::thread reader([&] {
        std::vector<unsigned char> buffer(QUORVEL_MAX_BLOCK);
        while (running.load()) {
            if (callNow.exchange(false)) {
                const unsigned char byte = 0x5A;
                if (const quorvel_error error = quorvel_write(client, handle, &byte, 1);
                    error != QUORVEL_OK) {
                    failed.store(error);
                }
            }
            quorvel_error error = QUORVEL_OK;
            size_t count = 0;
            if (kind == "many") {
                size_t bytes = 0;
                error = quorvel_read_many(client, handle, buffer.data(), buffer.size(), 65536,
                                          &count, &bytes);
            } else {
                size_t length = 0;
                int got = 0;
                error = quorvel_read(client, handle, kind == "wait" ? 0.05f : 0.0f, buffer.data(),
                                     buffer.size(), &length, &got);
                count = static_cast<size_t>(got);
            }
            if (error != QUORVEL_OK) {
                failed.store(error);
                break;
            }
            if (count == 0) {
                if (kind != "wait") std::this_thread::yield();
                continue;
            }
            const std::lock_guard<std::mutex> lock(guard);
            const int64_t now = bench::NowNs();
            longest = std::max(longest, now - last);
            last = now;
            frames += count;
        }
    });
    bench::PrintLine("ready");
    std::string command;
    while (std::getline(std::cin, command)) {
        if (!command.empty() && command.back() == '\r') command.pop_back();
        if (failed.load() != QUORVEL_OK) break;
        if (command == "hold") {
            holdNextCall.store(true);
            callNow.store(true);
        } else if (command == "gap") {
            const std::lock_guard<std::mutex> lock(guard);
            const int64_t gap = std::max(longest, bench::NowNs() - last);
            bench::PrintLine("gap " + std::to_string(gap) + " " + std::to_string(frames));
            longest = 0;
            frames = 0;
        }
    }
    running.store(false);
    reader.join();
    if (failed.load() != QUORVEL_OK) Fail("read", failed.load());
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Usage();
    const std::string mode = argv[1];
    uint64_t count = 0;
    if (mode == "roundtrip" && argc == 5) {
        if (!bench::ParseCount(argv[4], &count) || count == 0) Usage();
        return RoundTrip(argv[2], ParseRate(argv[3]), count);
    }
    if (mode == "read" && (argc == 7 || (argc == 8 && std::string(argv[7]) == "gate"))) {
        if (!bench::ParseCount(argv[4], &count)) Usage();
        const float timeout = std::strtof(argv[5], nullptr);
        const double idle = std::strtod(argv[6], nullptr);
        return Read(argv[2], ParseRate(argv[3]), count, timeout, idle, argc == 8);
    }
    if (mode == "lanecall" && argc == 3) {
        if (!bench::ParseCount(argv[2], &count) || count == 0) Usage();
        return LaneCall(count);
    }
    if (mode == "gaps" && argc == 5) {
        const std::string kind = argv[4];
        if (kind != "poll" && kind != "many" && kind != "wait") Usage();
        return Gaps(argv[2], ParseRate(argv[3]), kind);
    }
    if (mode == "latency" && argc == 5) {
        if (!bench::ParseCount(argv[4], &count) || count == 0) Usage();
        return Latency(argv[2], ParseRate(argv[3]), count);
    }
    if (mode == "readmany" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "gate"))) {
        if (!bench::ParseCount(argv[4], &count)) Usage();
        return ReadMany(argv[2], ParseRate(argv[3]), count, std::strtod(argv[5], nullptr),
                        argc == 7);
    }
    if (mode == "bytes" && argc == 6) {
        if (!bench::ParseCount(argv[4], &count)) Usage();
        return Bytes(argv[2], ParseRate(argv[3]), count, std::strtod(argv[5], nullptr));
    }
    if (mode == "bytes-latency" && argc == 5) {
        if (!bench::ParseCount(argv[4], &count) || count == 0) Usage();
        return BytesLatency(argv[2], ParseRate(argv[3]), count);
    }
    if (mode == "sleep" && argc == 5) {
        return SleepInReads(argv[2], ParseRate(argv[3]), std::strtod(argv[4], nullptr));
    }
    if (mode == "pace" && argc == 6) {
        return Pace(argv[2], ParseRate(argv[3]), std::strtod(argv[4], nullptr),
                    std::strtod(argv[5], nullptr));
    }
    if (mode == "blocks" && argc == 5) {
        return Blocks(argv[2], ParseRate(argv[3]), std::strtod(argv[4], nullptr));
    }
    if (mode == "victim" && argc == 6) {
        return Victim(argv[2], ParseRate(argv[3]), std::strtod(argv[4], nullptr),
                      std::strtod(argv[5], nullptr));
    }
    if (mode == "hold" && argc == 4) {
        if (!bench::ParseCount(argv[3], &count) || count == 0) Usage();
        return Hold(argv[2], count);
    }
    Usage();
}
