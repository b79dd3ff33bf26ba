#pragma once
// Helpers of the hostile-input tests: the real server in a process of its own, what it prints,
// and raw calls through the call block.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "functions/args.h"
#include "tests/support/call_client.h"
#include "tests/support/process.h"

namespace hostile {

// Generous bound for anything a test waits for: a slow, shared machine must never fail a test.
constexpr uint32_t kLongMs = 30000;

inline const std::string kRunning = "Server is running. Press 'q' to shut down...\n";
inline const std::string kOpenFailed = "Failed to open COM port.\n";

// What a process printed so far, with the line ends of a Windows text stream ("\r\n") as "\n".
std::string Text(test::ChildProcess& process);
// How often `text` occurs in `output`.
size_t Count(const std::string& output, const std::string& text);
// Waits until the process has printed `text` at least `times` times; false after kLongMs.
bool WaitForCount(test::ChildProcess& process, const std::string& text, size_t times);

// Starts quorvel-server and waits until it says that it runs; null (and a failed test) when it
// does not.
std::unique_ptr<test::ChildProcess> StartServer();
// Ends the server with the key q; expects exit status 0 and no error line.
void QuitServer(test::ChildProcess& server);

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
