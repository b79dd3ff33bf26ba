// The command-line client `quorvel` and the client library under the real server name, with no
// server running: help texts, refused command lines and the one-line reasons with their exit
// statuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel.hpp"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "wire/version.h"

namespace {

using test::Outcome;
using test::RunQuorvel;

// Runs the client programs as child processes and judges each run by its exit status and captured
// output, with the C library and C++ interface asked directly in one test. The statuses form one
// scheme: 0 for help and version, 2 for a command line that is refused, 1 for a good one that
// finds no server. Tests whose result depends on the server name being free assert that first and
// stop if it is taken. This helper counts newlines for the checks that a refusal is a single line.
size_t Lines(const std::string& text) {
    size_t lines = 0;
    // Newline characters are counted, not pieces of text: "a\nb" gives 1, and a last line without
    // its newline adds nothing. A count of 1 therefore also shows that the line was ended.
    for (char c : text) lines += c == '\n' ? 1 : 0;
    return lines;
}

TEST(ClientWithoutServer, LibraryReportsNoServer) {
    ASSERT_EQ(quorvel_server_running(), 0) << "a server runs: these tests need the name free";
    quorvel_client* client = nullptr;
    // A failed open has to leave the caller's pointer null, so that nothing can be mistaken for a
    // client to close.
    EXPECT_EQ(quorvel_open(&client), QUORVEL_ERROR_NO_SERVER);
    EXPECT_EQ(client, nullptr);
    EXPECT_FALSE(quorvel::Connection::ServerRunning());
    // The constructor must throw. Reaching the next statement is the failure, and an exception of
    // another type passes the catch and fails the test through the framework.
    try {
        quorvel::Connection connection;
        ADD_FAILURE() << "no exception";
    } catch (const quorvel::Error& error) {
        EXPECT_EQ(error.Code(), QUORVEL_ERROR_NO_SERVER);
    }
}

// Every program answers --help and --version at once with status 0 (the server without starting
// a server: one that did would keep serving, its input at an end), and refuses an option it
// does not know with one line that points to --help and status 2.
TEST(Programs, HelpVersionAndUnknownOptions) {
    ASSERT_EQ(quorvel_server_running(), 0) << "a server runs: these tests need the name free";
    // These programs are required: a missing one fails the test, while the simulator below joins
    // the list only when its file exists.
    std::vector<std::string> programs = {"quorvel-server", "quorvel", "quorvel-net"};
    // The simulator is built where there are pseudo-terminals.
    if (std::filesystem::exists(test::ProgramPath("quorvel-sim")))
        programs.push_back("quorvel-sim");
    for (const std::string& program : programs) {
        const Outcome help = test::RunProgram(program, {"--help"});
        EXPECT_EQ(help.status, 0) << program << "\n" << help.output;
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        // The same form is used for the prefixes below.
        EXPECT_EQ(help.output.rfind("Usage: " + program, 0), 0u) << help.output;
        EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;

        const Outcome version = test::RunProgram(program, {"--version"});
        EXPECT_EQ(version.status, 0) << program << "\n" << version.output;
        // The whole output is compared, so a banner or an extra line would fail. QUORVEL_VERSION
        // has to be a string literal, as it is joined to its neighbours at compile time.
        EXPECT_EQ(version.output, program + " " QUORVEL_VERSION "\n");

        const Outcome unknown = test::RunProgram(program, {"--frobnicate"});
        EXPECT_EQ(unknown.status, 2) << program << "\n" << unknown.output;
        EXPECT_EQ(Lines(unknown.output), 1u) << unknown.output;
        EXPECT_EQ(unknown.output.rfind(program + ": ", 0), 0u) << unknown.output;
        EXPECT_NE(unknown.output.find("--frobnicate"), std::string::npos) << unknown.output;
        EXPECT_NE(unknown.output.find(program + " --help"), std::string::npos) << unknown.output;
    }
    // Asked again after the loop, so that a server left running by one of the calls above shows up
    // here.
    EXPECT_EQ(quorvel_server_running(), 0);
}

TEST(QuorvelCommand, HelpListsTheCommandsAndEachCommandHasItsOwn) {
    const Outcome overview = RunQuorvel({"--help"});
    EXPECT_EQ(overview.status, 0);
    const char* commands[] = {"status", "monitor", "write", "block", "probe"};
    for (const char* command : commands) {
        // The two leading spaces look for the command as an indented entry of the list; the bare
        // word could also turn up in running text.
        EXPECT_NE(overview.output.find(std::string("  ") + command), std::string::npos) << command;
        const Outcome help = RunQuorvel({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.output.rfind(std::string("Usage: quorvel ") + command, 0), 0u)
            << help.output;
    }
    EXPECT_NE(RunQuorvel({"monitor", "--help"}).output.find("--baud"), std::string::npos);
    EXPECT_NE(RunQuorvel({"probe", "--help"}).output.find("--timeout"), std::string::npos);
    // Only the commands that take --framing are asked; status refuses it, as the bad command lines
    // below show.
    for (const char* command : {"monitor", "write", "block"}) {
        EXPECT_NE(RunQuorvel({command, "--help"}).output.find("--framing"), std::string::npos)
            << command;
    }
    EXPECT_NE(RunQuorvel({"write", "--help"}).output.find("--text"), std::string::npos);
}

TEST(QuorvelCommand, BadCommandLinesGiveStatus2AndOneLine) {
    // Several entries sit just past a limit: 2 * 257 hex digits make 257 bytes and 257 letters of
    // text do too, where a write takes 256; the port name has 64 characters; 0x100000000 is 2^32.
    // Doubled backslashes are C++ escapes, so the program itself sees AT\q, a lone trailing
    // backslash, or \x4 with one digit short.
    const std::vector<std::vector<std::string>> lines = {
        {"frobnicate"},
        {"status", "extra"},
        {"monitor"},
        {"monitor", "COM1", "COM2"},
        {"monitor", "COM1", "--baud", "0"},
        {"monitor", "COM1", "--baud", "fast"},
        {"monitor", "COM1", "--baud"},
        {"write", "COM1"},
        {"write", "COM1", "0G"},
        {"write", "COM1", "123"},
        {"write", "COM1", std::string(2 * 257, 'A')},
        {"write", "COM1", "00", "--bogus"},
        {"write", std::string(64, 'c'), "00"},
        {"block", "COM1", "--head", "1"},
        {"block", "COM1", "--head", "1", "--tail", "0x100000000"},
        {"block", "COM1", "--head", "-1", "--tail", "2"},
        {"block", "--head", "1", "--tail", "2"},
        {"probe", "COM1", "--timeout", "-1"},
        {"probe", "COM1", "--timeout", "nan"},
        {"probe", "COM1", "--timeout=soon"},
        {"status", "--baud", "9600"},
        {"monitor", "COM1", "--framing", "text"},
        {"probe", "COM1", "--framing", "lines"},
        {"monitor", "COM1", "--framing"},
        {"status", "--framing", "lines"},
        {"monitor", "COM1", "--text", "AT"},
        {"write", "COM1", "--text", ""},
        {"write", "COM1", "--text", "AT\\q"},
        {"write", "COM1", "--text", "AT\\"},
        {"write", "COM1", "--text", "\\x4"},
        {"write", "COM1", "--text", "\\xG0"},
        {"write", "COM1", "00", "--text", "AT"},
        {"write", "COM1", "--text", std::string(257, 'A')},
    };
    for (const auto& line : lines) {
        const Outcome outcome = RunQuorvel(line);
        // The words are joined only for the failure message, to tell which command line went
        // wrong.
        std::string shown;
        for (const auto& word : line) shown += word + " ";
        // With no server running, a command line that got as far as looking for one would end with
        // 1, so 2 shows that the words are checked first.
        EXPECT_EQ(outcome.status, 2) << shown << "\n" << outcome.output;
        EXPECT_EQ(Lines(outcome.output), 1u) << shown << "\n" << outcome.output;
        EXPECT_EQ(outcome.output.rfind("quorvel: ", 0), 0u) << outcome.output;
    }
    // No words at all is also status 2, but the answer is the usage text, so the one-line rule is
    // not applied.
    const Outcome bare = RunQuorvel({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_NE(bare.output.find("Usage: quorvel"), std::string::npos);
}

TEST(QuorvelCommand, WithoutServerEveryCommandFailsWithOneLine) {
    ASSERT_EQ(quorvel_server_running(), 0) << "a server runs: these tests need the name free";
    // Each of these must pass the command line check, or the status would be 2 instead of 1. They
    // cover both "--tail 2" and "--tail=0x120", hex and decimal, and each text escape: the long
    // --text value stands for seven bytes, A, T, CR, LF, tab, backslash and zero.
    std::vector<std::vector<std::string>> lines = {
        {"status"},
        {"monitor", "COM1"},
        {"write", "COM1", "030D41"},
        {"block", "COM1", "--head", "1", "--tail=0x120", "AA", "BB"},
        {"probe", "COM1", "--timeout", "0.1", "--baud=19200"},
        {"monitor", "COM1", "--framing", "lines"},
        {"write", "COM1", "--text", "AT\\r\\n\\t\\\\\\x00", "--framing=bytes"},
        {"block", "COM1", "--head", "1", "--tail", "2", "--framing", "frames"},
        {"probe", "COM1", "--timeout", "0.1", "--framing", "frames"},
    };
    // 256 bytes, each written as \x41: the most a write takes.
    std::string escaped;
    // The argument grows to 1024 characters but stands for 256 bytes, so the limit has to be
    // applied after the escapes are decoded. One byte more is refused in the test above.
    for (int i = 0; i < QUORVEL_MAX_WRITE; ++i) escaped += "\\x41";
    lines.push_back({"write", "COM1", "--text", escaped});
    for (const auto& line : lines) {
        const Outcome outcome = RunQuorvel(line);
        EXPECT_EQ(outcome.status, 1) << line[0] << "\n" << outcome.output;
        // The complete output is compared, so every command gives the same line with nothing
        // before or after it.
        EXPECT_EQ(outcome.output, test::NoServerLine()) << line[0];
    }
}

}  // namespace
