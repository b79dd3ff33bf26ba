#pragma once
// Serial line: one serial device opened exclusively for overlapped (asynchronous) I/O, with one
// read and one write under way at a time, each completing into a manual-reset event of the
// caller's (the OVERLAPPED event on Windows).
//
// - A read or write that starts resets its event; the event is set when the operation completes.
// - With all time-outs zero, a read completes only when every requested byte is in, and a write
//   when every byte has gone out (or when its caller gives it up). Nothing here waits for a
//   write: its caller looks at it again (ContinueWrite) when the write event is set or when the
//   time it was told has passed.
// - Only serial devices are opened: any other kind of file is refused and left untouched.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel.h"

namespace platform {

class SerialDevice;  // opaque: one open device with its read and write records

// The communication time-outs, in milliseconds, as Windows keeps them.
struct SerialTimeouts {
    uint32_t readIntervalTimeout;
    uint32_t readTotalTimeoutMultiplier;
    uint32_t readTotalTimeoutConstant;
    uint32_t writeTotalTimeoutMultiplier;
    uint32_t writeTotalTimeoutConstant;
};

// The line settings. The four named fields are what the server changes; `native` keeps the
// rest of the platform's own settings as they were read, so that writing the state back
// changes nothing else.
struct LineState {
    uint32_t baudRate;
    uint8_t byteSize;  // data bits, 5 to 8
    uint8_t parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits;  // 0 one, 1 one and a half, 2 two
    alignas(8) unsigned char native[64];
};

inline constexpr uint8_t kNoParity = 0;
inline constexpr uint8_t kOneStopBit = 0;

enum class IoStatus { Completed, Pending, Failed };

// Why OpenSerial opened nothing.
enum class OpenFailure {
    None,
    NoSuchDevice,      // nothing of that name exists (or a folder on its way is missing)
    PermissionDenied,  // this process may not open it
    Busy,              // another program holds it
    NotATerminal,      // it is no serial device: a plain file, a folder, another device
    SystemError,       // the system refused for another reason
};

struct OpenError {
    OpenFailure failure = OpenFailure::None;
    int32_t systemError = 0;  // errno on Linux, GetLastError on Windows; 0 when none applies
    // One line for a person, without the name: what stands in the way and, where it can tell,
    // what to do (the group to join, the program that holds the device).
    std::string text;
};

// Opens the device exclusively; readEvent and writeEvent are manual-reset events (unnamed,
// owned by the caller, outliving the device) that the device's reads and writes complete into.
// Null when the name cannot be opened, is in use elsewhere, or is not a serial device; `*why`
// (when not null) then says which.
SerialDevice* OpenSerial(const char* name, Handle readEvent, Handle writeEvent,
                         OpenError* why = nullptr);
// Closes the device; an operation still under way is abandoned first.
bool CloseSerial(SerialDevice* device);

// Port names (NUL-terminated). Two names are one port when they name one device.
//
// Whether two names are spelled alike as the platform compares names: byte for byte on Linux,
// where paths are case-sensitive; ignoring the case of ASCII letters on Windows, where COM names
// are not.
bool SamePortName(const char* a, const char* b);
// Whether `name` names the device that `device` has open under `openedName`, so that a client
// asking for `name` shares that port. Windows: the two names are spelled alike. Linux: `name`
// leads to that very device now (a link and its target, two paths of one device node, or the
// same name); a name that leads to no device (the device went away while open) only when it is
// spelled like `openedName`.
bool NamesOpenDevice(SerialDevice* device, const char* openedName, const char* name);
// Whether two names lead to one device now, whether it is open or not. Windows: they are spelled
// alike. Linux: both lead to the same device node (a link and its target), or, when either leads
// to none, they are spelled alike.
bool SameDevice(const char* a, const char* b);

bool GetSerialTimeouts(SerialDevice* device, SerialTimeouts* timeouts);
bool SetSerialTimeouts(SerialDevice* device, const SerialTimeouts& timeouts);
// False when the state cannot be read; a null device cannot.
bool GetLineState(SerialDevice* device, LineState* state);
bool SetLineState(SerialDevice* device, const LineState& state);

// Starts a read of `count` bytes into `buffer`, which must stay valid until the read completes
// or is cancelled. Completed: the bytes are in `buffer` and the read event is set.
IoStatus StartRead(SerialDevice* device, void* buffer, uint32_t count);
// Takes up to `count` bytes that have already come into `buffer`, without waiting for more: for a
// reader of a byte stream, which starts a read of one byte and, once it is in, takes what came
// with it in one go. Only while no read is under way. The number of bytes taken, 0 when none is
// waiting, or -1 when the device fails (DeviceGone then says whether it has gone). The read
// event may be left set.
int32_t ReadWaiting(SerialDevice* device, void* buffer, uint32_t count);
// Once the read event is set: true when the read brought in every byte it asked for. A read can
// also end without: it failed (a device that went away ends every read at once with an error)
// or was cancelled, and left its buffer as it was.
bool ReadSucceeded(SerialDevice* device);
// Asked after a read or a write failed: whether the device has gone away (a USB adapter pulled
// out, the other end of a pseudo-terminal closed) rather than failed once. It has gone when it no
// longer answers a request for its line state; `reason` (`size` bytes, NUL-terminated) then says
// why in the system's words, "read failed: Input/output error". Never waits; false for a null
// device.
bool DeviceGone(SerialDevice* device, char* reason, size_t size);
// Starts a write of `count` bytes (the bytes are taken before it returns). Completed: every byte
// has gone out and the write event is set. Pending: ContinueWrite moves it on.
IoStatus StartWrite(SerialDevice* device, const void* data, uint32_t count);
// Moves the write under way on without waiting, and says how it stands. Completed: every byte has
// gone out, and the write event is set. Pending: `*taken` is how many of its bytes the device has
// taken so far (it grows only while the device takes output: a device that stopped taking output,
// or whose flow control holds it off, leaves it as it is), and `*recheckMs` how soon to look
// again (the write event may be set sooner). Failed: the device refuses the write (it went away).
IoStatus ContinueWrite(SerialDevice* device, uint64_t* taken, uint32_t* recheckMs);
// Gives up the write under way: it is cancelled and what has not gone out is discarded, so that
// the device takes the next write once it has room again. Reads are not touched.
void AbandonWrite(SerialDevice* device);
// Cancels the read under way; when it returns, its buffer is no longer touched.
bool CancelRead(SerialDevice* device);
// Clears the device's error state.
bool ClearLineErrors(SerialDevice* device);
// Abandons the read under way and discards what was received and not yet read.
bool PurgeReceive(SerialDevice* device);

}  // namespace platform
