#pragma once
// A server's lanes (wire/lanes.h) as this process uses them: the lanes block mapped, the
// doorbell, each lane's events and owner mutex, and this process's own state of each lane; and
// the keeper thread that holds a client's claims of lanes.
//
// A lane is claimed by taking its owner mutex, which belongs to the thread that took it: a claim
// must be held by a thread that lives as long as the claim, and be given up by that same thread.
// Application threads come and go, so a client's claims are taken and released on a thread of
// its own, its LaneKeeper.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/clock.h"
#include "platform/kernel.h"
#include "platform/thread_safety.h"
#include "wire/lanes.h"

namespace client {

class Lanes {
  public:
    // This process's state of one lane, beside the lane itself.
    struct Own {
        // One call at a time in the lane (see lane_channel.h).
        platform::Mutex callLock;
        // When the lane's last call started, to tell calls in quick succession.
        TimePoint lastCall QUORVEL_GUARDED_BY(callLock);
        // One taker of the ring at a time (see ring_reader.h), and what the taker keeps.
        platform::Mutex ringLock;
        // The ring made no sense: the connection reads through calls in its lane instead.
        bool broken QUORVEL_GUARDED_BY(ringLock) = false;
        // Room was made in a full ring: until the server has looked at the rings since (two
        // looks ended after lookMark), an empty ring does not mean that nothing waits.
        bool refillPending QUORVEL_GUARDED_BY(ringLock) = false;
        uint32_t lookMark QUORVEL_GUARDED_BY(ringLock) = 0;  // the header's looks at the doorbell
        uint32_t lookSeen QUORVEL_GUARDED_BY(ringLock) = 0;  // the looks last seen
        // When a frame was last taken from the ring (steady clock ticks), for a sleeper to tell
        // a stream in full flow (see SleepOnRing).
        std::atomic<int64_t> lastTaken{0};
    };

    // The lanes of generation `generation` (as the server answered it) of the server
    // `serverName`; null when the server offers none (an older server), or when the block is not
    // there whole, with the layout of this library, or any of its objects is missing.
    static std::shared_ptr<Lanes> Open(const std::string& serverName, uint32_t generation);
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    lib::LanesHeader& Header() const { return block->header; }
    lib::Lane& Lane(uint32_t lane) const { return block->lanes[lane]; }
    Own& OwnState(uint32_t lane) { return own[lane]; }
    platform::Handle ReturnEvent(uint32_t lane) const { return objects[lane].returned.Get(); }
    platform::Handle FramesEvent(uint32_t lane) const { return objects[lane].frames.Get(); }
    platform::Handle Owner(uint32_t lane) const { return objects[lane].owner.Get(); }
    // Sets the doorbell: a call was posted, or room was made in a ring the server found full.
    void Ring() const { platform::SetEvent(doorbell.Get()); }

    // True once the block has been cut short under this process (see platform::ViewLost).
    bool Lost() const { return platform::ViewLost(block); }

    // The channel lets go of the lanes (their server has gone): nothing claims them any more.
    void LetGo() { letGo.store(true, std::memory_order_release); }
    bool LetGoOf() const { return letGo.load(std::memory_order_acquire); }

    // For a child made by fork: the objects are the parent's; they are let go of untouched.
    void Abandon();

  private:
    struct Objects {
        platform::UniqueHandle returned;
        platform::UniqueHandle frames;
        platform::UniqueHandle owner;
    };

    Lanes() = default;

    platform::UniqueHandle mapping;
    lib::LanesBlock* block = nullptr;
    platform::UniqueHandle doorbell;
    Objects objects[lib::kLaneCount];
    Own own[lib::kLaneCount];
    std::atomic<bool> letGo{false};
    bool abandoned = false;
};

// True when the header describes the lanes block of wire/lanes.h, its magic there.
bool KnownLanesLayout(const lib::LanesHeader& header);

// For a reader of the statistics of the server `serverName`, whose lanes (if it offers any) are
// of generation `generation`: frames taken from rings count as delivered once the server has
// looked at the rings. Sets the doorbell, which asks for such a look, and waits for it (two
// looks begun since, in case one was under way), for a short while at most.
void AwaitRingLook(const std::string& serverName, uint32_t generation);

// False when the environment variable QUORVEL_LANES is "0": the library then uses the shared
// call block only, with every server.
bool LanesWanted();

// The claims of lanes of one client, held by a thread of its own.
class LaneKeeper {
  public:
    LaneKeeper() = default;
    // Gives up every claim, then ends the thread.
    ~LaneKeeper();
    LaneKeeper(const LaneKeeper&) = delete;
    LaneKeeper& operator=(const LaneKeeper&) = delete;

    // Claims a free lane of `lanes`: the first whose owner mutex can be taken at once (one left
    // abandoned included), skipping those this keeper holds already. None when every lane is
    // taken, the lanes have been let go of (a claim made just before that is released by the
    // ReleaseAll that follows), or the keeper's thread cannot run.
    std::optional<uint32_t> Claim(const std::shared_ptr<Lanes>& lanes) QUORVEL_EXCLUDES(callers);
    // Gives up the claim of `lane` of `lanes`, if this keeper holds it.
    void Release(const Lanes& lanes, uint32_t lane) QUORVEL_EXCLUDES(callers);
    // Gives up every claim of lanes of `lanes` (the channel lets go of their server).
    void ReleaseAll(const Lanes& lanes) QUORVEL_EXCLUDES(callers);

    // In a child made by fork: the thread and its claims were the parent's; they are forgotten.
    void ForgetAfterFork();

  private:
    struct Claimed {
        std::shared_ptr<Lanes> lanes;
        uint32_t lane;
    };

    // Runs `task` on the keeper's thread (started by the first task) and waits for its end.
    // False when the thread could not be started.
    bool Run(const std::function<void()>& task) QUORVEL_EXCLUDES(callers, mutex);
    // The thread: runs the tasks given to it until it is stopped.
    void Keep() QUORVEL_EXCLUDES(mutex);
    // On the keeper's thread: releases the claims for which `which` is true.
    void ReleaseWhere(const std::function<bool(const Claimed&)>& which);

    platform::Mutex callers;  // one task at a time
    std::thread thread QUORVEL_GUARDED_BY(callers);
    platform::Mutex mutex;
    std::condition_variable_any changed;
    const std::function<void()>* task QUORVEL_GUARDED_BY(mutex) = nullptr;
    bool stopping QUORVEL_GUARDED_BY(mutex) = false;
    // Touched by the keeper's thread alone (and by the destructor once it has ended).
    std::vector<Claimed> claims;
};

}  // namespace client
