#pragma once
// A test with a freshly started server of its own, ended with q after the test (killed when it
// does not end), and one that also has a test device and may kill the server. For tests that link
// the client library.

#include <gtest/gtest.h>

#include <memory>

#include "client/quorvel.h"
#include "tests/support/device_pair.h"
#include "tests/support/server_process.h"

namespace test {

class ServerTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
        server = StartServer();
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        if (server) QuitServer(*server);
    }

    std::unique_ptr<ChildProcess> server;
};

// A ServerTest with a test device, for the tests that kill the server and start the next one
// themselves: KillServer leaves `server` empty, so that the end of the test quits only a server
// that runs.
class ServerDeviceTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) return;
        device = DevicePair::Create();
        ASSERT_TRUE(device);
    }

    // Kills the server outright (kill -9, TerminateProcess) and waits for its end; false when it
    // has not ended within kLongMs.
    bool KillServer() {
        if (!KillAndWait(*server)) return false;
        server.reset();
        return true;
    }

    std::unique_ptr<DevicePair> device;
};

}  // namespace test
