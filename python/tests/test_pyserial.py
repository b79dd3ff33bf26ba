"""pyserial programs through quorvel:// URLs, against a real server: the same bytes as on a
plain port, sharing, a server that stops, the settings, and miniterm in a real terminal."""

from __future__ import annotations

import errno
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest
import serial
from conftest import LONG, PYTHON_DIR, Output, Pty, child_environment, frame, wait_until

import quorvel

PROGRAMS = PYTHON_DIR / "tests" / "programs"

# The frames the test sends on each letter that the transcript program writes.
STEPS = [
    (b"A", [frame(0x21, b"first\n"), frame(0x21, b"second line\n"), frame(0x0D, b"3\n")]),
    (b"B", [frame(0x21, b"abcdefg"), frame(0x22, b"hijklmnop"), frame(0x39, b"qr")]),
    (b"C", [frame(0x0D, b"12345"), frame(0x21, b"678")]),
    (b"D", [frame(0x0D, b"dropme")]),
    (b"E", [frame(0x21, b"it1\n"), frame(0x21, b"it2\n"), frame(0x0D, b"after lines")]),
]


def run_transcript(device: Pty, *args: str) -> list:
    program = subprocess.Popen([sys.executable, str(PROGRAMS / "transcript.py"), *args],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env=child_environment())
    try:
        for letter, frames in STEPS:
            assert device.receive(1) == letter
            device.send(b"".join(frames))
        output, _ = program.communicate(timeout=60)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    lines = output.splitlines()
    assert program.returncode == 0 and lines[-1:] == ["done"], output
    return lines


def test_same_bytes_as_a_plain_port(server, device) -> None:
    plain = run_transcript(device, device.path)
    shared = run_transcript(device, f"quorvel://{device.path}", "quorvel")
    assert shared == plain
    # And the plain run saw what the steps sent (the transcript is not empty of meaning).
    assert "line 082166697273740a" in plain and "after reset 0" in plain


def test_two_processes_share_every_frame(server, device) -> None:
    sent = b"".join(frame(0x0D, i.to_bytes(2, "big")) for i in range(3000))
    readers = [subprocess.Popen([sys.executable, str(PROGRAMS / "reader.py"),
                                 f"quorvel://{device.path}", str(len(sent)), "5"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=child_environment()) for _ in range(2)]
    outputs = [Output(reader.stdout) for reader in readers]
    for output in outputs:
        output.wait_for(lambda lines: lines[:1] == ["ready"], "the readers to connect")
    device.send(sent)
    for reader in readers:
        reader.wait(LONG * 3)
    for output in outputs:
        assert output.snapshot() == ["ready", "data " + sent.hex()]


@pytest.mark.parametrize("timeout", ["none", "10"])
def test_server_killed_mid_read(server, device, timeout) -> None:
    reader = subprocess.Popen([sys.executable, str(PROGRAMS / "reader.py"),
                               f"quorvel://{device.path}", "100", timeout],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=child_environment())
    output = Output(reader.stdout)
    output.wait_for(lambda lines: lines[:1] == ["ready"], "the reader to connect")
    time.sleep(0.3)  # inside read() by now
    server.kill()
    reader.wait(LONG)
    lines = output.snapshot()
    assert len(lines) == 2 and lines[1].startswith("SerialException: "), lines


def test_api_read_ends_when_the_server_is_killed(server, device) -> None:
    with quorvel.Client() as client:
        port = client.connect(device.path, 9600)
        errors = []

        def read() -> None:
            try:
                port.read(timeout=30.0)
            except quorvel.Error as error:
                errors.append(error)

        thread = threading.Thread(target=read)
        thread.start()
        time.sleep(0.3)
        server.kill()
        thread.join(LONG)
        assert not thread.is_alive()
        assert len(errors) == 1 and isinstance(errors[0], (quorvel.ServerGone, quorvel.NoServer))


@pytest.mark.parametrize("setting, value", [
    ("baudrate", 12345), ("baudrate", 230400), ("bytesize", serial.SEVENBITS),
    ("parity", serial.PARITY_EVEN), ("stopbits", serial.STOPBITS_TWO), ("rtscts", True),
    ("xonxoff", True), ("dsrdtr", True),
])
def test_settings_refused(server, device, setting, value) -> None:
    with pytest.raises(ValueError, match="quorvel://"):
        serial.serial_for_url(f"quorvel://{device.path}", **{setting: value})
    port = serial.serial_for_url(f"quorvel://{device.path}", baudrate=9600)
    with pytest.raises(ValueError, match="quorvel://"):
        setattr(port, setting, value)
    assert port.is_open and getattr(port, setting) != value
    port.close()


def test_rate_change_modem_lines_and_errors(server, device) -> None:
    port = serial.serial_for_url(f"quorvel://{device.path}", baudrate=9600, timeout=5)
    port.dtr = False
    port.rts = False
    port.break_condition = True
    assert (port.cts, port.dsr, port.ri, port.cd) == (False, False, False, False)
    device.send(frame(0x0D, b"before"))
    wait_until(lambda: port.in_waiting == 8, what="the first frame")
    port.baudrate = 115200  # reconnects: the frame already received is kept
    assert quorvel.server_running()
    device.send(frame(0x0D, b"after"))
    assert port.read(15) == frame(0x0D, b"before") + frame(0x0D, b"after")
    assert port.write(b"x" * 600) == 600
    port.flush()
    assert device.receive(600) == b"x" * 600
    port.close()
    with pytest.raises(serial.SerialException):
        port.read(1)
    with pytest.raises(serial.SerialException, match="could not open") as raised:
        serial.serial_for_url("quorvel:///dev/null")
    # The server's reason, and its errno as pyserial's own ports give it.
    assert raised.value.errno == errno.ENOTTY
    assert "could not open port quorvel:///dev/null: not a serial device" in str(raised.value)
    with pytest.raises(serial.SerialException) as raised:
        serial.serial_for_url("quorvel:///dev/quorvel-no-such-port")
    assert raised.value.errno == errno.ENOENT
    assert "no such device: nothing of that name exists" in str(raised.value)
    with pytest.raises(serial.SerialException, match="quorvel://PORT"):
        serial.serial_for_url("quorvel://")


def test_cancel_read(server, device) -> None:
    port = serial.serial_for_url(f"quorvel://{device.path}", baudrate=9600, timeout=None)
    results = []
    thread = threading.Thread(target=lambda: results.append(port.read(10)))
    thread.start()
    time.sleep(0.2)
    port.cancel_read()
    thread.join(LONG)
    assert not thread.is_alive() and results == [b""]
    port.close()


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux (scripts/install-deps.sh)")
def test_miniterm_in_a_terminal(server, sims, tmp_path) -> None:
    lines = [b"Hello from the device\r\n", b"second frame\r\n"]
    sim = sims("--send", *(frame(0x21, line).hex() for line in lines), "--delay", "3")
    session = f"quorvel-miniterm-{os.getpid()}"
    socket = str(tmp_path / "tmux")
    env = child_environment()
    command = (f"env PYTHONPATH={env['PYTHONPATH']} "
               f"QUORVEL_CLIENT_LIBRARY={env['QUORVEL_CLIENT_LIBRARY']} "
               f"{sys.executable} -m quorvel.miniterm quorvel://{sim.path} 9600")
    tmux = ["tmux", "-S", socket]
    subprocess.run(tmux + ["new-session", "-d", "-s", session, "-x", "100", "-y", "20", command],
                   check=True, env=env)

    def pane() -> str:
        return subprocess.run(tmux + ["capture-pane", "-p", "-t", session], text=True,
                              capture_output=True).stdout

    try:
        wait_until(lambda: "Miniterm on quorvel://" in pane(), what="miniterm to start")
        wait_until(lambda: "second frame" in pane(), what="the frames on screen")
        screen = pane()
        assert "!Hello from the device" in screen and "!second frame" in screen, screen
        subprocess.run(tmux + ["send-keys", "-t", session, "-l", "hi"], check=True)
        wait_until(lambda: sim.rx() == b"hi", what="the keys at the device")
        subprocess.run(tmux + ["send-keys", "-t", session, "C-]"], check=True)
        wait_until(lambda: subprocess.run(tmux + ["has-session", "-t", session],
                                          capture_output=True).returncode != 0,
                   what="miniterm to end on Ctrl+]")
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True)


def test_write_returns_once_the_bytes_are_out(server, device) -> None:
    """A write sleeps in the program (the server serves others meanwhile) and returns only once
    the device has taken every byte."""
    data = bytes(range(256)) * 128  # 32 KiB: more than the terminal's buffers hold
    port = serial.serial_for_url(f"quorvel://{device.path}", baudrate=115200)
    try:
        returned = threading.Event()
        writer = threading.Thread(target=lambda: (port.write(data), returned.set()), daemon=True)
        writer.start()
        # The device takes nothing yet: the write waits (and is given up only once the device
        # has taken nothing for about a second).
        time.sleep(0.3)
        assert not returned.is_set()
        assert device.receive(len(data)) == data
        assert returned.wait(LONG)
        writer.join(LONG)
    finally:
        port.close()
