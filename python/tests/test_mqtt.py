"""quorvel-mqtt against a real server and a real broker: a mosquitto that each test starts on
127.0.0.1 with a private configuration and a free port, mosquitto_sub and paho-mqtt as
subscribers, quorvel-sim devices, and the bridge, the broker and the server stopped or killed
under it."""

from __future__ import annotations

import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

import pytest
from conftest import BIN, LONG, Output, Pty, Server, wait_until

import quorvel

paho = pytest.importorskip("paho.mqtt.client")
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
BRIDGE = BIN / "quorvel-mqtt"
PREFIX = "test/quorvel"

pytestmark = pytest.mark.skipif(
    not BRIDGE.exists() or not os.path.exists(MOSQUITTO) or not shutil.which("mosquitto_sub"),
    reason="quorvel-mqtt is not built, or mosquitto and its clients are not installed")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Broker:
    """A mosquitto of the test's own: a plain listener on `port` for the test's clients, and
    the listener given by `bridge_listener` (lines of its configuration) for the bridge."""

    def __init__(self, folder: Path, extra: str = "", bridge_listener: str = "") -> None:
        self.folder = folder
        self.port = free_port()
        self.bridge_port = free_port() if bridge_listener else self.port
        config = folder / "mosquitto.conf"
        # Run as root, mosquitto would become user mosquitto, who cannot read the test's files.
        text = (f"user {getpass.getuser()}\nper_listener_settings true\n"
                f"persistence true\npersistence_location {folder}/\n"
                f"max_queued_messages 0\nlog_dest stdout\n"
                f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
        if bridge_listener:
            text += f"listener {self.bridge_port} 127.0.0.1\n{bridge_listener}"
        config.write_text(text + extra)
        self.config = config
        self.process: Optional[subprocess.Popen] = None
        self.start()

    def start(self) -> None:
        self.process = subprocess.Popen([MOSQUITTO, "-c", str(self.config)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.output = Output(self.process.stdout)
        for port in {self.port, self.bridge_port}:
            wait_until(lambda: self._listens(port) or self.process.poll() is not None,
                       what=f"the broker to listen on {port}")
            assert self.process.poll() is None, "\n".join(self.output.snapshot())

    @staticmethod
    def _listens(port: int) -> bool:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            return False

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()  # saves its sessions and queued messages
            self.process.wait(LONG)

    def url(self, tls: bool = False) -> str:
        return f"{'mqtts' if tls else 'mqtt'}://127.0.0.1:{self.bridge_port}"


class Subscriber:
    """A paho-mqtt client that keeps every message it gets, in order."""

    def __init__(self, broker: Broker, topics: List[str], qos: int = 0,
                 client_id: str = "", persistent: bool = False) -> None:
        self.messages: List[Tuple[str, bytes, bool]] = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.client = paho.Client(client_id=client_id, clean_session=not persistent)
        self.client.reconnect_delay_set(0.2, 0.5)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe([(t, qos) for t in topics])
        self.client.on_subscribe = lambda c, u, m, q: self.subscribed.set()
        self.client.on_message = self._keep
        self.client.connect("127.0.0.1", broker.port, keepalive=10)
        self.client.loop_start()
        assert self.subscribed.wait(LONG), "the subscriber did not subscribe"

    def _keep(self, client, userdata, message) -> None:
        with self.lock:
            self.messages.append((message.topic, bytes(message.payload), bool(message.retain)))

    def payloads(self, topic: str) -> List[bytes]:
        with self.lock:
            return [payload for t, payload, _ in self.messages if t == topic]

    def last_json(self, topic: str) -> Optional[dict]:
        payloads = self.payloads(topic)
        return json.loads(payloads[-1]) if payloads else None

    def wait_json(self, topic: str, condition, what: str) -> dict:
        wait_until(lambda: (self.last_json(topic) is not None
                            and condition(self.last_json(topic))), what=what)
        return self.last_json(topic)

    def close(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()


class Bridge:
    """A quorvel-mqtt process; stop() ends it with SIGTERM, kill() with SIGKILL."""

    def __init__(self, *args: str, env: Optional[Dict[str, str]] = None,
                 wait_for: str = "Bridging") -> None:
        self.args = [str(BRIDGE), *args]
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True,
                                        env={**os.environ, **(env or {})})
        self.output = Output(self.process.stdout)
        if wait_for:
            self.wait_line(wait_for)

    def wait_line(self, text: str, count: int = 1) -> None:
        self.output.wait_for(lambda lines: sum(text in l for l in lines) >= count
                             or self.process.poll() is not None, f"{count} lines {text!r}")
        assert self.process.poll() is None, "\n".join(self.output.snapshot())

    def count(self, text: str) -> int:
        return sum(text in line for line in self.output.snapshot())

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(LONG)

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.fixture
def broker(tmp_path: Path) -> Iterator[Broker]:
    started = Broker(tmp_path)
    yield started
    started.stop()


@pytest.fixture
def bridges() -> Iterator:
    started: List[Bridge] = []

    def start(*args: str, **kwargs) -> Bridge:
        bridge = Bridge(*args, **kwargs)
        started.append(bridge)
        return bridge

    yield start
    for bridge in started:
        bridge.kill()


@pytest.fixture
def subscribers() -> Iterator:
    started: List[Subscriber] = []

    def start(*args, **kwargs) -> Subscriber:
        subscriber = Subscriber(*args, **kwargs)
        started.append(subscriber)
        return subscriber

    yield start
    for subscriber in started:
        subscriber.close()


def counter_frame(number: int, length: int) -> bytes:
    """The frame quorvel-sim generates as its `number`th: length, type 0x21, the counter."""
    return bytes([length, 0x21]) + number.to_bytes(length - 2, "big")


def topic(name: str, kind: str) -> str:
    return f"{PREFIX}/{name}/{kind}"


# ---- frames to the broker ---------------------------------------------------------------------

@pytest.mark.parametrize("qos", [0, 1])
def test_frames_arrive_complete_and_in_order_at_3200_per_second(server, sims, broker, bridges,
                                                                 subscribers, qos) -> None:
    rate, seconds, length = 3200, 10, 6
    count = rate * seconds
    sim = sims("--rate", str(rate), "--length", str(length), "--count", str(count),
               "--delay", "4")
    bridges("--broker", broker.url(), "--prefix", PREFIX, "--qos-rx", str(qos),
            f"{sim.path}=dev@115200")
    paho_reader = subscribers(broker, [topic("dev", "rx")], qos=qos)
    cli_reader = subprocess.Popen(
        ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", str(qos),
         "-t", topic("dev", "rx"), "-C", str(count), "-F", "%x", "-W", str(seconds + 40)],
        stdout=subprocess.PIPE, text=True)
    output, _ = cli_reader.communicate(timeout=seconds + 60)
    expected = [counter_frame(n, length) for n in range(count)]
    assert [bytes.fromhex(line) for line in output.split()] == expected
    wait_until(lambda: len(paho_reader.payloads(topic("dev", "rx"))) >= count,
               what="every frame at the paho subscriber")
    assert paho_reader.payloads(topic("dev", "rx")) == expected


@pytest.mark.parametrize("framing,sent,published", [
    # lines: one message per line, without its line end; a line longer than a frame whole
    ("lines", b"first\r\nsecond\n" + b"x" * 600 + b"\n",
     [b"first", b"second", b"x" * 600]),
    # frames: the frame's bytes, length byte and type first, whatever the type
    ("frames", bytes([3, 0x0D, 7]) + bytes([4, 0x22, 1, 2]), [bytes([3, 0x0D, 7]),
                                                               bytes([4, 0x22, 1, 2])]),
])
def test_each_frame_or_line_is_one_message(server, device, broker, bridges, subscribers,
                                           framing, sent, published) -> None:
    reader = subscribers(broker, [topic("dev", "rx")])
    bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, f"{device.path}=dev,{framing}")
    bridge.wait_line("Connected dev")  # at QoS 0 a frame before it would not be published
    device.send(sent)
    wait_until(lambda: len(reader.payloads(topic("dev", "rx"))) >= len(published),
               what="the messages")
    time.sleep(0.3)
    assert reader.payloads(topic("dev", "rx")) == published


# ---- payloads to the device -------------------------------------------------------------------

def block(head: int, data: bytes, tail: int) -> bytes:
    return head.to_bytes(4, "big") + len(data).to_bytes(4, "big") + data + tail.to_bytes(4, "big")


def publish(broker: Broker, name: str, payload: bytes, retain: bool = False) -> None:
    client = paho.Client()
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    client.publish(topic(name, "tx"), payload, qos=1, retain=retain).wait_for_publish()
    client.loop_stop()
    client.disconnect()


def test_tx_writes_good_payloads_and_refuses_bad_ones(server, device, broker, bridges,
                                                      subscribers) -> None:
    # A retained payload would be written again at every connect: refused.
    publish(broker, "dev", b"stale", retain=True)
    status = subscribers(broker, [topic("dev", "status"), f"{PREFIX}/bridge/status"])
    bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, f"{device.path}=dev")
    status.wait_json(topic("dev", "status"), lambda s: s["online"] and s["refused_tx"] == 1,
                     "the port online, the retained payload refused")
    publish(broker, "dev", b"", retain=True)  # clears it on the broker

    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                    "-t", topic("dev", "tx"), "-m", "hello"], check=True, timeout=LONG)
    assert device.receive(5) == b"hello"

    big = block(0xA1B2C3D4, bytes(range(256)) * 4, 0x01020304)
    cases = [  # (payload, written, refused so far)
        (b"w" * 256, True, 2),                             # the longest write
        (big, True, 2),                                    # a block: goes out as it is
        (b"z" * 257, False, 3),                            # too long for a write, no block
        (block(1, b"q" * 65537, 2), False, 4),             # a block too long for WriteBlock
        (b"", False, 5),                                   # nothing to write
        (b"after", True, 5),                               # the next good one goes through
    ]
    for payload, written, refused in cases:
        publish(broker, "dev", payload)
        if written:
            assert device.receive(len(payload)) == payload
        shown = status.wait_json(topic("dev", "status"), lambda s: s["refused_tx"] >= refused,
                                 f"{refused} refusals")
        assert shown["refused_tx"] == refused
    shown = status.wait_json(topic("dev", "status"), lambda s: s["written_tx"] == 4,
                             "four payloads written")
    assert shown["refused_tx"] == 5 and "empty" in shown["last_refused_tx"]

    # A port that is not bridged: refused and counted by the bridge, and the bridge goes on.
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port),
                    "-t", topic("unknown", "tx"), "-m", "lost"], check=True, timeout=LONG)
    shown = status.wait_json(f"{PREFIX}/bridge/status", lambda s: s["refused_tx"] == 1,
                             "the refusal of a port not bridged")
    assert "unknown" in shown["last_refused_tx"] and shown["ports"] == ["dev"]
    publish(broker, "dev", b"still")
    assert device.receive(5) == b"still"
    assert bridge.process.poll() is None


def test_flood_of_bad_payloads_is_counted_not_printed(server, device, broker, bridges,
                                                     subscribers) -> None:
    status = subscribers(broker, [f"{PREFIX}/bridge/status"])
    bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, f"{device.path}=dev")
    bridge.wait_line("Connected the bridge")
    # mosquitto_pub -l: one message per line of its input.
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                    "-t", topic("unknown", "tx"), "-l"], input="x\n" * 2000, text=True,
                   check=True, timeout=LONG)
    status.wait_json(f"{PREFIX}/bridge/status", lambda s: s["refused_tx"] == 2000,
                     "every refusal counted")
    assert bridge.count("Refused a payload") < 100
    publish(broker, "dev", b"good")
    assert device.receive(4) == b"good"


# ---- faults -----------------------------------------------------------------------------------

def test_killed_bridge_leaves_its_last_wills(server, device, broker, bridges,
                                             subscribers) -> None:
    watcher = subscribers(broker, [topic("dev", "status"), f"{PREFIX}/bridge"])
    bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, f"{device.path}=dev")
    watcher.wait_json(topic("dev", "status"), lambda s: s["online"], "the port online")
    wait_until(lambda: watcher.payloads(f"{PREFIX}/bridge")[-1:] == [b"online"],
               what="the bridge online")
    bridge.kill()
    watcher.wait_json(topic("dev", "status"), lambda s: not s["online"], "the port's will")
    wait_until(lambda: watcher.payloads(f"{PREFIX}/bridge")[-1:] == [b"offline"],
               what="the bridge's will")
    # Retained: a client that comes later learns it too.
    late = subscribers(broker, [topic("dev", "status"), f"{PREFIX}/bridge"])
    wait_until(lambda: late.payloads(f"{PREFIX}/bridge") == [b"offline"], what="retained")
    assert late.wait_json(topic("dev", "status"), lambda s: True, "retained")["online"] is False


def test_stopped_bridge_says_so(server, device, broker, bridges, subscribers) -> None:
    watcher = subscribers(broker, [topic("dev", "status"), f"{PREFIX}/bridge"])
    bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, f"{device.path}=dev")
    watcher.wait_json(topic("dev", "status"), lambda s: s["online"], "the port online")
    bridge.stop()
    assert bridge.process.returncode == 0
    watcher.wait_json(topic("dev", "status"), lambda s: not s["online"], "offline status")
    wait_until(lambda: watcher.payloads(f"{PREFIX}/bridge")[-1:] == [b"offline"],
               what="the bridge offline")


def test_bridge_without_a_broker_keeps_trying_and_stops(server, device, bridges) -> None:
    bridge = bridges("--broker", f"mqtt://127.0.0.1:{free_port()}", "--prefix", PREFIX,
                     f"{device.path}=dev")  # attaches to the port all the same
    time.sleep(2)  # in its back-off between tries
    bridge.stop()  # within LONG
    assert bridge.process.returncode == 0


def test_broker_restart_loses_no_line_at_qos_1(server, sims, tmp_path, broker, bridges,
                                               subscribers) -> None:
    lines = 3000
    text = tmp_path / "lines.txt"
    text.write_text("".join(f"line {n:05d}\n" for n in range(lines)))
    sim = sims("--lines", str(text), "--rate", "500", "--delay", "3")
    # A persistent session: the broker keeps the subscription and what comes for it while the
    # subscriber is away, also across its own restart.
    reader = subscribers(broker, [topic("dev", "rx")], qos=1, client_id="reader",
                         persistent=True)
    status = subscribers(broker, [topic("dev", "status")])
    bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, "--qos-rx", "1",
                     f"{sim.path}=dev,lines")
    wait_until(lambda: len(reader.payloads(topic("dev", "rx"))) >= 500, what="the first lines")
    broker.stop()
    bridge.wait_line("Lost dev's connection")
    time.sleep(1.5)  # lines keep coming meanwhile
    broker.start()
    wait_until(lambda: len(set(reader.payloads(topic("dev", "rx")))) >= lines, seconds=60,
               what="every line after the restart")
    received = reader.payloads(topic("dev", "rx"))
    # At least once: a line whose acknowledgement was lost comes twice, in its place.
    first_seen = list(dict.fromkeys(received))
    assert first_seen == [f"line {n:05d}".encode() for n in range(lines)]
    shown = status.wait_json(topic("dev", "status"),
                             lambda s: s.get("published", 0) >= lines, "the counters")
    assert shown["dropped"] == 0


def test_bound_drops_and_counts_the_rest(server, sims, broker, bridges, subscribers) -> None:
    # With the broker away, at most --buffer frames wait; the others are dropped and counted.
    sim = sims("--rate", "1000", "--length", "6", "--delay", "3")
    status = subscribers(broker, [topic("dev", "status")])
    bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, "--qos-rx", "1",
                     "--buffer", "200", f"{sim.path}=dev")
    status.wait_json(topic("dev", "status"), lambda s: s["online"], "the port online")
    broker.stop()
    bridge.wait_line("Lost dev's connection")
    time.sleep(4)  # about 1000 frames of which 200 are kept at most
    broker.start()
    shown = status.wait_json(topic("dev", "status"), lambda s: s.get("dropped", 0) > 0,
                             "dropped frames counted")
    assert shown["buffer"] == 200 and shown["pending"] <= 200


def test_stalled_broker_holds_up_no_other_client(server, sims, broker, bridges,
                                                 subscribers) -> None:
    sim = sims("--rate", "500", "--length", "6")
    status = subscribers(broker, [topic("dev", "status")])
    bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, f"{sim.path}=dev")
    status.wait_json(topic("dev", "status"), lambda s: s["online"], "the port online")
    broker.process.send_signal(signal.SIGSTOP)  # connected, but reads and answers nothing
    try:
        with quorvel.Client() as client, client.connect(sim.path, 9600) as port:
            start = time.monotonic()
            frames = [port.read(timeout=LONG) for _ in range(1000)]
            assert all(frames) and time.monotonic() - start < LONG
            numbers = [int.from_bytes(bytes(f)[2:], "big") for f in frames]
            assert numbers == list(range(numbers[0], numbers[0] + 1000))
        assert bridge.process.poll() is None
    finally:
        broker.process.send_signal(signal.SIGCONT)
    shown = status.wait_json(topic("dev", "status"), lambda s: s.get("published", 0) > 1000,
                             "the bridge going on")
    assert shown["queue_dropped"] == 0


def test_a_silent_port_is_shown_attached_at_once(server, device, broker, bridges,
                                                 subscribers) -> None:
    # The device sends nothing: the bridge announces the port (the fixture waits for
    # "Bridging") and shows it online all the same, without waiting for a first frame.
    status = subscribers(broker, [topic("dev", "status")])
    bridges("--broker", broker.url(), "--prefix", PREFIX, f"{device.path}=dev@115200")
    shown = status.wait_json(topic("dev", "status"), lambda s: s["online"], "the port online")
    assert shown["state"] == "attached" and shown["rate"] == 115200
    assert shown.get("received", 0) == 0


def test_a_new_rate_is_shown_while_no_frame_comes(server, device, broker, bridges,
                                                  subscribers) -> None:
    # Another client's connect at another rate changes the port's rate: the status shows it
    # although the bridge's read sleeps with no frame to wake it.
    watcher = subscribers(broker, [topic("dev", "status"), topic("dev", "rx")])
    bridges("--broker", broker.url(), "--prefix", PREFIX, f"{device.path}=dev@115200")
    watcher.wait_json(topic("dev", "status"), lambda s: s["online"] and s["rate"] == 115200,
                      "the port online at 115200")
    with quorvel.Client() as client, client.connect(device.path, 9600):
        shown = watcher.wait_json(topic("dev", "status"), lambda s: s["rate"] == 9600,
                                  "the new rate")
        assert shown["online"] is True
    # The bridge reads on after the change.
    device.send(bytes([3, 0x0D, 7]))
    wait_until(lambda: watcher.payloads(topic("dev", "rx")) == [bytes([3, 0x0D, 7])],
               what="a frame after the change")


def test_device_gone_and_back(server, broker, bridges, subscribers) -> None:
    # A pseudo-terminal under a link, unplugged (closed, the link removed) and plugged in again
    # as a new terminal under the same link.
    folder = Path(tempfile.mkdtemp(prefix="qv-mqtt-"))
    link = folder / "device"
    device = Pty()
    link.symlink_to(device.path)
    watcher = subscribers(broker, [topic("dev", "status"), topic("dev", "rx")])
    bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, f"{link}=dev,lines")
    try:
        bridge.wait_line("Connected dev")
        device.send(b"before\n")
        wait_until(lambda: watcher.payloads(topic("dev", "rx")) == [b"before"], what="a line")
        link.unlink()
        device.close()
        shown = watcher.wait_json(topic("dev", "status"), lambda s: s["state"] == "device gone",
                                  "the device gone")
        assert shown["online"] is False
        publish(broker, "dev", b"lost")  # cannot be written: counted
        watcher.wait_json(topic("dev", "status"), lambda s: s["failed_tx"] == 1, "a failed write")
        device = Pty()
        link.symlink_to(device.path)
        watcher.wait_json(topic("dev", "status"), lambda s: s["online"], "the device back")
        device.send(b"after\n")
        wait_until(lambda: watcher.payloads(topic("dev", "rx")) == [b"before", b"after"],
                   what="a line after the return")
        publish(broker, "dev", b"again")
        assert device.receive(5) == b"again"
        assert bridge.count("Bridging") == 1 and bridge.count("the device is back") == 1
    finally:
        if link.is_symlink():
            link.unlink()
        try:
            device.close()
        except OSError:
            pass  # closed already
        folder.rmdir()


def test_server_restart_is_attached_again(sims, broker, bridges, subscribers) -> None:
    first = Server()
    try:
        sim = sims("--rate", "50", "--length", "6")
        reader = subscribers(broker, [topic("dev", "rx")])
        bridge = bridges("--broker", broker.url(), "--prefix", PREFIX, f"{sim.path}=dev")
        wait_until(lambda: len(reader.payloads(topic("dev", "rx"))) > 10, what="frames")
    finally:
        first.kill()
    bridge.wait_line("no server runs")
    second = Server()
    try:
        bridge.wait_line("Bridging", count=2)
        before = len(reader.payloads(topic("dev", "rx")))
        wait_until(lambda: len(reader.payloads(topic("dev", "rx"))) > before + 10,
                   what="frames from the new server")
    finally:
        second.quit()


# ---- security ---------------------------------------------------------------------------------

def test_password_protected_broker(server, device, tmp_path, bridges, subscribers) -> None:
    passwords = tmp_path / "passwords"
    subprocess.run(["mosquitto_passwd", "-b", "-c", str(passwords), "bridge", "s3cret-word"],
                   check=True)
    secured = Broker(tmp_path, bridge_listener=f"allow_anonymous false\n"
                                               f"password_file {passwords}\n")
    try:
        reader = subscribers(secured, [topic("dev", "rx")])
        secret = tmp_path / "secret"
        secret.write_text("s3cret-word\n")
        secret.chmod(0o600)
        bridge = bridges("--broker", secured.url(), "--prefix", PREFIX, "--username", "bridge",
                         "--password-file", str(secret), f"{device.path}=dev,lines")
        bridge.wait_line("Connected dev")
        device.send(b"through\n")
        wait_until(lambda: reader.payloads(topic("dev", "rx")) == [b"through"], what="the line")

        wrong = bridges("--broker", secured.url(), "--prefix", PREFIX + "2", "--client-id",
                        "wrong", "--username", "bridge", f"{device.path}=dev2,lines",
                        env={"QUORVEL_MQTT_PASSWORD": "not-it"}, wait_for="")
        wrong.wait_line("refused")
        for run in (bridge, wrong):
            text = "\n".join(run.output.snapshot())
            assert "s3cret-word" not in text and "not-it" not in text
        assert any("not authorised" in line or "password" in line
                   for line in wrong.output.snapshot())
    finally:
        secured.stop()


def make_certificates(folder: Path) -> Dict[str, Path]:
    def run(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    for name, extension in (("server", "subjectAltName=IP:127.0.0.1"),
                            ("client", "extendedKeyUsage=clientAuth")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr")
        (folder / f"{name}.ext").write_text(extension + "\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt")
    return {name: folder / name for name in
            ("ca.crt", "server.crt", "server.key", "client.crt", "client.key")}


def test_tls_broker_with_client_certificate(server, device, tmp_path, bridges,
                                            subscribers) -> None:
    files = make_certificates(tmp_path)
    secured = Broker(tmp_path, bridge_listener=(
        f"allow_anonymous true\ncafile {files['ca.crt']}\ncertfile {files['server.crt']}\n"
        f"keyfile {files['server.key']}\nrequire_certificate true\n"))
    try:
        reader = subscribers(secured, [topic("dev", "rx")])
        bridge = bridges("--broker", secured.url(tls=True), "--prefix", PREFIX,
                         "--cafile", str(files["ca.crt"]), "--cert", str(files["client.crt"]),
                         "--key", str(files["client.key"]), f"{device.path}=dev,lines")
        bridge.wait_line("Connected dev")  # at QoS 0 a line before it would not be published
        device.send(b"secret line\n")
        wait_until(lambda: reader.payloads(topic("dev", "rx")) == [b"secret line"],
                   what="the line through TLS")
        # Without the client certificate the broker lets nobody in.
        refused = bridges("--broker", secured.url(tls=True), "--prefix", PREFIX + "2",
                          "--client-id", "nocert", "--cafile", str(files["ca.crt"]),
                          f"{device.path}=dev2,lines", wait_for="")
        time.sleep(2)
        assert refused.count("Connected") == 0
    finally:
        secured.stop()


# ---- command line and configuration file ------------------------------------------------------

@pytest.mark.parametrize("args,status,says", [
    (["/dev/ttyS9"], 2, "no broker given"),
    (["--broker", "tcp://host:1883", "/dev/ttyS9"], 2, "mqtt://HOST:PORT"),
    (["--broker", "mqtt://host:0", "/dev/ttyS9"], 2, "1 to 65535"),
    (["--broker", "mqtt://host", "--password", "x", "/dev/ttyS9"], 2, "never given"),
    (["--broker", "mqtt://host", "--qos-rx", "3", "/dev/ttyS9"], 2, "0, 1 or 2"),
    (["--broker", "mqtt://host", "/dev/ttyS9@1234"], 2, "not a rate"),
    (["--broker", "mqtt://host", "/dev/ttyS9,words"], 2, "framing mode"),
    (["--broker", "mqtt://host", "/dev/ttyS9=a/b"], 2, "cannot hold"),
    (["--broker", "mqtt://host", "/dev/ttyS9=bridge"], 2, "bridge's own topic"),
    (["--broker", "mqtt://host", "/dev/ttyS9", "/dev/other/ttyS9"], 2, "two ports are named"),
    (["--broker", "mqtt://host", "--cafile", "ca.crt", "/dev/ttyS9"], 2, "mqtts://"),
    (["--broker", "mqtts://host", "--cert", "c.crt", "/dev/ttyS9"], 2, "needs its key"),
    (["--broker", "mqtt://host", "--password-file", "f", "/dev/ttyS9"], 2, "--username"),
    (["--broker", "mqtt://host"], 2, "no PORT"),
    (["--services", "--broker", "mqtt://host"], 2, "from the configuration file"),
    (["--help"], 0, "PREFIX/NAME"),
    (["--version"], 0, "quorvel-mqtt 1."),
])
def test_command_line(args, status, says) -> None:
    done = subprocess.run([str(BRIDGE), *args], capture_output=True, text=True, timeout=LONG,
                          env={**os.environ, "XDG_CONFIG_HOME": "/nonexistent"})
    assert done.returncode == status, done.stderr
    assert says in done.stdout + done.stderr


@pytest.mark.parametrize("args,says", [
    (["--broker", "mqtt://127.0.0.1:1", "--username", "u", "--password-file", "none"],
     "cannot read the password file"),
    (["--broker", "mqtts://127.0.0.1:1", "--cafile", "none"], "cannot use the TLS files"),
])
def test_missing_files_start_nothing(tmp_path, args, says) -> None:
    done = subprocess.run([str(BRIDGE), *args, "/dev/ttyS9"], capture_output=True, text=True,
                          timeout=LONG, cwd=tmp_path)
    assert done.returncode == 1 and says in done.stderr, done.stderr


def services(tmp_path: Path, text: str, *args: str) -> subprocess.CompletedProcess:
    config = tmp_path / "quorvel.toml"
    config.write_text(text)
    return subprocess.run([str(BRIDGE), "--services", "--config", str(config), *args],
                          capture_output=True, text=True, timeout=LONG)


def test_services_with_nothing_declared_or_a_bad_file(tmp_path) -> None:
    nothing = services(tmp_path, "[port.gps]\ndevice = \"/dev/ttyS9\"\n")
    assert nothing.returncode == 0 and len(nothing.stdout.splitlines()) == 1
    assert "nothing to bridge" in nothing.stdout
    bad = services(tmp_path, "[mqtt]\nbroker = \"mqtt://127.0.0.1:1\"\nqos_rx = 7\n")
    assert bad.returncode == 2 and "quorvel.toml:3:" in bad.stderr, bad.stderr
    bad_broker = services(tmp_path, "[mqtt]\nbroker = \"tcp://x\"\n[[mqtt.port]]\nport = \"a\"\n")
    assert bad_broker.returncode == 2 and "quorvel.toml:2:" in bad_broker.stderr


def test_services_reload(server, tmp_path, sims, broker, subscribers) -> None:
    first, second, third = (sims("--rate", "20", "--length", "6") for _ in range(3))
    config = tmp_path / "quorvel.toml"
    head = f"[mqtt]\nbroker = \"{broker.url()}\"\nprefix = \"{PREFIX}\"\n"
    one = f"[[mqtt.port]]\nport = \"{first.path}\"\nname = \"one\"\n"
    # Without a name, a device's topic is the last part of its path.
    three = f"[[mqtt.port]]\nport = \"{third.path}\"\n"
    two = f"[[mqtt.port]]\nport = \"{second.path}\"\nname = \"two\"\n"
    config.write_text(head + one)
    reader = subscribers(broker, [f"{PREFIX}/+/rx"])
    bridge = Bridge("--services", "--config", str(config))
    try:
        wait_until(lambda: reader.payloads(topic("one", "rx")), what="frames of one")
        config.write_text(head + one + two)
        bridge.process.send_signal(signal.SIGUSR1)
        wait_until(lambda: reader.payloads(topic("two", "rx")), what="frames of two")
        assert bridge.count("Connected one") == 1  # untouched
        config.write_text(head + one + "[[mqtt.port\n")  # bad: reported, the set kept
        bridge.process.send_signal(signal.SIGUSR1)
        wait_until(lambda: "goes on as it was" in "\n".join(bridge.output.snapshot()),
                   what="the refusal of the bad file")
        config.write_text(head + two + three)
        bridge.process.send_signal(signal.SIGUSR1)
        bridge.wait_line(f"No longer bridging {first.path}")
        name = Path(third.path).name
        wait_until(lambda: reader.payloads(topic(name, "rx")), what=f"frames of {name}")
        assert bridge.count("Connected two") == 1
    finally:
        bridge.stop()
