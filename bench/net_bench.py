"""quorvel-net against ser2net (Debian's, /usr/sbin/ser2net, accepter telnet(rfc2217)) in the
same run, both on the same pseudo-terminal as the device, TCP clients on 127.0.0.1 (Linux).
ser2net runs twice: with chardelay off (it sends what it has read at once: its lowest latency)
and with its default chardelay (it waits a little for more: its lowest CPU per frame).

1. Latency device -> network client, one 3-byte frame at a time: median and p99; target: no
   worse than ser2net.
2. 8 idle connections: CPU of gateway + server in 10 s (nothing arrives, nobody sends); target:
   no more than ser2net's.
3. 8 connections, 3-byte always-delivered frames at the pace of a 256000 bit/s line: every frame
   to every connection; CPU of gateway + server per 1,000 delivered frames; target: no more
   than ser2net's.
4. 4 connections at that pace, one of which never reads: the longest gap between arrivals at
   the others; target: at most 10 ms.

CPU is the processes' own CPU clock (every thread's run time, in nanoseconds), read before and
after each part.

Prints markdown tables like the other benchmarks. The server's name is fixed: run it on its own
(scripts/bench.sh runs it last) or in a /dev/shm of its own.

    python3 bench/net_bench.py --bin build-bench/bin [--quick]
"""

from __future__ import annotations

import argparse
import os
import pty
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import tty
from pathlib import Path
from typing import Callable, Dict, List, Tuple

ROOT = Path(__file__).resolve().parents[1]
SER2NET = "/usr/sbin/ser2net"
FRAMES_PER_SECOND = 256000 / 10 / 3  # 8,533 frames/s
IDLE_SECONDS = 10.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid: int) -> float:
    """The CPU time of process `pid` so far, all its threads (those ended too): its CPU clock
    (clock_getcpuclockid's id: CPUCLOCK_SCHED of the process), exact where /proc's are in
    clock ticks."""
    return time.clock_gettime(((~pid) << 3) | 2)


def wait_for_line(process: subprocess.Popen, text: str) -> None:
    for line in process.stdout:
        if text in line:
            return
    sys.exit(f"net_bench: {process.args[0]} ended before {text!r}")


class Ours:
    name = "quorvel-net + server"

    def __init__(self, bin_dir: Path, device: str, port: int) -> None:
        self.server = subprocess.Popen([str(bin_dir / "quorvel-server")], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        wait_for_line(self.server, "Server is running")
        # 8 connections, as ser2net's max-connections: every handle of the server.
        self.gateway = subprocess.Popen([str(bin_dir / "quorvel-net"), "--all-handles",
                                         f"{device}={port}@115200"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.STDOUT, text=True)
        time.sleep(0.5)
        self.pids = [self.server.pid, self.gateway.pid]

    def stop(self) -> None:
        for process in (self.gateway, self.server):
            process.stdin.write("q")
            process.stdin.flush()
            process.wait(30)


class Ser2net:
    name = "ser2net"

    def __init__(self, device: str, port: int, folder: str, chardelay: bool) -> None:
        config = Path(folder) / "ser2net.yaml"
        delay = "" if chardelay else "\n    chardelay: false"
        config.write_text(f"""connection: &bench
  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}
  connector: serialdev,{device},115200n81,local
  options:
    max-connections: 8{delay}
""")
        self.process = subprocess.Popen([SER2NET, "-n", "-u", "-c", str(config),
                                         "-P", str(Path(folder) / "pid")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        time.sleep(0.5)
        self.pids = [self.process.pid]

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(30)


class Client:
    """A raw TCP client that answers the offer of the COM port option (the gateway closes a
    peer that never negotiates), ignores the rest of the negotiation (none of the data here holds
    a 0xFF byte) and counts the frame bytes it receives."""

    def __init__(self, port: int, reads: bool = True) -> None:
        self.socket = socket.socket()
        if not reads:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.socket.connect(("127.0.0.1", port))
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.socket.sendall(bytes([255, 251, 44]))  # IAC WILL COM-PORT
        self.data = 0
        self.gap = 0.0
        self.last = 0.0

    def settle(self) -> None:
        """Takes the opening negotiation and whatever came before the measurement."""
        self.socket.setblocking(False)
        time.sleep(0.3)
        try:
            while self.socket.recv(65536):
                pass
        except BlockingIOError:
            pass
        self.socket.setblocking(True)


def latency(device: int, port: int, count: int) -> List[float]:
    client = Client(port)
    client.settle()
    results = []
    for i in range(count):
        frame = bytes([3, 0x0D, i % 200])
        start = time.perf_counter()
        os.write(device, frame)
        got = b""
        while len(got) < 3:
            got += client.socket.recv(3 - len(got))
        results.append(time.perf_counter() - start)
        time.sleep(0.002)
    client.socket.close()
    return results


def stream(device: int, clients: List[Client], seconds: float,
           between: Callable[[], None] = lambda: None) -> int:
    """Feeds 3-byte frames at line pace in 1 ms steps for `seconds`, reading the clients that
    read; returns the frames fed. Frames the terminal does not take are not fed (counted)."""
    selector = selectors.DefaultSelector()
    for client in clients:
        client.socket.setblocking(False)
        selector.register(client.socket, selectors.EVENT_READ, client)
    os.set_blocking(device, False)
    fed = 0
    start = time.perf_counter()
    while True:
        now = time.perf_counter()
        if now - start >= seconds:
            break
        due = int((now - start) * FRAMES_PER_SECOND)
        if due > fed:
            chunk = b"".join(bytes([3, 0x0D, (fed + i) % 200]) for i in range(due - fed))
            try:
                fed += os.write(device, chunk) // 3
            except BlockingIOError:
                pass
        for key, _ in selector.select(0.0005):
            client = key.data
            try:
                got = len(client.socket.recv(65536))
            except BlockingIOError:
                continue
            at = time.perf_counter()
            if client.last and at - start > 1.0:  # after the first second
                client.gap = max(client.gap, at - client.last)
            client.last = at
            client.data += got
    # What is still on its way.
    end = time.perf_counter() + 2.0
    while time.perf_counter() < end:
        for key, _ in selector.select(0.1):
            try:
                key.data.data += len(key.data.socket.recv(65536))
            except BlockingIOError:
                pass
    os.set_blocking(device, True)
    return fed


def run(peer, device: int, port: int, quick: bool) -> Dict[str, float]:
    result: Dict[str, float] = {}
    samples = latency(device, port, 200 if quick else 2000)
    result["median"] = statistics.median(samples)
    result["p99"] = sorted(samples)[int(len(samples) * 0.99) - 1]
    seconds = 2.0 if quick else 5.0

    clients = [Client(port) for _ in range(8)]
    for client in clients:
        client.settle()
    idle = IDLE_SECONDS / 2 if quick else IDLE_SECONDS
    time.sleep(1.0)
    cpu = sum(cpu_seconds(pid) for pid in peer.pids)
    time.sleep(idle)
    result["idle"] = (sum(cpu_seconds(pid) for pid in peer.pids) - cpu) * IDLE_SECONDS / idle

    cpu = sum(cpu_seconds(pid) for pid in peer.pids)
    fed = stream(device, clients, seconds)
    cpu = sum(cpu_seconds(pid) for pid in peer.pids) - cpu
    delivered = sum(client.data for client in clients) // 3
    result["fed"] = fed
    result["all"] = min(client.data for client in clients) // 3
    result["cpu per 1000"] = cpu / max(delivered, 1) * 1000
    for client in clients:
        client.socket.close()

    clients = [Client(port, reads=False)] + [Client(port) for _ in range(3)]
    for client in clients:
        client.settle()
    stream(device, clients[1:], seconds + 1.0)
    result["gap"] = max(client.gap for client in clients[1:])
    for client in clients:
        client.socket.close()
    return result


def table(rows: List[Tuple[str, ...]]) -> None:
    print("| Measured | Ours | Floor or peer (same run) | Ratio | Target | Verdict |")
    print("|---|---:|---:|---:|---:|---:|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()


def row(what: str, ours: float, theirs: float, peer: str, unit: Callable[[float], str],
        limit: float) -> Tuple[str, ...]:
    ratio = ours / theirs if theirs else float("inf")
    verdict = "met" if ratio <= limit else "**missed**"
    return (what, unit(ours), f"{peer}: {unit(theirs)}", f"{ratio:.2f}×", f"≤ {limit:.2f}×",
            verdict)


PEERS = (("ser2net", "ser2net (chardelay off)", False),
         ("ser2net-default", "ser2net (default chardelay)", True))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", type=Path, default=ROOT / "build-bench" / "bin")
    parser.add_argument("--quick", action="store_true", help="a short run")
    arguments = parser.parse_args()
    if not os.access(SER2NET, os.X_OK):
        sys.exit(f"net_bench: {SER2NET} not found (Debian package ser2net)")

    master, slave = pty.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    path = os.ttyname(slave)
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        makers = [(key, lambda port, delay=delay: Ser2net(path, port, folder, delay))
                  for key, _, delay in PEERS]
        makers.append(("ours", lambda port: Ours(arguments.bin, path, port)))
        for name, make in makers:
            port = free_port()
            peer = make(port)
            try:
                results[name] = run(peer, master, port, arguments.quick)
            finally:
                peer.stop()
    ours = results["ours"]
    us = lambda seconds: f"{seconds * 1e6:,.0f} µs"
    ms = lambda seconds: f"{seconds * 1e3:.2f} ms"
    rows = []
    for what, key, unit in (
            ("latency device → client, one frame at a time: median", "median", us),
            ("latency device → client: p99", "p99", us),
            (f"8 idle connections: CPU (gateway + server) per {IDLE_SECONDS:.0f} s", "idle", ms),
            ("8 connections: CPU (gateway + server) per 1,000 delivered frames", "cpu per 1000",
             ms)):
        for peer_key, peer_name, _ in PEERS:
            rows.append(row(what, ours[key], results[peer_key][key], peer_name, unit, 1.0))
    theirs = results["ser2net"]
    rows.insert(6, (
        f"8 connections, {FRAMES_PER_SECOND:,.0f} frames/s: frames to the slowest connection",
        f"{ours['all']:,.0f} of {ours['fed']:,.0f}",
        f"ser2net (chardelay off): {theirs['all']:,.0f} of {theirs['fed']:,.0f}", "—", "all",
        "met" if ours["all"] == ours["fed"] else "**missed**"))
    rows.append((
        "4 connections, one never reading: the others' longest gap", ms(ours["gap"]),
        f"ser2net (chardelay off): {ms(theirs['gap'])}", "—", "≤ 10 ms",
        "met" if ours["gap"] <= 0.010 else "**missed**"))
    print("#### Network (RFC 2217), unpinned: quorvel-net against ser2net's telnet(rfc2217) "
          "on one pseudo-terminal, TCP clients on 127.0.0.1")
    print()
    table(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
