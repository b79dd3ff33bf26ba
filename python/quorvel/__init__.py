"""Quorvel from Python: serial ports shared between the processes of one machine.

A running Quorvel server owns the ports; this package reaches it through the client library
(``libquorvel-client.so.1`` / ``quorvel-client.dll``) with ctypes::

    import quorvel

    with quorvel.Client() as client, client.connect("/dev/ttyUSB0", 115200) as port:
        port.write(b"\\x01\\x02")
        frame = port.read(timeout=0.5)          # a quorvel.Frame, or None
        if frame is not None:
            print(frame.type, frame.payload.hex())

Received data comes as frames: byte 0 is the frame's length, byte 1 its type. Frames of the
types 0x0D, 0x21, 0x22 and 0x39 all arrive, in order. Of all the other types together a client's
queue keeps one frame, the newest: a newer frame of any of those types replaces it.

A port opened in another framing mode cuts the device's bytes otherwise, and every frame
arrives: ``client.connect(name, baud, framing="lines")`` gives a frame per text line
(``port.read_line()``, ``port.lines()`` return whole lines as bytes), ``framing="bytes"`` the
bytes as they came (``port.read_bytes()``).

Importing the package also registers the ``quorvel://`` URL with pyserial (when it is
installed): ``serial.serial_for_url("quorvel:///dev/ttyUSB0", baudrate=115200, timeout=0.5)``.

The library is looked for in the file named by ``QUORVEL_CLIENT_LIBRARY`` when it is set (and
there only), otherwise beside this package, then by name in the system's library path.
"""

from __future__ import annotations

import contextlib
import ctypes
import enum
import errno as errno_codes
import math
import sys
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Type

from quorvel import _library

__all__ = [
    "BAUD_RATES",
    "BadFraming",
    "RatePinned",
    "BadName",
    "BadRate",
    "Client",
    "ConnectFailed",
    "DeviceBusy",
    "DeviceGone",
    "DeviceStillGone",
    "Disconnected",
    "Error",
    "FRAMINGS",
    "Frame",
    "FramingMismatch",
    "InvalidArgument",
    "LibraryNotFound",
    "NoFreeHandle",
    "NoServer",
    "NoSuchDevice",
    "NotATerminal",
    "NotDone",
    "OpenRefused",
    "PermissionDenied",
    "Port",
    "PortTableFull",
    "PortState",
    "ProtocolError",
    "Reason",
    "Refused",
    "ServerGone",
    "StatisticsUnavailable",
    "SystemObjectError",
    "server_running",
    "statistics",
]

# The constants below, _CALL_NAMES, the error codes of _ERRORS and those of _library mirror the
# project's version (the top CMakeLists.txt), the contract between the server and its clients
# (wire/rates.h, wire/limits.h, wire/functions.h, wire/framing.h) and the client library's
# header (quorvel.h);
# python/tests/test_wire.py checks that they agree.
__version__ = "1.0.0"

# The rates the server accepts, in bit/s (always 8 data bits, no parity, one stop bit).
BAUD_RATES = (110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600,
              115200, 128000, 256000)

MAX_WRITE = 256  # bytes of one write call of the library
MAX_BLOCK = 65536  # payload bytes of one framed block
MAX_FRAME = 255  # bytes of the longest frame

# The framing modes of a port (Client.connect), by value: "frames" (byte 0 of each frame is its
# length; the coalescing rules above), "lines" (a frame per text line, up to and with its LF)
# and "bytes" (a frame per run of bytes that an idle gap of about 1.5 character times ends).
FRAMINGS = ("frames", "lines", "bytes")
# Frame types in "lines" and "bytes" mode, whose payloads one after the other are the device's
# bytes: a line (or a long line's last piece, ending with its LF), a piece of a line longer than
# a frame holds, a chunk of bytes as they came.
LINE = 0x4C
LINE_PIECE = 0x2B
CHUNK = 0x42
MAX_PAYLOAD = 253  # payload bytes of one such frame

# The longest that one read call waits for a frame; longer waits are made of several such calls.
# The library sleeps on its own side, but against an older server the call waits in the server,
# which serves nobody else meanwhile; and close() and Port.disconnect() wait for the calls under
# way to end.
WAIT_SLICE = 0.05

# Frames taken by one read_many() at most: as many as one client's queue holds.
MAX_FRAMES_AT_ONCE = 65536

LibraryNotFound = _library.LibraryNotFound


class Error(Exception):
    """An error of the client library: ``code`` is its ``quorvel_error`` number (None for errors
    found on this side), ``text`` the library's description of it."""

    def __init__(self, text: str, code: Optional[int] = None, operation: str = "") -> None:
        super().__init__(f"{operation}: {text}" if operation else text)
        self.code = code
        self.text = text
        self.operation = operation


class InvalidArgument(Error, ValueError):
    """An argument was refused before anything was sent to the server."""


# What the library says of QUORVEL_ERROR_NO_SERVER when no other user's server runs either
# (quorvel_error_text; where one does, the library's text also names its user).
_NO_SERVER_TEXT = "no Quorvel server is running for this user; start one with " + (
    '"quorvel-server.exe"' if sys.platform == "win32"
    else '"systemctl --user start quorvel" or "quorvel-server"')


class NoServer(Error):
    """No Quorvel server is running for this user (a server of another user serves only that
    user; a machine-wide server only the members of its group, QUORVEL_GROUP picks one); the
    text says what to do."""

    def __init__(self, text: str = _NO_SERVER_TEXT, code: Optional[int] = 2,
                 operation: str = "") -> None:
        super().__init__(text, code, operation)


class ServerGone(Error):
    """The server stopped before it answered the call."""


class Refused(Error):
    """The server refused the call, for instance for a handle that is not connected."""


class Reason(enum.IntEnum):
    """Why a connect failed (``ConnectFailed.reason``): the codes of wire/reasons.h, and
    UNKNOWN when the server is older than the library and does not say."""

    NONE = 0
    NO_SUCH_DEVICE = 1
    PERMISSION_DENIED = 2
    BUSY = 3
    NOT_A_TERMINAL = 4
    BAD_RATE = 5
    NO_FREE_HANDLE = 6
    PORT_TABLE_FULL = 7
    BAD_NAME = 8
    DEVICE_GONE = 9
    SYSTEM_ERROR = 10
    FRAMING_MISMATCH = 11
    BAD_FRAMING = 12
    RATE_PINNED = 13
    UNKNOWN = 255


class ConnectFailed(Error):
    """The server could not connect to the port (cannot open it, rate not accepted, or all 8
    client handles in use). The subclass says why (NoSuchDevice, PermissionDenied, DeviceBusy,
    ...); ``reason`` is its Reason, ``text`` the server's line (what happened and what to do),
    ``system_error`` the system's error number of the open (errno on Linux, GetLastError on
    Windows; 0 when none applies) and ``errno`` the errno that stands for the reason (None when
    none does). A plain ConnectFailed: the server does not say why (Reason.UNKNOWN)."""

    errno: Optional[int] = None
    reason = Reason.UNKNOWN

    def __init__(self, text: str, code: Optional[int] = None, operation: str = "",
                 reason: int = Reason.UNKNOWN, system_error: int = 0) -> None:
        super().__init__(text, code, operation)
        with contextlib.suppress(ValueError):
            reason = Reason(reason)
        self.reason = reason
        self.system_error = system_error


class NoSuchDevice(ConnectFailed):
    """Nothing of that name exists (a device unplugged, a name mistyped)."""

    errno = errno_codes.ENOENT
    reason = Reason.NO_SUCH_DEVICE


class PermissionDenied(ConnectFailed):
    """The server's user may not open the device (``text`` names its group and what to do)."""

    errno = errno_codes.EACCES
    reason = Reason.PERMISSION_DENIED


class DeviceBusy(ConnectFailed):
    """Another program holds the device (``text`` names it where the system can tell)."""

    errno = errno_codes.EBUSY
    reason = Reason.BUSY


class NotATerminal(ConnectFailed):
    """The name is no serial device: a plain file, a folder, another kind of device."""

    errno = errno_codes.ENOTTY
    reason = Reason.NOT_A_TERMINAL


class BadRate(ConnectFailed, ValueError):
    """The rate is not one of BAUD_RATES."""

    errno = errno_codes.EINVAL
    reason = Reason.BAD_RATE


class NoFreeHandle(ConnectFailed):
    """All 8 client handles of the server are in use."""

    errno = errno_codes.EMFILE
    reason = Reason.NO_FREE_HANDLE


class PortTableFull(ConnectFailed):
    """All 8 port entries of the server are taken by other ports."""

    errno = errno_codes.ENFILE
    reason = Reason.PORT_TABLE_FULL


class BadName(ConnectFailed, ValueError):
    """The port name is empty or longer than 63 characters."""

    errno = errno_codes.EINVAL
    reason = Reason.BAD_NAME


class DeviceStillGone(ConnectFailed):
    """The port's device has gone and not returned (a connect to a port that waits for it)."""

    errno = errno_codes.ENODEV
    reason = Reason.DEVICE_GONE


class OpenRefused(ConnectFailed):
    """The system refused to open the device for another reason: ``system_error`` says which
    (on Linux also ``errno``)."""

    reason = Reason.SYSTEM_ERROR

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        if sys.platform != "win32" and self.system_error:
            self.errno = self.system_error


class FramingMismatch(ConnectFailed):
    """The port is open in another framing mode (``text`` names it), or the server is older than
    framing modes and serves only "frames"."""

    errno = errno_codes.EBUSY
    reason = Reason.FRAMING_MISMATCH


class BadFraming(ConnectFailed, ValueError):
    """The server does not know the framing mode or options asked for."""

    errno = errno_codes.EINVAL
    reason = Reason.BAD_FRAMING


class RatePinned(ConnectFailed, ValueError):
    """The configuration file pins the port at another rate (``text`` names it)."""

    errno = errno_codes.EINVAL
    reason = Reason.RATE_PINNED


# The ConnectFailed subclass of each reason.
_REASONS: Dict[int, Type[ConnectFailed]] = {
    cls.reason: cls for cls in (NoSuchDevice, PermissionDenied, DeviceBusy, NotATerminal, BadRate,
                                NoFreeHandle, PortTableFull, BadName, DeviceStillGone, OpenRefused,
                                FramingMismatch, BadFraming, RatePinned)
}


class NotDone(Error):
    """The server answered without completing the operation."""


class ProtocolError(Error):
    """The server's call block or answer is not what the library expects."""


class SystemObjectError(Error):
    """A system object (named mutex, event or shared memory) could not be made or used."""


class StatisticsUnavailable(Error):
    """The server runs, but another process cut short or overwrote its statistics segment (or the
    record naming its generation); the server keeps serving and publishes statistics again once
    restarted."""


class Disconnected(Error):
    """The port was disconnected (by another thread) while the call was under way; nothing was
    read or sent under its handle since. Connect again for a new handle."""


class DeviceGone(Error):
    """The port's device has gone (unplugged, or its driver or link went away): reads find
    nothing and writes are not sent until it returns under the same name; the server then opens
    it again at its rate, and the same Port goes on (see Port.state)."""


_ERRORS: Dict[int, Type[Error]] = {
    1: InvalidArgument,
    2: NoServer,
    3: ServerGone,
    4: Refused,
    5: ConnectFailed,
    6: NotDone,
    7: ProtocolError,
    8: SystemObjectError,
    9: StatisticsUnavailable,
    10: Disconnected,
    11: DeviceGone,
}


def _raise(lib: ctypes.CDLL, code: int, operation: str) -> None:
    """Raises the exception of a library error code; unknown codes raise the base Error."""
    text = lib.quorvel_error_text(code).decode("utf-8", "replace")
    raise _ERRORS.get(code, Error)(text, code, operation)


class Frame(bytes):
    """One received frame, whole: byte 0 is its length byte, byte 1 its type."""

    __slots__ = ()

    @property
    def type(self) -> Optional[int]:
        """The frame's type byte; None for a frame of the length byte alone."""
        return self[1] if len(self) > 1 else None

    @property
    def payload(self) -> bytes:
        """The bytes after the length and type bytes."""
        return bytes(self[2:])

    def __repr__(self) -> str:
        return f"Frame({bytes(self)!r})"


class PortState(NamedTuple):
    """How a port stands (Port.state)."""

    present: bool  # False while the device has gone
    baud_rate: int  # the port's current rate: another client's connect or a probe changes it
    changes: int  # goes up whenever the device goes or returns or the rate changes
    losses: int  # times the device went away since the port was connected
    reason: str  # while gone: why, in the system's words; "" otherwise


def server_running() -> bool:
    """True when a Quorvel server is running for this user (on Windows, this session)."""
    return bool(_library.library().quorvel_server_running())


# Names of the function ids in the statistics' "calls"; every other id counts as "other".
_CALL_NAMES = ("connect", "disconnect", "write", "read", "write_block", "probe", "read_many",
               "write_start", "write_block_start", "write_status", "generation", "connect_why",
               "port_state", "connect_with")


def _seconds(microseconds: int) -> Optional[float]:
    """A time of the statistics (microseconds since 1970 UTC, 0 for never) as time.time() gives
    it, or None."""
    return microseconds / 1e6 if microseconds > 0 else None


def statistics() -> Dict[str, Any]:
    """The running server's statistics, read without a call to the server, as plain dicts in
    the shape of ``quorvel status --json``: ``{"server": {...}, "ports": [...], "clients":
    [...]}``, with only the open ports and the connected clients. Times are seconds since 1970
    (as ``time.time()``), None for never; port names are str (bytes that are not UTF-8 decoded
    as Latin-1 characters, as the JSON output does).

    Raises NoServer when no server runs, StatisticsUnavailable when another process has cut
    the server's statistics short.
    """
    lib = _library.library()
    if not hasattr(lib, "quorvel_statistics"):
        raise Error("the client library has no statistics (it is older than this package)", 8,
                    "statistics")
    snapshot = _library.StatisticsSnapshot()
    snapshot.size = ctypes.sizeof(snapshot)
    code = lib.quorvel_statistics(ctypes.byref(snapshot))
    if code != 0:
        _raise(lib, code, "statistics")

    def name_of(raw: bytes) -> str:
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            return raw.decode("latin-1")

    calls = {name: snapshot.calls[index + 1] for index, name in enumerate(_CALL_NAMES)}
    calls["other"] = snapshot.calls[0] + sum(snapshot.calls[len(_CALL_NAMES) + 1:])
    ports = []
    for entry, port in enumerate(snapshot.ports):
        if not port.open:
            continue
        waiting = port.open == _library.PORT_WAITING  # the device has gone
        ports.append({
            "name": name_of(port.name), "entry": entry, "open": not waiting,
            "state": "waiting" if waiting else "open",
            "framing": FRAMINGS[port.framing] if port.framing < len(FRAMINGS) else "?",
            "baud": port.baud_rate,
            "clients": port.clients, "frames": port.frames, "bytes": port.bytes,
            "broken_frames": port.zero_length_frames + port.inter_byte_timeouts,
            "zero_length_frames": port.zero_length_frames,
            "inter_byte_timeouts": port.inter_byte_timeouts, "failed_reads": port.failed_reads,
            "writes": port.writes, "bytes_written": port.bytes_written,
            "blocks_written": port.blocks_written, "probes": port.probes,
            "probes_answered": port.probes_answered, "last_frame": _seconds(port.last_frame),
        })
    clients = []
    for handle, client in enumerate(snapshot.clients):
        if not client.connected:
            continue
        port_name = (name_of(snapshot.ports[client.port].name)
                     if 0 <= client.port < len(snapshot.ports) else "")
        clients.append({
            "handle": handle, "port": port_name, "queued": client.queued,
            "received": client.received, "delivered": client.delivered,
            "superseded": client.superseded, "dropped": client.dropped,
            "last_call": _seconds(client.last_call),
        })
    return {
        "server": {
            "running": True, "pid": snapshot.process_id, "started": _seconds(snapshot.started),
            "calls": calls, "refused": snapshot.refused, "result_zero": snapshot.result_zero,
        },
        "ports": ports,
        "clients": clients,
    }


def _check_timeout(timeout: Optional[float], operation: str, allow_none: bool) -> None:
    if timeout is None and allow_none:
        return
    if not isinstance(timeout, (int, float)) or not math.isfinite(timeout) or timeout < 0:
        raise InvalidArgument(f"the time-out must be a finite number of seconds, 0 or more, "
                              f"not {timeout!r}", None, operation)


class Client:
    """The way to the running server: opened by the constructor (NoServer when none runs),
    closed by close() or at the end of a ``with`` block.

    A client may be used from several threads: one thread's calls go through while another
    sleeps in a read. Each port
    connected through it holds one of the server's 8 client handles.
    """

    def __init__(self) -> None:
        lib = _library.library()
        self._lib = lib
        self._read_many_call = lib.quorvel_read_many if _library.has_read_many(lib) else None
        self._wakes = _library.has_wake(lib)
        # Counts the calls under way; close() waits until none is. It is not held during a
        # call: the library makes its calls to the server one at a time by itself, and does not
        # hold up other threads' calls while one sleeps in a read.
        self._state = threading.Condition()
        self._calls = 0
        # Result space of the read calls, one per thread.
        self._buffers = threading.local()
        handle = ctypes.c_void_p()
        code = lib.quorvel_open(ctypes.byref(handle))
        if code:
            _raise(lib, code, "open")
        self._handle: Optional[int] = handle.value

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        # A client dropped without close() still lets go of the server's objects.
        if getattr(self, "_handle", None) is not None:
            self.close()

    @property
    def closed(self) -> bool:
        """True once close() has been called."""
        return self._handle is None

    def close(self) -> None:
        """Closes the way to the server. Ports still connected through it stay connected in the
        server until it ends: disconnect them first."""
        with self._state:
            handle = self._handle
            if handle is None:
                return
            self._handle = None  # calls from now on fail; those under way end first
            while self._calls:
                self._state.wait()
        self._lib.quorvel_close(handle)

    @contextlib.contextmanager
    def _open_handle(self, operation: str) -> Iterator[int]:
        """The library's client, which close() does not free until the block has ended."""
        with self._state:
            if self._handle is None:
                raise InvalidArgument("the client is closed", None, operation)
            self._calls += 1
            handle = self._handle
        try:
            yield handle
        finally:
            with self._state:
                self._calls -= 1
                if not self._calls:
                    self._state.notify_all()

    def _result_space(self) -> Any:
        """This thread's result space of the read calls."""
        space = self._buffers
        if not hasattr(space, "frame"):
            space.frame = ctypes.create_string_buffer(MAX_FRAME + 1)
            space.length = ctypes.c_size_t()
            space.received = ctypes.c_int()
            space.length_ref = ctypes.byref(space.length)
            space.received_ref = ctypes.byref(space.received)
            space.many = None
        return space

    def _call(self, operation: str, function: Callable[..., int], *arguments: Any) -> None:
        """Calls one library function with the client first; raises its error."""
        with self._open_handle(operation) as handle:
            code = function(handle, *arguments)
        if code:
            _raise(self._lib, code, operation)

    def connect(self, port: str, baud: int, framing: str = "frames") -> "Port":
        """Connects to the serial port named ``port`` ("/dev/ttyUSB0", "COM3") at ``baud`` bit/s
        (one of BAUD_RATES), in the framing mode ``framing`` (one of FRAMINGS). A port that
        other clients use already is shared at the rate given last, for all of them, in the mode
        it was opened in: asking for another raises FramingMismatch, as does a server (or client
        library) older than framing modes for any mode but "frames". ConnectFailed when the
        server cannot connect."""
        if not isinstance(port, str):
            raise InvalidArgument(f"the port name must be a string, not {port!r}", None, "connect")
        if isinstance(baud, bool) or not isinstance(baud, int) or not 0 < baud < 2**31:
            raise InvalidArgument(f"not a rate: {baud!r}", None, "connect")
        if framing not in FRAMINGS:
            raise InvalidArgument(f"the framing mode is one of {', '.join(FRAMINGS)}, not "
                                  f"{framing!r}", None, "connect")
        handle = ctypes.c_int32(-1)
        operation = f"connect {port!r}"
        with_framing = hasattr(self._lib, "quorvel_connect_with")
        if framing != "frames" and not with_framing:
            raise FramingMismatch(f"the client library is older than framing modes and serves "
                                  f"only frames, not {framing}", 5, operation,
                                  Reason.FRAMING_MISMATCH)
        if not hasattr(self._lib, "quorvel_connect_why"):  # an older library
            self._call(operation, self._lib.quorvel_connect,
                       port.encode("utf-8"), baud, ctypes.byref(handle))
            return Port(self, port, baud, handle.value)
        why = _library.ConnectFailure()
        with self._open_handle(operation) as client:
            if with_framing:
                options = _library.ConnectOptions(ctypes.sizeof(_library.ConnectOptions),
                                                  FRAMINGS.index(framing), 0, 0)
                code = self._lib.quorvel_connect_with(client, port.encode("utf-8"), baud,
                                                      ctypes.byref(options), ctypes.byref(handle),
                                                      ctypes.byref(why))
            else:
                code = self._lib.quorvel_connect_why(client, port.encode("utf-8"), baud,
                                                     ctypes.byref(handle), ctypes.byref(why))
        if code == 5 and why.text:
            raise _REASONS.get(why.reason, ConnectFailed)(
                why.text.decode("utf-8", "replace"), code, operation, why.reason,
                why.system_error)
        if code:
            _raise(self._lib, code, operation)
        return Port(self, port, baud, handle.value, framing)

    def _read(self, handle: int, timeout: float) -> Optional[Frame]:
        """One read call: the next frame of ``handle``, waiting up to ``timeout`` (a slice)."""
        space = self._result_space()
        with self._open_handle("read") as client:
            code = self._lib.quorvel_read(client, handle, timeout, space.frame, MAX_FRAME + 1,
                                          space.length_ref, space.received_ref)
        if not code:
            if not space.received.value:
                return None
            return Frame(space.frame.raw[: space.length.value])
        _raise(self._lib, code, "read")
        return None  # not reached

    def _read_waiting(self, handle: int, limit: int) -> List[Frame]:
        """Up to ``limit`` frames that are waiting for ``handle``, without waiting: in one call
        of quorvel_read_many where the library has it, otherwise one read call per frame."""
        if self._read_many_call is None:
            frames: List[Frame] = []
            while len(frames) < limit:
                frame = self._read(handle, 0.0)
                if frame is None:
                    break
                frames.append(frame)
            return frames
        return self._read_many(handle, limit)

    def _read_many(self, handle: int, limit: int) -> List[Frame]:
        frames: List[Frame] = []
        count = ctypes.c_size_t()
        size = ctypes.c_size_t()
        space = self._result_space()
        if space.many is None:
            space.many = ctypes.create_string_buffer(MAX_BLOCK)
        while len(frames) < limit:
            with self._open_handle("read_many") as client:
                code = self._read_many_call(client, handle, space.many, MAX_BLOCK,
                                            limit - len(frames), ctypes.byref(count),
                                            ctypes.byref(size))
            data = space.many.raw[: size.value] if not code else b""
            if code:
                _raise(self._lib, code, "read_many")
            at = 0
            while at < len(data):
                length = data[at] or 1
                frames.append(Frame(data[at: at + length]))
                at += length
            if count.value == 0 or size.value + MAX_FRAME <= MAX_BLOCK:
                break  # nothing more was waiting (the buffer was not the limit)
        return frames


class Port:
    """One connection to a serial port (one client handle), made by Client.connect().

    A context manager: disconnects at the end of the ``with`` block.

    A port may be used from several threads. The server gives a freed handle number to the next
    connection at once, so a read, write or probe under way when another thread disconnects the
    port must not go on under that number: it ends with Disconnected (a call begun after the
    disconnect: InvalidArgument), and never gets a frame of a later connection. disconnect()
    wakes the reads under way and waits for the library call under way with the handle (a piece
    of a write, a probe; with an older library, a read's slice of at most WAIT_SLICE) to end
    first. wake() ends another thread's read with None.
    """

    def __init__(self, client: Client, name: str, baud: int, handle: int,
                 framing: str = "frames") -> None:
        self.client = client
        self.name = name
        self.baud = baud
        self.framing = framing  # the port's framing mode (FRAMINGS), as connected
        self._handle: Optional[int] = handle
        # Of a "lines" port: the pieces of a line that read_line() has taken and not returned.
        self._line = bytearray()
        # Counts the library calls under way with the handle; disconnect() waits until none is.
        self._state = threading.Condition(threading.Lock())
        self._uses = 0
        # Set by wake(), taken by the read that it ends (or the next one that waits).
        self._woken = False

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.disconnect()

    def __repr__(self) -> str:
        state = f"handle {self._handle}" if self._handle is not None else "disconnected"
        return f"<quorvel.Port {self.name!r} at {self.baud} bit/s, {self.framing}, {state}>"

    @property
    def handle(self) -> int:
        """The server's client handle of this connection (0 to 7)."""
        if self._handle is None:
            raise InvalidArgument("the port is disconnected")
        return self._handle

    @property
    def has_lane(self) -> bool:
        """True when this connection has a lane of its own in the server (a private call area
        and frame ring: frames are read without a call, and a client stopped elsewhere holds up
        none of its calls); False when its calls go through the server's shared call block (an
        older server or library, or every lane taken)."""
        if not self.client._wakes:
            return False
        with self._use("has_lane") as handle, self.client._open_handle("has_lane") as client:
            return self.client._lib.quorvel_has_lane(client, handle) == 1

    @property
    def state(self) -> PortState:
        """How the port stands now (a PortState): its device there or gone, its current rate.
        Cheap: the library asks the server only when the server has signalled a change. With a
        library older than port states: present, at the rate connected with."""
        lib = self.client._lib
        if not hasattr(lib, "quorvel_port_state"):
            return PortState(True, self.baud, 0, 0, "")
        info = _library.PortInfo()
        with self._use("state") as handle:
            self.client._call("state", lib.quorvel_port_state, handle, ctypes.byref(info))
        return PortState(bool(info.present), info.baud_rate, info.changes, info.losses,
                         info.reason.decode("utf-8", "replace"))

    def wake(self) -> None:
        """Ends the reads of this port that wait for a frame in other threads now (read() with
        a time-out, frames()): read() returns None, frames() ends. When none waits, the next read that would wait returns
        at once instead, so a wake is never lost between another thread's look at its own state
        and its read. Does nothing on a disconnected port. For a thread that sleeps in a read
        and must also be woken for something else (a request of another thread, a socket)."""
        with self._state:
            if self._handle is None:
                return
            self._woken = True
            self._uses += 1
            handle = self._handle
        try:
            self._wake_library(handle)
        finally:
            self._leave()

    def _wake_library(self, handle: int) -> None:
        """The library's wake of ``handle``: ends a read asleep in it now (an older library
        without one: the read's slice of at most WAIT_SLICE ends by itself)."""
        if self.client._wakes:
            self.client._call("wake", self.client._lib.quorvel_wake, handle)

    def _take_wake(self) -> bool:
        """True (once) when wake() was called since the last read that took it."""
        with self._state:
            woken, self._woken = self._woken, False
            return woken

    def disconnect(self) -> None:
        """Gives the handle back; the server closes the port when its last client has gone.
        Does nothing on a port that is disconnected already. Calls of other threads under way
        with the port end with Disconnected (reads asleep are woken for it)."""
        with self._state:
            handle, self._handle = self._handle, None
            # Until the library's disconnect, nobody else can get the number: a call under way
            # with it ends on this connection first.
            if handle is not None and self._uses:
                with contextlib.suppress(Error):  # the server may be gone: nothing sleeps then
                    self._wake_library(handle)
            while self._uses:
                self._state.wait()
        if handle is not None:
            self.client._call("disconnect", self.client._lib.quorvel_disconnect, handle)

    def _enter(self, operation: str, begun: bool = False) -> int:
        """The handle, for one library call (or a few that do not wait) with it, until _leave():
        disconnect() waits until then. ``begun``: the caller's operation has made calls with the
        handle already, and one that finds the port disconnected now ends with Disconnected."""
        with self._state:
            if self._handle is None:
                if begun:
                    raise Disconnected(f"the port was disconnected (by another thread) while the "
                                       f"{operation} was under way; connect again", None,
                                       operation)
                raise InvalidArgument("the port is disconnected", None, operation)
            self._uses += 1
            return self._handle

    def _leave(self) -> None:
        with self._state:
            self._uses -= 1
            if not self._uses:
                self._state.notify_all()

    @contextlib.contextmanager
    def _use(self, operation: str, begun: bool = False) -> Iterator[int]:
        """_enter() and _leave() around a block."""
        handle = self._enter(operation, begun)
        try:
            yield handle
        finally:
            self._leave()

    def _read_once(self, timeout: float, begun: bool = False) -> Optional[Frame]:
        """One read call: the next frame, waiting up to ``timeout`` (at most a slice)."""
        handle = self._enter("read", begun)  # without _use: the shortest path of a read
        try:
            return self.client._read(handle, timeout)
        finally:
            self._leave()

    def write(self, data: bytes) -> None:
        """Sends ``data`` (any length) to the device, in pieces of at most 256 bytes, in order;
        returns once all of it has gone out."""
        data = bytes(data)
        if self._handle is None:  # also for no bytes
            raise InvalidArgument("the port is disconnected", None, "write")
        write = self.client._lib.quorvel_write
        for at in range(0, len(data), MAX_WRITE):
            piece = data[at: at + MAX_WRITE]
            with self._use("write", begun=at > 0) as handle:
                self.client._call("write", write, handle, piece, len(piece))

    def write_block(self, head: int, data: bytes, tail: int) -> None:
        """Sends one framed block: ``head`` and the length of ``data`` as 4 bytes each, most
        significant first, then ``data`` (at most 65536 bytes), then ``tail`` as 4 bytes."""
        data = bytes(data)
        for name, word in (("head", head), ("tail", tail)):
            if isinstance(word, bool) or not isinstance(word, int) or not 0 <= word < 2**32:
                raise InvalidArgument(f"{name} must be a 32-bit unsigned number, not {word!r}",
                                      None, "write_block")
        if len(data) > MAX_BLOCK:
            raise InvalidArgument(f"a block holds at most {MAX_BLOCK} bytes, not {len(data)}",
                                  None, "write_block")
        with self._use("write_block") as handle:
            self.client._call("write_block", self.client._lib.quorvel_write_block, handle, head,
                              data, len(data), tail)

    def read(self, timeout: float = 0.0) -> Optional[Frame]:
        """The next frame, waiting up to ``timeout`` seconds for one when none is waiting;
        None when none came, or when wake() ended the wait. Long waits are made of short calls,
        so the server serves its other clients meanwhile."""
        if timeout == 0:
            return self._read_once(0.0)
        _check_timeout(timeout, "read", allow_none=False)
        return self._wait(time.monotonic() + timeout)

    def _wait(self, deadline: Optional[float], begun: bool = False) -> Optional[Frame]:
        """The next frame, waiting until ``deadline`` (monotonic; None: without end) or a
        wake()."""
        while True:
            if deadline is None:
                wait = WAIT_SLICE
            else:
                wait = min(WAIT_SLICE, max(0.0, deadline - time.monotonic()))
            frame = self._read_once(wait, begun)
            if frame is not None or self._take_wake():
                return frame
            if deadline is not None and time.monotonic() >= deadline:
                return None
            begun = True

    def read_many(self, max_frames: int = MAX_FRAMES_AT_ONCE) -> List[Frame]:
        """Every frame that is waiting now (at most ``max_frames``), in order, without waiting;
        an empty list when none is."""
        if isinstance(max_frames, bool) or not isinstance(max_frames, int) or max_frames < 0:
            raise InvalidArgument(f"not a count of frames: {max_frames!r}", None, "read_many")
        return self._read_many(max_frames)

    def _read_many(self, max_frames: int, begun: bool = False) -> List[Frame]:
        # Its calls do not wait: all of them are made on the one connection.
        with self._use("read_many", begun) as handle:
            return self.client._read_waiting(handle, max_frames)

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Iterates over the frames as they arrive. With ``timeout`` None it waits without end;
        otherwise it ends once no frame has come for ``timeout`` seconds. It also ends at a
        wake() while it waits. Raises Disconnected when another thread disconnects the port
        meanwhile."""
        _check_timeout(timeout, "frames", allow_none=True)
        begun = False
        while True:
            waiting = self._read_many(MAX_FRAMES_AT_ONCE, begun)
            begun = True
            if waiting:
                yield from waiting
                continue
            frame = self._wait(None if timeout is None else time.monotonic() + timeout, begun)
            if frame is None:
                return
            yield frame

    def _check_framing(self, operation: str, *modes: str) -> None:
        if self.framing not in modes:
            raise InvalidArgument(f"{operation} reads a port connected in {' or '.join(modes)}, "
                                  f"not {self.framing}", None, operation)

    def read_line(self, timeout: Optional[float] = 0.0) -> Optional[bytes]:
        """Of a port connected in "lines": the next whole line, up to and with its LF (a CR
        before it kept), as the device sent it, a long one joined from its pieces. Waits up to
        ``timeout`` seconds (None: without end) for the line to end; None when it did not, or
        at a wake(): the pieces that came are kept for the next read_line() or read_bytes(). One
        thread at a time reads the lines of a port."""
        self._check_framing("read_line", "lines")
        _check_timeout(timeout, "read_line", allow_none=True)
        deadline = None if timeout is None else time.monotonic() + timeout
        begun = False
        while True:
            frame = self._wait(deadline, begun)
            if frame is None:
                return None
            begun = True
            self._line += frame[2:]
            if frame.type == LINE:
                line = bytes(self._line)
                self._line.clear()
                return line

    def lines(self, timeout: Optional[float] = None) -> Iterator[bytes]:
        """Iterates over the whole lines of a port connected in "lines" as they arrive (see
        read_line). With ``timeout`` None it waits without end; otherwise it ends once no line
        has ended for ``timeout`` seconds. It also ends at a wake() while it waits. A line is
        taken from the server only when the loop asks for it: none is lost by ending the loop."""
        while True:
            line = self.read_line(timeout)
            if line is None:
                return
            yield line

    def read_bytes(self, timeout: float = 0.0) -> bytes:
        """Of a port connected in "bytes" or "lines": the device's bytes that have come and are
        not read yet (the frames' payloads one after the other, in order), without waiting when
        some have; otherwise waiting up to ``timeout`` seconds for some. b"" when none came."""
        self._check_framing("read_bytes", "bytes", "lines")
        _check_timeout(timeout, "read_bytes", allow_none=False)
        data = bytearray(self._line)
        self._line.clear()
        frames = self._read_many(MAX_FRAMES_AT_ONCE)
        if not frames and not data and timeout > 0:
            frame = self._wait(time.monotonic() + timeout)
            if frame is not None:
                frames = [frame] + self._read_many(MAX_FRAMES_AT_ONCE, begun=True)
        for frame in frames:
            data += frame[2:]
        return bytes(data)

    def probe(self, timeout: float = 1.0) -> bool:
        """Asks whether a device answers, trying for about ``timeout`` seconds. The probe runs
        at 19200 bit/s, and after an answer the port stays at that rate for all its clients.
        The server serves nobody else while it probes."""
        _check_timeout(timeout, "probe", allow_none=False)
        answered = ctypes.c_int()
        with self._use("probe") as handle:
            self.client._call("probe", self.client._lib.quorvel_probe, handle, timeout,
                              ctypes.byref(answered))
        return bool(answered.value)


def _register_url_handler() -> None:
    """Lets pyserial open ``quorvel://PORT`` through quorvel.protocol_quorvel."""
    try:
        import serial
    except ImportError:
        return
    if __name__ not in serial.protocol_handler_packages:
        serial.protocol_handler_packages.append(__name__)


_register_url_handler()
