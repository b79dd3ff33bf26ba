"""Fixtures of the Python tests: a real server, quorvel-sim devices and pseudo-terminals that
the tests feed themselves.

The server's objects have a fixed name, so these tests must run in a /dev/shm of their own
(scripts/test-python.sh does that). QUORVEL_BUILD names the Linux build folder (default
build/linux of this tree); QUORVEL_CLIENT_LIBRARY is set to its library when unset.
"""

from __future__ import annotations

import os
import pty
import select
import signal
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QUORVEL_BUILD", ROOT / "build" / "linux"))
BIN = BUILD / "bin"
PYTHON_DIR = ROOT / "python"
LONG = 20.0  # seconds: a generous bound for anything that should take a moment


def _library_in_build() -> Optional[Path]:
    for path in sorted(BUILD.glob("**/libquorvel-client.so*")):
        if not path.name.endswith(".a"):
            return path
    return None


if not os.environ.get("QUORVEL_CLIENT_LIBRARY"):
    library = _library_in_build()
    if library is not None:
        os.environ["QUORVEL_CLIENT_LIBRARY"] = str(library)
sys.path.insert(0, str(PYTHON_DIR))

import quorvel  # noqa: E402


def child_environment() -> dict:
    """The environment of the Python programs the tests start: this package and library."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(PYTHON_DIR), env.get("PYTHONPATH", "")])
    return env


def wait_until(condition: Callable[[], bool], seconds: float = LONG, what: str = "") -> None:
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what or condition}")
        time.sleep(0.01)


class Output:
    """Collects a child's standard output on a thread, line by line."""

    def __init__(self, stream) -> None:
        self.lines: List[str] = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._collect, args=(stream,), daemon=True)
        self._thread.start()

    def _collect(self, stream) -> None:
        for line in stream:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self) -> List[str]:
        with self._lock:
            return list(self.lines)

    def wait_for(self, predicate: Callable[[List[str]], bool], what: str) -> List[str]:
        wait_until(lambda: predicate(self.snapshot()), what=what)
        return self.snapshot()


class Server:
    """A quorvel-server process (its command line after the program: ``args``, its
    environment: ``env``, default this one's); quit() stops it with its key, kill() with
    SIGKILL."""

    def __init__(self, *args: str, env: Optional[dict] = None) -> None:
        self.process = subprocess.Popen([str(BIN / "quorvel-server"), *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, env=env)
        self.output = Output(self.process.stdout)
        try:
            self.output.wait_for(lambda lines: any("Server is running" in l for l in lines)
                                 or self.process.poll() is not None, "the server to start")
        except AssertionError:
            self.kill()
            raise
        if self.process.poll() is not None:
            raise AssertionError("the server did not start:\n" + "\n".join(self.output.lines))

    def quit(self) -> None:
        if self.process.poll() is None:
            try:
                self.process.stdin.write("q")
                self.process.stdin.flush()
                self.process.wait(LONG)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.kill()
        self.process.wait()

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()


class Sim:
    """A quorvel-sim device; ``rx`` joins the bytes it has received, in order."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([str(BIN / "quorvel-sim"), *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.output = Output(self.process.stdout)
        self.path = self.output.wait_for(lambda lines: bool(lines), "the simulator's path")[0]

    def rx(self) -> bytes:
        return b"".join(bytes.fromhex(line[3:]) for line in self.output.snapshot()
                        if line.startswith("rx "))

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(LONG)


class Pty:
    """A raw pseudo-terminal that the test itself drives from its master end; ``path`` is the
    device that a server or a program opens."""

    def __init__(self) -> None:
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def send(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]

    def receive(self, count: int, seconds: float = LONG) -> bytes:
        """Exactly ``count`` bytes written to the device (fails after ``seconds``)."""
        data = b""
        end = time.monotonic() + seconds
        while len(data) < count:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError(f"received {data!r}, expected {count} bytes")
            data += os.read(self.master, count - len(data))
        return data

    def close(self) -> None:
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture(scope="session", autouse=True)
def private_server_namespace() -> None:
    if not (BIN / "quorvel-server").exists():
        pytest.exit(f"no build in {BUILD}: run scripts/build.sh linux first", returncode=2)
    if quorvel.server_running():
        pytest.exit("a Quorvel server runs already: run these tests in a /dev/shm of their own "
                    "(scripts/test-python.sh)", returncode=2)


@pytest.fixture
def server() -> Iterator[Server]:
    started = Server()
    yield started
    started.quit()


@pytest.fixture
def sims() -> Iterator[Callable[..., Sim]]:
    started: List[Sim] = []

    def start(*args: str) -> Sim:
        sim = Sim(*args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def device() -> Iterator[Pty]:
    made = Pty()
    yield made
    made.close()


def frame(kind: int, payload: bytes) -> bytes:
    """The bytes of one frame: its length byte, type and payload."""
    return bytes([len(payload) + 2, kind]) + payload
