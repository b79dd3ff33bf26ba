// Port input and output: receiving frames and handing them to the clients, writing, probing.

#include <new>

#include "base/timeout.h"
#include "platform/clock.h"
#include "ports/serial_port.h"

namespace {

constexpr int32_t kProbeRate = 19200;
constexpr unsigned char kProbeRequest = 0x01;
constexpr unsigned char kProbeAnswer = 0x3F;
constexpr uint32_t kProbePauseMs = 4;
constexpr uint32_t kSettlingMicroseconds = 100000;
// A write may take twice the time its bytes need on the line, plus this.
constexpr double kWriteMarginMs = 1000.0;

// How long a write of `length` bytes may take at `rate` bit/s: twice the time the bytes need on
// the line (10 bits each: start bit, 8 data bits, stop bit), plus kWriteMarginMs.
uint32_t WriteLimitMs(uint32_t length, int32_t rate) {
    const double lineMs = rate > 0 ? static_cast<double>(length) * 10000.0 / rate : 0.0;
    return static_cast<uint32_t>(2.0 * lineMs + kWriteMarginMs);
}

}  // namespace

platform::IoStatus SerialPort::StartLengthRead() {
    return platform::StartRead(handle, &pendingPacket->bytes[0], 1);
}

void SerialPort::DropPendingPacket() {
    pendingPacket->Release();
    pendingPacket = nullptr;
}

void SerialPort::Count(uint64_t lib::PortStatistics::*counter) {
    lib::StatisticsUpdate update(*statistics);
    update.Add((*statistics).*counter);
}

void SerialPort::DropFailedRead() {
    Count(&lib::PortStatistics::failedReads);
    // Left set, the event would end every idle wait of the main loop at once, and the loop
    // would spin on a port whose every read fails.
    platform::ResetEvent(readOverlapped.event);
    DropPendingPacket();
}

void SerialPort::RecoverReceive() {
    platform::CancelIo(handle);
    platform::ResetEvent(readOverlapped.event);
    platform::ResetEvent(writeOverlapped.event);
    DropPendingPacket();
    // No read is outstanding while the port settles, so its event stays quiet and the main loop
    // sleeps; IdleWaitSeconds wakes it at the deadline.
    settlingUntil = platform::MonotonicMicroseconds() + kSettlingMicroseconds;
}

bool SerialPort::FinishSettling(uint32_t* waitMs) {
    const uint64_t now = platform::MonotonicMicroseconds();
    if (now < settlingUntil) {
        const uint64_t leftMs = (settlingUntil - now + 999) / 1000;
        if (leftMs > *waitMs) return false;
        platform::Sleep(static_cast<uint32_t>(leftMs));
        *waitMs -= static_cast<uint32_t>(leftMs);
    }
    settlingUntil = 0;
    platform::ClearCommError(handle);
    platform::PurgeReceive(handle);
    return true;
}

void SerialPort::FanOut() {
    {
        lib::StatisticsUpdate update(*statistics);
        update.Add(statistics->frames);
        update.Add(statistics->bytes, pendingPacket->Length());
        update.Set(statistics->lastFrame, platform::WallClockMicroseconds());
    }
    for (Client* client : clients) {
        if (client != nullptr) client->Enqueue(pendingPacket);
    }
    DropPendingPacket();  // the port's own reference; with no client the packet goes here
}

bool SerialPort::Poll(float timeout) {
    if (!IsOpen()) return false;
    if (settlingUntil != 0) {
        uint32_t waitMs = lib::ToMilliseconds(ClampTimeout(timeout));
        if (!FinishSettling(&waitMs)) return false;
        timeout = static_cast<float>(waitMs) / 1000.0f;
    }

    // Length phase: the one-byte read may stay outstanding from one call to the next.
    bool lengthIn = false;
    if (pendingPacket == nullptr) {
        pendingPacket = new (std::nothrow) Packet;
        if (pendingPacket == nullptr) return false;  // no memory: try again on a later poll
        switch (StartLengthRead()) {
            case platform::IoStatus::Completed:
                lengthIn = true;
                break;
            case platform::IoStatus::Failed:
                Count(&lib::PortStatistics::failedReads);
                DropPendingPacket();
                return false;
            case platform::IoStatus::Pending:
                break;
        }
    }
    if (!lengthIn) {
        const uint32_t waitMs = lib::ToMilliseconds(ClampTimeout(timeout));
        if (platform::WaitForOne(readOverlapped.event, waitMs) == platform::kWaitTimeout) {
            return false;
        }
        // The read has ended, but it may have failed and brought no length byte.
        if (!platform::ReadSucceeded(handle)) {
            DropFailedRead();
            return false;
        }
    }

    // Body phase: always ends within this call.
    const uint32_t length = pendingPacket->Length();
    if (length == 0) {
        // Not a frame: the stream has lost its boundaries. Discard what is there, so that the
        // next byte to arrive is taken as a length byte.
        Count(&lib::PortStatistics::zeroLengthFrames);
        RecoverReceive();
        return false;
    }
    if (length > 1) {
        switch (platform::StartRead(handle, &pendingPacket->bytes[1], length - 1)) {
            case platform::IoStatus::Completed:
                break;
            case platform::IoStatus::Failed:
                Count(&lib::PortStatistics::failedReads);
                DropPendingPacket();
                return false;
            case platform::IoStatus::Pending:
                if (platform::WaitForOne(readOverlapped.event,
                                         lib::ToMilliseconds(interByteTimeout)) ==
                    platform::kWaitTimeout) {
                    Count(&lib::PortStatistics::interByteTimeouts);
                    RecoverReceive();
                    return false;
                }
                if (!platform::ReadSucceeded(handle)) {
                    DropFailedRead();
                    return false;
                }
                break;
        }
    }
    FanOut();
    return true;
}

Packet* Client::Read(float timeout) {
    if (Packet* packet = queue.Dequeue()) return packet;
    if (port == nullptr || !port->Poll(timeout)) return nullptr;
    // The queue was empty, so this is the frame the poll just handed to every client.
    return queue.Dequeue();
}

bool SerialPort::Write(const void* data, uint32_t length) {
    if (!IsOpen()) return true;
    bool timedOut = false;
    if (platform::StartWrite(handle, data, length) == platform::IoStatus::Pending) {
        timedOut = platform::WaitWrite(handle, WriteLimitMs(length, baudRate)) ==
                   platform::WriteResult::TimedOut;
    }
    // A completed write leaves the write event set, and the event is in the wait set: left so,
    // it would end every idle wait of the main loop at once and keep the server spinning. The
    // write is over, so nothing else is waiting for this signal.
    platform::ResetEvent(writeOverlapped.event);
    return !timedOut;
}

bool SerialPort::Probe(float timeout) {
    const int32_t savedRate = baudRate;
    SetBaudRate(kProbeRate);  // on failure nothing has changed yet
    try {
        return ProbeAtCurrentRate(ClampTimeout(timeout), savedRate);
    } catch (...) {
        SetBaudRate(savedRate);  // an exception from this one goes to the caller
        return false;
    }
}

bool SerialPort::ProbeAtCurrentRate(float timeout, int32_t savedRate) {
    if (settlingUntil != 0) {
        // What came in before the settling ends is not looked at, for an answer either.
        uint32_t waitMs = kSettlingMicroseconds / 1000;
        FinishSettling(&waitMs);
    }
    if (pendingPacket == nullptr) {
        pendingPacket = new Packet;
        if (StartLengthRead() == platform::IoStatus::Failed) {
            DropPendingPacket();
            SetBaudRate(savedRate);
            return false;
        }
    }
    // Elapsed time from the difference of two tick counts, which stays right when the count
    // wraps during the probe.
    const uint32_t startTicks = platform::GetTickCount();
    do {
        Write(&kProbeRequest, 1);
        platform::Sleep(kProbePauseMs);
        // Every byte that has come is examined and dropped; a read that completes at once sets
        // the event again.
        while (platform::WaitForOne(readOverlapped.event, 0) == platform::kWaitObject0) {
            if (!platform::ReadSucceeded(handle)) {
                DropFailedRead();
                SetBaudRate(savedRate);
                return false;
            }
            if (pendingPacket->bytes[0] == kProbeAnswer) {
                DropPendingPacket();
                return true;  // the port stays at the probe rate
            }
            if (StartLengthRead() == platform::IoStatus::Failed) {
                DropPendingPacket();
                SetBaudRate(savedRate);
                return false;
            }
        }
    } while (static_cast<double>(platform::GetTickCount() - startTicks) * 0.001 < timeout);
    // The length-byte read stays outstanding for the next poll.
    SetBaudRate(savedRate);
    return false;
}

bool PollAllPorts(std::span<SerialPort> table) {
    for (SerialPort& port : table) {
        if (port.IsOpen() && port.Poll(0.0f)) return true;
    }
    return false;
}

float IdleWaitSeconds(std::span<const SerialPort> table, float longest) {
    uint64_t soonest = 0;
    for (const SerialPort& port : table) {
        const uint64_t until = port.SettlingUntil();
        if (until != 0 && (soonest == 0 || until < soonest)) soonest = until;
    }
    if (soonest == 0) return longest;  // no clock read while no port settles
    const uint64_t now = platform::MonotonicMicroseconds();
    if (soonest <= now) return 0.0f;
    const float seconds = static_cast<float>((soonest - now + 999) / 1000) / 1000.0f;
    return seconds < longest ? seconds : longest;
}
