#pragma once
// Lanes: a private way to the server for each connection, beside the shared call block.
//
// The shared call block serves one call at a time for every process, and a caller that stops
// while it holds the call token holds up everybody. A lane is a connection's own: its own call
// area, its own answer event, and its own ring of received frames, which the server fills and
// the client empties without any call. A client that stops or dies at any point holds up only
// its own lane.
//
// The server publishes, under its generation G (see generation.h), before it signals
// ServerRunning:
// - the mapping `{…}::Lanes-G` (LanesBlock below: a header, then kLaneCount lanes);
// - the event `{…}::LaneCall`, the doorbell: a client sets it after it has posted a call in
//   its lane, or made room in a ring that the server found full;
// - per lane i (0 to kLaneCount - 1): the events `{…}::LaneReturn<i>` (set by the server when
//   it has answered the lane's call) and `{…}::LaneFrames<i>` (set by the server when it has put
//   frames into the lane's ring while the lane counts sleepers), and the mutex
//   `{…}::LaneOwner<i>`, which the lane's client holds for as long as it uses the lane.
//
// Claiming a lane: a client takes `{…}::LaneOwner<i>` with a wait of 0, trying i = 0, 1, ...;
// the first it gets (also one handed on abandoned: its last owner died) is its lane, for as long
// as it holds the mutex. The mutex belongs to the thread that took it: a client takes it on a
// thread that lives as long as the claim. A lane is bound to one connection: a Connect posted in
// a lane gives its handle to the lane (and first disconnects the handle the lane had, left by a
// dead owner); the lane's ring then carries the handle's frames. Calls in the lane that name a
// handle must name the lane's own, or end with status 3. Disconnect unbinds the lane; the client
// then releases the mutex. The server checks, now and then and before it refuses a Connect for
// want of a free handle, the owner mutexes of bound lanes: a lane whose owner has gone is
// unbound and its handle disconnected.
//
// A call in a lane (the lane's `state` word; every word here is changed atomically):
//   client: state must be Idle; write functionId and the argument block into the lane's call
//           area, store state = Posted (release), set `{…}::LaneCall`;
//   server: finds state == Posted (acquire), runs the function on the lane's area as it runs
//           one on the shared block, writes status, stores state = Answered (release), sets
//           `{…}::LaneReturn<i>`;
//   client: waits until state == Answered (watching the word, then asleep on the event: count
//           nothing, reset the event, look at the word, wait), reads status and the results,
//           stores state = Idle.
// The server serves each posted lane once per round, in turn, together with the shared block:
// a lane posting calls in a loop gets its share and no more.
//
// The frame ring of a lane (RingControl and kRingSlots RingSlots): the server puts every frame
// queued for the lane's handle into the ring while there is room, in queue order; what does not
// fit stays in the server's queue, where the queue's rules apply, and the server sets
// `needRoom`. The client takes frames at `tail`:
//   h = head (acquire); while tail != h:
//     slot = slots[tail % kRingSlots]
//     if CAS(slot.state, Ready -> Taken) succeeds: copy slot.length bytes of slot.frame (check
//       1 <= length <= 255 and frame[0] == length in the copy); the frame is the client's
//     (else the slot was superseded: skip it)
//     store tail + 1 (seq_cst)
//   once head - tail <= kRingRefillAt (half the ring free, and always when it is empty):
//     if exchange(needRoom, 0) was 1, set `{…}::LaneCall`.
// The server never writes a slot between tail and head except to supersede it: a coalescible
// frame still Ready in the ring when a newer coalescible frame is queued is changed by
// CAS(Ready -> Superseded), exactly as the queue would drop it; when the client's CAS came
// first, the frame was delivered. So a client reading its ring gets exactly what Read calls at the
// same moments would give it. Slots behind tail are the server's again.
// To sleep on an empty ring: add 1 to `sleepers`, reset `{…}::LaneFrames<i>`, look at head
// again (and at needRoom, as above), wait on the event, take 1 from `sleepers`. The server stores
// head (seq_cst) before it loads `sleepers`, and sets the event when that is not 0.
//
// The server trusts nothing in the block: a tail that runs past head, a state word rewritten, a
// call area changed during a call can cost only that lane's client its frames or its call.
// The server counts a frame as delivered when it finds the slot Taken behind tail; frames in a
// ring count as queued until then. It looks at every ring it fills, at the rings of lanes that
// call, and at all of them whenever `{…}::LaneCall` is set; after each such look it adds 1 to
// `looks` in the header, so that a statistics reader can set the doorbell and wait for the look.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/args.h"
#include "wire/limits.h"

namespace lib {

inline constexpr char kLanesSuffix[] = "::Lanes";  // followed by "-" and the generation
inline constexpr char kLaneCallSuffix[] = "::LaneCall";
inline constexpr char kLaneReturnSuffix[] = "::LaneReturn";  // followed by the lane's number
inline constexpr char kLaneFramesSuffix[] = "::LaneFrames";  // followed by the lane's number
inline constexpr char kLaneOwnerSuffix[] = "::LaneOwner";    // followed by the lane's number

// Lanes a server offers: one per connection, with room for connections being made.
inline constexpr uint32_t kLaneCount = 16;
// Frames a ring holds.
inline constexpr uint32_t kRingSlots = 128;
// A reader tells the server of room made in a ring it found full once this many frames or fewer
// are left unread.
inline constexpr uint32_t kRingRefillAt = kRingSlots / 2;
// A lane's call area: room for the largest argument block (WriteBlock's and ReadMany's).
inline constexpr uint32_t kLaneArgumentSize = 65556;
static_assert(kLaneArgumentSize >= sizeof(WriteBlockArgs));
static_assert(kLaneArgumentSize >= sizeof(ReadManyArgs));

inline constexpr uint32_t kLanesMagic = 0x4E4C5651;  // "QVLN" in memory

// LaneControl::state
enum class LaneState : uint32_t {
    Idle = 0,      // no call (the client may post one)
    Posted = 1,    // the client has posted a call
    Answered = 2,  // the server has answered it
};

// RingSlot::state
enum class SlotState : uint32_t {
    Empty = 0,       // behind tail: the server's
    Ready = 1,       // a frame that waits for the client
    Taken = 2,       // the client has taken it
    Superseded = 3,  // the server has superseded it: the client skips it
};

struct LanesHeader {
    uint32_t magic;             // kLanesMagic, written last by the server
    uint32_t laneCount;         // kLaneCount
    uint32_t laneSize;          // sizeof(Lane)
    uint32_t lanesOffset;       // offsetof(LanesBlock, lanes)
    uint32_t argumentSize;      // kLaneArgumentSize
    uint32_t ringSlots;         // kRingSlots
    uint32_t slotSize;          // sizeof(RingSlot)
    uint32_t looks;             // server: looks at the rings so far (wraps)
    unsigned char reserved[32];
};
static_assert(offsetof(LanesHeader, magic) == 0);
static_assert(offsetof(LanesHeader, laneCount) == 4);
static_assert(offsetof(LanesHeader, laneSize) == 8);
static_assert(offsetof(LanesHeader, lanesOffset) == 12);
static_assert(offsetof(LanesHeader, argumentSize) == 16);
static_assert(offsetof(LanesHeader, ringSlots) == 20);
static_assert(offsetof(LanesHeader, slotSize) == 24);
static_assert(offsetof(LanesHeader, looks) == 28);
static_assert(sizeof(LanesHeader) == 64);

// The words of a lane's call, on a cache line of their own.
struct LaneControl {
    uint32_t state;       // a LaneState
    uint32_t functionId;  // client: the function of the posted call
    uint32_t status;      // server: a CallStatus (call_block.h), written before Answered
    int32_t handle;       // server: the handle bound to the lane, -1 when none (informational)
    unsigned char reserved[48];
};
static_assert(offsetof(LaneControl, state) == 0);
static_assert(offsetof(LaneControl, functionId) == 4);
static_assert(offsetof(LaneControl, status) == 8);
static_assert(offsetof(LaneControl, handle) == 12);
static_assert(sizeof(LaneControl) == 64);

// The ring's counters: the server's on one cache line, the client's on the next.
struct RingControl {
    uint32_t head;      // server: frames put into the ring so far (wraps)
    uint32_t needRoom;  // server sets 1: frames wait in the queue for room in the ring
    uint32_t notices;   // server: the bound handle's notice count (args.h, PortStateArgs); on
                        // a change the server sets LaneFrames<i> whether or not anyone sleeps
    unsigned char serverReserved[52];
    uint32_t tail;      // client: frames taken or skipped so far (wraps)
    uint32_t sleepers;  // client: threads about to sleep, or asleep, on LaneFrames<i>
    unsigned char clientReserved[56];
};
static_assert(offsetof(RingControl, head) == 0);
static_assert(offsetof(RingControl, needRoom) == 4);
static_assert(offsetof(RingControl, notices) == 8);
static_assert(offsetof(RingControl, tail) == 64);
static_assert(offsetof(RingControl, sleepers) == 68);
static_assert(sizeof(RingControl) == 128);

struct RingSlot {
    uint32_t state;   // a SlotState
    uint32_t length;  // the frame's length, its byte 0 (1 to 255)
    unsigned char frame[kMaxPacketSize];
};
static_assert(offsetof(RingSlot, state) == 0);
static_assert(offsetof(RingSlot, length) == 4);
static_assert(offsetof(RingSlot, frame) == 8);
static_assert(sizeof(RingSlot) == 264);

struct Lane {
    LaneControl control;
    RingControl ring;
    unsigned char callArea[kLaneArgumentSize];
    unsigned char callAreaPadding[44];  // to a multiple of 64
    RingSlot slots[kRingSlots];
};
static_assert(offsetof(Lane, control) == 0);
static_assert(offsetof(Lane, ring) == 64);
static_assert(offsetof(Lane, callArea) == 192);
static_assert(offsetof(Lane, slots) == 65792);
static_assert(sizeof(Lane) == 99584);

struct LanesBlock {
    LanesHeader header;
    Lane lanes[kLaneCount];
};
static_assert(offsetof(LanesBlock, lanes) == 64);
static_assert(sizeof(LanesBlock) == 64 + kLaneCount * 99584);
static_assert(sizeof(LanesBlock) == 1593408);
static_assert(std::endian::native == std::endian::little);
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(uint32_t));

// A word of the lanes block, which other processes change at any time.
inline std::atomic_ref<uint32_t> LaneWord(uint32_t& word) {
    return std::atomic_ref<uint32_t>(word);
}

// What a client's look at its ring found.
enum class RingTake {
    Frame,   // a frame was taken: `frame` holds `*length` bytes
    Empty,   // nothing waits
    Broken,  // the words make no sense (another process wrote into them): the ring is unusable
};

// The client's side of the ring: takes the next frame, skipping superseded ones. `frame` has
// room for kMaxPacketSize bytes. `*roomMade` is set when the server asked for room
// (needRoom was 1): the caller then sets the doorbell. One thread at a time per ring.
inline RingTake TakeFromRing(Lane& lane, unsigned char* frame, uint32_t* length, bool* roomMade) {
    RingControl& ring = lane.ring;
    uint32_t tail = LaneWord(ring.tail).load(std::memory_order_relaxed);
    const uint32_t head = LaneWord(ring.head).load(std::memory_order_acquire);
    RingTake result = RingTake::Empty;
    while (tail != head) {
        if (head - tail > kRingSlots) return RingTake::Broken;
        RingSlot& slot = lane.slots[tail % kRingSlots];
        uint32_t expected = static_cast<uint32_t>(SlotState::Ready);
        const bool taken = LaneWord(slot.state).compare_exchange_strong(
            expected, static_cast<uint32_t>(SlotState::Taken), std::memory_order_acq_rel);
        bool good = false;
        if (taken) {
            const uint32_t frameLength = slot.length;
            if (frameLength >= 1 && frameLength <= kMaxFrameLength) {
                std::memcpy(frame, slot.frame, frameLength);
                good = frame[0] == frameLength;
                *length = frameLength;
            }
        }
        ++tail;
        LaneWord(ring.tail).store(tail, std::memory_order_seq_cst);
        if (taken) {
            result = good ? RingTake::Frame : RingTake::Broken;
            break;
        }
    }
    // The server asks for room only when the ring was full. It is told once half the ring is
    // free, so that it moves frames on by the half ring rather than one doorbell per frame (and
    // always once the ring is empty, before a reader sleeps on it).
    if (head - tail <= kRingRefillAt &&
        LaneWord(ring.needRoom).load(std::memory_order_seq_cst) != 0 &&
        LaneWord(ring.needRoom).exchange(0, std::memory_order_seq_cst) != 0) {
        *roomMade = true;
    }
    return result;
}

}  // namespace lib
