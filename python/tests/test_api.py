"""The quorvel package's API against a real server and quorvel-sim devices."""

from __future__ import annotations

import errno
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest
from conftest import LONG, PYTHON_DIR, Pty, frame, wait_until

import quorvel
from quorvel import _library


def test_no_server() -> None:
    assert not quorvel.server_running()
    with pytest.raises(quorvel.NoServer) as raised:
        quorvel.Client()
    assert isinstance(raised.value, quorvel.Error)
    assert raised.value.code == 2
    # The library's text, which the exception also has by default.
    assert raised.value.text == quorvel.NoServer().text
    assert raised.value.text.startswith("no Quorvel server is running for this user; start one ")


def test_server_running(server) -> None:
    assert quorvel.server_running()


def test_read_write_block_probe(server, sims) -> None:
    always = [frame(0x0D, b"one"), frame(0x21, b""), frame(0x22, b"\x00\xff"), frame(0x39, b"z")]
    newest = frame(0x10, b"newest")
    sim = sims("--send", *(f.hex() for f in [always[0], frame(0x10, b"old"), always[1], newest,
                                              always[2], always[3]]),
               "--delay", "0.5", "--answer-probe")
    with quorvel.Client() as client, client.connect(sim.path, 115200) as port:
        first = port.read(timeout=10.0)
        assert isinstance(first, quorvel.Frame)
        assert first == always[0] and first.type == 0x0D and first.payload == b"one"
        received = [first]
        # The rest came in the same write; the idle server cuts and queues it within moments.
        # Reading before it has would legitimately get the older 0x10 frame too.
        time.sleep(2.0)
        wait_until(lambda: received.extend(port.read_many()) or len(received) >= 5,
                   what="the frames")
        # Every always-delivered frame in order; of the other type only the newest.
        assert [f for f in received if f.type != 0x10] == always
        assert [f for f in received if f.type == 0x10] == [newest]
        assert port.read(0) is None and port.read_many() == []

        data = bytes(range(256)) * 3 + b"end"  # more than one write call holds
        port.write(data)
        port.write_block(0x01020304, b"block", 0xA0B0C0D0)
        expected = data + bytes.fromhex("01020304 00000005") + b"block" + bytes.fromhex("A0B0C0D0")
        wait_until(lambda: sim.rx() == expected, what="the written bytes at the device")
        assert port.probe(2.0) is True


def test_probe_without_answer_and_frames_iterator(server, sims) -> None:
    sent = [frame(0x21, bytes([i])) for i in range(20)]
    sim = sims("--send", *(f.hex() for f in sent), "--delay", "0.5")
    with quorvel.Client() as client, client.connect(sim.path, 9600) as port:
        assert list(port.frames(timeout=2.0)) == sent
        assert port.probe(0.2) is False


def test_length_one_frame() -> None:
    alone = quorvel.Frame(b"\x01")
    assert alone.type is None and alone.payload == b""


@pytest.mark.parametrize("call, error", [
    (lambda c, p: c.connect("/dev/null", 9600), quorvel.ConnectFailed),
    (lambda c, p: c.connect(p.name, 12345), quorvel.ConnectFailed),
    (lambda c, p: c.connect("x" * 64, 9600), quorvel.InvalidArgument),
    (lambda c, p: c.connect(p.name, 0), quorvel.InvalidArgument),
    (lambda c, p: p.read(-1), quorvel.InvalidArgument),
    (lambda c, p: p.read(float("nan")), quorvel.InvalidArgument),
    (lambda c, p: p.probe(float("inf")), quorvel.InvalidArgument),
    (lambda c, p: p.write_block(2**32, b"", 0), quorvel.InvalidArgument),
    (lambda c, p: p.write_block(0, bytes(65537), 0), quorvel.InvalidArgument),
    # A handle that this client never connected: the server refuses the call.
    (lambda c, p: quorvel.Port(c, p.name, 9600, (p.handle + 1) % 8).read(0), quorvel.Refused),
])
def test_errors(server, sims, call, error) -> None:
    sim = sims()
    with quorvel.Client() as client, client.connect(sim.path, 9600) as port:
        with pytest.raises(error) as raised:
            call(client, port)
        assert raised.value.text
        if error is quorvel.InvalidArgument:
            assert isinstance(raised.value, ValueError)
        # The port still works after a refusal.
        assert port.read(0) is None


def _refusal(client: quorvel.Client, name: str, baud: int = 9600) -> quorvel.ConnectFailed:
    with pytest.raises(quorvel.ConnectFailed) as raised:
        client.connect(name, baud)
    return raised.value


@pytest.mark.parametrize("cause", ["missing", "plain file", "folder", "held", "permission",
                                   "rate", "handles"])
def test_each_cause_of_a_failed_connect_raises_its_own_error(server, device, cause) -> None:
    tmp_path = Path(tempfile.mkdtemp(dir="/tmp"))  # a port name has at most 63 characters
    plain = tmp_path / "plain"
    plain.write_text("no serial device\n")
    # cause: (the name, the rate, the class, its errno, a part of its text)
    expected = {
        "missing": (str(tmp_path / "none"), 9600, quorvel.NoSuchDevice, errno.ENOENT,
                    "no such device: nothing of that name exists"),
        "plain file": (str(plain), 9600, quorvel.NotATerminal, errno.ENOTTY,
                       "not a serial device: a plain file"),
        "folder": (str(tmp_path), 9600, quorvel.NotATerminal, errno.ENOTTY,
                   "not a serial device: a folder"),
        "held": (device.path, 9600, quorvel.DeviceBusy, errno.EBUSY,
                 f"in use by another program: python3 (pid {os.getpid()}) holds it"),
        "permission": (device.path, 9600, quorvel.PermissionDenied, errno.EACCES,
                       "permission denied: the device's mode 0000"),
        "rate": (device.path, 12345, quorvel.BadRate, errno.EINVAL,
                 "12345 bit/s is not an accepted rate; use one of 110, 300"),
        "handles": (device.path, 9600, quorvel.NoFreeHandle, errno.EMFILE,
                    "all 8 client handles of the server are in use"),
    }
    name, baud, error, number, text = expected[cause]
    if cause == "permission":
        if os.geteuid() == 0:
            pytest.skip("root opens whatever the mode says")
        os.chmod(device.path, 0)
    held = os.open(device.path, os.O_RDWR | os.O_NOCTTY) if cause == "held" else None
    if held is not None:
        fcntl.flock(held, fcntl.LOCK_EX)
    with quorvel.Client() as client:
        ports = [client.connect(device.path, 9600) for _ in range(8)] if cause == "handles" else []
        refusal = _refusal(client, name, baud)
        for port in ports:
            port.disconnect()
    if held is not None:
        os.close(held)
    assert type(refusal) is error
    assert refusal.errno == number and refusal.reason == error.reason
    assert text in refusal.text and "\n" not in refusal.text
    assert str(refusal) == f"connect {name!r}: {refusal.text}"
    # The system's own error number where an open failed for a reason of the system's.
    system = {"missing": errno.ENOENT, "held": errno.EWOULDBLOCK, "permission": errno.EACCES}
    assert refusal.system_error == system.get(cause, 0)
    if error is quorvel.BadRate:
        assert isinstance(refusal, ValueError)
    server.output.wait_for(lambda lines: f"  reason: {name}: {refusal.text}" in lines,
                           "the reason on the server's console")
    shutil.rmtree(tmp_path)


@pytest.mark.skipif(shutil.which("picocom") is None or shutil.which("tmux") is None,
                    reason="needs picocom and tmux (scripts/install-deps.sh)")
def test_a_device_held_by_picocom_names_it(server, device, tmp_path) -> None:
    # A real terminal program on the device, in a terminal of its own, as a user would have it.
    tmux = ["tmux", "-S", str(tmp_path / "tmux")]
    subprocess.run(tmux + ["new-session", "-d", "-s", "held", "-x", "100", "-y", "30",
                           f"picocom -b 9600 {device.path}"], check=True)
    try:
        wait_until(lambda: "Terminal ready" in subprocess.run(
            tmux + ["capture-pane", "-p", "-t", "held"], text=True, capture_output=True).stdout,
                   what="picocom to take the device")
        with quorvel.Client() as client:
            refusal = _refusal(client, device.path)
        assert type(refusal) is quorvel.DeviceBusy and refusal.errno == errno.EBUSY
        pid = subprocess.run(["pgrep", "-x", "picocom"], text=True,
                             capture_output=True).stdout.split()
        assert any(f"in use by another program: picocom (pid {p}) holds it" in refusal.text
                   for p in pid), refusal.text
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True)
    # Once picocom has gone the same connect goes through.
    with quorvel.Client() as client:
        wait_until(lambda: _connects(client, device.path), what="the device free again")


def _connects(client: quorvel.Client, name: str) -> bool:
    try:
        client.connect(name, 9600).disconnect()
        return True
    except quorvel.DeviceBusy:
        return False


def test_disconnected_and_closed(server, sims) -> None:
    sim = sims()
    client = quorvel.Client()
    port = client.connect(sim.path, 9600)
    port.disconnect()
    port.disconnect()  # once is enough; again does nothing
    with pytest.raises(quorvel.InvalidArgument):
        port.read(0)
    other = client.connect(sim.path, 9600)
    client.close()
    with pytest.raises(quorvel.InvalidArgument, match="closed"):
        other.write(b"x")


def test_unknown_error_code_is_the_base_error() -> None:
    with pytest.raises(quorvel.Error) as raised:
        quorvel._raise(_library.library(), 99, "call")
    assert type(raised.value) is quorvel.Error and raised.value.code == 99


def test_threads_share_one_client(server, device) -> None:
    """Two threads read two ports of one client while a third writes: every frame reaches
    both, in order."""
    sent = [frame(0x0D, i.to_bytes(2, "big")) for i in range(2000)]
    with quorvel.Client() as client:
        ports = [client.connect(device.path, 256000) for _ in range(2)]
        got = [[], []]

        def reader(index: int) -> None:
            for f in ports[index].frames(timeout=5.0):
                got[index].append(f)
                if len(got[index]) == len(sent):
                    return

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        writer = threading.Thread(target=lambda: [ports[0].write(b"w") for _ in range(200)])
        writer.start()
        device.send(b"".join(sent))
        for thread in threads + [writer]:
            thread.join(60)
        assert got == [sent, sent]
        assert device.receive(200) == b"w" * 200
        for port in ports:
            port.disconnect()


def test_write_goes_through_while_another_thread_reads(server, device, monkeypatch) -> None:
    """A thread's write is not held up while another thread of the same client is inside the
    library's read: the read here stays there until the write is done (or 10 s pass)."""
    with quorvel.Client() as client, client.connect(device.path, 256000) as port:
        real_read = client._lib.quorvel_read
        inside = threading.Event()
        written = threading.Event()
        seen = []

        def read_until_written(*arguments):
            inside.set()
            seen.append(written.wait(10))
            return real_read(*arguments)

        monkeypatch.setattr(client._lib, "quorvel_read", read_until_written)
        reader = threading.Thread(target=port.read, args=(0.05,))
        reader.start()
        assert inside.wait(10)
        port.write(b"w")
        written.set()
        reader.join(60)
        assert seen == [True]
        assert device.receive(1) == b"w"


@pytest.mark.parametrize("how", ["read", "frames"])
def test_a_read_ends_when_another_thread_reconnects_its_handle(server, monkeypatch, how) -> None:
    """Thread 1 waits for a frame on a quiet port A; thread 2 disconnects A and connects port B,
    which gets the same handle number, and B's device sends a frame: thread 1's read ends with
    Disconnected, and B's frame goes to B's owner."""
    a, b = Pty(), Pty()
    try:
        with quorvel.Client() as client:
            port_a = client.connect(a.path, 9600)
            real_read = client._lib.quorvel_read
            inside = threading.Event()

            def read(*arguments):
                inside.set()
                return real_read(*arguments)

            monkeypatch.setattr(client._lib, "quorvel_read", read)
            outcome = {}

            def reader() -> None:
                try:
                    if how == "read":
                        outcome["frame"] = port_a.read(timeout=LONG)
                    else:
                        outcome["frame"] = next(port_a.frames(), None)
                except quorvel.Error as error:
                    outcome["error"] = error

            thread = threading.Thread(target=reader)
            thread.start()
            assert inside.wait(LONG)
            handle = port_a.handle
            port_a.disconnect()
            with client.connect(b.path, 9600) as port_b:
                assert port_b.handle == handle, "the test needs B under A's old number"
                sent = frame(0x21, b"B")
                b.send(sent)
                thread.join(LONG)
                assert not thread.is_alive()
                assert "frame" not in outcome, f"A's reader got {outcome['frame']!r}"
                assert isinstance(outcome["error"], quorvel.Disconnected)
                assert "disconnected" in str(outcome["error"])
                assert port_b.read(timeout=LONG) == sent
    finally:
        a.close()
        b.close()


@pytest.mark.parametrize("how", ["read", "frames", "pyserial"])
def test_wake_ends_a_read_asleep_and_the_next_one(server, device, how) -> None:
    """wake() ends another thread's read that waits (an hour, here) for a frame on a quiet
    port; a wake with no read waiting ends the next one that would wait. Neither takes a frame,
    and frames after the wake are read as usual."""
    with quorvel.Client() as client, client.connect(device.path, 9600) as port:
        assert isinstance(port.has_lane, bool)
        if how == "pyserial":
            serial = pytest.importorskip("serial")
            line = serial.serial_for_url(f"quorvel://{device.path}", timeout=3600)
            wait, wake = (lambda: line.read(7) or None), line.cancel_read
        elif how == "read":
            wait, wake = (lambda: port.read(timeout=3600)), port.wake
        else:
            wait, wake = (lambda: next(port.frames(timeout=3600), None)), port.wake
        try:
            results = []
            for woken_first in (False, True):
                if woken_first:
                    wake()
                thread = threading.Thread(target=lambda: results.append(wait()))
                thread.start()
                if not woken_first:
                    time.sleep(0.2)  # asleep by now; a wake that came first ends it all the same
                    wake()
                thread.join(LONG)
                assert not thread.is_alive(), "the wake did not end the read"
            assert results == [None, None]
            device.send(frame(0x0D, b"after"))
            assert wait() == frame(0x0D, b"after")
        finally:
            if how == "pyserial":
                line.close()
    with pytest.raises(quorvel.InvalidArgument):
        port.has_lane  # noqa: B018 (disconnected)
    port.wake()  # does nothing once disconnected


def test_pip_install_into_a_venv(tmp_path) -> None:
    """pip installs the package offline (Debian's setuptools and wheel, no index), and the
    installed copy finds the library and registers the URL handler."""
    # A copy: an in-place build would leave its build folders in the tree.
    source = tmp_path / "source"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("tests", "__pycache__",
                                                                       "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    env["PIP_CONFIG_FILE"] = os.devnull
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation",
                    str(source)], check=True, env=env, cwd=tmp_path)
    check = ("import quorvel, serial; "
             "assert quorvel.__file__.startswith(%r), quorvel.__file__; "
             "assert 'quorvel' in serial.protocol_handler_packages; "
             "print(quorvel.server_running())" % str(venv))
    result = subprocess.run([python, "-c", check], env=env, cwd=tmp_path, capture_output=True,
                            text=True)
    assert (result.returncode, result.stdout) == (0, "False\n"), result.stderr


def test_statistics_without_server() -> None:
    with pytest.raises(quorvel.NoServer):
        quorvel.statistics()


def test_statistics(server, sims) -> None:
    sim = sims("--send", frame(0x0D, b"a").hex(), frame(0x10, b"b").hex(),
               frame(0x10, b"c").hex(), "--delay", "0.5")
    with quorvel.Client() as client, client.connect(sim.path, 9600) as port:
        wait_until(lambda: quorvel.statistics()["ports"][0]["frames"] == 3, what="the frames")
        assert port.read(0) == frame(0x0D, b"a")
        stats = quorvel.statistics()
        assert stats["server"]["running"] is True
        assert stats["server"]["pid"] == server.process.pid
        assert stats["server"]["started"] <= time.time()
        # The library connects with ConnectWith, which names the framing mode and says why a
        # connect fails.
        assert stats["server"]["calls"]["connect_with"] == 1
        assert stats["server"]["calls"]["connect_why"] == 0
        assert stats["server"]["calls"]["connect"] == 0
        # A read through the connection's own frame ring makes no call.
        assert stats["server"]["calls"]["read"] == (0 if port.has_lane else 1)
        assert stats["server"]["refused"] == 0
        [entry] = stats["ports"]
        assert entry["name"] == sim.path and entry["open"] is True and entry["baud"] == 9600
        assert entry["framing"] == "frames"
        assert (entry["clients"], entry["frames"], entry["bytes"]) == (1, 3, 9)
        assert entry["broken_frames"] == 0 and entry["failed_reads"] == 0
        [handle] = stats["clients"]
        assert handle["handle"] == port.handle and handle["port"] == sim.path
        assert (handle["received"], handle["delivered"], handle["superseded"],
                handle["queued"], handle["dropped"]) == (3, 1, 1, 1, 0)
    assert quorvel.statistics()["ports"] == []
