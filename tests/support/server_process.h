#pragma once
// The real server in a process of its own, started and ended the way a user does, and what it
// and other child processes print.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "tests/support/process.h"

namespace test {

// Generous bound for anything a test waits for: a slow, shared machine must never fail a test.
constexpr uint32_t kLongMs = 30000;

// The line the server prints once it serves calls.
inline const std::string kRunning = "Server is running. Press 'q' to shut down...\n";

// What a process printed so far, with the line ends of a Windows text stream ("\r\n") as "\n".
std::string Text(ChildProcess& process);

// How often `text` occurs in `output`, or in what the process printed.
size_t Count(const std::string& output, const std::string& text);
size_t Count(ChildProcess& process, const std::string& text);

// Waits until the process has printed `text` at least `times` times (line ends as "\n"); false
// after `milliseconds`.
bool WaitForCount(ChildProcess& process, const std::string& text, size_t times,
                  uint32_t milliseconds = kLongMs);
// Waits until the process has printed `text` (line ends as "\n"); false after `milliseconds`.
bool WaitForText(ChildProcess& process, const std::string& text, uint32_t milliseconds = kLongMs);

// Starts quorvel-server (with `args`) and waits until it says that it runs; null (and a failed
// test) when it does not.
std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& args = {});

// `lines` as the server prints them with journal priorities: each line begins with "<N>".
std::string WithPriority(int priority, const std::string& lines);

// Kills the process outright (kill -9, TerminateProcess) and waits for its end; false when it has
// not ended within kLongMs.
bool KillAndWait(ChildProcess& process);

// The name under which the running server published its mapping `suffix` (kFramesSuffix,
// kStatisticsSuffix): that of its generation (wire/generation.h).
std::string PublishedName(const std::string& suffix);

// Waits until no process holds the server's call block any more; false after `milliseconds`. An
// idle client lets go of a killed server's block by itself; until then no new server can start.
bool CallBlockLetGo(uint32_t milliseconds = kLongMs);

// Ends the server with `key` on its standard input; expects exit status 0 and no error line. A
// server that does not end is killed (and the test fails).
void QuitServer(ChildProcess& server, const std::string& key = "q");

// Watches the process for three seconds and expects it to use less than a tenth of that time on
// the processor: a loop that never waits burns a whole core; an idle server wakes ten times a
// second.
void ExpectStaysIdle(ChildProcess& process);

// What the library and the programs say when no server of this user runs (and no other user's
// server either), and the line of `quorvel` then.
inline std::string NoServerText() {
    return std::string("no Quorvel server is running for this user; start one with ") +
           platform::ServerStartCommands();
}
inline std::string NoServerLine() {
    return "quorvel: " + NoServerText() + "\n";
}

// How a run of the command-line client ended: exit status and what it printed.
struct Outcome {
    int status = -1;
    std::string output;
};
// Runs the program `name` of the build (quorvel, quorvel-server, ...) with `args`, its standard
// input closed, to its end (a failed test when it does not end in time).
Outcome RunProgram(const std::string& name, const std::vector<std::string>& args);
// The same for quorvel.
inline Outcome RunQuorvel(const std::vector<std::string>& args) {
    return RunProgram("quorvel", args);
}

}  // namespace test
