// quorvel-net's Telnet session and command line, without sockets: what the peer is answered,
// what reaches the device, and what is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/options.h"
#include "net/telnet.h"
#include "platform/socket.h"
#include "wire/rates.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace net;

// Records what the session asks of a device port instead of doing it. Device data and peer bytes
// are kept apart, so a test can tell forwarded data from protocol answers.
class FakePort : public TelnetPort {
  public:
    // Both only grow. `peer` holds the raw bytes sent, IAC included, while `device` holds what is
    // left after Telnet decoding.
    Bytes device, peer;
    // Order of the calls made on the port. Data is logged as a bare "data", so the log shows when
    // it arrived and `device` shows what it was; `ToPeer` leaves no entry.
    std::vector<std::string> requests;
    uint32_t rate = 9600;

    void ToDevice(std::span<const unsigned char> data) override {
        device.insert(device.end(), data.begin(), data.end());
        requests.push_back("data");
    }
    void ToPeer(std::span<const unsigned char> bytes) override {
        peer.insert(peer.end(), bytes.begin(), bytes.end());
    }
    // Logs the rate before checking it, so refused rates are visible too, and returns the rate in
    // force. Asking for 1000 logs "rate 1000", keeps 9600 and returns 9600.
    uint32_t SetRate(uint32_t asked) override {
        requests.push_back("rate " + std::to_string(asked));
        if (IsSupportedRate(asked)) rate = asked;
        return rate;
    }
    void PurgeReceived() override { requests.push_back("purge"); }
    void Suspend(bool suspended) override { requests.push_back(suspended ? "suspend" : "resume"); }
};

// Builds requests as well as expected answers. Only the value is escaped: a mask of 0xFF goes out
// as FF FF, while the closing IAC SE is appended raw, since doubling that IAC would turn it into
// data.
Bytes Sub(unsigned char code, Bytes value) {
    Bytes out = {kIac, kSb, kOptionComPort, code};
    AppendEscaped(value, out);
    out.insert(out.end(), {kIac, kSe});
    return out;
}

// A started session on its own port. `port` must stay declared before `session`, because members
// are initialised in that order and the session is constructed from the port.
struct Session {
    FakePort port;
    TelnetSession session{port};
    // The opening offers are dropped here, so tests see only what their own input causes.
    Session() {
        session.Start();
        port.peer.clear();
    }
    // Returns only the reply to this input. The device bytes, the request log and the negotiation
    // state carry over from one call to the next.
    Bytes Answer(const Bytes& in) {
        port.peer.clear();
        session.Feed(in);
        return port.peer;
    }
};

TEST(TelnetSession, NegotiatesItsThreeOptionsOnceAndRefusesEveryOther) {
    FakePort port;
    TelnetSession session(port);
    session.Start();
    EXPECT_EQ(port.peer, (Bytes{kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, 3, kIac, kDo, 3, kIac,
                                kDo, kOptionComPort}));
    // One session serves all the steps below, so their order matters: each expected reply depends
    // on what was agreed before.
    Session s;
    // Answers to our own requests are not answered again (no negotiation loop).
    EXPECT_EQ(s.Answer({kIac, kDo, 0, kIac, kWill, 0, kIac, kDo, 3, kIac, kWill, 3}), Bytes{});
    EXPECT_EQ(s.Answer({kIac, kWill, kOptionComPort}), Bytes{});
    // The peer may ask us for the COM port option too; asking again changes nothing.
    EXPECT_EQ(s.Answer({kIac, kDo, kOptionComPort}), (Bytes{kIac, kWill, kOptionComPort}));
    // Silent only because the previous step already switched the option on for our side.
    EXPECT_EQ(s.Answer({kIac, kDo, kOptionComPort}), Bytes{});
    // Every other option is refused, each time it is offered or asked for.
    EXPECT_EQ(s.Answer({kIac, kDo, 1, kIac, kWill, 1, kIac, kDo, 200, kIac, kDont, 5}),
              (Bytes{kIac, kWont, 1, kIac, kDont, 1, kIac, kWont, 200}));
    // Switched off and on again by the peer: each change is confirmed.
    EXPECT_EQ(s.Answer({kIac, kDont, 0, kIac, kDo, 0}), (Bytes{kIac, kWont, 0, kIac, kWill, 0}));
}

TEST(TelnetSession, ComPortSubcommandsAreAnswered) {
    struct Case {
        Bytes in, answer;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {Sub(kSignature, {}), Sub(100, {'Q', 'u', 'o', 'r', 'v', 'e', 'l'}), {}},
        {Sub(kSignature, {'x'}), {}, {}},
        {Sub(kSetBaudRate, {0, 1, 0xC2, 0}), Sub(101, {0, 1, 0xC2, 0}), {"rate 115200"}},
        {Sub(kSetBaudRate, {0, 0, 3, 0xE8}), Sub(101, {0, 0, 0x25, 0x80}), {"rate 1000"}},
        {Sub(kSetBaudRate, {0, 0, 0, 0}), Sub(101, {0, 0, 0x25, 0x80}), {"rate 0"}},
        {Sub(kSetDataSize, {7}), Sub(102, {8}), {}},
        {Sub(kSetParity, {3}), Sub(103, {1}), {}},
        {Sub(kSetStopSize, {2}), Sub(104, {1}), {}},
        {Sub(kSetControl, {1}), Sub(105, {1}), {}},
        {Sub(kSetControl, {3}), Sub(105, {1}), {}},    // hardware flow control: none
        {Sub(kSetControl, {5}), Sub(105, {6}), {}},    // break on: off
        {Sub(kSetControl, {9}), Sub(105, {9}), {}},    // DTR off, accepted
        {Sub(kSetControl, {16}), Sub(105, {14}), {}},  // inbound flow control: none
        {Sub(kSetLineStateMask, {0xFF}), Sub(110, {0xFF}), {}},
        {Sub(kNotifyModemState, {}), Sub(107, {kModemCarrierDetect}), {}},  // device there
        {Sub(kNotifyLineState, {}), Sub(106, {0}), {}},
        {Sub(kPurgeData, {1}), Sub(112, {1}), {"purge"}},
        {Sub(kPurgeData, {2}), Sub(112, {2}), {}},
        {Sub(kFlowControlSuspend, {}), {}, {"suspend"}},
        {Sub(kFlowControlResume, {}), {}, {"resume"}},
    };
    for (const Case& c : cases) {
        Session s;
        EXPECT_EQ(s.Answer(c.in), c.answer) << testing::PrintToString(c.in);
        EXPECT_EQ(s.port.requests, c.requests) << testing::PrintToString(c.in);
        EXPECT_EQ(s.session.Ignored(), 0u);
    }
}

// The device goes and returns: carrier detect drops and rises, in the notice and in a poll, as
// far as the peer's modem state mask lets it see.
TEST(TelnetSession, CarrierDetectFollowsTheDevice) {
    struct Case {
        std::optional<unsigned char> mask;  // SET-MODEMSTATE-MASK sent first, if any
        Bytes gone, back;
    };
    const Case cases[] = {
        {std::nullopt, Sub(107, {0x08}), Sub(107, {0x88})},
        {0x80, Sub(107, {0x00}), Sub(107, {0x80})},
        {0x08, Sub(107, {0x08}), Sub(107, {0x08})},
        {0x10, {}, {}},  // only CTS: nothing to tell
    };
    for (const Case& c : cases) {
        struct CarrierPort : FakePort {
            bool carrier = true;
            bool CarrierDetect() override { return carrier; }
        };
        CarrierPort port;
        TelnetSession session(port);
        session.Start();
        if (c.mask) session.Feed(Sub(kSetModemStateMask, {*c.mask}));
        EXPECT_EQ(session.CarrierNotice(false), c.gone);
        EXPECT_EQ(session.CarrierNotice(true), c.back);
        port.carrier = false;
        port.peer.clear();
        session.Feed(Sub(kNotifyModemState, {}));
        EXPECT_EQ(port.peer, Sub(107, {0}));
    }
}

TEST(TelnetSession, DataKeepsItsOrderAndItsFfBytes) {
    Session s;
    Bytes in = {'a', kIac, kIac, 'b'};
    const Bytes purge = Sub(kPurgeData, {1});
    in.insert(in.end(), purge.begin(), purge.end());
    in.push_back('c');
    // Fed as one buffer on purpose: data gathered before the purge must be handed over first, or
    // the purge would overtake it. Hence two "data" entries around "purge".
    s.session.Feed(in);
    EXPECT_EQ(s.port.device, (Bytes{'a', 0xFF, 'b', 'c'}));
    EXPECT_EQ(s.port.requests, (std::vector<std::string>{"data", "purge", "data"}));
    Bytes out;
    AppendEscaped(Bytes{0xFF, 1, 0xFF}, out);
    EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 1, 0xFF, 0xFF}));
}

TEST(TelnetSession, MeaninglessInputIsIgnoredAndNothingOfItReachesTheDevice) {
    const Bytes cases[] = {
        {kIac, 7},                                     // no Telnet command
        Sub(77, {}),                                   // unknown subcommand
        {kIac, kSb, 12, 1, 2, kIac, kSe},              // another option's subnegotiation
        Sub(kSetBaudRate, {1, 2}),                     // payload of the wrong size
        Sub(kSetControl, {200}),                       // unknown value
        Sub(kPurgeData, {0}),                          //
        {kIac, kSb, kOptionComPort, 1, 0, kIac, 'x'},  // cut off by a "command" 'x'
    };
    for (const Bytes& in : cases) {
        Session s;
        EXPECT_EQ(s.Answer(in), Bytes{}) << testing::PrintToString(in);
        EXPECT_EQ(s.port.device, Bytes{}) << testing::PrintToString(in);
        // A lower bound, because one input may be counted more than once.
        EXPECT_GE(s.session.Ignored(), 1u) << testing::PrintToString(in);
        EXPECT_EQ(s.session.Failure(), "");
    }
}

TEST(TelnetSession, OverlongSubnegotiationEndsTheSession) {
    Session s;
    Bytes in = {kIac, kSb, kOptionComPort, kSignature};
    // The option and subcommand bytes count towards the limit, so this many characters exceed it
    // by two.
    in.insert(in.end(), kMaxSubnegotiation, 'A');
    in.insert(in.end(), {kIac, kSe, 'd'});
    s.session.Feed(in);
    EXPECT_NE(s.session.Failure(), "");
    EXPECT_EQ(s.port.peer, Bytes{});
    // The 'd' after the closing IAC SE must not get through either: once the session has failed,
    // the rest of the same buffer is dropped.
    EXPECT_EQ(s.port.device, Bytes{});
    // The longest valid one (a signature of 64 characters) is taken.
    Session ok;
    ok.session.Feed(Sub(kSignature, Bytes(kMaxSubnegotiation - 2, 'A')));
    EXPECT_EQ(ok.session.Failure(), "");
}

TEST(TelnetSession, NegotiatedOnceThePeerTakesPartInTelnet) {
    struct Case {
        Bytes in;
        bool negotiated;
    };
    // Our own offers don't count, since each session has already sent them. Neither do escaped
    // data bytes, an unknown command or another option's subnegotiation.
    const Case cases[] = {
        {{'d', 'a', 't', 'a', kIac, kIac}, false},  // a raw client's data
        {{kIac, 7, kIac, kSb, 12, 1, kIac, kSe}, false},
        {{kIac, kWill, kOptionComPort}, true},  // an answer to our offer
        {{kIac, kWont, kOptionBinary}, true},   // a refusal is an answer too
        {{kIac, kDo, 99}, true},                // an option of its own
        {Sub(kSignature, {}), true},
    };
    for (const Case& c : cases) {
        Session s;
        s.session.Feed(c.in);
        EXPECT_EQ(s.session.Negotiated(), c.negotiated) << testing::PrintToString(c.in);
    }
}

TEST(Options, CommandLines) {
    struct Case {
        std::vector<std::string> arguments;
        bool good;
    };
    const Case cases[] = {
        {{"COM3=7001"}, true},
        {{"/dev/ttyUSB0=7000@115200", "COM3=7001"}, true},
        {{"--listen", "0.0.0.0", "--allow", "10.1.0.0/16", "--allow", "1.2.3.4", "a=1"}, true},
        {{}, false},
        {{"a=0"}, false},
        {{"a=65536"}, false},
        {{"a=7000@1000"}, false},
        {{"a=7000", "b=7000"}, false},
        {{"=7000"}, false},
        {{"--listen", "1.2.3"}, false},
        {{"--listen", "1.2.3.256", "a=1"}, false},
        {{"--allow", "1.2.3.4/33", "a=1"}, false},
        {{"--allow"}, false},
        {{"--bogus", "a=1"}, false},
        {{"--allow-user", "alice", "--allow-user", "bob", "--max-connections", "3", "a=1"}, true},
        {{"--all-handles", "a=1"}, true},
        {{"--allow-user", "", "a=1"}, false},
        {{"--max-connections", "0", "a=1"}, false},
        {{"--max-connections", "-1", "a=1"}, false},
        {{"a=1", "--max-connections"}, false},
    };
    for (const Case& c : cases) {
        Options options;
        EXPECT_EQ(ParseOptions(c.arguments, options).empty(), c.good)
            << testing::PrintToString(c.arguments);
    }
    Options options;
    ASSERT_EQ(ParseOptions({"--allow", "10.1.0.0/16", "x=1@256000"}, options), "");
    const Service& service = options.services[0];
    EXPECT_EQ(service.rate, 256000u);
    EXPECT_EQ(service.listen, 0x7F000001u);
    EXPECT_EQ(service.protocol, Protocol::Rfc2217);
    EXPECT_EQ(service.framing, Framing::Frames);
    EXPECT_TRUE(Allowed(service, *ParseIpv4("10.1.200.3")));
    EXPECT_FALSE(Allowed(service, *ParseIpv4("10.2.0.1")));
    EXPECT_FALSE(Allowed(service, *ParseIpv4("127.0.0.1")));
    EXPECT_EQ(FormatIpv4(*ParseIpv4("192.168.0.255")), "192.168.0.255");
    EXPECT_EQ(service.maxConnections, 0u);
    EXPECT_FALSE(options.allHandles);
    // The global options apply to every listener, whether they come before or after it.
    Options limits;
    ASSERT_EQ(ParseOptions({"--allow-user", "a", "x=1", "--allow-user", "b", "--max-connections",
                            "2", "--all-handles", "y=2,raw", "--listen", "0.0.0.0"},
                           limits),
              "");
    ASSERT_EQ(limits.services.size(), 2u);
    for (const Service& each : limits.services) {
        EXPECT_EQ(each.allowUsers, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(each.maxConnections, 2u);
        EXPECT_EQ(each.listen, 0u);
    }
    EXPECT_TRUE(limits.allHandles);
}

// PORT=TCPPORT[@BAUD] with the words after it: the protocol and the framing mode.
TEST(Options, ProtocolAndFraming) {
    struct Good {
        std::string argument;
        std::string port;
        uint16_t tcpPort;
        uint32_t rate;
        Protocol protocol;
        Framing framing;
    };
    constexpr Protocol kRaw = Protocol::Raw, kTelnet = Protocol::Rfc2217;
    const Good good[] = {
        {"COM3=7000", "COM3", 7000, 9600, kTelnet, Framing::Frames},
        {"COM3=7000,raw", "COM3", 7000, 9600, kRaw, Framing::Frames},
        {"COM3=7000@115200,raw,lines", "COM3", 7000, 115200, kRaw, Framing::Lines},
        {"/dev/ttyUSB0=7000,bytes,rfc2217", "/dev/ttyUSB0", 7000, 9600, kTelnet, Framing::Bytes},
        {"a=b=1,frames", "a=b", 1, 9600, kTelnet, Framing::Frames},
        {"COM3=7000,lines,raw", "COM3", 7000, 9600, kRaw, Framing::Lines},
    };
    for (const Good& c : good) {
        Options options;
        ASSERT_EQ(ParseOptions({c.argument}, options), "") << c.argument;
        const Service& service = options.services[0];
        EXPECT_EQ(service.port, c.port) << c.argument;
        EXPECT_EQ(service.tcpPort, c.tcpPort) << c.argument;
        EXPECT_EQ(service.rate, c.rate) << c.argument;
        EXPECT_EQ(service.protocol, c.protocol) << c.argument;
        EXPECT_EQ(service.framing, c.framing) << c.argument;
    }
    const std::pair<std::string, std::string> bad[] = {
        {"COM3=7000,raw,rfc2217", "one of raw and rfc2217"},  // the error names what is wrong
        {"COM3=7000,raw,raw", "one of raw and rfc2217"},
        {"COM3=7000,lines,bytes", "not two"},
        {"COM3=7000,telnet", "'telnet'"},
        {"COM3=7000,", "''"},
        {"COM3=7000,,raw", "''"},
        {"COM3=7000,RAW", "'RAW'"},
        {"COM3=,raw", "not a TCP port"},
        {"COM3=7000@1000,raw", "not a rate"},
        {"COM3=7000,raw@9600", "'raw@9600'"},
    };
    for (const auto& [argument, part] : bad) {
        Options options;
        const std::string error = ParseOptions({argument}, options);
        EXPECT_NE(error.find(part), std::string::npos) << argument << ": " << error;
    }
}

// --services takes its listeners from the configuration file: none of the command line's.
TEST(Options, Services) {
    const std::vector<std::vector<std::string>> good = {
        {"--services"},
        {"--services", "--config", "/x/quorvel.toml"},
        {"--all-handles", "--services"},
    };
    for (const auto& arguments : good) {
        Options options;
        EXPECT_EQ(ParseOptions(arguments, options), "") << testing::PrintToString(arguments);
        EXPECT_TRUE(options.fromFile);
    }
    const std::vector<std::vector<std::string>> bad = {
        {"--services", "a=1"},
        {"--services", "--listen", "0.0.0.0"},
        {"--services", "--allow-user", "bob"},
        {"--services", "--max-connections", "2"},
        {"--services", "--allow", "10.0.0.0/8"},
        {"--config", "/x/quorvel.toml", "a=1"},
        {"--services", "--config"},
        {"--services", "--config", ""},
    };
    for (const auto& arguments : bad) {
        Options options;
        EXPECT_NE(ParseOptions(arguments, options), "") << testing::PrintToString(arguments);
    }
}

// The [[net]] tables become listeners with their own settings; the pins of their [port] apply
// where they give no rate or mode of their own.
TEST(Options, ServicesFromConfig) {
    const auto loaded = config::Parse(R"(
[port.gps]
device = "/dev/ttyUSB3"
baud = 4800
framing = "lines"

[[net]]
port = "gps"
tcp = 4001
protocol = "raw"
listen = "0.0.0.0"
allow = ["192.168.1.0/24", "10.0.0.7"]
max_connections = 4

[[net]]
port = "/dev/ttyUSB0"
tcp = 4002
baud = 115200
framing = "bytes"
users = ["alice", "*"]
)",
                                      "/x/quorvel.toml");
    ASSERT_TRUE(loaded.config) << loaded.error;
    const auto everyone = [](const std::string&) { return true; };
    std::vector<Service> services;
    ASSERT_EQ(ServicesFromConfig(*loaded.config, everyone, services), "");
    ASSERT_EQ(services.size(), 2u);
    Service gps;
    gps.port = "gps";
    gps.tcpPort = 4001;
    gps.rate = 4800;
    gps.protocol = Protocol::Raw;
    gps.framing = Framing::Lines;
    gps.listen = 0;
    gps.allow = {*ParseNetwork("192.168.1.0/24"), *ParseNetwork("10.0.0.7")};
    gps.maxConnections = 4;
    EXPECT_EQ(services[0], gps);
    Service bench;
    bench.port = "/dev/ttyUSB0";
    bench.tcpPort = 4002;
    bench.rate = 115200;
    bench.framing = Framing::Bytes;
    bench.allowUsers = {"alice", "*"};
    EXPECT_EQ(services[1], bench);
    // A user who does not exist is named with the line of the table.
    const auto nobody = [](const std::string& name) { return name != "alice"; };
    EXPECT_EQ(ServicesFromConfig(*loaded.config, nobody, services),
              "/x/quorvel.toml:15: 'users' in [[net]] names alice, who is no user of this machine");
}

// The gateway's main loop sleeps in this wait with no time-out: a connection and an interrupt
// from another thread (before or during the wait) must each end it.
TEST(ConnectionWaiter, EndsForAConnectionAndForAnInterruptBeforeOrDuringTheWait) {
    ASSERT_TRUE(platform::StartSockets());
    std::unique_ptr<platform::Listener> listener;
    platform::Endpoint address{0x7F000001, 0};
    std::string error;
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && !listener; ++attempt) {
        address.port = static_cast<uint16_t>(20000 + random() % 30000);
        listener = platform::Listen(address, error);
    }
    ASSERT_TRUE(listener) << error;
    platform::Listener* const listeners[] = {listener.get()};
    const std::unique_ptr<platform::ConnectionWaiter> waiter =
        platform::WaitForConnections(listeners, error);
    ASSERT_TRUE(waiter) << error;
    // Each wait below would last 60 s if nothing ended it.
    constexpr int kForever = 60000;
    const auto ended = [&](const auto& wait) {
        const auto start = std::chrono::steady_clock::now();
        wait();
        return std::chrono::steady_clock::now() - start < std::chrono::seconds(30);
    };
    EXPECT_TRUE(ended([&] {
        waiter->Interrupt();
        waiter->Wait(kForever);
    }));
    EXPECT_TRUE(ended([&] {
        std::thread sleeper([&] { waiter->Wait(kForever); });
        waiter->Interrupt();
        sleeper.join();
    }));
    // A connection waiting ends it too.
    const std::unique_ptr<platform::Socket> peer = platform::Connect(address, error);
    ASSERT_TRUE(peer) << error;
    EXPECT_TRUE(ended([&] { waiter->Wait(kForever); }));
    platform::Endpoint from;
    EXPECT_TRUE(listener->Accept(from));
}

}  // namespace
