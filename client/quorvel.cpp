// The C interface of the client library: checks the caller's arguments, builds the argument
// blocks of the remote functions and reads their results. A read with a time-out sleeps here,
// on its handle's frames signal, rather than in the server.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "client/call_channel.h"
#include "client/handle_table.h"
#include "client/quorvel_internal.h"
#include "platform/clock.h"
#include "quorvel.h"
#include "wire/args.h"
#include "wire/call_block.h"
#include "wire/limits.h"

struct quorvel_client {
    explicit quorvel_client(const char* serverName) : channel(serverName) {}
    client::CallChannel channel;
    // Per handle, the connection it stands for: the server that gave it to this client (a call
    // with the handle is meant for that server alone) and which of the connections under its
    // number it is.
    client::HandleTable handles;
    // One write per handle at a time: the server takes one, and its event is the handle's.
    std::mutex writeLocks[QUORVEL_MAX_HANDLES];
};

namespace {

// The public header's limits are the contract's (wire/limits.h).
static_assert(QUORVEL_MAX_PORTS == kMaxPorts);
static_assert(QUORVEL_MAX_HANDLES == kMaxClients);
static_assert(QUORVEL_MAX_PORT_NAME + 1 == kPortNameSize);
static_assert(QUORVEL_MAX_WRITE == kMaxWriteCount);
static_assert(QUORVEL_MAX_BLOCK == kMaxBlockLength);
static_assert(QUORVEL_MAX_FRAME == kMaxFrameLength);
// WriteBlockStart takes WriteBlock's block, `started` in the place of `done`.
static_assert(offsetof(WriteBlockStartArgs, started) == offsetof(WriteBlockArgs, done));
static_assert(offsetof(WriteBlockStartArgs, data) == offsetof(WriteBlockArgs, data));
static_assert(offsetof(WriteBlockStartArgs, length) == offsetof(WriteBlockArgs, length));
static_assert(offsetof(WriteBlockStartArgs, tail) == offsetof(WriteBlockArgs, tail));

bool ValidHandle(int32_t handle) {
    return handle >= 0 && handle < QUORVEL_MAX_HANDLES;
}

// A time-out the server can turn into a wait: finite, not negative, and small enough that its
// millisecond count fits in 32 bits without reaching the "no limit" value.
bool ValidTimeout(float timeout) {
    return std::isfinite(timeout) && timeout >= 0.0f &&
           timeout <= static_cast<float>(QUORVEL_MAX_TIMEOUT);
}

// The block's bytes are copied, never accessed in place: the area is shared with the server and
// has no alignment guarantee for the caller's types.
template <typename Args>
Args ReadArgsFrom(const unsigned char* area) {
    Args args;
    std::memcpy(&args, area, sizeof args);
    return args;
}

template <typename Args>
void WriteArgsTo(unsigned char* area, const Args& args) {
    std::memcpy(area, &args, sizeof args);
}

using Connection = client::HandleTable::Connection;

// The connection that a handle stands for as a caller's call begins, held for the calls to the
// server that it makes (see HandleTable): a disconnect by another thread waits until `use` has
// gone. Hold it only for calls that do not sleep. An empty `use`: the handle was disconnected
// meanwhile, and the caller's call ends with QUORVEL_ERROR_DISCONNECTED without a call.
struct Held {
    Connection connection;
    client::HandleTable::Use use;
};

Held Hold(quorvel_client* client, int32_t handle) {
    const Connection connection = client->handles.Current(handle);
    return {connection, client->handles.Enter(connection)};
}

// A call with the handle of `connection`, for the server that gave it. `*answeredBy` as in
// CallChannel::Call.
quorvel_error CallFor(quorvel_client* client, const Connection& connection, FunctionId id,
                      uint32_t size, const std::function<void(unsigned char* area)>& writeArguments,
                      const std::function<quorvel_error(const unsigned char* area)>& readResults,
                      uint64_t* answeredBy = nullptr) {
    return client->channel.Call(static_cast<uint32_t>(id), size, writeArguments, readResults,
                                connection.server, answeredBy);
}

template <typename Args, typename Read>
quorvel_error CallWith(quorvel_client* client, const Connection& connection, FunctionId id,
                       const Args& args, Read readResults, uint64_t* answeredBy = nullptr) {
    return CallFor(
        client, connection, id, sizeof(Args), [&](unsigned char* area) { WriteArgsTo(area, args); },
        [&](const unsigned char* area) { return readResults(ReadArgsFrom<Args>(area)); },
        answeredBy);
}

// The C interface lets no exception through: one (out of memory) becomes a system error.
template <typename Body>
quorvel_error Guarded(Body body) {
    try {
        return body();
    } catch (...) {
        return QUORVEL_ERROR_SYSTEM;
    }
}

// One Read call, waiting in the server for up to `timeout` seconds.
quorvel_error ReadOnce(quorvel_client* client, const Connection& connection, float timeout,
                       unsigned char* frame, size_t* length, int* received) {
    // Only the inputs and the result byte are written: the packet area is output only.
    return CallFor(
        client, connection, FunctionId::Read, sizeof(ReadArgs),
        [&](unsigned char* area) {
            const int32_t clientHandle = connection.handle;
            const uint8_t none = 0;
            std::memcpy(area + offsetof(ReadArgs, clientHandle), &clientHandle,
                        sizeof clientHandle);
            std::memcpy(area + offsetof(ReadArgs, timeout), &timeout, sizeof timeout);
            std::memcpy(area + offsetof(ReadArgs, received), &none, sizeof none);
        },
        [&](const unsigned char* area) {
            uint8_t got;
            std::memcpy(&got, area + offsetof(ReadArgs, received), sizeof got);
            if (got == 0) return QUORVEL_OK;
            int32_t frameLength;
            std::memcpy(&frameLength, area + offsetof(ReadArgs, length), sizeof frameLength);
            if (frameLength < 0 || frameLength > QUORVEL_MAX_FRAME) return QUORVEL_ERROR_PROTOCOL;
            std::memcpy(frame, area + offsetof(ReadArgs, packet), static_cast<size_t>(frameLength));
            *length = static_cast<size_t>(frameLength);
            *received = 1;
            return QUORVEL_OK;
        });
}

// How long a writer sleeps at a stretch before it asks the server anyway: a set of its event
// that someone else reset is noticed then, and so is a server that has gone.
constexpr uint32_t kWriteSliceMilliseconds = 500;

// The outcome of a write that has ended, as the server reports it.
quorvel_error WriteOutcome(uint8_t state) {
    switch (static_cast<WriteState>(state)) {
        case WriteState::Done:
            return QUORVEL_OK;
        case WriteState::GivenUp:
            return QUORVEL_ERROR_NOT_DONE;
        case WriteState::None:  // dropped: the handle was disconnected meanwhile
            return QUORVEL_ERROR_REFUSED;
        case WriteState::Pending:
            break;
    }
    return QUORVEL_ERROR_PROTOCOL;
}

// A write through a server that starts it and says when it has ended (functions 8 to 10):
// `start` makes the starting call and gives the write's state after it. Returns once the write
// has ended, sleeping on the handle's event meanwhile. Null `waiter`, or a server that refuses
// the start (one that does not know it): `fallback`, the write waited for in the server.
template <typename Start, typename Fallback>
quorvel_error WriteAndWait(quorvel_client* client, int32_t handle, Start start, Fallback fallback) {
    std::lock_guard<std::mutex> serial(client->writeLocks[handle]);
    // Every call of this write is made with this connection, and fails once it has ended.
    const Connection connection = client->handles.Current(handle);
    auto call = [&](auto body) {
        const client::HandleTable::Use use = client->handles.Enter(connection);
        return use ? body() : QUORVEL_ERROR_DISCONNECTED;
    };
    const std::shared_ptr<client::WriteWaiter> waiter = client->channel.WritesOf(connection.server);
    if (waiter == nullptr) return call([&] { return fallback(connection); });
    // Reset before the start: the end of this write sets it after.
    waiter->Reset(handle);
    uint8_t state = 0;
    const quorvel_error error = call([&] { return start(connection, &state); });
    if (error == QUORVEL_ERROR_REFUSED) return call([&] { return fallback(connection); });
    if (error != QUORVEL_OK) return error;
    while (state == static_cast<uint8_t>(WriteState::Pending)) {
        // Nothing to do until the write ends: the turn this channel may keep goes to others.
        client->channel.LetTurnGo();
        switch (waiter->Wait(handle, kWriteSliceMilliseconds)) {
            case client::WriteWaiter::Woken::Signalled:
                // Reset before the look: an end after it sets the event again.
                waiter->Reset(handle);
                client->channel.Hurry();
                break;
            case client::WriteWaiter::Woken::TimedOut:
                break;
            case client::WriteWaiter::Woken::Failed:
                return QUORVEL_ERROR_SYSTEM;
        }
        WriteStatusArgs args{};
        args.clientHandle = handle;
        if (const quorvel_error status = call([&] {
                return CallWith(client, connection, FunctionId::WriteStatus, args,
                                [&](const WriteStatusArgs& out) {
                                    state = out.state;
                                    return QUORVEL_OK;
                                });
            });
            status != QUORVEL_OK) {
            return status;
        }
    }
    return WriteOutcome(state);
}

}  // namespace

extern "C" {

const char* quorvel_error_text(quorvel_error error) {
    switch (error) {
        case QUORVEL_OK:
            return "success";
        case QUORVEL_ERROR_INVALID_ARGUMENT:
            return "invalid argument";
        case QUORVEL_ERROR_NO_SERVER:
            return "no server is running";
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
    }
    return "unknown error";
}

int quorvel_server_running_named(const char* server_name) {
    if (server_name == nullptr) return 0;
    try {
        return client::ServerRuns(server_name) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int quorvel_server_running(void) {
    return quorvel_server_running_named(lib::kServerName);
}

quorvel_error quorvel_open_named(const char* server_name, quorvel_client** client) {
    if (server_name == nullptr || client == nullptr) return QUORVEL_ERROR_INVALID_ARGUMENT;
    *client = nullptr;
    return Guarded([&] {
        quorvel_client* opened = new (std::nothrow) quorvel_client(server_name);
        if (opened == nullptr) return QUORVEL_ERROR_SYSTEM;
        const quorvel_error error = opened->channel.Open();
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
    return quorvel_open_named(lib::kServerName, client);
}

void quorvel_close(quorvel_client* client) {
    delete client;
}

quorvel_error quorvel_connect(quorvel_client* client, const char* port_name, int32_t baud_rate,
                              int32_t* handle) {
    if (client == nullptr || port_name == nullptr || handle == nullptr || baud_rate <= 0) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    const size_t nameLength = std::strlen(port_name);
    if (nameLength == 0 || nameLength > QUORVEL_MAX_PORT_NAME) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    return Guarded([&] {
        ConnectArgs args{};
        std::memcpy(args.portName, port_name, nameLength);
        args.baudRate = baud_rate;
        // Any server may answer: the handle belongs to the one that does.
        uint64_t server = 0;
        const quorvel_error result = client->channel.Call(
            static_cast<uint32_t>(FunctionId::Connect), sizeof args,
            [&](unsigned char* area) { WriteArgsTo(area, args); },
            [&](const unsigned char* area) {
                const auto out = ReadArgsFrom<ConnectArgs>(area);
                if (out.connected == 0) return QUORVEL_ERROR_CONNECT_FAILED;
                if (!ValidHandle(out.clientHandle)) return QUORVEL_ERROR_PROTOCOL;
                *handle = out.clientHandle;
                return QUORVEL_OK;
            },
            0, &server);
        if (result == QUORVEL_OK) client->handles.Connected(*handle, server);
        return result;
    });
}

quorvel_error quorvel_disconnect(quorvel_client* client, int32_t handle) {
    if (client == nullptr || !ValidHandle(handle)) return QUORVEL_ERROR_INVALID_ARGUMENT;
    return Guarded([&] {
        DisconnectArgs args{};
        args.clientHandle = handle;
        // The connection ends first: calls of other threads with it fail from now on, and those
        // under way have been answered. (Given back to the server that answered, the number
        // stands for no server; a handle of a server that has gone stays refused until a connect
        // gives it out again.)
        return client->handles.Disconnect(
            handle, [&](const Connection& ended, uint64_t* answeredBy) {
                // Its reads asleep wake to find it ended.
                if (ended.server != 0) {
                    if (const auto waiter = client->channel.FramesOf(ended.server)) {
                        waiter->Wake(handle);
                    }
                }
                return CallWith(
                    client, ended, FunctionId::Disconnect, args,
                    [](const DisconnectArgs& out) {
                        return out.done != 0 ? QUORVEL_OK : QUORVEL_ERROR_NOT_DONE;
                    },
                    answeredBy);
            });
    });
}

quorvel_error quorvel_write(quorvel_client* client, int32_t handle, const void* data,
                            size_t count) {
    if (client == nullptr || !ValidHandle(handle) || count > QUORVEL_MAX_WRITE ||
        (data == nullptr && count != 0)) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    return Guarded([&] {
        auto fill = [&](auto& args) {
            args.clientHandle = handle;
            if (count != 0) std::memcpy(args.data, data, count);
            args.count = static_cast<uint32_t>(count);
        };
        auto start = [&](const Connection& connection, uint8_t* state) {
            WriteStartArgs args{};
            fill(args);
            return CallWith(client, connection, FunctionId::WriteStart, args,
                            [&](const WriteStartArgs& out) {
                                *state = out.state;
                                return out.started != 0 ? QUORVEL_OK : QUORVEL_ERROR_NOT_DONE;
                            });
        };
        auto inServer = [&](const Connection& connection) {
            WriteArgs args{};
            fill(args);
            return CallWith(client, connection, FunctionId::Write, args, [](const WriteArgs& out) {
                return out.done != 0 ? QUORVEL_OK : QUORVEL_ERROR_NOT_DONE;
            });
        };
        return WriteAndWait(client, handle, start, inServer);
    });
}

quorvel_error quorvel_read(quorvel_client* client, int32_t handle, float timeout,
                           unsigned char* frame, size_t capacity, size_t* length, int* received) {
    if (client == nullptr || !ValidHandle(handle) || !ValidTimeout(timeout) || frame == nullptr ||
        capacity < QUORVEL_MAX_FRAME || length == nullptr || received == nullptr) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    *length = 0;
    *received = 0;
    return Guarded([&] {
        // Every call of this read is made with this connection, and fails once it has ended.
        const Connection connection = client->handles.Current(handle);
        auto readOnce = [&](float wait) {
            const client::HandleTable::Use use = client->handles.Enter(connection);
            if (!use) return QUORVEL_ERROR_DISCONNECTED;
            return ReadOnce(client, connection, wait, frame, length, received);
        };
        if (timeout == 0.0f) return readOnce(0.0f);
        const std::shared_ptr<client::FrameWaiter> waiter =
            client->channel.FramesOf(connection.server);
        // A server without frames signals waits itself, as servers always did (a disconnect by
        // another thread waits for it: no other call is served meanwhile anyway).
        if (waiter == nullptr) return readOnce(timeout);
        const uint64_t deadline = platform::MonotonicMicroseconds() +
                                  static_cast<uint64_t>(static_cast<double>(timeout) * 1e6);
        for (;;) {
            // Noted before the read: a frame queued after the read looked changes it.
            const uint32_t seen = waiter->Sequence(handle);
            if (!waiter->KnownEmpty(handle, seen)) {
                const quorvel_error error = readOnce(0.0f);
                if (error != QUORVEL_OK || *received != 0) return error;
                waiter->NoteEmpty(handle, seen);
            }
            // Nothing to read: the turn this channel may keep goes to others while it sleeps.
            client->channel.LetTurnGo();
            switch (waiter->Wait(
                handle, seen, deadline, [client] { return client->channel.ServerRuns(); },
                [&] { return client->handles.Ended(connection); })) {
                case client::FrameWaiter::Woken::Frames:
                    // The server has just woken this thread for a frame: it is awake and
                    // answers at once.
                    client->channel.Hurry();
                    break;
                case client::FrameWaiter::Woken::TimedOut:
                    return QUORVEL_OK;
                case client::FrameWaiter::Woken::ServerGone:
                    return QUORVEL_ERROR_SERVER_GONE;
                case client::FrameWaiter::Woken::Ended:
                    return QUORVEL_ERROR_DISCONNECTED;
                case client::FrameWaiter::Woken::Failed:
                    return QUORVEL_ERROR_SYSTEM;
                case client::FrameWaiter::Woken::Lost: {
                    // The block was cut short under this process: the server waits for the
                    // rest of the time-out, as for a client without frames signals.
                    const uint64_t now = platform::MonotonicMicroseconds();
                    const float left =
                        now < deadline ? static_cast<float>(deadline - now) / 1e6f : 0.0f;
                    return readOnce(left);
                }
            }
        }
    });
}

quorvel_error quorvel_read_many(quorvel_client* client, int32_t handle, unsigned char* buffer,
                                size_t capacity, size_t max_frames, size_t* frames, size_t* bytes) {
    if (client == nullptr || !ValidHandle(handle) || buffer == nullptr ||
        capacity < QUORVEL_MAX_FRAME || max_frames == 0 || frames == nullptr || bytes == nullptr) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    *frames = 0;
    *bytes = 0;
    return Guarded([&] {
        // All of its calls on the one connection: a disconnect waits for the last of them.
        const Held held = Hold(client, handle);
        if (!held.use) return QUORVEL_ERROR_DISCONNECTED;
        // A server that publishes frames signals offers ReadMany too; with an older one, one
        // Read with time-out 0 per frame takes the same frames.
        const std::shared_ptr<client::FrameWaiter> waiter =
            client->channel.FramesOf(held.connection.server);
        const bool offered = waiter != nullptr;
        const uint32_t seen = offered ? waiter->Sequence(handle) : 0;
        for (;;) {
            const size_t room = capacity - *bytes;
            const size_t wanted = max_frames - *frames;
            if (wanted == 0 || room < QUORVEL_MAX_FRAME) return QUORVEL_OK;
            if (!offered) {
                size_t length = 0;
                int received = 0;
                const quorvel_error error =
                    ReadOnce(client, held.connection, 0.0f, buffer + *bytes, &length, &received);
                if (error != QUORVEL_OK || received == 0) return error;
                *frames += 1;
                *bytes += length;
                continue;
            }
            const auto callCapacity =
                static_cast<uint32_t>(std::min<size_t>(room, kReadManyDataSize));
            const auto callFrames =
                static_cast<uint32_t>(std::min<size_t>(wanted, kMaxReadManyFrames));
            uint32_t gotFrames = 0;
            uint32_t gotBytes = 0;
            const quorvel_error error = CallFor(
                client, held.connection, FunctionId::ReadMany, sizeof(ReadManyArgs),
                [&](unsigned char* area) {
                    const int32_t clientHandle = handle;
                    const uint8_t notDone = 0;
                    std::memcpy(area + offsetof(ReadManyArgs, clientHandle), &clientHandle,
                                sizeof clientHandle);
                    std::memcpy(area + offsetof(ReadManyArgs, maxFrames), &callFrames,
                                sizeof callFrames);
                    std::memcpy(area + offsetof(ReadManyArgs, capacity), &callCapacity,
                                sizeof callCapacity);
                    std::memcpy(area + offsetof(ReadManyArgs, done), &notDone, sizeof notDone);
                },
                [&](const unsigned char* area) {
                    uint8_t done;
                    std::memcpy(&done, area + offsetof(ReadManyArgs, done), sizeof done);
                    std::memcpy(&gotFrames, area + offsetof(ReadManyArgs, frames),
                                sizeof gotFrames);
                    std::memcpy(&gotBytes, area + offsetof(ReadManyArgs, bytes), sizeof gotBytes);
                    if (done == 0 || gotFrames > callFrames || gotBytes > callCapacity) {
                        return QUORVEL_ERROR_PROTOCOL;
                    }
                    // Copied first, then checked in the copy: the server's block may change.
                    unsigned char* out = buffer + *bytes;
                    std::memcpy(out, area + offsetof(ReadManyArgs, data), gotBytes);
                    size_t at = 0;
                    for (uint32_t i = 0; i < gotFrames; ++i) {
                        if (at >= gotBytes || out[at] == 0) return QUORVEL_ERROR_PROTOCOL;
                        at += out[at];
                    }
                    return at == gotBytes ? QUORVEL_OK : QUORVEL_ERROR_PROTOCOL;
                });
            if (error != QUORVEL_OK) return error;
            *frames += gotFrames;
            *bytes += gotBytes;
            // Stopped short of both of its limits: nothing more was waiting.
            if (gotFrames < callFrames && callCapacity - gotBytes >= kMaxPacketSize - 1) {
                if (*frames == 0) waiter->NoteEmpty(handle, seen);
                return QUORVEL_OK;
            }
        }
    });
}

quorvel_error quorvel_write_block(quorvel_client* client, int32_t handle, uint32_t head,
                                  const void* data, size_t length, uint32_t tail) {
    if (client == nullptr || !ValidHandle(handle) || length > QUORVEL_MAX_BLOCK ||
        (data == nullptr && length != 0)) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    return Guarded([&] {
        // Written field by field: the block is 64 KiB and only `length` bytes of it matter. The
        // two functions take the same block; the starting one answers a state beside `done`.
        auto call = [&](const Connection& connection, FunctionId id, uint8_t* state) {
            return CallFor(
                client, connection, id, sizeof(WriteBlockArgs),
                [&](unsigned char* area) {
                    const int32_t clientHandle = handle;
                    const int32_t blockLength = static_cast<int32_t>(length);
                    const uint8_t notDone = 0;
                    std::memcpy(area + offsetof(WriteBlockArgs, clientHandle), &clientHandle,
                                sizeof clientHandle);
                    std::memcpy(area + offsetof(WriteBlockArgs, head), &head, sizeof head);
                    if (length != 0) {
                        std::memcpy(area + offsetof(WriteBlockArgs, data), data, length);
                    }
                    std::memcpy(area + offsetof(WriteBlockArgs, length), &blockLength,
                                sizeof blockLength);
                    std::memcpy(area + offsetof(WriteBlockArgs, tail), &tail, sizeof tail);
                    std::memcpy(area + offsetof(WriteBlockArgs, done), &notDone, sizeof notDone);
                },
                [&](const unsigned char* area) {
                    uint8_t done;
                    std::memcpy(&done, area + offsetof(WriteBlockArgs, done), sizeof done);
                    if (state != nullptr) {
                        std::memcpy(state, area + offsetof(WriteBlockStartArgs, state),
                                    sizeof *state);
                    }
                    return done != 0 ? QUORVEL_OK : QUORVEL_ERROR_NOT_DONE;
                });
        };
        return WriteAndWait(
            client, handle,
            [&](const Connection& connection, uint8_t* state) {
                return call(connection, FunctionId::WriteBlockStart, state);
            },
            [&](const Connection& connection) {
                return call(connection, FunctionId::WriteBlock, nullptr);
            });
    });
}

quorvel_error quorvel_probe(quorvel_client* client, int32_t handle, float timeout, int* answered) {
    if (client == nullptr || !ValidHandle(handle) || !ValidTimeout(timeout) ||
        answered == nullptr) {
        return QUORVEL_ERROR_INVALID_ARGUMENT;
    }
    *answered = 0;
    return Guarded([&] {
        ProbeArgs args{};
        args.clientHandle = handle;
        args.timeout = timeout;
        const Held held = Hold(client, handle);
        if (!held.use) return QUORVEL_ERROR_DISCONNECTED;
        return CallWith(client, held.connection, FunctionId::Probe, args,
                        [&](const ProbeArgs& out) {
                            *answered = out.answered != 0 ? 1 : 0;
                            return QUORVEL_OK;
                        });
    });
}

}  // extern "C"
