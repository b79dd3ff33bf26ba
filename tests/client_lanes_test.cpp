// The client library's lanes against the real server: reads through the ring give what reads
// through calls give; a client held (stopped) or killed inside a call in its lane holds up
// nobody, and a killed one's handle is freed; quorvel_wake; and the shared call block, where no
// lane is free.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel_internal.h"
#include "platform/clock.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/frames_view.h"
#include "tests/support/lanes_taken.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"

namespace {

using test::kLongMs;
using Clock = platform::SteadyClock;

// A frame of type `type` whose payload says `serial`.
std::string Frame(unsigned char type, unsigned serial) {
    return {char(4), static_cast<char>(type), static_cast<char>(serial & 0xFF),
            static_cast<char>(serial >> 8)};
}

bool AlwaysDelivered(unsigned char type) {
    return type == 0x0D || type == 0x21 || type == 0x22 || type == 0x39;
}

struct Client {
    quorvel_client* client = nullptr;
    int32_t handle = -1;

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (handle >= 0) quorvel_disconnect(client, handle);
        quorvel_close(client);
    }
    // Opens a client and connects it to `port`; false (a failed test) when it did not.
    bool Connect(const std::string& port) {
        EXPECT_EQ(quorvel_open(&client), QUORVEL_OK);
        if (client == nullptr) return false;
        EXPECT_EQ(quorvel_connect(client, port.c_str(), 115200, &handle), QUORVEL_OK);
        return handle >= 0;
    }
    // A read; "" when nothing came, "error N" on an error.
    std::string Read(float timeout) {
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        const quorvel_error error =
            quorvel_read(client, handle, timeout, frame, sizeof frame, &length, &received);
        if (error != QUORVEL_OK) return "error " + std::to_string(error);
        return received != 0 ? std::string(reinterpret_cast<char*>(frame), length) : "";
    }
    // Everything waiting, through quorvel_read_many.
    std::vector<std::string> ReadMany() {
        std::vector<std::string> frames;
        std::vector<unsigned char> buffer(QUORVEL_MAX_BLOCK);
        for (;;) {
            size_t count = 0;
            size_t bytes = 0;
            EXPECT_EQ(quorvel_read_many(client, handle, buffer.data(), buffer.size(), 100000,
                                        &count, &bytes),
                      QUORVEL_OK);
            for (size_t at = 0; at < bytes; at += buffer[at]) {
                frames.emplace_back(reinterpret_cast<char*>(&buffer[at]), buffer[at]);
            }
            if (count == 0) return frames;
        }
    }
    quorvel_error Write(unsigned char byte) { return quorvel_write(client, handle, &byte, 1); }
};

class ClientLanes : public test::ServerDeviceTest {};

// One client reads through its ring, the other (whose connect found every lane taken) through
// calls in the shared block: at the same read points, after the same frames, they get the same
// frames, with every always-delivered frame in order.
TEST_F(ClientLanes, ReadsThroughTheRingGiveWhatReadsThroughCallsGive) {
    Client ring;
    ASSERT_TRUE(ring.Connect(device->Name()));
    ASSERT_EQ(quorvel_has_lane(ring.client, ring.handle), 1);
    Client calls;
    {
        const test::EveryLaneTaken lanes;
        ASSERT_TRUE(calls.Connect(device->Name()));
    }
    ASSERT_EQ(quorvel_has_lane(calls.client, calls.handle), 0);
    test::FramesView frames;
    ASSERT_TRUE(frames.IsOpen());

    // Read points: after each batch, `reads` single reads (-1: quorvel_read_many until nothing
    // waits, 0: single reads until nothing waits).
    struct Step {
        std::vector<unsigned char> types;
        int reads;
    };
    std::vector<Step> steps = {
        {{0x0D, 0x10, 0x21, 0x11, 0x12, 0x22}, 2},
        {{0x13, 0x39, 0x0D}, -1},
        {{0x14}, 0},
        {{0x15, 0x16, 0x0D, 0x17}, 1},
        {{0x21, 0x18}, 0},
    };
    // A long random mix, more than a ring holds, read in parts.
    std::mt19937 random(22);
    const unsigned char mix[] = {0x0D, 0x21, 0x22, 0x39, 0x10, 0x11, 0x30, 0x31};
    for (int reads : {50, -1, 7, 0, 300}) {
        Step step{{}, reads};
        for (int i = 0; i < 300; ++i) step.types.push_back(mix[random() % std::size(mix)]);
        steps.push_back(step);
    }
    steps.push_back({{}, 0});

    unsigned serial = 0;
    std::string sentAlways;
    std::string gotAlways;
    for (size_t s = 0; s < steps.size(); ++s) {
        SCOPED_TRACE("step " + std::to_string(s));
        const uint32_t ringSeen = frames.Sequence(ring.handle);
        const uint32_t callsSeen = frames.Sequence(calls.handle);
        std::string bytes;
        for (unsigned char type : steps[s].types) {
            const std::string frame = Frame(type, serial++);
            if (AlwaysDelivered(type)) sentAlways += frame;
            bytes += frame;
        }
        if (!bytes.empty()) {
            ASSERT_TRUE(device->Send(bytes));
        }
        const uint32_t count = static_cast<uint32_t>(steps[s].types.size());
        ASSERT_TRUE(frames.WaitForFrames(ring.handle, ringSeen, count));
        ASSERT_TRUE(frames.WaitForFrames(calls.handle, callsSeen, count));

        const auto readAtThisPoint = [&](Client& reader) {
            if (steps[s].reads < 0) return reader.ReadMany();
            std::vector<std::string> got;
            for (int i = 0; steps[s].reads == 0 || i < steps[s].reads; ++i) {
                std::string frame = reader.Read(0.0f);
                if (frame.empty()) break;
                got.push_back(frame);
            }
            return got;
        };
        const std::vector<std::string> fromRing = readAtThisPoint(ring);
        EXPECT_EQ(readAtThisPoint(calls), fromRing) << "the ring and the calls differ";
        for (const std::string& frame : fromRing) {
            ASSERT_EQ(frame.rfind("error", 0), std::string::npos) << frame;
            if (AlwaysDelivered(static_cast<unsigned char>(frame[1]))) gotAlways += frame;
        }
    }
    EXPECT_EQ(gotAlways, sentAlways);
    // And the statistics agree: everything received was delivered, superseded or is queued.
    quorvel_statistics_snapshot s{};
    s.size = sizeof s;
    ASSERT_EQ(quorvel_statistics(&s), QUORVEL_OK);
    for (int32_t handle : {ring.handle, calls.handle}) {
        const quorvel_client_statistics& c = s.clients[handle];
        EXPECT_EQ(c.received, c.delivered + c.superseded + c.dropped + c.queued) << handle;
        EXPECT_EQ(c.queued, 0u) << handle;
    }
    EXPECT_EQ(s.clients[ring.handle].delivered, s.clients[calls.handle].delivered);
    EXPECT_EQ(s.clients[ring.handle].superseded, s.clients[calls.handle].superseded);
}

// quorvel_wake, for a handle with a lane and for one without: a read asleep ends at once with
// nothing; a wake that finds no read asleep ends the next read that would sleep, and only that
// one; a read with a frame waiting takes the frame and leaves the wake for the next.
TEST_F(ClientLanes, AWakeEndsAReadAsleepAndIsKeptForTheNextWhenNoneSleeps) {
    for (const bool laned : {true, false}) {
        SCOPED_TRACE(laned ? "with a lane" : "without a lane");
        Client reader;
        {
            std::optional<test::EveryLaneTaken> lanes;
            if (!laned) lanes.emplace();
            ASSERT_TRUE(reader.Connect(device->Name()));
        }
        ASSERT_EQ(quorvel_has_lane(reader.client, reader.handle), laned ? 1 : 0);
        const auto quick = std::chrono::seconds(10);  // well within the reads' 60 s

        auto asleep = std::async(std::launch::async, [&] { return reader.Read(60.0f); });
        platform::Sleep(300);  // asleep by now (should it not be, the wake is kept for it)
        ASSERT_EQ(quorvel_wake(reader.client, reader.handle), QUORVEL_OK);
        ASSERT_EQ(asleep.wait_for(quick), std::future_status::ready);
        EXPECT_EQ(asleep.get(), "");

        ASSERT_EQ(quorvel_wake(reader.client, reader.handle), QUORVEL_OK);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(reader.Read(60.0f), "");
        EXPECT_LT(Clock::now() - start, quick);
        // Taken: the next read waits for its time-out.
        const Clock::time_point next = Clock::now();
        EXPECT_EQ(reader.Read(0.3f), "");
        EXPECT_GE(Clock::now() - next, std::chrono::milliseconds(250));

        // A frame that waits is read; the wake stays for the read that would sleep.
        test::FramesView frames;
        const uint32_t seen = frames.Sequence(reader.handle);
        ASSERT_EQ(quorvel_wake(reader.client, reader.handle), QUORVEL_OK);
        ASSERT_TRUE(device->Send(Frame(0x21, 1)));
        ASSERT_TRUE(frames.WaitForFrames(reader.handle, seen, 1));
        EXPECT_EQ(reader.Read(60.0f), Frame(0x21, 1));
        const Clock::time_point last = Clock::now();
        EXPECT_EQ(reader.Read(60.0f), "");
        EXPECT_LT(Clock::now() - last, quick);

        EXPECT_EQ(quorvel_wake(reader.client, -1), QUORVEL_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(quorvel_wake(nullptr, 0), QUORVEL_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(quorvel_has_lane(reader.client, QUORVEL_MAX_HANDLES), -1);
    }
}

// With every lane taken, a connect goes through the shared call block and its handle works as
// always; once a lane is free again, the next connect takes it.
TEST_F(ClientLanes, WithEveryLaneTakenCallsGoThroughTheSharedBlock) {
    test::EveryLaneTaken lanes;
    ASSERT_GT(lanes.Count(), 0u);
    Client shared;
    ASSERT_TRUE(shared.Connect(device->Name()));
    EXPECT_EQ(quorvel_has_lane(shared.client, shared.handle), 0);
    EXPECT_EQ(shared.Write(0x5A), QUORVEL_OK);
    EXPECT_EQ(device->Receive(1, kLongMs), "\x5A");
    ASSERT_TRUE(device->Send(Frame(0x0D, 7)));
    EXPECT_EQ(shared.Read(30.0f), Frame(0x0D, 7));

    lanes.FreeOne();
    Client laned;
    ASSERT_TRUE(laned.Connect(device->Name()));
    EXPECT_EQ(quorvel_has_lane(laned.client, laned.handle), 1);
    EXPECT_EQ(laned.Write(0x5B), QUORVEL_OK);
    EXPECT_EQ(device->Receive(1, kLongMs), "\x5B");
    ASSERT_TRUE(device->Send(Frame(0x0D, 8)));
    EXPECT_EQ(laned.Read(30.0f), Frame(0x0D, 8));
    EXPECT_EQ(shared.Read(30.0f), Frame(0x0D, 8));
}

// --- A client held or killed inside a call in its lane -------------------------------------------

// The pause of lane_caller's write: says "posted", then waits for a line before the wait for
// the answer.
void HoldForALine() {
    std::printf("posted\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
}

// Child: connects to args[0] (in a lane), prints "handle H lane L", then writes a byte there,
// held by HoldForALine once its WriteStart is posted; prints "written CODE" and waits for the
// end of its input.
QUORVEL_CHILD(lane_caller) {
    if (args.size() != 1) return 2;
    quorvel_client* client = nullptr;
    int32_t handle = -1;
    if (quorvel_open(&client) != QUORVEL_OK ||
        quorvel_connect(client, args[0].c_str(), 9600, &handle) != QUORVEL_OK) {
        return 3;
    }
    std::printf("handle %d lane %d\n", handle, quorvel_has_lane(client, handle));
    std::fflush(stdout);
    quorvel_pause_after_post(HoldForALine);
    const unsigned char byte = 0x7E;
    const quorvel_error written = quorvel_write(client, handle, &byte, 1);
    quorvel_pause_after_post(nullptr);
    std::printf("written %d\n", static_cast<int>(written));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    quorvel_disconnect(client, handle);
    quorvel_close(client);
    return 0;
}

// The others go on meanwhile: a reader with a lane and one without get frames, and their writes
// go out, each well within a second.
void OthersGoOn(test::DevicePair& device, Client& laned, Client& shared) {
    for (unsigned i = 0; i < 5; ++i) {
        ASSERT_TRUE(device.Send(Frame(0x21, i)));
        for (Client* reader : {&laned, &shared}) {
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(reader->Read(30.0f), Frame(0x21, i));
            EXPECT_EQ(reader->Write(static_cast<unsigned char>(i)), QUORVEL_OK);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        }
        EXPECT_EQ(device.Receive(2, kLongMs), std::string(2, static_cast<char>(i)));
    }
}

class ClientLanesHeldCaller : public ClientLanes {
  protected:
    void SetUp() override {
        ClientLanes::SetUp();
        if (HasFatalFailure()) return;
        other = test::DevicePair::Create();
        ASSERT_TRUE(other);
        ASSERT_TRUE(laned.Connect(device->Name()));
        {
            const test::EveryLaneTaken lanes;
            ASSERT_TRUE(shared.Connect(device->Name()));
        }
        ASSERT_EQ(quorvel_has_lane(shared.client, shared.handle), 0);
        caller = test::ChildProcess::Start(test::SelfPath(), {"--child", "lane_caller",
                                                              other->Name()});
        ASSERT_TRUE(caller);
        ASSERT_TRUE(caller->WaitForOutput("posted\n", kLongMs)) << caller->Output();
        int lane = 0;
        ASSERT_EQ(std::sscanf(caller->Output().c_str(), "handle %d lane %d", &callerHandle, &lane),
                  2);
        ASSERT_EQ(lane, 1) << "the caller has no lane";
    }

    std::unique_ptr<test::DevicePair> other;
    Client laned;
    Client shared;
    std::unique_ptr<test::ChildProcess> caller;
    int callerHandle = -1;
};

TEST_F(ClientLanesHeldCaller, AClientStoppedInsideACallInItsLaneHoldsNobody) {
    test::Hold(*caller, true);
    OthersGoOn(*device, laned, shared);
    // Let go, its own call ends as it would have.
    test::Hold(*caller, false);
    caller->WriteInput("go\n");
    EXPECT_TRUE(caller->WaitForOutput("written 0\n", kLongMs)) << caller->Output();
    EXPECT_EQ(other->Receive(1, kLongMs), "\x7E");
    caller->CloseInput();
    int status = -1;
    EXPECT_TRUE(caller->Wait(kLongMs, &status));
    EXPECT_EQ(status, 0) << caller->Output();
}

TEST_F(ClientLanesHeldCaller, AClientKilledInsideACallInItsLaneHoldsNobodyAndItsHandleIsFreed) {
    caller->Kill();
    int status = -1;
    ASSERT_TRUE(caller->Wait(kLongMs, &status));
    OthersGoOn(*device, laned, shared);
    // The server finds the lane's owner gone (looking now and then while it is awake: the
    // writes keep it so) and disconnects its handle.
    const Clock::time_point start = Clock::now();
    for (;;) {
        quorvel_statistics_snapshot s{};
        s.size = sizeof s;
        ASSERT_EQ(quorvel_statistics(&s), QUORVEL_OK);
        if (s.clients[callerHandle].connected == 0) break;
        ASSERT_LT(Clock::now() - start, std::chrono::milliseconds(kLongMs))
            << "the killed client's handle is still connected";
        EXPECT_EQ(laned.Write(0x11), QUORVEL_OK);
        platform::Sleep(100);
    }
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + other->Name() + ".\n"))
        << test::Text(*server);
}

}  // namespace
