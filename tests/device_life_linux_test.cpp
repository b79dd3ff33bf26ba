// The life of a port's device on Linux, with the simulator as the device: killed outright, it
// leaves its link behind, pointing at a terminal that is gone, as a driver that went away
// leaves a name that opens nothing; a new simulator makes the link again, and the handles still
// attached go on with it.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/device_life.h"
#include "tests/support/call_client.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/args.h"
#include "wire/reasons.h"

namespace {

using namespace device_life;
using test::Text;
using test::WaitForText;

using DeviceLifeLinux = test::ServerTest;

// Starts quorvel-sim with `args`, once it has printed its device path.
std::unique_ptr<test::ChildProcess> StartSim(const std::vector<std::string>& args) {
    auto sim = test::ChildProcess::Start(test::ProgramPath("quorvel-sim"), args);
    if (sim && !sim->WaitForOutput("\n", kLongMs)) {
        ADD_FAILURE() << "quorvel-sim printed no device path: " << sim->Output();
        return nullptr;
    }
    return sim;
}

TEST_F(DeviceLifeLinux, AKilledSimulatorsPortWaitsAndGoesOnWithTheNextOneUnderItsLink) {
    const std::string link = "/tmp/quorvel-life-" + std::to_string(getpid());
    auto sim = StartSim({"--link", link});
    ASSERT_TRUE(sim);
    test::CallClient shared;
    ASSERT_TRUE(shared.IsOpen()) << shared.Error();
    const int32_t a = Connect(shared, link, 115200);
    const int32_t b = Connect(shared, link, 115200);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);

    // Killed, the simulator closes its end of the terminal: the server's reads fail with EIO,
    // and the link stays, leading nowhere.
    sim->Kill();
    EXPECT_TRUE(WaitForText(*server, "Device " + link + " gone, waiting for it to return.\n"))
        << Text(*server);
    const PortStateArgs gone = StateOf(shared, b);
    EXPECT_EQ(gone.device, static_cast<uint32_t>(DeviceState::Gone));
    EXPECT_STREQ(gone.reason, "read failed: Input/output error");
    EXPECT_EQ(Connect(shared, link, 115200), -1);  // nothing to open under the name yet

    // The next simulator makes the link again; the port follows it to the new terminal, at the
    // rate it had, and both handles go on.
    auto next = StartSim({"--link", link, "--delay", "1", "--send", "0377AA"});
    ASSERT_TRUE(next);
    EXPECT_TRUE(WaitForText(*server, "Device " + link + " back at 115200 bps.\n")) << Text(*server);
    EXPECT_EQ(StateOf(shared, a).device, static_cast<uint32_t>(DeviceState::Present));
    EXPECT_EQ(ReadFrame(shared, a, 30.0f), "\x03\x77\xAA");
    EXPECT_EQ(ReadFrame(shared, b, 30.0f), "\x03\x77\xAA");
    EXPECT_EQ(Write(shared, b, "\x02\x5A", kLongMs), 1);
    EXPECT_TRUE(next->WaitForOutput("rx 02 5A\n", kLongMs)) << next->Output();

    for (int32_t handle : {a, b}) {
        EXPECT_EQ(Disconnect(shared, handle), 1);
    }
    next->Kill();
}

}  // namespace
