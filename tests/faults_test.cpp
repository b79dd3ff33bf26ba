// Faults from outside, with the whole system running: a serial device that goes away while its
// port is open and comes back later, a client process killed while connected, the server killed
// while several clients are connected and calling. Every client is a child process driven line
// by line, so that a call that never returns fails the test instead of hanging it.

#include "tests/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel_internal.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/call_client.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/lanes_taken.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/args.h"
#include "wire/call_block.h"
#include "wire/frames_block.h"
#include "wire/statistics.h"

namespace faults {

using test::kLongMs;
using test::Text;
using test::WaitForText;

namespace {

bool FromHex(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

std::string HexOf(const unsigned char* data, size_t count) {
    return Hex(std::string(reinterpret_cast<const char*>(data), count));
}

// The pause of "write-paused": says "posted" and holds the caller until the server has answered
// its call.
void HoldUntilAnswered() {
    std::printf("posted\n");
    std::fflush(stdout);
    const std::string name = std::string(lib::kServerName) + lib::kReturnSuffix;
    platform::Handle answered = platform::OpenEventObject(name.c_str());
    if (answered == nullptr) return;
    platform::WaitForOne(answered, kLongMs);
    platform::CloseHandle(answered);
}

// Microseconds since `start` (platform::MonotonicMicroseconds).
uint64_t Since(uint64_t start) {
    return platform::MonotonicMicroseconds() - start;
}

// "readfor" and "readmanyfor": reads for `seconds`, with quorvel_read and `timeout` (asleep on
// this side while nothing waits) or with quorvel_read_many and a 10 ms pause after an empty take.
// The reply: "frames COUNT" and the distinct frames in hex, in the order first received, the
// first 64 of them.
std::string ReadFor(quorvel_client* client, int32_t handle, double seconds, bool one,
                    float timeout) {
    const uint64_t start = platform::MonotonicMicroseconds();
    uint64_t count = 0;
    std::vector<std::string> distinct;
    auto note = [&](const unsigned char* frame, size_t length) {
        ++count;
        const std::string hex = HexOf(frame, length);
        if (distinct.size() < 64 &&
            std::find(distinct.begin(), distinct.end(), hex) == distinct.end()) {
            distinct.push_back(hex);
        }
    };
    std::vector<unsigned char> buffer(65532);  // the most one ReadMany takes
    while (static_cast<double>(Since(start)) < seconds * 1e6) {
        if (one) {
            size_t length = 0;
            int received = 0;
            const quorvel_error code = quorvel_read(client, handle, timeout, buffer.data(),
                                                    buffer.size(), &length, &received);
            if (code != QUORVEL_OK) return ErrorReply(code);
            if (received != 0) note(buffer.data(), length);
            continue;
        }
        size_t frames = 0;
        size_t bytes = 0;
        const quorvel_error code =
            quorvel_read_many(client, handle, buffer.data(), buffer.size(), 65536, &frames, &bytes);
        if (code != QUORVEL_OK) return ErrorReply(code);
        for (size_t at = 0; at < bytes; at += buffer[at]) note(&buffer[at], buffer[at]);
        if (frames == 0) platform::Sleep(10);
    }
    std::string reply = "frames " + std::to_string(count);
    for (const std::string& hex : distinct) reply += " " + hex;
    return reply;
}

// "callsfor": for `seconds`, a one-byte write and a read that does not wait, `pauseMs` apart.
// The reply: "calls COUNT longest MILLISECONDS".
std::string CallsFor(quorvel_client* client, int32_t handle, double seconds, uint32_t pauseMs) {
    const uint64_t start = platform::MonotonicMicroseconds();
    uint64_t count = 0;
    uint64_t longest = 0;
    while (static_cast<double>(Since(start)) < seconds * 1e6) {
        const unsigned char byte = 0x55;
        uint64_t began = platform::MonotonicMicroseconds();
        quorvel_error code = quorvel_write(client, handle, &byte, 1);
        longest = std::max(longest, Since(began));
        if (code != QUORVEL_OK) return ErrorReply(code);
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        began = platform::MonotonicMicroseconds();
        code = quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &received);
        longest = std::max(longest, Since(began));
        if (code != QUORVEL_OK) return ErrorReply(code);
        count += 2;
        platform::Sleep(pauseMs);
    }
    return "calls " + std::to_string(count) + " longest " + std::to_string(longest / 1000);
}

// Runs one command line of a test::ScriptedClient and gives its reply.
std::string Execute(quorvel_client* client, const std::string& command, std::istream& in) {
    auto outcome = [](quorvel_error code, const std::string& success) {
        return code == QUORVEL_OK ? success : ErrorReply(code);
    };
    int32_t handle = -1;
    if (command == "connect") {
        std::string name;
        int32_t rate = 0;
        in >> name >> rate;
        const quorvel_error code = quorvel_connect(client, name.c_str(), rate, &handle);
        return outcome(code, "ok " + std::to_string(handle));
    }
    in >> handle;
    if (command == "disconnect") return outcome(quorvel_disconnect(client, handle), "ok");
    if (command == "block") {
        size_t length = 0;
        in >> length;
        std::vector<unsigned char> payload(length);
        for (size_t i = 0; i < length; ++i) payload[i] = static_cast<unsigned char>(i * 7);
        return outcome(
            quorvel_write_block(client, handle, 0x51525354, payload.data(), length, 0x61626364),
            "ok");
    }
    if (command == "block-disconnect" || command == "two-blocks") {
        // A block on a thread of its own; meanwhile, from this thread, a disconnect of the
        // handle or a second block through it.
        size_t length = 0;
        in >> length;
        std::vector<unsigned char> payload(length);
        for (size_t i = 0; i < length; ++i) payload[i] = static_cast<unsigned char>(i * 7);
        auto block = [&] {
            return quorvel_write_block(client, handle, 0x51525354, payload.data(), length,
                                       0x61626364);
        };
        quorvel_error first = QUORVEL_OK;
        std::thread writer([&] { first = block(); });
        platform::Sleep(300);
        const quorvel_error second =
            command == "two-blocks" ? block() : quorvel_disconnect(client, handle);
        writer.join();
        return outcome(first, "ok") + " " + outcome(second, "ok");
    }
    if (command == "reads") {
        int count = 0;
        uint32_t pauseMs = 0;
        in >> count >> pauseMs;
        for (int i = 0; i < count; ++i) {
            if (i > 0) platform::Sleep(pauseMs);
            unsigned char frame[QUORVEL_MAX_FRAME];
            size_t length = 0;
            int received = 0;
            const quorvel_error code =
                quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &received);
            if (code != QUORVEL_OK) return ErrorReply(code);
        }
        return "served " + std::to_string(count);
    }
    if (command == "readfor" || command == "readmanyfor") {
        double seconds = 0.0;
        float timeout = 0.0f;
        in >> seconds;
        if (command == "readfor") in >> timeout;
        return ReadFor(client, handle, seconds, command == "readfor", timeout);
    }
    if (command == "callsfor") {
        double seconds = 0.0;
        uint32_t pauseMs = 0;
        in >> seconds >> pauseMs;
        return CallsFor(client, handle, seconds, pauseMs);
    }
    if (command == "write" || command == "write-paused") {
        std::string text;
        in >> text;
        std::vector<unsigned char> bytes;
        if (!FromHex(text, bytes)) return "bad hex";
        if (command == "write-paused") quorvel_pause_after_post(HoldUntilAnswered);
        const quorvel_error code = quorvel_write(client, handle, bytes.data(), bytes.size());
        quorvel_pause_after_post(nullptr);
        return outcome(code, "ok");
    }
    float seconds = 0.0f;
    in >> seconds;
    if (command == "read") {
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        const quorvel_error code =
            quorvel_read(client, handle, seconds, frame, sizeof frame, &length, &received);
        return outcome(code, received != 0 ? "frame " + HexOf(frame, length) : "none");
    }
    if (command == "rawread") return test::ServerSideRead(handle, seconds);
    if (command == "probe") {
        int answered = 0;
        const quorvel_error code = quorvel_probe(client, handle, seconds, &answered);
        return outcome(code, answered != 0 ? "answered" : "silent");
    }
    return "unknown command " + command;
}

}  // namespace

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::string Bytes(std::initializer_list<unsigned> values) {
    std::string bytes;
    for (unsigned value : values) bytes += static_cast<char>(value);
    return bytes;
}

std::string ErrorReply(int error) {
    return "error " + std::to_string(error);
}

// Holds named objects open as a process of any kind may, until its standard input ends: the
// arguments are pairs of a kind ("event", or "mapping", opened for reading as a reader of the
// statistics does) and a name. Says "held" once it holds them all.
QUORVEL_CHILD(hold_objects) {
    std::vector<platform::UniqueHandle> held;
    std::vector<const void*> views;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        const bool event = args[i] == "event";
        held.emplace_back(event ? platform::OpenEventObject(args[i + 1].c_str())
                                : platform::OpenMappingObjectReadOnly(args[i + 1].c_str()));
        if (!held.back()) return 3;
        if (!event) views.push_back(platform::MapReadOnlyView(held.back().Get(), 0));
    }
    std::printf("held\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    for (const void* view : views) platform::UnmapView(view);
    return 0;
}

QUORVEL_CHILD(faults_client) {
    quorvel_client* client = nullptr;
    const quorvel_error opened = quorvel_open(&client);
    test::AnswerScript(static_cast<int>(opened),
                       [client](const std::string& command, std::istream& in) {
                           return Execute(client, command, in);
                       });
    quorvel_close(client);
    return 0;
}

}  // namespace faults

namespace {

using faults::Bytes;
using faults::ErrorReply;
using faults::Hex;
using test::Count;
using test::kLongMs;
using test::ScriptedClient;
using test::Text;
using test::WaitForText;

using Faults = test::ServerTest;

// ---------------------------------------------------------------------------------------------
// A device that vanishes while its port is open, as a USB adapter that is pulled out.

TEST_F(Faults, VanishedDeviceFailsQuietlyWithoutSpinningAndOpensAgainOnceBack) {
    auto device = test::DevicePair::CreatePluggable();
    ASSERT_TRUE(device);
    auto other = test::DevicePair::Create();
    ASSERT_TRUE(other);
    const std::string name = device->Name();

    auto first = ScriptedClient::Start(faults::kClientMode);
    auto second = ScriptedClient::Start(faults::kClientMode);
    auto bystander = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(first && second && bystander);
    ASSERT_EQ(first->Ask("connect " + name + " 9600"), "ok 0");
    ASSERT_EQ(second->Ask("connect " + name + " 9600"), "ok 1");
    ASSERT_EQ(bystander->Ask("connect " + other->Name() + " 9600"), "ok 2");
    const std::string before = Bytes({0x03, 0x0D, 0x01});
    ASSERT_TRUE(device->Send(before));
    ASSERT_EQ(first->Ask("read 0 10"), "frame " + Hex(before));
    ASSERT_EQ(second->Ask("read 1 10"), "frame " + Hex(before));

    // The device goes while a read waits for it in the server (as a client without frames
    // signals reads): the read ends at once, with nothing.
    const std::string waiting = first->Post("rawread 0 20");
    ASSERT_TRUE(test::WaitUntilInLongCall());
    ASSERT_TRUE(device->Unplug());
    EXPECT_EQ(first->Await(waiting, 15000), "none");

    // Later reads end at once, saying that the device has gone: no frame is made up from a read
    // that failed.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(first->Ask("read 0 0.05"), ErrorReply(QUORVEL_ERROR_DEVICE_GONE)) << "read " << i;
    }
    EXPECT_EQ(second->Ask("read 1 0"), ErrorReply(QUORVEL_ERROR_DEVICE_GONE));
    // The server says that the device has gone; a write is not taken for sent, and a probe
    // finds nothing.
    EXPECT_TRUE(WaitForText(*server, "Device " + name + " gone, waiting for it to return.\n"))
        << Text(*server);
    EXPECT_NE(first->Ask("write 0 0102"), "ok");
    EXPECT_EQ(second->Ask("probe 1 0.2"), "silent");

    // Left alone, the server stays idle: its tries to open the device again are few.
    test::ExpectStaysIdle(*server);

    // The other port goes on.
    const std::string elsewhere = Bytes({0x04, 0x21, 0x0A, 0x0B});
    ASSERT_TRUE(other->Send(elsewhere));
    EXPECT_EQ(bystander->Ask("read 2 10"), "frame " + Hex(elsewhere));
    EXPECT_EQ(bystander->Ask("write 2 A1B2"), "ok");
    EXPECT_EQ(Hex(other->Receive(2, kLongMs)), "A1B2");

    // Once its clients have gone, the entry closes; the name opens nothing meanwhile.
    EXPECT_EQ(first->Ask("disconnect 0"), "ok");
    EXPECT_EQ(second->Ask("disconnect 1"), "ok");
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + name + ".\n")) << Text(*server);
    EXPECT_EQ(first->Ask("connect " + name + " 9600"), ErrorReply(QUORVEL_ERROR_CONNECT_FAILED));
    EXPECT_TRUE(WaitForText(*server, "Failed to open COM port.\n")) << Text(*server);

    // The device is back under its name: it opens again and works both ways.
    ASSERT_TRUE(device->Plug());
    ASSERT_EQ(first->Ask("connect " + name + " 9600"), "ok 0");
    const std::string after = Bytes({0x03, 0x22, 0x02});
    ASSERT_TRUE(device->Send(after));
    EXPECT_EQ(first->Ask("read 0 10"), "frame " + Hex(after));
    EXPECT_EQ(first->Ask("write 0 C3D4"), "ok");
    EXPECT_EQ(Hex(device->Receive(2, kLongMs)), "C3D4");

    EXPECT_EQ(first->Ask("disconnect 0"), "ok");
    EXPECT_EQ(bystander->Ask("disconnect 2"), "ok");
    first->Quit();
    second->Quit();
    bystander->Quit();
}

// ---------------------------------------------------------------------------------------------
// A caller that dies right after signalling Call while the server is busy leaves Call set. The
// next caller's call must be served once, also when that caller is held up just after handing
// its call over. Nothing a device or client does keeps the server busy outside a call, so the
// test holds the server's threads where they are.

TEST_F(Faults, CallLeftSetByADeadCallerDoesNotServeTheNextCallTwice) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    auto caller = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(caller);
    {
        // The caller's calls go through the shared block, as the dead caller's did.
        const test::EveryLaneTaken lanes;
        ASSERT_EQ(caller->Ask("connect " + device->Name() + " 9600"), "ok 0");
    }
    test::Hold(*server, true);

    // The dead caller: its call is written and Call is set, and nobody waits for the answer.
    test::CallClient dead;
    ASSERT_TRUE(dead.IsOpen()) << dead.Error();
    WriteArgs stale = {};
    stale.data[0] = 0xAA;
    stale.count = 1;
    ASSERT_TRUE(dead.Post(static_cast<uint32_t>(FunctionId::Write), &stale, sizeof stale, kLongMs));
    platform::Sleep(200);
    EXPECT_EQ(platform::WaitForOne(dead.ReturnEvent(), 0), platform::kWaitTimeout)
        << "the held server answered";

    // The next caller is held, once its call is handed over, until the server has answered it.
    const std::string tag = caller->Post("write-paused 0 B1B2");
    EXPECT_TRUE(caller->Process().WaitForOutput("posted", kLongMs)) << Text(caller->Process());
    test::Hold(*server, false);
    EXPECT_EQ(caller->Await(tag), "ok");
    // Its bytes went out once; the dead caller's call was overwritten before it was served.
    EXPECT_EQ(Hex(device->Receive(4, 3000)), "B1B2");

    EXPECT_EQ(caller->Ask("disconnect 0"), "ok");
    caller->Quit();
}

// ---------------------------------------------------------------------------------------------
// A client process of the shared block killed while it is connected (and not calling). (One with
// a lane has its handle freed: tests/client_lanes_test.cpp.)

TEST_F(Faults, KilledClientKeepsItsEntryAndTheOthersGoOn) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    auto first = ScriptedClient::Start(faults::kClientMode);
    auto victim = ScriptedClient::Start(faults::kClientMode);
    auto last = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(first && victim && last);
    {
        const test::EveryLaneTaken lanes;
        ASSERT_EQ(first->Ask("connect " + name + " 9600"), "ok 0");
        ASSERT_EQ(victim->Ask("connect " + name + " 9600"), "ok 1");
        ASSERT_EQ(last->Ask("connect " + name + " 9600"), "ok 2");
    }

    ASSERT_TRUE(test::KillAndWait(victim->Process()));

    // The others go on: a frame reaches each, their writes reach the line.
    const std::string frame = Bytes({0x03, 0x39, 0x07});
    ASSERT_TRUE(device->Send(frame));
    EXPECT_EQ(first->Ask("read 0 10"), "frame " + Hex(frame));
    EXPECT_EQ(last->Ask("read 2 10"), "frame " + Hex(frame));
    EXPECT_EQ(last->Ask("write 2 5A"), "ok");
    EXPECT_EQ(Hex(device->Receive(1, kLongMs)), "5A");

    // Nothing tells the server that the process has gone: its entry stays taken, so a new
    // client gets another handle, and the port stays open when the living clients leave.
    auto next = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Ask("connect " + name + " 9600"), "ok 3");
    EXPECT_EQ(first->Ask("disconnect 0"), "ok");
    EXPECT_EQ(last->Ask("disconnect 2"), "ok");
    EXPECT_EQ(next->Ask("disconnect 3"), "ok");
    EXPECT_EQ(next->Ask("connect no-such-port 9600"), ErrorReply(QUORVEL_ERROR_CONNECT_FAILED));
    ASSERT_TRUE(WaitForText(*server, "Connecting no-such-port at 9600 bps.\n"));
    EXPECT_EQ(Count(*server, "Disconnecting"), 0u) << Text(*server);

    // The open port serves a newcomer at once, under the lowest free handle.
    EXPECT_EQ(next->Ask("connect " + name + " 9600"), "ok 0");
    const std::string later = Bytes({0x03, 0x0D, 0x08});
    ASSERT_TRUE(device->Send(later));
    EXPECT_EQ(next->Ask("read 0 10"), "frame " + Hex(later));
    EXPECT_EQ(next->Ask("disconnect 0"), "ok");
    first->Quit();
    last->Quit();
    next->Quit();
}

// ---------------------------------------------------------------------------------------------
// A device that stops taking output (its input is never drained, or flow control holds the line
// off) while a block is written to it.

TEST_F(Faults, StalledDeviceEndsTheWriteInTimeAndTheServerGoesOn) {
    auto stalled = test::DevicePair::Create();
    auto other = test::DevicePair::Create();
    ASSERT_TRUE(stalled && other);
    auto writer = ScriptedClient::Start(faults::kClientMode);
    auto bystander = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(writer && bystander);
    ASSERT_EQ(writer->Ask("connect " + stalled->Name() + " 256000"), "ok 0");
    ASSERT_EQ(bystander->Ask("connect " + other->Name() + " 256000"), "ok 1");
    ASSERT_TRUE(stalled->HoldOutput(true));

    // Once the device has taken nothing for about a second, the server gives up and says that
    // the block was not done.
    const std::string block = writer->Post("block 0 65536");
    EXPECT_EQ(writer->Await(block, kLongMs), ErrorReply(QUORVEL_ERROR_NOT_DONE));

    // The other port is served as before; so are reads of the stalled one.
    const std::string frame = Bytes({0x03, 0x21, 0x05});
    ASSERT_TRUE(other->Send(frame));
    EXPECT_EQ(bystander->Ask("read 1 10"), "frame " + Hex(frame));
    EXPECT_EQ(bystander->Ask("write 1 A1B2"), "ok");
    EXPECT_EQ(Hex(other->Receive(2, kLongMs)), "A1B2");
    ASSERT_TRUE(stalled->Send(frame));
    EXPECT_EQ(writer->Ask("read 0 10"), "frame " + Hex(frame));

    // Once the device takes output again, the next write goes out.
    ASSERT_TRUE(stalled->HoldOutput(false));
    stalled->Drain();
    EXPECT_EQ(writer->Ask("write 0 C3D4"), "ok");
    EXPECT_EQ(Hex(stalled->Receive(2, kLongMs)), "C3D4");

    EXPECT_EQ(writer->Ask("disconnect 0"), "ok");
    EXPECT_EQ(bystander->Ask("disconnect 1"), "ok");
    writer->Quit();
    bystander->Quit();
}

// ---------------------------------------------------------------------------------------------
// Writes do not hold the server: a write to a device that takes nothing is given up once the
// device has taken nothing for about a second (never after a time that grows with the write's
// size and falls with the rate its client chose), and meanwhile every other client is served.

// The bytes of "block H LENGTH" on the line: head, length, payload (i * 7), tail.
std::string BlockOnLine(size_t length) {
    std::string line = Bytes({0x51, 0x52, 0x53, 0x54});
    for (int shift = 24; shift >= 0; shift -= 8) line += static_cast<char>(length >> shift);
    for (size_t i = 0; i < length; ++i) line += static_cast<char>(i * 7);
    return line + Bytes({0x61, 0x62, 0x63, 0x64});
}

TEST_F(Faults, AWriteToADeviceThatTakesNothingHoldsUpNobodyAndEndsSoon) {
    auto stalled = test::DevicePair::Create();
    auto other = test::DevicePair::Create();
    ASSERT_TRUE(stalled && other);
    auto writer = ScriptedClient::Start(faults::kClientMode);
    auto bystander = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(writer && bystander);
    ASSERT_EQ(writer->Ask("connect " + stalled->Name() + " 110"), "ok 0");
    ASSERT_EQ(bystander->Ask("connect " + other->Name() + " 110"), "ok 1");
    ASSERT_TRUE(stalled->HoldOutput(true));

    // 64 KiB at 110 bit/s would need 100 minutes on the line.
    const uint64_t start = platform::MonotonicMicroseconds();
    const std::string block = writer->Post("block 0 65536");
    platform::Sleep(200);
    // Meanwhile another client's one-byte writes and reads that do not wait are served at once.
    uint64_t longest = 0;
    for (int i = 0; i < 10; ++i) {
        for (const char* command : {"write 1 5A", "read 1 0"}) {
            const uint64_t before = platform::MonotonicMicroseconds();
            EXPECT_EQ(bystander->Ask(command), command[0] == 'w' ? "ok" : "none");
            longest = std::max(longest, platform::MonotonicMicroseconds() - before);
        }
    }
    EXPECT_LT(longest, 1000000u) << "a call waited behind the write";
    EXPECT_EQ(Hex(other->Receive(10, kLongMs)), "5A5A5A5A5A5A5A5A5A5A");

    // The block is given up once the device has taken nothing for about a second.
    EXPECT_EQ(writer->Await(block, kLongMs), ErrorReply(QUORVEL_ERROR_NOT_DONE));
    EXPECT_LT(platform::MonotonicMicroseconds() - start, 10000000u);

    // Once the device takes output again, the next write goes out.
    ASSERT_TRUE(stalled->HoldOutput(false));
    stalled->Drain();
    EXPECT_EQ(writer->Ask("write 0 C3D4"), "ok");
    EXPECT_EQ(Hex(stalled->Receive(2, kLongMs)), "C3D4");
    EXPECT_EQ(writer->Ask("disconnect 0"), "ok");
    EXPECT_EQ(bystander->Ask("disconnect 1"), "ok");
    writer->Quit();
    bystander->Quit();
}

// A disconnect ends its handle's write at once: the waiting writer is told ("handle
// disconnected"), and the rest of the write never goes out. Two threads writing through one
// handle take turns, block after block.
TEST_F(Faults, ADisconnectEndsItsWriteAndWritesOfOneHandleGoOneAfterTheOther) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    auto client = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->Ask("connect " + device->Name() + " 110"), "ok 0");
    ASSERT_TRUE(device->HoldOutput(true));
    const uint64_t start = platform::MonotonicMicroseconds();
    // The writer asleep on its side looks again with a call that the ended connection never
    // lets reach the server.
    EXPECT_EQ(client->Ask("block-disconnect 0 65536"),
              ErrorReply(QUORVEL_ERROR_DISCONNECTED) + " ok");
    EXPECT_LT(platform::MonotonicMicroseconds() - start, 5000000u);
    ASSERT_TRUE(device->HoldOutput(false));
    EXPECT_LT(device->Receive(12 + 65536, 2000).size(), 12u + 65536u)
        << "the write went on after the disconnect";

    ASSERT_EQ(client->Ask("connect " + device->Name() + " 110"), "ok 0");
    device->Drain();
    ASSERT_TRUE(device->HoldOutput(true));
    const std::string both = client->Post("two-blocks 0 20000");
    platform::Sleep(450);  // the second waits behind the first
    ASSERT_TRUE(device->HoldOutput(false));
    const std::string expected = BlockOnLine(20000) + BlockOnLine(20000);
    const std::string received = device->Receive(expected.size(), kLongMs);
    EXPECT_EQ(client->Await(both), "ok ok");
    EXPECT_TRUE(received == expected) << "the blocks of one handle were mixed";
    EXPECT_EQ(client->Ask("disconnect 0"), "ok");
    client->Quit();
}

// Several writers of one port: their writes go out whole, one after the other, in the order they
// came; a probe and a change of rate meanwhile wait for none of them.
TEST_F(Faults, WritesOfSeveralClientsGoOutInOrderAndAProbeMeanwhileWaitsForNone) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(ScriptedClient::Start(faults::kClientMode));
        ASSERT_TRUE(clients.back());
        ASSERT_EQ(clients.back()->Ask("connect " + device->Name() + " 9600"),
                  "ok " + std::to_string(i));
    }
    ASSERT_TRUE(device->HoldOutput(true));
    // More than the line's buffers hold: the block waits for the device.
    const std::string first = clients[0]->Post("block 0 32768");
    platform::Sleep(300);
    const std::string second = clients[1]->Post("write 1 C3D4");
    platform::Sleep(300);

    const uint64_t before = platform::MonotonicMicroseconds();
    EXPECT_EQ(clients[2]->Ask("probe 2 5"), "silent") << "a probe among the writes' bytes";
    EXPECT_EQ(clients[2]->Ask("connect " + device->Name() + " 19200"), "ok 3");
    EXPECT_LT(platform::MonotonicMicroseconds() - before, 2000000u);

    ASSERT_TRUE(device->HoldOutput(false));
    const std::string expected = BlockOnLine(32768) + Bytes({0xC3, 0xD4});
    const std::string received = device->Receive(expected.size(), kLongMs);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the writes went out mixed or out of order";
    EXPECT_EQ(clients[0]->Await(first), "ok");
    EXPECT_EQ(clients[1]->Await(second), "ok");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(clients[i]->Ask("disconnect " + std::to_string(i)), "ok");
        clients[i]->Quit();
    }
}

// ---------------------------------------------------------------------------------------------
// A device that sends zero bytes, which are no frames, without end: its port settles again and
// again, and the server meanwhile serves calls on other ports as before.

TEST_F(Faults, ZeroBytesOnOnePortHoldUpNoCallsOnOthers) {
    auto noisy = test::DevicePair::Create();
    auto other = test::DevicePair::Create();
    ASSERT_TRUE(noisy && other);
    auto listener = ScriptedClient::Start(faults::kClientMode);
    auto caller = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(listener && caller);
    ASSERT_EQ(listener->Ask("connect " + noisy->Name() + " 115200"), "ok 0");
    ASSERT_EQ(caller->Ask("connect " + other->Name() + " 115200"), "ok 1");

    // The device sends zero bytes as fast as the line takes them.
    std::atomic<bool> sending{true};
    std::thread zeros([&] {
        const std::string chunk(256, '\0');
        while (sending.load() && noisy->Send(chunk)) {
        }
    });
    // Calls a few milliseconds apart, as a client that does some work between them. A server
    // that paused for 0.1 s after every zero byte would be asleep whenever one of them came,
    // and would take half a minute for them.
    const std::string calls = caller->Post("reads 1 300 2");
    EXPECT_EQ(caller->Await(calls, 10000), "served 300");
    // Nothing is made of the zero bytes.
    EXPECT_EQ(listener->Ask("read 0 0.5"), "none");
    sending.store(false);
    zeros.join();

    // Once the device has stopped and what it sent is purged, the port reads frames again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(listener->Ask("read 0 0.5"), "none");
    const std::string frame = Bytes({0x03, 0x22, 0x06});
    ASSERT_TRUE(noisy->Send(frame));
    EXPECT_EQ(listener->Ask("read 0 10"), "frame " + Hex(frame));

    EXPECT_EQ(listener->Ask("disconnect 0"), "ok");
    EXPECT_EQ(caller->Ask("disconnect 1"), "ok");
    listener->Quit();
    caller->Quit();
}

// ---------------------------------------------------------------------------------------------
// The server killed outright (kill -9, TerminateProcess) while several clients are connected:
// one in the middle of a long read, two others calling behind it.

using FaultsServerKilled = test::ServerDeviceTest;

TEST_F(FaultsServerKilled, EveryCallerLearnsItSoonAndAllFindANewServer) {
    const std::string& name = device->Name();

    std::vector<std::unique_ptr<ScriptedClient>> clients;
    {
        // Through the shared block, where the two others call behind the long one.
        const test::EveryLaneTaken lanes;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(ScriptedClient::Start(faults::kClientMode));
            ASSERT_TRUE(clients.back());
            ASSERT_EQ(clients.back()->Ask("connect " + name + " 9600"), "ok " + std::to_string(i));
        }
    }
    std::vector<std::string> tags;
    // A probe of a silent device waits in the server.
    tags.push_back(clients[0]->Post("probe 0 60"));
    ASSERT_TRUE(test::WaitUntilInLongCall());
    tags.push_back(clients[1]->Post("read 1 0"));
    tags.push_back(clients[2]->Post("write 2 0102"));
    platform::Sleep(500);  // the two are waiting for their turn
    ASSERT_TRUE(KillServer());

    // Each call ends with "server gone" well within the bound, not at the read's time-out; so
    // does the next call with the handle of that server, and a connect finds no server.
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const uint64_t start = platform::MonotonicMicroseconds();
        EXPECT_EQ(clients[i]->Await(tags[i], 15000), ErrorReply(QUORVEL_ERROR_SERVER_GONE));
        EXPECT_LT(platform::MonotonicMicroseconds() - start, 15000000u);
        EXPECT_EQ(clients[i]->Ask("read " + std::to_string(i) + " 0"),
                  ErrorReply(QUORVEL_ERROR_SERVER_GONE));
        EXPECT_EQ(clients[i]->Ask("connect " + name + " 9600"),
                  ErrorReply(QUORVEL_ERROR_NO_SERVER));
    }

    // None of them holds anything of the old server: a new one starts, and each finds it
    // without opening anew.
    auto second = test::StartServer();
    ASSERT_TRUE(second);
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->Ask("connect " + name + " 9600"), "ok " + std::to_string(i));
    }
    const std::string frame = Bytes({0x03, 0x21, 0x09});
    ASSERT_TRUE(device->Send(frame));
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->Ask("read " + std::to_string(i) + " 10"), "frame " + Hex(frame));
        EXPECT_EQ(clients[i]->Ask("disconnect " + std::to_string(i)), "ok");
        clients[i]->Quit();
    }
    test::QuitServer(*second);
}

// A process that keeps ServerRunning open (a client stopped in the middle of its look at the
// server, any leftover handle) keeps the event signalled after the server was killed; one that
// keeps the statistics segment or the frames block open keeps those names taken. Neither may hide
// the server's death from a client, nor keep the next server from starting.
TEST_F(FaultsServerKilled, ObjectsHeldByAnotherProcessNeitherHideItsDeathNorStopTheNextServer) {
    auto reader = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->Ask("connect " + device->Name() + " 9600"), "ok 0");
    auto holder = test::ChildProcess::Start(
        test::SelfPath(), {"--child", "hold_objects", "event",
                           std::string(lib::kServerName) + lib::kServerRunningSuffix, "mapping",
                           test::PublishedName(lib::kStatisticsSuffix), "mapping",
                           test::PublishedName(lib::kFramesSuffix)});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(WaitForText(*holder, "held\n")) << Text(*holder);

    const std::string read = reader->Post("read 0 20");
    platform::Sleep(500);  // asleep in the library by now
    ASSERT_TRUE(KillServer());
    const uint64_t killed = platform::MonotonicMicroseconds();
    EXPECT_EQ(reader->Await(read, 10000), ErrorReply(QUORVEL_ERROR_SERVER_GONE));
    EXPECT_LT(platform::MonotonicMicroseconds() - killed, 5000000u);
    const test::Outcome status = test::RunQuorvel({"status"});
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_EQ(status.output, test::NoServerLine());

    // A new server starts while the holder still holds all three, and serves the reader.
    ASSERT_TRUE(test::CallBlockLetGo()) << "the reader keeps the call block";
    auto second = test::StartServer();
    ASSERT_TRUE(second);
    ASSERT_EQ(reader->Ask("connect " + device->Name() + " 9600"), "ok 0");
    const std::string frame = Bytes({0x03, 0x0D, 0x0A});
    ASSERT_TRUE(device->Send(frame));
    EXPECT_EQ(reader->Ask("read 0 10"), "frame " + Hex(frame));
    EXPECT_EQ(reader->Ask("disconnect 0"), "ok");
    reader->Quit();
    holder->CloseInput();
    int exitStatus = -1;
    EXPECT_TRUE(holder->Wait(kLongMs, &exitStatus));
    EXPECT_EQ(exitStatus, 0);
    test::QuitServer(*second);
}

// A client waiting for its write (on its own side) learns soon that the server was killed.
TEST_F(FaultsServerKilled, AWriterWaitingForItsWriteLearnsItSoon) {
    auto writer = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->Ask("connect " + device->Name() + " 110"), "ok 0");
    ASSERT_TRUE(device->HoldOutput(true));
    const std::string block = writer->Post("block 0 65536");
    platform::Sleep(300);
    ASSERT_TRUE(KillServer());
    const uint64_t start = platform::MonotonicMicroseconds();
    EXPECT_EQ(writer->Await(block, kLongMs), ErrorReply(QUORVEL_ERROR_SERVER_GONE));
    EXPECT_LT(platform::MonotonicMicroseconds() - start, 3000000u);
    ASSERT_TRUE(device->HoldOutput(false));
    writer->Quit();
}

// A handle belongs to the server that gave it out. The server is killed and a new one starts,
// where another client gets the same handle number for another device: the old handle reaches
// neither server nor device.
TEST_F(FaultsServerKilled, AHandleOfTheKilledServerReachesNoOtherServer) {
    const test::DevicePair& before = *device;
    auto after = test::DevicePair::Create();
    ASSERT_TRUE(after);
    auto holder = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->Ask("connect " + before.Name() + " 9600"), "ok 0");

    ASSERT_TRUE(KillServer());
    // The idle holder lets go of the killed server by itself; then a new one can start.
    ASSERT_TRUE(test::CallBlockLetGo()) << "the holder keeps the call block";
    auto second = test::StartServer();
    ASSERT_TRUE(second);
    auto newcomer = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(newcomer);
    ASSERT_EQ(newcomer->Ask("connect " + after->Name() + " 9600"), "ok 0");

    const std::string gone = ErrorReply(QUORVEL_ERROR_SERVER_GONE);
    EXPECT_EQ(holder->Ask("write 0 0102"), gone);
    EXPECT_EQ(holder->Ask("read 0 0"), gone);
    EXPECT_EQ(holder->Ask("probe 0 0"), gone);
    EXPECT_EQ(holder->Ask("disconnect 0"), gone);
    EXPECT_EQ(holder->Ask("write 0 0304"), gone)
        << "a refused disconnect leaves the handle refused";
    EXPECT_EQ(Hex(after->Receive(1, 1000)), "");
    EXPECT_EQ(newcomer->Ask("read 0 0"), "none");

    // A handle of the new server works for the same client.
    ASSERT_EQ(holder->Ask("connect " + after->Name() + " 9600"), "ok 1");
    EXPECT_EQ(holder->Ask("write 1 0506"), "ok");
    EXPECT_EQ(Hex(after->Receive(2, kLongMs)), "0506");
    EXPECT_EQ(holder->Ask("disconnect 1"), "ok");
    EXPECT_EQ(newcomer->Ask("disconnect 0"), "ok");
    holder->Quit();
    newcomer->Quit();
    test::QuitServer(*second);
}

}  // namespace
