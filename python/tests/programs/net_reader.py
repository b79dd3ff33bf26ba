"""Reads an RFC 2217 stream from quorvel-net on a raw socket with a small receive buffer.

    net_reader.py TCPPORT COUNT [raw]

Prints "ready" once connected, then, after COUNT frames (or at the end of the stream),
"frames N ok|bad" where ok means every frame arrived in order: frame i carries i as its first
four payload bytes, most significant first. Telnet commands from the gateway are skipped; it
answers the gateway's offer of the COM port option, as the gateway wants a peer that speaks
Telnet. With "raw" the stream is a raw listener's: the frames' bytes as they are.
"""

import socket
import sys


def main() -> int:
    port, count = int(sys.argv[1]), int(sys.argv[2])
    raw = sys.argv[3:] == ["raw"]
    connection = socket.socket()
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    connection.connect(("127.0.0.1", port))
    if not raw:
        connection.sendall(bytes([255, 251, 44]))  # IAC WILL COM-PORT
    print("ready", flush=True)
    frames, good, stream = 0, True, bytearray()
    state = 0  # 0 data, 1 after IAC, 2 option byte to skip, 3 subnegotiation, 4 IAC in it
    while frames < count:
        chunk = connection.recv(65536)
        if not chunk:
            break
        for byte in chunk:
            if raw:
                stream.append(byte)
            elif state == 0:
                if byte == 255:
                    state = 1
                else:
                    stream.append(byte)
            elif state == 1:
                if byte == 255:
                    stream.append(255)
                state = {250: 3, 251: 2, 252: 2, 253: 2, 254: 2}.get(byte, 0)
            elif state == 2:
                state = 0
            elif state == 3:
                state = 4 if byte == 255 else 3
            else:
                state = 0 if byte == 240 else 3
        while stream and len(stream) >= stream[0]:
            frame = bytes(stream[:stream[0]])
            del stream[:stream[0]]
            good = good and int.from_bytes(frame[2:6], "big") == frames
            frames += 1
    print(f"frames {frames} {'ok' if good else 'bad'}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
