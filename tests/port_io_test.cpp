// Port sessions and port input and output on real serial devices: a pseudo-terminal on Linux, a
// COM name linked to one under Wine. The tests use the tables and wait set of a server object of
// their own, as the server does; every test ends with all clients detached and all ports closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "host/server_host.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "ports/client.h"
#include "ports/client_read.h"
#include "ports/packet.h"
#include "ports/serial_port.h"
#include "tests/support/device_pair.h"

namespace {

using namespace std::chrono_literals;

// Generous limits: they bound a wait only when something is wrong.
constexpr std::chrono::milliseconds kLongWait = 20s;
constexpr uint32_t kLongWaitMs = 20000;

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

std::string FrameOf(const PacketRef& packet) {
    return std::string(reinterpret_cast<const char*>(packet->Bytes()), packet->Length());
}

bool IsSignalled(platform::Handle event) {
    return platform::WaitForOne(event, 0) == 0;
}

void DetachAll(ServerHost& host) {
    for (Client& client : host.clientTable) {
        if (!client.IsFree()) client.GetPort()->Detach(&client);
    }
}

SerialPort* EntryNamed(ServerHost& host, const std::string& name) {
    for (SerialPort& port : host.portTable) {
        if (port.NameEquals(name.c_str())) return &port;
    }
    return nullptr;
}

std::vector<platform::Handle> WaitSetContents(const ServerHost& host) {
    std::vector<platform::Handle> handles;
    for (uint32_t i = 0; i < host.waitSet.Count(); ++i) handles.push_back(host.waitSet.At(i));
    std::sort(handles.begin(), handles.end());
    return handles;
}

// The wait set holds the two events of every open entry and nothing else.
void ExpectWaitSetHoldsOpenPorts(const ServerHost& host) {
    std::vector<platform::Handle> expected;
    for (const SerialPort& port : host.portTable) {
        if (!port.IsOpen()) continue;
        expected.push_back(port.ReadEvent());
        expected.push_back(port.WriteEvent());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(WaitSetContents(host), expected);
}

// Runs `action`, which must throw `exception`, and returns its message.
template <typename Action>
std::string MessageOf(Action action) {
    try {
        action();
    } catch (const exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// The reason of the refusal that `action` throws; None when it throws none (or another one).
template <typename Action>
ConnectReason ReasonOf(Action action) {
    try {
        action();
    } catch (const ConnectRefused& e) {
        EXPECT_FALSE(e.text.empty());
        return e.reason;
    } catch (const exception&) {
    }
    return ConnectReason::None;
}

// Every test has a server of its own (no call server runs): fresh tables and an empty wait set.
class PortIo : public testing::Test {
  protected:
    void TearDown() override {
        if (capturing) StopCapture();
        DetachAll(host);
        EXPECT_EQ(host.waitSet.Count(), 0u);
    }

    // A new client connected to `name` at `rate`.
    Client* Connect(const std::string& name, int32_t rate) {
        const int32_t index = FindFreeClient(host.clientTable);
        EXPECT_GE(index, 0);
        if (index < 0) return nullptr;
        Client* client = GetClient(host.clientTable, index);
        ConnectToPort(host.portTable, host.waitSet, name.c_str(), rate, client);
        return client;
    }

    void StartCapture() {
        testing::internal::CaptureStdout();
        capturing = true;
    }
    std::string StopCapture() {
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }

    static std::string ConnectingLine(const std::string& name, int32_t rate) {
        return "Connecting " + name + " at " + std::to_string(rate) + " bps.\n";
    }

    ServerHost host;
    bool capturing = false;
};

// --- framing and fan-out -----------------------------------------------------------------------

TEST_F(PortIo, FramesAreCutByTheirLengthByteAndReachEveryClient) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    Client* first = Connect(device->Name(), 115200);
    Client* second = Connect(device->Name(), 115200);
    ASSERT_TRUE(first && second);
    SerialPort* port = first->GetPort();
    ASSERT_EQ(second->GetPort(), port);

    std::string longest = Bytes({255, 0x22});
    for (int i = 2; i < 255; ++i) longest.push_back(static_cast<char>(i));
    const std::string frames[] = {Bytes({0x05, 0x10, 0xAA, 0xBB, 0xCC}), Bytes({0x01}), longest};
    for (const std::string& frame : frames) {
        SCOPED_TRACE(frame.size());
        ASSERT_TRUE(device->Send(frame));
        ASSERT_TRUE(port->Poll(kLongWait));
        EXPECT_EQ(port->PendingPacket(), nullptr);
        const PacketRef a = first->Queue().Dequeue();
        const PacketRef b = second->Queue().Dequeue();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a.Get(), b.Get());  // one packet, shared
        EXPECT_EQ(a->RefCount(), 2);
        EXPECT_EQ(FrameOf(a), frame);
    }

    // Frames laid end to end in one write: each length byte starts the next frame.
    ASSERT_TRUE(device->Send(Bytes({0x03, 0x0D, 0x41, 0x02, 0x21, 0x01})));
    for (const std::string& frame : {Bytes({0x03, 0x0D, 0x41}), Bytes({0x02, 0x21}), Bytes({1})}) {
        ASSERT_TRUE(port->Poll(kLongWait));
        PacketRef packet = ReadForClient(*first, 0ms);
        ASSERT_TRUE(packet);
        EXPECT_EQ(FrameOf(packet), frame);
    }
}

TEST_F(PortIo, SilentPortKeepsOneOutstandingRead) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    Client* client = Connect(device->Name(), 9600);
    ASSERT_TRUE(client);
    SerialPort* port = client->GetPort();

    EXPECT_FALSE(port->Poll(0ms));
    EXPECT_FALSE(port->Poll(-5ms));
    const Packet* pending = port->PendingPacket();
    ASSERT_NE(pending, nullptr);
    // Time-outs a caller should not give end the wait all the same.
    for (float timeout : {0.0f, 0.2f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_FALSE(port->Poll(CallerTimeout(timeout)));
        EXPECT_EQ(port->PendingPacket(), pending);
    }
    EXPECT_FALSE(PollAllPorts(host.portTable));
    EXPECT_EQ(port->PendingPacket(), pending);

    ASSERT_TRUE(device->Send(Bytes({0x02, 0x39})));
    ASSERT_TRUE(port->Poll(kLongWait));
    EXPECT_EQ(port->PendingPacket(), nullptr);
    PacketRef packet = client->Queue().Dequeue();
    ASSERT_TRUE(packet);
    EXPECT_EQ(FrameOf(packet), Bytes({0x02, 0x39}));
}

// A frame that cannot be completed throws away what was received, and the stream finds its
// boundaries again at the next byte. The port settles meanwhile without holding anyone up: the
// poll that finds the broken frame returns at once, and what comes in while the port settles is
// purged at its end.
struct BrokenFrame {
    const char* name;
    std::string bytes;
};

void PrintTo(const BrokenFrame& c, std::ostream* out) {
    *out << c.name;
}

class BrokenFrames : public PortIo, public testing::WithParamInterface<BrokenFrame> {};

TEST_P(BrokenFrames, AreDiscardedAndTheNextByteStartsAFrame) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    Client* client = Connect(device->Name(), 115200);
    ASSERT_TRUE(client);
    SerialPort* port = client->GetPort();
    port->Write("x", 1);

    ASSERT_TRUE(device->Send(GetParam().bytes));
    EXPECT_FALSE(port->Poll(kLongWait));
    EXPECT_EQ(port->PendingPacket(), nullptr);
    EXPECT_FALSE(IsSignalled(port->ReadEvent()));
    EXPECT_FALSE(IsSignalled(port->WriteEvent()));
    EXPECT_TRUE(client->Queue().IsEmpty());
    EXPECT_TRUE(port->IsOpen());
    EXPECT_TRUE(port->SettlingUntil());

    // A whole frame while the port settles is discarded; so is a look at the port that does not
    // wait, and the main loop's idle wait ends no later than the settling.
    ASSERT_TRUE(device->Send(Bytes({0x03, 0x21, 0x41})));
    EXPECT_FALSE(PollAllPorts(host.portTable));
    EXPECT_LE(IdleWait(host.portTable, 5s), 100ms);
    // A poll that may wait longer than the settling sees it end, and then finds nothing.
    EXPECT_FALSE(port->Poll(500ms));
    EXPECT_FALSE(port->SettlingUntil());
    EXPECT_FALSE(IsSignalled(port->ReadEvent()));
    EXPECT_TRUE(client->Queue().IsEmpty());
    EXPECT_EQ(IdleWait(host.portTable, 5s), 5s);

    ASSERT_TRUE(device->Send(Bytes({0x03, 0x21, 0x42})));
    PacketRef packet = ReadForClient(*client, kLongWait);
    ASSERT_TRUE(packet);
    EXPECT_EQ(FrameOf(packet), Bytes({0x03, 0x21, 0x42}));
}

INSTANTIATE_TEST_SUITE_P(Recovery, BrokenFrames,
                         testing::Values(BrokenFrame{"TooFewBytes", Bytes({0x05, 0x10, 0xAA})},
                                         BrokenFrame{"LengthByteZero", Bytes({0x00})}),
                         [](const testing::TestParamInfo<BrokenFrame>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// The rest of a frame is read outside any poll: a poll returns by its own time-out whatever the
// device sends, the frame completes across polls, and one whose rest has not come within the
// inter-byte time-out of its length byte is cut at that deadline, which ends the idle wait.
TEST_F(PortIo, AFrameInProgressHoldsNoPollAndIsCutAtItsDeadline) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    Client* client = Connect(device->Name(), 110);  // 44 s for the rest of a frame
    ASSERT_TRUE(client);
    SerialPort* port = client->GetPort();

    EXPECT_FALSE(PollAllPorts(host.portTable));  // starts the read of a length byte
    ASSERT_TRUE(device->Send(Bytes({0x05, 0x10})));
    // The wait set wakes for the length byte, and the poll starts the read of the rest.
    host.waitSet.Wait(kLongWait);
    EXPECT_FALSE(PollAllPorts(host.portTable));
    const std::optional<SerialPort::TimePoint> deadline = port->FrameDeadline();
    ASSERT_TRUE(deadline);
    // Polls that do not wait, and one that waits 0.2 s, return without the frame; the bound is
    // generous, far from the 44 s the rest may take.
    const uint64_t start = platform::MonotonicMicroseconds();
    EXPECT_FALSE(port->Poll(0ms));
    EXPECT_FALSE(port->Poll(200ms));
    EXPECT_FALSE(ReadForClient(*client, 0ms));
    EXPECT_LT(platform::MonotonicMicroseconds() - start, 5000000u);
    EXPECT_TRUE(port->FrameDeadline() == deadline);
    EXPECT_GT(IdleWait(host.portTable, 60s), 30s);

    // The rest comes in two pieces; the second completes the read, which ends the idle wait.
    ASSERT_TRUE(device->Send(Bytes({0xAA, 0xBB})));
    EXPECT_FALSE(port->Poll(100ms));
    ASSERT_TRUE(device->Send(Bytes({0xCC})));
    host.waitSet.Wait(kLongWait);
    EXPECT_TRUE(PollAllPorts(host.portTable));
    PacketRef packet = client->Queue().Dequeue();
    ASSERT_TRUE(packet);
    EXPECT_EQ(FrameOf(packet), Bytes({0x05, 0x10, 0xAA, 0xBB, 0xCC}));
    EXPECT_FALSE(port->FrameDeadline());

    // At 38400 bit/s the rest has 0.1 s. The idle wait ends at the deadline, and the poll after
    // it cuts the frame; a read that waits in the server gets nothing beyond its time-out.
    port->SetBaudRate(38400);
    EXPECT_FALSE(PollAllPorts(host.portTable));
    ASSERT_TRUE(device->Send(Bytes({0x04, 0x21, 0x01})));
    host.waitSet.Wait(kLongWait);
    EXPECT_FALSE(PollAllPorts(host.portTable));
    ASSERT_TRUE(port->FrameDeadline());
    EXPECT_LE(IdleWait(host.portTable, 60s), 100ms);
    EXPECT_FALSE(ReadForClient(*client, 300ms));
    EXPECT_FALSE(PollAllPorts(host.portTable));
    EXPECT_FALSE(port->FrameDeadline());
    EXPECT_TRUE(port->SettlingUntil());
    EXPECT_EQ(port->Statistics().interByteTimeouts, 1u);
    EXPECT_TRUE(client->Queue().IsEmpty());
}

TEST_F(PortIo, FanOutSkipsEmptySlots) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    std::vector<Client*> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(Connect(device->Name(), 57600));
    SerialPort* port = clients[0]->GetPort();
    for (int slot : {0, 1, 3, 4}) {
        ASSERT_EQ(port->ClientAt(slot), clients[slot]);
        port->Detach(clients[slot]);
    }
    for (size_t slot = 0; slot < kMaxClients; ++slot) {
        EXPECT_EQ(port->ClientAt(slot) != nullptr, slot == 2 || slot == 5) << slot;
    }

    ASSERT_TRUE(device->Send(Bytes({0x02, 0x10})));
    ASSERT_TRUE(port->Poll(kLongWait));
    PacketRef packet = clients[2]->Queue().Dequeue();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->RefCount(), 2);
    PacketRef same = clients[5]->Queue().Dequeue();
    EXPECT_EQ(same.Get(), packet.Get());
    for (int slot : {0, 1, 3, 4}) EXPECT_TRUE(clients[slot]->Queue().IsEmpty());
}

TEST_F(PortIo, ClientReadTakesItsQueueBeforeThePort) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    Client* reader = Connect(device->Name(), 19200);
    Client* other = Connect(device->Name(), 19200);
    ASSERT_TRUE(reader && other);
    SerialPort* port = reader->GetPort();

    // Empty queue: the read polls the port and fills the other client's queue too.
    ASSERT_TRUE(device->Send(Bytes({0x03, 0x22, 0x07})));
    PacketRef packet = ReadForClient(*reader, kLongWait);
    ASSERT_TRUE(packet);
    EXPECT_EQ(FrameOf(packet), Bytes({0x03, 0x22, 0x07}));
    EXPECT_EQ(other->Queue().Count(), 1u);

    // A deliverable packet in the queue: the port is not touched (no read is started).
    ASSERT_EQ(port->PendingPacket(), nullptr);
    packet = ReadForClient(*other, kLongWait);
    ASSERT_TRUE(packet);
    EXPECT_EQ(FrameOf(packet), Bytes({0x03, 0x22, 0x07}));
    EXPECT_EQ(port->PendingPacket(), nullptr);

    // Nothing queued and nothing arriving.
    EXPECT_FALSE(ReadForClient(*reader, 200ms));
    EXPECT_NE(port->PendingPacket(), nullptr);
}

TEST_F(PortIo, PollAllPortsServesEveryPortInOnePass) {
    EXPECT_FALSE(PollAllPorts(host.portTable));  // no open entry

    auto deviceA = test::DevicePair::Create();
    auto deviceB = test::DevicePair::Create();
    ASSERT_TRUE(deviceA && deviceB);
    Client* a = Connect(deviceA->Name(), 57600);
    Client* b = Connect(deviceB->Name(), 57600);
    ASSERT_TRUE(a && b);
    test::DevicePair* lowDevice = deviceA.get();
    test::DevicePair* highDevice = deviceB.get();
    Client* low = a;
    Client* high = b;
    if (b->GetPort() < a->GetPort()) {
        std::swap(lowDevice, highDevice);
        std::swap(low, high);
    }

    EXPECT_FALSE(PollAllPorts(host.portTable));  // starts the length-byte read on both
    ASSERT_TRUE(highDevice->Send(Bytes({0x02})));
    ASSERT_TRUE(lowDevice->Send(Bytes({0x02})));
    ASSERT_EQ(platform::WaitForOne(high->GetPort()->ReadEvent(), kLongWaitMs), 0u);
    ASSERT_EQ(platform::WaitForOne(low->GetPort()->ReadEvent(), kLongWaitMs), 0u);
    // Both length bytes are in: a pass starts the read of the rest on both, and waits for neither.
    EXPECT_FALSE(PollAllPorts(host.portTable));
    ASSERT_TRUE(highDevice->Send(Bytes({0x10})));
    ASSERT_TRUE(lowDevice->Send(Bytes({0x11})));
    // Both frames are complete before the next pass.
    ASSERT_EQ(platform::WaitForOne(high->GetPort()->ReadEvent(), kLongWaitMs), 0u);
    ASSERT_EQ(platform::WaitForOne(low->GetPort()->ReadEvent(), kLongWaitMs), 0u);

    // One pass takes the frame of each: a lower entry whose device never pauses cannot keep a
    // higher one's frames from being received.
    ASSERT_TRUE(PollAllPorts(host.portTable));
    EXPECT_EQ(low->Queue().Count(), 1u);
    EXPECT_EQ(high->Queue().Count(), 1u);
    EXPECT_FALSE(PollAllPorts(host.portTable));

    for (Client* client : {low, high}) {
        PacketRef packet = client->Queue().Dequeue();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->Bytes()[1], client == low ? 0x11 : 0x10);
    }
}

// --- writing -------------------------------------------------------------------------------------

TEST_F(PortIo, WriteSendsTheBytesAndLeavesNoSignalBehind) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    Client* client = Connect(device->Name(), 115200);
    ASSERT_TRUE(client);
    SerialPort* port = client->GetPort();

    const std::string data = Bytes({0x00, 0x01, 0xFF, 0x3F, 0x0D, 0x0A});
    port->Write(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_FALSE(IsSignalled(port->WriteEvent()));
    EXPECT_EQ(device->Receive(data.size(), kLongWaitMs), data);

    // An empty write, then a large one.
    port->Write(data.data(), 0);
    std::string block(4096, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    port->Write(block.data(), static_cast<uint32_t>(block.size()));
    EXPECT_FALSE(IsSignalled(port->WriteEvent()));
    EXPECT_EQ(device->Receive(block.size(), kLongWaitMs), block);

    // With no port signalled, the idle wait is not cut short by a finished write: a frame's
    // length byte is what wakes it.
    EXPECT_FALSE(PollAllPorts(host.portTable));
    ASSERT_TRUE(device->Send(Bytes({0x01})));
    host.waitSet.Wait(kLongWait);
    EXPECT_TRUE(IsSignalled(port->ReadEvent()));
    EXPECT_TRUE(PollAllPorts(host.portTable));
}

// --- probing -------------------------------------------------------------------------------------

// Answers the first probe request with `reply`, from another thread.
class ProbePeer {
  public:
    ProbePeer(test::DevicePair* device, std::string reply)
        : thread([this, device, reply] {
              requestSeen = device->Receive(1, kLongWaitMs) == Bytes({0x01});
              if (requestSeen) device->Send(reply);
          }) {}
    ~ProbePeer() { Join(); }
    bool Join() {
        if (thread.joinable()) thread.join();
        return requestSeen;
    }

  private:
    bool requestSeen = false;
    std::thread thread;
};

TEST_F(PortIo, ProbeAnsweredLeavesThePortAtTheProbeRate) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {{"answer alone", Bytes({0x3F})},
                          {"answer inside a frame", Bytes({0x04, 0x10, 0x3F, 0x05})}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = test::DevicePair::Create();
        ASSERT_TRUE(device);
        Client* client = Connect(device->Name(), 9600);
        ASSERT_TRUE(client);
        SerialPort* port = client->GetPort();
        EXPECT_FALSE(port->Poll(0ms));  // the probe takes over this outstanding read

        ProbePeer peer(device.get(), c.reply);
        EXPECT_TRUE(port->Probe(kLongWait));
        EXPECT_TRUE(peer.Join());
        EXPECT_EQ(port->BaudRate(), 19200);
        EXPECT_EQ(port->InterByteTimeout(), InterByteTimeoutFor(19200));
        platform::LineState state{};
        ASSERT_TRUE(platform::GetLineState(port->Device(), &state));
        EXPECT_EQ(state.baudRate, 19200u);
        EXPECT_EQ(port->PendingPacket(), nullptr);
        EXPECT_TRUE(client->Queue().IsEmpty());  // nothing is delivered during a probe
        EXPECT_FALSE(IsSignalled(port->WriteEvent()));
        DetachAll(host);
    }
}

struct ProbeTimeout {
    const char* name;
    float timeout;
    std::string reply;  // sent after the first request byte, when not empty
};

void PrintTo(const ProbeTimeout& c, std::ostream* out) {
    *out << c.name;
}

class ProbeTimeouts : public PortIo, public testing::WithParamInterface<ProbeTimeout> {};

TEST_P(ProbeTimeouts, RestoreTheRateAndKeepTheReadForTheNextPoll) {
    const ProbeTimeout& c = GetParam();
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    Client* client = Connect(device->Name(), 9600);
    ASSERT_TRUE(client);
    SerialPort* port = client->GetPort();
    device->Drain();

    std::unique_ptr<ProbePeer> peer;
    if (!c.reply.empty()) peer = std::make_unique<ProbePeer>(device.get(), c.reply);
    EXPECT_FALSE(port->Probe(CallerTimeout(c.timeout)));
    if (peer) {
        EXPECT_TRUE(peer->Join());
    }

    EXPECT_EQ(port->BaudRate(), 9600);
    EXPECT_EQ(port->InterByteTimeout(), InterByteTimeoutFor(9600));
    platform::LineState state{};
    ASSERT_TRUE(platform::GetLineState(port->Device(), &state));
    EXPECT_EQ(state.baudRate, 9600u);
    EXPECT_NE(port->PendingPacket(), nullptr);
    EXPECT_TRUE(client->Queue().IsEmpty());

    // Request bytes only (the peer took the first one); a time-out of 0 or less or not a number
    // makes exactly one cycle.
    std::string sent;
    if (!peer) sent = device->Receive(1, kLongWaitMs);
    sent += device->Receive(1000, 500);
    EXPECT_EQ(sent.find_first_not_of('\x01'), std::string::npos);
    if (!(c.timeout > 0.0f)) {
        EXPECT_EQ(sent, Bytes({0x01}));
    }
    if (!peer) {
        EXPECT_FALSE(sent.empty());
    }

    // The next poll carries on with the read the probe left.
    ASSERT_TRUE(device->Send(Bytes({0x02, 0x21})));
    PacketRef packet = ReadForClient(*client, kLongWait);
    ASSERT_TRUE(packet);
    EXPECT_EQ(FrameOf(packet), Bytes({0x02, 0x21}));
}

INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeTimeouts,
    testing::Values(ProbeTimeout{"SilentLine", 0.3f, ""}, ProbeTimeout{"Zero", 0.0f, ""},
                    ProbeTimeout{"Negative", -1.0f, ""},
                    ProbeTimeout{"NotANumber", std::numeric_limits<float>::quiet_NaN(), ""},
                    ProbeTimeout{"OtherBytesDropped", 1.0f, Bytes({0x02, 0x10, 0x01, 0x3E})}),
    [](const testing::TestParamInfo<ProbeTimeout>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

// --- sessions ------------------------------------------------------------------------------------

TEST_F(PortIo, SharingClosingAndReopeningAPort) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const std::string name = device->Name();

    StartCapture();
    Client* first = Connect(name, 9600);
    EXPECT_EQ(StopCapture(), ConnectingLine(name, 9600));
    ASSERT_TRUE(first);
    SerialPort* port = first->GetPort();
    ASSERT_TRUE(port && port->IsOpen());
    EXPECT_STREQ(port->Name(), name.c_str());
    EXPECT_EQ(port->BaudRate(), 9600);
    EXPECT_EQ(port->InterByteTimeout(), 480ms);
    EXPECT_EQ(port->ClientAt(0), first);
    ExpectWaitSetHoldsOpenPorts(host);

    platform::LineState state{};
    ASSERT_TRUE(platform::GetLineState(port->Device(), &state));
    EXPECT_EQ(state.baudRate, 9600u);
    EXPECT_EQ(state.byteSize, 8);
    EXPECT_EQ(state.parity, platform::kNoParity);
    EXPECT_EQ(state.stopBits, platform::kOneStopBit);
    platform::SerialTimeouts timeouts{1, 1, 1, 1, 1};
    ASSERT_TRUE(platform::GetSerialTimeouts(port->Device(), &timeouts));
    EXPECT_EQ(timeouts.readIntervalTimeout, 0u);
    EXPECT_EQ(timeouts.readTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.readTotalTimeoutConstant, 0u);
    EXPECT_EQ(timeouts.writeTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.writeTotalTimeoutConstant, 0u);

    // Another name of the device names the same entry; the console shows the name as requested.
    const std::string other = device->OtherName();
    ASSERT_FALSE(other.empty());
    platform::SerialDevice* device1 = port->Device();
    StartCapture();
    Client* second = Connect(other, 9600);
    EXPECT_EQ(StopCapture(), ConnectingLine(other, 9600));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetPort(), port);
    EXPECT_EQ(port->Device(), device1);  // not reopened
    EXPECT_EQ(port->ClientAt(1), second);
    EXPECT_STREQ(port->Name(), name.c_str());

    // Attaching a client that is already registered changes nothing.
    port->Attach(name.c_str(), 9600, second, host.waitSet);
    EXPECT_EQ(port->ClientAt(2), nullptr);

    // A new rate applies to the port, for every client.
    Client* third = Connect(name, 115200);
    ASSERT_TRUE(third);
    EXPECT_EQ(port->BaudRate(), 115200);
    EXPECT_EQ(port->InterByteTimeout(), 100ms);
    ASSERT_TRUE(platform::GetLineState(port->Device(), &state));
    EXPECT_EQ(state.baudRate, 115200u);
    ExpectWaitSetHoldsOpenPorts(host);

    // Leaving: silent until the last client goes, which closes the port and drops the frame
    // being received.
    EXPECT_FALSE(port->Poll(0ms));
    ASSERT_NE(port->PendingPacket(), nullptr);
    StartCapture();
    port->Detach(first);
    port->Detach(second);
    EXPECT_EQ(StopCapture(), "");
    EXPECT_TRUE(port->IsOpen());
    EXPECT_TRUE(first->IsFree());
    StartCapture();
    port->Detach(third);
    EXPECT_EQ(StopCapture(), "Disconnecting " + name + ".\n");
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(port->PendingPacket(), nullptr);
    EXPECT_EQ(port->Device(), nullptr);
    EXPECT_STREQ(port->Name(), name.c_str());
    EXPECT_EQ(host.waitSet.Count(), 0u);

    // Found again by its name and opened again (a closed entry is found by the spelling of its
    // name only).
    Client* again = Connect(name, 57600);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetPort(), port);
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(port->BaudRate(), 57600);
    EXPECT_STREQ(port->Name(), name.c_str());
    ExpectWaitSetHoldsOpenPorts(host);
    ASSERT_TRUE(device->Send(Bytes({0x01})));
    PacketRef packet = ReadForClient(*again, kLongWait);
    ASSERT_TRUE(packet);
}

TEST_F(PortIo, SetBaudRateChecksThePortAndTheRate) {
    SerialPort* closed = FindFreePort(host.portTable);
    ASSERT_TRUE(closed);
    const int32_t closedRate = closed->BaudRate();
    EXPECT_EQ(MessageOf([&] { closed->SetBaudRate(0); }), "Error acessing com port.");
    EXPECT_EQ(MessageOf([&] { closed->SetBaudRate(9600); }), "Error acessing com port.");
    EXPECT_EQ(closed->BaudRate(), closedRate);

    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    Client* client = Connect(device->Name(), 57600);
    ASSERT_TRUE(client);
    SerialPort* port = client->GetPort();
    EXPECT_EQ(port->BaudRate(), 57600);
    for (int32_t rate : {0, 500, -19200}) {
        EXPECT_EQ(MessageOf([&] { port->SetBaudRate(rate); }), "Invalid baud rate specified.");
        EXPECT_EQ(port->BaudRate(), 57600);
        EXPECT_EQ(port->InterByteTimeout(), 100ms);
    }
    port->SetBaudRate(19200);
    EXPECT_EQ(port->BaudRate(), 19200);
    EXPECT_EQ(port->InterByteTimeout(), 227ms);
    platform::LineState state{};
    ASSERT_TRUE(platform::GetLineState(port->Device(), &state));
    EXPECT_EQ(state.baudRate, 19200u);
    port->SetBaudRate(57600);
    EXPECT_EQ(port->BaudRate(), 57600);
    EXPECT_EQ(port->InterByteTimeout(), 100ms);
}

// A connection that cannot be made leaves the client free, no port open and the wait set as it
// was; the console shows the attempt.
TEST_F(PortIo, RefusedConnections) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);

    const std::string regularFile = "quorvel-ports-test-regular-file.txt";
    const std::string contents = "not a serial device\n";
    { std::ofstream(regularFile, std::ios::binary) << contents; }

    // 64 characters and no NUL, at the very end of its allocation.
    std::unique_ptr<char[]> longName(new char[SerialPort::kNameSize]);
    std::fill_n(longName.get(), SerialPort::kNameSize, 'C');
    const std::string longText(longName.get(), SerialPort::kNameSize);

    struct Case {
        std::string label;
        const char* name;
        std::string printed;
        int32_t rate;
        std::string message;
        bool takesEntryName;  // the failed open leaves the name in the entry
        ConnectReason reason;
    };
    const std::string missing = "quorvel-no-such-port";
    const Case cases[] = {
        {"rate", device->Name().c_str(), device->Name(), 500, "Invalid baud rate.", false,
         ConnectReason::BadRate},
        {"zero rate", device->Name().c_str(), device->Name(), 0, "Invalid baud rate.", false,
         ConnectReason::BadRate},
        {"missing device", missing.c_str(), missing, 9600, "Failed to open COM port.", true,
         ConnectReason::NoSuchDevice},
        {"regular file", regularFile.c_str(), regularFile, 9600, "Failed to open COM port.", true,
         ConnectReason::NotATerminal},
        {"long name", longName.get(), longText, 9600, "Failed to open COM port.", false,
         ConnectReason::BadName},
        {"long name, bad rate", longName.get(), longText, 7, "Invalid baud rate.", false,
         ConnectReason::BadRate},
        {"empty name", "", "", 9600, "Failed to open COM port.", false, ConnectReason::BadName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> namesBefore;
        for (const SerialPort& port : host.portTable) namesBefore.push_back(port.Name());
        Client* client = GetClient(host.clientTable, FindFreeClient(host.clientTable));
        StartCapture();
        const std::string message =
            MessageOf([&] { ConnectToPort(host.portTable, host.waitSet, c.name, c.rate, client); });
        EXPECT_EQ(StopCapture(), ConnectingLine(c.printed, c.rate));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(
            ReasonOf([&] { ConnectToPort(host.portTable, host.waitSet, c.name, c.rate, client); }),
            c.reason);
        EXPECT_TRUE(client->IsFree());
        EXPECT_EQ(host.waitSet.Count(), 0u);
        for (size_t i = 0; i < std::size(host.portTable); ++i) {
            EXPECT_FALSE(host.portTable[i].IsOpen()) << i;
            if (c.takesEntryName) continue;
            EXPECT_EQ(host.portTable[i].Name(), namesBefore[i]) << i;
        }
        if (c.takesEntryName) {
            EXPECT_NE(EntryNamed(host, c.printed), nullptr);
        }
    }

    std::ifstream file(regularFile, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), contents);
    file.close();
    std::remove(regularFile.c_str());
}

// A table whose every entry holds an open port refuses a port of another name, saying so; the
// server's tables never get there (a port entry per client handle), but a refusal is no crash.
TEST_F(PortIo, FullPortTableRefusesAnotherPort) {
    auto first = test::DevicePair::Create();
    auto second = test::DevicePair::Create();
    ASSERT_TRUE(first && second);
    const std::span<SerialPort> table = std::span<SerialPort>(host.portTable).first(1);
    ConnectToPort(table, host.waitSet, first->Name().c_str(), 9600, &host.clientTable[0]);
    ASSERT_TRUE(table[0].IsOpen());
    try {
        ConnectToPort(table, host.waitSet, second->Name().c_str(), 9600, &host.clientTable[1]);
        ADD_FAILURE() << "connected";
    } catch (const ConnectRefused& e) {
        EXPECT_STREQ(e.what(), "Failed to open COM port.");
        EXPECT_EQ(e.reason, ConnectReason::PortTableFull);
        EXPECT_EQ(e.text,
                  "all 1 port entries of the server are taken by other ports; disconnect the "
                  "clients of one of them and connect again");
    }
    EXPECT_TRUE(host.clientTable[1].IsFree());
    table[0].Detach(&host.clientTable[0]);
}

// When the wait set cannot take both events, the port is not opened and the set is as before.
TEST_F(PortIo, FullWaitSetRefusesTheOpen) {
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    const platform::UniqueHandle fillerEvent(platform::CreateEventObject(nullptr));
    const platform::Handle filler = fillerEvent.Get();
    ASSERT_NE(fillerEvent, nullptr);
    for (uint32_t taken : {kMaxWaitHandles - 1, kMaxWaitHandles}) {
        SCOPED_TRACE(taken);
        while (host.waitSet.Count() < taken) host.waitSet.Add(filler);
        Client* client = GetClient(host.clientTable, FindFreeClient(host.clientTable));
        EXPECT_EQ(MessageOf([&] {
                      ConnectToPort(host.portTable, host.waitSet, device->Name().c_str(), 9600,
                                    client);
                  }),
                  "Attempt to use too many handles.");
        EXPECT_EQ(host.waitSet.Count(), taken);
        for (uint32_t i = 0; i < host.waitSet.Count(); ++i) EXPECT_EQ(host.waitSet.At(i), filler);
        EXPECT_TRUE(client->IsFree());
        SerialPort* entry = EntryNamed(host, device->Name());
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(entry->IsOpen());
        while (host.waitSet.Count() > 0) host.waitSet.Remove(filler);
    }
    // The device was never opened: it opens now.
    Client* client = Connect(device->Name(), 9600);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->GetPort()->IsOpen());
    ExpectWaitSetHoldsOpenPorts(host);
}

// Fresh tables, so that the entries hold no names of earlier tests.
TEST_F(PortIo, LowestClosedEntryTakesANewName) {
    std::unique_ptr<test::DevicePair> devices[4];
    for (auto& device : devices) {
        device = test::DevicePair::Create();
        ASSERT_TRUE(device);
    }
    Client* clients[4] = {};
    for (int i = 0; i < 3; ++i) {
        clients[i] = GetClient(host.clientTable, FindFreeClient(host.clientTable));
        ConnectToPort(host.portTable, host.waitSet, devices[i]->Name().c_str(), 9600, clients[i]);
        ASSERT_EQ(clients[i]->GetPort(), &host.portTable[i]) << i;
    }
    host.portTable[0].Detach(clients[0]);
    host.portTable[2].Detach(clients[2]);
    EXPECT_EQ(FindFreePort(host.portTable), &host.portTable[0]);

    clients[3] = GetClient(host.clientTable, FindFreeClient(host.clientTable));
    ConnectToPort(host.portTable, host.waitSet, devices[3]->Name().c_str(), 9600, clients[3]);
    EXPECT_EQ(clients[3]->GetPort(), &host.portTable[0]);
    EXPECT_TRUE(host.portTable[0].IsOpen());
    EXPECT_TRUE(host.portTable[0].NameEquals(devices[3]->Name().c_str()));
    EXPECT_TRUE(host.portTable[1].IsOpen());
    EXPECT_FALSE(host.portTable[2].IsOpen());
    EXPECT_TRUE(host.portTable[2].NameEquals(devices[2]->Name().c_str()));
    EXPECT_EQ(host.waitSet.Count(), 4u);
}

}  // namespace
