// The server's statistics segment, read by the client library while the real server runs: exact
// counts for a known traffic, a segment that other processes cannot write, consistent copies
// while the server is busy, and fresh counters for a server started after one was killed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/quorvel.h"
#include "client/quorvel.hpp"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "ports/packet_queue.h"
#include "tests/support/call_client.h"
#include "tests/support/child.h"
#include "tests/support/device_pair.h"
#include "tests/support/lanes_taken.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"
#include "tests/support/server_test.h"
#include "wire/args.h"
#include "wire/call_block.h"
#include "wire/generation.h"
#include "wire/lanes.h"
#include "wire/statistics.h"

namespace {

using test::kLongMs;
using test::Text;
using Snapshot = quorvel_statistics_snapshot;

constexpr int kConnect = 1;
constexpr int kWriteStart = 8;
constexpr int kRead = 4;
constexpr int kWriteBlockStart = 9;
constexpr int kProbe = 6;
constexpr int kGeneration = 11;
constexpr int kConnectWith = 14;  // the library connects with it, where the server has it
constexpr int kUnknown = 15;

std::string Bytes(std::initializer_list<unsigned> values) {
    std::string bytes;
    for (unsigned value : values) bytes += static_cast<char>(value);
    return bytes;
}

Snapshot Take() {
    Snapshot snapshot{};
    snapshot.size = sizeof snapshot;
    EXPECT_EQ(quorvel_statistics(&snapshot), QUORVEL_OK);
    return snapshot;
}

// Takes snapshots until `done` holds for one; false (with the last one in *last) after kLongMs.
bool WaitFor(const std::function<bool(const Snapshot&)>& done, Snapshot* last = nullptr) {
    const uint64_t start = platform::MonotonicMicroseconds();
    Snapshot snapshot{};
    do {
        snapshot = Take();
        if (done(snapshot)) break;
        platform::Sleep(10);
    } while (platform::MonotonicMicroseconds() - start < uint64_t{kLongMs} * 1000);
    if (last != nullptr) *last = snapshot;
    return done(snapshot);
}

// A client record agrees with itself: every frame its queue received is delivered, superseded,
// dropped or still queued.
void ExpectBalanced(const quorvel_client_statistics& client, int handle) {
    EXPECT_EQ(client.received,
              client.delivered + client.superseded + client.dropped + client.queued)
        << "handle " << handle << ": received " << client.received << ", delivered "
        << client.delivered << ", superseded " << client.superseded << ", dropped "
        << client.dropped << ", queued " << client.queued;
}

class Statistics : public test::ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        device = test::DevicePair::Create();
        ASSERT_TRUE(device);
        ASSERT_EQ(quorvel_open(&client), QUORVEL_OK);
    }
    void TearDown() override {
        quorvel_close(client);
        ServerTest::TearDown();
    }

    int32_t Connect() {
        int32_t handle = -1;
        EXPECT_EQ(quorvel_connect(client, device->Name().c_str(), 9600, &handle), QUORVEL_OK);
        return handle;
    }
    // Reads with time-out 0 until nothing is waiting; the frames read.
    std::vector<std::string> ReadAll(int32_t handle, int* calls) {
        std::vector<std::string> frames;
        for (;;) {
            unsigned char frame[QUORVEL_MAX_FRAME];
            size_t length = 0;
            int received = 0;
            EXPECT_EQ(quorvel_read(client, handle, 0.0f, frame, sizeof frame, &length, &received),
                      QUORVEL_OK);
            ++*calls;
            if (received == 0) return frames;
            frames.emplace_back(reinterpret_cast<const char*>(frame), length);
        }
    }

    std::unique_ptr<test::DevicePair> device;
    quorvel_client* client = nullptr;
};

TEST_F(Statistics, CountTheTrafficExactly) {
    const Snapshot fresh = Take();
    EXPECT_EQ(fresh.version, lib::kStatisticsVersion);
    EXPECT_NE(fresh.process_id, 0u);
    EXPECT_GT(fresh.started, 0);
    // No call yet but the one that asked for the generation when the client attached.
    for (int id = 0; id < QUORVEL_CALL_IDS; ++id) {
        EXPECT_EQ(fresh.calls[id], id == kGeneration ? 1u : 0u) << "function " << id;
    }
    for (const auto& port : fresh.ports) EXPECT_EQ(port.open, 0u);
    for (const auto& handle : fresh.clients) EXPECT_EQ(handle.connected, 0u);

    const int32_t reader = Connect();
    const int32_t idle = Connect();  // never reads
    ASSERT_EQ(reader, 0);
    ASSERT_EQ(idle, 1);

    // 5 always-delivered frames (type 0D) between 4 coalescible ones (type 10): 9 frames.
    std::string traffic;
    for (unsigned i = 0; i < 4; ++i) {
        traffic += Bytes({0x03, 0x0D, i}) + Bytes({0x04, 0x10, i, i});
    }
    traffic += Bytes({0x02, 0x0D});
    ASSERT_TRUE(device->Send(traffic));
    Snapshot s{};
    ASSERT_TRUE(WaitFor([](const Snapshot& t) { return t.ports[0].frames == 9; }, &s))
        << s.ports[0].frames;
    EXPECT_EQ(s.ports[0].bytes, traffic.size());
    EXPECT_EQ(s.ports[0].open, 1u);
    EXPECT_EQ(s.ports[0].clients, 2u);
    EXPECT_EQ(s.ports[0].baud_rate, 9600);
    EXPECT_STREQ(s.ports[0].name, device->Name().c_str());
    EXPECT_GT(s.ports[0].last_frame, 0);
    // Each coalescible frame but the last was superseded by the next in both queues.
    for (const int32_t handle : {reader, idle}) {
        const quorvel_client_statistics& c = s.clients[handle];
        EXPECT_EQ(c.connected, 1u);
        EXPECT_EQ(c.port, 0);
        EXPECT_EQ(c.received, 9u);
        EXPECT_EQ(c.superseded, 3u);
        EXPECT_EQ(c.queued, 6u);
        EXPECT_EQ(c.delivered, 0u);
        EXPECT_EQ(c.dropped, 0u);
    }

    int reads = 0;
    EXPECT_EQ(ReadAll(reader, &reads).size(), 6u);
    EXPECT_EQ(reads, 7);  // the last one found nothing

    // Output: a write of 3 bytes, a block of 4 payload bytes (16 on the line), a probe that no
    // device answers.
    const unsigned char three[] = {1, 2, 3};
    ASSERT_EQ(quorvel_write(client, reader, three, sizeof three), QUORVEL_OK);
    const unsigned char four[] = {4, 5, 6, 7};
    ASSERT_EQ(quorvel_write_block(client, reader, 0x11, four, sizeof four, 0x22), QUORVEL_OK);
    int answered = 1;
    ASSERT_EQ(quorvel_probe(client, idle, 0.05f, &answered), QUORVEL_OK);
    EXPECT_EQ(answered, 0);

    // A call that the server refuses: a function id it does not have.
    {
        test::CallClient raw;
        ASSERT_TRUE(raw.IsOpen()) << raw.Error();
        uint32_t nothing = 0;
        const test::CallResult result = raw.Call(kUnknown, &nothing, sizeof nothing, kLongMs);
        ASSERT_TRUE(result.returned);
        EXPECT_EQ(result.status, static_cast<uint32_t>(lib::CallStatus::Failed));
    }

    // Broken frames: a length byte of 0, then (once the port has settled) a frame cut short.
    ASSERT_TRUE(device->Send(Bytes({0x00})));
    ASSERT_TRUE(WaitFor([](const Snapshot& t) { return t.ports[0].zero_length_frames == 1; }));
    platform::Sleep(500);
    ASSERT_TRUE(device->Send(Bytes({0x05, 0x0D})));
    ASSERT_TRUE(WaitFor([](const Snapshot& t) { return t.ports[0].inter_byte_timeouts == 1; }, &s));

    EXPECT_EQ(s.calls[kConnectWith], 2u);
    EXPECT_EQ(s.calls[kConnect], 0u);
    // The reads took the frames from the reader's ring, without a call (the connects took lanes).
    EXPECT_EQ(s.calls[kRead], 0u);
    // The library starts writes (the device took them at once: no status call was needed).
    EXPECT_EQ(s.calls[kWriteStart], 1u);
    EXPECT_EQ(s.calls[kWriteBlockStart], 1u);
    EXPECT_EQ(s.calls[kProbe], 1u);
    EXPECT_EQ(s.calls[0], 0u);
    EXPECT_EQ(s.calls[kUnknown], 1u);
    EXPECT_EQ(s.calls[kGeneration], 1u);  // asked once per server attached to
    EXPECT_EQ(s.refused, 1u);
    EXPECT_EQ(s.result_zero, 1u);  // the unanswered probe
    const quorvel_port_statistics& port = s.ports[0];
    EXPECT_EQ(port.frames, 9u);
    EXPECT_EQ(port.zero_length_frames, 1u);
    EXPECT_EQ(port.writes, 1u);
    EXPECT_EQ(port.blocks_written, 1u);
    EXPECT_EQ(port.bytes_written, 3u + 16u);
    EXPECT_EQ(port.probes, 1u);
    EXPECT_EQ(port.probes_answered, 0u);
    EXPECT_EQ(port.failed_reads, 0u);
    EXPECT_EQ(s.clients[reader].delivered, 6u);
    EXPECT_EQ(s.clients[reader].queued, 0u);
    EXPECT_GE(s.clients[reader].last_call, s.started);
    EXPECT_EQ(s.clients[idle].queued, 6u);
    for (const int32_t handle : {reader, idle}) ExpectBalanced(s.clients[handle], handle);

    // A disconnected handle is no longer connected; the port's last client closes it, and its
    // counters start again at 0.
    ASSERT_EQ(quorvel_disconnect(client, idle), QUORVEL_OK);
    ASSERT_EQ(quorvel_disconnect(client, reader), QUORVEL_OK);
    s = Take();
    EXPECT_EQ(s.clients[idle].connected, 0u);
    EXPECT_EQ(s.clients[idle].port, -1);
    EXPECT_EQ(s.ports[0].open, 0u);
    EXPECT_EQ(s.ports[0].frames, 0u);
}

// A client that never reads keeps the newest 65,536 always-delivered frames in its queue (and,
// with a lane, the oldest ones that filled its ring before); the rest are dropped and counted.
TEST_F(Statistics, CountFramesDroppedAtTheQueueBound) {
    for (const bool laned : {false, true}) {
        SCOPED_TRACE(laned ? "with a lane" : "through the shared block");
        std::optional<test::EveryLaneTaken> lanes;
        if (!laned) lanes.emplace();
        const int32_t idle = Connect();
        lanes.reset();
        ASSERT_EQ(quorvel_has_lane(client, idle), laned ? 1 : 0);
        const uint64_t kept = PacketQueue::kMaxAlwaysDelivered + (laned ? lib::kRingSlots : 0);
        const uint64_t extra = 100;
        const uint64_t total = kept + extra;
        std::string chunk;
        for (unsigned i = 0; i < 4096; ++i) chunk += Bytes({0x03, 0x21, i & 0xFF});
        uint64_t sent = 0;
        while (sent < total) {
            const uint64_t frames = std::min<uint64_t>(4096, total - sent);
            ASSERT_TRUE(device->Send(chunk.data(), frames * 3));
            sent += frames;
            // Keeps the line's buffers from filling up while the server catches up.
            ASSERT_TRUE(WaitFor([&](const Snapshot& t) { return t.ports[0].frames == sent; }));
        }
        const Snapshot s = Take();
        EXPECT_EQ(s.clients[idle].received, total);
        EXPECT_EQ(s.clients[idle].dropped, extra);
        EXPECT_EQ(s.clients[idle].queued, kept);
        ExpectBalanced(s.clients[idle], idle);
        ASSERT_EQ(quorvel_disconnect(client, idle), QUORVEL_OK);
    }
}

// Copies taken while the server is busy with a stream and two readers always agree with
// themselves, and counters never go back.
TEST_F(Statistics, SnapshotsOfABusyServerAreConsistent) {
    const int32_t fast = Connect();
    const int32_t slow = Connect();
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        std::string chunk;
        for (unsigned i = 0; i < 64; ++i) {
            chunk += Bytes({0x03, i % 3 == 0 ? 0x10u : 0x0Du, i});
        }
        while (!stop) {
            device->Send(chunk);
            platform::Sleep(2);
        }
    });
    std::thread readers([&] {
        unsigned char frame[QUORVEL_MAX_FRAME];
        size_t length = 0;
        int received = 0;
        for (uint64_t i = 0; !stop; ++i) {
            quorvel_read(client, fast, 0.0f, frame, sizeof frame, &length, &received);
            if (i % 7 == 0)
                quorvel_read(client, slow, 0.0f, frame, sizeof frame, &length, &received);
        }
    });

    Snapshot before = Take();
    uint64_t snapshots = 0;
    const uint64_t start = platform::MonotonicMicroseconds();
    while (platform::MonotonicMicroseconds() - start < 3000000) {
        const Snapshot s = Take();
        ++snapshots;
        for (const int32_t handle : {fast, slow}) {
            ExpectBalanced(s.clients[handle], handle);
            EXPECT_GE(s.clients[handle].received, before.clients[handle].received);
            EXPECT_GE(s.clients[handle].delivered, before.clients[handle].delivered);
        }
        EXPECT_GE(s.ports[0].frames, before.ports[0].frames);
        EXPECT_GE(s.calls[kRead], before.calls[kRead]);
        if (HasFailure()) break;
        before = s;
    }
    stop = true;
    feeder.join();
    readers.join();
    EXPECT_GT(before.ports[0].frames, 0u);
    EXPECT_GT(before.clients[fast].delivered, 0u);
    EXPECT_GT(snapshots, 100u);
}

// Opens the segment (named by the argument) the way the library does and writes into its view:
// the write must fault.
QUORVEL_CHILD(write_statistics) {
    if (args.empty()) return 3;
    platform::Handle mapping = platform::OpenMappingObjectReadOnly(args[0].c_str());
    if (mapping == nullptr) return 3;
    if (platform::MapView(mapping, 0) != nullptr) return 4;  // refused for a read-only handle
    const void* view = platform::MapReadOnlyView(mapping, sizeof(lib::StatisticsSegment));
    if (view == nullptr) return 5;
    std::printf("mapped\n");
    std::fflush(stdout);
    auto* magic = static_cast<volatile uint32_t*>(const_cast<void*>(view));
    *magic = 0;
    std::printf("written\n");
    return 0;
}

TEST_F(Statistics, OtherProcessesCannotWriteTheSegment) {
    Connect();
    const Snapshot before = Take();

    const std::string name = test::PublishedName(lib::kStatisticsSuffix);
    auto writer =
        test::ChildProcess::Start(test::SelfPath(), {"--child", "write_statistics", name});
    ASSERT_TRUE(writer);
    int status = 0;
    ASSERT_TRUE(writer->Wait(kLongMs, &status));
    // It ends at the write (under Wine with the debugger's report of the fault after "mapped").
    const std::string said = Text(*writer);
    EXPECT_EQ(said.rfind("mapped\n", 0), 0u) << said;
    EXPECT_EQ(said.find("written"), std::string::npos) << said;
    EXPECT_NE(status, 0);
    EXPECT_NE(status, 3);
    EXPECT_NE(status, 4);
    EXPECT_NE(status, 5);

    // An open for writing is refused, except to a process that may override file modes (root
    // on Linux): that one could also chmod the file back.
    if (!test::MayOverrideFileModes()) {
        const platform::UniqueHandle writable(platform::OpenMappingObject(name.c_str()));
        EXPECT_EQ(writable, nullptr);
    }

    const Snapshot after = Take();
    EXPECT_EQ(after.process_id, before.process_id);
    EXPECT_EQ(after.calls[kConnectWith], before.calls[kConnectWith]);
    EXPECT_EQ(after.ports[0].open, 1u);
}

// A server killed with its counters up is followed by one whose counters start at 0.
TEST(StatisticsAfterKill, ANewServerStartsWithZeroedCounters) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    auto device = test::DevicePair::Create();
    ASSERT_TRUE(device);
    auto server = test::StartServer();
    ASSERT_TRUE(server);
    uint64_t killedPid = 0;
    {
        quorvel::Connection connection;
        quorvel::Port port = connection.Connect(device->Name(), 9600);
        ASSERT_TRUE(device->Send(Bytes({0x03, 0x0D, 0x01})));
        ASSERT_TRUE(port.Read(5.0f));
        const Snapshot s = Take();
        killedPid = s.process_id;
        EXPECT_EQ(s.ports[0].frames, 1u);
        EXPECT_EQ(s.clients[0].delivered, 1u);
        const test::Outcome table = test::RunQuorvel({"status"});
        EXPECT_NE(table.output.find("\nHandle "), std::string::npos) << table.output;
        EXPECT_EQ(table.output.find("No port is open."), std::string::npos) << table.output;
        server->Kill();
        int status = 0;
        ASSERT_TRUE(server->Wait(kLongMs, &status));
    }
    Snapshot gone{};
    gone.size = sizeof gone;
    EXPECT_EQ(quorvel_statistics(&gone), QUORVEL_ERROR_NO_SERVER);

    server = test::StartServer();
    ASSERT_TRUE(server);
    const Snapshot s = Take();
    EXPECT_NE(s.process_id, killedPid);
    for (const uint64_t calls : s.calls) EXPECT_EQ(calls, 0u);
    EXPECT_EQ(s.refused, 0u);
    for (const auto& port : s.ports) {
        EXPECT_EQ(port.open, 0u);
        EXPECT_EQ(port.frames, 0u);
    }
    for (const auto& handle : s.clients) {
        EXPECT_EQ(handle.connected, 0u);
        EXPECT_EQ(handle.delivered, 0u);
    }
    // Nothing open: one line says so instead of two tables of headers only; the JSON keeps its
    // empty lists.
    const test::Outcome status = test::RunQuorvel({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.output.rfind("Server: running, process ", 0), 0u) << status.output;
    EXPECT_TRUE(status.output.ends_with("\nNo port is open.\n")) << status.output;
    EXPECT_EQ(status.output.find("Handle"), std::string::npos) << status.output;
    const test::Outcome json = test::RunQuorvel({"status", "--json"});
    EXPECT_NE(json.output.find("\"ports\":[],\"clients\":[]"), std::string::npos) << json.output;
    test::QuitServer(*server);
}

// A segment with a valid header and made-up numbers, as another process may make one.
void MakeUp(lib::StatisticsSegment& segment, uint64_t processId) {
    lib::StatisticsHeader& header = segment.header;
    header.version = lib::kStatisticsVersion;
    header.size = sizeof(lib::StatisticsSegment);
    header.portCount = lib::kStatisticsPorts;
    header.clientCount = lib::kStatisticsClients;
    header.serverOffset = offsetof(lib::StatisticsSegment, server);
    header.portsOffset = offsetof(lib::StatisticsSegment, ports);
    header.clientsOffset = offsetof(lib::StatisticsSegment, clients);
    header.portSize = sizeof(lib::PortStatistics);
    header.clientSize = sizeof(lib::ClientStatistics);
    header.magic = lib::kStatisticsMagic;
    segment.server.processId = processId;
    segment.server.started = platform::WallClockMicroseconds();
    segment.server.calls[kRead] = 12345;
    for (lib::ClientStatistics& client : segment.clients) client.port = -1;
}

// Before the server starts, another process makes statistics segments with made-up numbers under
// the fixed name and the first generations' names, and a generation record that points at one of
// them. While no server runs, nothing reports one; the server starts all the same, and what is
// reported then is its own.
TEST(StatisticsSquatted, MadeUpSegmentsAreNeverTakenForTheServer) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    constexpr uint64_t kMadeUpProcess = 31337;
    const std::string base = std::string(lib::kServerName) + lib::kStatisticsSuffix;
    std::vector<platform::UniqueHandle> squatted;
    for (const std::string& name :
         {base, lib::GenerationName(base, 1), lib::GenerationName(base, 2)}) {
        bool existed = true;
        squatted.emplace_back(
            platform::CreateMappingObject(name.c_str(), sizeof(lib::StatisticsSegment), &existed));
        ASSERT_TRUE(squatted.back()) << name;
        ASSERT_FALSE(existed) << name;
        auto* segment = static_cast<lib::StatisticsSegment*>(
            platform::MapView(squatted.back().Get(), sizeof(lib::StatisticsSegment)));
        ASSERT_NE(segment, nullptr);
        MakeUp(*segment, kMadeUpProcess);
        platform::UnmapView(segment);
    }
    bool existed = true;
    squatted.emplace_back(platform::CreateMappingObject(
        (std::string(lib::kServerName) + lib::kGenerationSuffix).c_str(),
        sizeof(lib::GenerationRecord), &existed));
    ASSERT_TRUE(squatted.back());
    auto* record = static_cast<lib::GenerationRecord*>(
        platform::MapView(squatted.back().Get(), sizeof(lib::GenerationRecord)));
    ASSERT_NE(record, nullptr);
    *record = {1, lib::kGenerationMagic};
    platform::UnmapView(record);

    Snapshot s{};
    s.size = sizeof s;
    EXPECT_EQ(quorvel_statistics(&s), QUORVEL_ERROR_NO_SERVER);
    test::Outcome status = test::RunQuorvel({"status"});
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_EQ(status.output.find("31337"), std::string::npos) << status.output;

    auto server = test::StartServer();
    ASSERT_TRUE(server);
    EXPECT_NE(Take().process_id, kMadeUpProcess);
    status = test::RunQuorvel({"status", "--json"});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_EQ(status.output.find("31337"), std::string::npos) << status.output;
    test::QuitServer(*server);
}

TEST(StatisticsWithoutServer, SayNoServerAndRefuseBadArguments) {
    ASSERT_EQ(quorvel_server_running(), 0) << "another server runs under the server name";
    Snapshot s{};
    s.size = sizeof s;
    EXPECT_EQ(quorvel_statistics(&s), QUORVEL_ERROR_NO_SERVER);
    EXPECT_EQ(quorvel_statistics(nullptr), QUORVEL_ERROR_INVALID_ARGUMENT);
    s.size = sizeof s - 1;
    EXPECT_EQ(quorvel_statistics(&s), QUORVEL_ERROR_INVALID_ARGUMENT);
}

}  // namespace
