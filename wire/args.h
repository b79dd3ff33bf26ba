#pragma once
// The argument blocks of the remote functions, as client processes write them into the
// argument area of the call block. Integers and floats are little-endian; a result byte holds
// 1 for yes and 0 for no, and the three bytes after it are a gap that the server never writes.

#include <cstddef>
#include <cstdint>

#include "wire/framing.h"
#include "wire/functions.h"
#include "wire/limits.h"
#include "wire/reasons.h"

// ReadMany: the bytes its data area holds.
inline constexpr uint32_t kReadManyDataSize = 65532;

struct ConnectArgs {
    unsigned char reserved[4];     // neither read nor written by the server
    char portName[kPortNameSize];  // in: NUL-terminated, at most 63 characters
    int32_t baudRate;              // in
    uint8_t connected;             // out
    unsigned char gap[3];
    int32_t clientHandle;  // out: written only when connected is 1
};
static_assert(offsetof(ConnectArgs, reserved) == 0);
static_assert(offsetof(ConnectArgs, portName) == 4);
static_assert(offsetof(ConnectArgs, baudRate) == 68);
static_assert(offsetof(ConnectArgs, connected) == 72);
static_assert(offsetof(ConnectArgs, clientHandle) == 76);
static_assert(sizeof(ConnectArgs) == 80);

struct DisconnectArgs {
    int32_t clientHandle;  // in
    uint8_t done;          // out
    unsigned char gap[3];
};
static_assert(offsetof(DisconnectArgs, clientHandle) == 0);
static_assert(offsetof(DisconnectArgs, done) == 4);
static_assert(sizeof(DisconnectArgs) == 8);

struct WriteArgs {
    int32_t clientHandle;                // in
    unsigned char data[kMaxWriteCount];  // in
    uint32_t count;                      // in: 0 to 256
    uint8_t done;                        // out: the write ran (not: succeeded)
    unsigned char gap[3];
};
static_assert(offsetof(WriteArgs, clientHandle) == 0);
static_assert(offsetof(WriteArgs, data) == 4);
static_assert(offsetof(WriteArgs, count) == 260);
static_assert(offsetof(WriteArgs, done) == 264);
static_assert(sizeof(WriteArgs) == 268);

struct ReadArgs {
    int32_t clientHandle;  // in
    float timeout;         // in: seconds
    uint8_t received;      // out
    unsigned char gap[3];
    unsigned char packet[kMaxPacketSize];  // out: the frame from its length byte on
    int32_t length;                        // out: written only when received is 1
};
static_assert(offsetof(ReadArgs, clientHandle) == 0);
static_assert(offsetof(ReadArgs, timeout) == 4);
static_assert(offsetof(ReadArgs, received) == 8);
static_assert(offsetof(ReadArgs, packet) == 12);
static_assert(offsetof(ReadArgs, length) == 268);
static_assert(sizeof(ReadArgs) == 272);

struct WriteBlockArgs {
    int32_t clientHandle;                 // in
    uint32_t head;                        // in: sent first, most significant byte first
    unsigned char data[kMaxBlockLength];  // in
    int32_t length;                       // in: 0 to 65536, also sent after head
    uint32_t tail;                        // in: sent last
    uint8_t done;                         // out: the four writes ran
    unsigned char gap[3];
};
static_assert(offsetof(WriteBlockArgs, clientHandle) == 0);
static_assert(offsetof(WriteBlockArgs, head) == 4);
static_assert(offsetof(WriteBlockArgs, data) == 8);
static_assert(offsetof(WriteBlockArgs, length) == 65544);
static_assert(offsetof(WriteBlockArgs, tail) == 65548);
static_assert(offsetof(WriteBlockArgs, done) == 65552);
static_assert(sizeof(WriteBlockArgs) == 65556);

struct ProbeArgs {
    int32_t clientHandle;  // in
    float timeout;         // in: seconds
    uint8_t answered;      // out
    unsigned char gap[3];
};
static_assert(offsetof(ProbeArgs, clientHandle) == 0);
static_assert(offsetof(ProbeArgs, timeout) == 4);
static_assert(offsetof(ProbeArgs, answered) == 8);
static_assert(sizeof(ProbeArgs) == 12);

// Takes the frames waiting for a client, oldest first, as the same number of Read calls with
// time-out 0 would: frames go into `data` back to back, each from its length byte, while fewer
// than `maxFrames` are taken and at least kMaxPacketSize - 1 bytes of the first `capacity` are
// left (a frame of any length fits). Never waits for the port.
struct ReadManyArgs {
    int32_t clientHandle;  // in
    uint32_t maxFrames;    // in: 1 to kMaxReadManyFrames
    uint32_t capacity;     // in: kMaxPacketSize - 1 to kReadManyDataSize
    uint8_t done;          // out: 0 when maxFrames or capacity is out of range
    unsigned char gap[3];
    uint32_t frames;                        // out
    uint32_t bytes;                         // out: bytes of data used
    unsigned char data[kReadManyDataSize];  // out
};
static_assert(offsetof(ReadManyArgs, clientHandle) == 0);
static_assert(offsetof(ReadManyArgs, maxFrames) == 4);
static_assert(offsetof(ReadManyArgs, capacity) == 8);
static_assert(offsetof(ReadManyArgs, done) == 12);
static_assert(offsetof(ReadManyArgs, frames) == 16);
static_assert(offsetof(ReadManyArgs, bytes) == 20);
static_assert(offsetof(ReadManyArgs, data) == 24);
static_assert(sizeof(ReadManyArgs) == 65556);
// It fits the argument area that the other functions make: the call block keeps its size.
static_assert(sizeof(ReadManyArgs) == sizeof(WriteBlockArgs));

// Writes that the client waits for on its own side (ids 8 to 10). WriteStart and WriteBlockStart
// take the bytes of Write and WriteBlock, queue them behind the port's other writes and answer at
// once; the port sends them from the server's main loop. When the write of handle h ends, the
// server sets the manual-reset event named after the server name, kWrittenSuffix and the digit h
// ("::Written0" to "::Written7"). The event only says "look": any process may set it, so the
// outcome is what WriteStatus answers. One write per handle at a time.
inline constexpr char kWrittenSuffix[] = "::Written";

// Where a handle's write stands (WriteStartArgs::state, WriteStatusArgs::state).
enum class WriteState : uint8_t {
    None = 0,        // no write since the handle connected
    Pending = 1,     // queued behind other writes of the port, or going out
    Done = 2,        // every byte has gone out
    GivenUp = 3,     // the device took nothing for too long: the rest was discarded
    DeviceGone = 4,  // the port's device has gone: the write (or its rest) was discarded, and
                     // WriteStart refuses new ones (started 0) until the device returns
};

// WriteStart: WriteArgs with the write's state after the start in the byte after `started`.
struct WriteStartArgs {
    int32_t clientHandle;                // in
    unsigned char data[kMaxWriteCount];  // in
    uint32_t count;                      // in: 0 to 256
    uint8_t started;  // out: 1 queued; 0 count out of range, or a write of the handle pending
    uint8_t state;    // out: a WriteState, the handle's write now (Done when it went at once)
    unsigned char gap[2];
};
static_assert(offsetof(WriteStartArgs, clientHandle) == 0);
static_assert(offsetof(WriteStartArgs, data) == 4);
static_assert(offsetof(WriteStartArgs, count) == 260);
static_assert(offsetof(WriteStartArgs, started) == 264);
static_assert(offsetof(WriteStartArgs, state) == 265);
static_assert(sizeof(WriteStartArgs) == 268);

// WriteBlockStart: WriteBlockArgs with the write's state in the byte after `started`. On the line
// as WriteBlock: head, length, the payload, tail, each word most significant byte first.
struct WriteBlockStartArgs {
    int32_t clientHandle;                 // in
    uint32_t head;                        // in
    unsigned char data[kMaxBlockLength];  // in
    int32_t length;                       // in: 0 to 65536
    uint32_t tail;                        // in
    uint8_t started;  // out: 1 queued; 0 length out of range, or a write of the handle pending
    uint8_t state;    // out: a WriteState, the handle's write now
    unsigned char gap[2];
};
static_assert(offsetof(WriteBlockStartArgs, clientHandle) == 0);
static_assert(offsetof(WriteBlockStartArgs, head) == 4);
static_assert(offsetof(WriteBlockStartArgs, data) == 8);
static_assert(offsetof(WriteBlockStartArgs, length) == 65544);
static_assert(offsetof(WriteBlockStartArgs, tail) == 65548);
static_assert(offsetof(WriteBlockStartArgs, started) == 65552);
static_assert(offsetof(WriteBlockStartArgs, state) == 65553);
static_assert(sizeof(WriteBlockStartArgs) == sizeof(WriteBlockArgs));

// WriteStatus: where the handle's write stands. Never waits.
struct WriteStatusArgs {
    int32_t clientHandle;  // in
    uint8_t state;         // out: a WriteState
    unsigned char gap[3];
};
static_assert(offsetof(WriteStatusArgs, clientHandle) == 0);
static_assert(offsetof(WriteStatusArgs, state) == 4);
static_assert(sizeof(WriteStatusArgs) == 8);

// Generation: the generation of the running server's own mappings (wire/generation.h), from the
// server itself. A client learns from this answer, never from the record `{…}::Generation` that
// any process of the user may rewrite, which frames block `{…}::Frames-G` is its server's. An
// older server ends the call with status 3: it publishes no frames block. Never waits.
struct GenerationArgs {
    uint32_t generation;  // out
    uint8_t done;         // out: always 1
    unsigned char gap[3];
};
static_assert(offsetof(GenerationArgs, generation) == 0);
static_assert(offsetof(GenerationArgs, done) == 4);
static_assert(sizeof(GenerationArgs) == 8);

// ConnectWhy: Connect, with the reason of a failure. The first 80 bytes are ConnectArgs and mean
// what they mean there (`reserved` is neither read nor written); the server prints what Connect
// prints, and after a failure a line of its own with `text`. An older server ends the call with
// status 3: the client then connects with Connect and knows no reason.
struct ConnectWhyArgs {
    unsigned char reserved[4];     // neither read nor written by the server
    char portName[kPortNameSize];  // in: NUL-terminated, at most 63 characters
    int32_t baudRate;              // in
    uint8_t connected;             // out
    unsigned char gap[3];
    int32_t clientHandle;        // out: written only when connected is 1
    uint32_t reason;             // out: a ConnectReason (reasons.h), None when connected
    int32_t systemError;         // out: the system's error number of the open (Linux errno,
                                 // Windows GetLastError), 0 when none applies
    char text[kReasonTextSize];  // out: NUL-terminated, one line: what happened and what to
                                 // do; empty when connected
};
static_assert(offsetof(ConnectWhyArgs, reserved) == 0);
static_assert(offsetof(ConnectWhyArgs, portName) == 4);
static_assert(offsetof(ConnectWhyArgs, baudRate) == 68);
static_assert(offsetof(ConnectWhyArgs, connected) == 72);
static_assert(offsetof(ConnectWhyArgs, clientHandle) == 76);
static_assert(offsetof(ConnectWhyArgs, reason) == 80);
static_assert(offsetof(ConnectWhyArgs, systemError) == 84);
static_assert(offsetof(ConnectWhyArgs, text) == 88);
static_assert(sizeof(ConnectWhyArgs) == 280);

// PortState: how the handle's port stands now. Never waits. The server adds 1 to the handle's
// notice word (FramesBlock::notices, RingControl::notices) whenever what this answers changes
// (the device goes or returns, the rate changes) and wakes the handle's sleeping readers, so a
// client asks only when the word has moved. The word is only a hint (any process of the user
// may write it); this answer is the server's.
struct PortStateArgs {
    int32_t clientHandle;  // in
    uint8_t done;          // out: 1, or 0 for a handle that is not connected
    unsigned char gap[3];
    uint32_t device;               // out: a DeviceState (reasons.h)
    int32_t baudRate;              // out: the port's current rate
    uint32_t notices;              // out: the handle's notice count now
    uint32_t losses;               // out: times the device went away since the handle connected
    char reason[kReasonTextSize];  // out: NUL-terminated; while Gone, why (the system's words)
};
static_assert(offsetof(PortStateArgs, clientHandle) == 0);
static_assert(offsetof(PortStateArgs, done) == 4);
static_assert(offsetof(PortStateArgs, device) == 8);
static_assert(offsetof(PortStateArgs, baudRate) == 12);
static_assert(offsetof(PortStateArgs, notices) == 16);
static_assert(offsetof(PortStateArgs, losses) == 20);
static_assert(offsetof(PortStateArgs, reason) == 24);
static_assert(sizeof(PortStateArgs) == 216);

// ConnectWith: ConnectWhy with the port's framing mode. The first 280 bytes are ConnectWhyArgs
// and mean what they mean there. A port that is closed opens in `framing`; one that is open in
// another mode refuses the connect (reason FramingMismatch, the text names the port's mode). An
// older server ends the call with status 3: it knows only Frames.
struct ConnectWithArgs {
    unsigned char reserved[4];     // neither read nor written by the server
    char portName[kPortNameSize];  // in: NUL-terminated, at most 63 characters
    int32_t baudRate;              // in
    uint8_t connected;             // out
    unsigned char gap[3];
    int32_t clientHandle;        // out: written only when connected is 1
    uint32_t reason;             // out: a ConnectReason (reasons.h), None when connected
    int32_t systemError;         // out: as in ConnectWhyArgs
    char text[kReasonTextSize];  // out: as in ConnectWhyArgs
    uint32_t framing;            // in: a Framing (framing.h)
    uint32_t options;            // in: 0 (no option is defined yet; others are refused)
    uint32_t portFraming;        // out: the port's framing mode once connected, or the mode it
                                 // is open in when the connect was refused for a mismatch
    unsigned char reservedOut[4];
};
static_assert(offsetof(ConnectWithArgs, reserved) == 0);
static_assert(offsetof(ConnectWithArgs, portName) == 4);
static_assert(offsetof(ConnectWithArgs, baudRate) == 68);
static_assert(offsetof(ConnectWithArgs, connected) == 72);
static_assert(offsetof(ConnectWithArgs, clientHandle) == 76);
static_assert(offsetof(ConnectWithArgs, reason) == 80);
static_assert(offsetof(ConnectWithArgs, systemError) == 84);
static_assert(offsetof(ConnectWithArgs, text) == 88);
static_assert(offsetof(ConnectWithArgs, framing) == 280);
static_assert(offsetof(ConnectWithArgs, options) == 284);
static_assert(offsetof(ConnectWithArgs, portFraming) == 288);
static_assert(sizeof(ConnectWithArgs) == 296);
