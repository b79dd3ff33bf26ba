// The lanes against the real server, through a raw lane client (tests/support/lane_client.h) as
// an independent client program would use them: calls in a lane, the handle a lane may name,
// frames through the ring, lane clients that stop or die at any point, and hostile writes into
// a lane, which may cost only that lane's client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
#include "wire/lanes.h"

namespace {

using test::kLongMs;

constexpr uint32_t kDone = static_cast<uint32_t>(lib::CallStatus::Done);
constexpr uint32_t kFailed = static_cast<uint32_t>(lib::CallStatus::Failed);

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

}  // namespace
