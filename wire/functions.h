#pragma once
// The remote functions: the id a client writes into the call block (call_block.h) to choose one,
// and the names under which the statistics count their calls. Their argument blocks are in
// args.h. The Python package mirrors the names (its tests check the mirror against this file).

#include <cstdint>

enum class FunctionId : uint32_t {
    Connect = 1,
    Disconnect = 2,
    Write = 3,
    Read = 4,
    WriteBlock = 5,
    Probe = 6,
    ReadMany = 7,
    WriteStart = 8,
    WriteBlockStart = 9,
    WriteStatus = 10,
    Generation = 11,
    ConnectWhy = 12,
    PortState = 13,
    ConnectWith = 14,
};

// Ids 1 to kFunctionCount are functions; a call with any other id ends with status 3.
inline constexpr uint32_t kFunctionCount = 14;
static_assert(static_cast<uint32_t>(FunctionId::ConnectWith) == kFunctionCount);
// Every id lies below this: the server's function table has one entry for each id up to it.
inline constexpr uint32_t kFunctionIdLimit = kFunctionCount + 1;

// The functions' names, by id - 1, as `quorvel status` and the Python package show the calls.
inline constexpr const char* kFunctionNames[kFunctionCount] = {
    "connect",           "disconnect",   "write",      "read",
    "write_block",       "probe",        "read_many",  "write_start",
    "write_block_start", "write_status", "generation", "connect_why",
    "port_state",        "connect_with",
};

// The name of function `id`; null for an id of no function.
constexpr const char* FunctionName(uint32_t id) {
    return id >= 1 && id <= kFunctionCount ? kFunctionNames[id - 1] : nullptr;
}
