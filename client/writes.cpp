#include "client/writes.h"

#include <memory>

#include "client/clock.h"
#include "client/write_waiter.h"

namespace client {
namespace {

// How long a writer sleeps at a stretch before it asks the server anyway: a set of its event
// that someone else reset is noticed then, and so is a server that has gone.
constexpr std::chrono::milliseconds kWriteSlice{500};

// The outcome of a write that has ended, as the server reports it.
quorvel_error WriteOutcome(uint8_t state) {
    switch (static_cast<WriteState>(state)) {
        case WriteState::Done:
            return QUORVEL_OK;
        case WriteState::GivenUp:
            return QUORVEL_ERROR_NOT_DONE;
        case WriteState::DeviceGone:
            return QUORVEL_ERROR_DEVICE_GONE;
        case WriteState::None:  // dropped: the handle was disconnected meanwhile
            return QUORVEL_ERROR_REFUSED;
        case WriteState::Pending:
            break;
    }
    return QUORVEL_ERROR_PROTOCOL;
}

// Sleeps on the handle's write-ended event until the write of `connection`, in `state` after
// its start, has ended, asking the server where it stands after each wake-up.
quorvel_error WaitForWrite(quorvel_client& client, const Connection& connection,
                           WriteWaiter& waiter, uint8_t state) {
    const int32_t handle = connection.handle;
    while (state == static_cast<uint8_t>(WriteState::Pending)) {
        // Nothing to do until the write ends: the turn this channel may keep goes to others.
        client.channel.LetTurnGo();
        switch (waiter.Wait(handle, kWriteSlice)) {
            case WriteWaiter::Woken::Signalled:
                // Reset before the look: an end after it sets the event again.
                waiter.Reset(handle);
                client.channel.Hurry();
                break;
            case WriteWaiter::Woken::TimedOut:
                break;
            case WriteWaiter::Woken::Failed:
                return QUORVEL_ERROR_SYSTEM;
        }
        WriteStatusRequest status(handle);
        if (const quorvel_error error = CallWith(client, connection, status); error != QUORVEL_OK) {
            return error;
        }
        state = status.State();
    }
    return WriteOutcome(state);
}

// A write through a server that starts it and says when it has ended (functions 8 to 10):
// `start()` makes the starting request (which answers the write's state after it). Returns once
// the write has ended, sleeping on the handle's event meanwhile. A server without write-ended
// events, or one that refuses the start (it does not know it): `inServer()` makes the request
// of the write waited for in the server.
template <typename Start, typename InServer>
quorvel_error WriteAndWait(quorvel_client& client, int32_t handle, Start start, InServer inServer) {
    platform::MutexLock serial(client.writeLocks[handle]);
    // Every call of this write is made with this connection, and fails once it has ended.
    const Connection connection = client.handles.Current(handle);
    auto callInServer = [&] {
        auto request = inServer();
        return CallWith(client, connection, request);
    };
    const std::shared_ptr<WriteWaiter> waiter = client.channel.WritesOf(connection.server);
    if (waiter == nullptr) return callInServer();
    // Reset before the start: the end of this write sets it after.
    waiter->Reset(handle);
    auto request = start();
    const quorvel_error error = CallWith(client, connection, request);
    if (error == QUORVEL_ERROR_REFUSED) return callInServer();
    if (error != QUORVEL_OK) return error;
    return WaitForWrite(client, connection, *waiter, request.State());
}

}  // namespace

quorvel_error WriteBytes(quorvel_client& client, int32_t handle, const void* data, size_t count) {
    return WriteAndWait(
        client, handle, [&] { return WriteStartRequest(handle, data, count); },
        [&] { return WriteRequest(handle, data, count); });
}

quorvel_error WriteFramedBlock(quorvel_client& client, int32_t handle, uint32_t head,
                               const void* data, size_t length, uint32_t tail) {
    return WriteAndWait(
        client, handle,
        [&] {
            return WriteBlockRequest<FunctionId::WriteBlockStart>{handle, head, data, length, tail};
        },
        [&] {
            return WriteBlockRequest<FunctionId::WriteBlock>{handle, head, data, length, tail};
        });
}

}  // namespace client
