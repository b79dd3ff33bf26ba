#pragma once
// A client of the library in a child process of the test executable, driven line by line, so
// that a call that never returns fails the test instead of hanging it. The child reads commands
// from its standard input, one a line, "TAG COMMAND ARGUMENTS", and answers each with a line
// "TAG REPLY"; "quit" is answered "bye" and ends it. Which commands there are is the child's.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace test {

// The child's side: prints "open OPENED" (the outcome of opening its way to the server), then
// answers each command line with `execute(command, arguments)` until "quit" or the end of input.
void AnswerScript(int opened,
                  const std::function<std::string(const std::string&, std::istream&)>& execute);

// The test's side of such a child.
class ScriptedClient {
  public:
    // Starts this executable in child mode `mode` and waits until the child has opened its way
    // to the server; null (and a failed test) when it does not.
    static std::unique_ptr<ScriptedClient> Start(const std::string& mode);

    // Sends a command without waiting for its reply; returns the tag to await it with.
    std::string Post(const std::string& command);
    // The reply to the command of `tag`; empty (and a failed test) when none came in time.
    std::string Await(const std::string& tag, uint32_t milliseconds = kLongMs);
    std::string Ask(const std::string& command) { return Await(Post(command)); }
    // Ends the child with "quit" and expects it to end normally.
    void Quit();

    ChildProcess& Process() { return *process; }

  private:
    explicit ScriptedClient(std::unique_ptr<ChildProcess> started) : process(std::move(started)) {}

    std::unique_ptr<ChildProcess> process;
    int sent = 0;
};

}  // namespace test
