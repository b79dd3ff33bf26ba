"""The programs of the mqtt section that are not ours (bench/mqtt_section.cpp starts them):

    publisher DEVICE PORT TOPIC   what users write today to put a device on a broker: pyserial
                                  reads the device (length byte, then the rest of the frame)
                                  and paho-mqtt publishes every frame at QoS 0; "ready" once
                                  connected, then until killed
    floor PORT TOPIC COUNT        the floor of both: COUNT stamped frames published by paho-mqtt
                                  itself, 2 ms apart, with no device and no reading before it
    latency PORT TOPIC COUNT      a paho-mqtt subscriber that takes each stamped frame's delay
                                  (bench/latency.h) as it arrives; "ready" once subscribed, then
                                  "result median_ns=... p99_ns=... count=... expected=..." after
                                  COUNT frames or 10 s without one
"""

from __future__ import annotations

import sys
import threading
import time

import paho.mqtt.client as mqtt

SPAN = 1 << 48


def stamp_delay(frame: bytes, now: int) -> int:
    low = int.from_bytes(frame[2:8], "little")
    stamp = (now & ~(SPAN - 1)) | low
    if stamp > now:
        stamp -= SPAN
    return now - stamp


def publisher(device: str, port: int, topic: str) -> None:
    import serial

    client = mqtt.Client()
    client.connect("127.0.0.1", port)
    client.loop_start()
    line = serial.Serial(device, 115200, timeout=None)
    print("ready", flush=True)
    while True:
        head = line.read(1)
        frame = head + line.read(head[0] - 1)
        client.publish(topic, frame)


def floor(port: int, topic: str, count: int) -> None:
    client = mqtt.Client()
    client.connect("127.0.0.1", port)
    client.loop_start()
    for _ in range(count):
        low = time.monotonic_ns() & (SPAN - 1)
        client.publish(topic, bytes([8, 0x0D]) + low.to_bytes(6, "little"))
        time.sleep(0.002)
    time.sleep(0.5)
    client.loop_stop()
    print("result done=1", flush=True)


def latency(port: int, topic: str, count: int) -> None:
    delays = []
    last = [time.monotonic()]
    done = threading.Event()
    subscribed = threading.Event()

    def received(client, userdata, message) -> None:
        delays.append(stamp_delay(message.payload, time.monotonic_ns()))
        last[0] = time.monotonic()
        if len(delays) >= count:
            done.set()

    client = mqtt.Client()
    client.on_message = received
    client.on_subscribe = lambda c, u, m, q: subscribed.set()
    client.connect("127.0.0.1", port)
    client.subscribe(topic)
    client.loop_start()
    subscribed.wait(10)
    print("ready", flush=True)
    while not done.wait(0.5):
        if delays and time.monotonic() - last[0] > 10:
            break
    client.loop_stop()
    delays.sort()
    at = lambda q: delays[int(q * (len(delays) - 1))] if delays else 0
    print(f"result median_ns={at(0.5)} p99_ns={at(0.99)} count={len(delays)} expected={count}",
          flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "publisher":
        publisher(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif mode == "floor":
        floor(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == "latency":
        latency(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(f"unknown mode {mode}")
