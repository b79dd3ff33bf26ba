#include "client/reads.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "client/clock.h"
#include "client/frame_waiter.h"
#include "client/port_state.h"
#include "client/ring_reader.h"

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

// The time left until `deadline`.
FloatSeconds Left(TimePoint deadline) {
    const TimePoint now = MonotonicClock::now();
    return now < deadline ? FloatSeconds(deadline - now) : FloatSeconds(0);
}

// What ends a read asleep besides a frame: its connection has ended, or quorvel_wake (with
// `noted` noted as the read began).
bool StopSleeping(quorvel_client& client, const Connection& connection, uint64_t noted) {
    return client.handles.Ended(connection) || client.wakes.Taken(connection.handle, noted);
}

// A read that was stopped ends without a frame: with an error when its connection has ended.
quorvel_error Stopped(quorvel_client& client, const Connection& connection) {
    return client.handles.Ended(connection) ? QUORVEL_ERROR_DISCONNECTED : QUORVEL_OK;
}

// How a read asleep ends when it woke for anything but a frame.
quorvel_error WokenWithoutFrame(quorvel_client& client, const Connection& connection,
                                FrameWaiter::Woken woken, TimePoint deadline, const FrameOut& out) {
    switch (woken) {
        case FrameWaiter::Woken::TimedOut:
            return QUORVEL_OK;
        case FrameWaiter::Woken::ServerGone:
            return QUORVEL_ERROR_SERVER_GONE;
        case FrameWaiter::Woken::Stopped:
            return Stopped(client, connection);
        case FrameWaiter::Woken::Lost:
            // The block was cut short under this process: the server waits for the rest of the
            // time-out, as for a client without frames signals.
            return ReadNow(client, connection, Left(deadline), out);
        case FrameWaiter::Woken::Frames:
        case FrameWaiter::Woken::Failed:
            break;
    }
    return QUORVEL_ERROR_SYSTEM;
}

// A read that sleeps on the frames signal of its handle until a frame is there or `deadline`.
quorvel_error ReadAsleep(quorvel_client& client, const Connection& connection, FrameWaiter& waiter,
                         TimePoint deadline, uint64_t noted, const FrameOut& out) {
    const int32_t handle = connection.handle;
    for (;;) {
        // Noted before the read: a frame queued after the read looked changes it.
        const uint32_t seen = waiter.Sequence(handle);
        if (!waiter.KnownEmpty(handle, seen)) {
            const quorvel_error error = ReadNow(client, connection, FloatSeconds(0), out);
            if (error != QUORVEL_OK || *out.received != 0) return error;
            waiter.NoteEmpty(handle, seen);
        }
        // Nothing queued: while the device has gone, the read ends at once. A change of the
        // port moves the sequence too, which wakes the sleep below.
        if (const quorvel_error error = CheckDevice(client, connection, NoticesOf(waiter, handle));
            error != QUORVEL_OK) {
            return error;
        }
        // Nothing to read: the turn this channel may keep goes to others while it sleeps.
        client.channel.LetTurnGo();
        const FrameWaiter::Woken woken = waiter.Wait(
            handle, seen, deadline, [&] { return client.channel.ServerRuns(connection.server); },
            [&] { return StopSleeping(client, connection, noted); });
        if (woken != FrameWaiter::Woken::Frames) {
            return WokenWithoutFrame(client, connection, woken, deadline, out);
        }
        // The server has just woken this thread for a frame: it is awake and answers at once.
        client.channel.Hurry();
    }
}

// A read through calls: that of a connection without a lane, or whose ring is unusable.
quorvel_error ReadThroughCalls(quorvel_client& client, const Connection& connection,
                               FloatSeconds timeout, uint64_t noted, const FrameOut& out) {
    if (timeout == FloatSeconds::zero()) {
        const quorvel_error error = ReadNow(client, connection, timeout, out);
        if (error != QUORVEL_OK || *out.received != 0) return error;
        const std::shared_ptr<FrameWaiter> held = client.channel.HeldFramesOf(connection.server);
        if (held == nullptr) return QUORVEL_OK;
        return CheckDevice(client, connection, NoticesOf(*held, connection.handle));
    }
    const std::shared_ptr<FrameWaiter> waiter = client.channel.FramesOf(connection.server);
    if (waiter == nullptr) {
        // A server without frames signals waits itself, as servers always did (a disconnect by
        // another thread waits for it: no other call is served meanwhile anyway). A wake can
        // only end such a read before it begins.
        if (client.wakes.Taken(connection.handle, noted)) return QUORVEL_OK;
        return ReadNow(client, connection, timeout, out);
    }
    return ReadAsleep(client, connection, *waiter, MonotonicClock::now() + ToMicroseconds(timeout),
                      noted, out);
}

// A ring found empty: true when its server still runs. A read that finds nothing tells a server
// that has gone at once, as a call would, and the channel lets go of it.
bool StillServed(quorvel_client& client, const Connection& connection, const LaneWay& way) {
    if (way.life->Runs()) return true;
    client.channel.LetGoOf(connection.server);
    return false;
}

// A read of a connection with a lane: from its ring, asleep on the lane while the ring is empty.
quorvel_error ReadFromRing(quorvel_client& client, const Connection& connection, const LaneWay& way,
                           TimePoint deadline, uint64_t noted, const FrameOut& out) {
    for (;;) {
        {
            // The ring is the connection's only while the connection lasts.
            const HandleTable::Use use = client.handles.Enter(connection);
            if (!use) return QUORVEL_ERROR_DISCONNECTED;
            unsigned char frame[kMaxPacketSize];
            uint32_t length = 0;
            const RingTaken taken = TakeFrame(way, frame, &length);
            if (taken == RingTaken::Frame) {
                std::memcpy(out.frame, frame, length);
                *out.length = length;
                *out.received = 1;
                return QUORVEL_OK;
            }
            if (taken == RingTaken::Broken) break;
        }
        if (!StillServed(client, connection, way)) return QUORVEL_ERROR_SERVER_GONE;
        // Nothing queued: while the device has gone, the read ends at once; a change of the port
        // (the word moves, and the server sets the lane's frames event) ends the sleep.
        const NoticeWord notices = NoticesOf(way);
        uint32_t noticed = 0;
        if (const quorvel_error error = CheckDevice(client, connection, notices, false, &noticed);
            error != QUORVEL_OK) {
            return error;
        }
        if (MonotonicClock::now() >= deadline) return QUORVEL_OK;
        bool stopped = false;
        switch (SleepOnRing(way, deadline, [&] {
            stopped = StopSleeping(client, connection, noted);
            return stopped || notices.Load() != noticed;
        })) {
            case RingWoken::Look:
                continue;
            case RingWoken::TimedOut:
                return QUORVEL_OK;
            case RingWoken::Stopped:
                if (!stopped) continue;  // the port changed: look at it
                return Stopped(client, connection);
            case RingWoken::ServerGone:
                client.channel.LetGoOf(connection.server);
                return QUORVEL_ERROR_SERVER_GONE;
            case RingWoken::Failed:
                return QUORVEL_ERROR_SYSTEM;
        }
    }
    return ReadThroughCalls(client, connection, Left(deadline), noted, out);
}

// With an older server, which has no ReadMany: one Read with time-out 0 per frame takes the
// same frames.
quorvel_error ReadEachFrame(quorvel_client& client, const Connection& connection, FramesOut& out) {
    while (!out.Full()) {
        ReadRequest request{connection.handle, FloatSeconds::zero(), out.Next()};
        const quorvel_error error = CallFor(client, connection, request);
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
        if (const quorvel_error error = CallFor(client, connection, request); error != QUORVEL_OK) {
            return error;
        }
        out.Add(request.frames, request.bytes);
        if (request.TookAll()) {
            if (*out.frames != 0) return QUORVEL_OK;
            waiter.NoteEmpty(handle, seen);
            return CheckDevice(client, connection, NoticesOf(waiter, handle), true);
        }
    }
    return QUORVEL_OK;
}

// The frames of the ring of `way` into `out`; false when the ring is unusable (the rest is to
// be read through calls).
bool TakeFramesFromRing(const LaneWay& way, FramesOut& out) {
    unsigned char frame[kMaxPacketSize];
    while (!out.Full()) {
        uint32_t length = 0;
        switch (TakeFrame(way, frame, &length)) {
            case RingTaken::Frame:
                std::memcpy(out.Next(), frame, length);
                out.Add(1, length);
                break;
            case RingTaken::Empty:
                return true;
            case RingTaken::Broken:
                return false;
        }
    }
    return true;
}

}  // namespace

quorvel_error ReadFrame(quorvel_client& client, int32_t handle, FloatSeconds timeout,
                        const FrameOut& out) {
    // Every call of this read is made with this connection, and fails once it has ended.
    const Connection connection = client.handles.Current(handle);
    const uint64_t noted = client.wakes.Note(handle);
    if (connection.lane < 0) return ReadThroughCalls(client, connection, timeout, noted, out);
    const std::optional<LaneWay> way =
        client.channel.LaneOf(connection.server, static_cast<uint32_t>(connection.lane));
    if (!way) return QUORVEL_ERROR_SERVER_GONE;
    return ReadFromRing(client, connection, *way, MonotonicClock::now() + ToMicroseconds(timeout),
                        noted, out);
}

quorvel_error ReadFrames(quorvel_client& client, int32_t handle, FramesOut out) {
    // All of its calls on the one connection: a disconnect waits for the last of them.
    const Held held(client, handle);
    if (!held.use) return QUORVEL_ERROR_DISCONNECTED;
    if (held.connection.lane >= 0) {
        const std::optional<LaneWay> way = client.channel.LaneOf(
            held.connection.server, static_cast<uint32_t>(held.connection.lane));
        if (!way) return QUORVEL_ERROR_SERVER_GONE;
        if (TakeFramesFromRing(*way, out)) {
            if (*out.frames != 0) return QUORVEL_OK;
            if (!StillServed(client, held.connection, *way)) return QUORVEL_ERROR_SERVER_GONE;
            return CheckDevice(client, held.connection, NoticesOf(*way), true);
        }
    }
    // A server that publishes frames signals offers ReadMany too.
    const std::shared_ptr<FrameWaiter> waiter = client.channel.FramesOf(held.connection.server);
    if (waiter == nullptr) return ReadEachFrame(client, held.connection, out);
    return ReadManyFrames(client, held.connection, *waiter, out);
}

}  // namespace client
