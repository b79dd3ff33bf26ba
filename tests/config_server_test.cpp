// The server with a configuration file, on both platforms: a port's name opens its device and is
// what the statistics show, its device reaches the same port, a pinned rate refuses another
// through the C library, the C++ interface, the command line, the console and the plain Connect
// (id 1); a pinned mode refuses a connect in another, and is the one a connect that asks for none
// gets.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/quorvel.h"
#include "client/quorvel.hpp"
#include "tests/reasons_test.h"
#include "tests/support/call_client.h"
#include "tests/support/device_pair.h"
#include "tests/support/server_process.h"
#include "wire/args.h"

namespace test {
namespace {

namespace fs = std::filesystem;

class ConfigServer : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
        gps = DevicePair::Create();
        text = DevicePair::Create();
        ASSERT_TRUE(gps && text);
        file = (fs::temp_directory_path() / "quorvel-config-server.toml").string();
        // Literal strings: a Windows path has backslashes.
        std::ofstream(file) << "[port.gps]\ndevice = '" << gps->Name()
                            << "'\nbaud = 4800\n\n[port.text]\ndevice = '" << text->Name()
                            << "'\nframing = \"lines\"\n";
        server = StartServer({"--config", file});
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        if (server) QuitServer(*server);
        fs::remove(file);
    }

    // The open port entries' names, with their clients.
    static std::string OpenPorts() {
        const quorvel_statistics_snapshot snapshot = quorvel::Connection::Statistics();
        std::string ports;
        for (const quorvel_port_statistics& port : snapshot.ports) {
            if (port.open == 0) continue;
            ports += std::string(port.name) + ":" + std::to_string(port.clients) + "@" +
                     std::to_string(port.baud_rate) + " ";
        }
        return ports;
    }

    std::unique_ptr<DevicePair> gps, text;
    std::string file;
    std::unique_ptr<ChildProcess> server;
};

TEST_F(ConfigServer, NamesAndPinnedRate) {
    EXPECT_TRUE(WaitForText(*server, "Configuration: " + file + " (2 ports)\n")) << Text(*server);
    const std::string pinned =
        "port gps is pinned at 4800 bps by " + file + "; connect at 4800 bps or change the file";
    for (const std::string& name : {std::string("gps"), gps->Name()}) {
        ExpectRefusal(*server, {"pinned rate", name, 9600, QUORVEL_REASON_RATE_PINNED, pinned,
                                "Invalid baud rate.", false});
    }

    quorvel::Connection connection;
    quorvel::Port byName = connection.Connect("gps", 4800);
    quorvel::Port byDevice = connection.Connect(gps->Name(), 4800);
    EXPECT_EQ(OpenPorts(), "gps:2@4800 ");
    ASSERT_TRUE(gps->Send(std::string("\x03\x0D\x41", 3)));
    for (quorvel::Port* port : {&byName, &byDevice}) {
        const auto frame = port->Read(kLongMs / 1000.0f);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->Type(), 0x0D);
    }

    // The plain Connect (id 1): its usual lines, then the reason.
    CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    ConnectArgs args{};
    std::memcpy(args.portName, "gps", 3);
    args.baudRate = 115200;
    const CallResult result =
        raw.Call(static_cast<uint32_t>(FunctionId::Connect), &args, sizeof args, kLongMs);
    ASSERT_TRUE(result.returned);
    EXPECT_EQ(args.connected, 0);
    const std::string lines =
        "Connecting gps at 115200 bps.\nInvalid baud rate.\n  reason: gps: "
        "port gps is pinned at 4800 bps by " +
        file + "; connect at 4800 bps or change the file\n";
    EXPECT_TRUE(WaitForText(*server, lines)) << Text(*server);
    EXPECT_EQ(OpenPorts(), "gps:2@4800 ");
}

TEST_F(ConfigServer, PinnedMode) {
    quorvel::Connection connection;
    int32_t handle = -1;
    quorvel_connect_failure why{};
    const quorvel_connect_options frames{sizeof(quorvel_connect_options), QUORVEL_FRAMING_FRAMES, 0,
                                         0};
    EXPECT_EQ(quorvel_connect_with(connection.Get(), "text", 9600, &frames, &handle, &why),
              QUORVEL_ERROR_CONNECT_FAILED);
    EXPECT_EQ(why.reason, QUORVEL_REASON_FRAMING_MISMATCH);
    EXPECT_EQ(std::string(why.text), "port text is pinned to lines mode by " + file +
                                         "; connect in lines mode or change the file");

    // A connect that asks for no mode (ConnectWhy, id 12, as a client of its own or an older
    // library calls it) gets the pinned one: the port opens in lines mode.
    CallClient raw;
    ASSERT_TRUE(raw.IsOpen()) << raw.Error();
    ConnectWhyArgs args{};
    std::memcpy(args.portName, "text", 4);
    args.baudRate = 9600;
    const CallResult result =
        raw.Call(static_cast<uint32_t>(FunctionId::ConnectWhy), &args, sizeof args, kLongMs);
    ASSERT_TRUE(result.returned);
    ASSERT_EQ(args.connected, 1) << args.text;
    const quorvel_statistics_snapshot snapshot = quorvel::Connection::Statistics();
    bool found = false;
    for (const quorvel_port_statistics& port : snapshot.ports) {
        if (port.open == 0) continue;
        EXPECT_STREQ(port.name, "text");
        EXPECT_EQ(port.framing, static_cast<uint32_t>(QUORVEL_FRAMING_LINES));
        found = true;
    }
    EXPECT_TRUE(found);
    // The library asks for its mode: lines joins.
    quorvel::Port lines = connection.Connect("text", 9600, quorvel::Framing::Lines);
    ASSERT_TRUE(text->Send("$GPGGA,1\r\n"));
    const auto frame = lines.Read(kLongMs / 1000.0f);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Type(), QUORVEL_LINE);
    DisconnectArgs bye{};
    bye.clientHandle = args.clientHandle;
    ASSERT_TRUE(raw.Call(static_cast<uint32_t>(FunctionId::Disconnect), &bye, sizeof bye, kLongMs)
                    .returned);
}

}  // namespace
}  // namespace test
