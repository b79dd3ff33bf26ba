"""A plain pyserial program: opens the quorvel:// URL given, prints "ready", then reads in pieces
of at most 1024 bytes until it has COUNT bytes or TIMEOUT passes without any, and prints them in hex;
a SerialException is printed as one line "SerialException: TEXT"."""

import sys

import serial

import quorvel  # noqa: F401

url, count = sys.argv[1], int(sys.argv[2])
timeout = None if sys.argv[3] == "none" else float(sys.argv[3])
try:
    port = serial.serial_for_url(url, baudrate=256000, timeout=timeout)
    print("ready", flush=True)
    data = bytearray()
    while len(data) < count:
        got = port.read(min(1024, count - len(data)))
        if not got:
            break
        data += got
    print("data", bytes(data).hex(), flush=True)
    port.close()
except serial.SerialException as error:
    print(f"SerialException: {error}", flush=True)
