#pragma once
// Helpers of the end-to-end tests: the real server in a process of its own, started and ended
// the way a user does, and what it prints.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace e2e {

// Generous bound for anything a test waits for: a slow, shared machine must never fail a test.
constexpr uint32_t kLongMs = 30000;

// What a process printed so far, with the line ends of a Windows text stream ("\r\n") as "\n".
std::string Text(test::ChildProcess& process);

// Waits until the process has printed `text` (line ends as "\n"); false after `milliseconds`.
bool WaitForText(test::ChildProcess& process, const std::string& text,
                 uint32_t milliseconds = kLongMs);

// How often `text` occurs in what the process printed.
size_t Count(test::ChildProcess& process, const std::string& text);

// Starts quorvel-server and waits until it says that it runs; null (and a failed test) when it
// does not.
std::unique_ptr<test::ChildProcess> StartServer();

// Ends the server with the key q on its standard input; expects exit status 0 and no error line.
void QuitServer(test::ChildProcess& server);

// A test with a freshly started server, ended with q after the test.
class ServerTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<test::ChildProcess> server;
};

}  // namespace e2e
