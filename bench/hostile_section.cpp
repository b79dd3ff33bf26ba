// Hostile devices: while a device that does not send length-prefixed frames (or sends frames
// that take their time) streams into port A with readers of every kind attached, and a client's
// 64 KiB blocks at 110 bit/s drain slowly into port C, another client makes one-byte writes and
// Read(0) calls on port B; each of its calls is timed. No call may wait on A's or C's device.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/driver.h"
#include "bench/measure.h"
#include "bench/pty.h"
#include "bench/slow_blocks.h"
#include "quorvel.h"
#include "tools/hostile_stream.h"

namespace bench {
namespace {

constexpr double kP99LimitMs = 20;
constexpr double kLongestLimitMs = 100;
// Pause of the client on port B between two pairs of calls, as a client doing some work.
constexpr auto kCallPause = std::chrono::milliseconds(5);

// The pyserial reader: Debian's Python with pyserial, and the package of this source tree.
constexpr const char* kPython = "/usr/bin/python3";
// A plain pyserial program on a quorvel:// URL: arguments port and rate.
constexpr const char* kPyserialReader =
    "import sys\n"
    "import serial\n"
    "import quorvel\n"
    "port = serial.serial_for_url('quorvel://' + sys.argv[1], baudrate=int(sys.argv[2]),\n"
    "                             timeout=0.3)\n"
    "print('ready', flush=True)\n"
    "while True:\n"
    "    port.read(4000)\n";

// Whether kPython runs and has pyserial.
bool PyserialAvailable() {
    try {
        auto check = Child::Start({kPython, "-c", "import serial"}, kAnyCpu, "python3");
        int status = -1;
        return check->Wait(30, &status) && status == 0;
    } catch (const Failure&) {
        return false;
    }
}

std::unique_ptr<Child> StartPyserialReader(const std::string& port, int32_t rate) {
    auto reader = Child::Start({"/usr/bin/env", "PYTHONPATH=" QUORVEL_BENCH_PYTHON_DIR,
                                "QUORVEL_CLIENT_LIBRARY=" QUORVEL_BENCH_CLIENT_LIBRARY, kPython,
                                "-c", kPyserialReader, port, std::to_string(rate)},
                               kAnyCpu, "pyserial reader");
    reader->WaitForText("ready", 30);
    return reader;
}

std::string Describe(const hostile::Device& device) {
    const std::string rate = std::to_string(device.rate) + " bit/s";
    switch (device.kind) {
        case hostile::Kind::kNmeaText:
            return "NMEA text, 5 lines a second at " + rate;
        case hostile::Kind::kRandom:
            return "random bytes at " + rate;
        case hostile::Kind::kOnes:
            return "0xFF at " + rate;
        case hostile::Kind::kSlowBytes:
            return "one byte every (inter-byte time-out - 1 ms) at " + rate;
        case hostile::Kind::kLongFrames:
            return "255-byte frames at " + rate;
        case hostile::Kind::kWrongRate:
            return "the simulator at 115200 bit/s, read at " + rate;
    }
    return rate;
}

// Writes the device's bytes into the master at their pace until `running` is cleared.
void Stream(const hostile::Device& device, Pty& pty, const std::atomic<bool>& running) {
    hostile::Stream stream(device);
    const int64_t start = NowNs();
    std::string chunk;
    while (running.load()) {
        const auto elapsedUs = static_cast<uint64_t>((NowNs() - start) / 1000);
        while (stream.NextDueUs() <= elapsedUs && chunk.size() < 4096) chunk += stream.Next();
        // A terminal that has no room now takes the rest later.
        if (!chunk.empty() && pty.Send(chunk.data(), chunk.size())) chunk.clear();
        const uint64_t next = stream.NextDueUs();
        const uint64_t waitUs = next > elapsedUs ? next - elapsedUs : 0;
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::clamp<uint64_t>(waitUs, 500, 20000)));
    }
}

// A reader of port A through the library until `running` is cleared: asleep on its side in
// quorvel_read with a time-out, or taking what waits with quorvel_read_many every 10 ms.
void Read(const std::string& port, int32_t rate, bool many, const std::atomic<bool>& running) {
    quorvel_client* client = nullptr;
    if (quorvel_open(&client) != QUORVEL_OK) return;
    int32_t handle = -1;
    if (quorvel_connect(client, port.c_str(), rate, &handle) == QUORVEL_OK) {
        std::vector<unsigned char> buffer(65532);
        while (running.load()) {
            size_t count = 0;
            if (many) {
                size_t bytes = 0;
                quorvel_read_many(client, handle, buffer.data(), buffer.size(), 65536, &count,
                                  &bytes);
                if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else {
                int received = 0;
                quorvel_read(client, handle, 0.3f, buffer.data(), buffer.size(), &count, &received);
            }
        }
        quorvel_disconnect(client, handle);
    }
    quorvel_close(client);
}

// The calls on port B for `seconds`: a one-byte write and a Read(0), each timed, kCallPause
// apart. Throws Failure when a call fails.
std::vector<int64_t> TimeCallsOnB(Pty& b, double seconds) {
    quorvel_client* client = nullptr;
    if (quorvel_open(&client) != QUORVEL_OK) throw Failure{"the client on port B cannot open"};
    int32_t handle = -1;
    if (quorvel_connect(client, b.SlaveName().c_str(), 9600, &handle) != QUORVEL_OK) {
        quorvel_close(client);
        throw Failure{"the client on port B cannot connect"};
    }
    std::vector<int64_t> samples;
    const int64_t end = NowNs() + static_cast<int64_t>(seconds * 1e9);
    quorvel_error error = QUORVEL_OK;
    while (error == QUORVEL_OK && NowNs() < end) {
        const unsigned char byte = 0x55;
        int64_t began = NowNs();
        error = quorvel_write(client, handle, &byte, 1);
        samples.push_back(NowNs() - began);
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        began = NowNs();
        if (error == QUORVEL_OK) {
            error = quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &received);
        }
        samples.push_back(NowNs() - began);
        b.Drain();
        std::this_thread::sleep_for(kCallPause);
    }
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    if (error != QUORVEL_OK) {
        throw Failure{"a call on port B failed: " + std::string(quorvel_error_text(error))};
    }
    return samples;
}

void MeasureDevice(const Options& options, const hostile::Device& device, bool pyserial,
                   Table& table) {
    const std::string what = Describe(device);
    Progress("hostile device: " + what);
    auto a = Pty::Open();
    auto b = Pty::Open();
    auto server = Server::StartNative(options, kAnyCpu);
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { Stream(device, *a, running); });
    threads.emplace_back([&] { Read(a->SlaveName(), device.rate, false, running); });
    threads.emplace_back([&] { Read(a->SlaveName(), device.rate, true, running); });
    std::vector<int64_t> samples;
    std::string failure;
    try {
        std::vector<std::unique_ptr<Child>> readers;
        readers.push_back(Child::Start({Program(options, "quorvel"), "monitor", a->SlaveName(),
                                        "--baud", std::to_string(device.rate)},
                                       kAnyCpu, "quorvel monitor"));
        if (pyserial) readers.push_back(StartPyserialReader(a->SlaveName(), device.rate));
        auto blocks = SlowBlocks::Start(options, options.hostileSeconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the readers connect
        samples = TimeCallsOnB(*b, options.hostileSeconds);
        for (const auto& reader : readers) {
            if (!reader->Running()) {
                throw Failure{reader->Label() + " ended while it should read:\n" +
                              reader->Output()};
            }
        }
        blocks->Finish();
    } catch (const Failure& caught) {
        failure = caught.message;
    }
    running.store(false);
    for (std::thread& thread : threads) thread.join();
    server->Stop();
    if (!failure.empty()) throw Failure{failure};

    std::sort(samples.begin(), samples.end());
    const double p99Ms = static_cast<double>(samples[samples.size() * 99 / 100]) * 1e-6;
    const double longestMs = static_cast<double>(samples.back()) * 1e-6;
    char ours[96];
    std::snprintf(ours, sizeof ours, "p99 %.2f ms, longest %.2f ms", p99Ms, longestMs);
    table.Check(what, ours, FormatCount(static_cast<double>(samples.size())) + " calls",
                p99Ms <= kP99LimitMs && longestMs <= kLongestLimitMs,
                "p99 <= 20 ms, longest <= 100 ms");
}

}  // namespace

void RunHostileSection(const Options& options, std::vector<Table>& tables) {
    const bool pyserial = PyserialAvailable();
    Table table = Table::Comparison(
        "Hostile devices, unpinned: one-byte writes and Read(0) calls on port B for " +
        FormatCount(options.hostileSeconds) +
        " s while the device streams into port A, read there by a client asleep in "
        "quorvel_read, one taking quorvel_read_many every 10 ms, a pyserial read(4000) loop "
        "(time-out 0.3 s) and quorvel monitor, and while another client's 64 KiB blocks at "
        "110 bit/s drain into a slow device (4 KiB/s) on port C");
    for (const hostile::Device& device : hostile::kDevices) {
        try {
            MeasureDevice(options, device, pyserial, table);
        } catch (const Failure& failure) {
            Progress("  failed: " + failure.message);
            table.Failed(Describe(device), failure.message.substr(0, failure.message.find('\n')));
        }
    }
    table.Note(
        "Every call is timed on its own, the write and the read apart. A Read that waits in the "
        "server (a client that knows no frames signals) holds every other call for up to its own "
        "time-out, by its caller's choice; no such reader runs here.");
    if (!pyserial) {
        table.Note(std::string("No pyserial reader ran: ") + kPython +
                   " is missing or cannot import serial (Debian: apt-get install python3-serial).");
    }
    tables.push_back(std::move(table));
}

}  // namespace bench
