// The client's side of lanes without a server: the ring reader over a lanes block that the test
// fills as the server would, under real named objects, and the keeper's claims of lanes against
// real named mutexes, held by its own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/lanes.h"
#include "client/ring_reader.h"
#include "client/server_life.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/support/unique_name.h"
#include "wire/call_block.h"
#include "wire/generation.h"
#include "wire/lanes.h"

namespace {

constexpr uint32_t kGeneration = 7;
constexpr uint32_t kLongMs = 30000;

// The objects a server publishes for its lanes, made by the test, which then plays the server's
// part in the ring of lane 0.
class LanesServer {
  public:
    LanesServer() : name(test::UniqueName("quorvel-lanes-test", "server")) {
        bool exists = false;
        mapping.Reset(platform::CreateMappingObject(
            lib::GenerationName(name + lib::kLanesSuffix, kGeneration).c_str(),
            sizeof(lib::LanesBlock), &exists));
        block = mapping ? static_cast<lib::LanesBlock*>(
                              platform::MapView(mapping.Get(), sizeof(lib::LanesBlock)))
                        : nullptr;
        if (block == nullptr) return;
        lib::LanesHeader& header = block->header;
        header.laneCount = lib::kLaneCount;
        header.laneSize = sizeof(lib::Lane);
        header.lanesOffset = offsetof(lib::LanesBlock, lanes);
        header.argumentSize = lib::kLaneArgumentSize;
        header.ringSlots = lib::kRingSlots;
        header.slotSize = sizeof(lib::RingSlot);
        lib::LaneWord(header.magic).store(lib::kLanesMagic, std::memory_order_release);
        doorbell.Reset(platform::CreateEventObject((name + lib::kLaneCallSuffix).c_str()));
        for (uint32_t lane = 0; lane < lib::kLaneCount; ++lane) {
            const std::string number = std::to_string(lane);
            objects.emplace_back(
                platform::CreateEventObject((name + lib::kLaneReturnSuffix + number).c_str()));
            objects.emplace_back(
                platform::CreateEventObject((name + lib::kLaneFramesSuffix + number).c_str()));
            objects.emplace_back(
                platform::CreateMutexObject((name + lib::kLaneOwnerSuffix + number).c_str()));
        }
        running.Reset(
            platform::CreateEventObject((name + lib::kServerRunningSuffix).c_str()));
        platform::SetEvent(running.Get());
        alive.Reset(platform::CreateMutexObject((name + lib::kServerAliveSuffix).c_str()));
        platform::WaitForOne(alive.Get(), 0);  // held by this thread, as a server's
    }
    ~LanesServer() {
        platform::ReleaseMutex(alive.Get());
        if (block != nullptr) platform::UnmapView(block);
    }

    // The client's way to lane 0 of these lanes.
    client::LaneWay Way() const {
        return {client::Lanes::Open(name, kGeneration), client::ServerLife::Open(name), 0};
    }

    lib::Lane& Lane() { return block->lanes[0]; }
    uint32_t Word(uint32_t& word) { return lib::LaneWord(word).load(std::memory_order_seq_cst); }

    // Puts a frame of `length` bytes (byte 1 = `tag`) into the ring, as the server does.
    void Put(uint8_t length, uint8_t tag) {
        lib::Lane& lane = Lane();
        const uint32_t head = Word(lane.ring.head);
        lib::RingSlot& slot = lane.slots[head % lib::kRingSlots];
        slot.length = length;
        std::memset(slot.frame, 0, sizeof slot.frame);
        slot.frame[0] = length;
        if (length > 1) slot.frame[1] = tag;
        lib::LaneWord(slot.state)
            .store(static_cast<uint32_t>(lib::SlotState::Ready), std::memory_order_release);
        lib::LaneWord(lane.ring.head).store(head + 1, std::memory_order_seq_cst);
        if (Word(lane.ring.sleepers) != 0) platform::SetEvent(FramesEvent());
    }
    // Room for frames in the ring, as the server counts it.
    uint32_t Room() { return lib::kRingSlots - (Word(Lane().ring.head) - Word(Lane().ring.tail)); }

    platform::Handle FramesEvent() const { return objects[1].Get(); }
    platform::Handle Doorbell() const { return doorbell.Get(); }
    platform::Handle Owner(uint32_t lane) const { return objects[lane * 3 + 2].Get(); }
    bool Ready() const { return block != nullptr && doorbell && running && alive; }

    const std::string name;

  private:
    platform::UniqueHandle mapping;
    lib::LanesBlock* block = nullptr;
    platform::UniqueHandle doorbell;
    std::vector<platform::UniqueHandle> objects;
    platform::UniqueHandle running;
    platform::UniqueHandle alive;
};

// The tag of each frame taken until the ring says Empty (or Broken, then -1 ends the list).
std::vector<int> TakeAll(const client::LaneWay& way) {
    std::vector<int> tags;
    unsigned char frame[kMaxPacketSize];
    for (;;) {
        uint32_t length = 0;
        const client::RingTaken taken = client::TakeFrame(way, frame, &length);
        if (taken == client::RingTaken::Empty) return tags;
        if (taken == client::RingTaken::Broken) {
            tags.push_back(-1);
            return tags;
        }
        tags.push_back(length > 1 ? frame[1] : 0);
    }
}

TEST(LanesRing, TakesFramesInOrderAndSkipsThoseTheServerSuperseded) {
    LanesServer server;
    ASSERT_TRUE(server.Ready());
    const client::LaneWay way = server.Way();
    ASSERT_NE(way.lanes, nullptr);
    server.Put(3, 0x0D);
    server.Put(3, 0x10);
    server.Put(3, 0x0D);
    server.Put(3, 0x11);
    // The newest coalescible frame (0x10) is superseded by the next one (0x11), as the queue
    // would drop it.
    uint32_t ready = static_cast<uint32_t>(lib::SlotState::Ready);
    ASSERT_TRUE(lib::LaneWord(server.Lane().slots[1].state)
                    .compare_exchange_strong(ready,
                                             static_cast<uint32_t>(lib::SlotState::Superseded)));
    EXPECT_EQ(TakeAll(way), (std::vector<int>{0x0D, 0x0D, 0x11}));
    EXPECT_EQ(server.Word(server.Lane().ring.tail), 4u);
    // Taken frames are marked so for the server, which counts them delivered.
    EXPECT_EQ(server.Word(server.Lane().slots[3].state),
              static_cast<uint32_t>(lib::SlotState::Taken));
}

TEST(LanesRing, ARingThatMakesNoSenseIsGivenUpUntilTheLaneIsBoundAgain) {
    struct Case {
        const char* what;
        void (*spoil)(lib::Lane& lane);
    };
    const Case cases[] = {
        {"length 0", [](lib::Lane& lane) { lane.slots[0].length = 0; }},
        {"length 256", [](lib::Lane& lane) { lane.slots[0].length = 256; }},
        {"length byte differs", [](lib::Lane& lane) { lane.slots[0].frame[0] = 9; }},
        {"head far past tail", [](lib::Lane& lane) { lane.ring.head = lib::kRingSlots + 1; }},
    };
    for (const Case& spoiled : cases) {
        SCOPED_TRACE(spoiled.what);
        LanesServer server;
        ASSERT_TRUE(server.Ready());
        const client::LaneWay way = server.Way();
        ASSERT_NE(way.lanes, nullptr);
        server.Put(3, 0x0D);
        spoiled.spoil(server.Lane());
        EXPECT_EQ(TakeAll(way), (std::vector<int>{-1}));
        // Put right again, the ring stays given up for this connection...
        server.Lane().ring = {};
        server.Put(3, 0x21);
        EXPECT_EQ(TakeAll(way), (std::vector<int>{-1}));
        // ... until the lane is bound to the next one.
        client::ResetRingReader(way);
        EXPECT_EQ(TakeAll(way), (std::vector<int>{0x21}));
    }
}

// A ring the server found full leaves frames in its queue, and the room made by a take is
// filled at the server's next look, which the doorbell asks for. A reader that empties the ring
// before that look waits for it: it never takes the ring's emptiness for an empty queue.
TEST(LanesRing, AnEmptiedFullRingWaitsForTheServerToMoveItsQueueOn) {
    LanesServer server;
    ASSERT_TRUE(server.Ready());
    const client::LaneWay way = server.Way();
    ASSERT_NE(way.lanes, nullptr);
    constexpr int kFrames = 300;
    int queued = 0;  // the server's queue: the frames with tags queued .. kFrames - 1
    while (server.Room() > 0) server.Put(3, static_cast<uint8_t>(queued++));
    lib::LaneWord(server.Lane().ring.needRoom).store(1);

    std::atomic<bool> done{false};
    std::thread looks([&] {
        while (!done) {
            if (platform::WaitForOne(server.Doorbell(), 100) != platform::kWaitSignalled) continue;
            platform::ResetEvent(server.Doorbell());
            platform::Sleep(5);  // a server busy elsewhere for a while
            while (queued < kFrames && server.Room() > 0) {
                server.Put(3, static_cast<uint8_t>(queued++));
            }
            if (queued < kFrames) lib::LaneWord(server.Lane().ring.needRoom).store(1);
        }
    });
    std::vector<int> tags;
    while (tags.size() < kFrames) {
        const std::vector<int> taken = TakeAll(way);
        if (taken.empty()) break;  // the reader took the ring's emptiness for the end
        tags.insert(tags.end(), taken.begin(), taken.end());
    }
    done = true;
    looks.join();
    ASSERT_EQ(tags.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(tags[i], i % 256) << "frame " << i;
    EXPECT_EQ(TakeAll(way), std::vector<int>{});
}

TEST(LanesRing, ASleeperIsCountedAndWakesForFramesForAStopAndAtItsDeadline) {
    LanesServer server;
    ASSERT_TRUE(server.Ready());
    const client::LaneWay way = server.Way();
    ASSERT_NE(way.lanes, nullptr);
    const auto deadline = [](uint32_t ms) {
        return client::MonotonicClock::now() + std::chrono::milliseconds(ms);
    };
    const auto waitForSleeper = [&] {
        for (uint32_t waited = 0; server.Word(server.Lane().ring.sleepers) == 0; ++waited) {
            if (waited > kLongMs) return false;
            platform::Sleep(1);
        }
        return true;
    };

    auto sleeper = std::async(std::launch::async, [&] {
        return client::SleepOnRing(way, deadline(kLongMs), [] { return false; });
    });
    ASSERT_TRUE(waitForSleeper());
    server.Put(3, 0x0D);  // sets the event: a sleeper is counted
    ASSERT_EQ(sleeper.wait_for(std::chrono::milliseconds(kLongMs)), std::future_status::ready);
    EXPECT_EQ(sleeper.get(), client::RingWoken::Look);
    EXPECT_EQ(server.Word(server.Lane().ring.sleepers), 0u);
    EXPECT_EQ(TakeAll(way), std::vector<int>{0x0D});

    std::atomic<bool> stop{false};
    auto stopped = std::async(std::launch::async, [&] {
        return client::SleepOnRing(way, deadline(kLongMs), [&] { return stop.load(); });
    });
    ASSERT_TRUE(waitForSleeper());
    stop = true;
    client::WakeRing(way);
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kLongMs)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), client::RingWoken::Stopped);

    EXPECT_EQ(client::SleepOnRing(way, deadline(50), [] { return false; }),
              client::RingWoken::TimedOut);
}

// --- Claims ---------------------------------------------------------------------------------------

// True when `mutex` is held by another thread (a look from this one).
bool HeldByAnother(platform::Handle mutex) {
    return client::HeldElsewhere(mutex);
}

TEST(LanesKeeper, ClaimsFreeLanesOnItsOwnThreadAndReleasesThem) {
    LanesServer server;
    ASSERT_TRUE(server.Ready());
    const std::shared_ptr<client::Lanes> lanes = server.Way().lanes;
    ASSERT_NE(lanes, nullptr);
    auto first = std::make_unique<client::LaneKeeper>();
    client::LaneKeeper second;
    // A keeper never takes a lane twice (the mutex would be taken again, recursively).
    EXPECT_EQ(first->Claim(lanes), std::optional<uint32_t>(0));
    EXPECT_EQ(first->Claim(lanes), std::optional<uint32_t>(1));
    EXPECT_EQ(second.Claim(lanes), std::optional<uint32_t>(2));
    // Held by the keepers' threads, not by the thread that asked.
    EXPECT_TRUE(HeldByAnother(server.Owner(0)));
    EXPECT_TRUE(HeldByAnother(server.Owner(2)));

    first->Release(*lanes, 0);
    EXPECT_FALSE(HeldByAnother(server.Owner(0)));
    EXPECT_EQ(second.Claim(lanes), std::optional<uint32_t>(0));

    // A lane whose owner ended without giving it up is free: it is handed on abandoned.
    std::thread([&] { platform::WaitForOne(server.Owner(3), 0); }).join();
    EXPECT_EQ(second.Claim(lanes), std::optional<uint32_t>(3));

    // Every lane taken: none.
    for (uint32_t lane = 4; lane < lib::kLaneCount; ++lane) {
        EXPECT_EQ(second.Claim(lanes), std::optional<uint32_t>(lane));
    }
    EXPECT_EQ(first->Claim(lanes), std::nullopt);

    // A keeper that goes gives up its claims.
    first.reset();
    EXPECT_FALSE(HeldByAnother(server.Owner(1)));
    second.ReleaseAll(*lanes);
    for (uint32_t lane = 0; lane < lib::kLaneCount; ++lane) {
        EXPECT_FALSE(HeldByAnother(server.Owner(lane))) << "lane " << lane;
    }
    // Lanes let go of (their server has gone) are claimed no more.
    lanes->LetGo();
    EXPECT_EQ(second.Claim(lanes), std::nullopt);
}

TEST(LanesOpen, OnlyAWholeBlockOfThisLayoutIsTakenForLanes) {
    LanesServer server;
    ASSERT_TRUE(server.Ready());
    EXPECT_NE(client::Lanes::Open(server.name, kGeneration), nullptr);
    EXPECT_EQ(client::Lanes::Open(server.name, kGeneration + 1), nullptr);  // none published
    const std::shared_ptr<client::Lanes> opened = server.Way().lanes;
    lib::LanesHeader& header = opened->Header();
    header.ringSlots = 64;
    EXPECT_EQ(client::Lanes::Open(server.name, kGeneration), nullptr);
    header.ringSlots = lib::kRingSlots;
    lib::LaneWord(header.magic).store(0);
    EXPECT_EQ(client::Lanes::Open(server.name, kGeneration), nullptr);
}

}  // namespace
