#pragma once
// A client's queue of received frames. It hands out frames of the four always-delivered types one
// by one, in order; of all other frames together it keeps one, the newest: a newer frame of any
// coalescible type replaces it.

#include <cstddef>
#include <cstdint>
#include <list>

#include "ports/packet.h"
#include "wire/limits.h"
#include "wire/statistics.h"

// One client's packets that it has not read yet, oldest first. Every entry holds one reference.
//
// The memory a queue holds is bounded whether or not its client ever reads (a client whose
// process ended without disconnecting never does):
// - A coalescible packet leaves the queue, and gives up the queue's reference, as soon as a newer
//   coalescible packet is enqueued behind it: it can never be delivered from this queue again.
//   It is also marked superseded, for the other queues that hold it; each of them receives the
//   same newer packet in the same fan-out and lets it go in turn. So at most one coalescible
//   packet is ever waiting in a queue.
// - At most kMaxAlwaysDelivered always-delivered packets wait in a queue. When one more arrives,
//   the oldest waiting one is dropped, and DroppedCount() counts it.
// Both cost constant time per enqueued packet.
//
// Packets passed on to the client's frame ring (PassOn) have left the queue's memory and its
// bound, but count as queued in the statistics until the ring settles them as delivered or
// superseded: received = delivered + superseded + dropped + queued holds throughout.
class PacketQueue {
  public:
    // Always-delivered packets a queue holds at most: 65,536 frames, at most about 20 MB with the
    // list entries, when none of them is shared with another queue.
    static constexpr size_t kMaxAlwaysDelivered = kMaxQueuedAlwaysDelivered;

    PacketQueue() = default;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // Takes one reference to the packet and appends it. A coalescible packet marks the previous
    // undelivered coalescible one (`latest`) superseded, drops it from this queue and takes its
    // place. An always-delivered packet that finds kMaxAlwaysDelivered of its kind waiting drops
    // the oldest of them first.
    void Enqueue(const PacketRef& packet);
    // The oldest packet that is not superseded, or empty when there is none; superseded packets
    // in front of it (marked by another queue) are dropped on the way. The entry's reference
    // passes to the caller.
    PacketRef Dequeue();
    // Takes the packet that Dequeue would, for a holder outside the queue that delivers it later
    // (the client's frame ring): it leaves the entries but stays counted as queued until
    // SettlePassedOn says what became of it.
    PacketRef PassOn();
    // Of the packets passed on and not settled yet, `delivered` were read and `superseded` were
    // replaced by a newer coalescible one before a read.
    void SettlePassedOn(uint64_t delivered, uint64_t superseded);
    // Drops every entry, giving up its reference, and clears the drop count and the counters;
    // the queue stays usable.
    void Reset();

    // Entries (packets passed on are none of them).
    size_t Count() const { return entries.size(); }
    bool IsEmpty() const { return entries.empty(); }
    const Packet* Latest() const { return latest; }
    // Always-delivered packets dropped because the queue was full, since it was last reset (for
    // a client's queue: since the client connected).
    uint64_t DroppedCount() const { return dropped; }
    // Where the queue counts the frames it receives, holds, delivers, lets go as superseded and
    // drops, in one update per change (by default a record of its own); Reset zeroes them.
    void CountIn(lib::ClientStatistics& record) { statistics = &record; }
    lib::ClientStatistics& Statistics() const { return *statistics; }

  private:
    using Entries = std::list<PacketRef>;

    // Removes the entry at `entry` and keeps the counts and `latest` in step; returns the entry's
    // reference.
    PacketRef Remove(Entries::iterator entry);
    void DropOldestAlwaysDelivered();
    // Dequeue and PassOn: the oldest packet not superseded, counted delivered or passed on.
    PacketRef Take(bool passOn);
    uint64_t QueuedCount() const { return entries.size() + passedOn; }

    Entries entries;
    Packet* latest = nullptr;       // newest coalescible entry not yet delivered, or null
    Entries::iterator latestEntry;  // the entry of `latest`, when it is not null
    size_t alwaysDelivered = 0;     // always-delivered entries in `entries`
    uint64_t dropped = 0;
    uint64_t passedOn = 0;  // passed on, not settled yet: still counted as queued
    lib::ClientStatistics ownStatistics{};
    lib::ClientStatistics* statistics = &ownStatistics;
};
