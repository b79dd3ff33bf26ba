// Devices that do not send length-prefixed frames, or send frames that take their time, on one
// port, with readers of every kind on it: the calls of another client on another port are served
// at once all the same, and the readers get the frames that the framing cuts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/timeout.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "ports/serial_port.h"
#include "tests/faults.h"
#include "tests/support/call_client.h"
#include "tests/support/device_pair.h"
#include "tests/support/scripted_client.h"
#include "tests/support/server_test.h"
#include "tools/hostile_stream.h"
#include "wire/call_block.h"

namespace hostile {

void PrintTo(const Device& device, std::ostream* out) {
    *out << device.name;
}

}  // namespace hostile

namespace {

using test::ScriptedClient;

// How long each device streams while the calls are timed.
constexpr double kStreamSeconds = 4.0;
// The test's bound on every call on the other port. The benchmarks measure the figures
// (bash scripts/bench.sh: p99 20 ms, longest 100 ms over 30 s); a shared test machine only has to
// stay far from the seconds a call waited when the server finished frames inside calls.
constexpr uint64_t kLongestCallMs = 1000;
// The time-out of the reads that wait in the server, as a client that does not know the frames
// signals makes them.
constexpr float kServerSideTimeout = 0.05f;
// 255-byte frames at 110 bit/s take 23 s each on the line: the test sends them ten times as fast,
// which leaves the port's inter-byte time-out (44 s) as it is.
constexpr double kLongFrameSpeedup = 10.0;

// Reads of `handle` that wait in the server, as a client that knows no frames signals makes them,
// with the call token held as the handshake asks, so that they never cut into another client's
// call.
class OlderClient {
  public:
    OlderClient()
        : token(platform::CreateMutexObject((std::string(lib::kServerName) + "::Client").c_str())) {
    }

    // The reply of test::ServerSideRead; "no token" when the token could not be had.
    std::string Read(int32_t handle, float seconds) {
        if (!token || platform::WaitForOne(token.Get(), test::kLongMs) >= platform::kWaitTimeout) {
            return "no token";
        }
        std::string reply = test::ServerSideRead(handle, seconds);
        platform::ReleaseMutex(token.Get());
        return reply;
    }

  private:
    platform::UniqueHandle token;
};

// Streams the device's bytes into `pair` at their pace until `running` is cleared.
void Stream(const hostile::Device& device, test::DevicePair& pair, std::atomic<bool>& running) {
    hostile::Stream stream(device,
                           device.kind == hostile::Kind::kLongFrames ? kLongFrameSpeedup : 1.0);
    const uint64_t start = platform::MonotonicMicroseconds();
    std::string chunk;
    while (running.load()) {
        const uint64_t elapsed = platform::MonotonicMicroseconds() - start;
        chunk.clear();
        while (stream.NextDueUs() <= elapsed && chunk.size() < 4096) chunk += stream.Next();
        if (!chunk.empty() && !pair.Send(chunk)) return;
        const uint64_t next = stream.NextDueUs();
        const uint64_t waitMs = next > elapsed ? (next - elapsed) / 1000 : 0;
        platform::Sleep(static_cast<uint32_t>(std::clamp<uint64_t>(waitMs, 1, 20)));
    }
}

// The frames a reader got: every distinct frame of a "frames COUNT HEX..." reply, in hex.
struct Received {
    uint64_t count = 0;
    std::vector<std::string> frames;
};

testing::AssertionResult Parse(const std::string& reply, Received* received) {
    std::istringstream words(reply);
    std::string word;
    if (!(words >> word) || word != "frames" || !(words >> received->count)) {
        return testing::AssertionFailure() << "reply: " << reply;
    }
    while (words >> word) received->frames.push_back(word);
    return testing::AssertionSuccess();
}

// Whether `frame` (hex) is one the framing can cut from the device's stream.
testing::AssertionResult FitsTheStream(const hostile::Device& device, const std::string& frame) {
    switch (device.kind) {
        case hostile::Kind::kNmeaText: {
            // Any piece of the text, across the end of a line too.
            const std::string text = faults::Hex(hostile::kNmeaLine + hostile::kNmeaLine);
            for (size_t at = text.find(frame); at != std::string::npos;
                 at = text.find(frame, at + 1)) {
                if (at % 2 == 0) return testing::AssertionSuccess();
            }
            break;
        }
        case hostile::Kind::kOnes:
            if (frame == faults::Hex(std::string(255, static_cast<char>(0xFF)))) {
                return testing::AssertionSuccess();
            }
            break;
        case hostile::Kind::kLongFrames:
            if (frame == faults::Hex(hostile::LongFrame())) return testing::AssertionSuccess();
            break;
        default:
            return testing::AssertionSuccess();  // no frame to expect of noise
    }
    return testing::AssertionFailure() << "not cut from the stream: " << frame;
}

// Whether the readers of the device must get frames within kStreamSeconds.
bool DeliversFrames(const hostile::Device& device) {
    return device.kind == hostile::Kind::kNmeaText || device.kind == hostile::Kind::kOnes ||
           device.kind == hostile::Kind::kLongFrames;
}

class HostileDevices : public test::ServerTest,
                       public testing::WithParamInterface<hostile::Device> {};

TEST_P(HostileDevices, HoldUpNoCallOnAnotherPortAndTheirReadersGetWholeFrames) {
    const hostile::Device& device = GetParam();
    auto noisy = test::DevicePair::Create();
    auto other = test::DevicePair::Create();
    ASSERT_TRUE(noisy && other);
    auto sleeper = ScriptedClient::Start(faults::kClientMode);
    auto taker = ScriptedClient::Start(faults::kClientMode);
    auto older = ScriptedClient::Start(faults::kClientMode);
    auto caller = ScriptedClient::Start(faults::kClientMode);
    ASSERT_TRUE(sleeper && taker && older && caller);
    const std::string rate = " " + std::to_string(device.rate);
    ASSERT_EQ(sleeper->Ask("connect " + noisy->Name() + rate), "ok 0");
    ASSERT_EQ(taker->Ask("connect " + noisy->Name() + rate), "ok 1");
    ASSERT_EQ(older->Ask("connect " + noisy->Name() + rate), "ok 2");
    ASSERT_EQ(caller->Ask("connect " + other->Name() + " 9600"), "ok 3");

    std::atomic<bool> running{true};
    std::thread stream([&] { Stream(device, *noisy, running); });
    const std::string seconds = " " + std::to_string(kStreamSeconds);
    // A reader asleep on its side, one that takes what waits without waiting, and reads of
    // handle 2 that wait in the server for up to their time-out (never for a frame beyond it).
    const std::string sleeping = sleeper->Post("readfor 0" + seconds + " 0.3");
    const std::string taking = taker->Post("readmanyfor 1" + seconds);
    const std::string calls = caller->Post("callsfor 3" + seconds + " 5");
    OlderClient olderClient;
    uint64_t longestServerSideMs = 0;
    std::vector<std::string> serverSideFrames;
    const uint64_t start = platform::MonotonicMicroseconds();
    while (platform::MonotonicMicroseconds() - start <
           static_cast<uint64_t>(kStreamSeconds * 1e6)) {
        const uint64_t began = platform::MonotonicMicroseconds();
        const std::string reply = olderClient.Read(2, kServerSideTimeout);
        longestServerSideMs =
            std::max(longestServerSideMs, (platform::MonotonicMicroseconds() - began) / 1000);
        if (reply.rfind("frame ", 0) == 0) {
            serverSideFrames.push_back(reply.substr(6));
        } else {
            EXPECT_EQ(reply, "none");
        }
    }
    const std::string callsReply = caller->Await(calls);
    const std::string sleepingReply = sleeper->Await(sleeping);
    const std::string takingReply = taker->Await(taking);
    running.store(false);
    stream.join();

    // Every call on the other port was served at once.
    std::istringstream callReply(callsReply);
    std::string word;
    uint64_t count = 0;
    uint64_t longestMs = 0;
    callReply >> word >> count >> word >> longestMs;
    EXPECT_GT(count, 0u) << callReply.str();
    EXPECT_LE(longestMs, kLongestCallMs) << callReply.str();
    EXPECT_LE(longestServerSideMs,
              static_cast<uint64_t>(kServerSideTimeout * 1000) + kLongestCallMs);

    // The readers of the device got whole frames, as the framing cuts them.
    Received asleep;
    Received taken;
    ASSERT_TRUE(Parse(sleepingReply, &asleep));
    ASSERT_TRUE(Parse(takingReply, &taken));
    for (const Received* reader : {&asleep, &taken}) {
        if (DeliversFrames(device)) {
            EXPECT_GT(reader->count, 0u);
        }
        for (const std::string& frame : reader->frames) EXPECT_TRUE(FitsTheStream(device, frame));
    }
    for (const std::string& frame : serverSideFrames) EXPECT_TRUE(FitsTheStream(device, frame));

    for (auto* client : {sleeper.get(), taker.get(), older.get(), caller.get()}) client->Quit();
}

INSTANTIATE_TEST_SUITE_P(Streams, HostileDevices, testing::ValuesIn(hostile::kDevices),
                         [](const testing::TestParamInfo<hostile::Device>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST(HostileDeviceTable, SlowBytesComeJustWithinTheInterByteTimeOut) {
    for (const hostile::Device& device : hostile::kDevices) {
        if (device.kind != hostile::Kind::kSlowBytes) continue;
        EXPECT_EQ(std::chrono::microseconds(device.periodUs + 1000),
                  InterByteTimeoutFor(device.rate))
            << device.name;
    }
}

}  // namespace
