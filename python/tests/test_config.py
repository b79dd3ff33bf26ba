"""The configuration file against a real server: ports connected by name and by device (one
port either way), a pinned rate and a pinned framing mode refused with the file's words (through
the Python package over the C library, and through the quorvel program), a probe that would
change a pinned rate, reading the file again on SIGUSR1, and a bad file."""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Iterator

import pytest
from conftest import BIN, LONG, Server

import quorvel


@pytest.fixture
def started() -> Iterator[list]:
    servers: list = []
    yield servers
    for server in servers:
        server.quit()


def write(path: Path, text: str) -> Path:
    path.write_text(text)
    return path


def open_ports() -> list:
    return quorvel.statistics()["ports"]


def pinned_text(name: str, rate: int, path: Path) -> str:
    return f"port {name} is pinned at {rate} bps by {path}; connect at {rate} bps or change the file"


def test_names_and_pins(tmp_path, sims, device, started) -> None:
    # The file names the device by a link, as by-id paths are.
    link = tmp_path / "gps-link"
    sim = sims("--answer-probe", "--link", str(link))
    path = write(tmp_path / "quorvel.toml", f"""
[port.gps]
device = "{link}"
baud = 4800

[port.text]
device = "{device.path}"
framing = "lines"
""")
    server = Server("--config", str(path))
    started.append(server)
    assert f"Configuration: {path} (2 ports)" in server.output.snapshot()

    with quorvel.Client() as client:
        # The device that the link leads to is the named port, with its pin, also while closed.
        with pytest.raises(quorvel.RatePinned):
            client.connect(sim.path, 9600)
        # By name and by device: one port, shown by its name.
        with client.connect("gps", 4800) as by_name, client.connect(sim.path, 4800):
            [port] = open_ports()
            assert (port["name"], port["baud"], port["clients"]) == ("gps", 4800, 2)

            # Another rate is refused, by name and by device, with the file's words.
            for name in ("gps", sim.path):
                with pytest.raises(quorvel.RatePinned) as refused:
                    client.connect(name, 9600)
                assert refused.value.reason == quorvel.Reason.RATE_PINNED
                assert refused.value.text == pinned_text("gps", 4800, path)
            server.output.wait_for(
                lambda lines: f"  reason: gps: {pinned_text('gps', 4800, path)}" in lines,
                "the server's reason line")
            # The command-line client says what the server said.
            cli = subprocess.run([str(BIN / "quorvel"), "write", "gps", "01", "--baud", "9600"],
                                 capture_output=True, text=True, timeout=LONG)
            assert cli.returncode != 0
            assert pinned_text("gps", 4800, path) in cli.stderr, cli.stderr

            # A probe would change the rate: it answers no and sends nothing.
            assert by_name.probe(0.2) is False
            time.sleep(0.2)
            assert sim.rx() == b""
            assert open_ports()[0]["baud"] == 4800

        # A pinned mode: the port opens in it, and a connect in another is refused.
        with pytest.raises(quorvel.FramingMismatch) as refused:
            client.connect("text", 9600)
        assert refused.value.text == (f"port text is pinned to lines mode by {path}; connect in "
                                      f"lines mode or change the file")
        with client.connect("text", 9600, framing="lines"):
            [port] = open_ports()
            assert (port["name"], port["framing"]) == ("text", "lines")
            device.send(b"$GPGGA,1\r\n")


def test_reload_applies_to_ports_opened_after_it(tmp_path, sims, started) -> None:
    sim = sims()
    # The file where the server looks for it, without --config.
    (tmp_path / "quorvel").mkdir()
    path = tmp_path / "quorvel" / "quorvel.toml"
    pinned_at = lambda rate: write(path, f'[port.gps]\ndevice = "{sim.path}"\nbaud = {rate}\n')
    pinned_at(4800)
    server = Server(env={**os.environ, "XDG_CONFIG_HOME": str(tmp_path)})
    started.append(server)
    assert f"Configuration: {path} (1 port)" in server.output.snapshot()

    def reload(expected: str) -> None:
        count = sum(expected in line for line in server.output.snapshot())
        server.process.send_signal(signal.SIGUSR1)
        server.output.wait_for(lambda lines: sum(expected in l for l in lines) > count,
                               f"'{expected}'")

    with quorvel.Client() as client:
        with pytest.raises(quorvel.RatePinned):
            client.connect("gps", 9600)
        pinned_at(9600)
        reload(f"Configuration reloaded: {path} (1 port)")
        with client.connect("gps", 9600):
            # The open port keeps its pin through a reload, and through a file that is wrong.
            pinned_at(4800)
            reload(f"Configuration reloaded: {path} (1 port)")
            with pytest.raises(quorvel.RatePinned) as refused:
                client.connect("gps", 4800)
            assert refused.value.text == pinned_text("gps", 9600, path)
            write(path, f'[port.gps]\ndevice = "{sim.path}"\nbaud = 4801\n')
            reload("Configuration kept as it was.")
            assert any(line.startswith(f"{path}:3: 'baud' in [port.gps] is 4801")
                       for line in server.output.snapshot())
        # Its last client gone, the port opens with the last good file's pin.
        with client.connect("gps", 4800):
            assert open_ports()[0]["baud"] == 4800
        # A file that is gone leaves no names: the device is only its path again.
        path.unlink()
        reload("Configuration reloaded: no file (0 ports)")
        with pytest.raises(quorvel.NoSuchDevice):
            client.connect("gps", 4800)


def test_bad_file_and_check(tmp_path) -> None:
    bad = write(tmp_path / "bad.toml", '[port.gps]\ndevice = "/dev/ttyUSB0"\nbaudrate = 4800\n')
    error = (f"{bad}:3: unknown key 'baudrate' in [port.gps] (keys: device, baud, framing)\n")
    for args in (["--config", str(bad)], ["--check-config", "--config", str(bad)]):
        run = subprocess.run([str(BIN / "quorvel-server"), *args], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=LONG)
        assert (run.returncode, run.stderr, run.stdout) == (2, error, ""), args
    assert not quorvel.server_running()

    good = write(tmp_path / "good.toml", """
[port.gps]
device = "/dev/ttyUSB0"
[[net]]
port = "gps"
tcp = 4001
[[pty]]
port = "gps"
link = "/tmp/gps"
[[pty]]
port = "gps"
link = "/tmp/gps2"
""")
    run = subprocess.run([str(BIN / "quorvel-server"), "--check-config", "--config", str(good)],
                         capture_output=True, text=True, timeout=LONG)
    assert (run.returncode, run.stdout) == (
        0, f"{good}: good (1 port, 1 listener, 2 links, mqtt: no)\n")
