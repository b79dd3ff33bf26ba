#pragma once
// The frames block: how a client learns, without calling the server, that frames wait for one of
// its handles, so that it can sleep until they do.
//
// A small named mapping (the server name followed by kFramesSuffix, "-" and the server's
// generation, see generation.h) holds one slot per client handle, and one manual-reset event per
// handle (kFramesSuffix followed by the handle's digit, "::Frames0" to "::Frames7") wakes the
// sleepers of that handle:
// - The server adds 1 to the slot's `sequence` every time it puts a frame into that handle's
//   queue, and then, only when the slot's `sleepers` is not 0, sets the handle's event. Nobody
//   asleep costs the server one atomic add and one load.
// - A client that wants to sleep notes `sequence` before it reads (a read that finds nothing),
//   adds 1 to `sleepers`, resets the event, looks at `sequence` once more and only then waits
//   on the event; it takes 1 from `sleepers` when it wakes. A frame queued after the first look
//   changes `sequence`; one queued after the last look finds `sleepers` counted and sets the
//   event after the reset. Either way the client does not sleep through it.
// Every word is an unsigned 32-bit little-endian counter that wraps around; both sides change
// them with atomic operations. Clients may write anything into the block: the server only adds
// to `sequence` and reads `sleepers`, so garbage there costs it at most a needless SetEvent.
//
// The block also holds the turn line (TurnLineWords, below), which orders the calls of client
// processes. It shares nothing with the frame signals but the mapping.
//
// The server publishes the block and the events before it signals ServerRunning. A server that
// has no such block (an older one) offers neither the signal nor ReadMany (function 7); the
// client library then reads the way it always did. That the block exists, at its full size, is
// what tells a client that the server offers all this: `slotCount` and `turn.events` describe
// the layout, but a client never decides anything from them, since any client may write them.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wire/limits.h"

namespace lib {

inline constexpr char kFramesSuffix[] = "::Frames";
// One slot and one event per client handle.
inline constexpr uint32_t kFrameSlots = kMaxClients;

struct FrameSlot {
    uint32_t sequence;  // frames queued for the handle so far (wraps)
    uint32_t sleepers;  // client threads about to sleep, or asleep, on the handle's event
};
static_assert(offsetof(FrameSlot, sequence) == 0);
static_assert(offsetof(FrameSlot, sleepers) == 4);
static_assert(sizeof(FrameSlot) == 8);

// --- The turn line: a section of its own, apart from the frame signals ----------------------
// A client draws a ticket from `next` before it takes the call token (see the call handshake),
// and waits until `serving` reaches it, asleep on the turn event of its ticket (kTurnSuffix
// followed by ticket % kTurnEvents); whoever ends a turn moves `serving` on and sets the next
// ticket's event when someone holds it. The server writes `events` once and never touches `next`
// and `serving`. A turn may cover several calls of its holder: one that calls in a loop keeps
// its turn while others wait, for up to kTurnQuantum, so that processes calling in a loop take
// turns a millisecond at a time rather than one process switch per call; it ends its turn at the
// end of the quantum, after a call that is not part of a loop, when nobody waits, and before it
// sleeps. A ticket whose holder has died (or stopped, or not called again) would stop the line:
// a waiter whose patience runs out moves `serving` on to its own ticket and goes ahead. Patience
// is kNextInLinePatience for the next in line and kTurnPatience for the others, counted from the
// start of the wait and from the last turn end that brought the ticket closer than ever (within
// kTurnLineMax tickets), never from any other change of the words: a process that rewrites them,
// however often, delays a call by at most that long (one that forges turn ends that lead up to a
// waiting ticket, at most kTurnLineMax times that). The call token and the server mutex still
// keep calls apart, so garbage in these words can spoil the order of turns, never the calls.
inline constexpr char kTurnSuffix[] = "::Turn";
// Turn events, "::Turn0" to "::Turn7".
inline constexpr uint32_t kTurnEvents = 8;
inline constexpr std::chrono::milliseconds kTurnPatience{20};
inline constexpr std::chrono::milliseconds kNextInLinePatience{2};
// The longest line of waiters whose turn ends count as progress.
inline constexpr uint32_t kTurnLineMax = 16;
inline constexpr std::chrono::microseconds kTurnQuantum{1000};

struct TurnLineWords {
    uint32_t events;   // kTurnEvents, written once by the server
    uint32_t next;     // the next ticket to draw (clients only)
    uint32_t serving;  // the ticket whose turn it is (clients only)
};
static_assert(offsetof(TurnLineWords, events) == 0);
static_assert(offsetof(TurnLineWords, next) == 4);
static_assert(offsetof(TurnLineWords, serving) == 8);
static_assert(sizeof(TurnLineWords) == 12);

// The notice words, one per handle, after the slots: the server adds 1 to a handle's word when
// its port's state changes (see PortStateArgs in args.h), and then adds 1 to the handle's
// `sequence` and sets its event as for a frame, so that its sleepers wake and look. A block
// shorter than FramesBlock (an older server's) has none.
struct FramesBlock {
    uint32_t slotCount;  // kFrameSlots, written once by the server
    TurnLineWords turn;  // at offset 4: the turn line's section
    FrameSlot slots[kFrameSlots];
    uint32_t notices[kFrameSlots];
};
static_assert(offsetof(FramesBlock, slotCount) == 0);
static_assert(offsetof(FramesBlock, turn) + offsetof(TurnLineWords, events) == 4);
static_assert(offsetof(FramesBlock, turn) + offsetof(TurnLineWords, next) == 8);
static_assert(offsetof(FramesBlock, turn) + offsetof(TurnLineWords, serving) == 12);
static_assert(offsetof(FramesBlock, slots) == 16);
static_assert(offsetof(FramesBlock, notices) == 80);
static_assert(sizeof(FramesBlock) == 112);
static_assert(std::endian::native == std::endian::little);
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(uint32_t));

// A word of a mapped frames block, changed by other processes at any time.
inline std::atomic_ref<uint32_t> SharedWord(uint32_t& word) {
    return std::atomic_ref<uint32_t>(word);
}

}  // namespace lib
