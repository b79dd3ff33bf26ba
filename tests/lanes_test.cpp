// The lanes against the real server, through a raw lane client (tests/support/lane_client.h) as
// an independent client program would use them: calls in a lane, the handle a lane may name,
// frames through the ring, lane clients that stop or die at any point, and hostile writes into
// a lane, which may cost only that lane's client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/current_generation.h"
#include "client/quorvel.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/call_client.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/lane_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/args.h"
#include "wire/call_block.h"
#include "wire/generation.h"
#include "wire/lanes.h"

namespace {

using test::kLongMs;

constexpr uint32_t kDone = static_cast<uint32_t>(lib::CallStatus::Done);
constexpr uint32_t kFailed = static_cast<uint32_t>(lib::CallStatus::Failed);
constexpr uint32_t kIdle = static_cast<uint32_t>(lib::LaneState::Idle);
constexpr uint32_t kAnswered = static_cast<uint32_t>(lib::LaneState::Answered);

uint32_t Id(FunctionId id) {
    return static_cast<uint32_t>(id);
}

// A frame of `length` bytes (2 to 255) of type `type`, its other bytes `fill`.
std::string Frame(unsigned char type, unsigned char fill, size_t length = 4) {
    std::string frame(length, static_cast<char>(fill));
    frame[0] = static_cast<char>(length);
    frame[1] = static_cast<char>(type);
    return frame;
}

// Connect through the call block; the handle, or -1.
int32_t SharedConnect(test::CallClient& raw, const std::string& name) {
    ConnectArgs args{};
    std::memcpy(args.portName, name.data(), std::min<size_t>(name.size(), kPortNameSize - 1));
    args.baudRate = 9600;
    const test::CallResult result = raw.Call(Id(FunctionId::Connect), &args, sizeof args, kLongMs);
    if (!result.returned || result.status != kDone || args.connected != 1) return -1;
    return args.clientHandle;
}

// WriteStatus of `handle` through `call`: the call's status, or 0 when it did not return.
template <typename Caller>
uint32_t WriteStatusOf(Caller& caller, int32_t handle) {
    WriteStatusArgs args{};
    args.clientHandle = handle;
    const test::CallResult result =
        caller.Call(Id(FunctionId::WriteStatus), &args, sizeof args, kLongMs);
    return result.returned ? result.status : 0;
}

// A lane client in a child process: claims a lane, connects through it to the port args[0] and
// prints "lane L handle H". Then, by args[1]: "loop" calls in the lane and empties its ring
// without pause; "post" posts one call and never collects its answer. Either way until killed.
QUORVEL_CHILD(lane_owner) {
    if (args.size() != 2) return 2;
    test::LaneClient lane;
    if (!lane.IsOpen() || lane.Claim() < 0) return 3;
    const int32_t handle = lane.Connect(args[0]);
    if (handle < 0) return 4;
    std::printf("lane %d handle %d\n", lane.LaneNumber(), handle);
    std::fflush(stdout);
    WriteStatusArgs status{};
    status.clientHandle = handle;
    if (args[1] == "post") {
        lane.Post(Id(FunctionId::WriteStatus), &status, sizeof status);
        std::printf("posted\n");
        std::fflush(stdout);
        for (;;) platform::Sleep(1000);
    }
    for (;;) {
        lane.Call(Id(FunctionId::WriteStatus), &status, sizeof status, kLongMs);
        std::string frame;
        while (lane.Take(&frame) == lib::RingTake::Frame) {
        }
    }
}

struct LaneOwner {
    std::unique_ptr<test::ChildProcess> process;
    int32_t lane = -1;
    int32_t handle = -1;
};

// Starts a lane_owner child and waits until it has connected (and, for "post", posted).
LaneOwner StartLaneOwner(const std::string& port, const std::string& mode) {
    LaneOwner owner;
    owner.process =
        test::ChildProcess::Start(test::SelfPath(), {"--child", "lane_owner", port, mode});
    if (!owner.process) return owner;
    const std::string expected = mode == "post" ? "posted\n" : "\n";
    if (!owner.process->WaitForOutput(expected, kLongMs) ||
        std::sscanf(owner.process->Output().c_str(), "lane %d handle %d", &owner.lane,
                    &owner.handle) != 2) {
        ADD_FAILURE() << "lane owner did not connect: " << owner.process->Output();
    }
    return owner;
}

class Lanes : public test::ServerDeviceTest {};

TEST_F(Lanes, CallsInALaneAreServedAndNameTheLanesOwnHandleOnly) {
    test::LaneClient lane;
    ASSERT_TRUE(lane.IsOpen()) << lane.Error();
    ASSERT_GE(lane.Claim(), 0);
    EXPECT_EQ(lib::LaneWord(reinterpret_cast<uint32_t&>(lane.Lane().control.handle)).load(),
              static_cast<uint32_t>(-1));

    GenerationArgs generation{};
    test::CallResult result =
        lane.Call(Id(FunctionId::Generation), &generation, sizeof generation, kLongMs);
    ASSERT_TRUE(result.returned);
    EXPECT_EQ(result.status, kDone);
    EXPECT_NE(generation.generation, 0u);

    const int32_t handle = lane.Connect(device->Name());
    ASSERT_GE(handle, 0);
    EXPECT_EQ(lane.Lane().control.handle, handle);

    // A write in the lane reaches the device.
    WriteArgs write{};
    write.clientHandle = handle;
    std::memcpy(write.data, "lane", 4);
    write.count = 4;
    result = lane.Call(Id(FunctionId::Write), &write, sizeof write, kLongMs);
    ASSERT_TRUE(result.returned);
    EXPECT_EQ(result.status, kDone);
    EXPECT_EQ(write.done, 1);
    EXPECT_EQ(device->Receive(4, kLongMs), "lane");

    // Frames come through the ring, without a call.
    const std::string first = Frame(0x0D, 0xA1);
    const std::string second = Frame(0x21, 0xA2, 9);
    ASSERT_TRUE(device->Send(first + second));
    EXPECT_EQ(lane.TakeFrames(2, kLongMs), (std::vector<std::string>{first, second}));

    // Another connection's handle, and handles of no connection, are refused in the lane; the
    // other connection is untouched.
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    const int32_t other = SharedConnect(raw, device->Name());
    ASSERT_GE(other, 0);
    for (int32_t named : {other, -1, 7 - handle, 1000}) {
        if (named == handle) continue;
        EXPECT_EQ(WriteStatusOf(lane, named), kFailed) << named;
        DisconnectArgs disconnect{};
        disconnect.clientHandle = named;
        result = lane.Call(Id(FunctionId::Disconnect), &disconnect, sizeof disconnect, kLongMs);
        EXPECT_TRUE(result.returned);
        EXPECT_EQ(result.status, kFailed) << named;
    }
    EXPECT_EQ(WriteStatusOf(raw, other), kDone);
    EXPECT_EQ(WriteStatusOf(lane, handle), kDone);
    // An id of no function fails as on the call block.
    result = lane.Call(kFunctionIdLimit, &write, sizeof write, kLongMs);
    EXPECT_TRUE(result.returned);
    EXPECT_EQ(result.status, kFailed);

    // Disconnect unbinds the lane; the handle's number is then no longer the lane's.
    DisconnectArgs disconnect{};
    disconnect.clientHandle = handle;
    result = lane.Call(Id(FunctionId::Disconnect), &disconnect, sizeof disconnect, kLongMs);
    EXPECT_EQ(result.status, kDone);
    EXPECT_EQ(lane.Lane().control.handle, -1);
    EXPECT_EQ(WriteStatusOf(lane, handle), kFailed);
}

// Lane clients stopped at any moment of their calls, and one that never collects its answer:
// the other lanes, the call block and the frames of everybody else go on all the while.
TEST_F(Lanes, AStoppedLaneClientHoldsNobody) {
    LaneOwner looping = StartLaneOwner(device->Name(), "loop");
    LaneOwner posting = StartLaneOwner(device->Name(), "post");
    ASSERT_GE(looping.handle, 0);
    ASSERT_GE(posting.handle, 0);

    test::LaneClient lane;
    ASSERT_TRUE(lane.IsOpen()) << lane.Error();
    ASSERT_GE(lane.Claim(), 0);
    const int32_t handle = lane.Connect(device->Name());
    ASSERT_GE(handle, 0);
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    const int32_t shared = SharedConnect(raw, device->Name());
    ASSERT_GE(shared, 0);

    std::mt19937 random(5);
    for (int round = 0; round < 12; ++round) {
        platform::Sleep(static_cast<uint32_t>(random() % 20));
        test::Hold(*looping.process, true);
        // While it stays stopped, whatever it holds: calls in another lane and through the call
        // block are answered, and a frame reaches the other lane's ring.
        EXPECT_EQ(WriteStatusOf(lane, handle), kDone) << "round " << round;
        EXPECT_EQ(WriteStatusOf(raw, shared), kDone) << "round " << round;
        const std::string frame = Frame(0x22, static_cast<unsigned char>(round));
        ASSERT_TRUE(device->Send(frame));
        EXPECT_EQ(lane.TakeFrames(1, kLongMs), std::vector<std::string>{frame})
            << "round " << round;
        test::Hold(*looping.process, false);
    }
    // The stopped lane went on afterwards: its owner still calls.
    EXPECT_FALSE(looping.process->Wait(0, nullptr));
}

// A lane owner that dies leaves its handle and its lane behind: a Connect that finds no free
// handle frees the handles of dead owners first, and the dead owner's lane can be claimed
// again, the handle it was bound to disconnected by the Connect posted in it.
TEST_F(Lanes, AKilledLaneOwnersHandleIsFreedAndItsLaneCanBeClaimedAgain) {
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    std::vector<int32_t> handles;

    LaneOwner first = StartLaneOwner(device->Name(), "loop");
    ASSERT_GE(first.handle, 0);
    for (int i = 0; i < kMaxClients - 1; ++i) {
        handles.push_back(SharedConnect(raw, device->Name()));
        ASSERT_GE(handles.back(), 0);
    }
    ASSERT_EQ(SharedConnect(raw, device->Name()), -1) << "all handles should be taken";
    ASSERT_TRUE(test::KillAndWait(*first.process));
    // The eighth Connect of the others succeeds: the dead owner's handle was freed for it.
    handles.push_back(SharedConnect(raw, device->Name()));
    EXPECT_EQ(handles.back(), first.handle);

    // Again, with the dead owner's lane claimed by the next lane client.
    DisconnectArgs disconnect{};
    disconnect.clientHandle = handles.back();
    ASSERT_EQ(raw.Call(Id(FunctionId::Disconnect), &disconnect, sizeof disconnect, kLongMs).status,
              kDone);
    handles.pop_back();
    LaneOwner second = StartLaneOwner(device->Name(), "loop");
    ASSERT_GE(second.handle, 0);
    ASSERT_TRUE(test::KillAndWait(*second.process));
    test::LaneClient lane;
    ASSERT_TRUE(lane.IsOpen()) << lane.Error();
    EXPECT_EQ(lane.Claim(), second.lane);
    const int32_t handle = lane.Connect(device->Name());
    EXPECT_EQ(handle, second.handle);
    const std::string frame = Frame(0x0D, 0x5C);
    ASSERT_TRUE(device->Send(frame));
    EXPECT_EQ(lane.TakeFrames(1, kLongMs), std::vector<std::string>{frame});
    EXPECT_EQ(WriteStatusOf(lane, handle), kDone);

    // Without any Connect: a server kept awake by the calls of others finds a dead owner on its
    // own, within about a second.
    disconnect.clientHandle = handle;
    ASSERT_EQ(lane.Call(Id(FunctionId::Disconnect), &disconnect, sizeof disconnect, kLongMs).status,
              kDone);
    LaneOwner third = StartLaneOwner(device->Name(), "loop");
    ASSERT_GE(third.handle, 0);
    ASSERT_TRUE(test::KillAndWait(*third.process));
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    bool freed = false;
    while (!freed && platform::SteadyClock::now() - start < std::chrono::milliseconds(kLongMs)) {
        EXPECT_EQ(WriteStatusOf(raw, handles.front()), kDone);
        quorvel_statistics_snapshot snapshot{};
        snapshot.size = sizeof snapshot;
        ASSERT_EQ(quorvel_statistics(&snapshot), QUORVEL_OK);
        freed = snapshot.clients[third.handle].connected == 0;
        platform::Sleep(10);
    }
    EXPECT_TRUE(freed);
}

// Clients that write anything into their own lanes, at any time: one its ring words, its slots
// and its state word; another its call area while its calls are served, with any function id.
// The server stays up, and another lane's client and the call block's get every frame and
// answer. (Functions that wait in the server by design, for as long as they are asked to, are
// left out: Write, WriteBlock, Probe, and Read with a time-out.)
TEST_F(Lanes, HostileWritesIntoALaneHarmOnlyThatLane) {
    test::LaneClient ringWriter;
    test::LaneClient callWriter;
    test::LaneClient honest;
    ASSERT_TRUE(ringWriter.IsOpen()) << ringWriter.Error();
    ASSERT_GE(ringWriter.Claim(), 0);
    ASSERT_GE(callWriter.Claim(ringWriter.LaneNumber() + 1), 0);
    ASSERT_GE(honest.Claim(callWriter.LaneNumber() + 1), 0);
    ASSERT_GE(ringWriter.Connect(device->Name()), 0);
    const int32_t handle = honest.Connect(device->Name());
    ASSERT_GE(handle, 0);
    test::CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    const int32_t shared = SharedConnect(raw, device->Name());
    ASSERT_GE(shared, 0);

    std::atomic<bool> stop{false};
    uint64_t ringWrites = 0;
    uint64_t calls = 0;
    std::thread writer([&] {
        std::mt19937 random(11);
        auto word = [&] { return static_cast<uint32_t>(random()); };
        const uint32_t states[] = {0, 1, 2, 3, 7, 0xFFFFFFFF};
        const uint32_t functions[] = {0, 1, 2, 4, 7, 8, 9, 10, 11, 12, 0xFFFFFFFF};
        lib::Lane& ring = ringWriter.Lane();
        lib::Lane& call = callWriter.Lane();
        int32_t callHandle = -1;
        while (!stop) {
            for (int i = 0; i < 16; ++i, ++ringWrites) {
                lib::LaneWord(ring.ring.tail).store(random() % 2 ? word() : ring.ring.head + 1);
                lib::LaneWord(ring.ring.needRoom).store(word() % 3);
                lib::LaneWord(ring.ring.sleepers).store(word());
                lib::RingSlot& slot = ring.slots[random() % lib::kRingSlots];
                lib::LaneWord(slot.state).store(states[random() % std::size(states)]);
                lib::LaneWord(slot.length).store(word());
                lib::LaneWord(ring.control.functionId).store(Id(FunctionId::WriteStatus));
                lib::LaneWord(ring.control.state).store(states[random() % std::size(states)]);
                ringWriter.RingDoorbell();
            }

            // A call of any function, with the lane's handle or any other, its area rewritten
            // until it is answered; bytes 4 to 7 (Read's time-out) stay 0.
            if (callHandle < 0) callHandle = callWriter.Connect(device->Name());
            std::memset(call.callArea, 0, 64);
            const int32_t named = random() % 2 ? callHandle : static_cast<int32_t>(word());
            std::memcpy(call.callArea, &named, sizeof named);
            const uint32_t function = functions[random() % std::size(functions)];
            if (function == Id(FunctionId::Connect)) callHandle = -1;  // unbound by it
            callWriter.Post(function, nullptr, 0);
            ++calls;
            const platform::SteadyClock::time_point posted = platform::SteadyClock::now();
            while (lib::LaneWord(call.control.state).load() != kAnswered &&
                   platform::SteadyClock::now() - posted < std::chrono::milliseconds(kLongMs)) {
                const size_t at = 8 + random() % (lib::kLaneArgumentSize - 8);
                call.callArea[at] = static_cast<unsigned char>(word());
            }
            lib::LaneWord(call.control.state).store(kIdle);
            std::this_thread::yield();
        }
    });

    std::vector<std::string> sent;
    std::vector<std::string> taken;
    // For a second at least: thousands of garbage words and calls meanwhile.
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    for (int round = 0;
         round < 50 || platform::SteadyClock::now() - start < std::chrono::seconds(1); ++round) {
        const std::string frame = Frame(round % 2 ? 0x21 : 0x39, static_cast<unsigned char>(round));
        sent.push_back(frame);
        ASSERT_TRUE(device->Send(frame));
        for (const std::string& got : honest.TakeFrames(1, kLongMs)) taken.push_back(got);
        EXPECT_EQ(WriteStatusOf(honest, handle), kDone);
        EXPECT_EQ(WriteStatusOf(raw, shared), kDone);
    }
    stop = true;
    writer.join();
    std::printf("%zu frames while a ring was rewritten %llu times and %llu garbage calls made\n",
                sent.size(), static_cast<unsigned long long>(ringWrites),
                static_cast<unsigned long long>(calls));
    EXPECT_EQ(taken, sent);
    EXPECT_FALSE(server->Wait(0, nullptr)) << test::Text(*server);
}

// A lanes block that another process holds under the next generation's name (a client of an
// earlier server, or a squatter) is left alone: the next server takes a generation of its own.
TEST_F(Lanes, ALanesBlockHeldUnderTheNextGenerationIsSkipped) {
    const std::optional<uint32_t> generation = client::CurrentGeneration(lib::kServerName);
    ASSERT_TRUE(generation);
    const std::string next =
        lib::GenerationName(std::string(lib::kServerName) + lib::kLanesSuffix, *generation + 1);
    bool existed = true;
    platform::UniqueHandle squatted(
        platform::CreateMappingObject(next.c_str(), sizeof(lib::LanesBlock), &existed));
    ASSERT_TRUE(squatted);
    ASSERT_FALSE(existed);

    ASSERT_TRUE(KillServer());
    ASSERT_TRUE(test::CallBlockLetGo());
    server = test::StartServer();
    ASSERT_TRUE(server);
    EXPECT_NE(test::PublishedName(lib::kLanesSuffix), next);
    test::LaneClient lane;
    ASSERT_TRUE(lane.IsOpen()) << lane.Error();
    ASSERT_GE(lane.Claim(), 0);
    ASSERT_GE(lane.Connect(device->Name()), 0);
    const std::string frame = Frame(0x0D, 0x77);
    ASSERT_TRUE(device->Send(frame));
    EXPECT_EQ(lane.TakeFrames(1, kLongMs), std::vector<std::string>{frame});
}

// Bound lanes and a ring reader asleep cost an idle server nothing: no look of its own at the
// owners or the rings wakes it. The first frame then wakes the sleeper at once.
TEST_F(Lanes, AnIdleServerWithBoundLanesStaysAsleep) {
    test::LaneClient lane;
    ASSERT_TRUE(lane.IsOpen()) << lane.Error();
    ASSERT_GE(lane.Claim(), 0);
    ASSERT_GE(lane.Connect(device->Name()), 0);
    std::vector<std::string> taken;
    std::thread sleeper([&] { taken = lane.TakeFrames(1, kLongMs); });
    test::ExpectStaysIdle(*server);
    const std::string frame = Frame(0x39, 0x01);
    ASSERT_TRUE(device->Send(frame));
    sleeper.join();
    EXPECT_EQ(taken, std::vector<std::string>{frame});
}

}  // namespace
