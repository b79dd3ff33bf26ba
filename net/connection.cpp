#include "net/connection.h"

#include <algorithm>
#include <chrono>

#include "net/handles.h"
#include "wire/rates.h"

namespace net {

namespace {

// Frames taken from the server in one call at most, and so sent to the peer in one send.
constexpr size_t kFramesPerTake = 64;
// How long the pump sleeps in one read when no frame waits. A purge, a rate change or the end
// of the connection wakes the read at once (quorvel_wake), so with a lane the read sleeps until
// a frame comes: an idle connection costs no wake-ups. A handle without a lane may belong to an
// older server, which waits for a read itself (serving nobody else meanwhile): its reads are
// kept short, and the wait for a request may last that long.
constexpr float kLaneReadWait = 3600.0f;
constexpr float kReadWait = 0.01f;
// The shortest time between two sends to the peer while frames stream in: once the pump has
// found frames waiting after a send, it sends them in batches at most this often, which costs
// the pump a send per batch rather than per frame. A frame that wakes the sleeping pump goes at
// once, and once a batch finds nothing the pump sleeps in a read again: this wait is no timer
// that runs while the connection is idle.
constexpr auto kSendEvery = std::chrono::milliseconds(1);
// While the port's device has gone, reads end at once: the pump looks again this often (a
// request or the end of the connection cuts the wait short).
constexpr auto kGoneLook = std::chrono::milliseconds(200);

}  // namespace

quorvel_error ConnectService(quorvel_client* client, const Service& service, uint32_t rate,
                             int32_t& handle, quorvel_connect_failure* why) {
    quorvel_connect_options options{};
    options.size = sizeof options;
    options.framing = static_cast<int32_t>(service.framing);
    return quorvel_connect_with(client, service.port.c_str(), static_cast<int32_t>(rate), &options,
                                &handle, why);
}

Connection::Connection(quorvel_client* owner, const Service& served, int32_t given,
                       std::unique_ptr<platform::Socket> connected, std::string from,
                       std::atomic<bool>& lost, bool spare, std::function<void()> onEnd)
    : client(owner),
      service(served),
      handle(given),
      laned(quorvel_has_lane(owner, given) == 1),
      rate(served.rate),
      socket(std::move(connected)),
      peer(std::move(from)),
      serverLost(lost),
      keepSpare(spare),
      ended(std::move(onEnd)) {
    // A raw peer has no Telnet to negotiate, and no time limit to do so.
    negotiated = Raw();
    if (!Raw()) session.Start();
    receiver = std::thread([this] { ReceiveLoop(); });
    pump = std::thread([this] { PumpLoop(); });
}

Connection::~Connection() {
    Close("the gateway stops");
    receiver.join();
    pump.join();
}

void Connection::Close(const std::string& why) {
    {
        platform::MutexLock guard(lock);
        if (closing) return;
        closing = true;
        reason = why;
    }
    changed.notify_all();
    // Wakes both threads: a blocked receive ends, a blocked send fails, a read asleep ends.
    // The handle is looked at after `closing` is set: a pump that changes it meanwhile sees
    // `closing` before it reads again.
    socket->Shutdown();
    quorvel_wake(client, handle);
}

bool Connection::Closing() {
    platform::MutexLock guard(lock);
    return closing;
}

std::string Connection::Reason() {
    platform::MutexLock guard(lock);
    return reason;
}

void Connection::Fail(quorvel_error error, const char* what) {
    if (error == QUORVEL_ERROR_SERVER_GONE || error == QUORVEL_ERROR_NO_SERVER) {
        serverLost = true;
        Close("the server has gone");
    } else {
        Close(std::string(what) + ": " + quorvel_error_text(error));
    }
}

bool Connection::Send(std::span<const unsigned char> bytes) {
    platform::MutexLock guard(sendLock);
    if (socket->SendAll(bytes)) return true;
    Close("the peer has gone");
    return false;
}

void Connection::ReceiveLoop() {
    unsigned char buffer[4096];
    while (const size_t received = socket->Receive(buffer, sizeof buffer)) {
        if (Raw()) {
            ToDevice(std::span(buffer, received));
            continue;
        }
        session.Feed(std::span(buffer, received));
        ignored = session.Ignored();
        negotiated = session.Negotiated();
        if (!session.Failure().empty()) {
            Close("refused: " + session.Failure());
            break;
        }
    }
    Close("closed by the peer");
    receiverDone = true;
    ended();
}

void Connection::ToDevice(std::span<const unsigned char> data) {
    while (!data.empty()) {
        const size_t piece = std::min<size_t>(data.size(), QUORVEL_MAX_WRITE);
        const quorvel_error error = quorvel_write(client, handle, data.data(), piece);
        // A device that does not take the bytes in time loses them, as for a local client, and
        // so does one that has gone (the peer has been told: carrier detect is down).
        if (error != QUORVEL_OK && error != QUORVEL_ERROR_NOT_DONE &&
            error != QUORVEL_ERROR_DEVICE_GONE) {
            Fail(error, "write");
            return;
        }
        data = data.subspan(piece);
    }
}

void Connection::Suspend(bool suspend) {
    {
        platform::MutexLock guard(lock);
        suspended = suspend;
    }
    changed.notify_all();
}

uint32_t Connection::Ask(Request asked, uint32_t value) {
    platform::MutexLock guard(lock);
    request = asked;
    requestValue = value;
    changed.notify_all();
    // A pump asleep in a read wakes at once; one that is not reads without sleeping next.
    quorvel_wake(client, handle);
    while (request != Request::None && !closing) changed.wait(guard);
    return requestValue;
}

quorvel_error Connection::TakeFrames() {
    const size_t kept = frames.size();
    frames.resize(kept + kFramesPerTake * QUORVEL_MAX_FRAME);
    size_t taken = 0;
    size_t bytes = 0;
    const quorvel_error error = quorvel_read_many(
        client, handle, frames.data() + kept, frames.size() - kept, kFramesPerTake, &taken, &bytes);
    frames.resize(kept + bytes);
    return error;
}

bool Connection::SendFrames() {
    // In lines and bytes mode the peer gets the device's stream: each frame's payload, without
    // its length and type bytes.
    std::span<const unsigned char> data = frames;
    if (service.framing != Framing::Frames) {
        stream.clear();
        for (size_t at = 0; at + 2 <= frames.size() && frames[at] >= 2; at += frames[at]) {
            const size_t end = std::min<size_t>(at + frames[at], frames.size());
            stream.insert(stream.end(), frames.begin() + at + 2, frames.begin() + end);
        }
        data = stream;
    }
    if (!Raw()) {
        wire.clear();
        AppendEscaped(data, wire);
        data = wire;
    }
    const bool sent = Send(data);
    frames.clear();
    return sent;
}

void Connection::Drain(bool forward) {
    if (!forward) frames.clear();
    for (;;) {
        const quorvel_error error = TakeFrames();
        if (error == QUORVEL_ERROR_DEVICE_GONE) return;  // nothing more comes until it is back
        if (error != QUORVEL_OK) return Fail(error, "read");
        if (frames.empty()) return;
        if (!forward) {
            frames.clear();
        } else if (!SendFrames()) {
            return;
        }
    }
}

uint32_t Connection::SetRate(uint32_t asked) {
    // A query, the rate in use or a rate not accepted changes nothing: answered at once,
    // without waiting for the pump's read to end (clients ask for their rate at every open).
    // While the device has gone, the rate stays as it is.
    const uint32_t current = CurrentRate();
    if (asked == 0 || asked == current || !IsSupportedRate(asked) || deviceGone) return current;
    return Ask(Request::Rate, asked);
}

uint32_t Connection::CurrentRate() {
    // Cheap: the library asks the server only when the port has changed since it last did.
    quorvel_port_info info{};
    if (quorvel_port_state(client, handle, &info) == QUORVEL_OK && info.baud_rate > 0) {
        rate = static_cast<uint32_t>(info.baud_rate);
    }
    return rate;
}

void Connection::NoteDevice(bool gone) {
    if (deviceGone.exchange(gone) == gone || Raw()) return;
    if (const std::vector<unsigned char> notice = session.CarrierNotice(!gone); !notice.empty()) {
        Send(notice);
    }
}

uint32_t Connection::ChangeRate(uint32_t asked) {
    // The server sets a port's rate when a client connects to it. A new handle at the new rate
    // takes over from the old one; the frames of the old one go to the peer first. Frames that
    // arrive during the switch itself (one call) are dropped rather than sent twice.
    Drain(true);
    int32_t fresh = -1;
    quorvel_error error = QUORVEL_ERROR_CONNECT_FAILED;
    quorvel_connect_failure why{};
    why.reason = QUORVEL_REASON_NO_FREE_HANDLE;
    if (!keepSpare || FreeHandles().free > 1) {
        error = ConnectService(client, service, asked, fresh, &why);
    }
    // A rate the port refuses (the configuration pins it) leaves the handle as it is.
    if (error == QUORVEL_ERROR_CONNECT_FAILED && why.reason == QUORVEL_REASON_RATE_PINNED) {
        return rate;
    }
    if (error == QUORVEL_ERROR_CONNECT_FAILED) {
        // No handle to spare: give ours back first.
        quorvel_disconnect(client, handle);
        error = ConnectService(client, service, asked, fresh, nullptr);
        if (error != QUORVEL_OK) {
            asked = rate;
            error = ConnectService(client, service, rate, fresh, nullptr);
        }
        handle = -1;
    }
    if (error != QUORVEL_OK) {
        Fail(error, "rate change");
        return rate;
    }
    if (handle >= 0) quorvel_disconnect(client, handle);
    handle = fresh;
    laned = quorvel_has_lane(client, fresh) == 1;
    rate = asked;
    return rate;
}

uint32_t Connection::CarryOut(Request asked, uint32_t value) {
    if (asked == Request::Purge) {
        Drain(false);
        return 0;
    }
    return ChangeRate(value);
}

bool Connection::Batching() const {
    return streaming && frames.empty() && std::chrono::steady_clock::now() < sentAt + kSendEvery;
}

quorvel_error Connection::AwaitFrame(bool& woken) {
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    const quorvel_error error = quorvel_read(client, handle, laned ? kLaneReadWait : kReadWait,
                                             frame, sizeof frame, &length, &received);
    // The frame goes at once; what came with it is taken in the next round.
    if (error == QUORVEL_OK && received != 0) {
        frames.assign(frame, frame + length);
        woken = true;
    }
    return error;
}

quorvel_error Connection::Fetch(bool& woken) {
    // Frames taken by a read that ended after a suspend, a purge or a rate change was asked
    // are still in `frames`: they go (or are dropped) once the request is done. After a read
    // that found nothing, the next read sleeps at once (it takes a frame waiting by itself).
    quorvel_error error = QUORVEL_OK;
    if (frames.empty() && (!idle || deviceGone)) error = TakeFrames();
    // While the device has gone the pump only looks, never sleeps in a read: a read asleep would
    // not end when the device is back, and the peer is to be told then.
    if (deviceGone) return error;
    // Nothing waits: sleep on the handle's frames signal, without the lock, so that the
    // receiver can still post requests (which wake the read).
    if (error == QUORVEL_OK && frames.empty()) error = AwaitFrame(woken);
    idle = frames.empty();
    return error;
}

void Connection::PumpFrames() {
    bool woken = false;
    const quorvel_error error = Fetch(woken);
    if (error == QUORVEL_ERROR_DEVICE_GONE) {
        // What came before the loss has gone to the peer; the connection waits for the device.
        NoteDevice(true);
        pauseWhileGone = true;
        return;
    }
    if (error != QUORVEL_OK) return Fail(error, "read");
    if (deviceGone) NoteDevice(false);
    if (frames.empty()) return;
    {
        platform::MutexLock guard(lock);
        if (closing || suspended || request != Request::None) return;
    }
    streaming = !woken;
    SendFrames();
    sentAt = std::chrono::steady_clock::now();
}

void Connection::PumpLoop() {
    platform::MutexLock guard(lock);
    while (!closing) {
        if (request != Request::None) {
            const Request asked = request;
            const uint32_t value = requestValue;
            guard.unlock();
            const uint32_t answer = CarryOut(asked, value);
            guard.lock();
            request = Request::None;
            requestValue = answer;
            changed.notify_all();
        } else if (suspended) {
            changed.wait(guard);
        } else if (pauseWhileGone) {
            pauseWhileGone = false;
            changed.wait_for(guard, kGoneLook);
        } else if (Batching()) {
            // Frames that stream in go together in the next send; a request or the end of the
            // connection cuts the wait short.
            changed.wait_until(guard, sentAt + kSendEvery);
        } else {
            guard.unlock();
            PumpFrames();
            guard.lock();
        }
    }
    guard.unlock();
    if (handle >= 0) quorvel_disconnect(client, handle);
    pumpDone = true;
    ended();
}

}  // namespace net
