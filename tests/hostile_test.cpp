// Hostile clients against the real server: a client that keeps rewriting the call block while
// its calls are served, bypassing the handshake, and port names that name no serial device.
// Both must leave the server running and serving normal calls, and a refused name must leave
// what it names untouched.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/hostile.h"
#include "tests/support/call_client.h"
#include "tests/support/device_pair.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "wire/args.h"
#include "wire/call_block.h"

namespace hostile {

using test::kLongMs;
using test::Text;
using test::WaitForCount;

ConnectOutcome Connect(test::CallClient& client, const char (&portName)[kPortNameSize],
                       int32_t baudRate) {
    ConnectOutcome outcome;
    const unsigned char reserved[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    std::memcpy(outcome.args.reserved, reserved, sizeof reserved);
    std::memcpy(outcome.args.portName, portName, kPortNameSize);
    outcome.args.baudRate = baudRate;
    outcome.args.connected = 0xEE;  // the server writes 0 or 1
    outcome.args.clientHandle = kUntouchedHandle;
    const test::CallResult result = client.Call(static_cast<uint32_t>(FunctionId::Connect),
                                                &outcome.args, sizeof outcome.args, kLongMs);
    outcome.returned = result.returned;
    outcome.status = result.status;
    return outcome;
}

ConnectOutcome Connect(test::CallClient& client, const std::string& name, int32_t baudRate) {
    char field[kPortNameSize] = {};
    std::memcpy(field, name.data(), std::min<size_t>(name.size(), kPortNameSize - 1));
    return Connect(client, field, baudRate);
}

testing::AssertionResult IsRefused(test::ChildProcess& server, const ConnectOutcome& outcome,
                                   size_t failuresBefore) {
    const ConnectArgs& args = outcome.args;
    if (!outcome.returned) return testing::AssertionFailure() << "the call did not return";
    if (outcome.status != static_cast<uint32_t>(lib::CallStatus::Done)) {
        return testing::AssertionFailure() << "status " << outcome.status;
    }
    if (args.connected != 0) {
        return testing::AssertionFailure() << "connected " << int{args.connected};
    }
    if (args.clientHandle != kUntouchedHandle) {
        return testing::AssertionFailure() << "clientHandle written: " << args.clientHandle;
    }
    const unsigned char reserved[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    if (std::memcmp(args.reserved, reserved, sizeof reserved) != 0) {
        return testing::AssertionFailure() << "reserved bytes written";
    }
    if (!WaitForCount(server, kOpenFailed, failuresBefore + 1)) {
        return testing::AssertionFailure() << "no \"Failed to open COM port.\" line";
    }
    // The connect line shows the name up to its NUL, or all 64 bytes when it has none.
    size_t shown = 0;
    while (shown < kPortNameSize && args.portName[shown] != '\0') ++shown;
    const std::string lines =
        "Connecting " + std::string(args.portName, shown) + " at 9600 bps.\n" + kOpenFailed;
    if (Text(server).find(lines) == std::string::npos) {
        return testing::AssertionFailure() << "no lines\n" << lines;
    }
    return testing::AssertionSuccess();
}

}  // namespace hostile

namespace {

using test::kLongMs;
using test::Text;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kConnect = static_cast<uint32_t>(FunctionId::Connect);
constexpr uint32_t kDisconnect = static_cast<uint32_t>(FunctionId::Disconnect);
constexpr uint32_t kWrite = static_cast<uint32_t>(FunctionId::Write);
constexpr uint32_t kRead = static_cast<uint32_t>(FunctionId::Read);
constexpr uint32_t kWriteBlock = static_cast<uint32_t>(FunctionId::WriteBlock);
constexpr uint32_t kProbe = static_cast<uint32_t>(FunctionId::Probe);
constexpr uint32_t kConnectWith = static_cast<uint32_t>(FunctionId::ConnectWith);
constexpr uint32_t kDone = static_cast<uint32_t>(lib::CallStatus::Done);
constexpr uint32_t kFailed = static_cast<uint32_t>(lib::CallStatus::Failed);

template <typename T, size_t N>
T Pick(std::mt19937& random, const T (&choices)[N]) {
    return choices[random() % N];
}

// A good value three times in four, else a bad one.
template <typename T, size_t N, size_t M>
T Pick(std::mt19937& random, const T (&good)[N], const T (&bad)[M]) {
    return random() % 4 != 0 ? Pick(random, good) : Pick(random, bad);
}

// --- a client that rewrites the call block while its calls are served -----------------------

// The values the hostile writer puts into the fields. Every byte mix of them must keep each call
// short, or a storm would take minutes: the only rates are those of 9600 bit/s and more (a write
// of 256 bytes takes 23 s at 110 bit/s), and the words at argument offset 4 (the
// time-outs of Read and Probe, which the port name overlaps) are only ever tiny, negative or not
// a number, whatever bytes of them mix (byte 3, the sign and high exponent, stays at 0x3A or
// below, or has the sign bit set).
const int32_t kGoodHandles[] = {0, 1, 2, 3, 4, 5, 6, 7};
const int32_t kBadHandles[] = {-1, 8, 1000, std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max()};
const uint32_t kGoodCounts[] = {0, 1, 3, 256};
const uint32_t kBadCounts[] = {257, 65536, 0x80000000u, 0xFFFFFFFFu};
const int32_t kGoodLengths[] = {0, 1, 12, 65536};
const int32_t kBadLengths[] = {65537, -1, std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max()};
const int32_t kGoodRates[] = {9600, 38400, 57600, 115200, 256000};
const int32_t kBadRates[] = {0, -1, 12345};
const uint32_t kTimeoutBits[] = {
    0x00000000u,  // 0
    0x3A83126Fu,  // 0.001
    0xBF800000u,  // -1
    0x80000000u,  // -0
    0xFFC00000u,  // not a number (sign set)
    0xFF800000u,  // minus infinity
    0x00000001u,  // the smallest denormal
};
const uint32_t kGoodIds[] = {kConnect,    kDisconnect, kWrite,      kRead,
                             kWriteBlock, kProbe,      kConnectWith};
const uint32_t kBadIds[] = {0, 7, 42, 0xFFFFFFFFu, 0x80000001u};
constexpr char kFiller = '.';  // the byte that tears names; also a tiny byte 3 of a time-out

// The device's name as the storm gives it. A path gets leading slashes, which change nothing for
// the path but make its first four bytes, read as a time-out, a tiny number ("////" is about
// 1.6e-10 s where "/dev" is 1.2e33 s, clamped to 60 s).
std::string StormName(const std::string& deviceName) {
    return deviceName[0] == '/' ? "///" + deviceName : deviceName;
}

void WriteBytes(unsigned char* at, const void* bytes, size_t count) {
    // Byte by byte through volatile stores: the server may see any mix of old and new bytes.
    volatile unsigned char* target = at;
    const auto* source = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) target[i] = source[i];
}

// A port name for the writer: the device's name clean, torn with filler, or filler only (no NUL).
void StormNameVariant(const char (&name)[kPortNameSize], std::mt19937& random,
                      unsigned char* variant) {
    const auto mode = random() % 3;
    for (size_t i = 0; i < kPortNameSize; ++i) {
        const bool filler = mode == 2 || (mode == 1 && random() % 4 == 0);
        variant[i] = static_cast<unsigned char>(filler ? kFiller : name[i]);
    }
}

// One burst of the hostile writer, bypassing mutex and handshake: one field (the function id, a
// client handle, a count, a length, a rate, a time-out or the port name) flipped back and forth
// between two of its values, a few hundred times as fast as the stores go, so that a value read
// twice by the server would often differ between the two reads.
void Burst(unsigned char* view, const char (&name)[kPortNameSize], std::mt19937& random) {
    const lib::CallBlockView block(view);
    unsigned char* area = block.ArgumentArea();
    unsigned char* at = area;
    unsigned char first[kPortNameSize];
    unsigned char second[kPortNameSize];
    size_t size = 0;
    // A good value and a bad one: the server may check the one and then use the other.
    const auto choose = [&](unsigned char* field, const auto& good, const auto& bad) {
        const auto a = Pick(random, good);
        const auto b = Pick(random, bad);
        std::memcpy(first, &a, sizeof a);
        std::memcpy(second, &b, sizeof b);
        at = field;
        size = sizeof a;
    };
    switch (random() % 7) {
        case 0:
            choose(block.FunctionIdWord(), kGoodIds, kBadIds);
            break;
        case 1:
            choose(area, kGoodHandles, kBadHandles);  // clientHandle of all but Connect
            break;
        case 2:
            choose(area + offsetof(WriteArgs, count), kGoodCounts, kBadCounts);
            break;
        case 3:
            choose(area + offsetof(WriteBlockArgs, length), kGoodLengths, kBadLengths);
            break;
        case 4:
            choose(area + offsetof(ConnectArgs, baudRate), kGoodRates, kBadRates);
            break;
        case 5:
            choose(area + offsetof(ReadArgs, timeout), kTimeoutBits, kTimeoutBits);
            break;
        default:
            StormNameVariant(name, random, first);
            StormNameVariant(name, random, second);
            at = area + offsetof(ConnectArgs, portName);
            size = kPortNameSize;
            break;
    }
    for (int i = 0; i < 200; ++i) {
        WriteBytes(at, first, size);
        WriteBytes(at, second, size);
    }
    // Left at either value, so that calls also meet the good one after a burst.
    if (random() % 2 == 0) WriteBytes(at, first, size);
}

template <typename T>
void Put(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// The storm's well-formed call of one function: its block's size, whether the block starts with
// a client handle, and what else it sets (null: nothing).
struct CallShape {
    uint32_t id;
    size_t size;
    bool hasHandle;
    void (*fill)(unsigned char* area, const char* name, std::mt19937& random);
};

const CallShape kCallShapes[] = {
    {kConnect, sizeof(ConnectArgs), false,
     [](unsigned char* area, const char* name, std::mt19937& random) {
         std::memcpy(area + offsetof(ConnectArgs, portName), name, kPortNameSize);
         Put(area + offsetof(ConnectArgs, baudRate), Pick(random, kGoodRates, kBadRates));
     }},
    {kDisconnect, sizeof(DisconnectArgs), true, nullptr},
    {kWrite, sizeof(WriteArgs), true,
     [](unsigned char* area, const char*, std::mt19937& random) {
         Put(area + offsetof(WriteArgs, count), Pick(random, kGoodCounts, kBadCounts));
     }},
    {kRead, sizeof(ReadArgs), true, nullptr},
    {kWriteBlock, sizeof(WriteBlockArgs), true,
     [](unsigned char* area, const char*, std::mt19937& random) {
         Put(area + offsetof(WriteBlockArgs, length), Pick(random, kGoodLengths, kBadLengths));
     }},
    {kProbe, sizeof(ProbeArgs), true, nullptr},
    {kConnectWith, sizeof(ConnectWithArgs), false,
     [](unsigned char* area, const char* name, std::mt19937& random) {
         static const uint32_t kGoodFramings[] = {0, 1, 2};
         static const uint32_t kBadFramings[] = {3, 0xFFFFFFFFu};
         static const uint32_t kGoodOptions[] = {0};
         static const uint32_t kBadOptions[] = {1, 0x80000000u};
         std::memcpy(area + offsetof(ConnectWithArgs, portName), name, kPortNameSize);
         Put(area + offsetof(ConnectWithArgs, baudRate), Pick(random, kGoodRates, kBadRates));
         Put(area + offsetof(ConnectWithArgs, framing), Pick(random, kGoodFramings, kBadFramings));
         Put(area + offsetof(ConnectWithArgs, options), Pick(random, kGoodOptions, kBadOptions));
     }},
};

// A well-formed call of the storm's own (the writer then tears it while it is served). The
// word at offset 4 is a tiny time-out in every block, as the writer may turn any call into a
// Read or a Probe. An id of no function gets a block of 16 bytes.
size_t BuildCall(uint32_t id, const char (&name)[kPortNameSize], std::mt19937& random,
                 std::vector<unsigned char>& block) {
    std::fill(block.begin(), block.end(), static_cast<unsigned char>(random()));
    unsigned char* area = block.data();
    Put(area + offsetof(ReadArgs, timeout), Pick(random, kTimeoutBits));
    for (const CallShape& shape : kCallShapes) {
        if (shape.id != id) continue;
        if (shape.hasHandle) Put(area, Pick(random, kGoodHandles, kBadHandles));
        if (shape.fill != nullptr) shape.fill(area, name, random);
        return shape.size;
    }
    return 16;
}

template <typename Args>
test::CallResult Call(test::CallClient& client, uint32_t id, Args& args) {
    return client.Call(id, &args, sizeof args, kLongMs);
}

TEST(TornBlocks, RewritingTheBlockDuringCallsNeitherBreaksNorStallsTheServer) {
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    test::CallClient client;
    ASSERT_TRUE(client.IsOpen()) << client.Error();

    const std::string stormName = StormName(device->Name());
    ASSERT_LT(stormName.size(), kPortNameSize);
    char name[kPortNameSize] = {};
    std::memcpy(name, stormName.data(), stormName.size());

    std::atomic<bool> stop{false};
    const uint32_t seed = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
    std::printf("seed %u\n", seed);

    // The hostile writer: rewrites the block as fast as it can, letting the others run between
    // bursts (two shared cores).
    std::thread writer([&] {
        std::mt19937 random(seed ^ 0x9E3779B9u);
        while (!stop.load(std::memory_order_relaxed)) {
            Burst(client.View(), name, random);
            std::this_thread::yield();
        }
    });
    // The device: takes whatever the server writes (a write waits until its bytes are out) and
    // now and then sends a frame, a few hundred bytes in all, so that reads find packets.
    size_t bytesOut = 0;
    std::thread line([&] {
        const std::string frames[] = {"\x03\x0D\x41", "\x04\x21\x10\x20", "\x02\x07"};
        for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            bytesOut += device->Receive(SIZE_MAX, 20).size();
            if (n % 4 == 0 && n < 400) device->Send(frames[n % 3]);
        }
    });

    std::mt19937 random(seed);
    std::vector<unsigned char> block(sizeof(WriteBlockArgs));
    size_t calls = 0, done = 0, failed = 0, other = 0, packets = 0;
    bool allReturned = true;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(5)) {
        const uint32_t id = Pick(random, kGoodIds, kBadIds);
        const size_t size = BuildCall(id, name, random, block);
        const test::CallResult result = client.Call(id, block.data(), size, kLongMs);
        ++calls;
        if (!result.returned) {
            allReturned = false;
            break;
        }
        done += result.status == kDone ? 1 : 0;
        failed += result.status == kFailed ? 1 : 0;
        other += result.status != kDone && result.status != kFailed ? 1 : 0;
        // A packet came back (the writer may have torn the result, so this is only a count).
        packets += id == kRead && result.status == kDone &&
                           client.Block().ArgumentArea()[offsetof(ReadArgs, received)] == 1
                       ? 1
                       : 0;
    }
    stop = true;
    writer.join();
    line.join();
    const std::string stormOutput = Text(*server);
    const size_t attempts = test::Count(stormOutput, "Connecting ");
    const size_t refused = test::Count(stormOutput, hostile::kOpenFailed) +
                           test::Count(stormOutput, "Invalid baud rate.\n");
    std::printf(
        "%zu calls in %.1f s: %zu done, %zu failed; %zu connects of %zu attempts, "
        "%zu closes, %zu reads with a packet, %zu bytes written to the device\n",
        calls, std::chrono::duration<double>(Clock::now() - start).count(), done, failed,
        attempts - refused, attempts, test::Count(stormOutput, "Disconnecting "), packets,
        bytesOut);
    ASSERT_TRUE(allReturned) << "a call got no answer; the server printed (last part):\n"
                             << stormOutput.substr(
                                    stormOutput.size() > 3000 ? stormOutput.size() - 3000 : 0);
    EXPECT_EQ(other, 0u) << "a status other than 2 or 3";
    EXPECT_GT(done, 0u);
    EXPECT_GT(failed, 0u);

    // Afterwards the server serves an ordinary client as ever. First free every client that
    // the storm left attached (handles that are free fail, which is as good).
    for (int32_t handle = 0; handle < 8; ++handle) {
        DisconnectArgs args{handle, 0, {}};
        const test::CallResult result = Call(client, kDisconnect, args);
        ASSERT_TRUE(result.returned);
        EXPECT_TRUE(result.status == kDone || result.status == kFailed);
    }
    const hostile::ConnectOutcome connected = hostile::Connect(client, device->Name());
    ASSERT_TRUE(connected.returned);
    ASSERT_EQ(connected.status, kDone);
    ASSERT_EQ(connected.args.connected, 1) << Text(*server);
    const int32_t handle = connected.args.clientHandle;
    ASSERT_TRUE(handle >= 0 && handle < 8) << handle;

    device->Drain();
    WriteArgs write{};
    write.clientHandle = handle;
    std::memcpy(write.data, "\x01\x02\x03", 3);
    write.count = 3;
    ASSERT_EQ(Call(client, kWrite, write).status, kDone);
    EXPECT_EQ(write.done, 1);
    EXPECT_EQ(device->Receive(3, kLongMs), std::string("\x01\x02\x03", 3));

    // The storm may have left bytes of broken frames in the line: the frame goes again until it
    // comes through (a broken frame makes the port start over).
    const std::string frame("\x04\x21\xBE\xEF", 4);
    bool received = false;
    for (int attempt = 0; attempt < 5 && !received; ++attempt) {
        ASSERT_TRUE(device->Send(frame));
        for (int reads = 0; reads < 20 && !received; ++reads) {
            ReadArgs read{};
            read.clientHandle = handle;
            read.timeout = 2.0f;
            ASSERT_EQ(Call(client, kRead, read).status, kDone);
            if (read.received == 0) break;
            received = read.length == 4 && std::memcmp(read.packet, frame.data(), 4) == 0;
        }
    }
    EXPECT_TRUE(received);

    DisconnectArgs disconnect{handle, 0, {}};
    ASSERT_EQ(Call(client, kDisconnect, disconnect).status, kDone);
    EXPECT_EQ(disconnect.done, 1);
    test::QuitServer(*server);
}

// --- port names that name no serial device ---------------------------------------------------

struct FileState {
    std::string content;
    std::filesystem::file_time_type written;
};

FileState StateOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::string(std::istreambuf_iterator<char>(in), {}),
            std::filesystem::last_write_time(path)};
}

// A fresh, short folder in the temporary folder, removed at the end.
class ScratchFolder {
  public:
    ScratchFolder() {
        // Short, so that every name made from it fits a port name.
        for (uint64_t n = platform::MonotonicMicroseconds() / 1000;; ++n) {
            path = std::filesystem::temp_directory_path() / ("qh" + std::to_string(n % 100000));
            if (std::filesystem::create_directory(path)) break;
        }
        std::filesystem::create_directory(path / "d");
        std::ofstream(path / "f", std::ios::binary) << "keep me\n";
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

TEST(PortNames, NamesOfNoSerialDeviceAreRefusedAndLeftAlone) {
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    test::CallClient client;
    ASSERT_TRUE(client.IsOpen()) << client.Error();
    ScratchFolder scratch;
    const FileState fileBefore = StateOf(scratch.path / "f");
    const auto folderTime = std::filesystem::last_write_time(scratch.path / "d");

    struct Case {
        std::string what;
        std::string name;  // exactly the 64 bytes when `noNul`, else up to its NUL
        bool noNul = false;
    };
    std::vector<Case> cases = {
        {"64 bytes, no NUL", std::string(kPortNameSize, 'A'), true},
        {"empty", ""},
        {"regular file", (scratch.path / "f").string()},
        {"regular file through ..", (scratch.path / "d" / ".." / "f").string()},
        {"directory", (scratch.path / "d").string()},
        {"no such file", (scratch.path / "none").string()},
        {"current folder", "."},
        {"parent folder", ".."},
        {"console", "CON"},
        {"console input", "CONIN$"},
        {"console output", "CONOUT$"},
        {"null device", "NUL"},
        {"null device, lower case", "nul"},
        {"console, device path", "\\\\.\\CON"},
        {"console output, device path", "\\\\.\\CONOUT$"},
        {"null device, device path", "\\\\.\\NUL"},
    };
    // A path that names the device only when all 64 bytes are read, with no room for a NUL.
    if (device->Name()[0] == '/') {
        cases.push_back({"device path filling 64 bytes, no NUL",
                         std::string(kPortNameSize - device->Name().size(), '/') + device->Name(),
                         true});
    }

    size_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + ": " + c.name);
        if (!c.noNul) {
            ASSERT_LT(c.name.size(), kPortNameSize);
        }
        char field[kPortNameSize] = {};
        std::memcpy(field, c.name.data(), std::min<size_t>(c.name.size(), kPortNameSize));
        EXPECT_TRUE(hostile::IsRefused(*server, hostile::Connect(client, field), failures));
        failures = test::Count(Text(*server), hostile::kOpenFailed);
    }

    const FileState fileAfter = StateOf(scratch.path / "f");
    EXPECT_EQ(fileAfter.content, "keep me\n");
    EXPECT_TRUE(fileAfter.written == fileBefore.written);
    EXPECT_TRUE(std::filesystem::last_write_time(scratch.path / "d") == folderTime);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path / "d"));

    // Refusals change nothing: the device connects, takes a write, and the client goes again.
    const hostile::ConnectOutcome connected = hostile::Connect(client, device->Name());
    ASSERT_EQ(connected.status, kDone);
    ASSERT_EQ(connected.args.connected, 1) << Text(*server);
    EXPECT_EQ(connected.args.clientHandle, 0);
    device->Drain();
    WriteArgs write{};
    write.clientHandle = connected.args.clientHandle;
    write.data[0] = 0x5A;
    write.count = 1;
    ASSERT_EQ(Call(client, kWrite, write).status, kDone);
    EXPECT_EQ(device->Receive(1, kLongMs), "\x5A");
    DisconnectArgs disconnect{connected.args.clientHandle, 0, {}};
    ASSERT_EQ(Call(client, kDisconnect, disconnect).status, kDone);
    test::QuitServer(*server);
}

}  // namespace
