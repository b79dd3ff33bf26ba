#pragma once
// Helpers of the tests of a device's life (device_life_test.cpp, device_life_linux_test.cpp):
// the calls of the remote functions made through a raw client of the call block or of a lane,
// as a client program would make them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/call_client.h"
#include "tests/support/server_process.h"
#include "wire/args.h"
#include "wire/call_block.h"
#include "wire/reasons.h"

namespace device_life {

using test::kLongMs;

// A bound for the calls that must be answered at once: far below the time-outs they ask for.
inline constexpr uint32_t kPromptMs = 10000;
inline constexpr float kLongTimeout = 30.0f;

// One call of `id` through `channel` (a test::CallClient or a test::LaneClient), which must be
// answered within `waitMs` with status Done; the argument block as the server left it.
template <typename Channel, typename Args>
inline Args Ask(Channel& channel, FunctionId id, Args args, uint32_t waitMs = kLongMs) {
    const test::CallResult result =
        channel.Call(static_cast<uint32_t>(id), &args, sizeof args, waitMs);
    EXPECT_TRUE(result.returned) << "function " << static_cast<uint32_t>(id) << " not answered";
    EXPECT_EQ(result.status, static_cast<uint32_t>(lib::CallStatus::Done));
    return args;
}

template <typename Channel>
int32_t Connect(Channel& channel, const std::string& name, int32_t rate) {
    ConnectArgs args{};
    std::memcpy(args.portName, name.data(), std::min<size_t>(name.size(), kPortNameSize - 1));
    args.baudRate = rate;
    args = Ask(channel, FunctionId::Connect, args);
    return args.connected == 1 ? args.clientHandle : -1;
}

template <typename Channel>
PortStateArgs StateOf(Channel& channel, int32_t handle) {
    PortStateArgs args{};
    args.clientHandle = handle;
    std::memset(args.reason, 'x', sizeof args.reason);  // all of it is written when done
    args = Ask(channel, FunctionId::PortState, args);
    if (args.done == 1) {
        EXPECT_EQ(args.reason[kReasonTextSize - 1], '\0');
    }
    return args;
}

// The frame that a Read waiting up to `seconds` in the server brings, or "" for none; the
// answer must come within `waitMs`.
template <typename Channel>
std::string ReadFrame(Channel& channel, int32_t handle, float seconds, uint32_t waitMs = kLongMs) {
    ReadArgs args{};
    args.clientHandle = handle;
    args.timeout = seconds;
    args = Ask(channel, FunctionId::Read, args, waitMs);
    if (args.received != 1) return "";
    return std::string(reinterpret_cast<const char*>(args.packet),
                       static_cast<size_t>(args.length));
}

template <typename Channel>
WriteStartArgs StartWrite(Channel& channel, int32_t handle, const std::string& bytes) {
    WriteStartArgs args{};
    args.clientHandle = handle;
    std::memcpy(args.data, bytes.data(), bytes.size());
    args.count = static_cast<uint32_t>(bytes.size());
    return Ask(channel, FunctionId::WriteStart, args);
}

template <typename Channel>
uint8_t Write(Channel& channel, int32_t handle, const std::string& bytes, uint32_t waitMs) {
    WriteArgs args{};
    args.clientHandle = handle;
    std::memcpy(args.data, bytes.data(), bytes.size());
    args.count = static_cast<uint32_t>(bytes.size());
    return Ask(channel, FunctionId::Write, args, waitMs).done;
}

template <typename Channel>
uint8_t Disconnect(Channel& channel, int32_t handle) {
    DisconnectArgs args{};
    args.clientHandle = handle;
    return Ask(channel, FunctionId::Disconnect, args).done;
}

}  // namespace device_life
