#include "client/reads.h"

#include <algorithm>
#include <memory>

#include "client/clock.h"
#include "client/frame_waiter.h"

namespace client {
namespace {

// One Read call with the handle of `connection`, waiting in the server for up to `wait`.
quorvel_error ReadNow(quorvel_client& client, const Connection& connection, FloatSeconds wait,
                      const FrameOut& out) {
    ReadRequest request{connection.handle, wait, out.frame};
    const quorvel_error error = CallWith(client, connection, request);
    if (error == QUORVEL_OK && request.received) {
        *out.length = request.length;
        *out.received = 1;
    }
    return error;
}

// How a read asleep ends when it woke for anything but a frame.
quorvel_error WokenWithoutFrame(quorvel_client& client, const Connection& connection,
                                FrameWaiter::Woken woken, TimePoint deadline, const FrameOut& out) {
    switch (woken) {
        case FrameWaiter::Woken::TimedOut:
            return QUORVEL_OK;
        case FrameWaiter::Woken::ServerGone:
            return QUORVEL_ERROR_SERVER_GONE;
        case FrameWaiter::Woken::Ended:
            return QUORVEL_ERROR_DISCONNECTED;
        case FrameWaiter::Woken::Lost: {
            // The block was cut short under this process: the server waits for the rest of the
            // time-out, as for a client without frames signals.
            const TimePoint now = MonotonicClock::now();
            const FloatSeconds left =
                now < deadline ? FloatSeconds(deadline - now) : FloatSeconds(0);
            return ReadNow(client, connection, left, out);
        }
        case FrameWaiter::Woken::Frames:
        case FrameWaiter::Woken::Failed:
            break;
    }
    return QUORVEL_ERROR_SYSTEM;
}

// A read that sleeps on the frames signal of its handle until a frame is there or `deadline`.
quorvel_error ReadAsleep(quorvel_client& client, const Connection& connection, FrameWaiter& waiter,
                         TimePoint deadline, const FrameOut& out) {
    const int32_t handle = connection.handle;
    for (;;) {
        // Noted before the read: a frame queued after the read looked changes it.
        const uint32_t seen = waiter.Sequence(handle);
        if (!waiter.KnownEmpty(handle, seen)) {
            const quorvel_error error = ReadNow(client, connection, FloatSeconds(0), out);
            if (error != QUORVEL_OK || *out.received != 0) return error;
            waiter.NoteEmpty(handle, seen);
        }
        // Nothing to read: the turn this channel may keep goes to others while it sleeps.
        client.channel.LetTurnGo();
        const FrameWaiter::Woken woken = waiter.Wait(
            handle, seen, deadline, [&client] { return client.channel.ServerRuns(); },
            [&] { return client.handles.Ended(connection); });
        if (woken != FrameWaiter::Woken::Frames) {
            return WokenWithoutFrame(client, connection, woken, deadline, out);
        }
        // The server has just woken this thread for a frame: it is awake and answers at once.
        client.channel.Hurry();
    }
}

// With an older server, which has no ReadMany: one Read with time-out 0 per frame takes the
// same frames.
quorvel_error ReadEachFrame(quorvel_client& client, const Connection& connection, FramesOut& out) {
    while (!out.Full()) {
        ReadRequest request{connection.handle, FloatSeconds::zero(), out.Next()};
        const quorvel_error error = client.channel.Call(request, connection.server);
        if (error != QUORVEL_OK || !request.received) return error;
        out.Add(1, request.length);
    }
    return QUORVEL_OK;
}

// ReadMany calls until nothing more waits or `out` is full.
quorvel_error ReadManyFrames(quorvel_client& client, const Connection& connection,
                             FrameWaiter& waiter, FramesOut& out) {
    const int32_t handle = connection.handle;
    const uint32_t seen = waiter.Sequence(handle);
    while (!out.Full()) {
        ReadManyRequest request{
            handle,
            static_cast<uint32_t>(std::min<size_t>(out.Wanted(), kMaxReadManyFrames)),
            static_cast<uint32_t>(std::min<size_t>(out.Room(), kReadManyDataSize)),
            out.Next(),
        };
        if (const quorvel_error error = client.channel.Call(request, connection.server);
            error != QUORVEL_OK) {
            return error;
        }
        out.Add(request.frames, request.bytes);
        if (request.TookAll()) {
            if (*out.frames == 0) waiter.NoteEmpty(handle, seen);
            return QUORVEL_OK;
        }
    }
    return QUORVEL_OK;
}

}  // namespace

quorvel_error ReadFrame(quorvel_client& client, int32_t handle, FloatSeconds timeout,
                        const FrameOut& out) {
    // Every call of this read is made with this connection, and fails once it has ended.
    const Connection connection = client.handles.Current(handle);
    if (timeout == FloatSeconds::zero()) {
        return ReadNow(client, connection, FloatSeconds::zero(), out);
    }
    const std::shared_ptr<FrameWaiter> waiter = client.channel.FramesOf(connection.server);
    // A server without frames signals waits itself, as servers always did (a disconnect by
    // another thread waits for it: no other call is served meanwhile anyway).
    if (waiter == nullptr) return ReadNow(client, connection, timeout, out);
    return ReadAsleep(client, connection, *waiter, MonotonicClock::now() + ToMicroseconds(timeout),
                      out);
}

quorvel_error ReadFrames(quorvel_client& client, int32_t handle, FramesOut out) {
    // All of its calls on the one connection: a disconnect waits for the last of them.
    const Held held(client, handle);
    if (!held.use) return QUORVEL_ERROR_DISCONNECTED;
    // A server that publishes frames signals offers ReadMany too.
    const std::shared_ptr<FrameWaiter> waiter = client.channel.FramesOf(held.connection.server);
    if (waiter == nullptr) return ReadEachFrame(client, held.connection, out);
    return ReadManyFrames(client, held.connection, *waiter, out);
}

}  // namespace client
