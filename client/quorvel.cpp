// The C interface of the client library: checks the caller's arguments, turns them into the
// library's requests and lets no exception through. Connections take lanes of their own where
// the server offers them (connections.cpp); reads and writes sleep in the calling process
// (reads.cpp, writes.cpp), on their handle's signals, rather than in the server.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "client/call_channel.h"
#include "client/connections.h"
#include "client/port_state.h"
#include "client/quorvel_internal.h"
#include "client/reads.h"
#include "client/requests.h"
#include "client/server_choice.h"
#include "client/session.h"
#include "client/writes.h"
#include "platform/clock.h"
#include "quorvel.h"
#include "wire/args.h"
#include "wire/call_block.h"
#include "wire/framing.h"
#include "wire/limits.h"
#include "wire/reasons.h"

namespace {

// The public header's limits are the contract's (wire/limits.h).
static_assert(QUORVEL_MAX_PORTS == kMaxPorts);
static_assert(QUORVEL_MAX_HANDLES == kMaxClients);
// The public limit counts characters as strlen does, while the contract's size has one byte more,
// for the terminating zero. ConnectChecked lets through a name of exactly QUORVEL_MAX_PORT_NAME
// characters, which then just fills a field of kPortNameSize bytes.
static_assert(QUORVEL_MAX_PORT_NAME + 1 == kPortNameSize);
// quorvel_write and quorvel_write_block check lengths against the public limits alone. Were these
// to differ from the contract's, a length that the contract has no room for could pass, or a good
// one be refused.
static_assert(QUORVEL_MAX_WRITE == kMaxWriteCount);
static_assert(QUORVEL_MAX_BLOCK == kMaxBlockLength);
static_assert(QUORVEL_MAX_FRAME == kMaxFrameLength);

// The reasons are the contract's (wire/reasons.h).
static_assert(QUORVEL_REASON_TEXT_SIZE == kReasonTextSize);
// C callers see a reason as a plain int32_t, so the numbers themselves are the interface:
// renumbering either side alone stops the build here.
static_assert(QUORVEL_REASON_NONE == static_cast<int>(ConnectReason::None));
static_assert(QUORVEL_REASON_NO_SUCH_DEVICE == static_cast<int>(ConnectReason::NoSuchDevice));
static_assert(QUORVEL_REASON_PERMISSION_DENIED ==
              static_cast<int>(ConnectReason::PermissionDenied));
static_assert(QUORVEL_REASON_BUSY == static_cast<int>(ConnectReason::Busy));
static_assert(QUORVEL_REASON_NOT_A_TERMINAL == static_cast<int>(ConnectReason::NotATerminal));
static_assert(QUORVEL_REASON_BAD_RATE == static_cast<int>(ConnectReason::BadRate));
static_assert(QUORVEL_REASON_NO_FREE_HANDLE == static_cast<int>(ConnectReason::NoFreeHandle));
static_assert(QUORVEL_REASON_PORT_TABLE_FULL == static_cast<int>(ConnectReason::PortTableFull));
static_assert(QUORVEL_REASON_BAD_NAME == static_cast<int>(ConnectReason::BadName));
static_assert(QUORVEL_REASON_DEVICE_GONE == static_cast<int>(ConnectReason::DeviceGone));
static_assert(QUORVEL_REASON_SYSTEM_ERROR == static_cast<int>(ConnectReason::SystemError));
static_assert(QUORVEL_REASON_FRAMING_MISMATCH == static_cast<int>(ConnectReason::FramingMismatch));
static_assert(QUORVEL_REASON_BAD_FRAMING == static_cast<int>(ConnectReason::BadFraming));
static_assert(QUORVEL_REASON_RATE_PINNED == static_cast<int>(ConnectReason::RatePinned));
// Catches a reason added to the contract alone: the count goes up by one and no longer equals the
// last public reason plus 1. Whoever adds a reason must extend the public list, the asserts above,
// this line and the switch of quorvel_reason_text.
static_assert(kConnectReasonCount == QUORVEL_REASON_RATE_PINNED + 1);
// QUORVEL_REASON_UNKNOWN is also set by this library itself, so it must lie outside the contract's
// numbers, or it could be taken for a reason the server gave.
static_assert(QUORVEL_REASON_UNKNOWN >= kConnectReasonCount);

static_assert(QUORVEL_FRAMING_FRAMES == static_cast<int>(Framing::Frames));
static_assert(QUORVEL_FRAMING_LINES == static_cast<int>(Framing::Lines));
static_assert(QUORVEL_FRAMING_BYTES == static_cast<int>(Framing::Bytes));
// quorvel_connect_with uses kFramingCount as the upper bound before it casts the caller's number
// to Framing. This keeps that bound in step with the public modes, which run without a gap from
// the first to QUORVEL_FRAMING_BYTES.
static_assert(kFramingCount == QUORVEL_FRAMING_BYTES + 1);
static_assert(QUORVEL_LINE == kLineType && QUORVEL_LINE_PIECE == kLinePieceType);
static_assert(QUORVEL_CHUNK == kChunkType && QUORVEL_MAX_PAYLOAD == kMaxPayload);
// The size of the first version of quorvel_connect_options; later ones only add fields.
constexpr uint32_t kFirstOptionsSize = 16;
// Fields may be added but not taken away: a caller built with the first version passes a size of
// 16, and that must remain enough for quorvel_connect_with.
static_assert(sizeof(quorvel_connect_options) >= kFirstOptionsSize);

using client::ValidHandle;

// A time-out the server can turn into a wait: finite, not negative, and small enough that its
// millisecond count fits in 32 bits without reaching the "no limit" value.
bool ValidTimeout(float timeout) {
    // NaN and infinity are both refused, so a caller cannot ask for an endless wait by passing
    // infinity. Zero passes, and so does QUORVEL_MAX_TIMEOUT itself.
    return std::isfinite(timeout) && timeout >= 0.0f &&
           timeout <= static_cast<float>(QUORVEL_MAX_TIMEOUT);
}

// The C interface lets no exception through: one (out of memory) becomes a system error.
template <typename Body>
quorvel_error Guarded(Body body) {
    // Objects of the body are destroyed while the exception unwinds, so a use held there (see
    // quorvel_probe) is given back before the error is returned. All the returns of a body must
    // have the type quorvel_error, as the lambdas name no return type.
    try {
        return body();
    } catch (...) {
        return QUORVEL_ERROR_SYSTEM;
    }
}

}  // namespace

extern "C" {

const char* quorvel_error_text(quorvel_error error) {
    // The switch has no default, so that a compiler that warns of unhandled enumerators can point
    // out a new error without a text. A number outside the enumeration, which a C caller can pass,
    // leaves the switch and gets the text after it.
    switch (error) {
        case QUORVEL_OK:
            return "success";
        case QUORVEL_ERROR_INVALID_ARGUMENT:
            return "invalid argument";
        case QUORVEL_ERROR_NO_SERVER:
            return client::NoServerText();
        case QUORVEL_ERROR_SERVER_GONE:
            return "the server stopped (during the call, or since the handle was connected)";
        case QUORVEL_ERROR_REFUSED:
            return "the server refused the call";
        case QUORVEL_ERROR_CONNECT_FAILED:
            return "the server could not connect to the port";
        case QUORVEL_ERROR_NOT_DONE:
            return "the server did not complete the operation";
        case QUORVEL_ERROR_PROTOCOL:
            return "the server's call block does not match this client";
        case QUORVEL_ERROR_SYSTEM:
            return "a system object could not be created or used";
        case QUORVEL_ERROR_STATISTICS_UNAVAILABLE:
            return "statistics unavailable: another process cut short or overwrote the server's "
                   "statistics segment or its generation record; the server keeps serving, "
                   "restart it to publish statistics again";
        case QUORVEL_ERROR_DISCONNECTED:
            return "the handle was disconnected (by another thread) while the call was under way; "
                   "connect again for a new handle";
        case QUORVEL_ERROR_DEVICE_GONE:
            return "device gone: the port's device went away (unplugged, or its link removed); "
                   "the server opens it again as soon as it returns under the same name";
    }
    return "unknown error";
}

int quorvel_server_running_named(const char* server_name) {
    // A null name and a failed look both give 0, the same as a server that does not run: the
    // result has no value for "could not tell".
    if (server_name == nullptr) return 0;
    try {
        return client::ServerRuns(server_name) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int quorvel_server_running(void) {
    try {
        // No server chosen counts as none running. The name lives in this optional, so its c_str()
        // is good for the length of the nested call.
        const std::optional<std::string> server = client::ChosenServer();
        return server ? quorvel_server_running_named(server->c_str()) : 0;
    } catch (...) {
        return 0;
    }
}

quorvel_error quorvel_open_named(const char* server_name, quorvel_client** client) {
    if (server_name == nullptr || client == nullptr) return QUORVEL_ERROR_INVALID_ARGUMENT;
    *client = nullptr;
    // *client was set to null before this, so a caller that passes the result to quorvel_close
    // after a failure deletes nothing.
    return Guarded([&] {
        // The nothrow covers the allocation alone. The constructor may still throw; the language
        // then frees the memory, and Guarded turns the exception into the same system error.
        quorvel_client* opened = new (std::nothrow) quorvel_client(server_name);
        if (opened == nullptr) return QUORVEL_ERROR_SYSTEM;
        const quorvel_error error = opened->channel.Open();
        // Ownership passes to the caller only once the channel is open. When Open returns an error
        // the client is destroyed here, as the caller has no pointer to close.
        if (error != QUORVEL_OK) {
            delete opened;
            return error;
        }
        *client = opened;
        return QUORVEL_OK;
    });
}

void quorvel_pause_after_post(void (*pause)(void)) {
    client::SetPauseAfterPost(pause);
}

quorvel_error quorvel_open(quorvel_client** client) {
    if (client == nullptr) return QUORVEL_ERROR_INVALID_ARGUMENT;
    *client = nullptr;
    return Guarded([&] {
        // The choice is made anew at each open, and the client then keeps to the server of that
        // name. The call below is guarded as well; the guard here is for ChosenServer and the
        // string it returns.
        const std::optional<std::string> server = client::ChosenServer();
        return server ? quorvel_open_named(server->c_str(), client) : QUORVEL_ERROR_NO_SERVER;
    });
}

void quorvel_close(quorvel_client* client) {
    // Null is allowed, as deleting null does nothing. No other thread may be inside a call with
    // this client, or start one, once the close has begun.
    delete client;
}

namespace {

// The connect of quorvel_connect, _why and _with, whose options have been checked: the rest of
// the arguments, then the connect. `why` (when not null) says why it failed, whatever the error.
quorvel_error ConnectChecked(quorvel_client* client, const char* port_name, int32_t baud_rate,
                             Framing framing, int32_t* handle, quorvel_connect_failure* why) {
    // Only a rate of zero or less is refused here. A positive rate that is not accepted goes on to
    // the connect, which can then answer with QUORVEL_REASON_BAD_RATE.
    if (client == nullptr || port_name == nullptr || handle == nullptr || baud_rate <= 0) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    const size_t nameLength = std::strlen(port_name);
    if (nameLength == 0 || nameLength > QUORVEL_MAX_PORT_NAME) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    const quorvel_error error = Guarded([&] {
        return client::Connect(*client, port_name, nameLength, baud_rate, framing, handle, why);
    });
    // An exception may have left client::Connect before it filled in `why`, so the reason and text
    // are set here for every system error. The field system_error is left as it is: 0 from
    // RefusedBeforeSending, unless the connect has set it since.
    if (error == QUORVEL_ERROR_SYSTEM && why != nullptr) {
        why->reason = QUORVEL_REASON_UNKNOWN;
        std::snprintf(why->text, sizeof why->text, "%s", quorvel_error_text(error));
    }
    return error;
}

// `why` as it stands for a connect refused before anything was sent.
void RefusedBeforeSending(quorvel_connect_failure* why) {
    if (why == nullptr) return;
    why->reason = QUORVEL_REASON_UNKNOWN;
    why->system_error = 0;
    std::snprintf(why->text, sizeof why->text, "%s",
                  quorvel_error_text(QUORVEL_ERROR_INVALID_ARGUMENT));
}

}  // namespace

quorvel_error quorvel_connect(quorvel_client* client, const char* port_name, int32_t baud_rate,
                              int32_t* handle) {
    return ConnectChecked(client, port_name, baud_rate, Framing::Frames, handle, nullptr);
}

quorvel_error quorvel_connect_why(quorvel_client* client, const char* port_name, int32_t baud_rate,
                                  int32_t* handle, quorvel_connect_failure* why) {
    // Filled in before the checks, so that each early return of ConnectChecked leaves `why` with a
    // reason and a text and need not set them itself.
    RefusedBeforeSending(why);
    return ConnectChecked(client, port_name, baud_rate, Framing::Frames, handle, why);
}

quorvel_error quorvel_connect_with(quorvel_client* client, const char* port_name, int32_t baud_rate,
                                   const quorvel_connect_options* options, int32_t* handle,
                                   quorvel_connect_failure* why) {
    RefusedBeforeSending(why);
    Framing framing = Framing::Frames;
    if (options != nullptr) {
        // The order matters: size is looked at first, and the other fields are read only when it
        // says that they are there. A size of 12 is refused; 16 passes, and so does a larger one,
        // whose further fields are not looked at. A negative mode is refused before the cast to
        // unsigned, and a flag that is set is refused rather than ignored.
        if (options->size < kFirstOptionsSize || options->framing < 0 ||
            static_cast<uint32_t>(options->framing) >= kFramingCount || options->flags != 0) {
            return QUORVEL_ERROR_INVALID_ARGUMENT;
        }
        framing = static_cast<Framing>(options->framing);
    }
    return ConnectChecked(client, port_name, baud_rate, framing, handle, why);
}

const char* quorvel_reason_text(int32_t reason) {
    // Takes a plain number rather than an enumeration, hence the default: a reason that this
    // library has no text for still gets a string, not null.
    switch (reason) {
        case QUORVEL_REASON_NONE:
            return "connected";
        case QUORVEL_REASON_NO_SUCH_DEVICE:
            return "no such device: nothing of that name exists";
        case QUORVEL_REASON_PERMISSION_DENIED:
            return "permission denied: the server's user may not open the device";
        case QUORVEL_REASON_BUSY:
            return "in use by another program, which holds the device";
        case QUORVEL_REASON_NOT_A_TERMINAL:
            return "not a serial device (a plain file, a folder or another kind of device)";
        case QUORVEL_REASON_BAD_RATE:
            return "the rate is not one of the 15 accepted ones";
        case QUORVEL_REASON_NO_FREE_HANDLE:
            return "all 8 client handles of the server are in use";
        case QUORVEL_REASON_PORT_TABLE_FULL:
            return "all 8 port entries of the server are taken by other ports";
        case QUORVEL_REASON_BAD_NAME:
            return "the port name is empty or too long";
        case QUORVEL_REASON_DEVICE_GONE:
            return "the port's device has gone and not returned";
        case QUORVEL_REASON_SYSTEM_ERROR:
            return "the system refused to open the device";
        case QUORVEL_REASON_FRAMING_MISMATCH:
            return "the port is open in another framing mode";
        case QUORVEL_REASON_BAD_FRAMING:
            return "the framing mode or options asked for are not known";
        case QUORVEL_REASON_RATE_PINNED:
            return "the configuration file pins the port at another rate";
        case QUORVEL_REASON_UNKNOWN:
            return "the server does not say why (it is older than this library)";
        default:
            return "unknown reason";
    }
}

quorvel_error quorvel_disconnect(quorvel_client* client, int32_t handle) {
    // ValidHandle is given the number alone, not the client. Passing it does not mean that this
    // client has the handle connected; that is for the functions called with the client to find
    // out.
    if (client == nullptr || !ValidHandle(handle)) return QUORVEL_ERROR_INVALID_ARGUMENT;
    return Guarded([&] { return client::Disconnect(*client, handle); });
}

quorvel_error quorvel_write(quorvel_client* client, int32_t handle, const void* data,
                            size_t count) {
    // Null data is accepted with a count of 0, so an empty write is no error here and goes on to
    // WriteBytes.
    if (client == nullptr || !ValidHandle(handle) || count > QUORVEL_MAX_WRITE ||
        (data == nullptr && count != 0)) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    return Guarded([&] { return client::WriteBytes(*client, handle, data, count); });
}

quorvel_error quorvel_read(quorvel_client* client, int32_t handle, float timeout,
                           unsigned char* frame, size_t capacity, size_t* length, int* received) {
    // The capacity must be that of the largest frame even when short ones are expected. ReadFrame
    // is not told the capacity, so this check is what keeps a long frame within the caller's
    // buffer.
    if (client == nullptr || !ValidHandle(handle) || !ValidTimeout(timeout) || frame == nullptr ||
        capacity < QUORVEL_MAX_FRAME || length == nullptr || received == nullptr) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    *length = 0;
    *received = 0;
    // The results were zeroed after the checks: an error from here on does not leave the length of
    // an earlier read behind, whereas an invalid argument leaves both untouched.
    return Guarded([&] {
        return client::ReadFrame(*client, handle, client::FloatSeconds(timeout),
                                 {frame, length, received});
    });
}

quorvel_error quorvel_read_many(quorvel_client* client, int32_t handle, unsigned char* buffer,
                                size_t capacity, size_t max_frames, size_t* frames, size_t* bytes) {
    // Room for one largest frame is required, so the first frame fits whatever its length. Unlike
    // quorvel_read, the capacity is passed on, since how many more frames fit depends on their
    // lengths.
    if (client == nullptr || !ValidHandle(handle) || buffer == nullptr ||
        capacity < QUORVEL_MAX_FRAME || max_frames == 0 || frames == nullptr || bytes == nullptr) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    *frames = 0;
    *bytes = 0;
    return Guarded([&] {
        return client::ReadFrames(*client, handle, {buffer, capacity, max_frames, frames, bytes});
    });
}

quorvel_error quorvel_write_block(quorvel_client* client, int32_t handle, uint32_t head,
                                  const void* data, size_t length, uint32_t tail) {
    // Only the length is limited. `head` and `tail` are passed on unchecked, so any 32-bit value
    // may be given for them.
    if (client == nullptr || !ValidHandle(handle) || length > QUORVEL_MAX_BLOCK ||
        (data == nullptr && length != 0)) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    return Guarded(
        [&] { return client::WriteFramedBlock(*client, handle, head, data, length, tail); });
}

quorvel_error quorvel_probe(quorvel_client* client, int32_t handle, float timeout, int* answered) {
    if (client == nullptr || !ValidHandle(handle) || !ValidTimeout(timeout) ||
        answered == nullptr) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    *answered = 0;
    return Guarded([&] {
        client::ProbeRequest request(handle, client::FloatSeconds(timeout));
        // The use is held until the body returns, so it covers the whole call, and the call is
        // made with the connection as it was when the use was taken. `held` is declared after
        // `request` and so is given back first.
        const client::Held held(*client, handle);
        if (!held.use) return QUORVEL_ERROR_DISCONNECTED;
        const quorvel_error error = client::CallFor(*client, held.connection, request);
        // An answer is read from the request only after a call that succeeded. QUORVEL_OK with
        // *answered at 0 thus means that the probe was made and got no answer, which is not an
        // error.
        if (error == QUORVEL_OK) *answered = request.Answered() ? 1 : 0;
        return error;
    });
}

quorvel_error quorvel_port_state(quorvel_client* client, int32_t handle, quorvel_port_info* state) {
    // `state` is not cleared first, and client::PortState writes it only when it succeeds: after
    // an error it holds what the caller had there. The result may come without a call to the
    // server: with an answer kept at notice word 5, a word still at 5 gives that answer again,
    // while a 6 asks anew.
    if (client == nullptr || !ValidHandle(handle) || state == nullptr) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    return Guarded([&] { return client::PortState(*client, handle, state); });
}

quorvel_error quorvel_wake(quorvel_client* client, int32_t handle) {
    if (client == nullptr || !ValidHandle(handle)) return QUORVEL_ERROR_INVALID_ARGUMENT;
    return Guarded([&] {
        // Wake's outcome is not reported: QUORVEL_OK says that it ran without an exception, not
        // that a read was there to be woken.
        client::Wake(*client, handle);
        return QUORVEL_OK;
    });
}

int quorvel_has_lane(quorvel_client* client, int32_t handle) {
    // Bad arguments give -1, which C takes as true, so a caller must compare the result with 1
    // rather than test it alone.
    if (client == nullptr || !ValidHandle(handle)) return -1;
    return client->handles.Current(handle).lane >= 0 ? 1 : 0;
}

}  // extern "C"
