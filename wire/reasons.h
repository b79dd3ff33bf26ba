#pragma once
// Why a connect failed, and how a port's device stands: the codes that the functions ConnectWhy
// and PortState (args.h) answer with. The client library gives them to its callers as
// QUORVEL_REASON_* and QUORVEL_DEVICE_* (it checks them against these when it is compiled); the
// Python package mirrors them (its tests check the mirror against this file).

#include <cstdint>

// ConnectWhyArgs::reason.
enum class ConnectReason : uint32_t {
    None = 0,              // connected
    NoSuchDevice = 1,      // nothing of that name exists
    PermissionDenied = 2,  // the server's user may not open the device
    Busy = 3,              // another program holds the device
    NotATerminal = 4,      // the name is not a serial device (a plain file, a directory, ...)
    BadRate = 5,           // the rate is not one of kSupportedRates (rates.h)
    NoFreeHandle = 6,      // all kMaxClients client handles are in use
    PortTableFull = 7,     // kMaxPorts other ports are open
    BadName = 8,           // the name is empty, too long or has no NUL in its kPortNameSize bytes
    DeviceGone = 9,        // the port's device has gone; the port waits for it to return
    SystemError = 10,      // the system refused the open for another reason (see systemError)
    FramingMismatch = 11,  // the port is open in another framing mode (framing.h)
    BadFraming = 12,       // the framing mode or options asked for are not known
    RatePinned = 13,       // the configuration file pins the port at another rate
};
inline constexpr uint32_t kConnectReasonCount = 14;

// PortStateArgs::device.
enum class DeviceState : uint32_t {
    Present = 1,  // the device is open: frames come in, writes go out
    Gone = 2,     // the device went away: reads find nothing, writes fail; the port waits for it
                  // to return under its name and then opens it again at its rate
};

// The room for a reason's text, NUL included: one line, in the server's words.
inline constexpr uint32_t kReasonTextSize = 192;
