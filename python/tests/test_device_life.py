"""A port whose device goes away and comes back, with clients of every kind attached: each
learns at once that it has gone, and reads on without connecting again once it is back; and a
rate changed by another client, as the others see it. The device is a pseudo-terminal behind a
link, the port's name: it is unplugged by closing the terminal and removing the link, and
plugged in again as a new terminal under the same link."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional

import pytest
import serial
from conftest import BIN, PYTHON_DIR, Output, Pty, child_environment, frame, wait_until
from test_net import Gateway, free_port, url

import quorvel

LIFE_CLIENT = PYTHON_DIR / "tests" / "programs" / "life_client.py"
GONE_LINE = "device gone, waiting for it to return"


class Device:
    """A pseudo-terminal under the name ``link``, unplugged and plugged in again."""

    def __init__(self, folder: Path) -> None:
        self.link = str(folder / "device")
        self.pty: Optional[Pty] = None
        self.plug()

    def plug(self) -> None:
        self.pty = Pty()
        os.symlink(self.pty.path, self.link)

    def unplug(self) -> None:
        os.unlink(self.link)
        self.pty.close()
        self.pty = None

    def close(self) -> None:
        if self.pty is not None:
            self.unplug()


@pytest.fixture
def device() -> Iterator[Device]:
    # A short folder: the name of a port has at most 63 characters.
    folder = Path(tempfile.mkdtemp(prefix="qv-life-"))
    made = Device(folder)
    yield made
    made.close()
    folder.rmdir()


class Child:
    """A client program whose output lines the test looks at."""

    def __init__(self, command: List[str], environment: Dict[str, str]) -> None:
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True,
                                        env={**child_environment(), **environment})
        self.output = Output(self.process.stdout)

    def wait_for(self, predicate: Callable[[List[str]], bool], what: str) -> None:
        try:
            self.output.wait_for(predicate, what)
        except AssertionError:
            raise AssertionError(f"{what}; output: {self.output.snapshot()}") from None

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.write("q")  # quorvel monitor's key; the others are killed
            self.process.stdin.flush()
            try:
                self.process.wait(2)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def life_client(kind: str, environment: Optional[Dict[str, str]] = None) -> Callable:
    def start(port: str) -> Child:
        return Child([sys.executable, str(LIFE_CLIENT), kind, port], environment or {})
    return start


def data_of(lines: List[str]) -> str:
    return "".join(line[5:] for line in lines if line.startswith("data "))


# Each kind of client: how it is started, that it is ready, the line that says the device has
# gone, and that it has received `hex` (the bytes of a frame).
CLIENTS = {
    "C library in a lane": life_client("c"),
    "C library through the shared block": life_client("c", {"QUORVEL_LANES": "0"}),
    "Python Port": life_client("port"),
    "pyserial quorvel://": life_client("pyserial"),
    "quorvel monitor": lambda port: Child([str(BIN / "quorvel"), "monitor", port], {}),
}


def ready(kind: str, lines: List[str]) -> bool:
    if kind == "quorvel monitor":
        return any(line.startswith("Monitoring ") for line in lines)
    return "ready" in lines


def gone_lines(kind: str, lines: List[str]) -> int:
    if kind == "quorvel monitor":
        return sum(line.endswith(" " + GONE_LINE) for line in lines)
    if kind == "pyserial quorvel://":
        return sum(line.startswith("gone device gone") for line in lines)
    return sum(line.startswith("gone ") and "device gone" in line for line in lines)


def received(kind: str, lines: List[str], sent: bytes) -> bool:
    if kind == "quorvel monitor":
        shown = f"len={len(sent)} type={sent[1]:02X} " + " ".join(f"{b:02X}" for b in sent[2:])
        return any(line.endswith(shown) for line in lines)
    return sent.hex() in data_of(lines)


def test_every_client_learns_at_once_that_the_device_went_and_reads_on_when_it_is_back(
        server, device) -> None:
    tcp = free_port()
    gateway = Gateway(f"{device.link}={tcp}")
    children = {}
    try:
        for kind, start in CLIENTS.items():
            children[kind] = start(device.link)
            children[kind].wait_for(lambda lines, k=kind: ready(k, lines), f"{kind} ready")
        remote = serial.serial_for_url(url(tcp), baudrate=9600, timeout=0.2)

        def carrier() -> Optional[bool]:
            """The peer's carrier detect; None until the gateway has sent a modem state."""
            try:
                return remote.cd
            except serial.SerialException:
                return None

        before = frame(0x21, b"before")
        device.pty.send(before)
        for kind, child in children.items():
            child.wait_for(lambda lines, k=kind: received(k, lines, before), f"{kind} frame")
        wait_until(lambda: before in remote.read(64), what="the frame through the gateway")

        device.unplug()
        for kind, child in children.items():
            child.wait_for(lambda lines, k=kind: gone_lines(k, lines) >= 1, f"{kind} told")
        wait_until(lambda: carrier() is False, what="carrier detect dropped")
        # Writes while it has gone are dropped; the connection stays.
        remote.write(b"lost")

        device.plug()
        wait_until(lambda: carrier() is True, what="carrier detect raised again")
        monitor = children["quorvel monitor"]
        monitor.wait_for(lambda lines: any(l.endswith(" device back at 9600 bps") for l in lines),
                         "the monitor's line of the return")
        after = frame(0x0D, b"after")
        device.pty.send(after)
        for kind, child in children.items():
            child.wait_for(lambda lines, k=kind: received(k, lines, after), f"{kind} reads on")
            # Told once, and never reconnected: the same connection read on.
            assert gone_lines(kind, child.output.snapshot()) >= 1
            assert not any(line.startswith("error ") for line in child.output.snapshot()), kind
        assert gone_lines("quorvel monitor", monitor.output.snapshot()) == 1
        wait_until(lambda: after in remote.read(64), what="the gateway's peer reads on")
        remote.write(b"back")
        assert device.pty.receive(4) == b"back"
        remote.close()
    finally:
        for child in children.values():
            child.stop()
        gateway.stop()


def test_a_rate_changed_by_another_client_is_seen_by_the_others(server, device) -> None:
    monitor = Child([str(BIN / "quorvel"), "monitor", device.link], {})
    try:
        monitor.wait_for(lambda lines: any(l.startswith("Monitoring ") for l in lines), "ready")
        with quorvel.Client() as client, client.connect(device.link, 9600) as port, \
                serial.serial_for_url("quorvel://" + device.link, baudrate=9600) as pyserial_port:
            first = port.state
            assert (first.present, first.baud_rate, first.losses) == (True, 9600, 0)
            assert port.state == first  # kept: nothing has changed
            assert pyserial_port.baudrate == 9600
            with client.connect(device.link, 115200):
                monitor.wait_for(lambda lines: any(l.endswith(" rate changed to 115200 bps")
                                                   for l in lines), "the monitor's line")
                changed = port.state
                assert (changed.present, changed.baud_rate) == (True, 115200)
                assert changed.changes > first.changes
                assert pyserial_port.baudrate == 115200
                # Setting the rate it connected with sets it again for the port.
                pyserial_port.baudrate = 9600
                wait_until(lambda: port.state.baud_rate == 9600, what="the port at 9600 again")
    finally:
        monitor.stop()


def test_a_port_waiting_for_its_device(server, device) -> None:
    with quorvel.Client() as client, client.connect(device.link, 9600) as port:
        device.unplug()
        wait_until(lambda: not port.state.present, what="the device gone")
        gone = port.state
        assert gone.losses == 1 and gone.reason
        with pytest.raises(quorvel.DeviceGone):
            port.read(timeout=5)
        with pytest.raises(quorvel.DeviceGone):
            port.write(b"x")
        entry, = quorvel.statistics()["ports"]
        assert (entry["open"], entry["state"]) == (False, "waiting")
        status = subprocess.run([str(BIN / "quorvel"), "status"], capture_output=True, text=True)
        assert any(line.startswith(device.link) and " waiting " in line
                   for line in status.stdout.splitlines()), status.stdout
        device.plug()
        wait_until(lambda: port.state.present, what="the device back")
        assert port.state.losses == 1
        port.write(b"y")
        assert device.pty.receive(1) == b"y"
