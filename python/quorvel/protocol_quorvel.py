"""pyserial's handler of ``quorvel://`` URLs: a port shared through the Quorvel server, used as
pyserial programs use any port.

``import quorvel`` registers it; then::

    serial.serial_for_url("quorvel:///dev/ttyUSB0", baudrate=115200, timeout=0.5)
    serial.serial_for_url("quorvel://COM3", baudrate=9600)           # on Windows
    serial.serial_for_url("quorvel:///dev/ttyUSB0?framing=lines", baudrate=4800)

``?framing=MODE`` names the port's framing mode (one of ``quorvel.FRAMINGS``; "frames" without
it). A port that other clients have open in another mode refuses the open.

What differs from a plain port:

- With ``framing=lines`` or ``framing=bytes``, ``read`` and ``readline`` return exactly the
  device's bytes, in order, none lost or doubled (as long as this client keeps up with the
  port: a queue that overflows drops the oldest frames, as the statistics count).
- With ``framing=frames`` (the default), ``read`` returns the bytes of the frames this client
  receives, whole and in order, as one stream, each from its length byte. Frames of the types
  0x0D, 0x21, 0x22 and 0x39 all arrive. Of all the other types together the client's queue
  keeps one frame, the newest (a newer frame of any of those types replaces it), so bytes of
  such frames may never be seen.
- The rate is one of the 15 that the server accepts; setting ``baudrate`` while open reconnects
  at the new rate, which changes the rate of the port for all its clients. Only 8 data bits, no
  parity, one stop bit and no flow control are available.
- There are no modem lines: ``dtr``, ``rts`` and ``break_condition`` are accepted and have no
  effect; ``cts``, ``dsr``, ``ri`` and ``cd`` read as False.
- ``write`` returns once the bytes have gone out, so ``flush`` and ``reset_output_buffer`` have
  nothing to do and ``write_timeout`` is not used.
- A server that stops raises ``serial.SerialException`` from the call under way.
- While the port's device has gone (unplugged), ``read``, ``in_waiting`` and ``write`` raise
  ``serial.SerialException("device gone: ...")`` once the bytes received before are read; the
  port stays open, and once the device is back the same port reads and writes again.
- ``baudrate`` reads as the port's current rate, also after another client has changed it.
"""

from __future__ import annotations

import threading
import time
import urllib.parse
from typing import Any, Optional, Tuple

from serial.serialutil import (
    EIGHTBITS,
    PARITY_NONE,
    STOPBITS_ONE,
    PortNotOpenError,
    SerialBase,
    SerialException,
    Timeout,
    to_bytes,
)

import quorvel

SCHEME = "quorvel://"


def parse_url(url: str) -> Tuple[str, str]:
    """The server's port name and the framing mode in a ``quorvel://`` URL:
    ``quorvel:///dev/ttyUSB0`` names ``/dev/ttyUSB0`` in "frames", ``quorvel://COM3?framing=lines``
    names ``COM3`` in "lines"."""
    usage = ("expected a URL of the form quorvel://PORT[?framing=MODE] (quorvel:///dev/ttyUSB0, "
             f"quorvel://COM3?framing=lines; MODE one of {', '.join(quorvel.FRAMINGS)})")
    if not url[: len(SCHEME)].lower() == SCHEME:
        raise SerialException(f"{usage}, not {url!r}")
    name, _, query = url[len(SCHEME):].partition("?")
    if not name:
        raise SerialException(f"{usage}, not {url!r}")
    framing = "frames"
    try:
        options = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=bool(query))
    except ValueError:
        raise SerialException(f"{usage}, not {url!r}") from None
    for option, value in options:
        if option != "framing" or value not in quorvel.FRAMINGS:
            raise SerialException(f"{usage}; {option}={value!r} in {url!r} is not one")
        framing = value
    return name, framing


def _no_effect_check(name: str, allowed: Any, value: Any, what: str) -> None:
    if value != allowed:
        raise ValueError(f"a quorvel:// port {what}; {name}={value!r} is not available")


class Serial(SerialBase):
    """A ``quorvel://`` port (see the module's description for what differs from a plain
    port)."""

    BAUDRATES = quorvel.BAUD_RATES
    BYTESIZES = (EIGHTBITS,)
    PARITIES = (PARITY_NONE,)
    STOPBITS = (STOPBITS_ONE,)

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self._client: Optional[quorvel.Client] = None
        self._port_handle: Optional[quorvel.Port] = None
        # Bytes received from the server and not read yet.
        self._buffer = bytearray()
        # The part of a frame that read() returns: from the length byte in "frames", the
        # payload (the device's bytes) in "lines" and "bytes".
        self._first_byte = 0
        self._cancel = threading.Event()
        super().__init__(*args, **kwargs)

    # -- settings: what the server cannot do is refused at once, with the reason --

    @property
    def baudrate(self) -> int:
        """The port's rate: while open, its current one, which another client's connect (or a
        probe) may have changed. The library keeps the server's last answer until the server
        signals a change, so a look costs no call."""
        port = self._port_handle
        if self.is_open and port is not None:
            try:
                rate = port.state.baud_rate
            except quorvel.Error:
                rate = self._baudrate  # the next read or write says what is wrong
            if rate in self.BAUDRATES:
                self._baudrate = rate
        return self._baudrate

    @baudrate.setter
    def baudrate(self, baudrate: Any) -> None:
        try:
            rate = int(baudrate)
        except (TypeError, ValueError):
            rate = -1
        if rate not in self.BAUDRATES:
            raise ValueError(f"a quorvel:// port runs at one of {', '.join(map(str, self.BAUDRATES))}"
                             f" bit/s, not {baudrate!r}")
        SerialBase.baudrate.fset(self, rate)  # type: ignore[attr-defined]

    @SerialBase.bytesize.setter  # type: ignore[attr-defined]
    def bytesize(self, bytesize: Any) -> None:
        _no_effect_check("bytesize", EIGHTBITS, bytesize, "carries 8 data bits only")
        SerialBase.bytesize.fset(self, bytesize)  # type: ignore[attr-defined]

    @SerialBase.parity.setter  # type: ignore[attr-defined]
    def parity(self, parity: Any) -> None:
        _no_effect_check("parity", PARITY_NONE, parity, "has no parity bit")
        SerialBase.parity.fset(self, parity)  # type: ignore[attr-defined]

    @SerialBase.stopbits.setter  # type: ignore[attr-defined]
    def stopbits(self, stopbits: Any) -> None:
        _no_effect_check("stopbits", STOPBITS_ONE, stopbits, "has one stop bit only")
        SerialBase.stopbits.fset(self, stopbits)  # type: ignore[attr-defined]

    @SerialBase.xonxoff.setter  # type: ignore[attr-defined]
    def xonxoff(self, xonxoff: Any) -> None:
        _no_effect_check("xonxoff", False, bool(xonxoff), "has no flow control")
        SerialBase.xonxoff.fset(self, xonxoff)  # type: ignore[attr-defined]

    @SerialBase.rtscts.setter  # type: ignore[attr-defined]
    def rtscts(self, rtscts: Any) -> None:
        _no_effect_check("rtscts", False, bool(rtscts), "has no flow control")
        SerialBase.rtscts.fset(self, rtscts)  # type: ignore[attr-defined]

    @SerialBase.dsrdtr.setter  # type: ignore[attr-defined]
    def dsrdtr(self, dsrdtr: Any = None) -> None:
        _no_effect_check("dsrdtr", False, bool(dsrdtr), "has no flow control")
        SerialBase.dsrdtr.fset(self, dsrdtr)  # type: ignore[attr-defined]

    # -- opening and closing --

    def open(self) -> None:
        """Connects to the port that the URL names, through the running server."""
        if self._port is None:
            raise SerialException("Port must be configured before it can be used.")
        if self.is_open:
            raise SerialException("Port is already open.")
        name, framing = parse_url(self._port)
        try:
            self._client = quorvel.Client()
            self._port_handle = self._client.connect(name, self._baudrate, framing)
        except quorvel.ConnectFailed as error:
            # The server's reason, with its errno where one stands for it, as pyserial's own
            # ports raise an open that fails.
            self._release()
            text = f"could not open port {self._port}: {error.text}"
            if error.errno is None:
                raise SerialException(text) from error
            raise SerialException(error.errno, text) from error
        except (quorvel.Error, OSError) as error:
            self._release()
            raise SerialException(f"could not open port {self._port}: {error}") from error
        self._buffer.clear()
        self._first_byte = 0 if framing == "frames" else 2
        self._cancel.clear()
        self.is_open = True

    def _release(self) -> None:
        """Disconnects and closes the client, quietly: the server may be gone."""
        port, self._port_handle = self._port_handle, None
        client, self._client = self._client, None
        if port is not None:
            try:
                port.disconnect()
            except quorvel.Error:
                pass
        if client is not None:
            client.close()

    def close(self) -> None:
        """Disconnects from the port; bytes not read are dropped."""
        if self.is_open:
            self.is_open = False
            self._release()
            self._buffer.clear()

    def _reconfigure_port(self) -> None:
        """Applies a new rate: reconnects at it (the rate changes for every client of the port).
        What was waiting under the old connection is kept for the next reads."""
        port = self._connected()
        try:
            current = port.state.baud_rate
        except quorvel.Error as error:
            raise self._failure(error) from error
        if current == self._baudrate:
            return
        self._take_waiting(quorvel.MAX_FRAMES_AT_ONCE)
        assert self._client is not None
        try:
            new_port = self._client.connect(port.name, self._baudrate, port.framing)
        except quorvel.Error as error:
            raise SerialException(f"{self._port}: cannot set {self._baudrate} bit/s: {error}") \
                from error
        self._port_handle = new_port
        try:
            port.disconnect()
        except quorvel.Error as error:
            raise SerialException(f"{self._port}: {error}") from error

    def _failure(self, error: quorvel.Error) -> SerialException:
        """The SerialException of a library error: "device gone: ..." while the device has gone
        (the port stays open), else the error under the port's URL."""
        if isinstance(error, quorvel.DeviceGone):
            return SerialException(f"{error.text} ({self._port})")
        return SerialException(f"{self._port}: {error}")

    def _connected(self) -> quorvel.Port:
        if not self.is_open or self._port_handle is None:
            raise PortNotOpenError()
        return self._port_handle

    # -- reading --

    def _take_waiting(self, limit: int) -> None:
        """Moves up to ``limit`` frames that are waiting in the server into the buffer, without
        waiting."""
        try:
            for frame in self._connected().read_many(limit):
                self._buffer += memoryview(frame)[self._first_byte:]
        except quorvel.DeviceGone as error:
            if not self._buffer:  # what came before the loss is read first
                raise self._failure(error) from error
        except quorvel.Error as error:
            raise self._failure(error) from error

    def _wait_frame(self, seconds: float) -> Optional[bool]:
        """Waits up to ``seconds`` (at most one slice) for one frame; True when one came, None
        when the device has gone (with bytes buffered still: they are read first)."""
        port = self._connected()
        try:
            frame = port._read_once(seconds, begun=True)
        except quorvel.DeviceGone as error:
            if not self._buffer:
                raise self._failure(error) from error
            return None
        except quorvel.Error as error:
            raise self._failure(error) from error
        if frame is None:
            return False
        self._buffer += memoryview(frame)[self._first_byte:]
        return True

    @property
    def in_waiting(self) -> int:
        """Bytes received and not read yet, after taking what waits in the server."""
        self._take_waiting(quorvel.MAX_FRAMES_AT_ONCE)
        return len(self._buffer)

    def read(self, size: int = 1) -> bytes:
        """Up to ``size`` bytes of the received frames. Waits as ``timeout`` says (None: until
        ``size`` bytes came; 0: not at all; seconds: at most that long), ends early when
        ``inter_byte_timeout`` passes without a frame once bytes have come, or on cancel_read()."""
        self._connected()
        if size <= 0:
            return b""
        buffer = self._buffer
        timeout = Timeout(self._timeout)
        last_arrival = time.monotonic()
        # Every frame holds at least one byte that read() returns: that many frames are enough.
        if len(buffer) < size:
            self._take_waiting(size - len(buffer))
        while len(buffer) < size and not timeout.expired():
            if self._cancel.is_set():
                self._cancel.clear()
                break
            left = timeout.time_left()
            wait = quorvel.WAIT_SLICE if left is None else min(quorvel.WAIT_SLICE, left)
            if self._inter_byte_timeout is not None and buffer:
                gap = last_arrival + self._inter_byte_timeout - time.monotonic()
                if gap <= 0:
                    break
                wait = min(wait, gap)
            came = self._wait_frame(wait)
            if came is None:
                break  # the device has gone: what came before it is returned now
            if came:
                last_arrival = time.monotonic()
                if len(buffer) < size:
                    self._take_waiting(size - len(buffer))
        data = bytes(buffer[:size])
        del buffer[:size]
        return data

    def cancel_read(self) -> None:
        """Ends a read under way (or the next one) in another thread, with what it has so far."""
        self._cancel.set()
        # A read asleep waiting for a frame wakes at once rather than at the end of its slice.
        port = self._port_handle
        if port is not None:
            try:
                port.wake()
            except quorvel.Error:
                pass  # the read under way finds the same error itself

    def reset_input_buffer(self) -> None:
        """Discards every byte that has arrived for this client and is not read yet."""
        self._take_waiting(quorvel.MAX_FRAMES_AT_ONCE)
        self._buffer.clear()

    # -- writing --

    def write(self, data: Any) -> int:
        """Sends ``data`` (any length); returns once it has gone out, with its length."""
        port = self._connected()
        data = to_bytes(data)
        try:
            port.write(data)
        except quorvel.Error as error:
            raise self._failure(error) from error
        return len(data)

    def flush(self) -> None:
        """Nothing to wait for: every write has gone out when it returns."""
        self._connected()

    def reset_output_buffer(self) -> None:
        """Nothing is buffered for output."""
        self._connected()

    def cancel_write(self) -> None:
        """Writes are not cancelled: each returns once it has gone out."""

    @property
    def out_waiting(self) -> int:
        """Always 0: nothing is buffered for output."""
        self._connected()
        return 0

    # -- modem lines: the server has none --

    def _update_break_state(self) -> None:
        """No effect: the server sends no break."""

    def _update_rts_state(self) -> None:
        """No effect: the server has no modem lines."""

    def _update_dtr_state(self) -> None:
        """No effect: the server has no modem lines."""

    @property
    def cts(self) -> bool:
        """False: the server has no modem lines."""
        self._connected()
        return False

    @property
    def dsr(self) -> bool:
        """False: the server has no modem lines."""
        self._connected()
        return False

    @property
    def ri(self) -> bool:
        """False: the server has no modem lines."""
        self._connected()
        return False

    @property
    def cd(self) -> bool:
        """False: the server has no modem lines."""
        self._connected()
        return False
