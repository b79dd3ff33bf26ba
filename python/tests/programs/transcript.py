"""A plain pyserial program: opens the port named on its command line with serial_for_url and
prints, as hex lines, what each of its calls returned. It announces each step by writing one
letter, on which the test sends the frames of that step."""

import sys
import time

import serial

if len(sys.argv) > 2:
    __import__(sys.argv[2])  # "quorvel": the one line a program adds to open quorvel:// URLs

port = serial.serial_for_url(sys.argv[1], baudrate=9600, timeout=5.0)


def show(name, value):
    print(name, value.hex() if isinstance(value, bytes) else value, flush=True)


def settle(count):
    """Waits until in_waiting reaches count (the step's bytes have all arrived)."""
    end = time.monotonic() + 20
    while port.in_waiting < count and time.monotonic() < end:
        time.sleep(0.01)


port.reset_input_buffer()
port.timeout = 0
show("empty", port.read(10))
port.timeout = 5.0
port.write(b"A")                                   # three lines, one frame each
for _ in range(3):
    show("line", port.readline())
port.write(b"B")                                   # frames that reads split
show("split", port.read(5))
show("exact", port.read(10))
port.timeout = 0.5
show("short", port.read(1000))                     # ends at the time-out with the rest
port.timeout = 5.0
port.write(b"C")                                   # in_waiting and read_until
settle(12)
show("waiting", port.in_waiting)
show("until", port.read_until(b"\x21"))
show("all", port.read(port.in_waiting))
port.write(b"D")                                   # reset_input_buffer drops what came
settle(8)
port.reset_input_buffer()
show("after reset", port.in_waiting)
port.timeout = 0
show("nothing", port.read(100))
port.write(b"E")                                   # iteration over lines
port.timeout = 2.0
show("lines", b"|".join(line for _, line in zip(range(2), port)))
port.inter_byte_timeout = 0.3
port.timeout = 2.0
show("inter-byte", port.read(100))
port.close()
print("done", flush=True)
