#pragma once
// Received frames and the per-client queues that hold them.
//
// Every frame that arrives on a port becomes one `Packet`, shared by reference counting between
// the port that receives it and the queue of every client attached to that port. A queue hands
// out frames of the four always-delivered types one by one, in order; of all other frames it only
// hands out the newest one that arrived since the client's last read.

#include <cstddef>
#include <cstdint>
#include <list>

// One received frame. Byte 0 is the total length of the frame (the length byte included), byte 1
// its type when the length is 2 or more. Bytes beyond the frame are not cleared.
class Packet {
  public:
    static constexpr uint32_t kSize = 256;

    // One reference, held by whoever created the packet; `bytes` are left as they are.
    Packet() = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    void Retain() { ++refCount; }
    // Drops one reference and destroys the packet with the last one; the caller must not touch
    // the packet afterwards. Packets are created with `new`.
    void Release();

    int32_t RefCount() const { return refCount; }
    bool IsSuperseded() const { return superseded; }
    void MarkSuperseded() { superseded = true; }
    // The frame's length byte, 0 to 255.
    uint32_t Length() const { return bytes[0]; }
    // True when the frame is delivered whatever follows it in a queue: its type is 0x0D, 0x21,
    // 0x22 or 0x39. A frame of length 1 is the length byte alone; whatever byte 1 of the buffer
    // holds is left over from earlier use, so such a frame is never classified by it: it counts
    // as coalescible, like every frame whose type is not one of the four (a frame of length 0 is
    // never delivered, but would count the same way).
    bool IsAlwaysDelivered() const;

    unsigned char bytes[kSize];

  private:
    ~Packet() = default;

    int32_t refCount = 1;
    bool superseded = false;
};

// True for the four frame types that are never coalesced.
bool IsAlwaysDeliveredType(unsigned char type);

// One client's packets that it has not read yet, oldest first. Every entry holds one reference.
class PacketQueue {
  public:
    PacketQueue() = default;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;
    ~PacketQueue();

    // Takes one reference to the packet and appends it. A coalescible packet marks the previous
    // undelivered coalescible one (`latest`) superseded and takes its place.
    void Enqueue(Packet* packet);
    // The oldest packet that is not superseded, or null when there is none; superseded packets
    // in front of it are dropped on the way. The entry's reference passes to the caller, who
    // must Release the packet.
    Packet* Dequeue();
    // Drops every entry, releasing its packet; the queue stays usable.
    void Reset();

    size_t Count() const { return entries.size(); }
    bool IsEmpty() const { return entries.empty(); }
    const Packet* Latest() const { return latest; }

  private:
    std::list<Packet*> entries;
    Packet* latest = nullptr;  // newest coalescible entry not yet delivered, or null
};
