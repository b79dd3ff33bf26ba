/*
 * Carries one shared port between the server and the broker, on two threads of its own. The reader
 * attaches to the port, pumps its frames through Take to the rx topic and attaches again after an
 * error; the writer takes the payloads OnTx has queued and writes them through the reader's
 * attachment. stateLock covers the state and the reasons shown, attachLock the client and handle
 * both threads use, txLock the queue. What a status should show soon raises `changes`, by which
 * Tick decides whether to publish. The destructor ends both threads before it stops the link.
 */
#include "mqtt/port_bridge.h"

#include <cstdio>
#include <ctime>

#include "wire/limits.h"

namespace mqtt {

namespace {

// How long a read sleeps when no frame waits. Stopping wakes it at once (quorvel_wake), and so
// does the port's device going (the read ends with DEVICE_GONE). A new rate or the device's
// return does not end a read, so a read lasts no longer than the period of the statuses: the
// loop looks at the port's state before each read, and a status shows such a change within two
// periods. A handle without a lane may belong to an older server, which waits for a read
// itself: its reads are kept short.
constexpr float kLaneReadWait = 5.0f;
constexpr float kReadWait = 0.01f;
// Frames taken at once after the one a read returned.
constexpr size_t kFramesPerTake = 64;
// How often the reader tries again: to attach while no server runs or the port is refused, and
// to read while the port's device has gone.
constexpr auto kAttachRetry = std::chrono::milliseconds(1000);
constexpr auto kGoneLook = std::chrono::milliseconds(200);
// Payloads for the device waiting to be written; more are refused.
constexpr size_t kTxQueued = 1000;
// A line longer than this is published in pieces of this size.
constexpr size_t kLongestLine = 65536;
constexpr size_t kBlockOverhead = 12;  // head, length and tail

uint32_t BigEndian(const unsigned char* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

}  // namespace

TxPlan PlanTx(std::span<const unsigned char> payload) {
    TxPlan plan;
    if (payload.empty()) {
        plan.why = "an empty payload writes nothing";
        return plan;
    }
    // Size decides first: a block of up to 256 bytes in all goes out as a plain write, its head
    // and length included. `data` is a view into `payload` and must not outlive it.
    if (payload.size() <= kMaxWriteCount) {
        plan.kind = TxPlan::Kind::Write;
        plan.data = payload;
        return plan;
    }
    // Cannot wrap, as the payload is longer than 256 bytes here. One of 300 bytes has to carry 288
    // in bytes 4 to 7; its data are then bytes 8 to 295 and its tail the last four.
    const size_t length = payload.size() - kBlockOverhead;
    if (payload.size() > kMaxBlockLength + kBlockOverhead ||
        BigEndian(payload.data() + 4) != length) {
        plan.why = "a payload of " + std::to_string(payload.size()) +
                   " bytes is longer than one write (256 bytes) and is no block (head, length, "
                   "data and tail, at most 65548 bytes, its length field the data's)";
        return plan;
    }
    plan.kind = TxPlan::Kind::Block;
    plan.head = BigEndian(payload.data());
    plan.tail = BigEndian(payload.data() + payload.size() - 4);
    plan.data = payload.subspan(8, length);
    return plan;
}

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// The link's will is the offline status. StatusJson(false) runs while this object is still being
// built, so it may read no member but `bridged`. The callbacks capture `this` and have nothing to
// run them before Start starts the link.
PortBridge::PortBridge(const Settings& given, const Account& account, Bridged served,
                       Wake& wake)
    : settings(given),
      bridged(std::move(served)),
      rxTopic(given.prefix + "/" + bridged.name + "/rx"),
      txTopic(given.prefix + "/" + bridged.name + "/tx"),
      statusTopic(given.prefix + "/" + bridged.name + "/status"),
      link(
          given, account, given.clientId + "-" + bridged.name, bridged.name,
          {statusTopic, StatusJson(false)}, given.qosRx, {txTopic}, given.qosTx,
          [this](const std::string&, std::span<const unsigned char> payload, bool retained) {
              OnTx(payload, retained);
          },
          [this] { ++changes; }),
      changes(wake) {}

PortBridge::~PortBridge() {
    {
        // Set under the lock, so that Pause cannot test the flag, find it clear and then sleep
        // through the notification.
        platform::MutexLock guard(stateLock);
        stopping = true;
    }
    stopped.notify_all();
    {
        // The lock keeps the reader from giving the handle back during the call. A reader that
        // attaches only afterwards finds `stopping` set before its first read.
        platform::MutexLock guard(attachLock);
        if (client != nullptr) quorvel_wake(client, handle);
    }
    // The writer looks at `stopping` under txLock: taken once, so that it is asleep or sees it.
    { platform::MutexLock guard(txLock); }
    txReady.notify_all();
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
    // With both threads joined no frame can follow this last word, and the clean disconnect keeps
    // the broker from sending the will.
    const Message last{statusTopic, StatusJson(false)};
    link.Stop(&last);
}

std::string PortBridge::Start() {
    if (std::string error = link.Start(); !error.empty()) return error;
    reader = std::thread([this] { ReadLoop(); });
    writer = std::thread([this] { WriteLoop(); });
    return "";
}

void PortBridge::Pause(std::chrono::milliseconds time) {
    platform::MutexLock guard(stateLock);
    stopped.wait_for(guard, time, [this] { return stopping.load(); });
}

void PortBridge::SetState(State now, const std::string& why, int32_t newRate) {
    platform::MutexLock guard(stateLock);
    // Pump calls this before each read, so an unchanged state makes no status and no line. A new
    // rate alone counts as a change for the status but prints nothing.
    if (state == now && reason == why && rate == newRate) return;
    const bool announce = state != now || reason != why;
    const bool back = state == State::DeviceGone && now == State::Attached;
    state = now;
    reason = why;
    rate = newRate;
    ++changes;
    if (!announce) return;
    switch (now) {
        case State::Attached:
            if (back) {
                std::printf("%s: the device is back, at %d bps.\n", bridged.port.c_str(),
                            static_cast<int>(newRate));
                break;
            }
            std::printf("Bridging %s at %d bps as %s.\n", bridged.port.c_str(),
                        static_cast<int>(newRate), (settings.prefix + "/" + bridged.name).c_str());
            break;
        case State::DeviceGone:
            std::printf("%s: the device has gone; waiting for it to return.\n",
                        bridged.port.c_str());
            break;
        default:
            std::printf("%s: %s; trying again.\n", bridged.port.c_str(), why.c_str());
            break;
    }
}

void PortBridge::ReadLoop() {
    while (!stopping) {
        bool attached = false;
        try {
            quorvel::Connection connection;
            quorvel::Port port = connection.Connect(
                bridged.port, static_cast<int32_t>(bridged.rate),
                static_cast<quorvel::Framing>(static_cast<int32_t>(bridged.framing)));
            attached = true;
            {
                platform::MutexLock guard(attachLock);
                client = connection.Get();
                handle = port.Handle();
            }
            // Given back before the port and the connection go.
            struct Detach {
                // Destroyed first, being declared last. It waits for attachLock, which the writer
                // holds during a write, so that the port does not close under one.
                PortBridge& bridge;
                ~Detach() {
                    platform::MutexLock guard(bridge.attachLock);
                    bridge.client = nullptr;
                    bridge.handle = -1;
                }
            } detach{*this};
            // A piece from before a loss must not be joined to the first line after it.
            line.clear();
            Pump(connection.Get(), port);
        } catch (const quorvel::Error& error) {
            if (error.Code() == QUORVEL_ERROR_NO_SERVER ||
                error.Code() == QUORVEL_ERROR_SERVER_GONE) {
                SetState(State::NoServer, "no server runs", 0);
            } else {
                SetState(
                    State::Refused,
                    std::string(attached ? "lost the port: " : "cannot connect: ") + error.what(),
                    0);
            }
            Pause(kAttachRetry);
        }
    }
}

void PortBridge::Pump(quorvel_client* owner, quorvel::Port& port) {
    const float wait = port.HasLane() ? kLaneReadWait : kReadWait;
    std::vector<unsigned char> frames(kFramesPerTake * QUORVEL_MAX_FRAME);
    while (!stopping) {
        // Shown before the read, which may sleep for long: an attached port is announced at
        // once, not at its first frame, and a change that ended the last read before the next.
        // Cheap: the library asks the server only when the port has signalled a change.
        const quorvel::PortState now = port.State();
        if (now.present) {
            SetState(State::Attached, "", now.baudRate);
        } else {
            SetState(State::DeviceGone, "the device has gone", 0);
        }
        std::optional<quorvel::Frame> frame;
        try {
            frame = port.Read(wait);
        } catch (const quorvel::Error& error) {
            // A gone device keeps the port attached and is waited for here; other errors go up to
            // ReadLoop, which attaches anew.
            if (error.Code() != QUORVEL_ERROR_DEVICE_GONE) throw;
            SetState(State::DeviceGone, "the device has gone", 0);
            Pause(kGoneLook);
            continue;
        }
        if (!frame) continue;
        Take(frame->bytes.data(), frame->length);
        size_t taken = 0;
        size_t bytes = 0;
        do {
            // Takes what has gathered behind the first frame in one call. A full take of 64 may
            // have left more, so it is repeated; a smaller one leads back to the read that waits.
            const quorvel_error error = quorvel_read_many(
                owner, port.Handle(), frames.data(), frames.size(), kFramesPerTake, &taken, &bytes);
            if (error == QUORVEL_ERROR_DEVICE_GONE) break;  // the next Read says so
            quorvel::Check(error);
            // The frames lie end to end, each with its whole length in its first byte: with
            // lengths 5 and 8, `at` goes 0, 5, 13 and stops.
            for (size_t at = 0; at < bytes; at += frames[at]) Take(&frames[at], frames[at]);
        } while (taken == kFramesPerTake);
    }
}

void PortBridge::Take(const unsigned char* frame, size_t length) {
    const std::span<const unsigned char> bytes(frame, length);
    if (bridged.framing == Framing::Frames || length < 2) return Publish(bytes);
    const std::span<const unsigned char> payload = bytes.subspan(2);
    if (bridged.framing == Framing::Bytes) return Publish(payload);
    line.insert(line.end(), payload.begin(), payload.end());
    // A piece is part of a line that has not ended: it is kept until the frame that ends the line,
    // or published once 65536 bytes have gathered, so that a device that sends no line end cannot
    // fill the memory.
    if (frame[1] == kLinePieceType) {
        if (line.size() >= kLongestLine) {
            Publish(line);
            line.clear();
        }
        return;
    }
    // A line: without its line end, which the message's own end replaces.
    size_t end = line.size();
    // "ab" followed by \r\n, by \n or by \r becomes "ab". A line of nothing but its end is
    // published as an empty message.
    if (end > 0 && line[end - 1] == '\n') --end;
    if (end > 0 && line[end - 1] == '\r') --end;
    Publish(std::span(line.data(), end));
    line.clear();
}

void PortBridge::Publish(std::span<const unsigned char> payload) {
    // A refusal for whatever reason counts as dropped, be it a full buffer or, at QoS 0, a broker
    // that is away. The frame is not tried again.
    if (link.Publish(rxTopic, payload, false, true) == Link::Sent::Handed) {
        ++published;
    } else {
        ++dropped;
    }
}

void PortBridge::OnTx(std::span<const unsigned char> payload, bool retained) {
    if (retained) {
        // The broker would hand it over again at every connect.
        return RefuseTx(
            "a retained message is not written (it would be written again at every "
            "connect): publish without retain");
    }
    // Planned here only to refuse a bad payload at once. The queue gets a copy of the bytes and
    // not the plan, whose data point into a buffer that belongs to the caller.
    const TxPlan plan = PlanTx(payload);
    if (plan.kind == TxPlan::Kind::Refused) return RefuseTx(plan.why);
    {
        platform::MutexLock guard(txLock);
        if (txQueue.size() < kTxQueued) {
            txQueue.emplace_back(payload.begin(), payload.end());
            txReady.notify_one();
            return;
        }
    }
    RefuseTx(std::to_string(kTxQueued) +
             " payloads wait for the device already: it does not take them as fast as they come");
}

void PortBridge::RefuseTx(const std::string& why) {
    ++refusedTx;
    {
        platform::MutexLock guard(stateLock);
        lastRefusedTx = why;
    }
    ++changes;
    refusals.Print("Refused a payload on " + txTopic + ": " + why + ".");
}

void PortBridge::WriteLoop() {
    for (;;) {
        std::vector<unsigned char> payload;
        {
            platform::MutexLock guard(txLock);
            while (!stopping && txQueue.empty()) txReady.wait(guard);
            if (stopping) return;
            payload = std::move(txQueue.front());
            txQueue.pop_front();
        }
        // The same bytes as in OnTx give the same plan, so it is not Refused here, and its data
        // point into this thread's own copy.
        const TxPlan plan = PlanTx(payload);
        quorvel_error error = QUORVEL_ERROR_NO_SERVER;
        {
            // Held through the write, so that the reader cannot give the handle back under it.
            // With no attachment the error stays NO_SERVER and the payload counts as failed; it is
            // not queued again.
            platform::MutexLock guard(attachLock);
            if (client != nullptr) {
                error = plan.kind == TxPlan::Kind::Write
                            ? quorvel_write(client, handle, plan.data.data(), plan.data.size())
                            : quorvel_write_block(client, handle, plan.head, plan.data.data(),
                                                  plan.data.size(), plan.tail);
            }
        }
        if (error == QUORVEL_OK) {
            ++written;
            continue;
        }
        ++failedTx;
        {
            platform::MutexLock guard(stateLock);
            lastFailedTx = quorvel_error_text(error);
        }
        ++changes;
    }
}

std::string PortBridge::StatusJson(bool running) {
    std::string json = "{";
    const auto field = [&json](const char* name, const std::string& value) {
        json += json.size() > 1 ? ",\"" : "\"";
        json += name;
        json += "\":";
        json += value;
    };
    const auto number = [&field](const char* name, uint64_t value) {
        field(name, std::to_string(value));
    };
    // This form takes no lock and no statistics: it is also the will, made once when the bridge is
    // built, so it can hold nothing that changes.
    if (!running) {
        field("online", "false");
        field("state", JsonString("bridge stopped"));
    }
    field("port", JsonString(bridged.port));
    field("framing", JsonString(kFramingNames[static_cast<uint32_t>(bridged.framing)]));
    if (running) {
        int32_t shownRate = 0;
        {
            platform::MutexLock guard(stateLock);
            field("online", state == State::Attached ? "true" : "false");
            field("state", JsonString(kStateNames[static_cast<int>(state)]));
            if (!reason.empty()) field("reason", JsonString(reason));
            shownRate = rate;
            if (!lastRefusedTx.empty()) field("last_refused_tx", JsonString(lastRefusedTx));
            if (!lastFailedTx.empty()) field("last_failed_tx", JsonString(lastFailedTx));
        }
        number("rate", static_cast<uint64_t>(shownRate > 0 ? shownRate : 0));
        int32_t attached = -1;
        {
            platform::MutexLock guard(attachLock);
            attached = handle;
        }
        quorvel_statistics_snapshot snapshot{};
        snapshot.size = sizeof snapshot;
        if (attached >= 0 && quorvel_statistics(&snapshot) == QUORVEL_OK) {
            const quorvel_client_statistics& mine = snapshot.clients[attached];
            // The handle is this client's index in the snapshot. The attachment may have ended
            // since the handle was copied, so the entry has to be in use and its port in range
            // before that port's counters are read.
            if (mine.connected != 0 && mine.port >= 0 && mine.port < QUORVEL_MAX_PORTS) {
                const quorvel_port_statistics& port = snapshot.ports[mine.port];
                number("frames", port.frames);
                number("bytes", port.bytes);
                number("broken_frames", port.zero_length_frames + port.inter_byte_timeouts);
                number("received", mine.received);
                number("superseded", mine.superseded);
                number("queue_dropped", mine.dropped);
            }
        }
        number("published", published);
        number("dropped", dropped);
        number("pending", link.Pending());
        number("buffer", settings.buffer);
        number("refused_tx", refusedTx);
        number("written_tx", written);
        number("failed_tx", failedTx);
        number("time", static_cast<uint64_t>(std::time(nullptr)));
    }
    return json + "}";
}

std::chrono::steady_clock::time_point PortBridge::Tick(std::chrono::steady_clock::time_point now,
                                                       std::chrono::seconds every) {
    // Read before the status is made: a change that comes meanwhile leaves the counter ahead of
    // `seen`, and the next Tick shows it.
    const uint64_t seen = changes;
    // Nothing new and not yet due: with `every` at 5 s and a status shown at 10 s, a Tick at 12 s
    // publishes nothing and asks to be called at 15 s.
    if (seen == shownChanges && now - shownAt < every) return shownAt + every;
    // Not connected: the connection counts a change when it is made again.
    if (!link.Connected()) return now + every;
    const std::string json = StatusJson(true);
    if (link.Publish(statusTopic,
                     std::span(reinterpret_cast<const unsigned char*>(json.data()), json.size()),
                     true, false) == Link::Sent::Handed) {
        // Only a status handed over counts as shown; after a refusal the old values stay, and the
        // next Tick tries again.
        shownChanges = seen;
        shownAt = now;
    }
    return now + every;
}

}  // namespace mqtt
