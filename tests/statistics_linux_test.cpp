// The statistics on Linux: the simulator's traffic counted exactly, `quorvel status --json` read
// by jq, `quorvel top` in a real terminal (tmux), and the segment's seal against a process of
// the same user that cannot override file modes.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel.hpp"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/call_block.h"
#include "wire/frames_block.h"
#include "wire/statistics.h"

namespace {

using test::kLongMs;
using test::Text;
using Snapshot = quorvel_statistics_snapshot;

Snapshot Take() {
    Snapshot snapshot{};
    snapshot.size = sizeof snapshot;
    EXPECT_EQ(quorvel_statistics(&snapshot), QUORVEL_OK);
    return snapshot;
}

bool Eventually(const std::function<bool()>& done) {
    const uint64_t start = platform::MonotonicMicroseconds();
    while (!done()) {
        if (platform::MonotonicMicroseconds() - start > uint64_t{kLongMs} * 1000) return false;
        platform::Sleep(20);
    }
    return true;
}

// Runs `command` with /bin/sh to its end; its exit status and output.
test::Outcome Shell(const std::string& command) {
    test::Outcome outcome;
    auto shell = test::ChildProcess::Start("/bin/sh", {"-c", command});
    if (!shell) return outcome;
    shell->CloseInput();
    if (!shell->Wait(kLongMs, &outcome.status)) ADD_FAILURE() << "did not end: " << command;
    outcome.output = Text(*shell);
    return outcome;
}

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Starts quorvel-sim with `args`; its device path in `path`.
std::unique_ptr<test::ChildProcess> StartSim(const std::vector<std::string>& args,
                                             std::string& path) {
    auto sim = test::ChildProcess::Start(test::ProgramPath("quorvel-sim"), args);
    if (!sim || !sim->WaitForOutput("\n", kLongMs)) return nullptr;
    const std::string output = sim->Output();
    path = output.substr(0, output.find('\n'));
    return sim;
}

class StatisticsLinux : public test::ServerTest {};

TEST_F(StatisticsLinux, CountTheSimulatorsTrafficExactly) {
    std::string path;
    std::string brokenPath;
    // Two coalescible frames, one always-delivered, then 40 generated frames of type 21 and
    // length 5; answers probes.
    auto sim = StartSim({"--delay", "1", "--send", "0310AA", "0311BB", "030D01", "--rate", "200",
                         "--count", "40", "--length", "5", "--answer-probe"},
                        path);
    ASSERT_TRUE(sim);
    auto broken = StartSim({"--delay", "1", "--send", "00"}, brokenPath);  // a length byte of 0
    ASSERT_TRUE(broken);

    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(path, 9600);
    quorvel::Port other = connection.Connect(brokenPath, 9600);
    Snapshot s{};
    ASSERT_TRUE(Eventually([&] {
        s = Take();
        return s.ports[0].frames == 43 && s.ports[1].zero_length_frames == 1;
    })) << s.ports[0].frames
        << " frames, " << s.ports[1].zero_length_frames << " broken";
    EXPECT_EQ(s.ports[0].bytes, 3u * 3u + 40u * 5u);
    EXPECT_EQ(s.ports[0].zero_length_frames + s.ports[0].inter_byte_timeouts, 0u);
    EXPECT_EQ(s.ports[1].frames, 0u);
    const quorvel_client_statistics& c = s.clients[port.Handle()];
    EXPECT_EQ(c.received, 43u);
    EXPECT_EQ(c.superseded, 1u);
    EXPECT_EQ(c.queued, 42u);

    EXPECT_TRUE(port.Probe(5.0f));
    s = Take();
    EXPECT_EQ(s.ports[0].probes, 1u);
    EXPECT_EQ(s.ports[0].probes_answered, 1u);
    EXPECT_EQ(s.ports[0].baud_rate, 19200);  // an answered probe leaves the port at its rate
    EXPECT_EQ(s.ports[0].clients, 1u);
}

TEST_F(StatisticsLinux, StatusJsonHasTheShapeAndEscapesPortNames) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    // A port name with a quote, a backslash, a control byte and a byte that is not UTF-8: a
    // link to the device.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quorvel-json-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string odd = (folder / "a\"b\\c\x01\xff").string();
    ASSERT_EQ(symlink(device->Name().c_str(), odd.c_str()), 0);

    quorvel::Connection connection;
    quorvel::Port first = connection.Connect(odd, 9600);
    quorvel::Port second = connection.Connect(odd, 9600);
    ASSERT_TRUE(device->Send(std::string("\x03\x0D\x01\x03\x0D\x02", 6)));
    ASSERT_TRUE(Eventually([] { return Take().ports[0].frames == 2; }));
    ASSERT_TRUE(first.Read(0.0f));

    const std::string quorvel = Quoted(test::ProgramPath("quorvel"));
    const char kShape[] =
        ".server.running == true and (.server.pid | type) == \"number\" and"
        " (.server.started | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z$\")) and"
        " ([\"connect\", \"disconnect\", \"write\", \"read\", \"write_block\", \"probe\", "
        "\"read_many\","
        " \"connect_why\", \"connect_with\", \"other\"] - (.server.calls | keys) == []) and"
        " .server.calls.connect_with == 2 and"
        " .server.refused == 0 and (.ports | length) == 1 and"
        " (.ports[0] | .open == true and .baud == 9600 and .clients == 2 and .frames == 2 and"
        " .bytes == 6 and .broken_frames == 0 and .failed_reads == 0 and .bytes_written == 0) and"
        " (.clients | length) == 2 and"
        " (.clients[0] | .handle == 0 and .queued == 1 and .delivered == 1 and"
        " .superseded == 0 and .dropped == 0) and"
        " (.clients[1] | .handle == 1 and .queued == 2 and .delivered == 0) and"
        " .clients[0].port == .ports[0].name";
    const test::Outcome shape =
        Shell(quorvel + " status --json | jq -e " + Quoted(kShape) + " >/dev/null && echo ok");
    EXPECT_EQ(shape.output, "ok\n") << Shell(quorvel + " status --json").output;

    // jq gives the name back: the byte that is not UTF-8 as the character of its code, U+00FF.
    const test::Outcome name = Shell(quorvel + " status --json | jq -j '.ports[0].name'");
    EXPECT_EQ(name.status, 0);
    EXPECT_EQ(name.output, (folder / "a\"b\\c\x01\xc3\xbf").string());

    // The table shows such bytes as \xNN.
    const test::Outcome table = Shell(quorvel + " status");
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.output.find("a\"b\\c\\x01\\xFF"), std::string::npos) << table.output;
    std::filesystem::remove_all(folder);
}

TEST_F(StatisticsLinux, TopRunsInATerminalAndQuitsOnQ) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    }
    std::string path;
    auto sim = StartSim({"--rate", "50", "--type", "0D"}, path);
    ASSERT_TRUE(sim);
    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(path, 9600);

    // A tmux server of its own, in this test's world (its /dev/shm is the test's).
    const std::string tmux = "tmux -L quorvel-top-" + std::to_string(getpid());
    const std::string quorvel = Quoted(test::ProgramPath("quorvel"));
    ASSERT_EQ(
        Shell(tmux + " -f /dev/null new-session -d -s top -x 160 -y 40 " + Quoted(quorvel + " top"))
            .status,
        0);
    // Once two refreshes have passed, the port's rate is there: the server takes in about 50
    // frames a second. The port's line is the first with its name: NAME STATE MODE BAUD CLIENTS
    // FRAMES/S.
    std::string screen;
    const bool shown = Eventually([&] {
        screen = Shell(tmux + " capture-pane -p -t top").output;
        const size_t line = screen.find(path + " ");
        char state[16] = "";
        char mode[16] = "";
        int baud = 0;
        unsigned clients = 0;
        double rate = 0.0;
        return screen.find("quorvel top - ") != std::string::npos && line != std::string::npos &&
               std::sscanf(screen.c_str() + line + path.size(), "%15s %15s %d %u %lf", state, mode,
                           &baud, &clients, &rate) == 5 &&
               std::string(state) == "open" && std::string(mode) == "frames" && baud == 9600 &&
               clients == 1 && rate > 0.0;
    });
    EXPECT_TRUE(shown) << screen;
    EXPECT_NE(screen.find("delivered/s"), std::string::npos) << screen;

    EXPECT_EQ(Shell(tmux + " send-keys -t top q").status, 0);
    // q ends quorvel top, and with it the session.
    EXPECT_TRUE(Eventually([&] {
        return Shell(tmux + " has-session -t top 2>/dev/null").status != 0;
    })) << Shell(tmux + " capture-pane -p -t top").output;
    Shell(tmux + " kill-server 2>/dev/null");

    // Not in a terminal: plain lines, one block per refresh, no control sequences.
    const test::Outcome plain = Shell(quorvel + " top --count 2 | cat");
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(test::Count(plain.output, "--- "), 2u) << plain.output;
    EXPECT_EQ(plain.output.find('\x1b'), std::string::npos) << plain.output;
}

// Takes away this process's power to override file modes (root's CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH), so that it meets the modes as any process of the same user does.
bool DropFileOverride() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t override = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~override;
    data[0].permitted &= ~override;
    return syscall(SYS_capset, &header, data) == 0;
}

// The segment as a process of the server's user without root's override sees it: it opens for
// reading only, never for writing. The argument: the segment's name.
QUORVEL_CHILD(open_statistics_for_writing) {
    if (!DropFileOverride() || args.empty()) return 3;
    const std::string& name = args[0];
    if (platform::UniqueHandle(platform::OpenMappingObjectReadOnly(name.c_str())) == nullptr) {
        return 4;
    }
    if (platform::OpenMappingObject(name.c_str()) != nullptr) return 5;
    const std::string file = "/quorvel-" + std::to_string(geteuid()) + "-obj-" + name;
    if (shm_open(file.c_str(), O_RDWR, 0) >= 0) return 6;
    return errno == EACCES ? 0 : 7;
}

// A sealed segment left behind by a killed server is no obstacle to the next one, also when
// it cannot override the file's mode: it is found stale and replaced. The argument: its name.
QUORVEL_CHILD(create_over_stale_statistics) {
    if (!DropFileOverride() || args.empty()) return 3;
    const std::string& name = args[0];
    bool existed = true;
    platform::Handle mapping =
        platform::CreateMappingObject(name.c_str(), sizeof(lib::StatisticsSegment), &existed);
    if (mapping == nullptr) return 4;
    if (existed) return 5;
    const auto* view = static_cast<const unsigned char*>(
        platform::MapView(mapping, sizeof(lib::StatisticsSegment)));
    if (view == nullptr) return 6;
    for (size_t i = 0; i < sizeof(lib::StatisticsSegment); ++i) {
        if (view[i] != 0) return 7;
    }
    return 0;
}

TEST_F(StatisticsLinux, SegmentIsSealedAgainstTheSameUser) {
    const std::string name = test::PublishedName(lib::kStatisticsSuffix);
    auto opener = test::ChildProcess::Start(test::SelfPath(),
                                            {"--child", "open_statistics_for_writing", name});
    ASSERT_TRUE(opener);
    int status = -1;
    ASSERT_TRUE(opener->Wait(kLongMs, &status));
    EXPECT_EQ(status, 0) << Text(*opener);

    server->Kill();
    ASSERT_TRUE(server->Wait(kLongMs, &status));
    server.reset();
    auto creator = test::ChildProcess::Start(test::SelfPath(),
                                             {"--child", "create_over_stale_statistics", name});
    ASSERT_TRUE(creator);
    ASSERT_TRUE(creator->Wait(kLongMs, &status));
    EXPECT_EQ(status, 0) << Text(*creator);
}

// The file that holds the named object `name` of this user (see platform/kernel_linux.cpp).
std::string ObjectFile(const std::string& name) {
    return "/dev/shm/quorvel-" + std::to_string(geteuid()) + "-obj-" + name;
}

// The owner may give itself write access to the statistics file and cut it short, to a page
// (its header stays) or to nothing. That costs the counters and nothing else: the server keeps
// serving calls and frames, and readers are told that the statistics are unavailable. The same
// for the frames block, cut to nothing under the server and under this process, which sleeps on
// it in its reads.
TEST_F(StatisticsLinux, CuttingTheSegmentsShortCostsOnlyTheCounters) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    quorvel::Connection connection;
    quorvel::Port port = connection.Connect(device->Name(), 9600);
    Take();
    const std::string frame = "\x03\x0D\x11";
    auto serves = [&] {
        port.Write({0x41});
        EXPECT_EQ(device->Receive(1, kLongMs), "A");
        ASSERT_TRUE(device->Send(frame));
        const std::optional<quorvel::Frame> got = port.Read(10.0f);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->bytes.data()), got->length),
                  frame);
        // A client that opens afterwards is served too.
        quorvel::Connection later;
        quorvel::Port again = later.Connect(device->Name(), 9600);
        ASSERT_TRUE(device->Send(frame));
        EXPECT_TRUE(again.Read(10.0f));
        EXPECT_TRUE(port.Read(10.0f));
    };

    const std::string statistics = ObjectFile(test::PublishedName(lib::kStatisticsSuffix));
    ASSERT_EQ(chmod(statistics.c_str(), 0600), 0) << statistics << ": " << std::strerror(errno);
    for (const off_t size : {off_t{4096}, off_t{0}}) {
        SCOPED_TRACE("statistics cut to " + std::to_string(size));
        ASSERT_EQ(truncate(statistics.c_str(), size), 0) << std::strerror(errno);
        serves();
        Snapshot snapshot{};
        snapshot.size = sizeof snapshot;
        EXPECT_EQ(quorvel_statistics(&snapshot), QUORVEL_ERROR_STATISTICS_UNAVAILABLE);
        const test::Outcome status = test::RunQuorvel({"status"});
        EXPECT_EQ(status.status, 1);
        EXPECT_NE(status.output.find("statistics unavailable"), std::string::npos) << status.output;
        EXPECT_NE(status.output.find("restart"), std::string::npos) << status.output;
    }

    const std::string frames = ObjectFile(test::PublishedName(lib::kFramesSuffix));
    ASSERT_EQ(truncate(frames.c_str(), 0), 0) << frames << ": " << std::strerror(errno);
    serves();
    EXPECT_TRUE(quorvel::Connection::ServerRunning());
}

}  // namespace
