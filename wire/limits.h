#pragma once
// The limits that the server and its clients share: how many ports and client handles a server
// has, how long a port name, a frame, a write and a block may be, and how many frames wait for a
// client. The argument blocks (args.h) and the shared layouts are sized from them. The client
// library's public header gives its callers the ones they need as QUORVEL_MAX_* (the library
// checks them against these when it is compiled); the Python package mirrors them (its tests
// check the mirror against this file).

#include <cstdint>

// Port entries of the server: at most this many ports are open at once.
inline constexpr int32_t kMaxPorts = 8;
// Client handles, 0 to kMaxClients - 1, shared by all client processes.
inline constexpr int32_t kMaxClients = 8;

// A port name and its NUL: a name has at most kPortNameSize - 1 characters.
inline constexpr uint32_t kPortNameSize = 64;

// The longest frame: byte 0 of a frame is its whole length.
inline constexpr uint32_t kMaxFrameLength = 255;
// A packet area (Read's, a port's receive buffer): room for the longest frame.
inline constexpr uint32_t kMaxPacketSize = 256;
static_assert(kMaxFrameLength < kMaxPacketSize);

// Bytes of one Write, and payload bytes of one WriteBlock.
inline constexpr uint32_t kMaxWriteCount = 256;
inline constexpr uint32_t kMaxBlockLength = 65536;

// Frames of the always-delivered types that wait in one client's queue at most: one more drops
// the oldest of them (of the other types at most one, the newest, waits).
inline constexpr uint32_t kMaxQueuedAlwaysDelivered = 65536;
// The most frames that one ReadMany takes.
inline constexpr uint32_t kMaxReadManyFrames = 65536;
