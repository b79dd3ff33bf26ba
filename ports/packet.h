#pragma once
// Received frames. Every frame that arrives on a port becomes one `Packet`, shared by reference
// counting between the port that receives it and the queue (packet_queue.h) of every client
// attached to that port. The references are `PacketRef`s: each one holds one count.

#include <cstdint>
#include <utility>

#include "wire/limits.h"

class PacketRef;

// One received frame. Byte 0 is the total length of the frame (the length byte included), byte 1
// its type when the length is 2 or more. A packet's bytes follow it in the same allocation: a
// receive buffer has room for the longest frame (kSize bytes), a queued frame only for itself.
class Packet {
  public:
    static constexpr uint32_t kSize = kMaxPacketSize;

    // A packet with room for `capacity` bytes (1 to kSize), whose bytes are left as they are;
    // empty when there is no memory.
    static PacketRef Create(uint32_t capacity);
    // A packet holding just the frame of `frame` (its Length() bytes, and at least the length
    // byte), marked always delivered as `frame` is; empty when there is no memory.
    static PacketRef CopyOf(const Packet& frame);
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // The references held to it.
    int32_t RefCount() const { return refCount; }
    bool IsSuperseded() const { return superseded; }
    void MarkSuperseded() { superseded = true; }
    // The frame's length byte, 0 to 255.
    uint32_t Length() const { return Bytes()[0]; }
    // True when the frame is delivered whatever follows it in a queue: its type is 0x0D, 0x21,
    // 0x22 or 0x39. A frame of length 1 is the length byte alone; whatever byte 1 of the buffer
    // holds is left over from earlier use, so such a frame is never classified by it: it counts
    // as coalescible, like every frame whose type is not one of the four (a frame of length 0 is
    // never delivered, but would count the same way).
    //
    // A frame of a port in lines or bytes mode is always delivered whatever its type: its port
    // marks it (MarkAlwaysDelivered) before handing it to the queues.
    bool IsAlwaysDelivered() const;
    void MarkAlwaysDelivered() { alwaysDelivered = true; }

    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(this + 1); }

  private:
    friend class PacketRef;

    Packet() = default;
    ~Packet() = default;

    // Drops one reference and destroys the packet with the last one.
    void Release();

    // A plain count: packets live on the server's one thread.
    int32_t refCount = 1;
    bool superseded = false;
    bool alwaysDelivered = false;  // see MarkAlwaysDelivered
};

// One reference to a packet, or none (empty). A copy holds one more reference; destroying or
// emptying a holder gives its reference up, and the packet goes with its last one.
class PacketRef {
  public:
    PacketRef() = default;
    PacketRef(const PacketRef& other) : packet(other.packet) {
        if (packet != nullptr) ++packet->refCount;
    }
    PacketRef(PacketRef&& other) noexcept : packet(std::exchange(other.packet, nullptr)) {}
    PacketRef& operator=(PacketRef other) noexcept {
        std::swap(packet, other.packet);
        return *this;
    }
    ~PacketRef() { Reset(); }

    // Gives the reference up; the holder is empty afterwards.
    void Reset() {
        if (packet != nullptr) std::exchange(packet, nullptr)->Release();
    }

    Packet* Get() const { return packet; }
    Packet* operator->() const { return packet; }
    Packet& operator*() const { return *packet; }
    explicit operator bool() const { return packet != nullptr; }

  private:
    friend class Packet;
    // Takes over the one reference of a packet just made.
    explicit PacketRef(Packet* made) : packet(made) {}

    Packet* packet = nullptr;
};

// True for the four frame types that are never coalesced.
bool IsAlwaysDeliveredType(unsigned char type);
