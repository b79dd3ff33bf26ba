// Packets, client queues and the client table, driven directly; and the rate and time-out rules
// of the port entries, which need no device.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ipc/timeout.h"
#include "ports/client.h"
#include "ports/packet.h"
#include "ports/serial_port.h"

namespace {

constexpr unsigned char kCoalescible = 0x10;

// A packet as a port creates it, holding the creator's reference, with the frame's length and
// type bytes set. `length` 1 leaves byte 1 as given, as a stale byte of an earlier frame.
Packet* MakePacket(unsigned char type, unsigned char length = 2) {
    auto* packet = new Packet;
    packet->bytes[0] = length;
    packet->bytes[1] = type;
    return packet;
}

// The test keeps the creator's reference of every packet until the end, so the count shows how
// many holders besides the test are left (count - 1), and nothing is freed under its feet.
struct Frames {
    std::vector<Packet*> packets;
    Packet* Add(unsigned char type, unsigned char length = 2) {
        packets.push_back(MakePacket(type, length));
        return packets.back();
    }
    ~Frames() {
        for (Packet* packet : packets) packet->Release();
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
            Packet* packet = type == 0 ? frames.Add(0x0D, 1) : frames.Add(type);
            queue.Enqueue(packet);
            EXPECT_EQ(packet->RefCount(), 2);
        }
        std::vector<size_t> got;
        while (Packet* packet = queue.Dequeue()) {
            for (size_t i = 0; i < frames.packets.size(); ++i) {
                if (frames.packets[i] == packet) got.push_back(i);
            }
            EXPECT_FALSE(packet->IsSuperseded());
            packet->Release();
        }
        EXPECT_EQ(got, c.delivered);
        EXPECT_TRUE(queue.IsEmpty());
        EXPECT_EQ(queue.Latest(), nullptr);
        EXPECT_EQ(queue.Dequeue(), nullptr);
    }
    // Skipped and delivered packets alike are back to the test's own reference.
    for (Packet* packet : frames.packets) EXPECT_EQ(packet->RefCount(), 1);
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
    Packet* a = frames.Add(kCoalescible);
    queue.Enqueue(a);
    Packet* got = queue.Dequeue();
    EXPECT_EQ(got, a);
    got->Release();
    EXPECT_EQ(queue.Latest(), nullptr);

    Packet* b = frames.Add(kCoalescible);
    queue.Enqueue(b);
    EXPECT_FALSE(a->IsSuperseded());  // a delivered packet is never marked by its reader's queue
    EXPECT_EQ(queue.Latest(), b);
    got = queue.Dequeue();
    EXPECT_EQ(got, b);
    got->Release();
}

TEST(PacketQueue, TwoClientsReadingAtDifferentTimes) {
    Frames frames;
    Client first, second;
    Packet* a = frames.Add(kCoalescible);
    first.Enqueue(a);
    second.Enqueue(a);
    Packet* got = first.Queue().Dequeue();
    EXPECT_EQ(got, a);
    got->Release();

    Packet* b = frames.Add(kCoalescible);
    first.Enqueue(b);
    second.Enqueue(b);  // marks a, which the second client has not read
    EXPECT_TRUE(a->IsSuperseded());
    EXPECT_EQ(a->RefCount(), 2);  // the test and the second client's entry

    got = second.Queue().Dequeue();
    EXPECT_EQ(got, b);
    got->Release();
    EXPECT_EQ(a->RefCount(), 1);  // skipped, its reference dropped
    got = first.Queue().Dequeue();
    EXPECT_EQ(got, b);
    got->Release();
    EXPECT_EQ(b->RefCount(), 1);
}

TEST(PacketQueue, SharedPacketLivesUntilItsLastHolderLetsGo) {
    Frames frames;
    Client clients[3];
    Packet* p = frames.Add(kCoalescible);
    p->Retain();  // stands for the receiving port's reference
    for (Client& client : clients) client.Enqueue(p);
    p->Release();  // the port lets go after the fan-out
    EXPECT_EQ(p->RefCount(), 1 + 3);

    // Read and released.
    Packet* got = clients[0].Queue().Dequeue();
    ASSERT_EQ(got, p);
    got->Release();
    EXPECT_EQ(p->RefCount(), 1 + 2);

    // Skipped: a newer coalescible frame reaches the two remaining queues.
    Packet* q = frames.Add(kCoalescible);
    clients[1].Enqueue(q);
    clients[2].Enqueue(q);
    got = clients[1].Queue().Dequeue();
    EXPECT_EQ(got, q);
    got->Release();
    EXPECT_EQ(p->RefCount(), 1 + 1);

    // Reset: the third holder.
    clients[2].Queue().Reset();
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(q->RefCount(), 1);

    // Destroyed with its queue.
    {
        Client last;
        last.Enqueue(p);
        last.Enqueue(q);
        EXPECT_EQ(p->RefCount(), 2);
    }
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(q->RefCount(), 1);
}

TEST(PacketQueue, ResetLeavesSharedPacketsQueuedForOthers) {
    Frames frames;
    Client first, second;
    Packet* a = frames.Add(0x0D);
    Packet* b = frames.Add(kCoalescible);
    for (Packet* packet : {a, b}) {
        first.Enqueue(packet);
        second.Enqueue(packet);
    }
    first.Queue().Reset();
    EXPECT_TRUE(first.Queue().IsEmpty());
    EXPECT_EQ(first.Queue().Latest(), nullptr);
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(b->RefCount(), 2);

    for (Packet* expected : {a, b}) {
        Packet* got = second.Queue().Dequeue();
        EXPECT_EQ(got, expected);
        got->Release();
    }

    // The queue stays usable after a reset.
    first.Enqueue(b);
    EXPECT_EQ(first.Queue().Latest(), b);
}

TEST(PacketQueue, QueueOfOnlySupersededPacketsRunsEmpty) {
    Frames frames;
    PacketQueue reader, other;
    Packet* a = frames.Add(kCoalescible);
    reader.Enqueue(a);
    other.Enqueue(a);
    Packet* b = frames.Add(kCoalescible);
    other.Enqueue(b);  // marks a, which is all that `reader` holds
    EXPECT_EQ(reader.Count(), 1u);
    EXPECT_EQ(reader.Dequeue(), nullptr);
    EXPECT_TRUE(reader.IsEmpty());
    EXPECT_EQ(a->RefCount(), 2);  // the test and `other`
}

class ClientTable : public testing::Test {
  protected:
    // Only the client side of an attachment: the port entry is used as an address, not opened.
    static void Attach(int32_t index) { GetClient(index)->AttachTo(&portTable[0]); }
    void TearDown() override {
        for (Client& client : clientTable) client.AttachTo(nullptr);
    }
};

TEST_F(ClientTable, FindFreeClientTakesTheLowestFreeEntry) {
    EXPECT_EQ(FindFreeClient(), 0);
    for (int32_t i = 0; i < kMaxClients; ++i) Attach(i);
    EXPECT_EQ(FindFreeClient(), -1);
    GetClient(5)->AttachTo(nullptr);
    GetClient(2)->AttachTo(nullptr);
    EXPECT_EQ(FindFreeClient(), 2);
    EXPECT_EQ(GetClient(7), &clientTable[7]);
}

TEST_F(ClientTable, FindClientRefusesHandlesThatCannotBeUsed) {
    Attach(3);
    EXPECT_EQ(FindClient(3), &clientTable[3]);
    for (int32_t index :
         {-1, 8, 4, 0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        EXPECT_EQ(FindClient(index), nullptr) << index;
    }
}

TEST_F(ClientTable, AttachToEmptiesTheQueue) {
    Frames frames;
    Client* client = GetClient(0);
    Attach(0);
    client->Enqueue(frames.Add(kCoalescible));
    client->AttachTo(nullptr);
    EXPECT_TRUE(client->IsFree());
    EXPECT_TRUE(client->Queue().IsEmpty());
    EXPECT_EQ(frames.packets[0]->RefCount(), 1);
    // A free client has no port to poll.
    EXPECT_EQ(client->Read(0.0f), nullptr);
}

// The accepted rates, with the time allowed for the rest of a frame and the wait it gives.
struct RateCase {
    int32_t rate;
    float seconds;
    uint32_t milliseconds;
};

TEST(PortRates, InterByteTimeoutOfEveryAcceptedRate) {
    const RateCase cases[] = {
        {110, 44.1915169f, 44192},  {300, 16.1866665f, 16187},  {600, 8.07999992f, 8080},
        {1200, 4.02666664f, 4027},  {2400, 2.0f, 2000},         {4800, 0.986666679f, 987},
        {9600, 0.479999989f, 480},  {14400, 0.311111122f, 311}, {19200, 0.226666674f, 227},
        {38400, 0.100000001f, 100}, {56000, 0.1f, 100},         {57600, 0.1f, 100},
        {115200, 0.1f, 100},        {128000, 0.1f, 100},        {256000, 0.1f, 100},
    };
    for (const RateCase& c : cases) {
        EXPECT_TRUE(IsAcceptedBaudRate(c.rate)) << c.rate;
        EXPECT_EQ(InterByteTimeoutFor(c.rate), c.seconds) << c.rate;
        EXPECT_EQ(lib::ToMilliseconds(InterByteTimeoutFor(c.rate)), c.milliseconds) << c.rate;
    }
    for (int32_t rate : {0, -9600, 500, 9601, 230400, 1, std::numeric_limits<int32_t>::min()}) {
        EXPECT_FALSE(IsAcceptedBaudRate(rate)) << rate;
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
    }
    EXPECT_EQ(lib::ToMilliseconds(ClampTimeout(inf)), 60000u);
}

}  // namespace
