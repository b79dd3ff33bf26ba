// The whole system from the outside: the real server in its own process, serial devices at the
// other end of its ports, and clients in this process, in child processes (this executable in
// its "e2e_client" mode, driven line by line) and through the command-line client `quorvel`.
// Some calls are made raw through the call block, to see exactly what the server writes into
// an argument block and how it answers arguments that the client library would never send.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel.hpp"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/call_client.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/frames_view.h"
#include "tests/support/lanes_taken.h"
#include "tests/support/process.h"
#include "tests/support/scripted_client.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/args.h"
#include "wire/call_block.h"
#include "wire/frames_block.h"
#include "wire/generation.h"

namespace {

using test::Count;
using test::kLongMs;
using test::Outcome;
using test::RunQuorvel;
using test::ScriptedClient;
using test::Text;
using test::WaitForText;
using Clock = std::chrono::steady_clock;

// Time-out of reads that are expected to find a frame: long enough for any machine, and never
// waited out when the system works.
constexpr float kFrameWait = 10.0f;

// Waits until the server has disconnected `handle` (within kLongMs). The server frees the handle
// of a client that died holding a lane when it looks at the lanes' owners, now and then while it
// is awake: the statistics reader's doorbell keeps it so.
bool WaitUntilFreed(int32_t handle) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        quorvel_statistics_snapshot s{};
        s.size = sizeof s;
        if (quorvel_statistics(&s) == QUORVEL_OK && s.clients[handle].connected == 0) return true;
        if (Clock::now() - start > std::chrono::milliseconds(kLongMs)) return false;
        platform::Sleep(20);
    }
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Bytes(std::initializer_list<unsigned> values) {
    std::string bytes;
    for (unsigned value : values) bytes += static_cast<char>(value);
    return bytes;
}

std::string Hex(const void* data, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string Hex(const std::string& bytes) {
    return Hex(bytes.data(), bytes.size());
}

bool FromHex(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

std::string FrameBytes(const quorvel::Frame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.bytes.data()), frame.length);
}

// ---------------------------------------------------------------------------------------------
// A client in a process of its own. The child reads commands from standard input, one a line,
// "TAG COMMAND ARGUMENTS", runs each through the client library and answers "TAG REPLY":
//   connect NAME RATE  -> ok HANDLE | error CODE
//   disconnect H       -> ok | error CODE
//   write H HEX        -> ok | error CODE
//   read H SECONDS     -> frame HEX | none | error CODE
//   rawread H SECONDS  -> frame HEX | none | refused | no answer (test::ServerSideRead: the
//                         server waits, as for a client without frames signals)
//   readmany H MAX     -> frames COUNT HEX (all frames back to back) | error CODE
//   loop H SECONDS     -> calls N longest US (empty writes, which the server answers at once,
//                         one after the other; the longest took US microseconds)
//   collect H COUNT    -> frames HEX HEX ... (reads until COUNT frames or none for 10 s)
//   quit               -> bye (and the process ends)
// CODE is the quorvel_error number.

std::string Execute(quorvel_client* client, const std::string& command, std::istream& in) {
    auto error = [](quorvel_error code) { return "error " + std::to_string(code); };
    if (command == "connect") {
        std::string name;
        int32_t rate = 0;
        in >> name >> rate;
        int32_t handle = -1;
        const quorvel_error code = quorvel_connect(client, name.c_str(), rate, &handle);
        return code == QUORVEL_OK ? "ok " + std::to_string(handle) : error(code);
    }
    if (command == "disconnect") {
        int32_t handle = -1;
        in >> handle;
        const quorvel_error code = quorvel_disconnect(client, handle);
        return code == QUORVEL_OK ? "ok" : error(code);
    }
    if (command == "write") {
        int32_t handle = -1;
        std::string text;
        in >> handle >> text;
        std::vector<unsigned char> bytes;
        if (!FromHex(text, bytes)) return "bad hex";
        const quorvel_error code = quorvel_write(client, handle, bytes.data(), bytes.size());
        return code == QUORVEL_OK ? "ok" : error(code);
    }
    if (command == "read") {
        int32_t handle = -1;
        float timeout = 0.0f;
        in >> handle >> timeout;
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        const quorvel_error code =
            quorvel_read(client, handle, timeout, frame, sizeof frame, &length, &received);
        if (code != QUORVEL_OK) return error(code);
        return received != 0 ? "frame " + Hex(frame, length) : "none";
    }
    if (command == "rawread") {
        int32_t handle = -1;
        float timeout = 0.0f;
        in >> handle >> timeout;
        return test::ServerSideRead(handle, timeout);
    }
    if (command == "readmany") {
        int32_t handle = -1;
        size_t most = 0;
        in >> handle >> most;
        std::vector<unsigned char> buffer(QUORVEL_MAX_BLOCK);
        size_t frames = 0;
        size_t bytes = 0;
        const quorvel_error code =
            quorvel_read_many(client, handle, buffer.data(), buffer.size(), most, &frames, &bytes);
        if (code != QUORVEL_OK) return error(code);
        return "frames " + std::to_string(frames) + " " + Hex(buffer.data(), bytes);
    }
    if (command == "loop") {
        // Calls that the server answers at once, one after the other, for SECONDS: "calls N".
        // Empty writes: a read that does not wait takes its frames from the connection's ring,
        // without a call.
        int32_t handle = -1;
        float seconds = 0.0f;
        in >> handle >> seconds;
        const uint64_t end =
            platform::MonotonicMicroseconds() + static_cast<uint64_t>(seconds * 1e6f);
        uint64_t calls = 0;
        uint64_t longest = 0;
        for (uint64_t start; (start = platform::MonotonicMicroseconds()) < end;) {
            const quorvel_error code = quorvel_write(client, handle, nullptr, 0);
            if (code != QUORVEL_OK) return error(code);
            ++calls;
            longest = std::max(longest, platform::MonotonicMicroseconds() - start);
        }
        return "calls " + std::to_string(calls) + " longest " + std::to_string(longest);
    }
    if (command == "collect") {
        int32_t handle = -1;
        size_t count = 0;
        in >> handle >> count;
        std::string frames = "frames";
        for (size_t i = 0; i < count; ++i) {
            unsigned char frame[QUORVEL_MAX_FRAME];
            size_t length = 0;
            int received = 0;
            const quorvel_error code =
                quorvel_read(client, handle, 10.0f, frame, sizeof frame, &length, &received);
            if (code != QUORVEL_OK) return frames + " " + error(code);
            if (received == 0) break;
            frames += ' ';  // appended apart: GCC 12 at -O3 warns (-Wrestrict, wrongly) on " " + s
            frames += Hex(frame, length);
        }
        return frames;
    }
    return "unknown command " + command;
}

QUORVEL_CHILD(e2e_client) {
    quorvel_client* client = nullptr;
    const quorvel_error opened = quorvel_open(&client);
    test::AnswerScript(static_cast<int>(opened),
                       [client](const std::string& command, std::istream& in) {
                           return Execute(client, command, in);
                       });
    quorvel_close(client);
    return 0;
}

template <typename Args>
test::CallResult RawCall(test::CallClient& raw, FunctionId id, Args& args) {
    return raw.Call(static_cast<uint32_t>(id), &args, sizeof args, kLongMs);
}

// Answers the first probe request byte (0x01) that the device receives with one 0x3F, on a
// thread of its own while the server probes. Only one answer: a second 0x3F would stay on the
// line and be taken for the length byte of a frame afterwards.
class ProbeResponder {
  public:
    explicit ProbeResponder(test::DevicePair& device)
        : thread([this, &device] {
              while (!stop && !answered) {
                  const std::string got = device.Receive(1, 50);
                  if (got.find('\x01') != std::string::npos) {
                      answered = true;  // before the answer, which may end the probe at once
                      device.Send("\x3F");
                  }
              }
          }) {}
    ~ProbeResponder() {
        stop = true;
        thread.join();
    }
    bool Answered() const { return answered; }

  private:
    std::atomic<bool> stop{false};
    std::atomic<bool> answered{false};
    std::thread thread;
};

using EndToEnd = test::ServerTest;

// ---------------------------------------------------------------------------------------------
// Connections

TEST_F(EndToEnd, HandlesAreServerWideAndTheLowestFreeComesFirst) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    quorvel::Connection connection;
    quorvel::Port first = connection.Connect(name, 9600);
    EXPECT_EQ(first.Handle(), 0);

    auto other = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Ask("connect " + name + " 9600"), "ok 1");
    first.Disconnect();
    // Handle 0, freed by this process, is the next one for the other process.
    EXPECT_EQ(other->Ask("connect " + name + " 9600"), "ok 0");
    EXPECT_EQ(other->Ask("disconnect 1"), "ok");
    EXPECT_EQ(other->Ask("disconnect 0"), "ok");
    other->Quit();

    ASSERT_TRUE(WaitForText(*server, "Disconnecting " + name + ".\n")) << Text(*server);
    EXPECT_EQ(Count(*server, "Connecting " + name + " at 9600 bps.\n"), 3u) << Text(*server);
    // The port stayed open while any client had it.
    EXPECT_EQ(Count(*server, "Disconnecting "), 1u) << Text(*server);
}

TEST_F(EndToEnd, TwoNamesOfOneDeviceShareOnePortUnderTheNameOfItsOpen) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    const std::string otherName = device->OtherName();
    ASSERT_FALSE(otherName.empty());
    ASSERT_NE(otherName, name);

    quorvel::Connection connection;
    quorvel::Port here = connection.Connect(name, 9600);
    auto other = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(other);
    // Where a device is open once only (Linux), this connection can only succeed by joining the
    // open entry.
    EXPECT_EQ(other->Ask("connect " + otherName + " 9600"), "ok 1");
    ASSERT_TRUE(WaitForText(*server, "Connecting " + otherName + " at 9600 bps.\n"))
        << Text(*server);

    // One port: a frame reaches both clients.
    const std::string frame = Bytes({0x04, 0x21, 0x01, 0x02});
    ASSERT_TRUE(device->Send(frame));
    const std::optional<quorvel::Frame> got = here.Read(kFrameWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(FrameBytes(*got)), Hex(frame));
    EXPECT_EQ(other->Ask("read 1 10"), "frame " + Hex(frame));

    // The first spelling leaves; the port stays open for the other one.
    here.Disconnect();
    const std::string second = Bytes({0x03, 0x22, 0x07});
    ASSERT_TRUE(device->Send(second));
    EXPECT_EQ(other->Ask("read 1 10"), "frame " + Hex(second));
    EXPECT_EQ(Count(*server, "Disconnecting "), 0u) << Text(*server);

    // The last client leaves: the port closes under the name it was opened with.
    EXPECT_EQ(other->Ask("disconnect 1"), "ok");
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + name + ".\n")) << Text(*server);
    EXPECT_EQ(Count(*server, "Disconnecting " + otherName), 0u) << Text(*server);
    EXPECT_EQ(Text(*server).find("Failed"), std::string::npos) << Text(*server);
    other->Quit();

    // Opened again, the port reads frames as before.
    quorvel::Port again = connection.Connect(name, 9600);
    const std::string third = Bytes({0x03, 0x39, 0x09});
    ASSERT_TRUE(device->Send(third));
    const std::optional<quorvel::Frame> reopened = again.Read(kFrameWait);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(Hex(FrameBytes(*reopened)), Hex(third));
    again.Disconnect();
    EXPECT_TRUE(test::WaitForCount(*server, "Disconnecting " + name + ".\n", 2)) << Text(*server);
    EXPECT_EQ(Count(*server, "Disconnecting " + name + ".\n"), 2u) << Text(*server);
}

TEST_F(EndToEnd, RefusedConnectionsSayWhyAndLeaveTheClientFree) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    struct Case {
        std::string name;
        int32_t rate;
        std::string reason;
    };
    const Case cases[] = {
        {device->Name(), 500, "Invalid baud rate."},
        {device->Name(), 9601, "Invalid baud rate."},
        {device->Name(), 2147483647, "Invalid baud rate."},
        {"quorvel-no-such-port", 9600, "Failed to open COM port."},
    };
    quorvel::Connection connection;
    for (const Case& c : cases) {
        int32_t handle = 77;
        EXPECT_EQ(quorvel_connect(connection.Get(), c.name.c_str(), c.rate, &handle),
                  QUORVEL_ERROR_CONNECT_FAILED)
            << c.name << " " << c.rate;
        EXPECT_EQ(handle, 77);
        const std::string lines =
            "Connecting " + c.name + " at " + std::to_string(c.rate) + " bps.\n" + c.reason + "\n";
        EXPECT_TRUE(WaitForText(*server, lines)) << lines << "\nnot in:\n" << Text(*server);
    }
    // None of them took a client: the first handle is still free.
    quorvel::Port port = connection.Connect(device->Name(), 9600);
    EXPECT_EQ(port.Handle(), 0);
}

// A name comes from a client: its control bytes would reach the server's terminal as commands
// (a title change, a cleared screen, a carriage return that hides the line).
TEST_F(EndToEnd, ControlBytesOfAPortNameAreShownEscaped) {
    const std::string name = "quorvel-\x1B]0;owned\x07-\x1B[2J\r\x7F\xFF\\";
    quorvel::Connection connection;
    int32_t handle = -1;
    EXPECT_EQ(quorvel_connect(connection.Get(), name.c_str(), 9600, &handle),
              QUORVEL_ERROR_CONNECT_FAILED);
    const std::string shown =
        "Connecting quorvel-\\x1B]0;owned\\x07-\\x1B[2J\\x0D\\x7F\\xFF\\ at 9600 bps.\n"
        "Failed to open COM port.\n";
    EXPECT_TRUE(WaitForText(*server, shown)) << Text(*server);
    for (const char raw : {'\x1B', '\x07', '\x7F', '\xFF'}) {
        EXPECT_EQ(server->Output().find(raw), std::string::npos) << Text(*server);
    }
}

TEST_F(EndToEnd, NinthClientIsRefusedSilentlyAndAFreedHandleIsReused) {
    auto deviceA = test::DevicePair::Create();
    auto deviceB = test::DevicePair::Create();
    ASSERT_TRUE(deviceA && deviceB);
    quorvel::Connection connection;
    std::vector<quorvel::Port> ports;
    for (int32_t i = 0; i < 4; ++i) {
        ports.push_back(connection.Connect(deviceA->Name(), 9600));
        EXPECT_EQ(ports.back().Handle(), i);
    }
    auto other = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(other);
    for (int32_t i = 4; i < 8; ++i) {
        EXPECT_EQ(other->Ask("connect " + deviceB->Name() + " 9600"), "ok " + std::to_string(i));
    }

    int32_t handle = 77;
    EXPECT_EQ(quorvel_connect(connection.Get(), deviceA->Name().c_str(), 9600, &handle),
              QUORVEL_ERROR_CONNECT_FAILED);
    EXPECT_EQ(handle, 77);
    {
        // The block as the server leaves it: connected 0, the handle field as it was.
        test::CallClient raw;
        ASSERT_TRUE(raw.IsOpen()) << raw.Error();
        ConnectArgs args{};
        std::memcpy(args.portName, deviceA->Name().data(), deviceA->Name().size());
        args.baudRate = 9600;
        args.connected = 0x55;
        args.clientHandle = 0x12345678;
        const test::CallResult result = RawCall(raw, FunctionId::Connect, args);
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.status, 2u);
        EXPECT_EQ(args.connected, 0);
        EXPECT_EQ(args.clientHandle, 0x12345678);
    }

    // Handle 6 of the other process is freed and goes to the next connection, here one that
    // names port A otherwise: its line is the last one the server prints.
    EXPECT_EQ(other->Ask("disconnect 6"), "ok");
    const std::string otherName = deviceA->OtherName();
    ports.push_back(connection.Connect(otherName, 9600));
    EXPECT_EQ(ports.back().Handle(), 6);
    ASSERT_TRUE(WaitForText(*server, "Connecting " + otherName + " at 9600 bps.\n"));
    // Eight connections and the last one: the refused ones printed nothing.
    EXPECT_EQ(Count(*server, "Connecting "), 9u) << Text(*server);

    for (const char* h : {"4", "5", "7"})
        EXPECT_EQ(other->Ask(std::string("disconnect ") + h), "ok");
    other->Quit();
}

TEST_F(EndToEnd, RawConnectKeepsReservedAndGapBytesAndRefusesAnUnterminatedName) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();

    const std::string unterminated(kPortNameSize, 'A');
    struct Case {
        std::string name;  // all 64 bytes of portName when it has no NUL
        int32_t rate;
        uint8_t connected;
        std::string lines;
    };
    const Case cases[] = {
        {device->Name(), 500, 0,
         "Connecting " + device->Name() + " at 500 bps.\nInvalid baud rate.\n"},
        {unterminated, 9600, 0,
         "Connecting " + unterminated + " at 9600 bps.\nFailed to open COM port.\n"},
        {device->Name(), 9600, 1, "Connecting " + device->Name() + " at 9600 bps.\n"},
    };
    for (const Case& c : cases) {
        ConnectArgs args{};
        std::memset(&args, 0xA5, sizeof args);
        const unsigned char reserved[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        std::memcpy(args.reserved, reserved, sizeof reserved);
        std::memset(args.portName, 0, sizeof args.portName);
        std::memcpy(args.portName, c.name.data(), std::min<size_t>(c.name.size(), kPortNameSize));
        args.baudRate = c.rate;
        const ConnectArgs before = args;

        const test::CallResult result = RawCall(raw, FunctionId::Connect, args);
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.status, 2u) << c.lines;
        EXPECT_EQ(args.connected, c.connected) << c.lines;
        EXPECT_EQ(std::memcmp(args.reserved, reserved, sizeof reserved), 0) << c.lines;
        EXPECT_EQ(std::memcmp(args.gap, before.gap, sizeof args.gap), 0) << c.lines;
        EXPECT_EQ(std::memcmp(args.portName, before.portName, sizeof args.portName), 0);
        EXPECT_EQ(args.baudRate, c.rate);
        EXPECT_EQ(args.clientHandle, c.connected != 0 ? 0 : before.clientHandle) << c.lines;
        EXPECT_TRUE(WaitForText(*server, c.lines)) << c.lines << "\nnot in:\n" << Text(*server);
    }

    DisconnectArgs disconnect{};
    disconnect.clientHandle = 0;
    const test::CallResult result = RawCall(raw, FunctionId::Disconnect, disconnect);
    ASSERT_TRUE(result.returned);
    EXPECT_EQ(result.status, 2u);
    EXPECT_EQ(disconnect.done, 1);
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + device->Name() + ".\n"));
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(EndToEnd, ReadGivesAQueuedFrameAFrameThatArrivesOrNothing) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    // Raw calls of the shared block with the handles below: they are the shared block's (a
    // handle with a lane takes its frames through its ring, where no such call sees them).
    const test::EveryLaneTaken lanes;
    quorvel::Connection connection;
    quorvel::Port reader = connection.Connect(device->Name(), 9600);
    quorvel::Port watcher = connection.Connect(device->Name(), 9600);
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();

    auto rawRead = [&](int32_t handle, float timeout, ReadArgs& args) {
        std::memset(&args, 0x5A, sizeof args);
        args.clientHandle = handle;
        args.timeout = timeout;
        const test::CallResult result = RawCall(raw, FunctionId::Read, args);
        EXPECT_TRUE(result.returned);
        EXPECT_EQ(result.status, 2u);
    };
    auto untouched = [](const unsigned char* from, size_t count) {
        return std::all_of(from, from + count, [](unsigned char b) { return b == 0x5A; });
    };

    // Silence: nothing after the time-out, and neither the frame nor its length is written.
    ReadArgs args;
    Clock::time_point start = Clock::now();
    rawRead(reader.Handle(), 0.5f, args);
    EXPECT_GE(SecondsSince(start), 0.4);
    EXPECT_EQ(args.received, 0);
    EXPECT_TRUE(untouched(args.packet, sizeof args.packet));
    EXPECT_EQ(args.length, 0x5A5A5A5A);

    // Frames that arrive while the read waits, among them the longest one.
    std::string longest(255, '\0');
    longest[0] = static_cast<char>(0xFF);
    longest[1] = 0x22;
    for (size_t i = 2; i < longest.size(); ++i) longest[i] = static_cast<char>(i * 7);
    const std::string frame = Bytes({0x03, 0x0D, 0x41});
    std::thread sender([&] {
        platform::Sleep(300);
        device->Send(frame + longest);
    });
    std::optional<quorvel::Frame> got = reader.Read(kFrameWait);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(FrameBytes(*got)), Hex(frame));
    got = reader.Read(kFrameWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(FrameBytes(*got)), Hex(longest));

    // The same frames wait in the other client's queue: given at once, whatever the time-out
    // (the line is silent, so a read that went to the port would take 20 s), and only the
    // frame's own bytes of the packet area are written.
    start = Clock::now();
    rawRead(watcher.Handle(), 20.0f, args);
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_EQ(args.received, 1);
    EXPECT_EQ(args.length, 3);
    EXPECT_EQ(Hex(args.packet, 3), Hex(frame));
    EXPECT_TRUE(untouched(args.packet + 3, sizeof args.packet - 3));
    rawRead(watcher.Handle(), 20.0f, args);
    EXPECT_EQ(args.received, 1);
    EXPECT_EQ(args.length, 255);
    EXPECT_EQ(Hex(args.packet, 255), Hex(longest));

    // Both queues are empty now.
    rawRead(watcher.Handle(), 0.0f, args);
    EXPECT_EQ(args.received, 0);
    EXPECT_FALSE(reader.Read(0.0f));
}

TEST_F(EndToEnd, ClientsThatFallBehindGetEveryAlwaysDeliveredFrameAndTheNewestOther) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    // The client that falls behind is another process; it reads only at the end.
    auto behind = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(behind);
    ASSERT_EQ(behind->Ask("connect " + name + " 9600"), "ok 0");
    quorvel::Connection connection;
    quorvel::Port keeping = connection.Connect(name, 9600);

    // Frames numbered 1 to 9: 0x10, 0x11 and 0x12 are coalescible, the rest always delivered.
    struct Sent {
        unsigned type;
        unsigned number;
    };
    const Sent sent[] = {{0x10, 1}, {0x0D, 2}, {0x10, 3}, {0x21, 4}, {0x11, 5},
                         {0x22, 6}, {0x39, 7}, {0x12, 8}, {0x39, 9}};
    auto frameOf = [](const Sent& s) { return Bytes({0x03, s.type, s.number}); };
    std::string line;
    for (const Sent& s : sent) line += frameOf(s);
    ASSERT_TRUE(device->Send(line));

    // This client reads along until the last frame; its always-delivered frames come all and
    // in order, the others in order.
    std::vector<unsigned> always;
    std::vector<unsigned> all;
    while (all.empty() || all.back() != 9) {
        const std::optional<quorvel::Frame> frame = keeping.Read(kFrameWait);
        ASSERT_TRUE(frame) << "frames so far: " << all.size();
        ASSERT_EQ(frame->length, 3u);
        all.push_back(frame->bytes[2]);
        if (frame->Type() != 0x10 && frame->Type() != 0x11 && frame->Type() != 0x12) {
            always.push_back(frame->bytes[2]);
        }
    }
    EXPECT_EQ(always, (std::vector<unsigned>{2, 4, 6, 7, 9}));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

    // Every frame is in the other process's queue now: of 1, 3 and 5 it gets none, as 8 came
    // after them; 8 keeps its place among the others.
    std::vector<std::string> expected;
    for (unsigned number : {2, 4, 6, 7, 8, 9}) {
        expected.push_back("frame " + Hex(frameOf(sent[number - 1])));
    }
    std::vector<std::string> delivered;
    for (std::string reply = behind->Ask("read 0 0"); reply != "none" && delivered.size() < 20;
         reply = behind->Ask("read 0 0")) {
        delivered.push_back(reply);
    }
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(behind->Ask("disconnect 0"), "ok");
    behind->Quit();
}

TEST_F(EndToEnd, ProcessesCallingAtOnceEachGetTheirOwnFrames) {
    auto deviceA = test::DevicePair::Create();
    auto deviceB = test::DevicePair::Create();
    ASSERT_TRUE(deviceA && deviceB);
    auto readerA = ScriptedClient::Start("e2e_client");
    auto readerB = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(readerA && readerB);
    ASSERT_EQ(readerA->Ask("connect " + deviceA->Name() + " 115200"), "ok 0");
    ASSERT_EQ(readerB->Ask("connect " + deviceB->Name() + " 115200"), "ok 1");
    quorvel::Connection connection;
    quorvel::Port writer = connection.Connect(deviceA->Name(), 115200);

    // The devices send their frames, all of an always-delivered type; then both processes read
    // and this one writes, all at the same time. Each reader must see exactly the frames of its
    // own port, in order.
    constexpr unsigned kFrames = 40;
    std::string expectedA = "frames";
    std::string expectedB = "frames";
    for (unsigned i = 0; i < kFrames; ++i) {
        const std::string frameA = Bytes({0x04, 0x21, 0xA0, i});
        const std::string frameB = Bytes({0x04, 0x22, 0xB0, i});
        ASSERT_TRUE(deviceA->Send(frameA));
        ASSERT_TRUE(deviceB->Send(frameB));
        expectedA += ' ';  // appended apart, as in Execute
        expectedA += Hex(frameA);
        expectedB += ' ';
        expectedB += Hex(frameB);
    }
    const std::string tagA = readerA->Post("collect 0 " + std::to_string(kFrames));
    const std::string tagB = readerB->Post("collect 1 " + std::to_string(kFrames));
    std::string written;
    for (unsigned i = 0; i < kFrames; ++i) {
        writer.Write({0x57, static_cast<unsigned char>(i)});
        written += Bytes({0x57, i});
    }
    EXPECT_EQ(readerA->Await(tagA), expectedA);
    EXPECT_EQ(readerB->Await(tagB), expectedB);
    EXPECT_EQ(Hex(deviceA->Receive(written.size(), kLongMs)), Hex(written));

    EXPECT_EQ(readerA->Ask("disconnect 0"), "ok");
    EXPECT_EQ(readerB->Ask("disconnect 1"), "ok");
    readerA->Quit();
    readerB->Quit();
}

// ---------------------------------------------------------------------------------------------
// Writing and probing

TEST_F(EndToEnd, WritesAndBlocksReachTheLineByteForByte) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(device->Name(), 9600);

    const unsigned char ab[] = {0xAA, 0xBB};
    port.WriteBlock(1, ab, 0x120);
    EXPECT_EQ(Hex(device->Receive(14, kLongMs)),
              "00000001"
              "00000002"
              "AABB"
              "00000120");
    port.WriteBlock(0xCAFEBABE, {}, 0xFFFFFFFF);
    EXPECT_EQ(Hex(device->Receive(12, kLongMs)),
              "CAFEBABE"
              "00000000"
              "FFFFFFFF");

    // An empty write puts nothing on the line: the next byte is the first one there.
    port.Write(std::span<const unsigned char>());
    port.Write({0x7E});
    EXPECT_EQ(Hex(device->Receive(1, kLongMs)), "7E");

    std::vector<unsigned char> all(QUORVEL_MAX_WRITE);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    port.Write(all);
    EXPECT_EQ(device->Receive(all.size(), kLongMs), std::string(all.begin(), all.end()));

    // The largest block, read while the server still writes it.
    std::vector<unsigned char> payload(QUORVEL_MAX_BLOCK);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i % 251);
    std::thread writer([&] { port.WriteBlock(0x01020304, payload, 0x05060708); });
    const std::string block = device->Receive(payload.size() + 12, 120000);
    writer.join();
    ASSERT_EQ(block.size(), payload.size() + 12);
    EXPECT_EQ(Hex(block.substr(0, 8)),
              "01020304"
              "00010000");
    EXPECT_TRUE(
        std::equal(payload.begin(), payload.end(), block.begin() + 8,
                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
    EXPECT_EQ(Hex(block.substr(8 + payload.size())), "05060708");
    EXPECT_EQ(device->Receive(1, 200), "");
}

TEST_F(EndToEnd, CommandLineWritesAndBlocksReachTheLine) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();

    Outcome outcome = RunQuorvel({"write", name, "03", "0D41"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output, "Wrote 3 bytes to " + name + ".\n");
    EXPECT_EQ(Hex(device->Receive(3, kLongMs)), "030D41");

    outcome = RunQuorvel({"block", name, "--head", "1", "--tail=0x120", "AA", "BB"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output, "Sent a block of 2 payload bytes to " + name + ".\n");
    EXPECT_EQ(Hex(device->Receive(14, kLongMs)),
              "00000001"
              "00000002"
              "AABB"
              "00000120");

    // Each command connected and disconnected: the port was opened and closed twice.
    EXPECT_TRUE(WaitForText(*server, "Connecting " + name + " at 9600 bps.\nDisconnecting " + name +
                                         ".\nConnecting " + name + " at 9600 bps.\nDisconnecting " +
                                         name + ".\n"))
        << Text(*server);
}

TEST_F(EndToEnd, CommandLineMonitorsEachShowEveryFrameOfTheirPort) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    auto first = test::ChildProcess::Start(test::ProgramPath("quorvel"), {"monitor", name});
    auto second =
        test::ChildProcess::Start(test::ProgramPath("quorvel"), {"monitor", name, "--baud=115200"});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(WaitForText(*first, "Monitoring " + name + " at 9600 bps; press q to stop.\n"))
        << Text(*first);
    ASSERT_TRUE(WaitForText(*second, "Monitoring " + name + " at 115200 bps; press q to stop.\n"))
        << Text(*second);

    ASSERT_TRUE(device->Send(Bytes({0x03, 0x21, 0x05, 0x04, 0x0D, 0x01, 0x02, 0x02, 0x44})));
    // The monitor that connected last set the port's rate: the other one says so.
    const auto saysChanged = [](test::ChildProcess& monitor, const char* rate) {
        return Text(monitor).find(std::string(" rate changed to ") + rate + " bps\n") !=
               std::string::npos;
    };
    for (int look = 0;
         look < 1000 && !saysChanged(*first, "115200") && !saysChanged(*second, "9600"); ++look) {
        platform::Sleep(10);
    }
    EXPECT_NE(saysChanged(*first, "115200"), saysChanged(*second, "9600"))
        << Text(*first) << Text(*second);
    for (auto* monitor : {first.get(), second.get()}) {
        EXPECT_TRUE(WaitForText(*monitor, " len=2 type=44\n")) << Text(*monitor);
        // One line a frame, in order, each starting with the time of day, HH:MM:SS.mmm.
        const std::string output = Text(*monitor);
        size_t at = output.find('\n') + 1;
        if (output.find(" rate changed to ", at) == at + 12) at = output.find('\n', at) + 1;
        for (const char* shown :
             {" len=3 type=21 05\n", " len=4 type=0D 01 02\n", " len=2 type=44\n"}) {
            const std::string clock = output.substr(at, 12);
            EXPECT_TRUE(clock.size() == 12 && clock[2] == ':' && clock[5] == ':' && clock[8] == '.')
                << output;
            EXPECT_EQ(output.compare(at + 12, std::strlen(shown), shown), 0) << output;
            at = output.find('\n', at) + 1;
        }
    }
    for (auto* monitor : {first.get(), second.get()}) {
        monitor->WriteInput("q");
        int status = -1;
        ASSERT_TRUE(monitor->Wait(kLongMs, &status)) << Text(*monitor);
        EXPECT_EQ(status, 0) << Text(*monitor);
    }
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + name + ".\n")) << Text(*server);
}

// After the header line of a monitor's output, each line is the time of day (HH:MM:SS.mmm) and
// then one of `shown`, in order.
void ExpectShownInOrder(const std::string& output, const std::vector<std::string>& shown) {
    size_t at = output.find('\n') + 1;
    for (const std::string& text : shown) {
        const std::string clock = output.substr(at, 12);
        EXPECT_TRUE(clock.size() == 12 && clock[2] == ':' && clock[5] == ':' && clock[8] == '.')
            << output;
        EXPECT_EQ(output.compare(at + 12, text.size(), text), 0) << text << "\n" << output;
        at = output.find('\n', at) + 1;
    }
}

void Quit(test::ChildProcess& monitor) {
    monitor.WriteInput("q");
    int status = -1;
    ASSERT_TRUE(monitor.Wait(kLongMs, &status)) << Text(monitor);
    EXPECT_EQ(status, 0) << Text(monitor);
}

// A modem's exchange through two command-line clients of a port in lines mode: write --text
// sends the command, the monitor shows each line of the answer whole, however long, escaped.
// A client that asks for frames meanwhile is refused with the reason. In bytes mode the monitor
// shows a chunk in hex and as text.
TEST_F(EndToEnd, CommandLineClientsSpeakLinesAndShowChunks) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    auto monitor = test::ChildProcess::Start(test::ProgramPath("quorvel"),
                                             {"monitor", name, "--framing", "lines"});
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(WaitForText(
        *monitor, "Monitoring " + name + " at 9600 bps, framing lines; press q to stop.\n"))
        << Text(*monitor);

    Outcome outcome = RunQuorvel({"write", name, "--framing=lines", "--text", "AT\\r"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output, "Wrote 3 bytes to " + name + ".\n");
    EXPECT_EQ(device->Receive(3, kLongMs), "AT\r");

    // status shows the port's mode.
    outcome = RunQuorvel({"status", "--json"});
    EXPECT_NE(outcome.output.find("\"state\":\"open\",\"framing\":\"lines\""), std::string::npos)
        << outcome.output;
    EXPECT_NE(RunQuorvel({"status"}).output.find(" open    lines  "), std::string::npos);

    outcome = RunQuorvel({"write", name, "00"});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_EQ(outcome.output.rfind("quorvel: cannot connect to " + name + ": ", 0), 0u)
        << outcome.output;
    EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1) << outcome.output;

    std::string longLine;
    for (int i = 0; i < 600; ++i) longLine += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(device->Send("AT\r\r\nOK\r\n" + longLine + "\ntab\there\x01\\\r\n"));
    ASSERT_TRUE(WaitForText(*monitor, " tab\\there\\x01\\\\\n")) << Text(*monitor);
    ExpectShownInOrder(Text(*monitor),
                       {" AT\\r\n", " OK\n", " " + longLine + "\n", " tab\\there\\x01\\\\\n"});
    Quit(*monitor);
    ASSERT_TRUE(WaitForText(*server, "Disconnecting " + name + ".\n")) << Text(*server);

    monitor = test::ChildProcess::Start(test::ProgramPath("quorvel"),
                                        {"monitor", name, "--framing", "bytes"});
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(WaitForText(*monitor, " framing bytes; press q to stop.\n")) << Text(*monitor);
    ASSERT_TRUE(device->Send("AT\r\n"));
    ASSERT_TRUE(WaitForText(*monitor, " bytes=4 41 54 0D 0A |AT..|\n")) << Text(*monitor);
    Quit(*monitor);
}

TEST_F(EndToEnd, ProbeFindsAnAnsweringDeviceAndGivesUpOnASilentOne) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(device->Name(), 9600);
    {
        ProbeResponder responder(*device);
        EXPECT_TRUE(port.Probe(kFrameWait));
        EXPECT_TRUE(responder.Answered());
    }

    // A silent device: requests go out, and the probe gives up after its time-out.
    device->Drain();
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(port.Probe(1.0f));
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_NE(device->Receive(1, kLongMs).find('\x01'), std::string::npos);
    device->Drain();

    // The port reads frames again afterwards.
    const std::string frame = Bytes({0x03, 0x21, 0x07});
    ASSERT_TRUE(device->Send(frame));
    const std::optional<quorvel::Frame> got = port.Read(kFrameWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(FrameBytes(*got)), Hex(frame));
}

TEST_F(EndToEnd, CommandLineProbeTellsWhetherTheDeviceAnswered) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    {
        ProbeResponder responder(*device);
        const Outcome outcome = RunQuorvel({"probe", name, "--timeout", "10"});
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(outcome.output, "A device answered on " + name + ".\n");
    }
    device->Drain();
    const Outcome outcome = RunQuorvel({"probe", name, "--timeout=0.5"});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_EQ(outcome.output, "quorvel: no device answered on " + name + "\n");
}

// ---------------------------------------------------------------------------------------------
// Calls the server refuses

TEST_F(EndToEnd, RefusedCallsChangeNothingAndTheNextCallIsServed) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    // Raw calls of the shared block with the handles below: they are the shared block's (a
    // handle with a lane takes its frames through its ring, where no such call sees them).
    const test::EveryLaneTaken lanes;
    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(device->Name(), 9600);
    ASSERT_EQ(port.Handle(), 0);
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();

    // Handles that name no connected client (3 is free): the call fails, its result byte is
    // left as the caller wrote it, and nothing reaches the line.
    for (const int32_t handle : {-1, 3, 8, 1000, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(handle);
        DisconnectArgs disconnect{handle, 0x77, {}};
        test::CallResult result = RawCall(raw, FunctionId::Disconnect, disconnect);
        EXPECT_TRUE(result.returned);
        EXPECT_EQ(result.status, 3u);
        EXPECT_EQ(disconnect.done, 0x77);

        WriteArgs write{};
        write.clientHandle = handle;
        write.data[0] = 0xEE;
        write.count = 1;
        write.done = 0x77;
        result = RawCall(raw, FunctionId::Write, write);
        EXPECT_EQ(result.status, 3u);
        EXPECT_EQ(write.done, 0x77);

        ReadArgs read{};
        read.clientHandle = handle;
        read.timeout = 5.0f;
        read.received = 0x77;
        result = RawCall(raw, FunctionId::Read, read);
        EXPECT_EQ(result.status, 3u);
        EXPECT_EQ(read.received, 0x77);

        auto block = std::make_unique<WriteBlockArgs>();
        block->clientHandle = handle;
        block->length = 2;
        block->done = 0x77;
        result = RawCall(raw, FunctionId::WriteBlock, *block);
        EXPECT_EQ(result.status, 3u);
        EXPECT_EQ(block->done, 0x77);

        ProbeArgs probe{handle, 0.5f, 0x77, {}};
        result = RawCall(raw, FunctionId::Probe, probe);
        EXPECT_EQ(result.status, 3u);
        EXPECT_EQ(probe.answered, 0x77);
    }

    // Counts and lengths out of range on a connected client: the call ends normally with the
    // result byte 0, and nothing reaches the line.
    for (const uint32_t count : {257u, 0x10000u, 0xFFFFFFFFu}) {
        WriteArgs write{};
        write.clientHandle = 0;
        write.count = count;
        write.done = 0x77;
        const test::CallResult result = RawCall(raw, FunctionId::Write, write);
        EXPECT_EQ(result.status, 2u) << count;
        EXPECT_EQ(write.done, 0) << count;
    }
    for (const int32_t length : {-1, 65537, std::numeric_limits<int32_t>::min()}) {
        auto block = std::make_unique<WriteBlockArgs>();
        block->clientHandle = 0;
        block->head = 0x11111111;
        block->length = length;
        block->tail = 0x22222222;
        block->done = 0x77;
        const test::CallResult result = RawCall(raw, FunctionId::WriteBlock, *block);
        EXPECT_EQ(result.status, 2u) << length;
        EXPECT_EQ(block->done, 0) << length;
    }
    // The library refuses a free handle the same way.
    const unsigned char one = 0xEE;
    EXPECT_EQ(quorvel_write(connection.Get(), 5, &one, 1), QUORVEL_ERROR_REFUSED);

    // The writes are synchronous: had any of the refused ones written, its bytes would come
    // before this marker.
    port.Write({0x5C});
    EXPECT_EQ(Hex(device->Receive(1, kLongMs)), "5C");
    EXPECT_EQ(device->Receive(1, 200), "");

    // Time-outs that are not a number or negative are taken as 0: the calls end.
    for (const float timeout : {std::numeric_limits<float>::quiet_NaN(), -1.0f,
                                -std::numeric_limits<float>::infinity()}) {
        ReadArgs read{};
        read.clientHandle = 0;
        read.timeout = timeout;
        read.received = 0x77;
        test::CallResult result = RawCall(raw, FunctionId::Read, read);
        EXPECT_TRUE(result.returned) << timeout;
        EXPECT_EQ(result.status, 2u) << timeout;
        EXPECT_EQ(read.received, 0) << timeout;

        ProbeArgs probe{0, timeout, 0x77, {}};
        result = RawCall(raw, FunctionId::Probe, probe);
        EXPECT_TRUE(result.returned) << timeout;
        EXPECT_EQ(result.status, 2u) << timeout;
        EXPECT_EQ(probe.answered, 0) << timeout;
    }
    device->Drain();

    // Time-outs beyond the longest wait are cut to it, not wrapped into a short one: a frame
    // that comes after a moment still ends the read.
    for (const float timeout : {1e30f, std::numeric_limits<float>::infinity()}) {
        const std::string frame = Bytes({0x03, 0x21, 0x0A});
        std::thread sender([&] {
            platform::Sleep(300);
            device->Send(frame);
        });
        ReadArgs read{};
        read.clientHandle = 0;
        read.timeout = timeout;
        const test::CallResult result = RawCall(raw, FunctionId::Read, read);
        sender.join();
        EXPECT_TRUE(result.returned) << timeout;
        EXPECT_EQ(result.status, 2u) << timeout;
        EXPECT_EQ(read.received, 1) << timeout;
        EXPECT_EQ(Hex(read.packet, 3), Hex(frame)) << timeout;
    }

    // Served normally afterwards.
    const std::string frame = Bytes({0x03, 0x39, 0x01});
    ASSERT_TRUE(device->Send(frame));
    const std::optional<quorvel::Frame> got = port.Read(kFrameWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(FrameBytes(*got)), Hex(frame));
    port.Disconnect();
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + device->Name() + ".\n"));
}

// ---------------------------------------------------------------------------------------------
// Waiting for frames: a read with a time-out sleeps in its own process, on its handle's frames
// signal, and holds up nobody.

TEST_F(EndToEnd, AReadAsleepIsWokenByAFrameWhileOtherCallsGoThrough) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    quorvel::Connection connection;
    quorvel::Port reader = connection.Connect(device->Name(), 9600);
    quorvel::Port writer = connection.Connect(device->Name(), 9600);
    test::FramesView frames;
    ASSERT_TRUE(frames.IsOpen());

    std::optional<quorvel::Frame> got;
    std::thread sleeper([&] { got = reader.Read(kFrameWait); });
    ASSERT_TRUE(frames.WaitForSleeper(reader.Handle()));
    // Another thread's call on the same client goes through while the read sleeps.
    writer.Write({0x5A, 0xA5});
    EXPECT_EQ(Hex(device->Receive(2, kLongMs)), "5AA5");
    const std::string frame = Bytes({0x04, 0x21, 0x01, 0x02});
    ASSERT_TRUE(device->Send(frame));
    sleeper.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(FrameBytes(*got)), Hex(frame));
    EXPECT_EQ(frames.Sleepers(reader.Handle()), 0u);
}

TEST_F(EndToEnd, AReadTimesOutWithoutACallToTheServer) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    auto reader = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->Ask("connect " + device->Name() + " 9600"), "ok 0");
    test::FramesView frames;
    ASSERT_TRUE(frames.IsOpen());

    const std::string tag = reader->Post("read 0 1");
    ASSERT_TRUE(frames.WaitForSleeper(0));
    // With the call token held here, any call the reader made would wait until the token is
    // released after the reply: the read ends while it is held.
    platform::Handle token =
        platform::CreateMutexObject((std::string(lib::kServerName) + "::Client").c_str());
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(platform::WaitForOne(token, kLongMs), platform::kWaitSignalled);
    EXPECT_EQ(reader->Await(tag, 15000), "none");
    platform::ReleaseMutex(token);
    platform::CloseHandle(token);
    EXPECT_EQ(reader->Ask("read 0 0"), "none");
    reader->Quit();
}

TEST_F(EndToEnd, BothSleepersOfAPortAreWokenAndAKilledSleeperHarmsNobody) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    test::FramesView frames;
    ASSERT_TRUE(frames.IsOpen());
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(ScriptedClient::Start("e2e_client"));
        ASSERT_TRUE(clients.back());
        ASSERT_EQ(clients.back()->Ask("connect " + name + " 9600"), "ok " + std::to_string(i));
    }
    std::vector<std::string> tags;
    for (int i = 0; i < 3; ++i) {
        tags.push_back(clients[i]->Post("read " + std::to_string(i) + " 20"));
        ASSERT_TRUE(frames.WaitForSleeper(i));
    }
    // The third one dies asleep; its count stays behind in the block.
    clients[2]->Process().Kill();
    int status = 0;
    ASSERT_TRUE(clients[2]->Process().Wait(kLongMs, &status));

    const std::string frame = Bytes({0x03, 0x0D, 0x77});
    ASSERT_TRUE(device->Send(frame));
    EXPECT_EQ(clients[0]->Await(tags[0]), "frame " + Hex(frame));
    EXPECT_EQ(clients[1]->Await(tags[1]), "frame " + Hex(frame));

    // The others go on sleeping and waking.
    const std::string second = Bytes({0x03, 0x22, 0x78});
    const std::string tag = clients[0]->Post("read 0 20");
    ASSERT_TRUE(frames.WaitForSleeper(0));
    ASSERT_TRUE(device->Send(second));
    EXPECT_EQ(clients[0]->Await(tag), "frame " + Hex(second));
    EXPECT_EQ(clients[1]->Ask("read 1 20"), "frame " + Hex(second));
    // Its lane's owner has gone: the server frees its handle for the next connect.
    ASSERT_TRUE(WaitUntilFreed(2));
    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(name, 9600);
    EXPECT_EQ(port.Handle(), 2);
    clients[0]->Quit();
    clients[1]->Quit();
}

// ReadMany takes, in one call, exactly what the same number of Reads would: one client reads
// with ReadMany, another on the same port with Read, and their frames are compared.
TEST_F(EndToEnd, ReadManyTakesWhatAsManyReadsWould) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    std::string longest(255, '\x33');
    longest[0] = static_cast<char>(0xFF);
    longest[1] = 0x39;
    struct Case {
        const char* what;
        std::vector<std::string> sent;
        size_t first;  // frames of the first ReadMany
    };
    const Case cases[] = {
        {"always-delivered only",
         {Bytes({3, 0x0D, 1}), Bytes({3, 0x21, 2}), Bytes({3, 0x22, 3}), Bytes({3, 0x39, 4})},
         2},
        {"coalescible only", {Bytes({3, 0x10, 1}), Bytes({3, 0x11, 2}), Bytes({4, 0x12, 3, 3})}, 5},
        {"mixed",
         {Bytes({3, 0x10, 1}), Bytes({3, 0x0D, 2}), Bytes({3, 0x11, 3}), Bytes({3, 0x21, 4}),
          Bytes({3, 0x12, 5}), Bytes({3, 0x22, 6})},
         2},
        {"length byte alone and the longest", {Bytes({1}), longest, Bytes({2, 0x0D})}, 1},
    };
    quorvel::Connection connection;
    quorvel::Port many = connection.Connect(device->Name(), 9600);
    quorvel::Port single = connection.Connect(device->Name(), 9600);
    test::FramesView frames;
    ASSERT_TRUE(frames.IsOpen());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before = frames.Sequence(single.Handle());
        std::string all;
        for (const std::string& frame : c.sent) all += frame;
        ASSERT_TRUE(device->Send(all));
        ASSERT_TRUE(
            frames.WaitForFrames(single.Handle(), before, static_cast<uint32_t>(c.sent.size())));

        std::vector<std::string> byMany;
        for (const quorvel::Frame& frame : many.ReadMany(c.first)) {
            byMany.push_back(Hex(FrameBytes(frame)));
        }
        EXPECT_LE(byMany.size(), c.first);
        for (const quorvel::Frame& frame : many.ReadMany()) {
            byMany.push_back(Hex(FrameBytes(frame)));
        }
        std::vector<std::string> byRead;
        while (std::optional<quorvel::Frame> frame = single.Read(0.0f)) {
            byRead.push_back(Hex(FrameBytes(*frame)));
        }
        EXPECT_EQ(byMany, byRead);
        EXPECT_FALSE(byRead.empty());
    }
}

TEST_F(EndToEnd, ReadManyRefusesBadHandlesAndCountsAndTakesNothing) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    // Raw calls of the shared block with the handles below: they are the shared block's (a
    // handle with a lane takes its frames through its ring, where no such call sees them).
    const test::EveryLaneTaken lanes;
    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(device->Name(), 9600);
    const std::string frame = Bytes({0x03, 0x0D, 0x42});
    test::FramesView frames;
    ASSERT_TRUE(frames.IsOpen());
    const uint32_t before = frames.Sequence(port.Handle());
    ASSERT_TRUE(device->Send(frame));
    ASSERT_TRUE(frames.WaitForFrames(port.Handle(), before, 1));
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();

    struct Case {
        int32_t handle;
        uint32_t maxFrames;
        uint32_t capacity;
        uint32_t status;  // 3: refused, 2: done with the result byte 0
    };
    const Case cases[] = {
        {-1, 1, 1000, 3},
        {8, 1, 1000, 3},
        {5, 1, 1000, 3},
        {port.Handle(), 0, 1000, 2},
        {port.Handle(), 65537, 1000, 2},
        {port.Handle(), 1, 254, 2},
        {port.Handle(), 1, 65533, 2},
    };
    auto args = std::make_unique<ReadManyArgs>();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.handle) + " " + std::to_string(c.maxFrames) + " " +
                     std::to_string(c.capacity));
        std::memset(args.get(), 0x5A, sizeof *args);
        args->clientHandle = c.handle;
        args->maxFrames = c.maxFrames;
        args->capacity = c.capacity;
        const test::CallResult result = RawCall(raw, FunctionId::ReadMany, *args);
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.status, c.status);
        if (c.status == 2) {
            EXPECT_EQ(args->done, 0);
            EXPECT_EQ(args->frames, 0u);
            EXPECT_EQ(args->bytes, 0u);
        }
    }
    // The frame is still there, and the smallest capacity takes it.
    std::memset(args.get(), 0, sizeof *args);
    args->clientHandle = port.Handle();
    args->maxFrames = 10;
    args->capacity = 255;
    ASSERT_EQ(RawCall(raw, FunctionId::ReadMany, *args).status, 2u);
    EXPECT_EQ(args->done, 1);
    EXPECT_EQ(args->frames, 1u);
    EXPECT_EQ(args->bytes, 3u);
    EXPECT_EQ(Hex(args->data, 3), Hex(frame));
}

// The frames block is writable by every client process. Garbage there (counts of sleepers that
// never sleep, sequences and turns out of step) costs time, never a crash, a hang or a frame.
TEST_F(EndToEnd, GarbageInTheFramesBlockSpoilsNothing) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    test::FramesView frames;
    ASSERT_TRUE(frames.IsOpen());
    lib::FramesBlock* block = frames.Block();
    for (lib::FrameSlot& slot : block->slots) {
        lib::SharedWord(slot.sequence).store(0xDEADBEEF);
        lib::SharedWord(slot.sleepers).store(0xFFFFFFFF);
    }
    lib::SharedWord(block->turn.next).store(0x12345678);
    lib::SharedWord(block->turn.serving).store(0x12345678 - 1000);

    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(device->Name(), 9600);
    auto other = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Ask("connect " + device->Name() + " 9600"), "ok 1");
    const std::string tag = other->Post("read 1 20");
    const std::string frame = Bytes({0x03, 0x0D, 0x11});
    ASSERT_TRUE(device->Send(frame));
    const std::optional<quorvel::Frame> got = port.Read(kFrameWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(FrameBytes(*got)), Hex(frame));
    EXPECT_EQ(other->Await(tag), "frame " + Hex(frame));
    // Rewritten while clients sleep and call.
    const std::string next = other->Post("read 1 20");
    lib::SharedWord(block->turn.serving).store(0x7FFFFFFF);
    lib::SharedWord(block->slots[1].sequence).store(0);
    ASSERT_TRUE(device->Send(frame));
    EXPECT_EQ(other->Await(next), "frame " + Hex(frame));
    EXPECT_EQ(port.ReadMany().size(), 1u);
    EXPECT_EQ(other->Ask("readmany 1 10"), "frames 0 ");
    other->Quit();
}

// Whether the server offers the frames signals is not read from words that any process of the
// user may write: neither zeroed counts in the frames block nor another generation (or garbage) in
// the generation record make the clients that attach afterwards take the server for an older one
// (whose reads wait in the server, holding up every other client). The cases add up.
TEST_F(EndToEnd, WordsThatAnyProcessMayWriteHideNothingTheServerOffers) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    test::FramesView frames;
    ASSERT_TRUE(frames.IsOpen());
    const platform::UniqueHandle recordMapping(platform::OpenMappingObject(
        (std::string(lib::kServerName) + lib::kGenerationSuffix).c_str()));
    ASSERT_TRUE(recordMapping);
    auto* record = static_cast<lib::GenerationRecord*>(
        platform::MapView(recordMapping.Get(), sizeof(lib::GenerationRecord)));
    ASSERT_NE(record, nullptr);
    const struct {
        const char* what;
        std::function<void()> spoil;
    } cases[] = {
        {"zeroed counts in the frames block",
         [&] {
             lib::SharedWord(frames.Block()->slotCount).store(0);
             lib::SharedWord(frames.Block()->turn.events).store(0);
         }},
        {"another generation in the record",
         [&] { lib::SharedWord(record->generation).fetch_add(1); }},
        {"garbage in the record", [&] { std::memset(record, 0xA5, sizeof *record); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        testCase.spoil();
        auto other = ScriptedClient::Start("e2e_client");
        ASSERT_TRUE(other);
        const std::string connected = other->Ask("connect " + device->Name() + " 9600");
        ASSERT_EQ(connected.rfind("ok ", 0), 0u) << connected;
        const int32_t handle = std::stoi(connected.substr(3));
        const std::string tag = other->Post("read " + std::to_string(handle) + " 20");
        EXPECT_TRUE(frames.WaitForSleeper(handle))
            << "the read does not sleep on the client's side";
        const std::string frame = Bytes({0x03, 0x0D, 0x11});
        ASSERT_TRUE(device->Send(frame));
        EXPECT_EQ(other->Await(tag), "frame " + Hex(frame));
        EXPECT_EQ(other->Ask("readmany " + std::to_string(handle) + " 10"), "frames 0 ");
        EXPECT_EQ(other->Ask("disconnect " + std::to_string(handle)), "ok");
        other->Quit();
    }
    platform::UnmapView(record);
}

// Eight clients that call without pause take turns: each gets its share of the calls.
TEST_F(EndToEnd, EightLoopingClientsGetFairShares) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(ScriptedClient::Start("e2e_client"));
        ASSERT_TRUE(clients.back());
        ASSERT_EQ(clients.back()->Ask("connect " + device->Name() + " 9600"),
                  "ok " + std::to_string(i));
    }
    std::vector<std::string> tags;
    for (int i = 0; i < 8; ++i)
        tags.push_back(clients[i]->Post("loop " + std::to_string(i) + " 3"));
    std::vector<double> calls;
    for (int i = 0; i < 8; ++i) {
        const std::string reply = clients[i]->Await(tags[i]);
        ASSERT_EQ(reply.rfind("calls ", 0), 0u) << reply;
        calls.push_back(std::stod(reply.substr(6)));
    }
    double total = 0;
    for (double n : calls) total += n;
    const double share = total / 8;
    std::string shares;
    for (double n : calls) shares += std::to_string(static_cast<long>(n)) + " ";
    std::printf("calls of 8 looping clients: %s\n", shares.c_str());
    for (double n : calls) {
        EXPECT_GE(n, share * 0.8) << shares;
        EXPECT_LE(n, share * 1.2) << shares;
    }
    for (auto& client : clients) client->Quit();
}

// ---------------------------------------------------------------------------------------------
// Processes that die

TEST_F(EndToEnd, AClientKilledInTheMiddleOfACallDoesNotStopTheOthers) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(name, 9600);

    auto victim = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(victim);
    ASSERT_EQ(victim->Ask("connect " + name + " 9600"), "ok 1");
    victim->Post("rawread 1 60");
    ASSERT_TRUE(test::WaitUntilInLongCall());
    ASSERT_TRUE(test::KillAndWait(victim->Process()));

    // The frame ends the server's wait for the dead client; this process's next call takes
    // over the dead client's place in line and gets the same frame.
    const std::string frame = Bytes({0x03, 0x21, 0x05});
    ASSERT_TRUE(device->Send(frame));
    const Clock::time_point start = Clock::now();
    const std::optional<quorvel::Frame> got = port.Read(kFrameWait);
    EXPECT_LT(SecondsSince(start), 15.0);
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(FrameBytes(*got)), Hex(frame));

    // And a new process is served too, with the dead client's handle: its lane's owner has
    // gone, and the server has freed it.
    ASSERT_TRUE(WaitUntilFreed(1));
    auto next = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Ask("connect " + name + " 9600"), "ok 1");
    EXPECT_EQ(next->Ask("disconnect 1"), "ok");
    next->Quit();
}

// The server killed outright while clients are connected, one of them in the middle of a call.
using EndToEndServerKilled = test::ServerDeviceTest;

TEST_F(EndToEndServerKilled, CallsFailSoonAndANewServerIsUsedByTheSameClients) {
    const std::string& name = device->Name();

    const Outcome running = RunQuorvel({"status"});
    EXPECT_EQ(running.status, 0);
    EXPECT_EQ(running.output.rfind("Server: running, process ", 0), 0u) << running.output;
    quorvel_client* client = nullptr;
    ASSERT_EQ(quorvel_open(&client), QUORVEL_OK);
    std::unique_ptr<quorvel_client, void (*)(quorvel_client*)> closer(client, quorvel_close);
    int32_t handle = -1;
    ASSERT_EQ(quorvel_connect(client, name.c_str(), 9600, &handle), QUORVEL_OK);
    EXPECT_EQ(handle, 0);

    // A monitor watches the port, and another process sleeps in a long read when
    // the server dies.
    auto monitor = test::ChildProcess::Start(test::ProgramPath("quorvel"), {"monitor", name});
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(WaitForText(*monitor, "Monitoring " + name)) << Text(*monitor);
    auto waiting = ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->Ask("connect " + name + " 9600"), "ok 2");
    const std::string tag = waiting->Post("read 2 60");
    {
        test::FramesView frames;
        ASSERT_TRUE(frames.IsOpen());
        ASSERT_TRUE(frames.WaitForSleeper(2));
    }
    const uint64_t killed = platform::MonotonicMicroseconds();
    ASSERT_TRUE(KillServer());

    // The sleeper looks at the server every half second.
    EXPECT_EQ(waiting->Await(tag, 15000), "error " + std::to_string(QUORVEL_ERROR_SERVER_GONE));
    std::printf("asleep in a read: server gone told after %.2f s\n",
                static_cast<double>(platform::MonotonicMicroseconds() - killed) / 1e6);
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    const Clock::time_point start = Clock::now();
    const quorvel_error error =
        quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &received);
    EXPECT_LT(SecondsSince(start), 15.0);
    EXPECT_TRUE(error == QUORVEL_ERROR_SERVER_GONE || error == QUORVEL_ERROR_NO_SERVER)
        << quorvel_error_text(error);
    // The handles belong to the killed server; a connect finds no server.
    EXPECT_EQ(quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &received),
              QUORVEL_ERROR_SERVER_GONE);
    EXPECT_EQ(waiting->Ask("read 2 0"), "error " + std::to_string(QUORVEL_ERROR_SERVER_GONE));
    EXPECT_EQ(quorvel_connect(client, name.c_str(), 9600, &handle), QUORVEL_ERROR_NO_SERVER);
    EXPECT_EQ(waiting->Ask("connect " + name + " 9600"),
              "error " + std::to_string(QUORVEL_ERROR_NO_SERVER));
    const Outcome told = RunQuorvel({"status"});
    EXPECT_EQ(told.status, 1);
    EXPECT_EQ(told.output, test::NoServerLine());
    // The monitor ends with one line that says why.
    int status = 0;
    ASSERT_TRUE(monitor->Wait(kLongMs, &status)) << Text(*monitor);
    EXPECT_EQ(status, 1);
    const std::string said = Text(*monitor);
    const std::string reason = said.substr(said.find('\n') + 1);
    EXPECT_TRUE(
        reason ==
            "quorvel: " + name +
                ": the server stopped (during the call, or since the handle was connected)\n" ||
        reason == test::NoServerLine())
        << said;

    // Nothing of the old server is held any more: a new one starts, and both clients find it
    // without opening anew. Its ports and handles start afresh.
    auto second = test::StartServer();
    ASSERT_TRUE(second);
    EXPECT_EQ(Text(*second).find("Another server"), std::string::npos) << Text(*second);
    ASSERT_EQ(quorvel_connect(client, name.c_str(), 9600, &handle), QUORVEL_OK);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(waiting->Ask("connect " + name + " 9600"), "ok 1");
    const std::string sent = Bytes({0x03, 0x0D, 0x33});
    ASSERT_TRUE(device->Send(sent));
    ASSERT_EQ(quorvel_read(client, handle, kFrameWait, frame, sizeof frame, &length, &received),
              QUORVEL_OK);
    ASSERT_EQ(received, 1);
    EXPECT_EQ(Hex(frame, length), Hex(sent));
    EXPECT_EQ(waiting->Ask("read 1 10"), "frame " + Hex(sent));

    EXPECT_EQ(waiting->Ask("disconnect 1"), "ok");
    waiting->Quit();
    EXPECT_EQ(quorvel_disconnect(client, handle), QUORVEL_OK);
    EXPECT_TRUE(WaitForText(*second, "Disconnecting " + name + ".\n")) << Text(*second);
    test::QuitServer(*second);
}

TEST_F(EndToEndServerKilled, AnIdleClientLetsANewServerStartAndItsNextCallUsesIt) {
    const std::string& name = device->Name();
    quorvel_client* client = nullptr;
    ASSERT_EQ(quorvel_open(&client), QUORVEL_OK);
    std::unique_ptr<quorvel_client, void (*)(quorvel_client*)> closer(client, quorvel_close);
    int32_t handle = -1;
    ASSERT_EQ(quorvel_connect(client, name.c_str(), 9600, &handle), QUORVEL_OK);

    // The client makes no call while the server is killed: it lets go of the call block by
    // itself, or the new server would stop with "Shared memory object already exists.".
    ASSERT_TRUE(KillServer());
    ASSERT_TRUE(test::CallBlockLetGo())
        << "the idle client still holds the call block of the killed server";
    auto second = test::StartServer();
    ASSERT_TRUE(second);

    ASSERT_EQ(quorvel_connect(client, name.c_str(), 9600, &handle), QUORVEL_OK);
    EXPECT_EQ(handle, 0);
    const std::string sent = Bytes({0x03, 0x0D, 0x44});
    ASSERT_TRUE(device->Send(sent));
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    ASSERT_EQ(quorvel_read(client, handle, kFrameWait, frame, sizeof frame, &length, &received),
              QUORVEL_OK);
    ASSERT_EQ(received, 1);
    EXPECT_EQ(Hex(frame, length), Hex(sent));
    EXPECT_EQ(quorvel_disconnect(client, handle), QUORVEL_OK);
    test::QuitServer(*second);
}

}  // namespace
