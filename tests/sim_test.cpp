// The device simulator quorvel-sim, driven from the device end of its pseudo-terminal as the
// server would open it: frames given and generated, the lines of a file, NMEA sentences, random
// bytes, probe answers, the log of what it receives, its link and its end.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/sim_streams.h"

namespace {

// Runs the simulator as a child process and checks it from two sides: the bytes on its terminal,
// and its printed output and exit status. Sim takes the first printed line as the device path and
// opens it, after which Send and Receive use that descriptor. A constructor cannot return a
// failure, so a test must check that device is not negative before going on. The test of refused
// command lines starts the process directly, since no path is expected there.
constexpr uint32_t kLongMs = 30000;

using Bytes = std::vector<unsigned char>;

// The simulator running with `args`, and its device opened raw.
class Sim {
  public:
    explicit Sim(const std::vector<std::string>& args) {
        process = test::ChildProcess::Start(test::ProgramPath("quorvel-sim"), args);
        if (!process) return;
        if (!process->WaitForOutput("\n", kLongMs)) {
            ADD_FAILURE() << "no device path: " << process->Output();
            return;
        }
        const std::string output = process->Output();
        path = output.substr(0, output.find('\n'));
        // O_NONBLOCK leaves all waiting to poll in Receive, and O_CLOEXEC keeps this descriptor
        // out of simulators started later.
        device = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (device < 0) ADD_FAILURE() << "cannot open " << path;
    }
    ~Sim() {
        if (device >= 0) close(device);
    }

    // Collects `count` bytes from the device, or what came within `milliseconds`.
    Bytes Receive(size_t count, int milliseconds) {
        Bytes bytes;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            // The time left is cut to whole milliseconds, so a remainder below 1 ms also ends the
            // wait.
            if (left <= 0) break;
            pollfd input = {device, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the deadline check.
            if (poll(&input, 1, static_cast<int>(left)) <= 0) continue;
            unsigned char buffer[256];
            // Never takes more than was asked for, so surplus bytes stay in the terminal for a
            // following Receive that expects silence.
            const ssize_t n = read(device, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    bool Send(const Bytes& bytes) {
        return write(device, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    std::unique_ptr<test::ChildProcess> process;
    std::string path;
    int device = -1;
};

TEST(Sim, SendsGivenFramesThenGeneratedOnes) {
    Sim sim({"--send", "030D41", "0x02:21", "--rate", "50", "--type", "22", "--length", "5",
             "--count", "3", "--delay", "0.2"});
    ASSERT_GE(sim.device, 0);
    // A generated frame here is the length 5, the type read as hex 22, and a three-byte counter,
    // high byte first, running 0, 1, 2 for --count 3.
    const Bytes expected = {0x03, 0x0D, 0x41, 0x02, 0x21,                    // given
                            0x05, 0x22, 0x00, 0x00, 0x00, 0x05, 0x22, 0x00,  // generated
                            0x00, 0x01, 0x05, 0x22, 0x00, 0x00, 0x02};
    EXPECT_EQ(sim.Receive(expected.size(), kLongMs), expected);
    // --count ends the generation.
    EXPECT_TRUE(sim.Receive(1, 300).empty());
}

TEST(Sim, SendsTheLinesOfAFileWithTheirLineEnds) {
    char path[] = "/tmp/quorvel-sim-lines-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    const std::string text = "AT\r\nOK\n\nno end";
    ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
    {
        // All at once, once.
        Sim sim({"--lines", path, "--delay", "0.2"});
        ASSERT_GE(sim.device, 0);
        EXPECT_EQ(sim.Receive(text.size(), kLongMs), Bytes(text.begin(), text.end()));
        EXPECT_TRUE(sim.Receive(1, 300).empty());
    }
    {
        // Paced, and round the file again for --count.
        Sim sim({"--lines", path, "--rate", "50", "--count", "6", "--delay", "0.2"});
        ASSERT_GE(sim.device, 0);
        const std::string expected = text + "AT\r\nOK\n";
        EXPECT_EQ(sim.Receive(expected.size(), kLongMs), Bytes(expected.begin(), expected.end()));
        EXPECT_TRUE(sim.Receive(1, 300).empty());
    }
    unlink(path);
}

// Each sentence is checked as an NMEA reader would: $, the fields, * and the XOR of the
// characters between them in two hex digits, CR LF; GGA and RMC by turns, the time counting.
TEST(Sim, SendsNmeaSentencesInOrderWithValidChecksums) {
    constexpr int kSentences = 6;
    Sim sim({"--nmea", "--rate", "50", "--count", std::to_string(kSentences), "--delay", "0.2"});
    ASSERT_GE(sim.device, 0);
    std::string text;
    for (int lines = 0; lines < kSentences;) {
        const Bytes chunk = sim.Receive(1, kLongMs);
        ASSERT_EQ(chunk.size(), 1u) << "after " << text;
        text += static_cast<char>(chunk[0]);
        lines += chunk[0] == '\n' ? 1 : 0;
    }
    EXPECT_TRUE(sim.Receive(1, 300).empty()) << "--count ends the sentences";
    size_t at = 0;
    for (int n = 0; n < kSentences; ++n) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string sentence = text.substr(at, end - at);
        at = end + 2;
        ASSERT_GT(sentence.size(), 10u);
        EXPECT_EQ(sentence[0], '$') << sentence;
        const size_t star = sentence.size() - 3;
        ASSERT_EQ(sentence[star], '*') << sentence;
        unsigned checksum = 0;
        for (size_t i = 1; i < star; ++i) checksum ^= static_cast<unsigned char>(sentence[i]);
        EXPECT_EQ(std::strtoul(sentence.substr(star + 1).c_str(), nullptr, 16), checksum)
            << sentence;
        EXPECT_EQ(sentence.substr(1, 6), n % 2 == 0 ? "GPGGA," : "GPRMC,") << sentence;
        char time[16];
        std::snprintf(time, sizeof time, "0000%02d.00,", n);
        EXPECT_EQ(sentence.substr(7, 10), time) << sentence;
    }
}

TEST(Sim, RandomBytesComeFromTheSeedAtThePaceOfTheRate) {
    // The stream as documented: splitmix64 from the seed, 8 bytes a word, least significant
    // first. Its first word from seed 0 is E220A8397B1DCDAF.
    {
        Sim sim({"--random-bytes", "--seed", "0", "--count", "8", "--baud", "115200"});
        ASSERT_GE(sim.device, 0);
        EXPECT_EQ(sim.Receive(8, kLongMs), (Bytes{0xAF, 0xCD, 0x1D, 0x7B, 0x39, 0xA8, 0x20, 0xE2}));
    }
    constexpr size_t kCount = 3000;
    Sim sim({"--random-bytes", "--seed", "42", "--count", std::to_string(kCount), "--baud",
             "115200", "--delay", "0.2"});
    ASSERT_GE(sim.device, 0);
    Bytes expected;
    tools::RandomBytes random(42);
    for (size_t i = 0; i < kCount; ++i) expected.push_back(random.Next());
    EXPECT_EQ(sim.Receive(kCount, kLongMs), expected);
    EXPECT_TRUE(sim.Receive(1, 300).empty()) << "--count ends the bytes";

    // 100 bytes a second: far from all of them within half a second.
    Sim slow({"--random-bytes", "--baud", "1000", "--count", "10000"});
    ASSERT_GE(slow.device, 0);
    EXPECT_LT(slow.Receive(10000, 500).size(), 1000u);
}

TEST(Sim, AnswersProbeRequestsAndLogsWhatItReceives) {
    Sim sim({"--answer-probe"});
    ASSERT_GE(sim.device, 0);
    ASSERT_TRUE(sim.Send({0x01}));
    EXPECT_EQ(sim.Receive(1, kLongMs), Bytes{0x3F});
    ASSERT_TRUE(sim.process->WaitForOutput("rx 01\n", kLongMs));
    // A 01 inside a longer chunk of data is no probe request.
    ASSERT_TRUE(sim.Send({0x00, 0x00, 0x00, 0x01, 0xAA}));
    // Waiting for the log line shows that the simulator has taken the chunk before the 300 ms of
    // silence are measured.
    ASSERT_TRUE(sim.process->WaitForOutput("rx 00 00 00 01 AA\n", kLongMs))
        << sim.process->Output();
    EXPECT_TRUE(sim.Receive(1, 300).empty());

    Sim silent({});
    ASSERT_GE(silent.device, 0);
    ASSERT_TRUE(silent.Send({0x01}));
    ASSERT_TRUE(silent.process->WaitForOutput("rx 01\n", kLongMs));
    EXPECT_TRUE(silent.Receive(1, 300).empty()) << "answers only with --answer-probe";
}

TEST(Sim, LinkLivesAsLongAsTheSimulator) {
    char directory[] = "/tmp/quorvel-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string link = std::string(directory) + "/device";
    // A link left behind by a simulator that was killed is replaced.
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    {
        Sim sim({"--link", link, "--duration", "1"});
        ASSERT_GE(sim.device, 0);
        // readlink adds no terminator; the zeroed array and the spare byte supply it.
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(sim.path, target);
        int status = -1;
        ASSERT_TRUE(sim.process->Wait(kLongMs, &status));
        EXPECT_EQ(status, 0) << sim.process->Output();
        struct stat gone;
        // lstat looks at the link itself; stat would also fail on a link left behind whose
        // terminal is gone.
        EXPECT_NE(lstat(link.c_str(), &gone), 0) << "the link is removed at the end";
    }
    rmdir(directory);
}

TEST(Sim, BadCommandLinesAreRefused) {
    const std::vector<std::vector<std::string>> lines = {
        {"--send"},
        {"--send", "0"},
        {"--rate", "0"},
        {"--length", "1"},
        {"--type", "1"},
        {"--type", "0102"},
        {"--bogus"},
        {"--duration", "-1"},
        {"--link"},
        {"--count", "many"},
        {"--lines"},
        {"--nmea", "--random-bytes"},
        {"--lines", "/dev/null", "--nmea"},
        {"--nmea", "--type", "21"},
        {"--random-bytes", "--length", "4"},
        {"--seed", "1"},
        {"--baud", "9600"},
        {"--random-bytes", "--rate", "10"},
        {"--random-bytes", "--baud", "0"},
        {"--random-bytes", "--seed", "-1"},
    };
    for (const auto& line : lines) {
        auto process = test::ChildProcess::Start(test::ProgramPath("quorvel-sim"), line);
        ASSERT_TRUE(process);
        int status = -1;
        ASSERT_TRUE(process->Wait(kLongMs, &status));
        EXPECT_EQ(status, 2) << line[0] << ": " << process->Output();
        EXPECT_EQ(process->Output().rfind("quorvel-sim: ", 0), 0u) << process->Output();
    }
    // A file that cannot be read is a failure, not a bad command line.
    auto process =
        test::ChildProcess::Start(test::ProgramPath("quorvel-sim"), {"--lines", "/nonexistent"});
    ASSERT_TRUE(process);
    int status = -1;
    ASSERT_TRUE(process->Wait(kLongMs, &status));
    EXPECT_EQ(status, 1) << process->Output();
    EXPECT_NE(process->Output().find("cannot read /nonexistent"), std::string::npos)
        << process->Output();
}

}  // namespace
