#pragma once
// A test with a freshly started server of its own, ended with q after the test (killed when it
// does not end). For tests that link the client library.

#include <gtest/gtest.h>

#include <memory>

#include "client/quorvel.h"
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

}  // namespace test
