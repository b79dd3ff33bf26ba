"""Ports in "lines" and "bytes" framing mode against a real server and a pseudo-terminal that
the test drives: what the device sends comes back byte for byte, through quorvel.Port and
through pyserial; a port open in one mode refuses a connect in another, with the reason."""

from __future__ import annotations

import errno
import random
import time
from typing import Iterator, List

import pytest
import serial
from conftest import LONG, Pty

import quorvel
from quorvel import protocol_quorvel


def nmea(body: str) -> bytes:
    checksum = 0
    for char in body.encode("ascii"):
        checksum ^= char
    return f"${body}*{checksum:02X}\r\n".encode("ascii")


def nmea_lines() -> List[bytes]:
    """Sentences of a receiver, with lines around the length of one frame's payload and longer
    ones that come in pieces, and a line that is its LF alone."""
    lines = []
    for second in range(150):
        stamp = f"1235{second // 60:02d}{second % 60:02d}"[-6:]
        lines.append(nmea(f"GPGGA,{stamp},4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"))
        lines.append(nmea(f"GPRMC,{stamp},A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"))
        lines.append(nmea(f"GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,"
                          f"{second % 99:02d}"))
    maximum = quorvel.MAX_PAYLOAD
    for length in (maximum - 1, maximum, maximum + 1, 2 * maximum, 3 * maximum + 17):
        lines.insert(length % len(lines), b"$" + b"P" * (length - 2) + b"\n")
    lines.insert(7, b"\n")
    return lines


def send_in_pieces(device: Pty, data: bytes, seed: int) -> None:
    """Sends ``data`` in pieces of 1 to 300 bytes, now and then after a pause, so that lines and
    chunks are cut where the pieces end as well as where they do not."""
    rng = random.Random(seed)
    at = 0
    while at < len(data):
        size = rng.randint(1, 300)
        device.send(data[at: at + size])
        at += size
        if rng.random() < 0.1:
            time.sleep(0.01)


@pytest.fixture
def client(server) -> Iterator[quorvel.Client]:
    with quorvel.Client() as opened:
        yield opened


def test_lines_whole_in_order_through_port_and_pyserial(client, device) -> None:
    lines = nmea_lines()
    with client.connect(device.path, 4800, framing="lines") as port, \
            serial.serial_for_url(f"quorvel://{device.path}?framing=lines", baudrate=4800,
                                  timeout=LONG) as shared:
        assert port.framing == "lines"
        send_in_pieces(device, b"".join(lines), seed=1)
        # Both clients of the port get every line: the Port whole lines, pyserial the stream.
        received = [port.read_line(LONG) for _ in lines]
        assert received == lines
        assert [shared.readline() for _ in lines] == lines
        assert port.read_line(0) is None and shared.in_waiting == 0


def test_lines_iterator_and_the_bytes_of_a_line_begun(client, device) -> None:
    with client.connect(device.path, 9600, framing="lines") as port:
        device.send(b"one\r\ntwo\n" + b"x" * (quorvel.MAX_PAYLOAD + 10))
        assert list(port.lines(timeout=1.0)) == [b"one\r\n", b"two\n"]
        # The pieces of the line not ended yet: none is lost to a read_line that timed out.
        assert port.read_line(0.5) is None
        device.send(b"y\n")
        assert port.read_line(LONG) == b"x" * (quorvel.MAX_PAYLOAD + 10) + b"y\n"
        # read_bytes() returns the piece that read_line() took, then what came after it.
        device.send(b"z" * 300)
        assert port.read_line(0.5) is None
        assert port.read_bytes(0) == b"z" * quorvel.MAX_PAYLOAD
        device.send(b"\n")
        assert port.read_bytes(LONG) == b"z" * (300 - quorvel.MAX_PAYLOAD) + b"\n"


def test_bytes_exact_through_port_and_pyserial(client, device) -> None:
    data = random.Random(2).randbytes(40_000)
    with client.connect(device.path, 115200, framing="bytes") as port, \
            serial.serial_for_url(f"quorvel://{device.path}?framing=bytes", baudrate=115200,
                                  timeout=LONG) as shared:
        send_in_pieces(device, data, seed=3)
        got = b""
        deadline = time.monotonic() + LONG * 3
        while len(got) < len(data) and time.monotonic() < deadline:
            got += port.read_bytes(1.0)
        assert got == data
        assert shared.read(len(data)) == data
        assert port.read_bytes(0) == b"" and shared.read(shared.in_waiting) == b""


def test_a_port_open_in_one_mode_refuses_another(client, device) -> None:
    with client.connect(device.path, 9600, framing="lines") as port:
        for framing in ("bytes", "frames"):
            with pytest.raises(quorvel.FramingMismatch) as raised:
                client.connect(device.path, 9600, framing=framing)
            assert raised.value.reason == quorvel.Reason.FRAMING_MISMATCH
            assert raised.value.errno == errno.EBUSY
            assert "lines" in raised.value.text, raised.value.text
        with pytest.raises(serial.SerialException) as opened:
            serial.serial_for_url(f"quorvel://{device.path}", baudrate=9600)
        assert opened.value.errno == errno.EBUSY and "lines" in str(opened.value)
        with pytest.raises(quorvel.InvalidArgument):
            client.connect(device.path, 9600, framing="words")
        # The refusals left the port as it was.
        device.send(b"still\n")
        assert port.read_line(LONG) == b"still\n"
    # Closed, the port opens in whatever mode the next connect asks for.
    with client.connect(device.path, 9600, framing="bytes") as port:
        with pytest.raises(quorvel.InvalidArgument):
            port.read_line()
        device.send(b"raw")
        assert port.read_bytes(LONG) == b"raw"


@pytest.mark.parametrize("url, expected", [
    ("quorvel:///dev/ttyS0", ("/dev/ttyS0", "frames")),
    ("quorvel://COM3?framing=lines", ("COM3", "lines")),
    ("QUORVEL:///dev/ttyUSB0?framing=bytes", ("/dev/ttyUSB0", "bytes")),
    ("quorvel://COM3?framing=frames", ("COM3", "frames")),
])
def test_url_names_the_port_and_its_mode(url, expected) -> None:
    assert protocol_quorvel.parse_url(url) == expected


@pytest.mark.parametrize("url", [
    "quorvel://", "quorvel://?framing=lines", "quorvel://COM3?framing=words",
    "quorvel://COM3?framing=", "quorvel://COM3?speed=9600", "quorvel://COM3?framing",
    "loop://COM3",
])
def test_url_refused(url) -> None:
    with pytest.raises(serial.SerialException, match="quorvel://PORT"):
        protocol_quorvel.parse_url(url)
