"""Finds and loads the Quorvel client library and declares its C functions for ctypes."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import List, Optional

# The environment variable that names the library file to load, ahead of every other place.
LIBRARY_VARIABLE = "QUORVEL_CLIENT_LIBRARY"

if sys.platform == "win32":
    # MinGW builds name the DLL with a "lib" prefix, other toolchains without one.
    LIBRARY_NAMES = ("quorvel-client.dll", "libquorvel-client.dll")
else:
    # The versioned name first: the unversioned link may belong to another version's
    # development files.
    LIBRARY_NAMES = ("libquorvel-client.so.1", "libquorvel-client.so")

_c_client_p = ctypes.c_void_p
_c_error = ctypes.c_int
_c_size_p = ctypes.POINTER(ctypes.c_size_t)
_c_int_p = ctypes.POINTER(ctypes.c_int)


# Mirrors of wire/limits.h, wire/statistics.h and wire/reasons.h (python/tests/test_wire.py
# checks them).
MAX_PORTS = 8
MAX_HANDLES = 8
CALL_IDS = 16
PORT_NAME_SIZE = 64
REASON_TEXT_SIZE = 192  # wire/reasons.h, kReasonTextSize
PORT_WAITING = 2  # PortStatistics.open while the device has gone (wire/statistics.h)


class ConnectFailure(ctypes.Structure):
    """quorvel_connect_failure of quorvel.h."""

    _fields_ = [
        ("reason", ctypes.c_int32),
        ("system_error", ctypes.c_int32),
        ("text", ctypes.c_char * REASON_TEXT_SIZE),
    ]


class PortStatistics(ctypes.Structure):
    """quorvel_port_statistics of quorvel.h."""

    _fields_ = [
        ("open", ctypes.c_uint32),
        ("baud_rate", ctypes.c_int32),
        ("clients", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("name", ctypes.c_char * PORT_NAME_SIZE),
        ("frames", ctypes.c_uint64),
        ("bytes", ctypes.c_uint64),
        ("zero_length_frames", ctypes.c_uint64),
        ("inter_byte_timeouts", ctypes.c_uint64),
        ("failed_reads", ctypes.c_uint64),
        ("writes", ctypes.c_uint64),
        ("bytes_written", ctypes.c_uint64),
        ("blocks_written", ctypes.c_uint64),
        ("probes", ctypes.c_uint64),
        ("probes_answered", ctypes.c_uint64),
        ("last_frame", ctypes.c_int64),
    ]


class ClientStatistics(ctypes.Structure):
    """quorvel_client_statistics of quorvel.h."""

    _fields_ = [
        ("connected", ctypes.c_uint32),
        ("port", ctypes.c_int32),
        ("queued", ctypes.c_uint64),
        ("received", ctypes.c_uint64),
        ("delivered", ctypes.c_uint64),
        ("superseded", ctypes.c_uint64),
        ("dropped", ctypes.c_uint64),
        ("last_call", ctypes.c_int64),
    ]


class StatisticsSnapshot(ctypes.Structure):
    """quorvel_statistics_snapshot of quorvel.h."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("version", ctypes.c_uint32),
        ("process_id", ctypes.c_uint64),
        ("started", ctypes.c_int64),
        ("calls", ctypes.c_uint64 * CALL_IDS),
        ("refused", ctypes.c_uint64),
        ("result_zero", ctypes.c_uint64),
        ("ports", PortStatistics * MAX_PORTS),
        ("clients", ClientStatistics * MAX_HANDLES),
    ]


class ConnectOptions(ctypes.Structure):
    """quorvel_connect_options of quorvel.h."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("framing", ctypes.c_int32),
        ("flags", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


class PortInfo(ctypes.Structure):
    """quorvel_port_info of quorvel.h."""

    _fields_ = [
        ("present", ctypes.c_int32),
        ("baud_rate", ctypes.c_int32),
        ("changes", ctypes.c_uint32),
        ("losses", ctypes.c_uint32),
        ("reason", ctypes.c_char * REASON_TEXT_SIZE),
    ]


assert ctypes.sizeof(ConnectOptions) == 16
assert ctypes.sizeof(PortInfo) == 208
assert ctypes.sizeof(PortStatistics) == 168
assert ctypes.sizeof(ClientStatistics) == 56
assert ctypes.sizeof(StatisticsSnapshot) == 1960


class LibraryNotFound(OSError):
    """The client library could not be loaded from any of the places tried."""


def candidates() -> List[str]:
    """The library files to try, in order: the environment variable's file alone when it is set,
    otherwise the files beside this package, then the system's by name (the loader's own search
    path)."""
    chosen = os.environ.get(LIBRARY_VARIABLE)
    if chosen:
        # An explicit choice is never replaced by another library behind the caller's back.
        return [chosen]
    here = Path(__file__).resolve().parent
    return [str(here / name) for name in LIBRARY_NAMES] + list(LIBRARY_NAMES)


# The argument and result types of every function of the library that the package calls
# (python/tests/test_wire.py checks them against quorvel.h).
PROTOTYPES = {
    "quorvel_error_text": (ctypes.c_char_p, [_c_error]),
    "quorvel_server_running": (ctypes.c_int, []),
    "quorvel_open": (_c_error, [ctypes.POINTER(_c_client_p)]),
    "quorvel_close": (None, [_c_client_p]),
    "quorvel_connect": (
        _c_error,
        [_c_client_p, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int32)],
    ),
    # quorvel_connect, and why it failed.
    "quorvel_connect_why": (
        _c_error,
        [_c_client_p, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int32),
         ctypes.POINTER(ConnectFailure)],
    ),
    # quorvel_connect_why in a framing mode.
    "quorvel_connect_with": (
        _c_error,
        [_c_client_p, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ConnectOptions),
         ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ConnectFailure)],
    ),
    "quorvel_reason_text": (ctypes.c_char_p, [ctypes.c_int32]),
    "quorvel_disconnect": (_c_error, [_c_client_p, ctypes.c_int32]),
    "quorvel_write": (_c_error, [_c_client_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t]),
    "quorvel_read": (
        _c_error,
        [_c_client_p, ctypes.c_int32, ctypes.c_float, ctypes.c_char_p, ctypes.c_size_t,
         _c_size_p, _c_int_p],
    ),
    "quorvel_write_block": (
        _c_error,
        [_c_client_p, ctypes.c_int32, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t,
         ctypes.c_uint32],
    ),
    "quorvel_probe": (_c_error, [_c_client_p, ctypes.c_int32, ctypes.c_float, _c_int_p]),
    # Takes every frame waiting for a handle in one call, when the library has it: frames
    # back to back in the buffer, each with its length byte; counts of frames and bytes out.
    "quorvel_read_many": (
        _c_error,
        [_c_client_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
         _c_size_p, _c_size_p],
    ),
    "quorvel_statistics": (_c_error, [ctypes.POINTER(StatisticsSnapshot)]),
    # Ends the reads of a handle that sleep (or the next one that would) with nothing.
    "quorvel_wake": (_c_error, [_c_client_p, ctypes.c_int32]),
    # 1 when the handle's connection has a lane of its own, 0 when not, -1 for bad arguments.
    "quorvel_has_lane": (ctypes.c_int, [_c_client_p, ctypes.c_int32]),
    # How the handle's port stands: device present or gone, current rate.
    "quorvel_port_state": (_c_error, [_c_client_p, ctypes.c_int32, ctypes.POINTER(PortInfo)]),
}

# Functions that older libraries do not have: they read frame by frame, have no statistics, no
# wake, no lanes, no reasons of a failed connect, no port states and no framing modes.
OPTIONAL = ("quorvel_read_many", "quorvel_statistics", "quorvel_wake", "quorvel_has_lane",
            "quorvel_connect_why", "quorvel_reason_text", "quorvel_port_state",
            "quorvel_connect_with")


def _declare(library: ctypes.CDLL) -> None:
    """Sets the argument and result types of every function that the package calls."""
    for name, (result, arguments) in PROTOTYPES.items():
        if not hasattr(library, name):
            if name in OPTIONAL:
                continue
            raise LibraryNotFound(f"{library._name}: has no function {name}")
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments


_loaded: Optional[ctypes.CDLL] = None
_load_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded client library (loaded on first use, then cached).

    Raises LibraryNotFound, naming every place tried, when none of them holds a usable library.
    """
    global _loaded
    if _loaded is not None:
        return _loaded
    with _load_lock:
        if _loaded is None:
            failures = []
            for path in candidates():
                try:
                    loaded = ctypes.CDLL(path)
                    _declare(loaded)
                except OSError as error:
                    failures.append(f"{path}: {error}")
                    continue
                _loaded = loaded
                break
            else:
                raise LibraryNotFound(
                    "cannot load the Quorvel client library (set "
                    f"{LIBRARY_VARIABLE} to its path); tried: " + "; ".join(failures)
                )
    return _loaded


def has_read_many(loaded: ctypes.CDLL) -> bool:
    """True when the library takes many frames in one call."""
    return hasattr(loaded, "quorvel_read_many")


def has_wake(loaded: ctypes.CDLL) -> bool:
    """True when the library can wake a handle's sleeping reads (and tells its lanes)."""
    return hasattr(loaded, "quorvel_wake") and hasattr(loaded, "quorvel_has_lane")
