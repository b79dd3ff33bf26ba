// The frame ring of a lane (ports/frame_ring.h) against the client's queue: a client reading
// through its ring gets exactly what the same client reading through its queue gets at the same
// read points, with the same counts; a fast writer and a slow reader on another thread lose and
// reorder nothing; and words rewritten by the ring's client cost only that client its ring.
//
// The ring lies in private memory laid out as a lane, and the reader takes from it with the
// contract's own lib::TakeFromRing, as a client process does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "ports/client.h"
#include "ports/frame_ring.h"
#include "ports/packet.h"
#include "wire/lanes.h"
#include "wire/statistics.h"

namespace {

using lib::LaneWord;

constexpr unsigned char kCoalescible = 0x10;
constexpr unsigned char kOtherCoalescible = 0x20;
constexpr unsigned char kAlways = 0x0D;
constexpr unsigned char kOtherAlways = 0x39;

// A frame of type `type` that carries `index`, so that every frame is told apart; type 0 makes
// a frame of the length byte alone (whose stale byte 1 holds an always-delivered type).
PacketRef MakeFrame(unsigned char type, uint32_t index) {
    PacketRef packet = Packet::Create(Packet::kSize);
    unsigned char* bytes = packet->Bytes();
    if (type == 0) {
        bytes[0] = 1;
        bytes[1] = kAlways;
        return packet;
    }
    bytes[0] = 5;
    bytes[1] = type;
    bytes[2] = static_cast<unsigned char>(index >> 16);
    bytes[3] = static_cast<unsigned char>(index >> 8);
    bytes[4] = static_cast<unsigned char>(index);
    return packet;
}

uint32_t IndexOf(const std::string& frame) {
    return static_cast<uint32_t>(static_cast<unsigned char>(frame[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(frame[3])) << 8 |
           static_cast<unsigned char>(frame[4]);
}

std::string BytesOf(const Packet& packet) {
    return std::string(reinterpret_cast<const char*>(packet.Bytes()), packet.Length());
}

// received = delivered + superseded + dropped + queued, as the statistics promise.
testing::AssertionResult Balances(const lib::ClientStatistics& s) {
    if (s.received == s.delivered + s.superseded + s.dropped + s.queued) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "received " << s.received << " delivered " << s.delivered << " superseded "
           << s.superseded << " dropped " << s.dropped << " queued " << s.queued;
}

// A client whose frames go into a ring, and the ring's reader in the same thread. Room that the
// reader makes in a full ring is answered at once, as the server answers the doorbell.
struct RingClient {
    std::unique_ptr<lib::Lane> lane = std::make_unique<lib::Lane>();
    platform::UniqueHandle framesEvent{platform::CreateEventObject(nullptr)};
    FrameRing ring;
    Client client;

    RingClient() {
        ring.Place(lane.get(), framesEvent.Get());
        ring.Reset(0);
        client.UseRing(&ring);
    }
    const lib::ClientStatistics& Statistics() { return client.Queue().Statistics(); }

    // The next frame the reader takes, or none.
    std::optional<std::string> Take() {
        for (;;) {
            unsigned char frame[kMaxPacketSize];
            uint32_t length = 0;
            bool roomMade = false;
            const lib::RingTake taken = lib::TakeFromRing(*lane, frame, &length, &roomMade);
            if (roomMade) client.RefillRing();
            if (taken == lib::RingTake::Frame) {
                return std::string(reinterpret_cast<char*>(frame), length);
            }
            EXPECT_NE(taken, lib::RingTake::Broken);
            if (taken == lib::RingTake::Broken || !roomMade) return std::nullopt;
        }
    }
};

// The same client reading its queue, as Read calls do.
struct QueueClient {
    Client client;
    const lib::ClientStatistics& Statistics() { return client.Queue().Statistics(); }
    std::optional<std::string> Take() {
        const PacketRef packet = client.Dequeue();
        if (!packet) return std::nullopt;
        return BytesOf(*packet);
    }
};

// One step of a case: a frame of that type enters both clients (as a port's fan-out hands it
// to all of them), or each client reads once, or reads until nothing is left.
constexpr int kRead = -1;
constexpr int kReadAll = -2;

struct RingCase {
    std::string name;
    std::vector<int> steps;  // frame types (0: a one-byte frame), kRead, kReadAll
    // The frames read, by their place among the frames of `steps` (none: not given, the two
    // clients are only compared).
    std::optional<std::vector<uint32_t>> delivered;
};

void PrintTo(const RingCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<int> Repeat(int step, size_t times) {
    return std::vector<int>(times, step);
}

std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> steps;
    for (const std::vector<int>& part : parts) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

// A long mix of every kind of frame with reads at random points, the same in every run.
std::vector<int> RandomSteps() {
    std::mt19937 random(22);
    const int kinds[] = {kCoalescible, kOtherCoalescible, kAlways, kOtherAlways, 0x21, 0, kRead};
    std::vector<int> steps;
    for (int i = 0; i < 6000; ++i) {
        steps.push_back(kinds[random() % std::size(kinds)]);
        if (random() % 97 == 0) steps.push_back(kReadAll);
    }
    return steps;
}

class RingAgainstQueue : public testing::TestWithParam<RingCase> {};

TEST_P(RingAgainstQueue, ReadsThroughTheRingEqualReadsOfTheQueueAtTheSamePoints) {
    const RingCase& c = GetParam();
    RingClient ring;
    QueueClient queue;
    std::vector<std::string> fromRing;
    std::vector<std::string> fromQueue;
    std::vector<std::string> sent;
    auto readOnce = [&] {
        const std::optional<std::string> a = ring.Take();
        const std::optional<std::string> b = queue.Take();
        if (a) fromRing.push_back(*a);
        if (b) fromQueue.push_back(*b);
        return a || b;
    };
    for (size_t step = 0; step < c.steps.size(); ++step) {
        const int kind = c.steps[step];
        if (kind == kRead) {
            readOnce();
        } else if (kind == kReadAll) {
            while (readOnce()) {
            }
        } else {
            const PacketRef packet =
                MakeFrame(static_cast<unsigned char>(kind), static_cast<uint32_t>(sent.size()));
            sent.push_back(BytesOf(*packet));
            ring.client.Enqueue(packet);
            queue.client.Enqueue(packet);
        }
        ASSERT_EQ(fromRing, fromQueue) << "after step " << step;
        ASSERT_TRUE(Balances(ring.Statistics())) << "after step " << step;
        ASSERT_TRUE(Balances(queue.Statistics())) << "after step " << step;
    }
    while (readOnce()) {
    }
    EXPECT_EQ(fromRing, fromQueue);
    if (c.delivered) {
        std::vector<std::string> expected;
        for (uint32_t index : *c.delivered) expected.push_back(sent[index]);
        EXPECT_EQ(fromRing, expected);
    }

    // Once the server has looked at the ring again, the counts are the queue's.
    ring.client.RefillRing();
    const lib::ClientStatistics& r = ring.Statistics();
    const lib::ClientStatistics& q = queue.Statistics();
    EXPECT_EQ(r.received, q.received);
    EXPECT_EQ(r.delivered, q.delivered);
    EXPECT_EQ(r.superseded, q.superseded);
    EXPECT_EQ(r.dropped, q.dropped);
    EXPECT_EQ(r.queued, 0u);
    EXPECT_EQ(q.queued, 0u);
    EXPECT_EQ(r.delivered, fromRing.size());
    EXPECT_EQ(ring.ring.Held(), 0u);
}

const int C = kCoalescible;
const int D = kAlways;

INSTANTIATE_TEST_SUITE_P(
    Sequences, RingAgainstQueue,
    testing::Values(
        RingCase{"FourCoalescibleGiveTheLast", {C, C, C, C}, {{3}}},
        RingCase{"AlwaysDeliveredKeepTheirPlace", {C, D, C, kOtherAlways, C}, {{1, 3, 4}}},
        RingCase{"AllFourAlwaysDeliveredTypes", {0x0D, 0x21, 0x22, 0x39}, {{0, 1, 2, 3}}},
        RingCase{"NeighboursOfAlwaysDelivered", {0x20, 0x22, 0x3A, 0x0C, 0x0E}, {{1, 4}}},
        RingCase{"OneByteFramesAreCoalescible", {0x21, 0, 0}, {{0, 2}}},
        RingCase{"CoalescibleBetweenAlwaysDelivered", {0x22, C, 0x22}, {{0, 1, 2}}},
        RingCase{"ReadBeforeTheNextArrivesDeliversBoth", {C, kRead, C}, {{0, 1}}},
        RingCase{"ReadsBetweenCoalescible", {C, kRead, C, C, kRead, C}, {{0, 2, 3}}},
        RingCase{"CoalescibleOfAnotherTypeSupersedes", {C, kOtherCoalescible, kRead}, {{1}}},
        RingCase{"ReadOfTheFrontLeavesTheCoalescibleBehindItToBeSuperseded",
                 {D, C, kRead, C, kRead},
                 {{0, 2}}},
        RingCase{
            "ATakenCoalescibleIsNotSupersededAfterwards", {D, C, kRead, kRead, C}, {{0, 1, 2}}},
        // More than a ring holds: the rest waits in the queue, and the ring is refilled as the
        // reader makes room, with coalescible frames in the ring and in the queue.
        RingCase{"MoreAlwaysDeliveredThanTheRingHolds",
                 Join({Repeat(D, 300), {C, kRead, C}, Repeat(kRead, 200), {C, D, C}}),
                 std::nullopt},
        RingCase{"CoalescibleAtTheEndOfAFullRing",
                 Join({Repeat(D, lib::kRingSlots - 1), {C}, Repeat(D, 5), {C, kRead, C, kReadAll}}),
                 std::nullopt},
        RingCase{"RandomMix", RandomSteps(), std::nullopt}),
    [](const testing::TestParamInfo<RingCase>& caseInfo) { return caseInfo.param.name; });

TEST(FrameRing, AFastWriterAndASlowReaderOnAnotherThreadLoseAndReorderNothing) {
    constexpr uint32_t kFrames = 50000;  // fewer than the queue's bound: nothing may be dropped
    RingClient ring;
    std::atomic<bool> doorbell{false};
    std::vector<uint32_t> got;

    // The reader, as a client process: takes what is there, now and then pauses, and sleeps on
    // the frames event (the sleepers protocol) when the ring is empty.
    std::thread reader([&] {
        lib::Lane& lane = *ring.lane;
        const platform::SteadyClock::time_point start = platform::SteadyClock::now();
        for (;;) {
            unsigned char frame[kMaxPacketSize];
            uint32_t length = 0;
            bool roomMade = false;
            const lib::RingTake taken = lib::TakeFromRing(lane, frame, &length, &roomMade);
            if (roomMade) doorbell = true;
            if (taken == lib::RingTake::Broken) break;
            if (taken == lib::RingTake::Frame) {
                const uint32_t index = IndexOf(std::string(reinterpret_cast<char*>(frame), length));
                got.push_back(index);
                if (index == kFrames - 1) break;
                if (got.size() % 500 == 0) platform::Sleep(1);
                continue;
            }
            if (platform::SteadyClock::now() - start > std::chrono::seconds(120)) break;
            LaneWord(lane.ring.sleepers).fetch_add(1, std::memory_order_seq_cst);
            platform::ResetEvent(ring.framesEvent.Get());
            if (LaneWord(lane.ring.head).load(std::memory_order_seq_cst) ==
                LaneWord(lane.ring.tail).load(std::memory_order_relaxed)) {
                platform::WaitForOne(ring.framesEvent.Get(), 20);
            }
            LaneWord(lane.ring.sleepers).fetch_sub(1, std::memory_order_seq_cst);
        }
    });

    // The writer, as the server: enqueues as fast as it can, answering the doorbell between
    // frames. The last frame is always delivered, so the reader must get it.
    std::mt19937 random(7);
    std::vector<bool> alwaysDelivered(kFrames);
    uint32_t lastCoalescible = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
        alwaysDelivered[i] = i == kFrames - 1 || random() % 2 == 0;
        if (!alwaysDelivered[i]) lastCoalescible = i;
        ring.client.Enqueue(MakeFrame(alwaysDelivered[i] ? kAlways : kCoalescible, i));
        if (doorbell.exchange(false)) ring.client.RefillRing();
    }
    const platform::SteadyClock::time_point start = platform::SteadyClock::now();
    while (!ring.client.Queue().IsEmpty() &&
           platform::SteadyClock::now() - start < std::chrono::seconds(120)) {
        if (doorbell.exchange(false)) ring.client.RefillRing();
        std::this_thread::yield();
    }
    reader.join();

    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kFrames - 1);
    uint32_t always = 0;
    size_t next = 0;  // in `got`
    for (uint32_t i = 0; i < kFrames; ++i) {
        const bool read = next < got.size() && got[next] == i;
        if (read) ++next;
        if (alwaysDelivered[i]) {
            ++always;
            EXPECT_TRUE(read) << "always-delivered frame " << i << " lost";
        }
    }
    EXPECT_EQ(next, got.size()) << "frames read twice or out of order";
    EXPECT_TRUE(std::find(got.begin(), got.end(), lastCoalescible) != got.end())
        << "the newest coalescible frame must be delivered";

    ring.client.RefillRing();
    const lib::ClientStatistics& s = ring.Statistics();
    EXPECT_EQ(s.received, kFrames);
    EXPECT_EQ(s.delivered, got.size());
    EXPECT_EQ(s.superseded, kFrames - got.size());
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_GE(s.delivered, always);
}

// The words of the ring that its client writes, rewritten: each costs only that client, and the
// counts keep balancing.
TEST(FrameRing, ATailPastTheHeadGivesTheRingUpAndLeavesTheFramesToReadCalls) {
    RingClient ring;
    for (uint32_t i = 0; i < 3; ++i) ring.client.Enqueue(MakeFrame(kAlways, i));
    ASSERT_TRUE(ring.Take());
    EXPECT_TRUE(ring.client.ReadsFromRing());
    LaneWord(ring.lane->ring.tail).store(LaneWord(ring.lane->ring.head).load() + 5);

    ring.client.Enqueue(MakeFrame(kAlways, 3));
    EXPECT_FALSE(ring.client.ReadsFromRing());
    EXPECT_TRUE(Balances(ring.Statistics()));
    // The frame that came after stays in the queue, for Read.
    const PacketRef packet = ring.client.Dequeue();
    ASSERT_TRUE(packet);
    EXPECT_EQ(IndexOf(BytesOf(*packet)), 3u);
    EXPECT_TRUE(Balances(ring.Statistics()));
    EXPECT_EQ(ring.Statistics().queued, 0u);

    // A new connection starts with a usable ring again.
    ring.ring.Reset(0);
    ring.client.UseRing(&ring.ring);
    ring.client.Enqueue(MakeFrame(kAlways, 4));
    const std::optional<std::string> frame = ring.Take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(IndexOf(*frame), 4u);
}

TEST(FrameRing, SlotStatesRewrittenByTheClientAreNeitherCountedTwiceNorLost) {
    RingClient ring;
    ring.client.Enqueue(MakeFrame(kAlways, 0));
    ring.client.Enqueue(MakeFrame(kCoalescible, 1));
    lib::Lane& lane = *ring.lane;
    // The client marks the coalescible frame superseded itself and the other one something
    // unknown, then moves its tail past both.
    LaneWord(lane.slots[0].state).store(77);
    LaneWord(lane.slots[1].state).store(static_cast<uint32_t>(lib::SlotState::Superseded));
    // The server's compare-and-swap finds no Ready frame to supersede: it counts nothing.
    ring.client.Enqueue(MakeFrame(kCoalescible, 2));
    EXPECT_TRUE(Balances(ring.Statistics()));
    EXPECT_EQ(ring.Statistics().superseded, 0u);
    LaneWord(lane.ring.tail).store(2);
    ring.client.RefillRing();
    EXPECT_TRUE(Balances(ring.Statistics()));
    EXPECT_EQ(ring.Statistics().delivered, 2u);  // the client's to take: they count as delivered
    EXPECT_EQ(ring.Statistics().queued, 1u);
    const std::optional<std::string> frame = ring.Take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(IndexOf(*frame), 2u);
    ring.client.RefillRing();
    EXPECT_EQ(ring.Statistics().delivered, 3u);
    EXPECT_EQ(ring.Statistics().queued, 0u);
}

}  // namespace
