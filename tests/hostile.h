#pragma once
// Helpers of the hostile-input tests: raw Connect calls through the call block and what the
// server prints when it refuses them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/call_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "wire/args.h"

namespace hostile {

inline const std::string kOpenFailed = "Failed to open COM port.\n";

// The outcome of one Connect call made through the call block.
struct ConnectOutcome {
    bool returned = false;
    uint32_t status = 0;
    ConnectArgs args{};
};
// Connect with the 64 bytes of `portName` exactly as given (no NUL added); clientHandle is
// preset to `kUntouchedHandle` so that a write to it shows.
inline constexpr int32_t kUntouchedHandle = 0x5A5A5A5A;
ConnectOutcome Connect(test::CallClient& client, const char (&portName)[kPortNameSize],
                       int32_t baudRate = 9600);
// Connect with a NUL-terminated name (at most 63 characters).
ConnectOutcome Connect(test::CallClient& client, const std::string& name, int32_t baudRate = 9600);

// A port name refused by the server: its Connect must end with status 2 and connected 0,
// leave clientHandle alone, and the server prints the connect line and "Failed to open COM port."
// `failuresBefore` is how many refusals the server printed before this one.
testing::AssertionResult IsRefused(test::ChildProcess& server, const ConnectOutcome& outcome,
                                   size_t failuresBefore);

}  // namespace hostile
