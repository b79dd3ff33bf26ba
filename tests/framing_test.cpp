// A port's framing mode against the real server, through raw calls of the call block: a port
// opened in lines mode cuts a text stream at its LFs (long lines in pieces) for every handle, one
// in bytes mode hands a fast stream of random bytes on in chunks, nothing lost; a connect that
// asks for another mode than the port's, or for one not known, is refused with its reason; a
// port that waits for its returning device keeps its mode.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/device_life.h"
#include "tests/support/call_client.h"
#include "tests/support/device_pair.h"
#include "tests/support/lane_client.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/args.h"
#include "wire/framing.h"
#include "wire/reasons.h"
#include "wire/statistics.h"

namespace {

using namespace device_life;
using test::Text;
using test::WaitForText;

using FramingTest = test::ServerTest;

template <typename Channel>
ConnectWithArgs ConnectWith(Channel& raw, const std::string& name, int32_t rate, uint32_t framing,
                            uint32_t options = 0) {
    ConnectWithArgs args{};
    std::memcpy(args.portName, name.data(), std::min<size_t>(name.size(), kPortNameSize - 1));
    args.baudRate = rate;
    args.framing = framing;
    args.options = options;
    args.portFraming = 0xFFFFFFFFu;  // always answered
    return Ask(raw, FunctionId::ConnectWith, args);
}

template <typename Channel>
int32_t ConnectIn(Channel& raw, const std::string& name, Framing framing) {
    const ConnectWithArgs args = ConnectWith(raw, name, 115200, static_cast<uint32_t>(framing));
    EXPECT_EQ(args.connected, 1) << args.text;
    EXPECT_EQ(args.portFraming, static_cast<uint32_t>(framing));
    return args.connected == 1 ? args.clientHandle : -1;
}

// The framing mode in the statistics record of the open port entry named `name`; -1 for none.
int64_t RecordedFraming(const std::string& name) {
    const platform::UniqueHandle mapping(
        platform::OpenMappingObjectReadOnly(test::PublishedName(lib::kStatisticsSuffix).c_str()));
    if (!mapping) return -1;
    const auto* segment = static_cast<const lib::StatisticsSegment*>(
        platform::MapReadOnlyView(mapping.Get(), sizeof(lib::StatisticsSegment)));
    if (segment == nullptr) return -1;
    int64_t framing = -1;
    for (const lib::PortStatistics& shared : segment->ports) {
        lib::PortStatistics port{};
        if (lib::CopyStatisticsRecord(shared, &port, 1000) && port.open != 0 && port.name == name) {
            framing = port.framing;
        }
    }
    platform::UnmapView(segment);
    return framing;
}

// The frames waiting for `handle` (ReadMany with time-out 0), appended to `frames`.
void TakeFrames(test::CallClient& raw, int32_t handle, std::vector<std::string>* frames) {
    static ReadManyArgs args;  // 64 KiB: not on the stack
    args = {};
    args.clientHandle = handle;
    args.maxFrames = 1024;
    args.capacity = kReadManyDataSize;
    args = Ask(raw, FunctionId::ReadMany, args);
    ASSERT_EQ(args.done, 1);
    uint32_t at = 0;
    for (uint32_t i = 0; i < args.frames; ++i) {
        const uint32_t length = args.data[at];
        frames->emplace_back(reinterpret_cast<const char*>(args.data + at), length);
        at += length;
    }
    ASSERT_EQ(at, args.bytes);
}

// Reads `handle` until the payloads of its frames add up to `bytes` or kLongMs have passed.
std::vector<std::string> FramesOf(test::CallClient& raw, int32_t handle, size_t bytes) {
    std::vector<std::string> frames;
    size_t payload = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
    while (payload < bytes && std::chrono::steady_clock::now() < until) {
        const size_t before = frames.size();
        TakeFrames(raw, handle, &frames);
        for (size_t i = before; i < frames.size(); ++i) payload += frames[i].size() - 2;
        if (frames.size() == before) platform::Sleep(std::chrono::milliseconds(5));
    }
    return frames;
}

// The frames that lines mode makes of `text`, as the rule says: a frame per line with its LF,
// a line longer than kMaxPayload in '+' pieces of kMaxPayload bytes and its rest typed 'L'.
std::vector<std::string> LineFramesOf(const std::string& text) {
    std::vector<std::string> frames;
    std::string payload;
    const auto cut = [&](unsigned char type) {
        frames.push_back(std::string(1, static_cast<char>(payload.size() + 2)) +
                         static_cast<char>(type) + payload);
        payload.clear();
    };
    for (const char byte : text) {
        payload += byte;
        if (byte == '\n') {
            cut(kLineType);
        } else if (payload.size() == kMaxPayload) {
            cut(kLinePieceType);
        }
    }
    EXPECT_TRUE(payload.empty()) << "the text ends without its LF";
    return frames;
}

std::string NmeaLine(std::mt19937& random, int n) {
    char body[96];
    std::snprintf(body, sizeof body, "GPGGA,%06d.00,4807.%03d,N,01131.%03d,E,1,08,0.9,545.4,M,,", n,
                  static_cast<int>(random() % 1000), static_cast<int>(random() % 1000));
    unsigned char sum = 0;
    for (const char* c = body; *c != '\0'; ++c) sum ^= static_cast<unsigned char>(*c);
    char line[128];
    // Most lines end CRLF, some LF alone; the CR is part of the line.
    std::snprintf(line, sizeof line, "$%s*%02X%s", body, sum, n % 7 == 3 ? "\n" : "\r\n");
    return line;
}

TEST_F(FramingTest, LinesReachEveryHandleWholeAndInOrderWithLongLinesInPieces) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    int32_t handles[3];
    for (int32_t& handle : handles) {
        handle = ConnectIn(raw, device->Name(), Framing::Lines);
        ASSERT_GE(handle, 0);
    }
    EXPECT_TRUE(WaitForText(*server, "  framing: lines\n"));
    // A fourth handle in a lane, which takes its frames from its ring.
    test::LaneClient lane;
    ASSERT_TRUE(lane.IsOpen()) << lane.Error();
    ASSERT_GE(lane.Claim(), 0);
    ASSERT_GE(ConnectIn(lane, device->Name(), Framing::Lines), 0);

    std::mt19937 random(7);
    std::string text;
    for (int n = 0; n < 300; ++n) {
        text += NmeaLine(random, n);
        if (n == 100) text += std::string(600, 'x') + "\r\n";  // three frames: '+', '+', 'L'
        if (n == 200) text += std::string(kMaxPayload - 1, 'y') + "\n";  // one whole frame
        if (n == 250) text += "\n";                                      // an empty line
    }
    // Written in pieces that cut lines anywhere, with short pauses, as a device's bytes come.
    for (size_t at = 0; at < text.size();) {
        const size_t piece = std::min<size_t>(1 + random() % 400, text.size() - at);
        ASSERT_TRUE(device->Send(text.data() + at, piece));
        at += piece;
        if (random() % 4 == 0) platform::Sleep(std::chrono::milliseconds(2));
    }
    const std::vector<std::string> expected = LineFramesOf(text);
    for (const int32_t handle : handles) {
        const std::vector<std::string> frames = FramesOf(raw, handle, text.size());
        ASSERT_EQ(frames.size(), expected.size()) << "handle " << handle;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i], expected[i]) << "handle " << handle << ", frame " << i;
        }
    }
    EXPECT_EQ(lane.TakeFrames(expected.size(), kLongMs), expected);
    EXPECT_EQ(RecordedFraming(device->Name()), static_cast<int64_t>(Framing::Lines));

    // A device that sends no LF: its bytes come in pieces as they add up, the rest waits for it.
    const std::string unended(600, 'z');
    ASSERT_TRUE(device->Send(unended));
    const std::vector<std::string> pieces = LineFramesOf(unended + "\n");
    const std::vector<std::string> whole(pieces.begin(), pieces.end() - 1);
    EXPECT_EQ(FramesOf(raw, handles[0], 2 * kMaxPayload), whole);
    EXPECT_EQ(ReadFrame(raw, handles[0], 0.3f), "");
    ASSERT_TRUE(device->Send("\n"));
    EXPECT_EQ(ReadFrame(raw, handles[0], kLongTimeout), pieces.back());
}

TEST_F(FramingTest, BytesReachEveryHandleInChunksNothingLost) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    std::vector<int32_t> handles;
    for (int i = 0; i < 8; ++i) {
        handles.push_back(ConnectIn(raw, device->Name(), Framing::Bytes));
        ASSERT_GE(handles.back(), 0);
    }

    // About 3 s of a line at 115200 bit/s (11,520 bytes a second), in bursts of random size
    // every 10 ms, while the handles are read.
    std::mt19937 random(11);
    std::string sent;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::mt19937 sizes(13);
        const auto start = std::chrono::steady_clock::now();
        for (int tick = 0; tick < 300; ++tick) {
            std::string burst(static_cast<size_t>(1 + sizes() % 230), '\0');
            for (char& byte : burst) byte = static_cast<char>(random());
            if (!device->Send(burst)) break;
            sent += burst;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
        }
        writing = false;
    });
    // The last handle reads only once the stream has ended: its queue keeps every chunk.
    std::vector<std::vector<std::string>> frames(handles.size());
    while (writing) {
        for (size_t i = 0; i + 1 < handles.size(); ++i) TakeFrames(raw, handles[i], &frames[i]);
        platform::Sleep(std::chrono::milliseconds(5));
    }
    writer.join();
    ASSERT_GT(sent.size(), 30000u);
    for (size_t i = 0; i < handles.size(); ++i) {
        std::string received;
        for (const std::string& frame : frames[i]) received += frame.substr(2);
        const std::vector<std::string> rest =
            FramesOf(raw, handles[i], sent.size() - received.size());
        frames[i].insert(frames[i].end(), rest.begin(), rest.end());
        received.clear();
        for (const std::string& frame : frames[i]) {
            ASSERT_GE(frame.size(), 3u);
            ASSERT_LE(frame.size(), kMaxPayload + 2);
            ASSERT_EQ(static_cast<unsigned char>(frame[0]), frame.size());
            ASSERT_EQ(static_cast<unsigned char>(frame[1]), kChunkType);
            received += frame.substr(2);
        }
        ASSERT_EQ(received.size(), sent.size()) << "handle " << handles[i];
        EXPECT_TRUE(received == sent) << "handle " << handles[i] << ": bytes differ";
    }
    EXPECT_EQ(RecordedFraming(device->Name()), static_cast<int64_t>(Framing::Bytes));

    // A pause ends a chunk: the bytes before it come without waiting for more.
    for (const std::string burst : {"abc", "defgh"}) {
        ASSERT_TRUE(device->Send(burst));
        std::string payloads;
        for (const std::string& frame : FramesOf(raw, handles[0], burst.size())) {
            payloads += frame.substr(2);
        }
        EXPECT_EQ(payloads, burst);
    }
}

TEST_F(FramingTest, AConnectInAnotherModeOrAnUnknownOneIsRefusedWithItsReason) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string name = device->Name();
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    const int32_t first = ConnectIn(raw, name, Framing::Lines);
    ASSERT_GE(first, 0);

    struct Case {
        const char* what;
        uint32_t framing;
        uint32_t options;
        ConnectReason reason;
    };
    const Case cases[] = {
        {"another mode", static_cast<uint32_t>(Framing::Bytes), 0, ConnectReason::FramingMismatch},
        {"frames", static_cast<uint32_t>(Framing::Frames), 0, ConnectReason::FramingMismatch},
        {"a mode not known", kFramingCount, 0, ConnectReason::BadFraming},
        {"a mode far off", 0xFFFFFFFFu, 0, ConnectReason::BadFraming},
        {"an option", static_cast<uint32_t>(Framing::Lines), 1, ConnectReason::BadFraming},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ConnectWithArgs args = ConnectWith(raw, name, 115200, c.framing, c.options);
        EXPECT_EQ(args.connected, 0);
        EXPECT_EQ(args.reason, static_cast<uint32_t>(c.reason));
        EXPECT_NE(args.text[0], '\0');
        if (c.reason == ConnectReason::FramingMismatch) {
            EXPECT_EQ(args.portFraming, static_cast<uint32_t>(Framing::Lines));
            EXPECT_NE(std::string(args.text).find("open in lines mode"), std::string::npos)
                << args.text;
        }
    }
    EXPECT_TRUE(WaitForText(*server, "connect in lines mode, or disconnect its clients first"));

    // Connect and ConnectWhy ask for frames.
    EXPECT_EQ(Connect(raw, name, 115200), -1);
    ConnectWhyArgs why{};
    std::memcpy(why.portName, name.data(), name.size());
    why.baudRate = 115200;
    why = Ask(raw, FunctionId::ConnectWhy, why);
    EXPECT_EQ(why.connected, 0);
    EXPECT_EQ(why.reason, static_cast<uint32_t>(ConnectReason::FramingMismatch));

    // The refusals left the port as it was: its handle reads its lines.
    ASSERT_TRUE(device->Send("still lines\r\n"));
    EXPECT_EQ(FramesOf(raw, first, 13), LineFramesOf("still lines\r\n"));

    // A probe, which reads length bytes, is not made: nothing goes to the device.
    ProbeArgs probe{};
    probe.clientHandle = first;
    probe.timeout = 0.2f;
    EXPECT_EQ(Ask(raw, FunctionId::Probe, probe).answered, 0);
    EXPECT_EQ(device->Receive(1, 300), "");

    // Closed by its last client, the port opens in the next connect's mode.
    EXPECT_EQ(Disconnect(raw, first), 1);
    const int32_t again = ConnectIn(raw, name, Framing::Frames);
    ASSERT_GE(again, 0);
    const std::string frame = "\x03\x0D\x01";
    ASSERT_TRUE(device->Send(frame));
    EXPECT_EQ(ReadFrame(raw, again, kLongTimeout), frame);
    EXPECT_EQ(Connect(raw, name, 115200) >= 0, true);  // Connect shares a port in frames mode
}

TEST_F(FramingTest, APortWaitingForItsDeviceKeepsItsModeAndCutsLinesOnceItIsBack) {
    auto device = test::DevicePair::CreatePluggable();
    ASSERT_TRUE(device);
    const std::string name = device->Name();
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    const int32_t handle = ConnectIn(raw, name, Framing::Lines);
    ASSERT_GE(handle, 0);
    ASSERT_TRUE(device->Send("half a li"));  // dropped with the device
    ASSERT_TRUE(device->Unplug());
    ASSERT_TRUE(WaitForText(*server, "gone, waiting for it to return"));

    const ConnectWithArgs refused =
        ConnectWith(raw, name, 115200, static_cast<uint32_t>(Framing::Bytes));
    EXPECT_EQ(refused.connected, 0);
    EXPECT_EQ(refused.reason, static_cast<uint32_t>(ConnectReason::FramingMismatch));

    ASSERT_TRUE(device->Plug());
    ASSERT_TRUE(WaitForText(*server, "back at"));
    ASSERT_TRUE(device->Send("$GPRMC,1*00\r\n"));
    EXPECT_EQ(FramesOf(raw, handle, 13), LineFramesOf("$GPRMC,1*00\r\n"));
}

}  // namespace
