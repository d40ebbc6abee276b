"""A stand-in MySQL server that offers TLS and, once the client's hello has
come, answers with nothing but TLS warning alerts (user_canceled), one every
few milliseconds, until the client goes or 20 seconds have passed. Serves one
connection, prints its port first, and then reports on stdout how many
alerts it sent and whether the client closed."""
import socket
import struct
import sys
import time

from socks5_greeting_proxy import read_exact

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(20)
print(listener.getsockname()[1], flush=True)
caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x800 | 0x2000 | 0x8000 | 1 << 17 | 1 << 19 | 1 << 21
body = (b"\x0a5.5.5-10.11.6-MariaDB\x00" + struct.pack("<I", 7) + b"12345678\x00"
        + struct.pack("<HBHH", caps & 0xFFFF, 45, 2, caps >> 16) + b"\x15" + bytes(10)
        + b"abcdefghijkl\x00mysql_native_password\x00")
alert = bytes([21, 3, 3, 0, 2, 1, 90])
sent = 0
closed = False
try:
    c, _ = listener.accept()
    c.settimeout(5)
    c.sendall(len(body).to_bytes(3, "little") + b"\x00" + body)
    head = read_exact(c, 4)
    read_exact(c, int.from_bytes(head[:3], "little"))  # the switch to TLS
    record = read_exact(c, 5)
    read_exact(c, int.from_bytes(record[3:5], "big"))  # the ClientHello
    end = time.monotonic() + 20
    while time.monotonic() < end:
        c.sendall(alert)
        sent += 1
        time.sleep(0.005)
except (OSError, EOFError):
    closed = True
print(sent, closed, flush=True)
