// The server executable as a whole: start-up lines, one server per name, calls through the call
// block, the keys that end it, recovery after it was killed, a failed start and an idle loop
// that stays idle. Also the wait set on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "host/handle_set.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/call_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "wire/call_block.h"
#include "wire/version.h"

namespace {

using test::kLongMs;
using test::kRunning;
using test::Text;

constexpr uint32_t kUnregisteredId = 0x7FFF;  // never a remote function's id

// The version in four parts, from the project's version (wire/version.h): "1.0.0.0".
const std::string kBanner = "Quorvel - v." QUORVEL_VERSION_FOUR_PARTS "\n";
const std::string kAlreadyRunning = "Another server is already running. Aborting.\n";

// Starts a server without waiting for it.
std::unique_ptr<test::ChildProcess> LaunchServer() {
    return test::ChildProcess::Start(test::ProgramPath("quorvel-server"));
}

// The exit status as 32 bits on Windows, as its low 8 bits on Linux.
bool ExitedWith(int status, int32_t expected) {
    return status == expected || status == (expected & 0xFF);
}

// The lines before the server's first own line: banner, one notice line, one empty line.
testing::AssertionResult StartsWithBannerAndNotice(const std::string& output, std::string* rest) {
    if (output.compare(0, kBanner.size(), kBanner) != 0) {
        return testing::AssertionFailure() << "no banner:\n" << output;
    }
    const size_t noticeEnd = output.find('\n', kBanner.size());
    if (noticeEnd == std::string::npos || noticeEnd == kBanner.size() ||
        output.compare(noticeEnd, 2, "\n\n") != 0) {
        return testing::AssertionFailure() << "no notice line and empty line:\n" << output;
    }
    *rest = output.substr(noticeEnd + 2);
    return testing::AssertionSuccess();
}

test::CallResult CallUnregistered(test::CallClient& client) {
    return client.Call(kUnregisteredId, nullptr, 0, kLongMs);
}

// The banner's version is the project's, with 0 for each part it does not have, up to four.
TEST(Host, BannerVersionIsTheProjectsInFourParts) {
    std::string expected = QUORVEL_VERSION;
    for (auto parts = std::count(expected.begin(), expected.end(), '.') + 1; parts < 4; ++parts) {
        expected += ".0";
    }
    EXPECT_EQ(std::string(QUORVEL_VERSION_FOUR_PARTS), expected);
}

TEST(Host, StartsServesAndQuits) {
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    std::string rest;
    ASSERT_TRUE(StartsWithBannerAndNotice(Text(*server), &rest));
    EXPECT_EQ(rest, kRunning);

    {
        test::CallClient client;
        ASSERT_TRUE(client.IsOpen()) << client.Error();
        EXPECT_EQ(client.BlockSize(), lib::CallBlockView::BlockSizeFor(client.MaxArgumentSize()));
        for (int i = 0; i < 3; ++i) {
            const test::CallResult result = CallUnregistered(client);
            EXPECT_TRUE(result.returned);
            EXPECT_EQ(result.status, 3u);
        }
    }
    test::QuitServer(*server);
    EXPECT_EQ(Text(*server).find("Error"), std::string::npos) << Text(*server);

    test::CallClient after;  // the server withdrew its objects
    EXPECT_FALSE(after.IsOpen());
}

// --journal-priorities: every line starts with its priority, each line of a text of several
// lines too (the banner's notice and the empty line after it); the texts stay as they are.
TEST(Host, JournalPrioritiesStartEveryLine) {
    auto first = test::StartServer({"--journal-priorities"});
    ASSERT_TRUE(first);
    auto second =
        test::ChildProcess::Start(test::ProgramPath("quorvel-server"), {"--journal-priorities"});
    ASSERT_TRUE(second);
    int status = -1;
    ASSERT_TRUE(second->Wait(kLongMs, &status)) << Text(*second);
    EXPECT_EQ(status, 0);
    const std::string banner = test::WithPriority(
        6, kBanner + "Serial ports shared by the processes of this machine.\n\n");
    EXPECT_EQ(Text(*second), banner + test::WithPriority(4, kAlreadyRunning));
    test::QuitServer(*first);
    EXPECT_EQ(Text(*first), banner + test::WithPriority(5, kRunning));
}

TEST(Host, SecondInstanceGivesWay) {
    auto first = test::StartServer();
    ASSERT_TRUE(first);

    auto second = LaunchServer();
    ASSERT_TRUE(second);
    int status = -1;
    ASSERT_TRUE(second->Wait(kLongMs, &status)) << Text(*second);
    EXPECT_EQ(status, 0);
    std::string rest;
    ASSERT_TRUE(StartsWithBannerAndNotice(Text(*second), &rest));
    EXPECT_EQ(rest, kAlreadyRunning);

    {
        test::CallClient client;  // the first one runs on
        ASSERT_TRUE(client.IsOpen()) << client.Error();
        const test::CallResult result = CallUnregistered(client);
        EXPECT_TRUE(result.returned);
        EXPECT_EQ(result.status, 3u);
    }
    test::QuitServer(*first);
}

TEST(Host, QuitKeyStillServesThePendingCall) {
    for (const std::string key : {"q", "Q"}) {
        SCOPED_TRACE("key " + key);
        auto server = test::StartServer();
        ASSERT_TRUE(server);
        {
            test::CallClient client;
            ASSERT_TRUE(client.IsOpen()) << client.Error();
            // While the test holds the mutex the server cannot finish the call it was woken
            // for; the key arrives with the call still pending.
            ASSERT_TRUE(client.Lock(kLongMs));
            ASSERT_TRUE(client.Post(kUnregisteredId, nullptr, 0, kLongMs));
            server->WriteInput(key);
            platform::Sleep(200);
            client.Unlock();
            const test::CallResult result = client.Collect(nullptr, 0, kLongMs);
            EXPECT_TRUE(result.returned);
            EXPECT_EQ(result.status, 3u);
        }
        int status = -1;
        ASSERT_TRUE(server->Wait(kLongMs, &status)) << Text(*server);
        EXPECT_EQ(status, 0);
    }
}

TEST(Host, TwoCodeKeysAndOtherKeysDoNotQuit) {
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    server->WriteInput(std::string(1, '\0'));
    platform::Sleep(300);  // the second code of the key comes in a later read
    server->WriteInput("q");
    server->WriteInput(std::string("\0Q\xE0q\xE0Qx ", 8));
    int status = -1;
    EXPECT_FALSE(server->Wait(2000, &status)) << Text(*server);
    {
        test::CallClient client;
        ASSERT_TRUE(client.IsOpen()) << client.Error();
        EXPECT_TRUE(CallUnregistered(client).returned);
    }
    test::QuitServer(*server);
}

TEST(Host, NewServerAfterAKilledOne) {
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    {
        test::CallClient client;
        ASSERT_TRUE(client.IsOpen()) << client.Error();
        EXPECT_TRUE(CallUnregistered(client).returned);
    }
    server->Kill();
    int status = 0;
    ASSERT_TRUE(server->Wait(kLongMs, &status));

    server = test::StartServer();
    ASSERT_TRUE(server);
    {
        test::CallClient client;
        ASSERT_TRUE(client.IsOpen()) << client.Error();
        const test::CallResult result = CallUnregistered(client);
        EXPECT_TRUE(result.returned);
        EXPECT_EQ(result.status, 3u);
    }
    test::QuitServer(*server, "Q");
}

TEST(Host, FailureToCreateTheMutexIsCritical) {
    // An event holding the mutex's name: a mutex of that name cannot be made.
    const std::string mutexName = std::string(lib::kServerName) + lib::kMutexSuffix;
    platform::Handle squatter = platform::CreateEventObject(mutexName.c_str());
    ASSERT_NE(squatter, nullptr);

    auto server = LaunchServer();
    ASSERT_TRUE(server);
    int status = 0;
    const bool ended = server->Wait(kLongMs, &status);
    platform::CloseHandle(squatter);
    ASSERT_TRUE(ended) << Text(*server);
    EXPECT_TRUE(ExitedWith(status, -2)) << status;
    std::string rest;
    ASSERT_TRUE(StartsWithBannerAndNotice(Text(*server), &rest));
    EXPECT_EQ(rest, "\nCritical Error: Failed to create Mutex. (2)\nAborting.\n");
}

// A process that makes one of the server's mutexes and keeps it before the server starts: the
// server says which object is held and what to do, and ends within a few seconds.
TEST(Host, MutexHeldByAnotherProcessEndsTheStartWithAClearLine) {
    for (const char* suffix : {lib::kMutexSuffix, lib::kServerAliveSuffix}) {
        const std::string name = std::string(lib::kServerName) + suffix;
        SCOPED_TRACE(name);
        const platform::UniqueHandle squatter(platform::CreateMutexObject(name.c_str()));
        ASSERT_TRUE(squatter);
        ASSERT_EQ(platform::WaitForOne(squatter.Get(), 0), platform::kWaitSignalled);

        auto server = LaunchServer();
        ASSERT_TRUE(server);
        int status = 0;
        const uint64_t start = platform::MonotonicMicroseconds();
        const bool ended = server->Wait(kLongMs, &status);
        const uint64_t took = platform::MonotonicMicroseconds() - start;
        platform::ReleaseMutex(squatter.Get());
        ASSERT_TRUE(ended) << Text(*server);
        EXPECT_LT(took, 10000000u);
        EXPECT_TRUE(ExitedWith(status, -2)) << status;
        std::string rest;
        ASSERT_TRUE(StartsWithBannerAndNotice(Text(*server), &rest));
        EXPECT_EQ(rest.rfind("\nCritical Error: ", 0), 0u) << rest;
        EXPECT_NE(rest.find(name + " is held by another process"), std::string::npos) << rest;
    }
}

TEST(Host, IdleServerStaysIdle) {
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    test::ExpectStaysIdle(*server);
    test::QuitServer(*server);
}

// --- the wait set ------------------------------------------------------------------------------

platform::Handle FakeHandle(uintptr_t value) {
    return reinterpret_cast<platform::Handle>(value);
}

std::vector<uintptr_t> Contents(const HandleSet& set) {
    std::vector<uintptr_t> values;
    for (uint32_t i = 0; i < set.Count(); ++i) {
        values.push_back(reinterpret_cast<uintptr_t>(set.At(i)));
    }
    return values;
}

TEST(HandleSet, RemoveMovesTheLastHandleIntoTheGap) {
    HandleSet set;
    for (uintptr_t value : {1, 2, 3}) set.Add(FakeHandle(value));
    set.Remove(FakeHandle(1));
    EXPECT_EQ(Contents(set), (std::vector<uintptr_t>{3, 2}));
    set.Remove(FakeHandle(9));  // absent: nothing changes
    EXPECT_EQ(Contents(set), (std::vector<uintptr_t>{3, 2}));
    set.Remove(FakeHandle(2));  // the last one
    EXPECT_EQ(Contents(set), (std::vector<uintptr_t>{3}));

    set.Add(FakeHandle(4));
    set.Add(FakeHandle(3));  // twice: only the first occurrence goes
    set.Remove(FakeHandle(3));
    EXPECT_EQ(Contents(set), (std::vector<uintptr_t>{3, 4}));
    set.Remove(FakeHandle(3));
    set.Remove(FakeHandle(4));
    EXPECT_EQ(set.Count(), 0u);
}

TEST(HandleSet, HoldsAtMost64Handles) {
    HandleSet set;
    for (uintptr_t value = 1; value <= kMaxWaitHandles; ++value) set.Add(FakeHandle(value));
    try {
        set.Add(FakeHandle(100));
        ADD_FAILURE() << "a 65th handle was taken";
    } catch (const exception& error) {
        EXPECT_STREQ(error.what(), "Attempt to use too many handles.");
    }
    ASSERT_EQ(set.Count(), kMaxWaitHandles);
    for (uint32_t i = 0; i < kMaxWaitHandles; ++i) EXPECT_EQ(set.At(i), FakeHandle(i + 1));
}

TEST(HandleSet, WaitEndsOnAnySignalledHandleAndResetsNothing) {
    platform::Handle first = platform::CreateEventObject("");
    platform::Handle second = platform::CreateEventObject("");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    HandleSet set;
    set.Add(first);
    set.Add(second);

    platform::SetEvent(second);
    const uint64_t start = platform::MonotonicMicroseconds();
    set.Wait(std::chrono::seconds(60));
    set.Wait(std::chrono::seconds(60));  // still signalled: returns at once again
    EXPECT_LT(platform::MonotonicMicroseconds() - start, 30'000'000u);
    EXPECT_EQ(platform::WaitForOne(second, 0), platform::kWaitSignalled);

    platform::ResetEvent(second);
    set.Wait(std::chrono::milliseconds(50));  // nothing signalled: ends by itself
    HandleSet empty;
    empty.Wait(std::chrono::milliseconds(0));
    empty.Wait(std::chrono::milliseconds(50));
    EXPECT_LT(platform::MonotonicMicroseconds() - start, 30'000'000u);

    platform::CloseHandle(first);
    platform::CloseHandle(second);
}

}  // namespace
