#pragma once
// The client's side of the frame signals of a server's frames block (wire/frames_block.h): how a
// reader sleeps until a frame is queued for its handle, without calling the server and without
// holding up anyone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/clock.h"
#include "client/frames_mapping.h"
#include "platform/kernel.h"
#include "wire/frames_block.h"

namespace client {

class FrameWaiter {
  public:
    // Lost: the block was cut short under this process (see platform::ViewLost); the frames
    // signals no longer reach it, and reads go the way they go with an older server.
    enum class Woken { Frames, TimedOut, ServerGone, Stopped, Failed, Lost };

    // The frame signals of the server `serverName` in its block `block`; null when the events
    // are not there.
    static std::shared_ptr<FrameWaiter> Open(const std::string& serverName,
                                             std::shared_ptr<FramesMapping> block);
    FrameWaiter(const FrameWaiter&) = delete;
    FrameWaiter& operator=(const FrameWaiter&) = delete;

    // The count of frames queued for `handle` (0 to 7) so far. Note it before a read that may
    // find nothing, and sleep on it after.
    uint32_t Sequence(int32_t handle) const;
    // Sleeps until a frame has been queued for `handle` since `seen` was noted (Frames), or
    // until the monotonic clock reaches `deadline` (TimedOut). Every half second asleep before
    // the deadline, `serverRuns` is asked: false ends the wait with ServerGone. `stop` is asked
    // before every look at the sequence: true ends the wait with Stopped (the sleeper's
    // connection has ended, or it was woken; the thread that made it so calls Wake).
    Woken Wait(int32_t handle, uint32_t seen, TimePoint deadline,
               const std::function<bool()>& serverRuns, const std::function<bool()>& stop);
    // Wakes the sleepers of `handle` in this process (and any other that sleeps on it), to look
    // again at what they wait for.
    void Wake(int32_t handle);

    // A read of `handle` (with `seen` noted before it) found nothing. Until the sequence moves
    // on from `seen`, nothing has entered the queue: KnownEmpty says so, and a read with a
    // time-out goes to sleep without asking the server first.
    void NoteEmpty(int32_t handle, uint32_t seen) {
        emptyAt[handle].store(kKnown | seen, std::memory_order_relaxed);
    }
    bool KnownEmpty(int32_t handle, uint32_t seen) const {
        return emptyAt[handle].load(std::memory_order_relaxed) == (kKnown | seen);
    }

    // The notice word of `handle` in the block (see PortStates); null when it has none.
    uint32_t* Notices(int32_t handle) const { return mapping->Notices(handle); }

    // True once the block has been cut short under this process.
    bool Lost() const { return mapping->Lost(); }

    // For a child made by fork: the objects are the parent's; they are let go of without being
    // touched.
    void Abandon();

  private:
    explicit FrameWaiter(std::shared_ptr<FramesMapping> block) : mapping(std::move(block)) {}

    static constexpr uint64_t kKnown = uint64_t{1} << 32;

    // Wait once the sleeper is counted.
    Woken Sleep(int32_t handle, uint32_t seen, TimePoint deadline,
                const std::function<bool()>& serverRuns, const std::function<bool()>& stop);
    // What a sleeper finds when it looks, awake: a reason to end its wait, or none.
    std::optional<Woken> Look(int32_t handle, uint32_t seen,
                              const std::function<bool()>& stop) const;

    lib::FrameSlot& Slot(int32_t handle) const { return mapping->Block().slots[handle]; }

    std::atomic<uint64_t> emptyAt[lib::kFrameSlots] = {};  // kKnown | sequence, or 0
    const std::shared_ptr<FramesMapping> mapping;
    platform::UniqueHandle events[lib::kFrameSlots];
};

}  // namespace client
