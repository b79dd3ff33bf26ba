// What the client library keeps of each handle's port (client/port_states.h), with the server's
// answers played by the test: the server is asked only when the notice word has moved, its
// answer is kept for the connection that asked, and an older server leaves ports as connected.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "client/port_states.h"

namespace {

using client::HandleTable;
using client::NoticeWord;
using client::PortStateRequest;
using client::PortStates;

// The server as the test plays it: counts the PortState calls, answers with `device` and `rate`,
// or refuses the function as an older server does (`older`).
struct Server {
    int calls = 0;
    bool older = false;
    DeviceState device = DeviceState::Present;
    int32_t rate = 9600;
    uint32_t losses = 0;

    auto Ask() {
        return [this](PortStateRequest& request) {
            ++calls;
            if (older) return QUORVEL_ERROR_REFUSED;  // status 3: Read is not reached
            PortStateArgs answer{};
            answer.clientHandle = request.args.clientHandle;
            answer.done = 1;
            answer.device = static_cast<uint32_t>(device);
            answer.baudRate = rate;
            answer.losses = losses;
            std::strcpy(answer.reason, device == DeviceState::Gone ? "gone away" : "");
            unsigned char area[sizeof answer];
            std::memcpy(area, &answer, sizeof answer);
            return request.Read(area);
        };
    }
};

constexpr HandleTable::Connection kFirst{3, 1, 10, 0};

TEST(PortStates, TheServerIsAskedOnlyWhenTheNoticeWordHasMoved) {
    PortStates states;
    Server server;
    uint32_t notices = 5;
    const NoticeWord word(&notices);
    states.Connected(kFirst, 9600);
    // A table of steps: the word, the device and rate the server has, what a read that found
    // nothing gets, and how many calls have been made by then.
    struct Step {
        uint32_t word;
        DeviceState device;
        int32_t rate;
        quorvel_error check;
        int calls;
    };
    const Step steps[] = {
        {5, DeviceState::Present, 9600, QUORVEL_OK, 1},  // first use: asked
        {5, DeviceState::Present, 9600, QUORVEL_OK, 1},  // kept
        {6, DeviceState::Gone, 9600, QUORVEL_ERROR_DEVICE_GONE, 2},
        {6, DeviceState::Gone, 9600, QUORVEL_ERROR_DEVICE_GONE, 2},  // kept: no call while gone
        {7, DeviceState::Present, 115200, QUORVEL_OK, 3},
        {7, DeviceState::Present, 115200, QUORVEL_OK, 3},
    };
    for (const Step& step : steps) {
        notices = step.word;
        server.device = step.device;
        server.rate = step.rate;
        EXPECT_EQ(states.Check(kFirst, word, server.Ask()), step.check) << step.word;
        EXPECT_EQ(server.calls, step.calls) << step.word;
        quorvel_port_info info{};
        ASSERT_EQ(states.State(kFirst, word, server.Ask(), &info), QUORVEL_OK);
        EXPECT_EQ(server.calls, step.calls) << "quorvel_port_state asked again";
        EXPECT_EQ(info.present, step.device == DeviceState::Present ? 1 : 0);
        EXPECT_EQ(info.baud_rate, step.rate);
        EXPECT_STREQ(info.reason, step.device == DeviceState::Gone ? "gone away" : "");
    }
}

TEST(PortStates, AnAnswerBelongsToTheConnectionThatAskedForIt) {
    PortStates states;
    Server server;
    uint32_t notices = 0;
    const NoticeWord word(&notices);
    states.Connected(kFirst, 9600);
    server.device = DeviceState::Gone;
    EXPECT_EQ(states.Check(kFirst, word, server.Ask()), QUORVEL_ERROR_DEVICE_GONE);
    // The number connected again, to a port whose device is there: nothing of the old one holds.
    const HandleTable::Connection second{3, 1, 11, 0};
    states.Connected(second, 19200);
    server.device = DeviceState::Present;
    EXPECT_EQ(states.Check(second, word, server.Ask()), QUORVEL_OK);
    EXPECT_EQ(server.calls, 2);
    // A look made with the old connection is not kept for the new one.
    quorvel_port_info info{};
    server.device = DeviceState::Gone;
    EXPECT_EQ(states.State(kFirst, word, server.Ask(), &info), QUORVEL_OK);
    EXPECT_EQ(states.Check(second, word, server.Ask()), QUORVEL_OK);
    EXPECT_EQ(server.calls, 3);
}

TEST(PortStates, AnOlderServerLeavesThePortAsItWasConnected) {
    struct Case {
        bool word;  // a notice word (a lane of a server without PortState) or none
    };
    for (const Case c : {Case{true}, Case{false}}) {
        PortStates states;
        Server server;
        server.older = true;
        uint32_t notices = 0;
        const NoticeWord word = c.word ? NoticeWord(&notices) : NoticeWord();
        states.Connected(kFirst, 57600);
        for (int look = 0; look < 3; ++look) {
            notices += 1;  // another process may write the word: it is only a hint
            EXPECT_EQ(states.Check(kFirst, word, server.Ask()), QUORVEL_OK);
            quorvel_port_info info{};
            ASSERT_EQ(states.State(kFirst, word, server.Ask(), &info), QUORVEL_OK);
            EXPECT_EQ(info.present, 1);
            EXPECT_EQ(info.baud_rate, 57600);
        }
        EXPECT_EQ(server.calls, 1) << "asked once, then known to be older";
    }
}

}  // namespace
