"""One client of a port whose device goes away and comes back (test_device_life.py):

    life_client.py KIND PORT

KIND "c": the C library's quorvel_read, asleep with a time-out of an hour; "port": quorvel.Port
read(); "pyserial": a quorvel:// port. Prints "ready" once connected, then a line per event:
"data HEX" (bytes received), "gone TEXT" (the read said the device has gone: the client waits
0.2 s and reads on with the same connection), "error TEXT" (anything else: it stops).
"""

import ctypes
import sys
import time

import serial

import quorvel
from quorvel import _library

DEVICE_GONE = 11


def say(line: str) -> None:
    print(line, flush=True)


def c_reader(port: str) -> None:
    lib = _library.library()
    client = ctypes.c_void_p()
    handle = ctypes.c_int32()
    assert lib.quorvel_open(ctypes.byref(client)) == 0
    assert lib.quorvel_connect(client, port.encode(), 9600, ctypes.byref(handle)) == 0
    say("ready")
    frame = ctypes.create_string_buffer(256)
    length, received = ctypes.c_size_t(), ctypes.c_int()
    while True:
        code = lib.quorvel_read(client, handle, 3600.0, frame, 256, ctypes.byref(length),
                                ctypes.byref(received))
        if code == DEVICE_GONE:
            say("gone " + lib.quorvel_error_text(code).decode())
            time.sleep(0.2)
        elif code:
            return say("error " + lib.quorvel_error_text(code).decode())
        elif received.value:
            say("data " + frame.raw[: length.value].hex())


def port_reader(port: str) -> None:
    with quorvel.Client() as client, client.connect(port, 9600) as connected:
        say("ready")
        while True:
            try:
                frame = connected.read(timeout=3600)
            except quorvel.DeviceGone as gone:
                say(f"gone {gone}")
                time.sleep(0.2)
                continue
            if frame is not None:
                say("data " + frame.hex())


def pyserial_reader(port: str) -> None:
    connected = serial.serial_for_url("quorvel://" + port, baudrate=9600, timeout=3600,
                                      inter_byte_timeout=0.1)
    say("ready")
    while True:
        try:
            data = connected.read(256)
        except serial.SerialException as gone:
            if not str(gone).startswith("device gone"):
                raise
            say(f"gone {gone}")
            time.sleep(0.2)
            continue
        say("data " + data.hex())


def main() -> None:
    kind, port = sys.argv[1], sys.argv[2]
    try:
        {"c": c_reader, "port": port_reader, "pyserial": pyserial_reader}[kind](port)
    except Exception as error:  # shown by the test
        say(f"error {type(error).__name__}: {error}")


main()
