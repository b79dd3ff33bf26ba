// Serial devices on Windows: kernel32's communications functions and overlapped I/O on a COM
// port opened with FILE_FLAG_OVERLAPPED. Each direction has its own OVERLAPPED record whose
// hEvent is the caller's manual-reset event; Windows resets that event when an operation starts
// and sets it when the operation completes.

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace platform {

class SerialDevice {
  public:
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED readOverlapped = {};
    OVERLAPPED writeOverlapped = {};
    DWORD readCount = 0;  // bytes the read under way (or the last one) asked for
    DWORD readError = 0;  // the error of the last read that failed, 0 for none
    // The bytes of the write under way: an overlapped write may read its buffer until it
    // completes, and the caller's bytes are promised to be taken when StartWrite returns.
    std::vector<unsigned char> writeBuffer;
    size_t writeOffset = 0;  // bytes of writeBuffer that have gone out
    DWORD rate = 0;          // bit/s of the line as last set; sizes the pieces
};

static_assert(sizeof(DCB) <= sizeof(LineState::native), "the DCB must fit LineState::native");
static_assert(alignof(DCB) <= alignof(LineState), "the DCB must be aligned in LineState::native");
static_assert(kNoParity == NOPARITY && kOneStopBit == ONESTOPBIT);

namespace {

// A write goes out in pieces of about this much line time, each a WriteFile of its own: the
// driver tells how much of a write has gone out only when it completes (under Wine the output
// queue count of ClearCommError does not include a pending write), and a piece that completes is
// how a caller sees the device take output.
constexpr DWORD kPieceMilliseconds = 50;
// How soon a piece under way is looked at again if its event has not said so first.
constexpr uint32_t kPieceRecheckMs = 50;
// Pieces that ContinueWrite moves on in one call at most.
constexpr uint32_t kPiecesAtOnce = 16;

DWORD PieceSize(DWORD rate) {
    const DWORD bytes = rate / 10 * kPieceMilliseconds / 1000;  // 10 bits a byte
    return bytes > 0 ? bytes : 1;
}

// The longest wait of ReadWaiting for bytes that the driver said it holds.
constexpr DWORD kWaitingReadMs = 50;

// An NTSTATUS of failure, for a record that no operation will complete.
constexpr ULONG_PTR kStatusUnsuccessful = 0xC0000001;

IoStatus StatusOf(BOOL result, OVERLAPPED& overlapped) {
    if (result) return IoStatus::Completed;
    // ERROR_IO_PENDING: under way, the record's event is set when it completes. Anything else is
    // a failure, and the event is left as it was.
    if (::GetLastError() == ERROR_IO_PENDING) return IoStatus::Pending;
    // A call that fails at once (a device that went away refuses every write so) may leave the
    // record marked pending, as the call marked it when it began, and nothing will ever complete
    // it: GetOverlappedResult would then wait without end when the device is cancelled or
    // closed. The record says that it failed instead.
    overlapped.Internal = kStatusUnsuccessful;
    return IoStatus::Failed;
}

OpenError Failure(OpenFailure failure, DWORD code, std::string text) {
    OpenError error;
    error.failure = failure;
    error.systemError = static_cast<int32_t>(code);
    error.text = std::move(text);
    return error;
}

OpenError NotATerminal(const char* what) {
    return Failure(OpenFailure::NotATerminal, 0,
                   std::string("not a serial device: ") + what +
                       "; give the name of a serial port, such as COM3");
}

// Whether `name` is a COM port's name: COM and a number, also after the device prefix \\.\.
bool IsComName(const char* name) {
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    if (::_strnicmp(name, "COM", 3) != 0 || name[3] == '\0') return false;
    for (const char* digit = name + 3; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') return false;
    }
    return true;
}

// The system's words for the error `code`, on one line.
std::string SystemText(DWORD code) {
    char text[256] = {};
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         0, text, sizeof text, nullptr);
    std::string line(text, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '.')) {
        line.pop_back();
    }
    return line.empty() ? "error " + std::to_string(code)
                        : line + " (error " + std::to_string(code) + ")";
}

// The failure of CreateFileA on `name` with the error `code`.
OpenError OpenErrorOf(DWORD code, const char* name) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return Failure(OpenFailure::NoSuchDevice, code,
                           "no such device: nothing of that name exists (is it plugged in?)");
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: {
            // A COM port opens for one program at a time: the system refuses every other open,
            // and cannot say which program has it.
            const DWORD attributes = ::GetFileAttributesA(name);
            if (!IsComName(name) && attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                return NotATerminal("a folder");
            }
            if (IsComName(name) || code == ERROR_SHARING_VIOLATION) {
                return Failure(OpenFailure::Busy, code,
                               "in use by another program, which has it open; end that program "
                               "and connect again");
            }
            return Failure(OpenFailure::PermissionDenied, code,
                           "permission denied: this server's user may not open it");
        }
        default:
            return Failure(OpenFailure::SystemError, code,
                           "the system refused to open it: " + SystemText(code));
    }
}

}  // namespace

SerialDevice* OpenSerial(const char* name, Handle readEvent, Handle writeEvent, OpenError* why) {
    OpenError ignored;
    OpenError& error = why != nullptr ? *why : ignored;
    error = OpenError{};
    if (name == nullptr || name[0] == '\0') {
        error = OpenErrorOf(ERROR_FILE_NOT_FOUND, "");
        return nullptr;
    }
    // Share mode 0 asks for exclusive use. (Wine does not enforce it on serial devices: a second
    // open of the same COM port succeeds there.) OPEN_EXISTING never creates a file, and opening
    // an existing one with these flags does not change it.
    HANDLE handle = ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = OpenErrorOf(::GetLastError(), name);
        return nullptr;
    }

    // Only serial devices: a regular file is FILE_TYPE_DISK and a pipe FILE_TYPE_PIPE; other
    // character devices (NUL, the console) have no comm state.
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    const DWORD type = ::GetFileType(handle);
    if (type != FILE_TYPE_CHAR || !::GetCommState(handle, &dcb)) {
        ::CloseHandle(handle);
        error = NotATerminal(type == FILE_TYPE_DISK   ? "a plain file"
                             : type == FILE_TYPE_PIPE ? "a pipe"
                                                      : "a device that is no serial port");
        return nullptr;
    }

    auto* device = new (std::nothrow) SerialDevice;
    if (device == nullptr) {
        ::CloseHandle(handle);
        error = OpenErrorOf(ERROR_NOT_ENOUGH_MEMORY, name);
        return nullptr;
    }
    device->handle = handle;
    device->rate = dcb.BaudRate;
    device->readOverlapped.hEvent = readEvent;
    device->writeOverlapped.hEvent = writeEvent;
    return device;
}

bool CloseSerial(SerialDevice* device) {
    if (device == nullptr) return false;
    // Abandon what is under way, and wait until the driver has let go of the records and the
    // buffers before they are freed (CancelIo only requests the cancellation).
    ::CancelIo(device->handle);
    DWORD transferred = 0;
    ::GetOverlappedResult(device->handle, &device->readOverlapped, &transferred, TRUE);
    ::GetOverlappedResult(device->handle, &device->writeOverlapped, &transferred, TRUE);
    const bool closed = ::CloseHandle(device->handle) != FALSE;
    delete device;
    return closed;
}

bool SamePortName(const char* a, const char* b) {
    // COM names ignore letter case: "com3" opens COM3.
    const auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (;; ++a, ++b) {
        if (lower(*a) != lower(*b)) return false;
        if (*a == '\0') return true;
    }
}

bool NamesOpenDevice(SerialDevice*, const char* openedName, const char* name) {
    return SamePortName(openedName, name);
}

bool SameDevice(const char* a, const char* b) {
    return SamePortName(a, b);
}

bool GetSerialTimeouts(SerialDevice* device, SerialTimeouts* timeouts) {
    if (device == nullptr) return false;
    COMMTIMEOUTS native = {};
    if (!::GetCommTimeouts(device->handle, &native)) return false;
    timeouts->readIntervalTimeout = native.ReadIntervalTimeout;
    timeouts->readTotalTimeoutMultiplier = native.ReadTotalTimeoutMultiplier;
    timeouts->readTotalTimeoutConstant = native.ReadTotalTimeoutConstant;
    timeouts->writeTotalTimeoutMultiplier = native.WriteTotalTimeoutMultiplier;
    timeouts->writeTotalTimeoutConstant = native.WriteTotalTimeoutConstant;
    return true;
}

bool SetSerialTimeouts(SerialDevice* device, const SerialTimeouts& timeouts) {
    if (device == nullptr) return false;
    COMMTIMEOUTS native = {};
    native.ReadIntervalTimeout = timeouts.readIntervalTimeout;
    native.ReadTotalTimeoutMultiplier = timeouts.readTotalTimeoutMultiplier;
    native.ReadTotalTimeoutConstant = timeouts.readTotalTimeoutConstant;
    native.WriteTotalTimeoutMultiplier = timeouts.writeTotalTimeoutMultiplier;
    native.WriteTotalTimeoutConstant = timeouts.writeTotalTimeoutConstant;
    return ::SetCommTimeouts(device->handle, &native) != FALSE;
}

bool GetLineState(SerialDevice* device, LineState* state) {
    if (device == nullptr) return false;
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    if (!::GetCommState(device->handle, &dcb)) return false;
    *state = {};
    state->baudRate = dcb.BaudRate;
    state->byteSize = dcb.ByteSize;
    state->parity = dcb.Parity;
    state->stopBits = dcb.StopBits;
    std::memcpy(state->native, &dcb, sizeof(dcb));
    return true;
}

bool SetLineState(SerialDevice* device, const LineState& state) {
    if (device == nullptr) return false;
    // Everything but the four named fields goes back as it was read (flow control, special
    // characters, ...), so that writing the state changes only what the caller changed.
    DCB dcb;
    std::memcpy(&dcb, state.native, sizeof(dcb));
    dcb.DCBlength = sizeof(dcb);
    dcb.BaudRate = state.baudRate;
    dcb.ByteSize = state.byteSize;
    dcb.Parity = state.parity;
    dcb.StopBits = state.stopBits;
    if (!::SetCommState(device->handle, &dcb)) return false;
    device->rate = state.baudRate;
    return true;
}

IoStatus StartRead(SerialDevice* device, void* buffer, uint32_t count) {
    if (device == nullptr) return IoStatus::Failed;
    // The record is reused for every read: clear the offsets and status of the last one, but
    // keep its event. No byte count is asked for: for an overlapped read the count written by
    // ReadFile is not reliable (only GetOverlappedResult gives it), and a completed read is
    // taken to have filled its whole request.
    OVERLAPPED& overlapped = device->readOverlapped;
    HANDLE event = overlapped.hEvent;
    overlapped = {};
    overlapped.hEvent = event;
    device->readCount = count;
    const IoStatus status =
        StatusOf(::ReadFile(device->handle, buffer, count, nullptr, &overlapped), overlapped);
    device->readError = status == IoStatus::Failed ? ::GetLastError() : 0;
    return status;
}

int32_t ReadWaiting(SerialDevice* device, void* buffer, uint32_t count) {
    if (device == nullptr) return -1;
    // The driver's count of received bytes, and a read of no more than that: it completes from
    // the driver's buffer without waiting for the line.
    DWORD errors = 0;
    COMSTAT status = {};
    if (!::ClearCommError(device->handle, &errors, &status)) {
        device->readError = ::GetLastError();
        return -1;
    }
    const DWORD wanted = status.cbInQue < count ? status.cbInQue : count;
    if (wanted == 0) return 0;
    OVERLAPPED& overlapped = device->readOverlapped;
    HANDLE event = overlapped.hEvent;
    overlapped = {};
    overlapped.hEvent = event;
    device->readCount = wanted;
    if (StatusOf(::ReadFile(device->handle, buffer, wanted, nullptr, &overlapped), overlapped) ==
        IoStatus::Failed) {
        device->readError = ::GetLastError();
        return -1;
    }
    // Bounded all the same: a driver whose count was wrong gets the read cancelled, and what it
    // brought is taken.
    if (::WaitForSingleObject(event, kWaitingReadMs) != WAIT_OBJECT_0) {
        ::CancelIoEx(device->handle, &overlapped);
    }
    DWORD transferred = 0;
    if (!::GetOverlappedResult(device->handle, &overlapped, &transferred, TRUE) &&
        transferred == 0 && ::GetLastError() != ERROR_OPERATION_ABORTED) {
        device->readError = ::GetLastError();
        return -1;
    }
    return static_cast<int32_t>(transferred);
}

bool ReadSucceeded(SerialDevice* device) {
    if (device == nullptr) return false;
    // Without waiting: the read has ended when its event is set. A failed read ends with an
    // error status in the record (a pulled-out device: at once, with every read).
    DWORD transferred = 0;
    if (!::GetOverlappedResult(device->handle, &device->readOverlapped, &transferred, FALSE)) {
        device->readError = ::GetLastError();
        return false;
    }
    return transferred == device->readCount;
}

bool DeviceGone(SerialDevice* device, char* reason, size_t size) {
    if (device == nullptr || size == 0) return false;
    // A COM port whose device went away fails every request from then on; a passing failure
    // (a line error) leaves it answering.
    DWORD errors = 0;
    COMSTAT status = {};
    if (::ClearCommError(device->handle, &errors, &status)) return false;
    const DWORD error = device->readError != 0 ? device->readError : ::GetLastError();
    static constexpr char kPrefix[] = "read failed: ";
    std::strncpy(reason, kPrefix, size - 1);
    reason[size - 1] = '\0';
    const size_t used = std::strlen(reason);
    DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                         0, reason + used, static_cast<DWORD>(size - used), nullptr);
    // The system's text ends with a line break (and often a full stop): one line without them.
    while (length > 0 && (reason[used + length - 1] == '\r' || reason[used + length - 1] == '\n' ||
                          reason[used + length - 1] == '.' || reason[used + length - 1] == ' ')) {
        --length;
    }
    if (length == 0) {
        std::snprintf(reason + used, size - used, "error %lu", static_cast<unsigned long>(error));
    } else {
        reason[used + length] = '\0';
    }
    return true;
}

namespace {

// Starts the next piece of the write under way (an empty write starts one empty piece).
IoStatus StartPiece(SerialDevice* device) {
    OVERLAPPED& overlapped = device->writeOverlapped;
    HANDLE event = overlapped.hEvent;
    overlapped = {};
    overlapped.hEvent = event;
    const size_t left = device->writeBuffer.size() - device->writeOffset;
    const DWORD piece = PieceSize(device->rate);
    return StatusOf(
        ::WriteFile(device->handle, device->writeBuffer.data() + device->writeOffset,
                    static_cast<DWORD>(left < piece ? left : piece), nullptr, &overlapped),
        overlapped);
}

}  // namespace

IoStatus StartWrite(SerialDevice* device, const void* data, uint32_t count) {
    if (device == nullptr) return IoStatus::Failed;
    const auto* bytes = static_cast<const unsigned char*>(data);
    device->writeBuffer.assign(bytes, bytes + count);
    device->writeOffset = 0;
    if (StartPiece(device) == IoStatus::Failed) return IoStatus::Failed;
    uint64_t taken = 0;
    uint32_t recheckMs = 0;
    return ContinueWrite(device, &taken, &recheckMs);
}

IoStatus ContinueWrite(SerialDevice* device, uint64_t* taken, uint32_t* recheckMs) {
    if (device == nullptr) return IoStatus::Failed;
    // Pieces that complete at once (a device with room) go on here, but only so many in one
    // call: the caller has other work, and comes back at once for the rest (the event of the
    // last piece is set).
    for (uint32_t pieces = 0;; ++pieces) {
        DWORD written = 0;
        if (!::GetOverlappedResult(device->handle, &device->writeOverlapped, &written, FALSE)) {
            if (::GetLastError() != ERROR_IO_INCOMPLETE) return IoStatus::Failed;
            *recheckMs = kPieceRecheckMs;
            break;
        }
        device->writeOffset += written;
        if (device->writeOffset >= device->writeBuffer.size()) return IoStatus::Completed;
        if (StartPiece(device) == IoStatus::Failed) return IoStatus::Failed;
        // The piece just started is accounted for at the next look (its record says how it
        // ended only once), which comes at once when it has completed already.
        if (pieces == kPiecesAtOnce) {
            *recheckMs = 0;
            break;
        }
    }
    *taken = device->writeOffset;
    return IoStatus::Pending;
}

void AbandonWrite(SerialDevice* device) {
    if (device == nullptr) return;
    // This write alone (CancelIo would also end the read under way); then wait until the driver
    // has let go of the record and the buffer, and discard what is still queued for output.
    OVERLAPPED& overlapped = device->writeOverlapped;
    DWORD written = 0;
    ::CancelIoEx(device->handle, &overlapped);
    ::GetOverlappedResult(device->handle, &overlapped, &written, TRUE);
    ::PurgeComm(device->handle, PURGE_TXABORT | PURGE_TXCLEAR);
    device->writeBuffer.clear();
    device->writeOffset = 0;
}

bool CancelRead(SerialDevice* device) {
    if (device == nullptr) return false;
    // The read alone: a write may be going out meanwhile, and goes on. (A read that is not under
    // way has nothing to cancel, which is no failure.)
    ::CancelIoEx(device->handle, &device->readOverlapped);
    // CancelIoEx only asks for the cancellation; the driver may still be writing into the
    // buffer. Wait for the read to end (cancelled, or completed just before) so that the buffer
    // is free when this returns. A read that was not under way returns at once: its record's
    // Internal status is no longer STATUS_PENDING.
    DWORD transferred = 0;
    ::GetOverlappedResult(device->handle, &device->readOverlapped, &transferred, TRUE);
    return true;
}

bool ClearLineErrors(SerialDevice* device) {
    if (device == nullptr) return false;
    DWORD errors = 0;
    COMSTAT status = {};
    return ::ClearCommError(device->handle, &errors, &status) != FALSE;
}

bool PurgeReceive(SerialDevice* device) {
    if (device == nullptr) return false;
    // RXABORT ends the read under way, RXCLEAR empties the driver's input buffer; the transmit
    // side is left alone. Wine's serial driver only flushes for RXABORT and leaves the read
    // pending, so the read is cancelled first, which also waits until its buffer is free.
    CancelRead(device);
    return ::PurgeComm(device->handle, PURGE_RXABORT | PURGE_RXCLEAR) != FALSE;
}

}  // namespace platform
