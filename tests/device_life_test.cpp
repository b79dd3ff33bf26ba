// The life of a port's device with clients attached: the device goes away (unplugged, the other
// end of its pseudo-terminal closed) and returns under the same name. Raw clients of the call
// block and of a lane watch what the server tells them: the notice words, PortState, the
// refused writes, the console and the statistics; and after the return the same handles
// receive and send again, without connecting anew.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "client/quorvel.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/device_life.h"
#include "tests/support/call_client.h"
#include "tests/support/device_pair.h"
#include "tests/support/frames_view.h"
#include "tests/support/lane_client.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/args.h"
#include "wire/call_block.h"
#include "wire/frames_block.h"
#include "wire/lanes.h"
#include "wire/reasons.h"
#include "wire/statistics.h"

namespace {

using namespace device_life;
using test::Text;
using test::WaitForText;

using DeviceLife = test::ServerTest;

uint32_t NoticeWord(const test::FramesView& view, int32_t handle) {
    return lib::SharedWord(view.Block()->notices[handle]).load();
}

uint32_t RingNotices(const test::LaneClient& lane) {
    return lib::LaneWord(lane.Lane().ring.notices).load();
}

// The statistics record of the port entry that `handle` is connected to.
quorvel_port_statistics PortRecord(int32_t handle) {
    quorvel_statistics_snapshot snapshot{};
    snapshot.size = sizeof snapshot;
    EXPECT_EQ(quorvel_statistics(&snapshot), QUORVEL_OK);
    const int32_t port = snapshot.clients[handle].port;
    EXPECT_GE(port, 0);
    return port >= 0 ? snapshot.ports[port] : quorvel_port_statistics{};
}

TEST_F(DeviceLife, HandlesHearOfTheLossAndTheReturnAndGoOnWithTheReturnedDevice) {
    auto device = test::DevicePair::CreatePluggable();
    ASSERT_TRUE(device);
    const std::string name = device->Name();
    test::CallClient shared;
    ASSERT_TRUE(shared.IsOpen()) << shared.Error();
    test::LaneClient lane;
    ASSERT_TRUE(lane.IsOpen()) << lane.Error();
    ASSERT_GE(lane.Claim(), 0);
    test::FramesView view;
    ASSERT_TRUE(view.IsOpen());

    const int32_t a = Connect(shared, name, 9600);  // the shared block's
    const int32_t b = lane.Connect(name, 9600);     // the lane's
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string before = "\x03\x0D\x01";
    ASSERT_TRUE(device->Send(before));
    EXPECT_EQ(ReadFrame(shared, a, kLongTimeout), before);
    EXPECT_EQ(lane.TakeFrames(1, kLongMs), std::vector<std::string>{before});

    const PortStateArgs first = StateOf(shared, a);
    EXPECT_EQ(first.done, 1);
    EXPECT_EQ(first.device, static_cast<uint32_t>(DeviceState::Present));
    EXPECT_EQ(first.baudRate, 9600);
    EXPECT_EQ(first.losses, 0u);
    EXPECT_STREQ(first.reason, "");
    EXPECT_EQ(NoticeWord(view, a), first.notices);
    const PortStateArgs laneFirst = StateOf(lane, b);
    EXPECT_EQ(RingNotices(lane), laneFirst.notices);
    const uint32_t sequence = view.Sequence(a);

    // The device goes.
    platform::ResetEvent(lane.FramesEvent());
    ASSERT_TRUE(device->Unplug());
    EXPECT_TRUE(WaitForText(*server, "Device " + name + " gone, waiting for it to return.\n"))
        << Text(*server);
    EXPECT_EQ(platform::WaitForOne(lane.FramesEvent(), kLongMs), platform::kWaitSignalled);
    EXPECT_EQ(NoticeWord(view, a), first.notices + 1);
    EXPECT_NE(view.Sequence(a), sequence);
    EXPECT_EQ(RingNotices(lane), laneFirst.notices + 1);

    const PortStateArgs gone = StateOf(shared, a);
    EXPECT_EQ(gone.done, 1);
    EXPECT_EQ(gone.device, static_cast<uint32_t>(DeviceState::Gone));
    EXPECT_EQ(gone.baudRate, 9600);
    EXPECT_EQ(gone.notices, first.notices + 1);
    EXPECT_EQ(gone.losses, 1u);
    EXPECT_EQ(std::string(gone.reason).rfind("read failed: ", 0), 0u) << gone.reason;
    EXPECT_GT(std::strlen(gone.reason), std::strlen("read failed: "));
    const PortStateArgs laneGone = StateOf(lane, b);
    EXPECT_EQ(laneGone.device, static_cast<uint32_t>(DeviceState::Gone));
    EXPECT_EQ(laneGone.losses, 1u);
    EXPECT_EQ(PortRecord(a).open, lib::kPortWaiting);

    // Meanwhile nothing waits: writes are refused or fail at once, a read and a probe answer
    // nothing at once, whatever their time-outs.
    const WriteStartArgs refused = StartWrite(shared, a, "\xA1");
    EXPECT_EQ(refused.started, 0);
    EXPECT_EQ(refused.state, static_cast<uint8_t>(WriteState::DeviceGone));
    WriteStatusArgs status{};
    status.clientHandle = a;
    EXPECT_EQ(Ask(shared, FunctionId::WriteStatus, status).state,
              static_cast<uint8_t>(WriteState::DeviceGone));
    EXPECT_EQ(Write(lane, b, "\xA2", kPromptMs), 0);
    EXPECT_EQ(ReadFrame(shared, a, kLongTimeout, kPromptMs), "");
    ProbeArgs probe{};
    probe.clientHandle = a;
    probe.timeout = kLongTimeout;
    EXPECT_EQ(Ask(shared, FunctionId::Probe, probe, kPromptMs).answered, 0);
    // Another client cannot connect while the device is away; the port goes on waiting.
    test::CallClient third;
    EXPECT_EQ(Connect(third, name, 9600), -1);
    EXPECT_TRUE(WaitForText(*server, "Failed to open COM port.\n")) << Text(*server);
    EXPECT_EQ(StateOf(shared, a).device, static_cast<uint32_t>(DeviceState::Gone));

    // The device returns under its name: the port opens it at its rate by itself.
    platform::ResetEvent(lane.FramesEvent());
    ASSERT_TRUE(device->Plug());
    EXPECT_TRUE(WaitForText(*server, "Device " + name + " back at 9600 bps.\n")) << Text(*server);
    EXPECT_EQ(platform::WaitForOne(lane.FramesEvent(), kLongMs), platform::kWaitSignalled);
    EXPECT_EQ(NoticeWord(view, a), first.notices + 2);
    EXPECT_EQ(RingNotices(lane), laneFirst.notices + 2);
    const PortStateArgs back = StateOf(shared, a);
    EXPECT_EQ(back.device, static_cast<uint32_t>(DeviceState::Present));
    EXPECT_EQ(back.baudRate, 9600);
    EXPECT_EQ(back.notices, first.notices + 2);
    EXPECT_EQ(back.losses, 1u);
    EXPECT_STREQ(back.reason, "");
    const quorvel_port_statistics record = PortRecord(a);
    EXPECT_EQ(record.open, 1u);
    EXPECT_GE(record.failed_reads, 1u);

    // The same handles receive from the returned device and write to it.
    const std::string after = "\x04\x22\x02\x03";
    ASSERT_TRUE(device->Send(after));
    EXPECT_EQ(ReadFrame(shared, a, kLongTimeout), after);
    EXPECT_EQ(lane.TakeFrames(1, kLongMs), std::vector<std::string>{after});
    const WriteStartArgs started = StartWrite(shared, a, "\xC3\xD4");
    EXPECT_EQ(started.started, 1);
    EXPECT_EQ(device->Receive(2, kLongMs), "\xC3\xD4");
    EXPECT_EQ(Write(lane, b, "\xE5", kLongMs), 1);
    EXPECT_EQ(device->Receive(1, kLongMs), "\xE5");

    EXPECT_EQ(Disconnect(shared, a), 1);
    // PortState answers done 0 for a handle that is not connected, and the call does not fail.
    EXPECT_EQ(StateOf(shared, a).done, 0);
    EXPECT_EQ(Disconnect(lane, b), 1);
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + name + ".\n")) << Text(*server);
}

// Only Connect and Read, as any client makes them: the handle that was attached when the device
// went receives from the device that returns under the name, without connecting anew.
TEST_F(DeviceLife, AnAttachedHandleReceivesFromTheReturnedDevice) {
    auto device = test::DevicePair::CreatePluggable();
    ASSERT_TRUE(device);
    test::CallClient shared;
    ASSERT_TRUE(shared.IsOpen()) << shared.Error();
    const int32_t a = Connect(shared, device->Name(), 9600);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(device->Unplug());
    EXPECT_EQ(ReadFrame(shared, a, 0.5f), "");
    ASSERT_TRUE(device->Plug());
    const std::string frame = "\x03\x44\x55";
    ASSERT_TRUE(device->Send(frame));
    // Until the port has opened the device again a read finds nothing (at once, or after its
    // time-out); then the frame comes.
    std::string received;
    const uint64_t start = platform::MonotonicMicroseconds();
    while (received.empty() && platform::MonotonicMicroseconds() - start < kLongMs * 1000ull) {
        received = ReadFrame(shared, a, 0.5f);
        if (received.empty()) platform::Sleep(20);
    }
    EXPECT_EQ(received, frame);
}

TEST_F(DeviceLife, TheLastClientOfAWaitingPortFreesItsEntry) {
    auto device = test::DevicePair::CreatePluggable();
    ASSERT_TRUE(device);
    const std::string name = device->Name();
    test::CallClient shared;
    ASSERT_TRUE(shared.IsOpen()) << shared.Error();
    const int32_t a = Connect(shared, name, 19200);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(device->Unplug());
    EXPECT_TRUE(WaitForText(*server, "Device " + name + " gone, waiting for it to return.\n"))
        << Text(*server);
    EXPECT_EQ(Disconnect(shared, a), 1);
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + name + ".\n")) << Text(*server);
    // Nothing waits for the device any more: it comes back to nobody, and opens for the next
    // connect as a fresh port.
    ASSERT_TRUE(device->Plug());
    const int32_t again = Connect(shared, name, 9600);
    ASSERT_GE(again, 0);
    EXPECT_EQ(test::Count(*server, "back at"), 0u) << Text(*server);
    const PortStateArgs state = StateOf(shared, again);
    EXPECT_EQ(state.device, static_cast<uint32_t>(DeviceState::Present));
    EXPECT_EQ(state.baudRate, 9600);
    EXPECT_EQ(state.losses, 0u);
    EXPECT_EQ(PortRecord(again).failed_reads, 0u);
    EXPECT_EQ(Disconnect(shared, again), 1);
}

TEST_F(DeviceLife, RateChangesAreNoticesToTheOtherHandlesAndAProbesToAll) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string name = device->Name();
    test::CallClient shared;
    ASSERT_TRUE(shared.IsOpen()) << shared.Error();
    test::FramesView view;
    ASSERT_TRUE(view.IsOpen());
    const int32_t a = Connect(shared, name, 9600);
    const int32_t b = Connect(shared, name, 9600);  // the same rate: no change
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const uint32_t noticesA = StateOf(shared, a).notices;
    const uint32_t noticesB = StateOf(shared, b).notices;

    const int32_t c = Connect(shared, name, 115200);
    ASSERT_GE(c, 0);
    EXPECT_EQ(StateOf(shared, a).notices, noticesA + 1);
    EXPECT_EQ(StateOf(shared, b).notices, noticesB + 1);
    EXPECT_EQ(NoticeWord(view, a), noticesA + 1);
    const PortStateArgs third = StateOf(shared, c);
    EXPECT_EQ(third.baudRate, 115200);

    // A probe that the device answers leaves the port at 19200: every handle hears of it, the
    // prober's too.
    std::thread answerer([&] {
        if (device->Receive(1, kLongMs) == "\x01") device->Send("\x3F");
    });
    ProbeArgs probe{};
    probe.clientHandle = a;
    probe.timeout = 10.0f;
    EXPECT_EQ(Ask(shared, FunctionId::Probe, probe).answered, 1);
    answerer.join();
    EXPECT_EQ(StateOf(shared, a).notices, noticesA + 2);
    EXPECT_EQ(StateOf(shared, b).notices, noticesB + 2);
    const PortStateArgs probed = StateOf(shared, c);
    EXPECT_EQ(probed.notices, third.notices + 1);
    EXPECT_EQ(probed.baudRate, 19200);
    EXPECT_EQ(probed.device, static_cast<uint32_t>(DeviceState::Present));

    for (int32_t handle : {a, b, c}) {
        EXPECT_EQ(Disconnect(shared, handle), 1);
    }
}

}  // namespace
