// Port input and output: receiving frames and handing them to the clients, writing, probing.

#include <new>

#include "ipc/timeout.h"
#include "platform/clock.h"
#include "ports/serial_port.h"

namespace {

constexpr int32_t kProbeRate = 19200;
constexpr unsigned char kProbeRequest = 0x01;
constexpr unsigned char kProbeAnswer = 0x3F;
constexpr uint32_t kProbePauseMs = 4;
constexpr uint32_t kRecoveryPauseMs = 100;

}  // namespace

platform::IoStatus SerialPort::StartLengthRead() {
    return platform::StartRead(handle, &pendingPacket->bytes[0], 1);
}

void SerialPort::DropPendingPacket() {
    pendingPacket->Release();
    pendingPacket = nullptr;
}

void SerialPort::DropFailedRead() {
    // Left set, the event would end every idle wait of the main loop at once, and the loop
    // would spin on a port whose every read fails.
    platform::ResetEvent(readOverlapped.event);
    DropPendingPacket();
}

void SerialPort::RecoverReceive() {
    platform::CancelIo(handle);
    platform::Sleep(kRecoveryPauseMs);
    platform::ClearCommError(handle);
    platform::PurgeReceive(handle);
    platform::ResetEvent(readOverlapped.event);
    platform::ResetEvent(writeOverlapped.event);
    DropPendingPacket();
}

void SerialPort::FanOut() {
    for (Client* client : clients) {
        if (client != nullptr) client->Enqueue(pendingPacket);
    }
    DropPendingPacket();  // the port's own reference; with no client the packet goes here
}

bool SerialPort::Poll(float timeout) {
    if (!IsOpen()) return false;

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
        RecoverReceive();
        return false;
    }
    if (length > 1) {
        switch (platform::StartRead(handle, &pendingPacket->bytes[1], length - 1)) {
            case platform::IoStatus::Completed:
                break;
            case platform::IoStatus::Failed:
                DropPendingPacket();
                return false;
            case platform::IoStatus::Pending:
                if (platform::WaitForOne(readOverlapped.event,
                                         lib::ToMilliseconds(interByteTimeout)) ==
                    platform::kWaitTimeout) {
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

void SerialPort::Write(const void* data, uint32_t length) {
    if (!IsOpen()) return;
    if (platform::StartWrite(handle, data, length) == platform::IoStatus::Pending) {
        platform::WaitWrite(handle);
    }
    // A completed write leaves the write event set, and the event is in the wait set: left so,
    // it would end every idle wait of the main loop at once and keep the server spinning. The
    // write is over, so nothing else is waiting for this signal.
    platform::ResetEvent(writeOverlapped.event);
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

bool PollAllPorts() {
    for (SerialPort& port : portTable) {
        if (port.IsOpen() && port.Poll(0.0f)) return true;
    }
    return false;
}
