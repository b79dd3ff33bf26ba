"""quorvel-net against a real server: pyserial's own RFC 2217 client, raw sockets that stall,
die or send hostile Telnet, and the server killed under it. Devices are pseudo-terminals that
the tests feed themselves."""

from __future__ import annotations

import fcntl
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import struct
import time
from pathlib import Path
from typing import Iterator, List

import pytest
import serial
from conftest import BIN, LONG, PYTHON_DIR, ROOT, Output, Server, frame, wait_until

import quorvel

READER = PYTHON_DIR / "tests" / "programs" / "net_reader.py"
IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM_PORT = 44


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Gateway:
    """A quorvel-net process serving one port; stop() ends it with its key."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([str(BIN / "quorvel-net"), *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.output = Output(self.process.stdout)
        self.output.wait_for(lambda lines: any(l.startswith("Press q") for l in lines)
                             or self.process.poll() is not None, "the gateway to start")

    def count(self, prefix: str) -> int:
        return sum(line.startswith(prefix) for line in self.output.snapshot())

    def wait_count(self, prefix: str, count: int) -> None:
        self.output.wait_for(lambda lines: sum(l.startswith(prefix) for l in lines) >= count,
                             f"{count} lines {prefix!r}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.write("q")
            self.process.stdin.flush()
            self.process.wait(LONG)


@pytest.fixture
def net(server, device) -> Iterator[tuple]:
    """A gateway serving the test's device on a free TCP port: (gateway, tcp port)."""
    port = free_port()
    gateway = Gateway(f"{device.path}={port}")
    yield gateway, port
    gateway.stop()
    print("\n".join(gateway.output.snapshot()))  # shown when the test fails
    assert gateway.process.returncode == 0, gateway.output.snapshot()


def url(port: int) -> str:
    return f"rfc2217://127.0.0.1:{port}"


def read_exactly(port: serial.Serial, count: int) -> bytes:
    data = b""
    end = time.monotonic() + LONG
    while len(data) < count and time.monotonic() < end:
        data += port.read(count - len(data))
    return data


def line_rate(device) -> int:
    """The device's output rate in bit/s, as termios2 gives it (TCGETS2)."""
    settings = fcntl.ioctl(device.slave, 0x802C542A, bytes(44))
    return struct.unpack_from("I", settings, 40)[0]


def test_frames_and_writes_both_ways_with_ff_bytes(net, device) -> None:
    gateway, tcp = net
    with serial.serial_for_url(url(tcp), timeout=1) as port:
        gateway.wait_count("Opened", 1)
        frames = [frame(0x21, b"first"), frame(0x0D, b"\xff\xff mid \xff"),
                  bytes([255, 0x39]) + bytes(range(253)),  # 255 bytes, starting with 0xFF
                  frame(0x22, bytes(range(200, 256)))]
        device.send(b"".join(frames))
        assert read_exactly(port, sum(map(len, frames))) == b"".join(frames)
        # Longer than one write of the server, and 0xFF in every piece.
        written = bytes(range(256)) * 3 + b"\xff"
        port.write(written)
        assert device.receive(len(written)) == written


def test_rate_set_by_the_client_and_refused_rates(net, device) -> None:
    gateway, tcp = net
    with serial.serial_for_url(url(tcp), baudrate=115200, timeout=1) as port:
        wait_until(lambda: line_rate(device) == 115200, what="the line at 115200")
        port.baudrate = 57600
        wait_until(lambda: line_rate(device) == 57600, what="the line at 57600")
        # Not a rate the server takes: the answer names the rate in use, which pyserial refuses.
        with pytest.raises(ValueError):
            port.baudrate = 1000
        assert line_rate(device) == 57600
        device.send(frame(0x0D, b"still here"))
        assert read_exactly(port, 12) == frame(0x0D, b"still here")


def test_reset_input_buffer_drops_what_came_before(net, device) -> None:
    gateway, tcp = net
    with serial.serial_for_url(url(tcp), timeout=1) as port:
        gateway.wait_count("Opened", 1)
        device.send(frame(0x0D, b"old") * 20)
        wait_until(lambda: port.in_waiting == 100, what="the old frames")
        port.reset_input_buffer()
        device.send(frame(0x0D, b"new"))
        assert read_exactly(port, 5) == frame(0x0D, b"new")
        assert port.read(1) == b""


class Raw:
    """A raw TCP connection to the gateway that collects what it sends."""

    def __init__(self, port: int) -> None:
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=LONG)
        self.received = bytearray()

    def send(self, data: bytes) -> None:
        self.socket.sendall(data)

    def wait_for(self, wanted: bytes) -> None:
        end = time.monotonic() + LONG
        while wanted not in self.received:
            assert time.monotonic() < end, f"no {wanted!r} in {bytes(self.received)!r}"
            chunk = self.socket.recv(65536)
            assert chunk, f"closed before {wanted!r}: {bytes(self.received)!r}"
            self.received += chunk

    def closed(self) -> bool:
        """Reads until the gateway closes the connection (True) or LONG passes."""
        end = time.monotonic() + LONG
        while time.monotonic() < end:
            try:
                chunk = self.socket.recv(65536)
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            self.received += chunk
        return False

    def close(self) -> None:
        self.socket.close()


def sub(code: int, value: bytes = b"") -> bytes:
    return bytes([IAC, SB, COM_PORT, code]) + value.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


def test_suspend_holds_frames_in_the_queue_and_purge_empties_it(net, device) -> None:
    gateway, tcp = net
    raw = Raw(tcp)
    gateway.wait_count("Opened", 1)
    raw.send(sub(8))  # FLOWCONTROL-SUSPEND
    raw.send(sub(0))  # SIGNATURE, answered: the suspend has been taken
    raw.wait_for(sub(100, b"Quorvel"))
    device.send(frame(0x0D, b"held"))
    raw.send(sub(9))  # FLOWCONTROL-RESUME
    raw.wait_for(frame(0x0D, b"held"))
    raw.send(sub(8))
    raw.send(sub(0))
    raw.wait_for(sub(100, b"Quorvel") + frame(0x0D, b"held") + sub(100, b"Quorvel"))
    device.send(frame(0x0D, b"dropped"))
    # Once the frame has reached the queue, a purge of the receive side drops it.
    time.sleep(0.5)
    raw.send(sub(12, b"\x01"))
    raw.wait_for(sub(112, b"\x01"))
    raw.send(sub(9))
    device.send(frame(0x0D, b"after"))
    raw.wait_for(frame(0x0D, b"after"))
    assert b"dropped" not in raw.received
    raw.close()


def test_a_sleeping_pump_wakes_for_purge_rate_change_and_close(net, device) -> None:
    """The pump sleeps in a read without a time-out worth the name (an hour): a purge and a rate
    change are carried out, and a closed connection gives its handle back, only because they
    wake it. Each answer comes after the pump has done what was asked."""
    gateway, tcp = net
    for rounds in range(1, 4):
        raw = Raw(tcp)
        gateway.wait_count("Opened", rounds)
        raw.send(sub(0))  # SIGNATURE, answered by the receiver: the pump is asleep by now
        raw.wait_for(sub(100, b"Quorvel"))
        raw.send(sub(12, b"\x01"))  # PURGE-DATA, receive side
        raw.wait_for(sub(112, b"\x01"))
        rate = [57600, 115200, 38400][rounds - 1]
        raw.send(sub(1, rate.to_bytes(4, "big")))  # SET-BAUDRATE
        raw.wait_for(sub(101, rate.to_bytes(4, "big")))
        wait_until(lambda: line_rate(device) == rate, what=f"the line at {rate}")
        device.send(frame(0x0D, b"woken"))
        raw.wait_for(frame(0x0D, b"woken"))
        raw.close()
        gateway.wait_count("Closed", rounds)
    # Every handle was given back: a program of this machine takes all 8.
    with quorvel.Client() as client:
        ports = [client.connect(device.path, 9600) for _ in range(8)]
        for port in ports:
            port.disconnect()


def voluntary_switches(pid: int) -> int:
    """How often the threads of process `pid` have gone to sleep so far."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
        except OSError:
            continue  # a thread that has just ended
        total += int(status.split("voluntary_ctxt_switches:")[1].split()[0])
    return total


@pytest.mark.skipif(os.environ.get("QUORVEL_LANES") == "0",
                    reason="without lanes the gateway reads in short slices (an older server "
                           "may wait for a read itself)")
def test_idle_connections_do_not_wake_periodically(all_handles, device) -> None:
    """8 connections with nothing to send or receive: the gateway's threads sleep. A pump or a
    main loop that woke every 10 ms would go to sleep 100 times a second each; what the client
    library's own look at the server costs stays far below the bound."""
    gateway, tcp = all_handles
    raws = [Raw(tcp) for _ in range(8)]
    gateway.wait_count("Opened", 8)
    for raw in raws:
        raw.send(sub(0))
        raw.wait_for(sub(100, b"Quorvel"))
    before = voluntary_switches(gateway.process.pid)
    time.sleep(2.0)
    woken = voluntary_switches(gateway.process.pid) - before
    assert woken < 2.0 * len(raws) * 25, f"{woken} wake-ups in 2 s"
    for raw in raws:
        raw.close()


@pytest.mark.parametrize("hostile, answer", [
    (bytes([IAC, DO, 99]), bytes([IAC, WONT, 99])),
    (bytes([IAC, WILL, 1]), bytes([IAC, DONT, 1])),
    (bytes([IAC, 7]) + sub(77) + bytes([IAC, SB, 12, 1, 2, IAC, SE]), b""),  # nonsense
    (sub(1, b"\x00\x01") + sub(5, b"\x99") + sub(12, b"\x07"), b""),  # wrong payloads
    (bytes([IAC, SB, COM_PORT, 1, IAC, 7]), b""),  # cut off by a command
    (bytes([IAC]), None), (bytes([IAC, SB, COM_PORT]), None), (bytes([IAC, DO]), None),
])
def test_hostile_telnet_is_refused_and_nothing_reaches_the_device(net, device, hostile,
                                                                  answer) -> None:
    """answer None: the sequence is cut off by the end of the connection."""
    gateway, tcp = net
    raw = Raw(tcp)
    gateway.wait_count("Opened", 1)
    raw.send(hostile)
    if answer is not None:
        # The connection goes on: its answers come, and the signature after them.
        raw.send(sub(0))
        raw.wait_for(answer)
        raw.wait_for(sub(100, b"Quorvel"))
    raw.close()
    gateway.wait_count("Closed", 1)
    if answer == b"":
        assert "Telnet sequences ignored" in gateway.output.snapshot()[-1]
    # The first bytes the device gets are those of the next connection.
    with serial.serial_for_url(url(tcp), timeout=1) as port:
        port.write(b"ok")
        assert device.receive(2) == b"ok"


def test_endless_subnegotiation_closes_the_connection(net, device) -> None:
    gateway, tcp = net
    raw = Raw(tcp)
    raw.send(bytes([IAC, SB, COM_PORT, 0]) + b"A" * 100000)
    assert raw.closed()
    gateway.wait_count("Closed", 1)
    assert "longer than any valid one" in gateway.output.snapshot()[-1]
    # A data byte after IAC IAC inside data is one 0xFF for the device.
    raw = Raw(tcp)
    raw.send(b"a\xff\xffb")
    assert device.receive(3) == b"a\xffb"
    raw.close()


class SocatReader:
    """``socat -u TCP:127.0.0.1:PORT -``: what it prints is all the gateway sent it."""

    def __init__(self, port: int) -> None:
        self.process = subprocess.Popen(["socat", "-u", f"TCP:127.0.0.1:{port}", "-"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)

    def read(self, count: int) -> bytes:
        """Exactly ``count`` bytes (fails after LONG)."""
        data = b""
        end = time.monotonic() + LONG
        while len(data) < count:
            left = end - time.monotonic()
            ready = left > 0 and select.select([self.process.stdout], [], [], left)[0]
            assert ready, f"received {data!r}, expected {count} bytes"
            chunk = os.read(self.process.stdout.fileno(), count - len(data))
            assert chunk, f"socat ended after {data!r}"
            data += chunk
        return data

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(LONG)
        self.process.stdout.close()


# Bytes that Telnet would change: 0xFF (doubled), CR NUL, and whole Telnet commands.
TELNETISH = (bytes([IAC, DO, COM_PORT, IAC, SB, COM_PORT, 1, 0, 0, 0x25, 0x80, IAC, SE]) +
             b"a\r\x00b\xff\xff" + bytes(range(256)))


def test_raw_listener_passes_bytes_exactly_both_ways(server, device) -> None:
    tcp = free_port()
    gateway = Gateway(f"{device.path}={tcp},raw")
    readers: List[SocatReader] = []
    try:
        assert any(line.startswith(f"Serving {device.path} on 127.0.0.1:{tcp} (raw, frames, ")
                   for line in gateway.output.snapshot())
        readers = [SocatReader(tcp), SocatReader(tcp)]
        gateway.wait_count("Opened", 2)
        assert all(f" on TCP port {tcp} (raw): {device.path}, handle " in line
                   for line in gateway.output.snapshot() if line.startswith("Opened"))
        # The frames' bytes exactly, to each peer: no negotiation before them, no 0xFF doubled.
        frames = (frame(0x0D, b"\xff\r\x00\xff\xff\r\x00") + bytes([255, 0x21]) +
                  bytes(range(2, 255)) + frame(0x22, TELNETISH[:200]))
        device.send(frames)
        for reader in readers:
            assert reader.read(len(frames)) == frames
        # What a peer sends reaches the device as it is, Telnet commands and all.
        writer = subprocess.Popen(["socat", "-u", "-", f"TCP:127.0.0.1:{tcp}"],
                                  stdin=subprocess.PIPE)
        gateway.wait_count("Opened", 3)
        writer.stdin.write(TELNETISH)
        writer.stdin.close()
        assert device.receive(len(TELNETISH)) == TELNETISH
        assert writer.wait(LONG) == 0
        gateway.wait_count("Closed", 1)
        assert gateway.output.snapshot()[-1].endswith(
            f"on TCP port {tcp} (raw): closed by the peer")
        # The readers got nothing else meanwhile.
        device.send(frame(0x0D, b"next"))
        for reader in readers:
            assert reader.read(6) == frame(0x0D, b"next")
    finally:
        for reader in readers:
            reader.stop()
        gateway.stop()
    assert gateway.process.returncode == 0, gateway.output.snapshot()


def test_raw_and_rfc2217_listeners_on_one_port(server, device) -> None:
    """A raw peer has no time limit to negotiate: a silent one stays while a silent Telnet
    peer is closed after 10 s."""
    raw_tcp, telnet_tcp = free_port(), free_port()
    gateway = Gateway(f"{device.path}={raw_tcp},raw", f"{device.path}={telnet_tcp}")
    try:
        started = time.monotonic()
        raw, silent = Raw(raw_tcp), Raw(telnet_tcp)
        with serial.serial_for_url(url(telnet_tcp), timeout=1) as port:
            gateway.wait_count("Opened", 3)
            frames = frame(0x21, b"\xff to both \xff") + frame(0x0D, b"\r\x00")
            device.send(frames)
            raw.wait_for(frames)
            assert raw.received == frames
            assert read_exactly(port, len(frames)) == frames
            raw.send(b"\xff\xfa raw")
            assert device.receive(6) == b"\xff\xfa raw"
            port.write(b"\xff telnet")
            assert device.receive(8) == b"\xff telnet"
            assert silent.closed()
            assert time.monotonic() - started > 9
            gateway.wait_count("Closed", 1)
            assert f"on TCP port {telnet_tcp} (rfc2217): the peer did not negotiate" in \
                gateway.output.snapshot()[-1]
            device.send(frame(0x0D, b"later"))
            raw.wait_for(frames + frame(0x0D, b"later"))
            assert read_exactly(port, 7) == frame(0x0D, b"later")
        raw.close()
    finally:
        gateway.stop()


@pytest.mark.parametrize("mode", ["lines", "bytes"])
def test_lines_and_bytes_mode_give_the_stream(server, device, mode) -> None:
    """Both protocols get the device's bytes as they came, without length and type bytes."""
    raw_tcp, telnet_tcp = free_port(), free_port()
    gateway = Gateway(f"{device.path}={raw_tcp}@115200,raw,{mode}",
                      f"{device.path}={telnet_tcp}@115200,{mode}")
    reader = SocatReader(raw_tcp)
    try:
        with serial.serial_for_url(url(telnet_tcp), baudrate=115200, timeout=1) as port:
            gateway.wait_count("Opened", 2)
            # Lines longer than a frame holds, 0xFF and CR; in lines mode the last line waits
            # for its LF.
            stream = (b"first line\r\n\xff\xff half" + b" line\n" + bytes(range(11, 256)) * 3 +
                      b"\r\n")
            device.send(stream + b"tail")
            expected = stream if mode == "lines" else stream + b"tail"
            assert reader.read(len(expected)) == expected
            assert read_exactly(port, len(expected)) == expected
    finally:
        reader.stop()
        gateway.stop()


def listener(port: str, tcp: int, *lines: str) -> str:
    """A [[net]] table of the configuration file."""
    return "\n".join(["[[net]]", f'port = "{port}"', f"tcp = {tcp}", *lines, ""])


def reload(gateway: Gateway, config: Path, text: str, answer: str) -> str:
    """Writes the file, sends SIGUSR1 and returns the gateway's answer (the line that starts
    with `answer`)."""
    config.write_text(text)
    count = gateway.count(answer)
    gateway.process.send_signal(signal.SIGUSR1)
    gateway.wait_count(answer, count + 1)
    return [line for line in gateway.output.snapshot() if line.startswith(answer)][-1]


def test_services_serve_the_listeners_of_the_file_and_reload(server, device, tmp_path) -> None:
    raw_tcp, telnet_tcp, added_tcp = free_port(), free_port(), free_port()
    config = tmp_path / "quorvel.toml"
    unchanged = listener(device.path, raw_tcp, 'protocol = "raw"')
    config.write_text(unchanged + listener(device.path, telnet_tcp, "max_connections = 2"))
    gateway = Gateway("--services", "--config", str(config))
    readers: List[SocatReader] = []
    try:
        lines = gateway.output.snapshot()
        assert f"Configuration: {config} (2 listeners)" in lines
        assert f"Serving {device.path} on 127.0.0.1:{raw_tcp} (raw, frames, connecting at 9600 " \
            "bps)" in lines
        readers.append(SocatReader(raw_tcp))
        telnet = Raw(telnet_tcp)
        telnet.send(sub(0))  # takes part in Telnet, so it stays beyond 10 s
        gateway.wait_count("Opened", 2)
        device.send(frame(0x0D, b"\xff one"))
        assert readers[0].read(7) == frame(0x0D, b"\xff one")
        telnet.wait_for(frame(0x0D, b"\xff one").replace(b"\xff", b"\xff\xff"))
        # Its own limit: max_connections of its [[net]].
        second, third = Raw(telnet_tcp), Raw(telnet_tcp)
        gateway.wait_count("Refused", 1)
        assert third.closed()
        assert "the most its max_connections allows" in gateway.output.snapshot()[-1]
        second.close()
        gateway.wait_count("Closed", 1)

        # The rfc2217 listener leaves, another raw one comes: the connection of the unchanged
        # listener goes on, and the stream goes on flowing to it meanwhile.
        device.send(frame(0x0D, b"before"))
        answer = reload(gateway, config, unchanged + listener(device.path, added_tcp,
                                                              'protocol = "raw"', "baud = 9600"),
                        "Configuration reloaded")
        assert answer == (f"Configuration reloaded: {config} (2 listeners: 1 started, 1 stopped, "
                          "1 unchanged)")
        assert telnet.closed()
        gateway.wait_count("Closed", 2)
        assert any(line.startswith("Closed") and f"on TCP port {telnet_tcp} (rfc2217): its "
                   f"listener stopped: its [[net]] left {config}" in line
                   for line in gateway.output.snapshot())
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", telnet_tcp))
        readers.append(SocatReader(added_tcp))
        gateway.wait_count("Opened", 4)
        device.send(frame(0x0D, b"after"))
        assert readers[0].read(15) == frame(0x0D, b"before") + frame(0x0D, b"after")
        assert readers[1].read(7) == frame(0x0D, b"after")

        # A listener that changes restarts: its connections close, the new one serves.
        answer = reload(gateway, config, unchanged + listener(device.path, added_tcp,
                                                              'protocol = "raw"', 'users = ["*"]'),
                        "Configuration reloaded")
        assert answer.endswith("(2 listeners: 1 started, 1 stopped, 1 unchanged)")
        assert readers[1].process.wait(LONG) == 0  # socat ends with the connection
        readers[1] = SocatReader(added_tcp)
        gateway.wait_count("Opened", 5)
        device.send(frame(0x0D, b"again"))
        assert readers[1].read(7) == frame(0x0D, b"again")

        # A listener whose TCP port another program holds is named and not served; the next
        # reload that finds the port free starts it.
        taken_tcp = free_port()
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", taken_tcp))
            holder.listen()
            both = unchanged + listener(device.path, added_tcp, 'protocol = "raw"',
                                        'users = ["*"]')
            answer = reload(gateway, config, both + listener(device.path, taken_tcp),
                            "Configuration reloaded")
            assert answer.endswith("(2 listeners: 0 started, 0 stopped, 2 unchanged)")
            assert any(line.startswith(f"quorvel-net: cannot listen on 127.0.0.1:{taken_tcp}: ")
                       and line.endswith(f": TCP port {taken_tcp} is not served")
                       for line in gateway.output.snapshot())
        answer = reload(gateway, config, both + listener(device.path, taken_tcp),
                        "Configuration reloaded")
        assert answer.endswith("(3 listeners: 1 started, 0 stopped, 2 unchanged)")

        # A file that is not good changes nothing.
        reload(gateway, config, unchanged + "[[net]]\ntcp = 0\n", "Configuration kept")
        lines = gateway.output.snapshot()
        assert lines[lines.index("Configuration kept as it was.") - 1].startswith(
            f"quorvel-net: {config}:")
        device.send(frame(0x0D, b"kept"))
        assert readers[0].read(13) == frame(0x0D, b"again") + frame(0x0D, b"kept")
        assert readers[1].read(6) == frame(0x0D, b"kept")
        assert gateway.count("Closed") == 3
    finally:
        for reader in readers:
            reader.stop()
        gateway.stop()
    assert gateway.process.returncode == 0, gateway.output.snapshot()


def test_services_by_port_name_with_its_pins(device, tmp_path) -> None:
    """A [[net]] that names a [port] connects by that name, at the rate and in the mode that
    the port pins; an RFC 2217 client's other rate is answered with the pinned one, and the
    connection goes on."""
    config = tmp_path / "quorvel.toml"
    raw_tcp, telnet_tcp = free_port(), free_port()
    config.write_text(f'[port.text]\ndevice = "{device.path}"\nbaud = 115200\n'
                      'framing = "lines"\n' + listener("text", raw_tcp, 'protocol = "raw"') +
                      listener("text", telnet_tcp))
    server = Server("--config", str(config))
    gateway = Gateway("--services", "--config", str(config))
    reader = SocatReader(raw_tcp)
    try:
        assert (f"Serving text on 127.0.0.1:{raw_tcp} (raw, lines, connecting at 115200 bps)"
                in gateway.output.snapshot())
        with serial.serial_for_url(url(telnet_tcp), baudrate=115200, timeout=1) as port:
            gateway.wait_count("Opened", 2)
            assert all(": text, handle " in line for line in gateway.output.snapshot()
                       if line.startswith("Opened"))
            assert line_rate(device) == 115200
            device.send(b"one\r\n\xfftwo\n")
            assert reader.read(10) == b"one\r\n\xfftwo\n"
            assert read_exactly(port, 10) == b"one\r\n\xfftwo\n"
            with pytest.raises(ValueError):
                port.baudrate = 9600
            device.send(b"three\n")
            assert reader.read(6) == b"three\n"
            assert read_exactly(port, 6) == b"three\n"
            assert line_rate(device) == 115200
            assert gateway.count("Closed") == 0 and gateway.count("Opened") == 2
    finally:
        reader.stop()
        gateway.stop()
        server.quit()


def test_services_with_nothing_to_serve_or_a_bad_file(tmp_path) -> None:
    """No listener declared: one line, status 0. A bad file: FILE:LINE on stderr, status 2,
    nothing started."""
    config = tmp_path / "quorvel.toml"
    empty = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "none"), HOME=str(tmp_path))
    cases = [
        ('[port.a]\ndevice = "/dev/ttyS9"\n', 0, f"declares no [[net]] listener"),
        ("[[net]]\nport = \"a\"\ntcp = 70000\n", 2, f"{config}:"),
        (listener("a", 4000, 'users = ["no-such-user-here"]'), 2,
         f"{config}:1: 'users' in [[net]] names no-such-user-here"),
        (listener("a", 4000, 'protocol = "telnet"'), 2, f"{config}:"),
    ]
    for text, status, message in cases:
        config.write_text(text)
        result = subprocess.run([str(BIN / "quorvel-net"), "--services", "--config",
                                 str(config)], capture_output=True, text=True, timeout=LONG,
                                stdin=subprocess.DEVNULL)
        assert result.returncode == status, (text, result)
        output = result.stdout if status == 0 else result.stderr
        assert len(output.splitlines()) == 1 and message in output, (text, result)
    if not Path("/etc/quorvel/quorvel.toml").exists():
        result = subprocess.run([str(BIN / "quorvel-net"), "--services"], capture_output=True,
                                text=True, timeout=LONG, env=empty, stdin=subprocess.DEVNULL)
        assert result.returncode == 0 and "no configuration file" in result.stdout, result


@pytest.fixture
def all_handles(server, device) -> Iterator[tuple]:
    """A gateway that may take every handle of the server: (gateway, tcp port)."""
    port = free_port()
    gateway = Gateway("--all-handles", f"{device.path}={port}")
    yield gateway, port
    gateway.stop()
    print("\n".join(gateway.output.snapshot()))
    assert gateway.process.returncode == 0, gateway.output.snapshot()


def test_connections_opened_and_dropped_in_a_loop_leave_every_handle_free(all_handles,
                                                                           device) -> None:
    gateway, tcp = all_handles
    for _ in range(100):
        socket.create_connection(("127.0.0.1", tcp)).close()
    # Each is served and closed, or refused when it had closed its end before it was served.
    wait_until(lambda: gateway.count("Closed") + gateway.count("Refused") == 100,
               what="100 connections closed or refused")
    assert gateway.count("Opened") == gateway.count("Closed")
    opened, refused = gateway.count("Opened"), gateway.count("Refused")
    ports = [serial.serial_for_url(url(tcp), timeout=1) for _ in range(8)]
    try:
        gateway.wait_count("Opened", opened + 8)
        # All 8 handles of the server are in use: the 9th is accepted and closed at once
        # (pyserial fails on the closed socket, or on its first write to it).
        with pytest.raises((serial.SerialException, OSError)):
            serial.serial_for_url(url(tcp), timeout=1)
        assert gateway.count("Refused") == refused + 1
        # The refusal says why, in the server's words.
        assert gateway.output.snapshot()[-1].endswith(
            f": cannot connect to {device.path}: all 8 client handles of the server are in use; "
            "disconnect one (quorvel status lists them) and connect again")
        device.send(frame(0x21, b"to all"))
        for port in ports:
            assert read_exactly(port, 8) == frame(0x21, b"to all")
    finally:
        for port in ports:
            port.close()


def test_a_peer_that_reconnects_at_once_finds_its_handle(all_handles, device) -> None:
    gateway, tcp = all_handles
    peers = [Raw(tcp) for _ in range(8)]
    gateway.wait_count("Opened", 8)
    # All 8 handles are in use: the new connection comes before the old one has given its
    # handle back, and is served all the same.
    for opened in range(9, 14):
        peers[0].close()
        peers[0] = Raw(tcp)
        gateway.wait_count("Opened", opened)
    assert gateway.count("Refused") == 0
    device.send(frame(0x21, b"to all"))
    for peer in peers:
        peer.wait_for(frame(0x21, b"to all"))
        peer.close()


def start_readers(tcp: int, gateway: Gateway, count: int, frames: int,
                  *mode: str) -> List[tuple]:
    opened = gateway.count("Opened")
    readers = []
    for _ in range(count):
        process = subprocess.Popen([sys.executable, str(READER), str(tcp), str(frames), *mode],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        readers.append((process, Output(process.stdout)))
    gateway.wait_count("Opened", opened + count)
    return readers


def numbered(count: int, size: int) -> bytes:
    return b"".join(frame(0x0D, i.to_bytes(4, "big") + bytes(size - 6)) for i in range(count))


@pytest.mark.parametrize("protocol", ["rfc2217", "raw"])
def test_a_stopped_connection_holds_up_no_other(server, device, protocol) -> None:
    tcp = free_port()
    gateway = Gateway(f"{device.path}={tcp},{protocol}")
    count = 20000  # 4 MB: more than the sockets' buffers, less than a queue's bound
    try:
        readers = start_readers(tcp, gateway, 4, count, *(["raw"] if protocol == "raw" else []))
        stopped = readers[0][0]
        os.kill(stopped.pid, signal.SIGSTOP)
        try:
            device.send(numbered(count, 200))
            for process, output in readers[1:]:
                process.wait(LONG * 3)
                assert output.snapshot()[-1] == f"frames {count} ok"
            assert stopped.poll() is None
        finally:
            os.kill(stopped.pid, signal.SIGCONT)
        stopped.wait(LONG * 3)
        assert readers[0][1].snapshot()[-1] == f"frames {count} ok"
    finally:
        gateway.stop()


def test_a_connection_killed_mid_stream_harms_nobody(net, device) -> None:
    gateway, tcp = net
    count = 20000
    readers = start_readers(tcp, gateway, 3, count)
    stream = numbered(count, 100)
    device.send(stream[:len(stream) // 4])
    readers[0][0].kill()
    device.send(stream[len(stream) // 4:])
    for process, output in readers[1:]:
        process.wait(LONG * 3)
        assert output.snapshot()[-1] == f"frames {count} ok"
    gateway.wait_count("Closed", 1)


def test_server_killed_closes_every_connection_and_a_new_server_is_found(server, device) -> None:
    tcp = free_port()
    gateway = Gateway(f"{device.path}={tcp}")
    try:
        raws = [Raw(tcp) for _ in range(3)]
        gateway.wait_count("Opened", 3)
        server.kill()
        for raw in raws:
            assert raw.closed()
        gateway.wait_count("The server has gone", 1)
        gateway.wait_count("Closed", 3)
        again = Server()
        try:
            gateway.wait_count("A server runs again", 1)
            with serial.serial_for_url(url(tcp), timeout=1) as port:
                device.send(frame(0x0D, b"back"))
                assert read_exactly(port, 6) == frame(0x0D, b"back")
        finally:
            again.quit()
    finally:
        gateway.stop()


def test_listen_and_allow(server, device) -> None:
    tcp = free_port()
    # Only peers of 10.0.0.0/8: a peer on this machine is closed on before a byte is sent.
    gateway = Gateway("--allow", "10.0.0.0/8", f"{device.path}={tcp}")
    try:
        raw = Raw(tcp)
        assert raw.closed() and raw.received == b""
        gateway.wait_count("Refused", 1)
        assert "not in --allow" in gateway.output.snapshot()[-1]
    finally:
        gateway.stop()
    # Another address than 127.0.0.1 warns; the gateway is not reachable on 127.0.0.1 then.
    gateway = Gateway("--listen", "127.0.0.2", "--allow", "127.0.0.0/8", f"{device.path}={tcp}")
    try:
        assert any(line.startswith("Warning: listening on 127.0.0.2")
                   for line in gateway.output.snapshot())
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", tcp))
        with serial.serial_for_url(f"rfc2217://127.0.0.2:{tcp}", timeout=1) as port:
            port.write(b"hi")
            assert device.receive(2) == b"hi"
    finally:
        gateway.stop()
    for arguments in (["--listen", "999.0.0.1", "x=1"], ["--allow", "1.2.3.4/33", "x=1"],
                      ["x=0"], ["x=1@1000"], []):
        result = subprocess.run([str(BIN / "quorvel-net"), *arguments], capture_output=True,
                                text=True, timeout=LONG)
        assert result.returncode == 2 and "quorvel-net:" in result.stderr, arguments


# Connects to the gateway as another user, on an IPv4 socket or (argument "6") an IPv6 one to
# the v4-mapped address; prints "served" once the gateway's Telnet offers come, "closed" when
# the connection ends before any byte.
PEER = """
import socket, sys
host = "::ffff:127.0.0.1" if sys.argv[2] == "6" else "127.0.0.1"
peer = socket.create_connection((host, int(sys.argv[1])), timeout=20)
print("served" if peer.recv(3) else "closed", flush=True)
"""


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("runuser"),
                    reason="needs root, to run a peer as the user nobody (runuser)")
def test_only_the_gateways_own_user_is_served_unless_allowed(server, device) -> None:
    def connect_as_nobody(tcp: int, family: str = "4") -> str:
        return subprocess.run(["runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c", PEER,
                               str(tcp), family], capture_output=True, text=True, timeout=LONG,
                              cwd="/").stdout.strip()

    tcp = free_port()
    gateway = Gateway(f"{device.path}={tcp}")
    try:
        for refused, family in enumerate("46", 1):
            assert connect_as_nobody(tcp, family) == "closed"
            gateway.wait_count("Refused", refused)
            refusal = gateway.output.snapshot()[-1]
            assert "a process of user nobody" in refusal and "--allow-user nobody" in refusal
        assert gateway.count("Opened") == 0
        # The gateway's own user is served as before.
        with serial.serial_for_url(url(tcp), timeout=1) as port:
            port.write(b"own")
            assert device.receive(3) == b"own"
    finally:
        gateway.stop()
    gateway = Gateway("--allow-user", "nobody", f"{device.path}={tcp}")
    try:
        assert connect_as_nobody(tcp) == "served"
        gateway.wait_count("Opened", 1)
        assert gateway.count("Refused") == 0
    finally:
        gateway.stop()
    result = subprocess.run([str(BIN / "quorvel-net"), "--allow-user", "no-such-user-here",
                             "x=1"], capture_output=True, text=True, timeout=LONG)
    assert result.returncode == 1 and "no such user" in result.stderr


def test_a_peer_that_never_negotiates_is_closed_after_10_s(net, device) -> None:
    gateway, tcp = net
    started = time.monotonic()
    silent = Raw(tcp)
    with serial.serial_for_url(url(tcp), timeout=1) as port:
        gateway.wait_count("Opened", 2)
        assert silent.closed()
        assert 9 < time.monotonic() - started < LONG
        gateway.wait_count("Closed", 1)
        assert "did not negotiate Telnet within 10 s" in gateway.output.snapshot()[-1]
        # A peer that negotiated stays.
        device.send(frame(0x0D, b"still"))
        assert read_exactly(port, 7) == frame(0x0D, b"still")
    assert silent.received.startswith(bytes([IAC, WILL, 0]))


def test_max_connections_per_tcp_port(server, device) -> None:
    tcp = free_port()
    gateway = Gateway("--max-connections", "2", f"{device.path}={tcp}")
    try:
        peers = [Raw(tcp), Raw(tcp)]
        gateway.wait_count("Opened", 2)
        third = Raw(tcp)
        assert third.closed() and third.received == b""
        gateway.wait_count("Refused", 1)
        assert "--max-connections" in gateway.output.snapshot()[-1]
        # A place given back is taken again.
        peers.pop().close()
        gateway.wait_count("Closed", 1)
        peers.append(Raw(tcp))
        gateway.wait_count("Opened", 3)
        for peer in peers:
            peer.close()
    finally:
        gateway.stop()
    for arguments in (["--max-connections", "0", "x=1"], ["--max-connections", "x=1"]):
        result = subprocess.run([str(BIN / "quorvel-net"), *arguments], capture_output=True,
                                text=True, timeout=LONG)
        assert result.returncode == 2 and "quorvel-net:" in result.stderr, arguments


@pytest.mark.parametrize("name, reason", [
    ("/dev/quorvel-no-such-port", "no such device: nothing of that name exists"),
    ("/dev/null", "not a serial device: a device that is no terminal"),
])
def test_a_port_that_cannot_be_opened_is_refused_with_the_reason(server, name, reason) -> None:
    tcp = free_port()
    gateway = Gateway(f"{name}={tcp}")
    try:
        peer = Raw(tcp)
        assert peer.closed() and peer.received == b""
        gateway.wait_count("Refused", 1)
        assert f": cannot connect to {name}: {reason}" in gateway.output.snapshot()[-1]
    finally:
        gateway.stop()
    assert gateway.process.returncode == 0, gateway.output.snapshot()


def test_the_last_free_handle_is_kept_for_local_programs(net, device) -> None:
    gateway, tcp = net
    peers = [Raw(tcp) for _ in range(7)]
    gateway.wait_count("Opened", 7)
    # 7 of the server's 8 handles are the gateway's: more peers are refused...
    for _ in range(3):
        refused = Raw(tcp)
        assert refused.closed() and refused.received == b""
    gateway.wait_count("Refused", 3)
    assert "the last one is kept" in gateway.output.snapshot()[-1]
    # ... and a program of this machine still connects.
    result = subprocess.run([str(BIN / "quorvel"), "write", device.path, "41"],
                            capture_output=True, text=True, timeout=LONG)
    assert result.returncode == 0, result.stdout + result.stderr
    assert device.receive(1) == b"A"
    for peer in peers:
        peer.close()


WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
WINDOWS_BIN = Path(os.environ.get("QUORVEL_WINDOWS_BUILD", ROOT / "build" / "windows")) / "bin"


@pytest.mark.skipif(not (os.path.exists(WINE) and (WINDOWS_BIN / "quorvel-net.exe").exists()),
                    reason="needs Wine and the Windows build (scripts/build.sh windows)")
def test_windows_gateway_under_wine_serves_pyserial(device, tmp_path) -> None:
    """quorvel-server.exe and quorvel-net.exe under Wine, the device a pseudo-terminal linked
    as COM5, pyserial on the Linux side."""
    env = dict(os.environ, WINEPREFIX=str(tmp_path / "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    (tmp_path / "prefix").mkdir()
    run = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-p"], check=True, **run)
    started: List[subprocess.Popen] = []
    try:
        subprocess.run([WINE, "wineboot", "-i"], check=True, timeout=120, **run)
        os.symlink(device.path, tmp_path / "prefix" / "dosdevices" / "com5")

        def start(program: str, *args: str) -> Output:
            process = subprocess.Popen([WINE, str(WINDOWS_BIN / program), *args], env=env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)
            started.append(process)
            return Output(process.stdout)

        start("quorvel-server.exe").wait_for(
            lambda lines: any("Server is running" in l for l in lines), "the server under Wine")
        # Wine's TCP table names no process for a program outside Wine: its user cannot be
        # told, and it is refused unless every user is let in.
        tcp = free_port()
        strict = start("quorvel-net.exe", f"COM5={tcp}")
        strict.wait_for(lambda lines: any(l.startswith("Press q") for l in lines),
                        "the gateway under Wine")
        raw = Raw(tcp)
        assert raw.closed() and raw.received == b""
        refusal = strict.wait_for(lambda lines: any(l.startswith("Refused") for l in lines),
                                  "the refusal")[-1]
        assert "its user cannot be told" in refusal and "--allow-user '*'" in refusal
        tcp, raw_tcp = free_port(), free_port()
        gateway = start("quorvel-net.exe", "--allow-user", "*", f"COM5={tcp}@115200",
                        f"COM5={raw_tcp}@115200,raw")
        gateway.wait_for(lambda lines: any(l.startswith("Press q") for l in lines),
                         "the gateway under Wine")
        reader = SocatReader(raw_tcp)
        try:
            with serial.serial_for_url(url(tcp), baudrate=115200, timeout=1) as port:
                gateway.wait_for(lambda lines: sum(l.startswith("Opened") for l in lines) == 2,
                                 "the connections")
                frames = frame(0x21, b"from wine") + bytes([255, 0x0D]) + bytes(253)
                device.send(frames)
                assert read_exactly(port, len(frames)) == frames
                assert reader.read(len(frames)) == frames
                port.write(b"\xffback\xff")
                assert device.receive(6) == b"\xffback\xff"
        finally:
            reader.stop()
        gateway.wait_for(lambda lines: sum(l.startswith("Closed") for l in lines) == 2,
                         "the connections to close")
        for process in reversed(started):
            process.stdin.write("q")
            process.stdin.flush()
            process.wait(LONG)
            assert process.returncode == 0
    finally:
        for process in started:
            if process.poll() is None:
                process.kill()
        subprocess.run([WINESERVER, "-k"], **run)
