// The quick start on Linux, as a user goes through it: the server, the device simulator
// quorvel-sim, and the command-line client watching and probing the simulated device. And port
// names as paths: which names are one port. And the turns in line of the call handshake against
// a process that keeps rewriting their words.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel.hpp"
#include "platform/clock.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/frames_view.h"
#include "tests/support/process.h"
#include "tests/support/scripted_client.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/frames_block.h"

namespace {

using test::kLongMs;
using test::Text;
using test::WaitForText;

// Starts quorvel-sim with `args`; its device path, from the first line it prints, in `path`.
std::unique_ptr<test::ChildProcess> StartSim(const std::vector<std::string>& args,
                                             std::string& path) {
    auto sim = test::ChildProcess::Start(test::ProgramPath("quorvel-sim"), args);
    if (!sim) return nullptr;
    if (!sim->WaitForOutput("\n", kLongMs)) {
        ADD_FAILURE() << "quorvel-sim printed no device path: " << sim->Output();
        return nullptr;
    }
    const std::string output = sim->Output();
    path = output.substr(0, output.find('\n'));
    return sim;
}

// The counter of the last generated frame (type 21, length 4) that a monitor showed; -1 when
// it showed none yet.
int LastCounterShown(test::ChildProcess& monitor) {
    const std::string output = Text(monitor);
    const std::string marker = "len=4 type=21 ";
    const size_t at = output.rfind(marker);
    if (at == std::string::npos) return -1;
    unsigned high = 0;
    unsigned low = 0;
    if (std::sscanf(output.c_str() + at + marker.size(), "%2X %2X", &high, &low) != 2) return -1;
    return static_cast<int>(high * 256 + low);
}

std::string CounterLine(int counter) {
    char text[32];
    std::snprintf(text, sizeof text, "len=4 type=21 %02X %02X\n", (counter >> 8) & 0xFF,
                  counter & 0xFF);
    return text;
}

TEST(QuickStart, TwoMonitorsShowTheFramesOfTheSimulator) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    std::string path;
    // Frames of an always-delivered type, so that both monitors show every one of them.
    auto sim = StartSim({"--rate", "20", "--type", "21", "--length", "4"}, path);
    ASSERT_TRUE(sim);

    auto first = test::ChildProcess::Start(test::ProgramPath("quorvel"), {"monitor", path});
    auto second = test::ChildProcess::Start(test::ProgramPath("quorvel"),
                                            {"monitor", path, "--baud", "115200"});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(WaitForText(*first, "Monitoring " + path + " at 9600 bps; press q to stop.\n"))
        << Text(*first);
    ASSERT_TRUE(WaitForText(*second, "Monitoring " + path + " at 115200 bps; press q to stop.\n"))
        << Text(*second);

    // Once both show frames, both show the same ones from then on.
    ASSERT_TRUE(WaitForText(*first, "len=4 type=21 ")) << Text(*first);
    ASSERT_TRUE(WaitForText(*second, "len=4 type=21 ")) << Text(*second);
    const int later = std::max(LastCounterShown(*first), LastCounterShown(*second)) + 5;
    EXPECT_TRUE(WaitForText(*first, CounterLine(later))) << Text(*first);
    EXPECT_TRUE(WaitForText(*second, CounterLine(later))) << Text(*second);
    EXPECT_TRUE(WaitForText(*first, CounterLine(later + 1))) << Text(*first);
    EXPECT_TRUE(WaitForText(*second, CounterLine(later + 1))) << Text(*second);

    for (auto* monitor : {first.get(), second.get()}) {
        monitor->WriteInput("q");
        int status = -1;
        ASSERT_TRUE(monitor->Wait(kLongMs, &status)) << Text(*monitor);
        EXPECT_EQ(status, 0) << Text(*monitor);
    }
    // The monitors connected in either order; the port closed once, after both had left.
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + path + ".\n")) << Text(*server);
    const std::string output = Text(*server);
    const size_t closed = output.find("Disconnecting ");
    EXPECT_LT(output.find("Connecting " + path + " at 9600 bps.\n"), closed) << output;
    EXPECT_LT(output.find("Connecting " + path + " at 115200 bps.\n"), closed) << output;
    EXPECT_EQ(test::Count(*server, "Disconnecting "), 1u) << output;
    test::QuitServer(*server);
}

// NMEA sentences from the simulator, as a GPS receiver sends them, reach a monitor of the port in
// lines mode one by one, each whole (its checksum right) and in order. Only the first line may be
// the tail of a sentence, when the port opened in the middle of one.
TEST(QuickStart, NmeaSentencesReachALinesMonitorWholeAndInOrder) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    constexpr int kSentences = 400;
    std::string path;
    auto sim = StartSim({"--nmea", "--rate", "100", "--count", std::to_string(kSentences)}, path);
    ASSERT_TRUE(sim);
    auto monitor = test::ChildProcess::Start(test::ProgramPath("quorvel"),
                                             {"monitor", path, "--framing", "lines"});
    ASSERT_TRUE(monitor);
    // The last sentence, 399, is an RMC at 399 seconds after midnight.
    const std::string last = " $GPRMC,000639.00,";
    ASSERT_TRUE(WaitForText(*monitor, last)) << Text(*monitor);
    for (int look = 0;
         look < 1000 && Text(*monitor).find('\n', Text(*monitor).find(last)) == std::string::npos;
         ++look) {
        platform::Sleep(10);
    }

    std::istringstream lines(Text(*monitor));
    std::string line;
    std::getline(lines, line);  // Monitoring ...
    int next = -1;
    int shown = 0;
    while (std::getline(lines, line)) {
        ASSERT_GT(line.size(), 13u) << line;
        const std::string sentence = line.substr(13);
        if (sentence[0] != '$' && next == -1 && shown == 0) {
            ++shown;  // the tail of a sentence the port opened in
            continue;
        }
        ASSERT_GT(sentence.size(), 20u) << line;
        EXPECT_EQ(sentence[0], '$') << line;
        const size_t star = sentence.size() - 3;
        ASSERT_EQ(sentence[star], '*') << line;
        unsigned checksum = 0;
        for (size_t i = 1; i < star; ++i) checksum ^= static_cast<unsigned char>(sentence[i]);
        EXPECT_EQ(std::stoul(sentence.substr(star + 1), nullptr, 16), checksum) << line;
        unsigned hours = 0, minutes = 0, seconds = 0;
        ASSERT_EQ(std::sscanf(sentence.c_str() + 7, "%2u%2u%2u", &hours, &minutes, &seconds), 3)
            << line;
        const int counter = static_cast<int>(hours * 3600 + minutes * 60 + seconds);
        if (next != -1) {
            EXPECT_EQ(counter, next) << line;
        }
        EXPECT_EQ(sentence.substr(1, 5), counter % 2 == 0 ? "GPGGA" : "GPRMC") << line;
        next = counter + 1;
        ++shown;
        if (counter == kSentences - 1) break;
    }
    EXPECT_EQ(next, kSentences);
    // The port's buffers hold only so much while nobody reads: most sentences came through the
    // server.
    EXPECT_GT(shown, 100) << Text(*monitor);
    monitor->WriteInput("q");
    int status = -1;
    ASSERT_TRUE(monitor->Wait(kLongMs, &status)) << Text(*monitor);
    EXPECT_EQ(status, 0) << Text(*monitor);
    test::QuitServer(*server);
}

TEST(QuickStart, ProbeFindsTheSimulatorWhenItAnswers) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    std::string path;
    auto sim = StartSim({"--answer-probe"}, path);
    ASSERT_TRUE(sim);

    auto probe =
        test::ChildProcess::Start(test::ProgramPath("quorvel"), {"probe", path, "--timeout", "10"});
    ASSERT_TRUE(probe);
    probe->CloseInput();
    int status = -1;
    ASSERT_TRUE(probe->Wait(kLongMs, &status));
    EXPECT_EQ(status, 0) << Text(*probe);
    EXPECT_EQ(Text(*probe), "A device answered on " + path + ".\n");
    EXPECT_TRUE(WaitForText(*sim, "rx 01\n")) << Text(*sim);
    test::QuitServer(*server);
}

// --- port names are paths --------------------------------------------------------------------

using PortPaths = test::ServerTest;

// Paths are case-sensitive: /x/dev and /x/Dev are two ports. And two paths of one device are
// one port, whatever their spelling: a link and its target share the port opened first.
TEST_F(PortPaths, NamesDifferingInCaseAreTwoPortsAndALinkSharesItsTargetsPort) {
    auto lowerDevice = test::DevicePair::Create();
    auto upperDevice = test::DevicePair::Create();
    ASSERT_TRUE(lowerDevice && upperDevice);
    char pattern[] = "/tmp/qpn.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::unique_ptr<const std::string, void (*)(const std::string*)> removed(
        &folder, [](const std::string* path) { std::filesystem::remove_all(*path); });
    const std::string lower = folder + "/dev";
    const std::string upper = folder + "/Dev";
    ASSERT_EQ(symlink(lowerDevice->Name().c_str(), lower.c_str()), 0);
    ASSERT_EQ(symlink(upperDevice->Name().c_str(), upper.c_str()), 0);

    quorvel::Connection connection;
    quorvel::Port upperPort = connection.Connect(upper, 9600);
    // A write to the other spelling reaches its own device, not the one open under /x/Dev.
    const test::Outcome written = test::RunQuorvel({"write", lower, "EE"});
    EXPECT_EQ(written.status, 0) << written.output;
    upperPort.Write({0x11});
    EXPECT_EQ(upperDevice->Receive(1, kLongMs), "\x11");
    EXPECT_EQ(lowerDevice->Receive(1, kLongMs), "\xEE");
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + lower + ".\n")) << Text(*server);

    // The link first, then its target and another spelling of the target's path: one port.
    quorvel::Port viaLink = connection.Connect(lower, 9600);
    quorvel::Port target = connection.Connect(lowerDevice->Name(), 9600);
    quorvel::Port dotted = connection.Connect("/dev/pts/./" + lowerDevice->Name().substr(9), 9600);
    const std::string frame = "\x03\x21\x05";
    ASSERT_TRUE(lowerDevice->Send(frame));
    for (quorvel::Port* port : {&viaLink, &target, &dotted}) {
        const std::optional<quorvel::Frame> got = port->Read(10.0f);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->bytes.data()), got->length),
                  frame);
    }
    target.Write({0x22});
    EXPECT_EQ(lowerDevice->Receive(1, kLongMs), "\x22");
    viaLink.Disconnect();
    target.Disconnect();
    dotted.Disconnect();
    upperPort.Disconnect();
    EXPECT_TRUE(test::WaitForCount(*server, "Disconnecting ", 3)) << Text(*server);
    EXPECT_EQ(test::Count(*server, "Disconnecting "), 3u) << Text(*server);
    EXPECT_EQ(test::Count(*server, "Failed"), 0u) << Text(*server);
}

// A device whose name holds control bytes (a link named so): both lines that show the name show
// them escaped, never raw on the server's terminal.
TEST(PortNames, ControlBytesOfAnOpenedNameAreShownEscaped) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string suffix = std::to_string(getpid());
    const std::string link = "/tmp/quorvel-\x1B[31mred\x1B[0m-" + suffix;
    ASSERT_EQ(symlink(device->Name().c_str(), link.c_str()), 0);
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    {
        quorvel::Connection connection;
        quorvel::Port port = connection.Connect(link, 9600);
        port.Disconnect();
    }
    unlink(link.c_str());
    const std::string shown = "/tmp/quorvel-\\x1B[31mred\\x1B[0m-" + suffix;
    EXPECT_TRUE(WaitForText(*server, "Connecting " + shown + " at 9600 bps.\n")) << Text(*server);
    EXPECT_TRUE(WaitForText(*server, "Disconnecting " + shown + ".\n")) << Text(*server);
    EXPECT_EQ(server->Output().find('\x1B'), std::string::npos) << Text(*server);
    test::QuitServer(*server);
}

using Turns = test::ServerTest;

// Rewrites the turn line's `serving` far behind its `next`, a new value each time, for SECONDS;
// prints "ready" once it has begun.
QUORVEL_CHILD(turn_scribbler) {
    if (args.size() != 1) return 2;
    test::FramesView frames;
    if (!frames.IsOpen()) return 3;
    lib::FramesBlock* block = frames.Block();
    const uint64_t end =
        platform::MonotonicMicroseconds() + static_cast<uint64_t>(std::stod(args[0]) * 1e6);
    std::printf("ready\n");
    std::fflush(stdout);
    for (uint32_t i = 0; platform::MonotonicMicroseconds() < end; ++i) {
        const uint32_t next = lib::SharedWord(block->turn.next).load();
        lib::SharedWord(block->turn.serving).store(next - 1000 - i % 100000);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}

// Turns in line are taken on Linux alone (see the handshake). A process that keeps rewriting the
// turn words delays another client's call by at most the patience of a waiter (20 ms), however
// often it writes. A quiet machine shows calls of 20 to 40 ms at the longest; the bound leaves
// room for a loaded one, and is far below the seconds a call waited when every rewrite restarted
// the waiter's patience.
TEST_F(Turns, RewritingTheTurnWordsWithoutEndHoldsNoCallLong) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    auto other = test::ScriptedClient::Start("e2e_client");
    ASSERT_TRUE(other);
    ASSERT_EQ(other->Ask("connect " + device->Name() + " 9600"), "ok 0");
    auto scribbler =
        test::ChildProcess::Start(test::SelfPath(), {"--child", "turn_scribbler", "6"});
    ASSERT_TRUE(scribbler);
    ASSERT_TRUE(scribbler->WaitForOutput("ready", kLongMs));
    const std::string reply = other->Ask("loop 0 5");
    std::istringstream fields(reply);
    std::string word;
    uint64_t calls = 0;
    uint64_t longest = 0;
    fields >> word >> calls >> word >> longest;
    ASSERT_TRUE(fields) << reply;
    std::printf("while the turn words were rewritten: %s\n", reply.c_str());
    EXPECT_GT(calls, 0u);
    EXPECT_LE(longest, 250000u) << reply;
    int status = -1;
    EXPECT_TRUE(scribbler->Wait(kLongMs, &status));
    EXPECT_EQ(status, 0);
    other->Quit();
}

// Under systemd with its output to the journal (JOURNAL_STREAM names the device and inode of
// standard output), every line of the server starts with its priority: the banner info, the
// running line a notice, connects and disconnects info, a connect that fails a warning. With
// JOURNAL_STREAM naming another stream (a shell of a service, its output elsewhere), the lines
// are as they always are.
TEST(ServerJournal, LinesCarryTheirPriorityWhenTheOutputIsTheJournal) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string& name = device->Name();
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "output to the journal" : "output elsewhere");
        // Descriptor 3 is standard output while the device and inode are looked up.
        const std::string stream = journal ? "$(stat -L -c %d:%i /proc/self/fd/3)" : "1:1";
        auto server = test::ChildProcess::Start(
            "/bin/sh", {"-c",
                        "exec 3>&1; JOURNAL_STREAM=" + stream +
                            "; export JOURNAL_STREAM; exec 3>&-; exec \"$0\"",
                        test::ProgramPath("quorvel-server")});
        ASSERT_TRUE(server);
        ASSERT_TRUE(WaitForText(*server, test::kRunning)) << Text(*server);
        {
            quorvel::Connection connection;
            quorvel::Port port = connection.Connect(name, 9600);
            EXPECT_THROW(connection.Connect("/dev/quorvel-no-such-device", 9600), quorvel::Error);
        }
        ASSERT_TRUE(WaitForText(*server, "Disconnecting " + name + ".\n")) << Text(*server);
        test::QuitServer(*server);

        const auto line = [&](int priority, const std::string& text) {
            return journal ? test::WithPriority(priority, text) : text;
        };
        const std::string output = Text(*server);
        EXPECT_EQ(output.rfind(line(6, "Quorvel - v."), 0), 0u) << output;
        for (const std::string& expected :
             {line(6, "\n") + line(5, test::kRunning),
              line(6, "Connecting " + name + " at 9600 bps.\n"),
              line(6, "Connecting /dev/quorvel-no-such-device at 9600 bps.\n") +
                  line(4, "Failed to open COM port.\n"),
              line(6, "Disconnecting " + name + ".\n")}) {
            EXPECT_NE(output.find(expected), std::string::npos) << expected << "in:\n" << output;
        }
        // Every line has its priority, or none has.
        std::istringstream lines(output);
        for (std::string text; std::getline(lines, text);) {
            EXPECT_EQ(text.size() >= 3 && text[0] == '<' && text[2] == '>', journal) << text;
        }
    }
}

}  // namespace
