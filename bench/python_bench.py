"""The Python package's benchmarks, against the real server (Linux):

1. ``Port.read(0)`` on an empty queue against the C library's ``quorvel_read`` with time-out 0
   (quorvel-bench-client roundtrip), rounds taking turns; target: at most 2 times as long.
2. A pyserial ``read(1024)`` loop on a ``quorvel://`` URL while quorvel-sim sends 3-byte
   always-delivered frames at the pace of a 256000 bit/s line for 5 s; target: every frame,
   in order.

Prints markdown tables like the native benchmarks. The server's name is fixed: run it on its own
(scripts/bench.sh runs it after the native part) or in a /dev/shm of its own.

    python3 bench/python_bench.py --bin build-bench/bin [--library PATH] [--quick]
"""

from __future__ import annotations

import argparse
import os
import pty
import statistics
import subprocess
import sys
import time
import tty
from pathlib import Path
from typing import Dict, List, Tuple

ROOT = Path(__file__).resolve().parents[1]
LINE_RATE = 256000
FRAME_BYTES = 3
FRAMES_PER_SECOND = LINE_RATE / 10 / FRAME_BYTES  # 10 bits a byte on the line: 8,533 frames/s


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", type=Path, default=ROOT / "build-bench" / "bin",
                        help="folder of quorvel-server, quorvel-sim and quorvel-bench-client")
    parser.add_argument("--library", type=Path,
                        help="the client library (default: the one built beside --bin)")
    parser.add_argument("--quick", action="store_true", help="a short run")
    return parser.parse_args()


def find_library(bin_dir: Path) -> Path:
    for path in sorted(bin_dir.parent.glob("**/libquorvel-client.so*")):
        return path
    sys.exit(f"python_bench: no libquorvel-client.so under {bin_dir.parent}")


class Server:
    def __init__(self, bin_dir: Path) -> None:
        self.process = subprocess.Popen([str(bin_dir / "quorvel-server")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        for line in self.process.stdout:
            if "Server is running" in line:
                break
            if "already exists" in line:
                sys.exit("python_bench: another server runs: run the benchmark on its own")
        else:
            sys.exit("python_bench: the server did not start")

    def stop(self) -> None:
        self.process.stdin.write("q")
        self.process.stdin.close()
        self.process.wait(30)


def c_round_trip(bin_dir: Path, device: str, count: int) -> Dict[str, float]:
    output = subprocess.run([str(bin_dir / "quorvel-bench-client"), "roundtrip", device, "9600",
                             str(count)], capture_output=True, text=True, check=True).stdout
    line = next(l for l in output.splitlines() if l.startswith("result "))
    return {key: float(value) for key, value in (field.split("=") for field in line.split()[1:])}


def python_round_trip(port, count: int) -> Dict[str, float]:
    """The same measure as the C client's: each call's time, warm-up first."""
    read = port.read
    now = time.perf_counter_ns
    for _ in range(min(1000, count // 10)):
        read(0)
    samples = [0] * count
    start = last = now()
    for i in range(count):
        if read(0) is not None:
            raise SystemExit("python_bench: a frame came on the idle port")
        current = now()
        samples[i] = current - last
        last = current
    samples.sort()
    return {"median_ns": float(samples[count // 2]),
            "p99_ns": float(samples[min(count - 1, count * 99 // 100)]),
            "per_s": count / ((last - start) / 1e9)}


def line_rate(bin_dir: Path, seconds: float) -> Dict[str, float]:
    import serial

    frames = int(FRAMES_PER_SECOND * seconds)
    delay = 1.5
    sim = subprocess.Popen([str(bin_dir / "quorvel-sim"), "--rate", f"{FRAMES_PER_SECOND:.3f}",
                            "--type", "0D", "--length", str(FRAME_BYTES), "--count", str(frames),
                            "--delay", str(delay)], stdout=subprocess.PIPE, text=True)
    started = time.monotonic()
    device = sim.stdout.readline().strip()
    port = serial.serial_for_url(f"quorvel://{device}", baudrate=LINE_RATE, timeout=0.1)
    if time.monotonic() - started > delay:
        raise SystemExit("python_bench: connecting took longer than the simulator's delay")
    cpu_start = time.process_time()
    data = bytearray()
    first = last = 0.0
    idle_since = time.monotonic()
    while len(data) < frames * FRAME_BYTES:
        got = port.read(1024)
        now = time.monotonic()
        if got:
            if not data:
                first = now
            data += got
            last = idle_since = now
        elif now - idle_since > 5 + delay:
            break
    cpu = time.process_time() - cpu_start
    port.close()
    sim.terminate()
    sim.wait()
    received = len(data) // FRAME_BYTES
    disorder = sum(1 for i in range(received)
                   if data[3 * i: 3 * i + 2] != b"\x03\x0d" or data[3 * i + 2] != i % 256)
    return {"frames": frames, "received": received, "lost": frames - received,
            "disorder": disorder + len(data) % FRAME_BYTES,
            "rate": received / (last - first) if last > first else 0.0, "cpu": cpu / (last - first)
            if last > first else 0.0}


def table(rows: List[Tuple[str, str, str, str, str, str]]) -> None:
    print("| Measured | Ours | Floor or peer (same run) | Ratio | Target | Verdict |")
    print("|---|---:|---:|---:|---:|---:|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()


def main() -> int:
    args = parse_arguments()
    bin_dir = args.bin.resolve()
    os.environ.setdefault("QUORVEL_CLIENT_LIBRARY", str(args.library or find_library(bin_dir)))
    sys.path.insert(0, str(ROOT / "python"))
    import quorvel

    count = 5000 if args.quick else 20000
    rounds = 3 if args.quick else 5
    server = Server(bin_dir)
    master, slave = pty.openpty()
    tty.setraw(slave)
    device = os.ttyname(slave)
    try:
        c_results, py_results = [], []
        with quorvel.Client() as client, client.connect(device, 9600) as port:
            for _ in range(rounds):
                c_results.append(c_round_trip(bin_dir, device, count))
                py_results.append(python_round_trip(port, count))
        stream = line_rate(bin_dir, 2.0 if args.quick else 5.0)
    finally:
        server.stop()
        os.close(master)
        os.close(slave)

    def median(results: List[Dict[str, float]], key: str) -> float:
        return statistics.median(r[key] for r in results)

    c_median, py_median = median(c_results, "median_ns"), median(py_results, "median_ns")
    ratio = py_median / c_median
    print(f"#### Python, unpinned: Port.read(0) on an empty queue, {count:,} calls in {rounds} "
          "rounds, the two taking turns\n")
    table([
        ("median vs the C library's quorvel_read (time-out 0)", f"{py_median / 1000:.2f} µs",
         f"{c_median / 1000:.2f} µs", f"{ratio:.2f}×", "≤ 2.00×",
         "met" if ratio <= 2.0 else "**missed**"),
        ("p99 vs the C call's p99", f"{median(py_results, 'p99_ns') / 1000:.2f} µs",
         f"{median(c_results, 'p99_ns') / 1000:.2f} µs",
         f"{median(py_results, 'p99_ns') / median(c_results, 'p99_ns'):.2f}×", "—", "—"),
        ("calls/s", f"{median(py_results, 'per_s'):,.0f}/s", f"{median(c_results, 'per_s'):,.0f}/s",
         f"{median(py_results, 'per_s') / median(c_results, 'per_s'):.2f}×", "—", "—"),
    ])
    lossless = stream["lost"] == 0 and stream["disorder"] == 0
    print(f"#### Python, unpinned: a pyserial read(1024) loop (time-out 0.1 s) on quorvel://, "
          f"3-byte always-delivered frames at the pace of a {LINE_RATE} bit/s line "
          f"({FRAMES_PER_SECOND:,.0f} frames/s)\n")
    table([
        ("frames/s read (first frame to last)", f"{stream['rate']:,.0f}/s",
         f"line: {FRAMES_PER_SECOND:,.0f}/s", f"{stream['rate'] / FRAMES_PER_SECOND:.2f}×", "—",
         "—"),
        ("frames received", f"{stream['received']:,}", f"sent: {stream['frames']:,}", "—", "all",
         "met" if stream["received"] == stream["frames"] else "**missed**"),
        ("frames lost or out of order", f"{stream['lost'] + stream['disorder']:,}",
         "none allowed", "—", "0", "met" if lossless else "**missed**"),
        ("reader's CPU, share of one core", f"{100 * stream['cpu']:.1f} %", "—", "—", "—", "—"),
    ])
    # A missed target is a finding, not a failure of the run.
    return 0


if __name__ == "__main__":
    sys.exit(main())
