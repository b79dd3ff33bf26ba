// The Linux server without a console: SIGTERM, SIGINT and SIGHUP end it exactly as the quit key
// does, and standard input that is not a terminal, or that has ended, leaves it serving.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/call_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "wire/call_block.h"

namespace {

using test::kLongMs;
using test::Text;

constexpr uint32_t kUnregisteredId = 0x7FFF;  // never a remote function's id

bool Served(test::CallClient& client) {
    const test::CallResult result = client.Call(kUnregisteredId, nullptr, 0, kLongMs);
    return result.returned && result.status == 3u;
}

TEST(HostLinux, StopSignalsEndTheServerAsTheQuitKeyDoes) {
    const std::string runningName = std::string(lib::kServerName) + lib::kServerRunningSuffix;
    std::string quitOutput;
    for (const int signalNumber : {0, SIGTERM, SIGINT, SIGHUP}) {  // 0: the key q
        SCOPED_TRACE(signalNumber == 0 ? std::string("q") : strsignal(signalNumber));
        auto server = test::StartServer();
        ASSERT_TRUE(server);
        // Held open as a client holds it between calls: once the server has stopped, the event
        // must say so by itself (a killed server would leave it signalled).
        platform::Handle running = platform::OpenEventObject(runningName.c_str());
        ASSERT_NE(running, nullptr);
        {
            test::CallClient client;
            ASSERT_TRUE(client.IsOpen()) << client.Error();
            EXPECT_TRUE(Served(client));
        }
        if (signalNumber == 0) {
            server->WriteInput("q");
        } else {
            test::SendSignal(*server, signalNumber);
        }
        int status = -1;
        ASSERT_TRUE(server->Wait(kLongMs, &status)) << Text(*server);
        EXPECT_EQ(status, 0) << Text(*server);
        EXPECT_EQ(platform::WaitForOne(running, 0), platform::kWaitTimeout);
        platform::CloseHandle(running);
        if (signalNumber == 0) {
            quitOutput = Text(*server);
        } else {
            EXPECT_EQ(Text(*server), quitOutput);
        }
    }
}

TEST(HostLinux, ServesOnWithStandardInputEnded) {
    // Standard input is a pipe here (not a terminal): its end means no more keys, nothing else.
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    server->CloseInput();
    platform::Sleep(300);
    {
        test::CallClient client;
        ASSERT_TRUE(client.IsOpen()) << client.Error();
        EXPECT_TRUE(Served(client));
    }
    int status = -1;
    EXPECT_FALSE(server->Wait(1000, &status)) << Text(*server);
    test::SendSignal(*server, SIGTERM);
    ASSERT_TRUE(server->Wait(kLongMs, &status)) << Text(*server);
    EXPECT_EQ(status, 0);
}

// How often the main thread of `pid` has gone to sleep so far.
long SleepsOfMainThread(int pid) {
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status";
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

TEST(HostLinux, IdleServerSleepsUntilAKeyOrSignalComes) {
    // With nothing to do, the main loop sleeps until a key or a request to stop comes, and
    // answers either at once.
    for (const int signalNumber : {0, SIGTERM}) {  // 0: the key q
        SCOPED_TRACE(signalNumber == 0 ? std::string("q") : strsignal(signalNumber));
        auto server = test::StartServer();
        ASSERT_TRUE(server);
        const int pid = test::ProcessId(*server);
        platform::Sleep(300);
        const long before = SleepsOfMainThread(pid);
        platform::Sleep(1500);
        const long after = SleepsOfMainThread(pid);
        ASSERT_GE(before, 0);
        // A loop that woke every 100 ms would have slept about 15 times.
        EXPECT_LE(after - before, 2);
        if (signalNumber == 0) {
            server->WriteInput("q");
        } else {
            test::SendSignal(*server, signalNumber);
        }
        int status = -1;
        ASSERT_TRUE(server->Wait(kLongMs, &status)) << Text(*server);
        EXPECT_EQ(status, 0) << Text(*server);
    }
}

}  // namespace
