#pragma once
// Helpers of the fault tests: clients of the library in child processes (this executable in its
// "faults_client" mode), driven line by line, so that a call that never returns fails the test
// instead of hanging it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace faults {

// The bytes as pairs of hex digits, "030D41".
std::string Hex(const std::string& bytes);

// A client of the library in a child process. It reads commands from its standard input, one
// a line, "TAG COMMAND ARGUMENTS", and answers each with a line "TAG REPLY":
//   connect NAME RATE  -> ok HANDLE | error CODE
//   disconnect H       -> ok | error CODE
//   write H HEX        -> ok | error CODE
//   read H SECONDS     -> frame HEX | none | error CODE
//   probe H SECONDS    -> answered | silent | error CODE
//   quit               -> bye (and the process ends)
// CODE is the quorvel_error number.
class ScriptedClient {
  public:
    // Starts the child and waits until it has found the server; null (and a failed test) when
    // it does not.
    static std::unique_ptr<ScriptedClient> Start();

    // Sends a command without waiting for its reply; returns the tag to await it with.
    std::string Post(const std::string& command);
    // The reply to the command of `tag`; empty (and a failed test) when none came in time.
    std::string Await(const std::string& tag, uint32_t milliseconds = test::kLongMs);
    std::string Ask(const std::string& command) { return Await(Post(command)); }
    // Ends the child with "quit" and expects it to end normally.
    void Quit();

    test::ChildProcess& Process() { return *process; }

  private:
    explicit ScriptedClient(std::unique_ptr<test::ChildProcess> started)
        : process(std::move(started)) {}

    std::unique_ptr<test::ChildProcess> process;
    int sent = 0;
};

// The reply that reports `error` (a quorvel_error).
std::string ErrorReply(int error);

}  // namespace faults
