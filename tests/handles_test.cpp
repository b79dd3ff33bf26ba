// Handles and threads, against the real server: the server gives a freed handle number to the next
// connect at once, and a call under way with a handle that another thread of the same client
// disconnects (and connects again to another port, under the same number) must never reach the
// new connection. It ends with QUORVEL_ERROR_DISCONNECTED, and the new connection's owner gets
// its frames.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "client/quorvel.h"
#include "client/quorvel_internal.h"
#include "platform/clock.h"
#include "tests/support/device_pair.h"
#include "tests/support/frames_view.h"
#include "tests/support/server_test.h"

namespace {

// Long enough for any machine; never waited out when the system works.
constexpr float kFrameWait = 10.0f;
// How long a thread is given to reach the point where it waits (it only has to run a few lines).
constexpr uint32_t kReachMs = 500;

const std::string kFrameOfB = "\x04\x21\xB0\x0B";

class Handles : public test::ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) return;
        a = test::DevicePair::Create();
        b = test::DevicePair::Create();
        ASSERT_TRUE(a && b);
        ASSERT_EQ(quorvel_open(&client), QUORVEL_OK);
        ASSERT_EQ(quorvel_connect(client, a->Name().c_str(), 9600, &handle), QUORVEL_OK);
    }
    void TearDown() override {
        quorvel_close(client);
        ServerTest::TearDown();
    }

    // Disconnects the handle of A, connects B under the same number, and has B's device send a
    // frame; then B's owner must get it.
    void ReconnectToBAndCheckItsFrameGoesToItsOwner() {
        ASSERT_EQ(quorvel_disconnect(client, handle), QUORVEL_OK);
        int32_t handleOfB = -1;
        ASSERT_EQ(quorvel_connect(client, b->Name().c_str(), 9600, &handleOfB), QUORVEL_OK);
        ASSERT_EQ(handleOfB, handle) << "the test needs B under A's old number";
        ASSERT_TRUE(b->Send(kFrameOfB));
    }
    void ExpectBsOwnerGetsItsFrame() {
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        ASSERT_EQ(quorvel_read(client, handle, kFrameWait, frame, sizeof frame, &length, &received),
                  QUORVEL_OK);
        ASSERT_EQ(received, 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), length), kFrameOfB);
    }

    std::unique_ptr<test::DevicePair> a;
    std::unique_ptr<test::DevicePair> b;
    quorvel_client* client = nullptr;
    int32_t handle = -1;
};

TEST_F(Handles, AReadAsleepEndsWhenAnotherThreadDisconnectsAndNeverGetsTheNextConnectionsFrame) {
    test::FramesView frames;
    ASSERT_TRUE(frames.IsOpen());
    quorvel_error code = QUORVEL_OK;
    int received = -1;
    size_t length = 99;
    std::thread reader([&] {
        unsigned char frame[QUORVEL_MAX_FRAME];
        code = quorvel_read(client, handle, 30.0f, frame, sizeof frame, &length, &received);
    });
    ASSERT_TRUE(frames.WaitForSleeper(handle));
    const uint64_t disconnected = platform::MonotonicMicroseconds();
    ReconnectToBAndCheckItsFrameGoesToItsOwner();
    reader.join();
    EXPECT_EQ(code, QUORVEL_ERROR_DISCONNECTED) << quorvel_error_text(code);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(length, 0u);
    // Woken by the disconnect, not by the next frame or the end of its time-out.
    EXPECT_LT(platform::MonotonicMicroseconds() - disconnected, uint64_t{15} * 1000000);
    ExpectBsOwnerGetsItsFrame();
}

// Another thread's call holds the client (paused once it has been handed to the server) while a
// read with the handle of A begins and waits its turn; another thread disconnects the handle and
// connects B under its number meanwhile. The read, begun on A, is answered on A (a quiet port:
// nothing) before the disconnect goes through; it never takes what B's connection gets.
std::atomic<bool> holding{false};
std::atomic<bool> letGo{false};

void HoldTheClient() {
    quorvel_pause_after_post(nullptr);  // this call only
    holding = true;
    while (!letGo) platform::Sleep(5);
}

struct ReadBehindAHeldCall {
    const char* name;
    quorvel_error (*read)(quorvel_client* client, int32_t handle);
};

quorvel_error ReadOne(quorvel_client* client, int32_t handle) {
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    const quorvel_error code =
        quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &received);
    return code == QUORVEL_OK && received != 0 ? QUORVEL_ERROR_PROTOCOL : code;
}

quorvel_error ReadSome(quorvel_client* client, int32_t handle) {
    unsigned char buffer[4 * QUORVEL_MAX_FRAME];
    size_t frames = 0;
    size_t bytes = 0;
    const quorvel_error code =
        quorvel_read_many(client, handle, buffer, sizeof buffer, 10, &frames, &bytes);
    return code == QUORVEL_OK && frames != 0 ? QUORVEL_ERROR_PROTOCOL : code;
}

class HandlesBehindAHeldCall : public Handles,
                               public testing::WithParamInterface<ReadBehindAHeldCall> {};

TEST_P(HandlesBehindAHeldCall, AReadBegunBeforeTheDisconnectIsAnsweredOnTheOldConnection) {
    holding = false;
    letGo = false;
    int32_t other = -1;
    ASSERT_EQ(quorvel_connect(client, a->Name().c_str(), 9600, &other), QUORVEL_OK);
    quorvel_pause_after_post(HoldTheClient);
    std::thread holder([&] {
        int answered = 0;
        quorvel_probe(client, other, 0.0f, &answered);
    });
    while (!holding) platform::Sleep(5);

    // A quiet port: a read that ends on A's connection finds nothing.
    quorvel_error code = QUORVEL_ERROR_SYSTEM;
    std::thread reader([&] { code = GetParam().read(client, handle); });
    platform::Sleep(kReachMs);
    std::thread reconnect([&] { ReconnectToBAndCheckItsFrameGoesToItsOwner(); });
    platform::Sleep(kReachMs);
    letGo = true;
    holder.join();
    reader.join();
    reconnect.join();
    // QUORVEL_ERROR_PROTOCOL here: the read got a frame, which only B's device sent;
    // QUORVEL_ERROR_REFUSED: it reached the server between the disconnect and the connect.
    EXPECT_EQ(code, QUORVEL_OK) << quorvel_error_text(code);
    ExpectBsOwnerGetsItsFrame();
}

INSTANTIATE_TEST_SUITE_P(Reads, HandlesBehindAHeldCall,
                         testing::Values(ReadBehindAHeldCall{"Read", ReadOne},
                                         ReadBehindAHeldCall{"ReadMany", ReadSome}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
