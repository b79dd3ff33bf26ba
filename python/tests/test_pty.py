"""quorvel-pty against a real server: unmodified programs (cat, pyserial, picocom in tmux,
ser2net) open its links as they would a serial device, while another client uses the same
port; the device is a pseudo-terminal behind a link that the tests unplug and plug in again."""

from __future__ import annotations

import fcntl
import grp
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import termios
import time
from pathlib import Path
from typing import Iterator, List

import pytest
import serial
from conftest import BIN, LONG, Output, Server, frame, wait_until
from test_device_life import Device
from test_net import free_port

import quorvel

GONE_LINE = "device gone, waiting for it to return"


class PtyProgram:
    """A quorvel-pty process; stop() ends it with its key."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([str(BIN / "quorvel-pty"), *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.output = Output(self.process.stdout)
        self.output.wait_for(lambda lines: any("Press q" in l for l in lines)
                             or self.process.poll() is not None, "quorvel-pty to start")

    def wait_line(self, text: str, count: int = 1) -> None:
        try:
            self.output.wait_for(lambda lines: sum(text in l for l in lines) >= count,
                                 f"{count} lines with {text!r}")
        except AssertionError:
            raise AssertionError(f"no {text!r} in {self.output.snapshot()}") from None

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.stdin.write("q")
            self.process.stdin.flush()
            try:
                self.process.wait(LONG)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("quorvel-pty did not stop on q") from None
        return self.process.returncode


@pytest.fixture
def folder() -> Iterator[Path]:
    made = Path(tempfile.mkdtemp(prefix="qv-pty-"))
    yield made
    shutil.rmtree(made, ignore_errors=True)


@pytest.fixture
def device() -> Iterator[Device]:
    # A short folder: the name of a port has at most 63 characters.
    made = Device(Path(tempfile.mkdtemp(prefix="qv-dev-")))
    yield made
    made.close()
    os.rmdir(os.path.dirname(made.link))


@pytest.fixture
def links(server, device) -> Iterator:
    """Starts quorvel-pty for the test's device with the arguments given; stopped at the end,
    when it must end with status 0 and have removed its links."""
    started: List[PtyProgram] = []
    paths: List[str] = []

    def start(*args: str, clients: int = 1) -> PtyProgram:
        program = PtyProgram(device.link, *args)
        started.append(program)
        paths.extend(value for option, value in zip(args, args[1:]) if option == "--link")
        wait_for_clients(device.link, clients)
        return program

    yield start
    for program in started:
        print("\n".join(program.output.snapshot()))  # shown when the test fails
        assert program.stop() == 0, program.output.snapshot()
    # Its own links are gone (one that someone else replaced stays: see below).
    left = [p for p in paths if os.path.islink(p) and os.readlink(p).startswith("/dev/pts/")]
    assert not left


def wait_for_clients(port: str, count: int) -> None:
    def connected() -> int:
        try:
            return sum(p["clients"] for p in quorvel.statistics()["ports"] if p["name"] == port)
        except quorvel.Error:
            return 0
    wait_until(lambda: connected() >= count, what=f"{count} clients of {port}")


def terminal_rate(fd: int) -> int:
    """The output rate of the terminal open as `fd`, as termios2 gives it (TCGETS2)."""
    return struct.unpack_from("I", fcntl.ioctl(fd, 0x802C542A, bytes(44)), 40)[0]


def read_stream(fd: int, count: int) -> bytes:
    """Exactly `count` bytes from the pipe `fd` (fails after a while)."""
    data = b""
    end = time.monotonic() + LONG
    while len(data) < count:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"read {data!r}, expected {count} bytes")
        data += os.read(fd, count - len(data))
    return data


def read_exactly(port: serial.Serial, count: int) -> bytes:
    data = b""
    end = time.monotonic() + LONG
    while len(data) < count and time.monotonic() < end:
        data += port.read(count - len(data))
    return data


def test_cat_receives_the_lines_that_another_client_reads_too(links, device, folder) -> None:
    link = folder / "gps"
    ptys = links("--link", str(link), "--framing", "lines")
    with quorvel.Client() as client, client.connect(device.link, 9600, "lines") as port:
        cat = subprocess.Popen(["cat", str(link)], stdout=subprocess.PIPE)
        try:
            ptys.wait_line("opened by a program")
            lines = [b"$GPGGA,1*00\r\n", b"a line\n", b"x" * 300 + b"\n"]
            device.pty.send(b"".join(lines))
            assert read_stream(cat.stdout.fileno(), sum(map(len, lines))) == b"".join(lines)
            payloads = b""
            while len(payloads) < sum(map(len, lines)):
                payloads += port.read(LONG).payload
            assert payloads == b"".join(lines)
        finally:
            cat.kill()
            cat.wait()


def test_pyserial_reads_whole_frames_and_writes_beside_the_quorvel_cli(
        links, device, folder) -> None:
    link = folder / "dev"
    ptys = links("--link", str(link))
    with serial.Serial(str(link), 9600, timeout=1) as tty:
        frames = [frame(0x21, b"first"), frame(0x0D, bytes(range(256))[:200]),
                  bytes([1]), frame(0x39, b"\x00\xff")]
        ptys.wait_line("opened by a program")  # bytes go to a link only while it is open
        device.pty.send(b"".join(frames))
        assert read_exactly(tty, sum(map(len, frames))) == b"".join(frames)
        written = bytes(range(256)) * 2 + b"end"
        tty.write(written)
        assert device.pty.receive(len(written)) == written
        subprocess.run([str(BIN / "quorvel"), "write", device.link, "0304AA"], check=True,
                       stdout=subprocess.DEVNULL)
        assert device.pty.receive(3) == bytes([3, 4, 0xAA])


def test_two_links_each_get_every_byte(links, device, folder) -> None:
    first, second = folder / "one", folder / "two"
    ptys = links("--link", str(first), "--link", str(second), "--framing", "bytes", clients=2)
    with serial.Serial(str(first), 9600, timeout=1) as one, \
            serial.Serial(str(second), 9600, timeout=1) as two:
        ptys.wait_line("opened by a program", 2)
        data = bytes(range(256)) * 4
        device.pty.send(data)
        assert read_exactly(one, len(data)) == data
        assert read_exactly(two, len(data)) == data
        one.write(b"from one")
        assert device.pty.receive(8) == b"from one"
        two.write(b"from two")
        assert device.pty.receive(8) == b"from two"


def test_picocom_in_tmux_types_to_the_device_and_shows_what_it_sends(
        links, device, folder) -> None:
    if shutil.which("tmux") is None or shutil.which("picocom") is None:
        pytest.skip("needs tmux and picocom")
    link = folder / "term"
    links("--link", str(link), "--framing", "bytes")
    tmux = ["tmux", "-L", f"quorvel-pty-{os.getpid()}"]
    subprocess.run([*tmux, "new-session", "-d", "-x", "120", "-y", "30",
                    f"picocom -b 9600 {link}"], check=True)
    try:
        def pane() -> str:
            return subprocess.run([*tmux, "capture-pane", "-p"], capture_output=True,
                                  text=True).stdout
        wait_until(lambda: "Terminal ready" in pane(), what="picocom ready")
        subprocess.run([*tmux, "send-keys", "-l", "hello"], check=True)
        assert device.pty.receive(5) == b"hello"
        device.pty.send(b"from the device\r\n")
        wait_until(lambda: "from the device" in pane(), what="the device's text in the pane")
    finally:
        subprocess.run([*tmux, "kill-server"], capture_output=True)


def connect_when_listening(tcp: int) -> socket.socket:
    end = time.monotonic() + LONG
    while True:
        try:
            return socket.create_connection(("127.0.0.1", tcp), timeout=LONG)
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def test_ser2net_serves_a_link_on_tcp(links, device, folder) -> None:
    if shutil.which("ser2net") is None:
        pytest.skip("needs ser2net")
    link = folder / "ser"
    ptys = links("--link", str(link))
    tcp = free_port()
    config = folder / "ser2net.yaml"
    config.write_text(f"connection: &link\n  accepter: tcp,127.0.0.1,{tcp}\n"
                      f"  connector: serialdev,{link},9600n81,local\n")
    ser2net = subprocess.Popen(["ser2net", "-n", "-u", "-P", str(folder / "pid"), "-c",
                                str(config)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        peer = connect_when_listening(tcp)
        with peer:
            ptys.wait_line("opened by a program")
            data = frame(0x0D, b"over tcp")
            device.pty.send(data)
            got = b""
            while len(got) < len(data):
                got += peer.recv(64)
            assert got == data
            peer.sendall(b"to the device")
            assert device.pty.receive(13) == b"to the device"
    finally:
        ser2net.terminate()
        ser2net.wait(LONG)


@pytest.mark.parametrize("changes, asked, port_rate, terminal", [
    ("follow", 115200, 115200, 115200),  # the port's rate, for every client
    ("refuse", 115200, 9600, 9600),      # the terminal set back
    ("follow", 1000, 9600, 9600),        # not a rate the server takes: set back
])
def test_a_program_sets_the_rate(links, device, folder, changes, asked, port_rate,
                                 terminal) -> None:
    link = folder / "rate"
    program = links("--link", str(link), "--rate-changes", changes)
    with quorvel.Client() as client, client.connect(device.link, 9600) as other, \
            serial.Serial(str(link), 9600, timeout=1) as tty:
        tty.baudrate = asked
        if port_rate != 9600:
            wait_until(lambda: other.state.baud_rate == port_rate, what="the port's new rate")
            program.wait_line(f"rate changed to {asked} bps")
        else:
            program.wait_line(f"rate change to {asked} bps refused, set back to 9600 bps")
            assert other.state.baud_rate == 9600
        wait_until(lambda: terminal_rate(tty.fd) == terminal, what="the terminal's rate")
        # The link reads on at its rate.
        device.pty.send(frame(0x0D, b"on"))
        assert read_exactly(tty, 4) == frame(0x0D, b"on")
        # Another change is seen too (the program's settings may have cleared what shows them).
        tty.baudrate = 9600
        wait_until(lambda: other.state.baud_rate == 9600, what="the port back at 9600")


def test_a_program_that_closes_and_opens_again_goes_on_and_misses_what_came_meanwhile(
        links, device, folder) -> None:
    link = folder / "again"
    ptys = links("--link", str(link), "--framing", "bytes")
    with serial.Serial(str(link), 9600, timeout=1) as first:
        ptys.wait_line("opened by a program")
        device.pty.send(b"one and more")
        assert read_exactly(first, 3) == b"one"
        # The rest waits in the terminal, unread, as the program closes it.
        wait_until(lambda: first.in_waiting == 9, what="the rest in the terminal")
    ptys.wait_line("closed by the last program")
    with quorvel.Client() as client, client.connect(device.link, 9600, "bytes") as other:
        device.pty.send(b"while closed")
        got = b""
        while len(got) < 12:
            got += other.read(LONG).payload
    # Past the server; the link's own copy (dropped) takes a moment more.
    time.sleep(0.5)
    # A plain open (pyserial would empty the input at its open).
    again = os.open(link, os.O_RDWR | os.O_NOCTTY)
    try:
        ptys.wait_line("opened by a program", 2)
        device.pty.send(b"two")
        assert read_stream(again, 3) == b"two"
        os.write(again, b"still")
        assert device.pty.receive(5) == b"still"
    finally:
        os.close(again)


def hung_up(tty: serial.Serial) -> bool:
    try:
        tty.read(1)
    except serial.SerialException:
        return True
    return False


def test_device_gone_hangs_up_the_program_and_the_link_goes_on_once_it_is_back(
        links, device, folder) -> None:
    link = folder / "life"
    program = links("--link", str(link))
    tty = serial.Serial(str(link), 9600, timeout=0.2)
    before = os.path.realpath(link)
    device.unplug()
    program.wait_line(GONE_LINE)
    # Hung up as an unplugged adapter: the read fails (EIO).
    wait_until(lambda: hung_up(tty), what="the program's read to fail")
    tty.close()
    # The link stays, at a new, silent terminal.
    wait_until(lambda: os.path.realpath(link) != before, what="the link to move")
    assert os.path.exists(link)
    with serial.Serial(str(link), 9600, timeout=0.3) as silent:
        assert silent.read(16) == b""
        device.plug()
        program.wait_line("device back at 9600 bps")
        device.pty.send(frame(0x21, b"back"))
        assert read_exactly(silent, 6) == frame(0x21, b"back")
        silent.write(b"hi")
        assert device.pty.receive(2) == b"hi"


def test_server_stopped_and_started_again(device, folder) -> None:
    link = folder / "srv"
    server = Server()
    program = None
    try:
        program = PtyProgram(device.link, "--link", str(link))
        wait_for_clients(device.link, 1)
        tty = serial.Serial(str(link), 9600, timeout=0.2)
        server.quit()
        program.wait_line("server gone, waiting for it to return")
        wait_until(lambda: hung_up(tty), what="the program's read to fail")
        tty.close()
        assert os.path.exists(link)
        server = Server()
        program.wait_line("server back, connected at 9600 bps")
        with serial.Serial(str(link), 9600, timeout=1) as again:
            program.wait_line("opened by a program", 2)
            device.pty.send(frame(0x0D, b"new server"))
            assert read_exactly(again, 12) == frame(0x0D, b"new server")
    finally:
        if program is not None:
            assert program.stop() == 0, program.output.snapshot()
        server.quit()
    assert not os.path.lexists(link)


@pytest.mark.parametrize("place, refused", [
    ("file", "exists and is not a link"),
    ("folder", "exists and is not a link"),
    ("link to a file", "which this program did not make"),
    ("dangling link", None),
])
def test_what_is_at_the_link_path_already(server, device, folder, place, refused) -> None:
    link = folder / "there"
    if place == "file":
        link.write_text("keep me")
    elif place == "folder":
        link.mkdir()
    elif place == "link to a file":
        (folder / "file").write_text("keep me")
        link.symlink_to(folder / "file")
    else:
        link.symlink_to(folder / "nothing")
    result = subprocess.run([str(BIN / "quorvel-pty"), device.link, "--link", str(link)],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=LONG) if refused else None
    if refused:
        assert result.returncode == 1
        assert refused in result.stderr and "choose another --link" in result.stderr
        assert os.path.lexists(link) and place != "dangling link"
        return
    program = PtyProgram(device.link, "--link", str(link))
    assert os.path.realpath(link).startswith("/dev/pts/")
    os.kill(program.process.pid, signal.SIGTERM)
    program.process.wait(LONG)
    assert program.process.returncode == 0
    assert not os.path.lexists(link)


def test_a_link_changed_by_someone_else_is_left_at_exit(links, device, folder) -> None:
    link = folder / "mine"
    program = links("--link", str(link))
    os.unlink(link)
    link.symlink_to("/dev/null")
    program.stop()
    assert os.readlink(link) == "/dev/null"


def test_a_connect_the_server_refuses_ends_the_program(server, device, folder) -> None:
    with quorvel.Client() as client, client.connect(device.link, 9600, "lines"):
        result = subprocess.run([str(BIN / "quorvel-pty"), device.link, "--link",
                                 str(folder / "x")], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=LONG)
    assert result.returncode == 1
    assert "lines mode" in result.stdout, result.stdout
    assert not os.path.lexists(folder / "x")


@pytest.mark.parametrize("arguments, message", [
    ([], "no PORT given"),
    (["/dev/x"], "no --link PATH given"),
    (["/dev/x", "--link", "a", "--baud", "1000"], "not a rate the server accepts"),
    (["/dev/x", "--link", "a", "--framing", "words"], "frames, lines or bytes"),
    (["/dev/x", "--link", "a", "--rate-changes", "maybe"], "follow or refuse"),
    (["/dev/x", "--link", "a", "--mode", "999"], "octal"),
    (["/dev/x", "--link", "a", "--link", "a"], "given twice"),
    (["/dev/x", "/dev/y", "--link", "a"], "one PORT only"),
    (["--services", "/dev/x"], "--services takes its links from the configuration file"),
    (["--services", "--baud", "9600"], "--baud does not go with --services"),
    (["/dev/x", "--link", "a", "--config", "f"], "--config goes with --services"),
    (["/dev/x", "--link", "a", "--bogus"], "unknown option: --bogus"),
    (["/dev/x", "--link"], "--link needs a value"),
])
def test_bad_command_lines(arguments, message) -> None:
    result = subprocess.run([str(BIN / "quorvel-pty"), *arguments], capture_output=True,
                            text=True, timeout=LONG)
    assert result.returncode == 2
    assert message in result.stderr and "quorvel-pty --help" in result.stderr


def test_help_and_version() -> None:
    shown = subprocess.run([str(BIN / "quorvel-pty"), "--help"], capture_output=True, text=True)
    assert shown.returncode == 0 and "--rate-changes" in shown.stdout
    version = subprocess.run([str(BIN / "quorvel-pty"), "--version"], capture_output=True,
                             text=True)
    assert version.returncode == 0 and version.stdout == f"quorvel-pty {quorvel.__version__}\n"


def test_rate_changes_still_show_after_a_program_clears_every_local_flag(
        links, device, folder) -> None:
    link = folder / "bare"
    links("--link", str(link))
    with quorvel.Client() as client, client.connect(device.link, 9600) as other:
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        try:
            for rate, speed in [(115200, termios.B115200), (57600, termios.B57600)]:
                settings = termios.tcgetattr(fd)
                settings[3] = 0  # local flags, EXTPROC among them
                settings[4] = settings[5] = speed
                termios.tcsetattr(fd, termios.TCSANOW, settings)
                wait_until(lambda: other.state.baud_rate == rate, what=f"the port at {rate}")
        finally:
            os.close(fd)


@pytest.fixture
def configured(folder) -> Iterator:
    """Writes the test's configuration file (again); returns its path."""
    path = folder / "quorvel.toml"

    def write(text: str) -> Path:
        path.write_text(text)
        return path
    yield write


def pty_entry(port: str, link: Path, extra: str = "") -> str:
    return f'[[pty]]\nport = "{port}"\nlink = "{link}"\n{extra}\n'


def test_services_run_the_files_links_and_a_reload_changes_only_what_changed(
        server, device, folder, configured) -> None:
    a, b, c, d = (folder / name for name in "abcd")
    path = configured(pty_entry(device.link, a) + pty_entry(device.link, b) +
                      pty_entry(device.link, d))
    program = PtyProgram("--services", "--config", str(path))
    try:
        wait_for_clients(device.link, 3)
        before = {link: os.path.realpath(link) for link in (b, d)}
        configured(pty_entry(device.link, b, 'rate_changes = "refuse"') +
                   pty_entry(device.link, c) + pty_entry(device.link, d))
        os.kill(program.process.pid, signal.SIGUSR1)
        program.wait_line("Reloaded")
        assert not os.path.lexists(a)
        assert os.path.realpath(d) == before[d]  # untouched
        assert os.path.realpath(b) != before[b]  # made again with its new settings
        assert os.path.realpath(c).startswith("/dev/pts/")
        wait_for_clients(device.link, 3)
        with serial.Serial(str(b), 9600, timeout=1) as tty:
            tty.baudrate = 115200
            program.wait_line("rate change to 115200 bps refused")
        # A wrong file on reload is said, and what runs is kept.
        configured(pty_entry(device.link, c) + "[[pty]]\nport = 7\n")
        os.kill(program.process.pid, signal.SIGUSR1)
        program.wait_line("the links running are kept")
        assert any(line.startswith(f"{path}:") for line in program.output.snapshot())
        assert all(os.path.lexists(link) for link in (b, c, d))
    finally:
        assert program.stop() == 0, program.output.snapshot()
    assert not any(os.path.lexists(link) for link in (a, b, c, d))


@pytest.mark.parametrize("text, status, said", [
    ('[port.x]\ndevice = "/dev/null"\n', 0, "declares no [[pty]] links"),
    ('[[pty]]\nport = "x"\nlink = "LINK"\nrate_changes = "sometimes"\n', 2, ":4:"),
])
def test_services_with_nothing_to_run_or_a_wrong_file(folder, configured, text, status,
                                                      said) -> None:
    link = folder / "never"
    path = configured(text.replace("LINK", str(link)))
    result = subprocess.run([str(BIN / "quorvel-pty"), "--services", "--config", str(path)],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=LONG)
    assert result.returncode == status
    assert said in (result.stderr if status else result.stdout)
    assert len((result.stdout + result.stderr).strip().splitlines()) == 1
    assert not os.path.lexists(link)


def test_a_pinned_port_refuses_another_rate_and_the_terminal_is_set_back(
        device, folder, configured) -> None:
    path = configured(f'[port.pinned]\ndevice = "{device.link}"\nbaud = 4800\n')
    server = Server("--config", str(path))
    try:
        refused = subprocess.run([str(BIN / "quorvel-pty"), "pinned", "--link",
                                  str(folder / "x")], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=LONG)
        assert refused.returncode == 1 and "4800" in refused.stdout, refused.stdout
        link = folder / "pinned"
        program = PtyProgram("pinned", "--link", str(link), "--baud", "4800")
        try:
            wait_for_clients("pinned", 1)
            with serial.Serial(str(link), 4800, timeout=1) as tty:
                tty.baudrate = 9600
                program.wait_line("rate change to 9600 bps refused, set back to 4800 bps")
                wait_until(lambda: terminal_rate(tty.fd) == 4800, what="the terminal at 4800")
        finally:
            assert program.stop() == 0, program.output.snapshot()
    finally:
        server.quit()


def test_a_program_setting_its_rate_sets_it_after_another_client_changed_it(
        links, device, folder) -> None:
    link = folder / "taken"
    links("--link", str(link))
    with quorvel.Client() as client, client.connect(device.link, 9600) as watcher:
        with serial.Serial(str(link), 9600, timeout=1):
            with client.connect(device.link, 115200):
                wait_until(lambda: watcher.state.baud_rate == 115200, what="the port at 115200")
            # pyserial sets its rate at every open: the port comes back to it.
            with serial.Serial(str(link), 9600, timeout=1):
                wait_until(lambda: watcher.state.baud_rate == 9600, what="the port at 9600")


@pytest.mark.parametrize("given, mode, own_group", [
    ([], 0o600, False),
    (["--mode", "0660", "--group", "OWN"], 0o660, True),
])
def test_the_terminals_permissions(server, device, folder, given, mode, own_group) -> None:
    group = grp.getgrgid(os.getgid()).gr_name  # one a user may always give its files
    link = folder / "perm"
    program = PtyProgram(device.link, "--link", str(link),
                         *[group if a == "OWN" else a for a in given])
    try:
        status = os.stat(link)
        assert stat.S_IMODE(status.st_mode) == mode
        if own_group:
            assert status.st_gid == os.getgid()
    finally:
        assert program.stop() == 0, program.output.snapshot()


def test_a_group_that_does_not_exist(device, folder) -> None:
    result = subprocess.run([str(BIN / "quorvel-pty"), device.link, "--link", str(folder / "g"),
                             "--group", "no-such-group-here"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=LONG)
    assert result.returncode == 1 and "there is no group no-such-group-here" in result.stderr


def cpu_ticks(pid: int) -> int:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime and stime


def test_a_reload_with_no_console_leaves_the_program_asleep(server, device, folder,
                                                            configured) -> None:
    # As under systemd: standard input at its end. The reload's signal sets the console's
    # event, which must not stay set for a main loop that has no keys left to read.
    path = configured(pty_entry(device.link, folder / "idle"))
    program = subprocess.Popen([str(BIN / "quorvel-pty"), "--services", "--config", str(path)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    try:
        output = Output(program.stdout)
        output.wait_for(lambda lines: any("Press q" in l for l in lines), "the links")
        os.kill(program.pid, signal.SIGUSR1)
        output.wait_for(lambda lines: any(l.startswith("Reloaded") for l in lines), "reloaded")
        before = cpu_ticks(program.pid)
        time.sleep(1)
        # A loop that spins takes the whole second (100 ticks); an idle one next to none.
        assert cpu_ticks(program.pid) - before < 30
    finally:
        program.terminate()
        assert program.wait(LONG) == 0
