// A port's writes: queued in the order they come, sent one after the other from the main loop,
// each given up once its device has taken nothing of it for a bound that depends on the port's
// rate alone (never on the write's size), and waited for only by callers that wait in the server.

#include <algorithm>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "ports/serial_port.h"

namespace {

using std::chrono::milliseconds;
using Clock = SerialPort::Clock;
using TimePoint = SerialPort::TimePoint;

constexpr milliseconds kStallBase{1000};
constexpr uint32_t kStallCharacters = 8;
constexpr milliseconds kStallMinCharacters{50};

}  // namespace

milliseconds WriteStall(int32_t rate) {
    // Whole milliseconds, rounded down.
    const milliseconds characters(
        rate > 0 ? kStallCharacters * 10 * 1000 / static_cast<uint32_t>(rate) : 0);
    return kStallBase + std::max(characters, kStallMinCharacters);
}

bool SerialPort::QueueWrite(OutgoingWrite& write) {
    if (waiting) {
        write.state = OutgoingWrite::State::DeviceGone;
        return false;
    }
    for (uint32_t i = 0; i < outgoingCount; ++i) {
        if (outgoing[i] == &write) return false;
    }
    if (outgoingCount == std::size(outgoing)) return false;  // not reached: one per caller
    write.state = OutgoingWrite::State::Pending;
    outgoing[outgoingCount++] = &write;
    PumpOutput();
    return true;
}

void SerialPort::EndFirstWrite(OutgoingWrite::State state) {
    OutgoingWrite& write = *outgoing[0];
    std::copy(outgoing + 1, outgoing + outgoingCount, outgoing);
    outgoing[--outgoingCount] = nullptr;
    writing = false;
    if (state == OutgoingWrite::State::Done && write.counted) {
        lib::StatisticsUpdate update(*statistics);
        update.Add(statistics->bytesWritten, write.bytes.size());
    }
    write.state = state;
    if (write.ended != nullptr) write.ended->Raise();
}

void SerialPort::PumpOutput() {
    while (outgoingCount != 0) {
        if (handle == nullptr) {
            EndFirstWrite(OutgoingWrite::State::Done);  // the bytes go nowhere
            continue;
        }
        if (!MoveFirstWrite(Clock::now())) return;
        // A completed write leaves the write event set, and the event is in the wait set: left
        // so, it would end every idle wait of the main loop at once. The next write resets it
        // when it starts.
        platform::ResetEvent(WriteEvent());
    }
    outputCheckAt.reset();
}

bool SerialPort::MoveFirstWrite(TimePoint now) {
    uint64_t taken = 0;
    uint32_t recheckMs = 0;
    platform::IoStatus status;
    if (!writing) {
        const std::vector<unsigned char>& bytes = outgoing[0]->bytes;
        writing = true;
        writeTaken = 0;
        writeProgress = now;
        status = platform::StartWrite(handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
    } else {
        status = platform::ContinueWrite(handle, &taken, &recheckMs);
    }
    if (status != platform::IoStatus::Pending) {
        // A device that went away refuses every write: the port lets it go, and every write
        // ends as DeviceGone. A write refused otherwise is over as well: its bytes go nowhere.
        if (status == platform::IoStatus::Failed && CheckDeviceGone()) return true;
        EndFirstWrite(OutgoingWrite::State::Done);
        return true;
    }
    if (taken != writeTaken) {
        writeTaken = taken;
        writeProgress = now;
    }
    const TimePoint stallAt = writeProgress + WriteStall(baudRate);
    if (now < stallAt) {
        outputCheckAt = std::min(stallAt, now + milliseconds(std::max(recheckMs, 1u)));
        return false;
    }
    platform::AbandonWrite(handle);
    EndFirstWrite(OutgoingWrite::State::GivenUp);
    return true;
}

void SerialPort::DropWrite(OutgoingWrite& write) {
    for (uint32_t i = 0; i < outgoingCount; ++i) {
        if (outgoing[i] != &write) continue;
        if (i == 0 && writing) {
            platform::AbandonWrite(handle);
            platform::ResetEvent(WriteEvent());
            writing = false;
        }
        std::copy(outgoing + i + 1, outgoing + outgoingCount, outgoing + i);
        outgoing[--outgoingCount] = nullptr;
        write.state = OutgoingWrite::State::None;
        if (write.ended != nullptr) write.ended->Raise();
        PumpOutput();
        return;
    }
}

bool SerialPort::Write(const void* data, uint32_t length) {
    if (!IsOpen()) return true;
    OutgoingWrite write;
    const auto* bytes = static_cast<const unsigned char*>(data);
    write.bytes.assign(bytes, bytes + length);
    write.counted = false;
    if (!QueueWrite(write)) return false;
    while (write.state == OutgoingWrite::State::Pending) {
        const uint32_t waitMs =
            outputCheckAt ? platform::WaitMilliseconds(*outputCheckAt - Clock::now()) : 0;
        platform::WaitForOne(WriteEvent(), waitMs);
        PumpOutput();
    }
    return write.state == OutgoingWrite::State::Done;
}

void PumpAllOutputs(std::span<SerialPort> table) {
    std::optional<TimePoint> now;
    for (SerialPort& port : table) {
        if (!port.OutputBusy()) continue;
        if (!now) now = Clock::now();
        const std::optional<TimePoint> due = port.OutputCheckDue();
        if (!due || *now >= *due ||
            platform::WaitForOne(port.WriteEvent(), 0) == platform::kWaitSignalled) {
            port.PumpOutput();
        }
    }
}

milliseconds OutputWait(std::span<const SerialPort> table, milliseconds longest) {
    std::optional<TimePoint> soonest;
    for (const SerialPort& port : table) {
        const std::optional<TimePoint> due = port.OutputCheckDue();
        if (due && (!soonest || *due < *soonest)) soonest = due;
    }
    return WaitBefore(soonest, longest);
}
