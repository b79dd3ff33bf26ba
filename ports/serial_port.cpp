// Port sessions: opening a port for its first client, sharing it, changing its rate and closing
// it after its last client.

#include "ports/serial_port.h"

#include <cstdio>
#include <cstring>

#include "base/exception.h"

namespace {

constexpr int32_t kAcceptedRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                      19200, 38400, 56000, 57600, 115200, 128000, 256000};

// Once a frame's length byte is in, the rest of the frame may take the time of this many bits at
// the port's rate, less kAllowanceOffsetSeconds, but never less than kMinInterByteSeconds.
constexpr double kFrameAllowanceBits = 4864.0;
// 4864/38400 - 0.1, rounded down: the allowance reaches the floor at 38400 bit/s, so that every
// faster rate gets the floor alone.
constexpr double kAllowanceOffsetSeconds = 0.026666665;
// The shortest wait for the rest of a frame: a device pausing briefly mid-frame is not cut off.
constexpr double kMinInterByteSeconds = 0.1;

// Number of characters of `text` before its NUL, looking at no more than `limit` bytes; `limit`
// when there is no NUL among them.
size_t BoundedLength(const char* text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length] != '\0') ++length;
    return length;
}

// A port name as the console shows it: the `length` bytes of `text`, with every byte that is not
// printable ASCII written as \xNN. A name comes from a client, and its control bytes would
// otherwise reach the console's terminal as commands (escape sequences, a bell, a carriage
// return that hides the line).
struct ShownName {
    char text[SerialPort::kNameSize * 4 + 1];

    ShownName(const char* name, size_t length) {
        static const char kDigits[] = "0123456789ABCDEF";
        size_t out = 0;
        for (size_t i = 0; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(name[i]);
            if (byte >= 0x20 && byte < 0x7F) {
                text[out++] = static_cast<char>(byte);
            } else {
                text[out++] = '\\';
                text[out++] = 'x';
                text[out++] = kDigits[byte >> 4];
                text[out++] = kDigits[byte & 0x0F];
            }
        }
        text[out] = '\0';
    }
};

}  // namespace

float ClampTimeout(float seconds) {
    if (!(seconds > 0.0f)) return 0.0f;  // negative, zero or not a number
    if (seconds > kMaxCallerTimeout) return kMaxCallerTimeout;
    return seconds;
}

bool IsAcceptedBaudRate(int32_t rate) {
    for (int32_t accepted : kAcceptedRates) {
        if (rate == accepted) return true;
    }
    return false;
}

float InterByteTimeoutFor(int32_t rate) {
    // In double precision: single precision gives other floats at 110, 14400 and 19200 bit/s.
    const double seconds =
        kFrameAllowanceBits / static_cast<double>(rate) - kAllowanceOffsetSeconds;
    return seconds < kMinInterByteSeconds ? static_cast<float>(kMinInterByteSeconds)
                                          : static_cast<float>(seconds);
}

SerialPort::SerialPort() {
    readOverlapped.event = platform::CreateEventObject(nullptr);
    writeOverlapped.event = platform::CreateEventObject(nullptr);
}

SerialPort::~SerialPort() {
    platform::CloseHandle(readOverlapped.event);
    platform::CloseHandle(writeOverlapped.event);
}

bool SerialPort::NameEquals(const char* text) const {
    // A text without a NUL in kNameSize bytes is longer than any name.
    return BoundedLength(text, kNameSize) < kNameSize && platform::SamePortName(name, text);
}

bool SerialPort::IsOpenAs(const char* text) const {
    return IsOpen() && BoundedLength(text, kNameSize) < kNameSize &&
           platform::NamesOpenDevice(handle, name, text);
}

void SerialPort::Attach(const char* requested, int32_t rate, Client* client, HandleWatch& waitSet) {
    const size_t length = BoundedLength(requested, kNameSize);
    std::printf("Connecting %s at %d bps.\n", ShownName(requested, length).text, rate);
    if (!IsAcceptedBaudRate(rate)) throw exception("Invalid baud rate.");
    // A name that does not fit `name` with its NUL cannot be any device's: refused before the
    // entry changes.
    if (length == kNameSize) throw exception("Failed to open COM port.");

    if (!IsOpen()) {
        std::memcpy(name, requested, length);
        name[length] = '\0';
        platform::ResetEvent(readOverlapped.event);
        platform::ResetEvent(writeOverlapped.event);
        waitSet.Watch(readOverlapped.event);
        try {
            waitSet.Watch(writeOverlapped.event);
        } catch (...) {
            waitSet.Unwatch(readOverlapped.event);
            throw;
        }
        handle = platform::OpenSerial(name, readOverlapped.event, writeOverlapped.event);
        if (handle == nullptr) {
            waitSet.Unwatch(writeOverlapped.event);
            waitSet.Unwatch(readOverlapped.event);
            throw exception("Failed to open COM port.");
        }
        watch = &waitSet;
        platform::GetCommTimeouts(handle, &savedTimeouts);
        // No time-outs at all: a read completes only when every requested byte is in; Poll and
        // Probe time their waits themselves.
        platform::SetCommTimeouts(handle, platform::CommTimeouts{});
        baudRate = 0;  // so that a freshly opened port always gets the rate
    }

    if (baudRate != rate) ApplyRate(rate);

    for (Client* registered : clients) {
        if (registered == client) return;
    }
    for (Client*& slot : clients) {
        if (slot == nullptr) {
            client->AttachTo(this);
            slot = client;
            return;
        }
    }
}

void SerialPort::ApplyRate(int32_t rate) {
    // The line settings are not checked: a connection goes ahead even when the driver refuses
    // them. A state that cannot be read is not written back.
    platform::LineState state{};
    if (platform::GetLineState(handle, &state)) {
        state.byteSize = 8;
        state.parity = platform::kNoParity;
        state.stopBits = platform::kOneStopBit;
        state.baudRate = static_cast<uint32_t>(rate);
        platform::SetLineState(handle, state);
    }
    baudRate = rate;
    interByteTimeout = InterByteTimeoutFor(rate);
}

void SerialPort::Detach(Client* client) {
    client->AttachTo(nullptr);
    bool occupied = false;
    for (Client*& slot : clients) {
        if (slot == client) {
            slot = nullptr;
        } else if (slot != nullptr) {
            occupied = true;
        }
    }
    if (occupied || !IsOpen()) return;

    std::printf("Disconnecting %s.\n", ShownName(name, std::strlen(name)).text);
    watch->Unwatch(writeOverlapped.event);
    watch->Unwatch(readOverlapped.event);
    watch = nullptr;
    platform::CancelIo(handle);
    platform::SetCommTimeouts(handle, savedTimeouts);
    platform::CloseSerial(handle);
    handle = nullptr;
    settlingUntil = 0;
    // The packet may be the buffer of the read that was outstanding: released only now that the
    // read is cancelled and the device closed.
    if (pendingPacket != nullptr) DropPendingPacket();
}

void SerialPort::SetBaudRate(int32_t rate) {
    platform::LineState state{};
    // Checked before the rate, so a closed entry reports this whatever the rate.
    if (!platform::GetLineState(handle, &state)) throw exception("Error acessing com port.");
    if (!IsAcceptedBaudRate(rate)) throw exception("Invalid baud rate specified.");
    state.baudRate = static_cast<uint32_t>(rate);
    if (!platform::SetLineState(handle, state)) {
        throw exception("Failed to set com port baud rate.");
    }
    baudRate = rate;
    interByteTimeout = InterByteTimeoutFor(rate);
}

SerialPort* FindFreePort(std::span<SerialPort> table) {
    for (SerialPort& port : table) {
        if (!port.IsOpen()) return &port;
    }
    return nullptr;
}

void ConnectToPort(std::span<SerialPort> table, HandleWatch& waitSet, const char* name,
                   int32_t rate, Client* client) {
    // The open port of that device first: a closed entry of the same name would open the
    // device a second time.
    SerialPort* entry = nullptr;
    for (SerialPort& port : table) {
        if (port.IsOpenAs(name)) {
            entry = &port;
            break;
        }
    }
    for (SerialPort& port : table) {
        if (entry == nullptr && !port.IsOpen() && port.NameEquals(name)) entry = &port;
    }
    if (entry == nullptr) entry = FindFreePort(table);
    // Every open entry has a client, so with a client still free there is always a closed
    // entry; a caller that breaks this gets a refusal rather than a crash.
    if (entry == nullptr) throw exception("Failed to open COM port.");
    entry->Attach(name, rate, client, waitSet);
}
