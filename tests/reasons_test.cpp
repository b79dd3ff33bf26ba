// Why a connect failed, end to end against the real server: the reason and its text through
// quorvel_connect_why, the server's console (the line of Connect, then its reason), the
// command-line client, and the raw ConnectWhy block as a client of its own sees it.

#include "tests/reasons_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel.hpp"
#include "tests/support/call_client.h"
#include "tests/support/device_pair.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/args.h"
#include "wire/reasons.h"

namespace test {

// Brings about the same refusal up to three times, through the C library, the command line and the
// C++ interface, so the caller has to keep its cause in place until this returns. The text from
// the first connect is the yardstick: `row.text` need only occur in it, but the console, the
// command line and what() have to repeat it in full. The checks do not end the test, so later rows
// still run.
void ExpectRefusal(ChildProcess& server, const RefusalCase& row) {
    SCOPED_TRACE(row.what);
    quorvel::Connection connection;
    // An arbitrary value that has to survive: a refused connect leaves the caller's handle
    // unwritten.
    int32_t handle = 77;
    quorvel_connect_failure why{};
    EXPECT_EQ(quorvel_connect_why(connection.Get(), row.name.c_str(), row.rate, &handle, &why),
              QUORVEL_ERROR_CONNECT_FAILED);
    EXPECT_EQ(handle, 77);
    EXPECT_EQ(why.reason, row.reason) << why.text;
    const std::string text = why.text;
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
    // Only whether a number is given is compared, since its value depends on the system.
    EXPECT_EQ(row.systemError, why.system_error != 0) << why.system_error;

    // The console: Connect's lines as ever, then the reason, with the name.
    const std::string lines = "Connecting " + row.name + " at " + std::to_string(row.rate) +
                              " bps.\n" + row.line + "\n  reason: " + row.name + ": " + text + "\n";
    // Matched as one string, so no other output may come between the three lines. The server is
    // another process, hence the wait.
    EXPECT_TRUE(WaitForText(server, lines)) << lines << "\nnot in:\n" << Text(server);

    // The command line says it the same way (a rate it refuses itself, before any call).
    if (row.reason == QUORVEL_REASON_BAD_RATE) return;
    // Exit status 1 stands for a connect that was refused; a rate the command line rejects itself
    // ends with 2.
    const Outcome cli = RunQuorvel({"write", row.name, "00", "--baud", std::to_string(row.rate)});
    EXPECT_EQ(cli.status, 1);
    EXPECT_EQ(cli.output, "quorvel: cannot connect to " + row.name + ": " + text + "\n");

    // And the C++ interface, in what() and Reason().
    try {
        connection.Connect(row.name, row.rate);
        // Without this a connect that succeeds would throw nothing and pass unnoticed.
        ADD_FAILURE() << "connected";
    } catch (const quorvel::Error& error) {
        EXPECT_EQ(error.Reason(), row.reason);
        EXPECT_EQ(error.what(), text);
    }
}

namespace {

using Reasons = ServerTest;

TEST_F(Reasons, EachCauseSaysWhyThroughTheLibraryTheConsoleAndTheCommandLine) {
    auto device = DevicePair::Create();
    // Checked before the file and the folder are made, so that a failure here leaves neither
    // behind.
    ASSERT_TRUE(device);
    const std::string plainFile = "quorvel-reasons-plain-file";
    { std::ofstream(plainFile) << "no serial device\n"; }
    const std::string folder = "quorvel-reasons-folder";
    std::filesystem::create_directory(folder);
    // The names of the file and the folder are relative, so they hold only while the server and
    // the command line run in this test's directory. The rate row names a real device, which
    // leaves the rate as its only fault.
    const RefusalCase rows[] = {
        {"missing", "quorvel-no-such-port", 9600, QUORVEL_REASON_NO_SUCH_DEVICE,
         "no such device: nothing of that name exists", "Failed to open COM port.", true},
        {"plain file", plainFile, 9600, QUORVEL_REASON_NOT_A_TERMINAL,
         "not a serial device: a plain file", "Failed to open COM port.", false},
        {"folder", folder, 9600, QUORVEL_REASON_NOT_A_TERMINAL, "not a serial device: a folder",
         "Failed to open COM port.", false},
        {"rate", device->Name(), 12345, QUORVEL_REASON_BAD_RATE,
         "12345 bit/s is not an accepted rate; use one of 110, 300, 600, 1200, 2400, 4800, 9600, "
         "14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000",
         "Invalid baud rate.", false},
    };
    for (const RefusalCase& row : rows) ExpectRefusal(*server, row);
    // An ASSERT that fails in there returns from that function alone, so the two removals below
    // still run.
    ExpectPlatformRefusals(*server, *device);
    std::filesystem::remove(plainFile);
    std::filesystem::remove(folder);

    // The command line refuses a rate of its own accord, naming the 15.
    const Outcome cli = RunQuorvel({"write", device->Name(), "00", "--baud", "12345"});
    EXPECT_EQ(cli.status, 2);
    EXPECT_EQ(cli.output,
              "quorvel: --baud 12345 is not an accepted rate; use one of 110, 300, 600, 1200, "
              "2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000 (see "
              "\"quorvel --help\")\n");
}

TEST_F(Reasons, AllHandlesInUse) {
    auto device = DevicePair::Create();
    ASSERT_TRUE(device);
    quorvel::Connection connection;
    std::vector<quorvel::Port> ports;
    // One device fills the whole table, as the server lets several handles share a port. `ports`
    // keeps them in use during the checks below.
    for (int i = 0; i < QUORVEL_MAX_HANDLES; ++i)
        ports.push_back(connection.Connect(device->Name(), 9600));
    // Compared in full, with the 8 written out: a change of QUORVEL_MAX_HANDLES has to change it
    // too.
    const std::string text =
        "all 8 client handles of the server are in use; disconnect one (quorvel status lists "
        "them) and connect again";
    int32_t handle = 77;
    quorvel_connect_failure why{};
    EXPECT_EQ(quorvel_connect_why(connection.Get(), device->Name().c_str(), 9600, &handle, &why),
              QUORVEL_ERROR_CONNECT_FAILED);
    EXPECT_EQ(why.reason, QUORVEL_REASON_NO_FREE_HANDLE);
    EXPECT_EQ(why.text, text);
    EXPECT_TRUE(WaitForText(*server, "  reason: " + device->Name() + ": " + text + "\n"))
        << Text(*server);
    // A client of its own, holding no handle, is refused as well: the limit counts the handles of
    // all clients together.
    const Outcome cli = RunQuorvel({"write", device->Name(), "00"});
    EXPECT_EQ(cli.output, "quorvel: cannot connect to " + device->Name() + ": " + text + "\n");
}

// ConnectWhy as a client of its own sees it: the bytes it does not answer in are left alone,
// and Connect (id 1) prints the same reason while answering what it always answered.
TEST_F(Reasons, RawConnectWhyFillsOnlyItsAnswers) {
    auto device = DevicePair::Create();
    ASSERT_TRUE(device);
    CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    for (const bool connects : {false, true}) {
        SCOPED_TRACE(connects);
        ConnectWhyArgs args;
        // A fill other than zero shows up each byte the server writes, even a zero. Only the
        // inputs are then set, and `before` is copied after them.
        std::memset(&args, 0xA5, sizeof args);
        std::memset(args.portName, 0, sizeof args.portName);
        const std::string name = connects ? device->Name() : "quorvel-no-such-port";
        std::memcpy(args.portName, name.data(), name.size());
        args.baudRate = 9600;
        const ConnectWhyArgs before = args;
        const CallResult result =
            raw.Call(static_cast<uint32_t>(FunctionId::ConnectWhy), &args, sizeof args, kLongMs);
        ASSERT_TRUE(result.returned);
        // The status is the same in both passes; whether the port was opened shows only in
        // `connected`.
        EXPECT_EQ(result.status, 2u);
        EXPECT_EQ(std::memcmp(args.reserved, before.reserved, sizeof args.reserved), 0);
        EXPECT_EQ(std::memcmp(args.gap, before.gap, sizeof args.gap), 0);
        EXPECT_EQ(args.connected, connects ? 1 : 0);
        if (connects) {
            // These zeros and the empty text replaced 0xA5 bytes, so the server did write them.
            EXPECT_EQ(args.clientHandle, 0);
            EXPECT_EQ(args.reason, static_cast<uint32_t>(ConnectReason::None));
            EXPECT_EQ(args.systemError, 0);
            EXPECT_STREQ(args.text, "");
        } else {
            // Still the 0xA5 fill: a refusal leaves the handle alone here too.
            EXPECT_EQ(args.clientHandle, before.clientHandle);
            EXPECT_EQ(args.reason, static_cast<uint32_t>(ConnectReason::NoSuchDevice));
            EXPECT_EQ(args.systemError, 2);  // ENOENT, ERROR_FILE_NOT_FOUND
            // Has to stop the test, since the next line reads `text` as a C string and would run
            // past its end.
            ASSERT_NE(std::memchr(args.text, '\0', sizeof args.text), nullptr);
            EXPECT_TRUE(WaitForText(*server, "  reason: " + name + ": " + args.text + "\n"));
        }
    }

    ConnectArgs old{};
    // The name is exactly 20 characters, so its terminator is not copied; the zeroed block
    // supplies it.
    std::memcpy(old.portName, "quorvel-no-such-port", 20);
    old.baudRate = 9600;
    const CallResult result =
        raw.Call(static_cast<uint32_t>(FunctionId::Connect), &old, sizeof old, kLongMs);
    ASSERT_TRUE(result.returned);
    EXPECT_EQ(old.connected, 0);
    // The first of the two came from the ConnectWhy pass with the missing port, so waiting for one
    // would prove nothing about Connect.
    EXPECT_TRUE(WaitForCount(*server,
                             "Failed to open COM port.\n  reason: quorvel-no-such-port: no such "
                             "device",
                             2))
        << Text(*server);
}

}  // namespace
}  // namespace test
