#pragma once
// Why a serial device could not be opened on Linux, in words a person can act on: which group
// the device belongs to and whether the server's user is in it, which program holds it.

#include <sys/stat.h>

#include "platform/serial.h"

namespace platform {

// The failure of a look at (stat) or an open of `name` that ended with errno `code`.
OpenError OpenErrorOf(int code, const char* name);

// The device whose node `node` describes (as stat or fstat saw it) is held by another program:
// an flock of its own (`code` EWOULDBLOCK) or its exclusive flag (EBUSY). Names the holder where
// /proc/locks, a UUCP lock file or the open descriptors in /proc tell.
OpenError BusyError(int code, const struct stat& node, const char* name);

// `name` is no serial device; `what` says what it is ("a plain file").
OpenError NotATerminalError(const char* what);
// `name` is a terminal of the server's own: its console, which it never takes as a port.
OpenError OwnTerminalError();

}  // namespace platform
