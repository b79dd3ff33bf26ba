#pragma once
// The remote functions as the library calls them, one type each: the function's id and argument
// block (wire/args.h), how the request is written into the call block's argument area, and
// how the answer is read back and judged. CallChannel::Call takes them as they are: a call has
// one typed path from the C function to the call block.
//
// A request type R has
//   static constexpr FunctionId kFunction;
//   using Args = ...;                                // the argument block
//   void Write(unsigned char* area) const;           // fills the area before the call
//   quorvel_error Read(const unsigned char* area);   // once the server has run the function
// The area is shared with the server, which may change it at any time, and has no alignment
// for the caller's types: its bytes are copied, never used in place, and an answer is checked
// in the copy.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/clock.h"
#include "quorvel.h"
#include "wire/args.h"
#include "wire/call_block.h"

namespace client {

template <typename R>
concept Request = requires(const R& request, R& answer, unsigned char* area) {
    { R::kFunction } -> std::convertible_to<FunctionId>;
    sizeof(typename R::Args);
    request.Write(area);
    { answer.Read(static_cast<const unsigned char*>(area)) } -> std::same_as<quorvel_error>;
};

// How the server answered a call, in the shared block or in a lane: Done (the answer is there to
// read), Refused (status Failed), Unknown (a status this library does not know); or it did not
// (the server is gone, or its objects failed: the library lets go of it).
enum class Answer { Done, Refused, Unknown, ServerGone, Failed };

// The answer of a call the server has answered, from the status word it wrote.
inline Answer AnswerOf(uint32_t status) {
    switch (status) {
        case static_cast<uint32_t>(lib::CallStatus::Done):
            return Answer::Done;
        case static_cast<uint32_t>(lib::CallStatus::Failed):
            return Answer::Refused;
        default:
            return Answer::Unknown;
    }
}

// The error of a call that `answer` ends (Done: none; the request then judges the answer).
inline quorvel_error ErrorOf(Answer answer) {
    switch (answer) {
        case Answer::Done:
            return QUORVEL_OK;
        case Answer::Refused:
            return QUORVEL_ERROR_REFUSED;
        case Answer::Unknown:
            return QUORVEL_ERROR_PROTOCOL;
        case Answer::ServerGone:
            return QUORVEL_ERROR_SERVER_GONE;
        case Answer::Failed:
            break;
    }
    return QUORVEL_ERROR_SYSTEM;
}

inline bool ValidHandle(int32_t handle) {
    return handle >= 0 && handle < QUORVEL_MAX_HANDLES;
}

// One field of an argument block, at `offset` in the area.
template <typename Field>
void PutField(unsigned char* area, size_t offset, const Field& value) {
    std::memcpy(area + offset, &value, sizeof value);
}
template <typename Field>
Field GetField(const unsigned char* area, size_t offset) {
    Field value;
    std::memcpy(&value, area + offset, sizeof value);
    return value;
}

// The whole argument block.
template <typename Args>
void PutArgs(unsigned char* area, const Args& args) {
    std::memcpy(area, &args, sizeof args);
}
template <typename Args>
Args GetArgs(const unsigned char* area) {
    Args args;
    std::memcpy(&args, area, sizeof args);
    return args;
}

// A request whose whole block goes to the server and comes back; the derived request judges the
// block that came back (`args` then holds it).
template <FunctionId id, typename Block>
struct WholeBlockRequest {
    static constexpr FunctionId kFunction = id;
    using Args = Block;
    Args args{};

    void Write(unsigned char* area) const { PutArgs(area, args); }
};

// Connect: a handle of the server for a port at a rate.
struct ConnectRequest : WholeBlockRequest<FunctionId::Connect, ConnectArgs> {
    ConnectRequest(const char* portName, size_t nameLength, int32_t baudRate) {
        std::memcpy(args.portName, portName, nameLength);
        args.baudRate = baudRate;
    }
    quorvel_error Read(const unsigned char* area) {
        args = GetArgs<Args>(area);
        if (args.connected == 0) return QUORVEL_ERROR_CONNECT_FAILED;
        return ValidHandle(args.clientHandle) ? QUORVEL_OK : QUORVEL_ERROR_PROTOCOL;
    }
    int32_t Handle() const { return args.clientHandle; }
};

// A connect that says why it failed (`Failure`): ConnectWhy and ConnectWith, whose blocks begin
// alike. An older server refuses them (status 3).
template <FunctionId id, typename Block>
struct ConnectSayingWhy : WholeBlockRequest<id, Block> {
    ConnectSayingWhy(const char* portName, size_t nameLength, int32_t baudRate) {
        std::memcpy(this->args.portName, portName, nameLength);
        this->args.baudRate = baudRate;
    }
    quorvel_error Read(const unsigned char* area) {
        Block& block = this->args;
        block = GetArgs<Block>(area);
        block.text[sizeof block.text - 1] = '\0';  // in the copy: the server's block may change
        if (block.connected == 0) return QUORVEL_ERROR_CONNECT_FAILED;
        return ValidHandle(block.clientHandle) ? QUORVEL_OK : QUORVEL_ERROR_PROTOCOL;
    }
    int32_t Handle() const { return this->args.clientHandle; }
    // Why the connect failed, as the server said (a reason of a newer server as it came).
    void Failure(quorvel_connect_failure* why) const {
        why->reason = static_cast<int32_t>(this->args.reason);
        why->system_error = this->args.systemError;
        std::memcpy(why->text, this->args.text, sizeof why->text);
    }
};

struct ConnectWhyRequest : ConnectSayingWhy<FunctionId::ConnectWhy, ConnectWhyArgs> {
    using ConnectSayingWhy::ConnectSayingWhy;
};

// ConnectWith: ConnectWhy with the port's framing mode (framing.h).
struct ConnectWithRequest : ConnectSayingWhy<FunctionId::ConnectWith, ConnectWithArgs> {
    ConnectWithRequest(const char* portName, size_t nameLength, int32_t baudRate, Framing framing)
        : ConnectSayingWhy(portName, nameLength, baudRate) {
        args.framing = static_cast<uint32_t>(framing);
    }
};

struct DisconnectRequest : WholeBlockRequest<FunctionId::Disconnect, DisconnectArgs> {
    explicit DisconnectRequest(int32_t handle) { args.clientHandle = handle; }
    quorvel_error Read(const unsigned char* area) {
        args = GetArgs<Args>(area);
        return args.done != 0 ? QUORVEL_OK : QUORVEL_ERROR_NOT_DONE;
    }
};

// Write (waited for in the server) and WriteStart (queued; the client waits on its side), which
// take the same bytes.
template <FunctionId id, typename Block>
struct WriteBytesRequest : WholeBlockRequest<id, Block> {
    WriteBytesRequest(int32_t handle, const void* data, size_t count) {
        this->args.clientHandle = handle;
        if (count != 0) std::memcpy(this->args.data, data, count);
        this->args.count = static_cast<uint32_t>(count);
    }
};

struct WriteRequest : WriteBytesRequest<FunctionId::Write, WriteArgs> {
    using WriteBytesRequest::WriteBytesRequest;
    quorvel_error Read(const unsigned char* area) {
        args = GetArgs<Args>(area);
        return args.done != 0 ? QUORVEL_OK : QUORVEL_ERROR_NOT_DONE;
    }
};

// A start the server refused: the port's device has gone, or the server did not start it.
inline quorvel_error NotStarted(uint8_t state) {
    return state == static_cast<uint8_t>(WriteState::DeviceGone) ? QUORVEL_ERROR_DEVICE_GONE
                                                                 : QUORVEL_ERROR_NOT_DONE;
}

struct WriteStartRequest : WriteBytesRequest<FunctionId::WriteStart, WriteStartArgs> {
    using WriteBytesRequest::WriteBytesRequest;
    quorvel_error Read(const unsigned char* area) {
        args = GetArgs<Args>(area);
        return args.started != 0 ? QUORVEL_OK : NotStarted(args.state);
    }
    uint8_t State() const { return args.state; }
};

struct WriteStatusRequest : WholeBlockRequest<FunctionId::WriteStatus, WriteStatusArgs> {
    explicit WriteStatusRequest(int32_t handle) { args.clientHandle = handle; }
    quorvel_error Read(const unsigned char* area) {
        args = GetArgs<Args>(area);
        return QUORVEL_OK;
    }
    uint8_t State() const { return args.state; }
};

struct ProbeRequest : WholeBlockRequest<FunctionId::Probe, ProbeArgs> {
    ProbeRequest(int32_t handle, FloatSeconds timeout) {
        args.clientHandle = handle;
        args.timeout = timeout.count();
    }
    quorvel_error Read(const unsigned char* area) {
        args = GetArgs<Args>(area);
        return QUORVEL_OK;
    }
    bool Answered() const { return args.answered != 0; }
};

// The generation of the server's frames block. Refused by an older server, which has none.
struct GenerationRequest : WholeBlockRequest<FunctionId::Generation, GenerationArgs> {
    quorvel_error Read(const unsigned char* area) {
        args = GetArgs<Args>(area);
        return QUORVEL_OK;
    }
};

// PortState: how the handle's port stands. Refused (status 3) by an older server, which does
// not know the function.
struct PortStateRequest : WholeBlockRequest<FunctionId::PortState, PortStateArgs> {
    explicit PortStateRequest(int32_t handle) { args.clientHandle = handle; }
    quorvel_error Read(const unsigned char* area) {
        args = GetArgs<Args>(area);
        answered = true;
        if (args.done == 0) return QUORVEL_ERROR_REFUSED;
        const auto device = static_cast<DeviceState>(args.device);
        if (device != DeviceState::Present && device != DeviceState::Gone) {
            return QUORVEL_ERROR_PROTOCOL;
        }
        args.reason[sizeof args.reason - 1] = '\0';  // the copy ends within its room
        return QUORVEL_OK;
    }
    // The server ran the function (an older server refuses it with status 3 instead).
    bool answered = false;
};

// Read: a frame for the handle, waiting in the server for up to `timeout`. Only the inputs
// and the result byte are written: the packet area is output only.
struct ReadRequest {
    static constexpr FunctionId kFunction = FunctionId::Read;
    using Args = ReadArgs;

    int32_t handle;
    FloatSeconds timeout;
    unsigned char* frame;  // room for QUORVEL_MAX_FRAME bytes
    size_t length = 0;     // out
    bool received = false;

    void Write(unsigned char* area) const {
        PutField(area, offsetof(Args, clientHandle), handle);
        PutField(area, offsetof(Args, timeout), timeout.count());
        PutField(area, offsetof(Args, received), uint8_t{0});
    }
    quorvel_error Read(const unsigned char* area) {
        if (GetField<uint8_t>(area, offsetof(Args, received)) == 0) return QUORVEL_OK;
        const auto frameLength = GetField<int32_t>(area, offsetof(Args, length));
        if (frameLength < 0 || frameLength > QUORVEL_MAX_FRAME) return QUORVEL_ERROR_PROTOCOL;
        std::memcpy(frame, area + offsetof(Args, packet), static_cast<size_t>(frameLength));
        length = static_cast<size_t>(frameLength);
        received = true;
        return QUORVEL_OK;
    }
};

// True when `bytes` bytes at `data` are `frames` frames back to back, each from its length byte.
inline bool WholeFrames(const unsigned char* data, uint32_t frames, uint32_t bytes) {
    size_t at = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        if (at >= bytes || data[at] == 0) return false;
        at += data[at];
    }
    return at == bytes;
}

// ReadMany: up to `maxFrames` waiting frames into `out` (`capacity` bytes), as as many Reads with
// time-out 0 would take them.
struct ReadManyRequest {
    static constexpr FunctionId kFunction = FunctionId::ReadMany;
    using Args = ReadManyArgs;

    int32_t handle;
    uint32_t maxFrames;
    uint32_t capacity;
    unsigned char* out;
    uint32_t frames = 0;  // out
    uint32_t bytes = 0;

    void Write(unsigned char* area) const {
        PutField(area, offsetof(Args, clientHandle), handle);
        PutField(area, offsetof(Args, maxFrames), maxFrames);
        PutField(area, offsetof(Args, capacity), capacity);
        PutField(area, offsetof(Args, done), uint8_t{0});
    }
    quorvel_error Read(const unsigned char* area) {
        const auto done = GetField<uint8_t>(area, offsetof(Args, done));
        frames = GetField<uint32_t>(area, offsetof(Args, frames));
        bytes = GetField<uint32_t>(area, offsetof(Args, bytes));
        if (done == 0 || frames > maxFrames || bytes > capacity) return QUORVEL_ERROR_PROTOCOL;
        // Copied first, then checked in the copy: the server's block may change.
        std::memcpy(out, area + offsetof(Args, data), bytes);
        return WholeFrames(out, frames, bytes) ? QUORVEL_OK : QUORVEL_ERROR_PROTOCOL;
    }
    // Stopped short of both of its limits: nothing more was waiting.
    bool TookAll() const { return frames < maxFrames && capacity - bytes >= kMaxPacketSize - 1; }
};

// WriteBlockStart takes WriteBlock's block, `started` in the place of `done`.
static_assert(offsetof(WriteBlockStartArgs, started) == offsetof(WriteBlockArgs, done));
static_assert(offsetof(WriteBlockStartArgs, data) == offsetof(WriteBlockArgs, data));
static_assert(offsetof(WriteBlockStartArgs, length) == offsetof(WriteBlockArgs, length));
static_assert(offsetof(WriteBlockStartArgs, tail) == offsetof(WriteBlockArgs, tail));

// WriteBlock (waited for in the server) and WriteBlockStart (queued; the client waits on its
// side), which take the same block. Written field by field: the block is 64 KiB and only
// `length` bytes of it matter.
template <FunctionId id>
struct WriteBlockRequest {
    static constexpr FunctionId kFunction = id;
    using Args = WriteBlockArgs;

    int32_t handle;
    uint32_t head;
    const void* data;
    size_t length;
    uint32_t tail;
    uint8_t state = 0;  // out, WriteBlockStart only: where the write stands after the start

    void Write(unsigned char* area) const {
        PutField(area, offsetof(Args, clientHandle), handle);
        PutField(area, offsetof(Args, head), head);
        if (length != 0) std::memcpy(area + offsetof(Args, data), data, length);
        PutField(area, offsetof(Args, length), static_cast<int32_t>(length));
        PutField(area, offsetof(Args, tail), tail);
        PutField(area, offsetof(Args, done), uint8_t{0});
    }
    quorvel_error Read(const unsigned char* area) {
        if constexpr (id == FunctionId::WriteBlockStart) {
            state = GetField<uint8_t>(area, offsetof(WriteBlockStartArgs, state));
        }
        return GetField<uint8_t>(area, offsetof(Args, done)) != 0 ? QUORVEL_OK : NotStarted(state);
    }
    uint8_t State() const { return state; }
};

}  // namespace client
