#pragma once
// The server's side of a lane's frame ring (wire/lanes.h): the producer that moves a client's
// queued frames into the ring in shared memory, from which the client's process takes them
// without a call.
//
// A client with a ring (Client::UseRing) keeps its queue and its rules: every frame still enters
// the queue first, and the ring takes from the front of the queue while it has room
// (PacketQueue::PassOn), so the ring holds the oldest undelivered frames and the queue the rest.
// What differs is only where a coalescible frame may wait: when a newer coalescible frame comes,
// the ring's newest coalescible frame, if the client has not taken it yet, is superseded in the
// ring (a compare-and-swap on its slot's state, against the client's own) as the queue would
// have dropped it. So the client reads through its ring exactly what Read calls at the same
// moments would give it.
//
// Nothing in the ring is trusted: the server keeps its own head, its own count of the slots it
// has reclaimed and its own record of what it superseded, and looks only at `tail` (checked to
// lie between what it reclaimed and its head) and at the slot states it compares. A tail that
// runs past head gives the ring up for this connection: the frames then stay in the queue, to be
// read by calls. Everything here runs on the server's main thread.

#include <cstdint>
#include <optional>

#include "platform/kernel.h"
#include "ports/packet.h"
#include "ports/packet_queue.h"
#include "wire/lanes.h"

class FrameRing {
  public:
    FrameRing() = default;
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // Places the ring over `lane`'s ring in shared memory; `framesEvent` is the lane's
    // LaneFrames event, set when frames come while the lane counts sleepers.
    void Place(lib::Lane* lane, platform::Handle framesEvent);
    // Starts the ring of a new connection of `handle` (-1: none): head, tail and needRoom 0,
    // every slot Empty, the handle noted in the lane's control words and its notice count
    // `notices` in the ring's, and usable again.
    void Reset(int32_t handle, uint32_t notices = 0);
    // The bound handle's notice count is now `count`: stored in the ring's control words, and
    // the lane's frames event set whether or not anyone sleeps (a reader about to sleep looks at
    // the word after it has counted itself, and one already asleep wakes).
    void Notice(uint32_t count);
    // False once the ring was given up (or was never placed): it then takes nothing.
    bool IsUsable() const { return lane != nullptr && !brokenUp; }

    // Before a packet enters the queue: reclaims what the client has taken and, for a
    // coalescible packet, supersedes the ring's newest coalescible frame if it is still waiting.
    void BeforeEnqueue(PacketQueue& queue, const Packet& packet);
    // Reclaims the slots behind the client's tail (settling them in `queue`), then moves packets
    // from the front of `queue` into the ring while there is room, and wakes the lane's
    // sleepers when it put any. When frames are left in the queue, it asks the client for room
    // (needRoom) and looks at the tail once more.
    void Fill(PacketQueue& queue);

    // Frames in the ring that the server has not reclaimed yet (superseded ones included).
    uint32_t Held() const { return head - reclaimed; }

  private:
    // Takes back the slots that the client has moved its tail past: each counts as delivered,
    // unless this ring superseded it. A tail outside what the server put in gives the ring up.
    // False when the ring is not usable (any more).
    bool Reclaim(PacketQueue& queue);
    // Stops using the ring for good: the frames still in it count as delivered (the client may
    // have taken them; nothing can take them back), new ones stay in the queue.
    void GiveUp(PacketQueue& queue);
    bool HasRoom() const { return head - reclaimed < lib::kRingSlots; }

    lib::Lane* lane = nullptr;
    platform::Handle framesEvent = nullptr;
    bool brokenUp = false;
    uint32_t head = 0;       // the server's own copy: what it has published
    uint32_t reclaimed = 0;  // slots before this one are the server's again
    // Where the newest coalescible frame put into the ring lies, while it is not reclaimed.
    std::optional<uint32_t> newestCoalescible;
    // By slot: superseded by the server (already counted) since it was last filled.
    bool superseded[lib::kRingSlots] = {};
};
