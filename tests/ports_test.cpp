// Packets, client queues and the client table, driven directly; and the rate and time-out rules
// of the port entries, which need no device.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "base/timeout.h"
#include "ports/client.h"
#include "ports/client_read.h"
#include "ports/packet.h"
#include "ports/packet_queue.h"
#include "ports/serial_port.h"
#include "wire/rates.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned char kCoalescible = 0x10;

// A packet as a port creates it, holding the creator's reference, with the frame's length and
// type bytes set. `length` 1 leaves byte 1 as given, as a stale byte of an earlier frame.
PacketRef MakePacket(unsigned char type, unsigned char length = 2) {
    PacketRef packet = Packet::Create(Packet::kSize);
    packet->Bytes()[0] = length;
    packet->Bytes()[1] = type;
    return packet;
}

// The test keeps the creator's reference of every packet until the end, so the count shows how
// many holders besides the test are left (count - 1), and nothing is freed under its feet.
struct Frames {
    std::deque<PacketRef> packets;  // a deque: the references handed out stay where they are
    const PacketRef& Add(unsigned char type, unsigned char length = 2) {
        packets.push_back(MakePacket(type, length));
        return packets.back();
    }
};

struct CoalescingCase {
    std::string name;
    std::vector<unsigned char> types;  // enqueued in this order; 0 marks a one-byte frame
    std::vector<size_t> delivered;     // indices into `types`, in the order reads return them
};

void PrintTo(const CoalescingCase& c, std::ostream* out) {
    *out << c.name;
}

class Coalescing : public testing::TestWithParam<CoalescingCase> {};

TEST_P(Coalescing, ReadsDeliverAlwaysDeliveredFramesAndOnlyTheNewestOthers) {
    const CoalescingCase& c = GetParam();
    Frames frames;
    {
        PacketQueue queue;
        for (unsigned char type : c.types) {
            // A one-byte frame whose stale byte 1 happens to hold an always-delivered type.
            const PacketRef& packet = type == 0 ? frames.Add(0x0D, 1) : frames.Add(type);
            queue.Enqueue(packet);
            EXPECT_EQ(packet->RefCount(), 2);
        }
        std::vector<size_t> got;
        while (const PacketRef packet = queue.Dequeue()) {
            for (size_t i = 0; i < frames.packets.size(); ++i) {
                if (frames.packets[i].Get() == packet.Get()) got.push_back(i);
            }
            EXPECT_FALSE(packet->IsSuperseded());
        }
        EXPECT_EQ(got, c.delivered);
        EXPECT_TRUE(queue.IsEmpty());
        EXPECT_EQ(queue.Latest(), nullptr);
        EXPECT_FALSE(queue.Dequeue());
    }
    // Skipped and delivered packets alike are back to the test's own reference.
    for (const PacketRef& packet : frames.packets) EXPECT_EQ(packet->RefCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Coalescing,
    testing::Values(
        CoalescingCase{"FourCoalescibleGiveTheLast", {0x10, 0x10, 0x10, 0x10}, {3}},
        CoalescingCase{"AlwaysDeliveredKeepTheirPlace", {0x10, 0x0D, 0x10, 0x39, 0x10}, {1, 3, 4}},
        CoalescingCase{"AllFourAlwaysDeliveredTypes", {0x0D, 0x21, 0x22, 0x39}, {0, 1, 2, 3}},
        CoalescingCase{"NeighboursOfAlwaysDelivered", {0x20, 0x22, 0x3A, 0x0C, 0x0E}, {1, 4}},
        CoalescingCase{"OneByteFramesAreCoalescible", {0x21, 0, 0}, {0, 2}},
        CoalescingCase{"CoalescibleBetweenAlwaysDelivered", {0x22, 0x10, 0x22}, {0, 1, 2}}),
    [](const testing::TestParamInfo<CoalescingCase>& caseInfo) { return caseInfo.param.name; });

TEST(PacketQueue, ReadBeforeTheNextArrivesDeliversBoth) {
    Frames frames;
    PacketQueue queue;
    const PacketRef& a = frames.Add(kCoalescible);
    queue.Enqueue(a);
    EXPECT_EQ(queue.Dequeue().Get(), a.Get());
    EXPECT_EQ(a->RefCount(), 1);  // the reader let go of its reference
    EXPECT_EQ(queue.Latest(), nullptr);

    const PacketRef& b = frames.Add(kCoalescible);
    queue.Enqueue(b);
    EXPECT_FALSE(a->IsSuperseded());  // a delivered packet is never marked by its reader's queue
    EXPECT_EQ(queue.Latest(), b.Get());
    EXPECT_EQ(queue.Dequeue().Get(), b.Get());
}

TEST(PacketQueue, TwoClientsReadingAtDifferentTimes) {
    Frames frames;
    Client first, second;
    const PacketRef& a = frames.Add(kCoalescible);
    first.Enqueue(a);
    second.Enqueue(a);
    EXPECT_EQ(first.Queue().Dequeue().Get(), a.Get());

    const PacketRef& b = frames.Add(kCoalescible);
    first.Enqueue(b);
    second.Enqueue(b);  // marks a, which the second client has not read, and lets it go
    EXPECT_TRUE(a->IsSuperseded());
    EXPECT_EQ(a->RefCount(), 1);  // only the test's own reference is left
    EXPECT_EQ(second.Queue().Count(), 1u);

    EXPECT_EQ(second.Queue().Dequeue().Get(), b.Get());
    EXPECT_EQ(first.Queue().Dequeue().Get(), b.Get());
    EXPECT_EQ(b->RefCount(), 1);
}

TEST(PacketQueue, SharedPacketLivesUntilItsLastHolderLetsGo) {
    Frames frames;
    Client clients[3];
    const PacketRef& p = frames.Add(kCoalescible);
    {
        const PacketRef port = p;  // stands for the receiving port's reference
        EXPECT_EQ(p->RefCount(), 2);
        for (Client& client : clients) client.Enqueue(port);
    }  // the port lets go after the fan-out
    EXPECT_EQ(p->RefCount(), 1 + 3);

    // Read, and let go by the reader.
    {
        const PacketRef got = clients[0].Queue().Dequeue();
        ASSERT_EQ(got.Get(), p.Get());
        EXPECT_EQ(p->RefCount(), 1 + 3);
    }
    EXPECT_EQ(p->RefCount(), 1 + 2);

    // Reset: the third client leaves its port.
    clients[2].Queue().Reset();
    EXPECT_EQ(p->RefCount(), 1 + 1);

    // Superseded: a newer coalescible frame reaches the one remaining queue, which lets the
    // older one go at once.
    const PacketRef& q = frames.Add(kCoalescible);
    clients[1].Enqueue(q);
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(clients[1].Queue().Dequeue().Get(), q.Get());
    EXPECT_EQ(q->RefCount(), 1);

    // Destroyed with its queue.
    {
        Client last;
        last.Enqueue(p);
        EXPECT_EQ(p->RefCount(), 2);
    }
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(q->RefCount(), 1);
}

TEST(PacketQueue, ResetLeavesSharedPacketsQueuedForOthers) {
    Frames frames;
    Client first, second;
    const PacketRef& a = frames.Add(0x0D);
    const PacketRef& b = frames.Add(kCoalescible);
    for (const PacketRef* packet : {&a, &b}) {
        first.Enqueue(*packet);
        second.Enqueue(*packet);
    }
    first.Queue().Reset();
    EXPECT_TRUE(first.Queue().IsEmpty());
    EXPECT_EQ(first.Queue().Latest(), nullptr);
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(b->RefCount(), 2);

    for (const PacketRef* expected : {&a, &b}) {
        EXPECT_EQ(second.Queue().Dequeue().Get(), expected->Get());
    }

    // The queue stays usable after a reset.
    first.Enqueue(b);
    EXPECT_EQ(first.Queue().Latest(), b.Get());
}

TEST(PacketQueue, QueueOfOnlySupersededPacketsRunsEmpty) {
    Frames frames;
    PacketQueue reader, other;
    const PacketRef& a = frames.Add(kCoalescible);
    reader.Enqueue(a);
    other.Enqueue(a);
    const PacketRef& b = frames.Add(kCoalescible);
    other.Enqueue(b);  // marks a, which is all that `reader` holds
    EXPECT_EQ(reader.Count(), 1u);
    EXPECT_FALSE(reader.Dequeue());
    EXPECT_TRUE(reader.IsEmpty());
    EXPECT_EQ(reader.Latest(), nullptr);  // a was its latest, and is gone
    EXPECT_EQ(a->RefCount(), 1);          // the test's own
    reader.Enqueue(b);                    // marks nothing
    EXPECT_EQ(reader.Dequeue().Get(), b.Get());
}

// What a client that never reads costs: a queue lets a superseded packet go the moment the newer
// one arrives, in every queue that holds it, so that it is freed as soon as the port lets go.
TEST(PacketQueue, SupersededPacketsAreReleasedAtOnce) {
    Frames frames;
    PacketQueue first, second;
    const Packet* previous = nullptr;
    for (int i = 0; i < 1000; ++i) {
        const PacketRef& packet = frames.Add(i % 4 == 0 ? 0x21 : kCoalescible);
        first.Enqueue(packet);
        if (previous != nullptr && !packet->IsAlwaysDelivered()) {
            // The fan-out is half done: the first queue dropped `previous` and marked it; the
            // second still holds it until it receives the newer packet too.
            EXPECT_TRUE(previous->IsSuperseded());
            EXPECT_EQ(previous->RefCount(), 2);
        }
        second.Enqueue(packet);
        if (previous != nullptr && !packet->IsAlwaysDelivered()) {
            EXPECT_EQ(previous->RefCount(), 1) << i;
        }
        if (!packet->IsAlwaysDelivered()) previous = packet.Get();
    }
    // 250 always-delivered packets and the newest coalescible one.
    EXPECT_EQ(first.Count(), 251u);
    EXPECT_EQ(second.Count(), 251u);
    EXPECT_EQ(first.Latest(), frames.packets.back().Get());
    size_t held = 0;
    for (const PacketRef& packet : frames.packets) held += packet->RefCount() > 1 ? 1 : 0;
    EXPECT_EQ(held, 251u);
    EXPECT_EQ(first.DroppedCount(), 0u);
}

// Packets numbered in their payload, to follow them through a queue past its limit.
PacketRef NumberedPacket(unsigned char type, uint32_t number) {
    PacketRef packet = MakePacket(type, 6);
    for (int i = 0; i < 4; ++i)
        packet->Bytes()[2 + i] = static_cast<unsigned char>(number >> (8 * i));
    return packet;
}

uint32_t NumberOf(const Packet* packet) {
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i) number |= static_cast<uint32_t>(packet->Bytes()[2 + i]) << (8 * i);
    return number;
}

struct CapCase {
    const char* name;
    size_t extra;                       // always-delivered packets beyond the limit
    bool (*coalescible)(size_t index);  // which of the enqueued packets are coalescible
};

TEST(PacketQueue, KeepsAtMostTheLimitOfAlwaysDeliveredPacketsDroppingTheOldest) {
    constexpr size_t kMax = PacketQueue::kMaxAlwaysDelivered;
    const CapCase cases[] = {
        {"only always-delivered", 5, [](size_t) { return false; }},
        // The coalescible packet stays in front of all of them and is delivered first.
        {"coalescible first", 3, [](size_t i) { return i == 0; }},
        {"every third coalescible", 100, [](size_t i) { return i % 3 == 1; }},
        {"coalescible just before a drop", 1, [](size_t i) { return i == kMax; }},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacketQueue queue;
        // What the queue should deliver: the newest kMax always-delivered packets and the newest
        // coalescible one, in the order they were enqueued.
        std::vector<uint32_t> always;
        uint32_t newestCoalescible = 0;
        bool anyCoalescible = false;
        for (uint32_t i = 0; always.size() < kMax + c.extra; ++i) {
            const bool coalescible = c.coalescible(i);
            // The queue holds the only reference: dropped packets are freed.
            queue.Enqueue(NumberedPacket(coalescible ? kCoalescible : 0x39, i));
            if (coalescible) {
                newestCoalescible = i;
                anyCoalescible = true;
            } else {
                always.push_back(i);
            }
        }
        EXPECT_EQ(queue.DroppedCount(), c.extra);
        EXPECT_EQ(queue.Count(), kMax + (anyCoalescible ? 1 : 0));

        std::vector<uint32_t> expected(always.end() - kMax, always.end());
        if (anyCoalescible) {
            expected.insert(std::upper_bound(expected.begin(), expected.end(), newestCoalescible),
                            newestCoalescible);
        }
        std::vector<uint32_t> got;
        while (const PacketRef packet = queue.Dequeue()) {
            EXPECT_EQ(packet->RefCount(), 1);
            got.push_back(NumberOf(packet.Get()));
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(queue.DroppedCount(), c.extra);  // reading does not clear it
        queue.Reset();
        EXPECT_EQ(queue.DroppedCount(), 0u);
    }
}

// A full queue that its client reads now and then: the reads make room, so nothing more is
// dropped, and what is delivered keeps its order across the drops.
TEST(PacketQueue, ReadsMakeRoomInAFullQueue) {
    constexpr uint32_t kMax = PacketQueue::kMaxAlwaysDelivered;
    PacketQueue queue;
    uint32_t next = 0;
    auto enqueue = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) queue.Enqueue(NumberedPacket(0x0D, next++));
    };
    enqueue(kMax + 7);
    EXPECT_EQ(queue.DroppedCount(), 7u);
    uint32_t expected = 7;
    for (int i = 0; i < 10; ++i) {
        const PacketRef packet = queue.Dequeue();
        ASSERT_TRUE(packet);
        EXPECT_EQ(NumberOf(packet.Get()), expected++);
    }
    enqueue(10);  // fills the room the reads made
    EXPECT_EQ(queue.DroppedCount(), 7u);
    enqueue(1);
    EXPECT_EQ(queue.DroppedCount(), 8u);
    const PacketRef packet = queue.Dequeue();
    ASSERT_TRUE(packet);
    EXPECT_EQ(NumberOf(packet.Get()), expected + 1);  // `expected` itself was dropped
}

class ClientTable : public testing::Test {
  protected:
    // Only the client side of an attachment: the port entry is used as an address, not opened.
    void Attach(int32_t index) { GetClient(clientTable, index)->AttachTo(&port); }
    void TearDown() override {
        for (Client& client : clientTable) client.AttachTo(nullptr);
    }

    Client clientTable[kMaxClients];
    SerialPort port;
};

TEST_F(ClientTable, FindFreeClientTakesTheLowestFreeEntry) {
    EXPECT_EQ(FindFreeClient(clientTable), 0);
    for (int32_t i = 0; i < kMaxClients; ++i) Attach(i);
    EXPECT_EQ(FindFreeClient(clientTable), -1);
    GetClient(clientTable, 5)->AttachTo(nullptr);
    GetClient(clientTable, 2)->AttachTo(nullptr);
    EXPECT_EQ(FindFreeClient(clientTable), 2);
    EXPECT_EQ(GetClient(clientTable, 7), &clientTable[7]);
}

TEST_F(ClientTable, FindClientRefusesHandlesThatCannotBeUsed) {
    Attach(3);
    EXPECT_EQ(FindClient(clientTable, 3), &clientTable[3]);
    for (int32_t index :
         {-1, 8, 4, 0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        EXPECT_EQ(FindClient(clientTable, index), nullptr) << index;
    }
}

TEST_F(ClientTable, AttachToEmptiesTheQueue) {
    Frames frames;
    Client* client = GetClient(clientTable, 0);
    Attach(0);
    client->Enqueue(frames.Add(kCoalescible));
    client->AttachTo(nullptr);
    EXPECT_TRUE(client->IsFree());
    EXPECT_TRUE(client->Queue().IsEmpty());
    EXPECT_EQ(frames.packets[0]->RefCount(), 1);
    // A free client has no port to poll.
    EXPECT_FALSE(ReadForClient(*client, 0ms));
}

// The accepted rates, with the time allowed for the rest of a frame.
struct RateCase {
    int32_t rate;
    uint32_t milliseconds;
};

TEST(PortRates, InterByteTimeoutOfEveryAcceptedRate) {
    const RateCase cases[] = {
        {110, 44192}, {300, 16187}, {600, 8080},   {1200, 4027},  {2400, 2000},
        {4800, 987},  {9600, 480},  {14400, 311},  {19200, 227},  {38400, 100},
        {56000, 100}, {57600, 100}, {115200, 100}, {128000, 100}, {256000, 100},
    };
    // One case per accepted rate.
    ASSERT_EQ(std::size(cases), std::size(kSupportedRates));
    for (const RateCase& c : cases) {
        EXPECT_TRUE(IsSupportedRate(c.rate)) << c.rate;
        EXPECT_EQ(InterByteTimeoutFor(c.rate).count(), c.milliseconds) << c.rate;
    }
    for (int32_t rate : {0, -9600, 500, 9601, 230400, 1, std::numeric_limits<int32_t>::min()}) {
        EXPECT_FALSE(IsSupportedRate(rate)) << rate;
    }
}

TEST(PortRates, CallerTimeoutsAreClamped) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        float out;
    } cases[] = {
        {0.0f, 0.0f},
        {0.1f, 0.1f},
        {59.5f, 59.5f},
        {kMaxCallerTimeout, kMaxCallerTimeout},
        {60.001f, kMaxCallerTimeout},
        {1e30f, kMaxCallerTimeout},
        {inf, kMaxCallerTimeout},
        {-inf, 0.0f},
        {-0.5f, 0.0f},
        {-0.0f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClampTimeout(c.in), c.out) << c.in;
        EXPECT_EQ(CallerTimeout(c.in), lib::ToMilliseconds(c.out)) << c.in;
    }
    EXPECT_EQ(CallerTimeout(inf), 60000ms);
    EXPECT_EQ(CallerTimeout(0.1f), 100ms);
}

}  // namespace
