#include "client/lanes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "client/server_life.h"
#include "wire/generation.h"

namespace client {

std::shared_ptr<Lanes> Lanes::Open(const std::string& serverName, uint32_t generation) {
    std::shared_ptr<Lanes> opened(new Lanes);
    const std::string name = lib::GenerationName(serverName + lib::kLanesSuffix, generation);
    opened->mapping.Reset(platform::OpenMappingObject(name.c_str()));
    if (!opened->mapping) return nullptr;
    // A block that is not there at its full size cannot be mapped whole.
    opened->block = static_cast<lib::LanesBlock*>(
        platform::MapView(opened->mapping.Get(), sizeof(lib::LanesBlock)));
    if (opened->block == nullptr || !KnownLanesLayout(opened->block->header)) return nullptr;
    opened->doorbell.Reset(platform::OpenEventObject((serverName + lib::kLaneCallSuffix).c_str()));
    if (!opened->doorbell) return nullptr;
    for (uint32_t lane = 0; lane < lib::kLaneCount; ++lane) {
        const std::string number = std::to_string(lane);
        Objects& objects = opened->objects[lane];
        objects.returned.Reset(
            platform::OpenEventObject((serverName + lib::kLaneReturnSuffix + number).c_str()));
        objects.frames.Reset(
            platform::OpenEventObject((serverName + lib::kLaneFramesSuffix + number).c_str()));
        objects.owner.Reset(
            platform::OpenMutexObject((serverName + lib::kLaneOwnerSuffix + number).c_str()));
        if (!objects.returned || !objects.frames || !objects.owner) return nullptr;
    }
    return opened;
}

Lanes::~Lanes() {
    if (block != nullptr && !abandoned) platform::UnmapView(block);
}

void Lanes::Abandon() {
    abandoned = true;
    mapping.Release();
    doorbell.Release();
    for (Objects& lane : objects) {
        lane.returned.Release();
        lane.frames.Release();
        lane.owner.Release();
    }
}

bool KnownLanesLayout(const lib::LanesHeader& header) {
    // The magic is written last, once the rest of the header is there.
    const uint32_t magic =
        lib::LaneWord(const_cast<uint32_t&>(header.magic)).load(std::memory_order_acquire);
    return magic == lib::kLanesMagic && header.laneCount == lib::kLaneCount &&
           header.laneSize == sizeof(lib::Lane) &&
           header.lanesOffset == offsetof(lib::LanesBlock, lanes) &&
           header.argumentSize == lib::kLaneArgumentSize && header.ringSlots == lib::kRingSlots &&
           header.slotSize == sizeof(lib::RingSlot);
}

void AwaitRingLook(const std::string& serverName, uint32_t generation) {
    // Long enough for a server that is awake to come round; a busy one (a probe holds it up)
    // leaves counts a little behind, as they always could be.
    constexpr std::chrono::milliseconds kLookWait{50};
    constexpr std::chrono::microseconds kPoll{100};
    const platform::UniqueHandle mapping(platform::OpenMappingObjectReadOnly(
        lib::GenerationName(serverName + lib::kLanesSuffix, generation).c_str()));
    if (!mapping) return;
    const void* view = platform::MapReadOnlyView(mapping.Get(), sizeof(lib::LanesHeader));
    if (view == nullptr) return;
    auto& header = *static_cast<lib::LanesHeader*>(const_cast<void*>(view));
    const platform::UniqueHandle doorbell(
        platform::OpenEventObject((serverName + lib::kLaneCallSuffix).c_str()));
    if (doorbell &&
        lib::LaneWord(header.magic).load(std::memory_order_acquire) == lib::kLanesMagic) {
        const uint32_t start = lib::LaneWord(header.looks).load(std::memory_order_acquire);
        uint32_t seen = start;
        platform::SetEvent(doorbell.Get());
        const TimePoint deadline = MonotonicClock::now() + kLookWait;
        while (seen - start < 2 && MonotonicClock::now() < deadline) {
            std::this_thread::sleep_for(kPoll);
            const uint32_t now = lib::LaneWord(header.looks).load(std::memory_order_acquire);
            // A look has ended: ask for the next one.
            if (now != seen) platform::SetEvent(doorbell.Get());
            seen = now;
        }
    }
    platform::UnmapView(view);
}

bool LanesWanted() {
    const char* setting = std::getenv("QUORVEL_LANES");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

// --- The keeper ----------------------------------------------------------------------------------

LaneKeeper::~LaneKeeper() {
    {
        platform::MutexLock lock(callers);
        if (!thread.joinable()) return;
    }
    // The claims go on the thread that took them.
    Run([this] { ReleaseWhere([](const Claimed&) { return true; }); });
    {
        platform::MutexLock state(mutex);
        stopping = true;
    }
    changed.notify_all();
    platform::MutexLock lock(callers);
    thread.join();
}

void LaneKeeper::ForgetAfterFork() {
    // Only the thread that called fork runs in the child: the locks are made afresh over the old
    // ones, which may be in any state, and the claims, which were the parent's threads', are
    // dropped without a release (their lanes were abandoned already).
    new (&callers) platform::Mutex;
    new (&mutex) platform::Mutex;
    new (&changed) std::condition_variable_any;
    new (&thread) std::thread;
    platform::MutexLock lock(mutex);
    task = nullptr;
    stopping = false;
    claims.clear();
}

bool LaneKeeper::Run(const std::function<void()>& work) {
    platform::MutexLock lock(callers);
    if (!thread.joinable()) {
        try {
            thread = std::thread(&LaneKeeper::Keep, this);
        } catch (const std::system_error&) {
            return false;
        }
    }
    platform::MutexLock state(mutex);
    task = &work;
    changed.notify_all();
    while (task != nullptr) changed.wait(state);
    return true;
}

void LaneKeeper::Keep() {
    platform::MutexLock state(mutex);
    for (;;) {
        while (task == nullptr && !stopping) changed.wait(state);
        if (task == nullptr) return;
        try {
            (*task)();
        } catch (...) {
            // Out of memory in a claim: it claimed nothing.
        }
        task = nullptr;
        changed.notify_all();
    }
}

std::optional<uint32_t> LaneKeeper::Claim(const std::shared_ptr<Lanes>& lanes) {
    std::optional<uint32_t> claimed;
    const bool ran = Run([&] {
        if (lanes->LetGoOf()) return;
        for (uint32_t lane = 0; lane < lib::kLaneCount; ++lane) {
            // A mutex is recursive for its owner: one this thread holds would be taken again.
            const bool mine = std::any_of(claims.begin(), claims.end(), [&](const Claimed& c) {
                return c.lanes == lanes && c.lane == lane;
            });
            if (mine || !Signalled(platform::WaitForOne(lanes->Owner(lane), 0))) continue;
            claims.push_back({lanes, lane});
            claimed = lane;
            return;
        }
    });
    return ran ? claimed : std::nullopt;
}

void LaneKeeper::Release(const Lanes& lanes, uint32_t lane) {
    Run([&] {
        ReleaseWhere([&](const Claimed& c) { return c.lanes.get() == &lanes && c.lane == lane; });
    });
}

void LaneKeeper::ReleaseAll(const Lanes& lanes) {
    Run([&] { ReleaseWhere([&](const Claimed& c) { return c.lanes.get() == &lanes; }); });
}

void LaneKeeper::ReleaseWhere(const std::function<bool(const Claimed&)>& which) {
    for (auto it = claims.begin(); it != claims.end();) {
        if (which(*it)) {
            // Its readers asleep look again: the connection has ended, or the channel has let
            // go of the server (Lanes::LetGoOf), which they learn from no other wake-up.
            platform::SetEvent(it->lanes->FramesEvent(it->lane));
            platform::ReleaseMutex(it->lanes->Owner(it->lane));
            it = claims.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace client
