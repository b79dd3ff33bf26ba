#pragma once
// Received frames. Every frame that arrives on a port becomes one `Packet`, shared by reference
// counting between the port that receives it and the queue (packet_queue.h) of every client
// attached to that port.

#include <cstdint>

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
