// The shared serial ports, in the order a port lives: its session (opened for its first client,
// shared, its rate changed, closed after its last client), the receive path (Poll cuts a frame
// out of the byte stream and FanOut hands it to every client of the port), probing (writing is in
// port_output.cpp), and the port table.

#include "ports/serial_port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/exception.h"
#include "base/log.h"
#include "base/timeout.h"
#include "platform/clock.h"
#include "wire/rates.h"

namespace {

using std::chrono::milliseconds;
using Clock = SerialPort::Clock;
using TimePoint = SerialPort::TimePoint;

// Once a frame's length byte is in, the rest of the frame may take the time of this many bits at
// the port's rate, less kAllowanceOffsetSeconds, but never less than kMinInterByteSeconds.
constexpr double kFrameAllowanceBits = 4864.0;
// 4864/38400 - 0.1, rounded down: the allowance reaches the floor at 38400 bit/s, so that every
// faster rate gets the floor alone.
constexpr double kAllowanceOffsetSeconds = 0.026666665;
// The shortest wait for the rest of a frame: a device pausing briefly mid-frame is not cut off.
constexpr double kMinInterByteSeconds = 0.1;

constexpr int32_t kProbeRate = 19200;
constexpr unsigned char kProbeRequest = 0x01;
constexpr unsigned char kProbeAnswer = 0x3F;
constexpr milliseconds kProbePause{4};
constexpr milliseconds kSettling{100};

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

// The rates a port accepts, for a refusal: "110, 300, ..., 256000".
std::string RateList() {
    std::string list;
    for (const int32_t rate : kSupportedRates) {
        if (!list.empty()) list += ", ";
        list += std::to_string(rate);
    }
    return list;
}

ConnectReason ReasonOf(platform::OpenFailure failure) {
    switch (failure) {
        case platform::OpenFailure::NoSuchDevice:
            return ConnectReason::NoSuchDevice;
        case platform::OpenFailure::PermissionDenied:
            return ConnectReason::PermissionDenied;
        case platform::OpenFailure::Busy:
            return ConnectReason::Busy;
        case platform::OpenFailure::NotATerminal:
            return ConnectReason::NotATerminal;
        case platform::OpenFailure::None:
        case platform::OpenFailure::SystemError:
            break;
    }
    return ConnectReason::SystemError;
}

constexpr char kOpenFailed[] = "Failed to open COM port.";

}  // namespace

std::string ShownPortName(const char* text) {
    return ShownName(text, BoundedLength(text, SerialPort::kNameSize)).text;
}

float ClampTimeout(float seconds) {
    if (!(seconds > 0.0f)) return 0.0f;  // negative, zero or not a number
    if (seconds > kMaxCallerTimeout) return kMaxCallerTimeout;
    return seconds;
}

milliseconds CallerTimeout(float seconds) {
    return lib::ToMilliseconds(ClampTimeout(seconds));
}

milliseconds InterByteTimeoutFor(int32_t rate) {
    const double seconds =
        std::max(kFrameAllowanceBits / static_cast<double>(rate) - kAllowanceOffsetSeconds,
                 kMinInterByteSeconds);
    return std::chrono::round<milliseconds>(std::chrono::duration<double>(seconds));
}

SerialPort::SerialPort() {
    readIo.event.Reset(platform::CreateEventObject(nullptr));
    writeIo.event.Reset(platform::CreateEventObject(nullptr));
}

bool SerialPort::NameEquals(const char* text) const {
    // A text without a NUL in kNameSize bytes is longer than any name.
    return BoundedLength(text, kNameSize) < kNameSize && platform::SamePortName(name, text);
}

bool SerialPort::IsOpenAs(const char* text) const {
    return IsOpen() && (platform::NamesOpenDevice(handle, setting.device.c_str(), text) ||
                        platform::SamePortName(name, text));
}

void SerialPort::Attach(const char* requested, int32_t rate, Client* client, HandleWatch& waitSet,
                        std::optional<Framing> framingAsked, const NamedPort* named) {
    const size_t length = BoundedLength(requested, kNameSize);
    Log(Priority::Info, "Connecting %s at %d bps.\n", ShownName(requested, length).text, rate);
    if (!IsSupportedRate(rate)) {
        throw ConnectRefused(
            "Invalid baud rate.", ConnectReason::BadRate, 0,
            std::to_string(rate) + " bit/s is not an accepted rate; use one of " + RateList());
    }
    // A name that does not fit `name` with its NUL cannot be any device's: refused before the
    // entry changes.
    if (length == kNameSize) {
        throw ConnectRefused(kOpenFailed, ConnectReason::BadName, 0,
                             "the name has no end within its 64 bytes; a port name has at most "
                             "63 characters");
    }
    if (length == 0) {
        throw ConnectRefused(kOpenFailed, ConnectReason::BadName, 0,
                             "the port name is empty; give the name of a serial port");
    }
    // The pins: an open entry's own, those of the named port that a closed one opens.
    const NamedPort* pins = IsOpen() ? &setting : named;
    if (pins != nullptr && pins->rate && rate != *pins->rate) {
        const std::string pinned = std::to_string(*pins->rate);
        throw ConnectRefused("Invalid baud rate.", ConnectReason::RatePinned, 0,
                             "port " + pins->name + " is pinned at " + pinned + " bps by " +
                                 pins->file + "; connect at " + pinned + " bps or change the file");
    }
    const bool modePinned = pins != nullptr && pins->framing;
    const Framing asked = framingAsked.value_or(modePinned ? *pins->framing : Framing::Frames);
    if (modePinned && asked != *pins->framing) {
        const std::string mode = kFramingNames[static_cast<uint32_t>(*pins->framing)];
        throw ConnectRefused("Port pinned to another framing mode.", ConnectReason::FramingMismatch,
                             0,
                             "port " + pins->name + " is pinned to " + mode + " mode by " +
                                 pins->file + "; connect in " + mode + " mode or change the file");
    }
    if (IsOpen() && framing != asked) {
        const std::string mode = kFramingNames[static_cast<uint32_t>(framing)];
        throw ConnectRefused(
            "Port open in another framing mode.", ConnectReason::FramingMismatch, 0,
            "the port is open in " + mode + " mode and the connect asks for " +
                kFramingNames[static_cast<uint32_t>(asked)] + " mode; connect in " + mode +
                " mode, or disconnect its clients first");
    }
    if (!IsOpen()) {
        Open(requested, length, named, waitSet);
        framing = asked;
        if (framing != Framing::Frames) {
            Log(Priority::Info, "  framing: %s\n", kFramingNames[static_cast<uint32_t>(framing)]);
        }
    } else if (waiting) {
        platform::OpenError why;
        if (!TryReopen(&why)) {
            throw ConnectRefused(kOpenFailed, ConnectReason::DeviceGone, why.systemError,
                                 "the device has gone (" + std::string(goneReason) +
                                     ") and has not returned: " + why.text);
        }
    }
    if (baudRate != rate) {
        ApplyRate(rate);
        NoticeClients(false);  // the client that asked is not registered yet
    }
    Register(client);
}

void SerialPort::Open(const char* requested, size_t length, const NamedPort* named,
                      HandleWatch& waitSet) {
    if (named != nullptr) {
        setting = *named;
    } else {
        setting = NamedPort{std::string(requested, length), std::string(requested, length)};
    }
    // A named port's name fits: the file's loader refuses longer ones.
    const size_t shown = std::min(setting.name.size(), kNameSize - 1);
    std::memcpy(name, setting.name.data(), shown);
    name[shown] = '\0';
    platform::OpenError why;
    if (!OpenDevice(waitSet, &why)) {
        throw ConnectRefused(kOpenFailed, ReasonOf(why.failure), why.systemError,
                             std::move(why.text));
    }
    baudRate = 0;  // so that a freshly opened port always gets the rate
}

bool SerialPort::OpenDevice(HandleWatch& waitSet, platform::OpenError* why) {
    platform::ResetEvent(readIo.event.Get());
    platform::ResetEvent(writeIo.event.Get());
    waitSet.Watch(readIo.event.Get());
    try {
        waitSet.Watch(writeIo.event.Get());
    } catch (...) {
        waitSet.Unwatch(readIo.event.Get());
        throw;
    }
    handle =
        platform::OpenSerial(setting.device.c_str(), readIo.event.Get(), writeIo.event.Get(), why);
    if (handle == nullptr) {
        waitSet.Unwatch(writeIo.event.Get());
        waitSet.Unwatch(readIo.event.Get());
        return false;
    }
    watch = &waitSet;
    platform::GetSerialTimeouts(handle, &savedTimeouts);
    // No time-outs at all: a read completes only when every requested byte is in; Poll and
    // Probe time their waits themselves.
    platform::SetSerialTimeouts(handle, platform::SerialTimeouts{});
    return true;
}

void SerialPort::CloseDevice() {
    watch->Unwatch(writeIo.event.Get());
    watch->Unwatch(readIo.event.Get());
    platform::CancelRead(handle);
    platform::SetSerialTimeouts(handle, savedTimeouts);
    platform::CloseSerial(handle);
    handle = nullptr;
    settlingUntil.reset();
    // A line or chunk in progress goes with the device: its read is cancelled.
    streamReading = false;
    streamPayload = 0;
    chunkUntil.reset();
    // The packet may be the buffer of the read that was outstanding: released only now that the
    // read is cancelled and the device closed.
    if (pendingPacket) DropPendingPacket();
}

uint32_t SerialPort::OpenState() const {
    if (waiting) return lib::kPortWaiting;
    return handle != nullptr ? 1u : 0u;
}

void SerialPort::NoteOpenState() {
    lib::StatisticsUpdate update(*statistics);
    update.Set(statistics->open, OpenState());
}

void SerialPort::NoticeClients(bool lost) {
    for (Client* client : clients) {
        if (client != nullptr) client->Notice(lost);
    }
}

bool SerialPort::CheckDeviceGone() {
    char reason[kReasonTextSize] = {};
    if (!platform::DeviceGone(handle, reason, sizeof reason)) return false;
    Log(Priority::Warning, "Device %s gone, waiting for it to return.\n",
        ShownName(name, std::strlen(name)).text);
    CloseDevice();
    waiting = true;
    std::memcpy(goneReason, reason, sizeof goneReason);
    platform::ResetEvent(readIo.event.Get());
    platform::ResetEvent(writeIo.event.Get());
    while (outgoingCount != 0) EndFirstWrite(OutgoingWrite::State::DeviceGone);
    outputCheckAt.reset();
    reopenAt = Clock::now() + kReopenInterval;
    NoteOpenState();
    NoticeClients(true);
    return true;
}

bool SerialPort::TryReopen(platform::OpenError* why) {
    if (!waiting) return false;
    bool opened = false;
    try {
        opened = OpenDevice(*watch, why);
    } catch (const exception&) {
        // The wait set had room for the events before: not reached.
    }
    if (!opened) {
        reopenAt = Clock::now() + kReopenInterval;
        return false;
    }
    waiting = false;
    reopenAt.reset();
    std::memset(goneReason, 0, sizeof goneReason);
    ApplyRate(baudRate);
    NoteOpenState();
    Log(Priority::Notice, "Device %s back at %d bps.\n", ShownName(name, std::strlen(name)).text,
        baudRate);
    NoticeClients(false);
    return true;
}

void SerialPort::Register(Client* client) {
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
    NoteRate(rate);
}

void SerialPort::NoteRate(int32_t rate) {
    baudRate = rate;
    interByteTimeout = InterByteTimeoutFor(rate);
    chunkGap = std::chrono::microseconds(ChunkGapMicroseconds(rate));
}

void SerialPort::Detach(Client* client) {
    DropWrite(client->Outgoing());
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

    Log(Priority::Info, "Disconnecting %s.\n", ShownName(name, std::strlen(name)).text);
    if (handle != nullptr) CloseDevice();
    watch = nullptr;
    waiting = false;
    reopenAt.reset();
    std::memset(goneReason, 0, sizeof goneReason);
}

void SerialPort::SetBaudRate(int32_t rate) {
    platform::LineState state{};
    // Checked before the rate, so a closed entry reports this whatever the rate.
    if (!platform::GetLineState(handle, &state)) throw exception("Error acessing com port.");
    if (!IsSupportedRate(rate)) throw exception("Invalid baud rate specified.");
    state.baudRate = static_cast<uint32_t>(rate);
    if (!platform::SetLineState(handle, state)) {
        throw exception("Failed to set com port baud rate.");
    }
    NoteRate(rate);
}

// --- Receiving -----------------------------------------------------------------------------------

platform::IoStatus SerialPort::StartLengthRead() {
    return platform::StartRead(handle, &pendingPacket->Bytes()[0], 1);
}

void SerialPort::DropPendingPacket() {
    pendingPacket.Reset();
    frameUntil.reset();
}

void SerialPort::Count(uint64_t lib::PortStatistics::*counter) {
    lib::StatisticsUpdate update(*statistics);
    update.Add((*statistics).*counter);
}

void SerialPort::DropFailedRead() {
    Count(&lib::PortStatistics::failedReads);
    if (CheckDeviceGone()) return;
    // Left set, the event would end every idle wait of the main loop at once, and the loop
    // would spin on a port whose every read fails.
    platform::ResetEvent(readIo.event.Get());
    DropPendingPacket();
}

void SerialPort::RecoverReceive() {
    platform::CancelRead(handle);
    platform::ResetEvent(readIo.event.Get());
    platform::ResetEvent(writeIo.event.Get());
    DropPendingPacket();
    // No read is outstanding while the port settles, so its event stays quiet and the main loop
    // sleeps; IdleWait wakes it at the deadline.
    settlingUntil = Clock::now() + kSettling;
}

bool SerialPort::FinishSettling(std::optional<TimePoint> until) {
    const TimePoint now = Clock::now();
    if (now < *settlingUntil) {
        if (!until || *until < *settlingUntil) return false;
        platform::Sleep(std::chrono::ceil<milliseconds>(*settlingUntil - now));
    }
    settlingUntil.reset();
    platform::ClearLineErrors(handle);
    platform::PurgeReceive(handle);
    return true;
}

bool SerialPort::WaitForRead(std::optional<TimePoint> until) {
    const uint32_t waitMs = until ? platform::WaitMilliseconds(*until - Clock::now()) : 0;
    return platform::WaitForOne(readIo.event.Get(), waitMs) == platform::kWaitSignalled;
}

void SerialPort::FanOut(PacketRef frame) {
    {
        lib::StatisticsUpdate update(*statistics);
        update.Add(statistics->frames);
        update.Add(statistics->bytes, frame->Length());
        update.Set(statistics->lastFrame, platform::WallClockMicroseconds());
    }
    for (Client* client : clients) {
        if (client != nullptr) client->Enqueue(frame);
    }
}

bool SerialPort::Poll(milliseconds timeout) {
    if (handle == nullptr) return false;  // closed, or waiting for its device
    // The end of the caller's wait; none for a poll that does not wait (no clock read).
    const std::optional<TimePoint> until =
        timeout > milliseconds::zero() ? std::optional(Clock::now() + timeout) : std::nullopt;
    if (framing != Framing::Frames) return PollStream(until);
    if (settlingUntil && !FinishSettling(until)) return false;

    ReadStep step = pendingPacket ? ReadStep::UnderWay : StartFrame();
    for (;;) {
        switch (step) {
            case ReadStep::UnderWay:
                step = AwaitRead(until);
                break;
            case ReadStep::Ended:
                step = TakeRead();
                break;
            case ReadStep::Complete: {
                // The queues get a copy that holds just the frame: a queue of short frames then
                // takes a fraction of the memory, and of the cache, that full receive buffers
                // would. Without memory for the copy, the buffer itself is queued.
                PacketRef copy = Packet::CopyOf(*pendingPacket);
                FanOut(copy ? std::move(copy) : pendingPacket);
                DropPendingPacket();  // the port's own reference
                return true;
            }
            case ReadStep::Stopped:
                return false;
        }
    }
}

SerialPort::ReadStep SerialPort::StartFrame() {
    pendingPacket = Packet::Create(Packet::kSize);
    if (!pendingPacket) return ReadStep::Stopped;  // no memory: try again on a later poll
    switch (StartLengthRead()) {
        case platform::IoStatus::Completed:
            // A read that completes at once needs no wait and no look at its outcome.
            return ReadStep::Ended;
        case platform::IoStatus::Pending:
            return ReadStep::UnderWay;
        case platform::IoStatus::Failed:
            break;
    }
    DropFailedRead();
    return ReadStep::Stopped;
}

SerialPort::ReadStep SerialPort::AwaitRead(std::optional<TimePoint> until) {
    // For the length byte until `until`; for the rest of the frame until `until` or the frame's
    // own deadline, whichever comes first.
    if (!WaitForRead(frameUntil && until ? std::min(*frameUntil, *until) : until)) {
        if (frameUntil && Clock::now() >= *frameUntil) {
            Count(&lib::PortStatistics::interByteTimeouts);
            RecoverReceive();
        }
        // Otherwise the read stays under way for the next poll.
        return ReadStep::Stopped;
    }
    // The read has ended, but it may have failed and brought none of its bytes.
    if (!platform::ReadSucceeded(handle)) {
        DropFailedRead();
        return ReadStep::Stopped;
    }
    return ReadStep::Ended;
}

SerialPort::ReadStep SerialPort::TakeRead() {
    if (frameUntil) return ReadStep::Complete;  // the rest of the frame is in

    const uint32_t length = pendingPacket->Length();
    if (length == 0) {
        // Not a frame: the stream has lost its boundaries. Discard what is there, so that the
        // next byte to arrive is taken as a length byte.
        Count(&lib::PortStatistics::zeroLengthFrames);
        RecoverReceive();
        return ReadStep::Stopped;
    }
    if (length == 1) return ReadStep::Complete;
    switch (platform::StartRead(handle, &pendingPacket->Bytes()[1], length - 1)) {
        case platform::IoStatus::Completed:
            return ReadStep::Complete;
        case platform::IoStatus::Pending:
            // The rest of the frame comes within the inter-byte time-out, counted from now, or
            // the frame is cut. The read stays under way from one poll to the next; its
            // completion sets the read event, which ends the main loop's idle wait, and IdleWait
            // wakes the loop at the deadline.
            frameUntil = Clock::now() + interByteTimeout;
            return ReadStep::UnderWay;
        case platform::IoStatus::Failed:
            break;
    }
    DropFailedRead();
    return ReadStep::Stopped;
}

bool SerialPort::PollStream(std::optional<TimePoint> until) {
    bool delivered = false;
    for (;;) {
        if (chunkUntil && Clock::now() >= *chunkUntil) {
            CutStreamFrame(kChunkType);
            delivered = true;
        }
        if (!streamReading) {
            switch (platform::StartRead(handle, streamInput, 1)) {
                case platform::IoStatus::Completed:
                    break;
                case platform::IoStatus::Pending:
                    streamReading = true;
                    break;
                case platform::IoStatus::Failed:
                    DropFailedRead();
                    return delivered;
            }
        }
        if (streamReading) {
            // Nothing more has come: a poll that delivered returns at once; one that waits does so
            // until `until`, or until the chunk's gap if that comes first.
            if (delivered) return true;
            const std::optional<TimePoint> waitUntil =
                until && chunkUntil ? std::min(*until, *chunkUntil) : until;
            if (!WaitForRead(waitUntil)) {
                if (chunkUntil && waitUntil && *waitUntil == *chunkUntil) continue;
                return false;
            }
            streamReading = false;
            if (!platform::ReadSucceeded(handle)) {
                DropFailedRead();
                return false;
            }
        }
        // The first byte is in; the rest of what has come follows it in one go.
        const int32_t more = platform::ReadWaiting(handle, streamInput + 1, sizeof streamInput - 1);
        if (more < 0) {
            DropFailedRead();
            return delivered;
        }
        if (TakeStream(streamInput, 1 + static_cast<uint32_t>(more))) delivered = true;
    }
}

bool SerialPort::TakeStream(const unsigned char* bytes, uint32_t count) {
    bool delivered = false;
    const bool lines = framing == Framing::Lines;
    for (uint32_t i = 0; i < count; ++i) {
        streamFrame[2 + streamPayload++] = bytes[i];
        if (lines && bytes[i] == '\n') {
            CutStreamFrame(kLineType);
            delivered = true;
        } else if (streamPayload == kMaxPayload) {
            CutStreamFrame(lines ? kLinePieceType : kChunkType);
            delivered = true;
        }
    }
    if (!lines && streamPayload != 0) {
        if (ChunkEndsWithEachRead(baudRate)) {
            // A gap shorter than a wait can be: what has come goes at once.
            CutStreamFrame(kChunkType);
            delivered = true;
        } else {
            // The chunk ends after an idle gap counted from its last byte.
            chunkUntil = Clock::now() + chunkGap;
        }
    }
    return delivered;
}

void SerialPort::CutStreamFrame(unsigned char type) {
    const uint32_t length = 2 + streamPayload;
    streamPayload = 0;
    chunkUntil.reset();
    streamFrame[0] = static_cast<unsigned char>(length);
    streamFrame[1] = type;
    PacketRef frame = Packet::Create(length);
    if (!frame) return;  // no memory: the frame is lost
    std::memcpy(frame->Bytes(), streamFrame, length);
    frame->MarkAlwaysDelivered();
    FanOut(std::move(frame));
}

// --- Probing (writing: port_output.cpp) ---------------------------------------------------------

bool SerialPort::Probe(milliseconds timeout) {
    // A probe reads length bytes; a port in Lines or Bytes mode is not probed.
    if (waiting || OutputBusy() || framing != Framing::Frames) return false;
    if (setting.rate && *setting.rate != kProbeRate) {
        Log(Priority::Info, "Probe of %s not sent: pinned at %d bps by %s.\n",
            ShownName(name, std::strlen(name)).text, *setting.rate, setting.file.c_str());
        return false;
    }
    const int32_t savedRate = baudRate;
    SetBaudRate(kProbeRate);  // on failure nothing has changed yet
    // A device that went during the probe comes back at the previous rate.
    const auto restore = [this, savedRate] {
        if (waiting) {
            NoteRate(savedRate);
        } else {
            SetBaudRate(savedRate);  // an exception from this one goes to the caller
        }
    };
    bool answered = false;
    try {
        answered = ProbeAtCurrentRate(std::max(timeout, milliseconds::zero()));
    } catch (...) {
        restore();
        return false;
    }
    // An answer leaves the port at the probe rate.
    if (!answered) {
        restore();
    } else if (savedRate != kProbeRate) {
        NoticeClients(false);
    }
    return answered;
}

bool SerialPort::ProbeAtCurrentRate(milliseconds timeout) {
    if (!StartProbeRead()) return false;
    const TimePoint until = Clock::now() + timeout;
    do {
        Write(&kProbeRequest, 1);
        if (handle == nullptr) return false;  // the device went away
        platform::Sleep(kProbePause);
        // A device that sends without pause keeps the read event set: the look at its bytes then
        // ends at the probe's deadline, and takes at least the time of one pause.
        switch (ExamineProbeReplies(std::max(until, Clock::now() + kProbePause))) {
            case ProbeReply::Answered:
                return true;
            case ProbeReply::Failed:
                return false;
            case ProbeReply::None:
                break;
        }
    } while (Clock::now() < until);
    // The length-byte read stays outstanding for the next poll.
    return false;
}

bool SerialPort::StartProbeRead() {
    if (settlingUntil) {
        // What came in before the settling ends is not looked at, for an answer either.
        FinishSettling(settlingUntil);
    }
    if (frameUntil) {
        // A frame in progress is given up: every byte that comes during the probe is examined
        // for the answer and dropped, and the next poll takes the first byte after the probe as
        // a length byte.
        platform::CancelRead(handle);
        frameUntil.reset();
        if (StartLengthRead() == platform::IoStatus::Failed) {
            DropPendingPacket();
            return false;
        }
    }
    if (!pendingPacket) {
        pendingPacket = Packet::Create(Packet::kSize);
        if (!pendingPacket) return false;
        if (StartLengthRead() == platform::IoStatus::Failed) {
            DropPendingPacket();
            return false;
        }
    }
    return true;
}

SerialPort::ProbeReply SerialPort::ExamineProbeReplies(TimePoint until) {
    // Every byte that has come is examined and dropped; a read that completes at once sets the
    // event again.
    while (platform::WaitForOne(readIo.event.Get(), 0) == platform::kWaitSignalled) {
        if (!platform::ReadSucceeded(handle)) {
            DropFailedRead();
            return ProbeReply::Failed;
        }
        if (pendingPacket->Bytes()[0] == kProbeAnswer) {
            DropPendingPacket();
            return ProbeReply::Answered;
        }
        if (StartLengthRead() == platform::IoStatus::Failed) {
            DropPendingPacket();
            return ProbeReply::Failed;
        }
        if (Clock::now() >= until) break;
    }
    return ProbeReply::None;
}

// --- The port table ------------------------------------------------------------------------------

SerialPort* FindFreePort(std::span<SerialPort> table) {
    for (SerialPort& port : table) {
        if (!port.IsOpen()) return &port;
    }
    return nullptr;
}

const NamedPort* FindNamedPort(std::span<const NamedPort> names, const char* request) {
    for (const NamedPort& named : names) {
        if (platform::SamePortName(named.name.c_str(), request)) return &named;
    }
    for (const NamedPort& named : names) {
        if (platform::SameDevice(named.device.c_str(), request)) return &named;
    }
    return nullptr;
}

namespace {

// What a client's `name` asks for: the name up to its NUL (empty when it has none in its
// kNameSize bytes: such a name names nothing, and Attach refuses it), and its named port.
struct Request {
    std::string name;
    const NamedPort* named = nullptr;

    Request(std::span<const NamedPort> names, const char* text) {
        const size_t length = BoundedLength(text, SerialPort::kNameSize);
        if (length == SerialPort::kNameSize) return;
        name.assign(text, length);
        named = FindNamedPort(names, name.c_str());
    }

    // The open entry that it joins: the one of the device it names, or of its named port's.
    SerialPort* OpenEntry(std::span<SerialPort> table) const {
        if (name.empty()) return nullptr;
        for (SerialPort& port : table) {
            if (port.IsOpenAs(name.c_str()) ||
                (named != nullptr && port.IsOpenAs(named->device.c_str()))) {
                return &port;
            }
        }
        return nullptr;
    }
};

}  // namespace

SerialPort* FindOpenPort(std::span<SerialPort> table, std::span<const NamedPort> names,
                         const char* name) {
    return Request(names, name).OpenEntry(table);
}

void ConnectToPort(std::span<SerialPort> table, std::span<const NamedPort> names,
                   HandleWatch& waitSet, const char* name, int32_t rate, Client* client,
                   std::optional<Framing> framing) {
    const Request request(names, name);
    const NamedPort* named = request.named;
    // The open port of that device first: a closed entry of the same name would open the
    // device a second time.
    SerialPort* entry = request.OpenEntry(table);
    const char* shown = named != nullptr ? named->name.c_str() : name;
    for (SerialPort& port : table) {
        if (entry == nullptr && !port.IsOpen() && port.NameEquals(shown)) entry = &port;
    }
    if (entry == nullptr) entry = FindFreePort(table);
    // Every open entry has a client, so with a client still free there is always a closed
    // entry; a caller that breaks this gets a refusal rather than a crash.
    if (entry == nullptr) {
        throw ConnectRefused(kOpenFailed, ConnectReason::PortTableFull, 0,
                             "all " + std::to_string(table.size()) +
                                 " port entries of the server are taken by other ports; "
                                 "disconnect the clients of one of them and connect again");
    }
    entry->Attach(name, rate, client, waitSet, framing, named);
}

bool ReopenWaitingPorts(std::span<SerialPort> table) {
    std::optional<TimePoint> now;  // read once, and only when an entry waits
    bool reopened = false;
    for (SerialPort& port : table) {
        if (!port.IsWaiting()) continue;
        if (!now) now = Clock::now();
        if (*now >= *port.ReopenDue() && port.TryReopen()) reopened = true;
    }
    return reopened;
}

bool PollAllPorts(std::span<SerialPort> table) {
    // Every port in every pass: a device that never pauses, on a lower entry, must not keep the
    // frames of the others from being received.
    bool delivered = false;
    for (SerialPort& port : table) {
        if (port.IsOpen() && port.Poll(milliseconds(0))) delivered = true;
    }
    return delivered;
}

milliseconds WaitBefore(std::optional<TimePoint> deadline, milliseconds longest) {
    if (!deadline) return longest;  // no clock read without a deadline
    return std::min(milliseconds(platform::WaitMilliseconds(*deadline - Clock::now())), longest);
}

milliseconds IdleWait(std::span<const SerialPort> table, milliseconds longest) {
    std::optional<TimePoint> soonest;
    for (const SerialPort& port : table) {
        const std::optional<TimePoint> until = port.NextDeadline();
        if (until && (!soonest || *until < *soonest)) soonest = until;
    }
    return WaitBefore(soonest, longest);
}
