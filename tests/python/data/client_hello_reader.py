"""A stand-in MySQL server for one connection: it greets offering TLS,
takes the client's request to switch and reads the ClientHello that
follows. Prints its port on the first line, then the record's version, the
hello's own version and those its supported_versions extension lists (hex,
read here with nothing of the module's)."""
import socket
import struct

from socks5_greeting_proxy import read_exact

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
c, _ = listener.accept()
caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x800 | 0x2000 | 0x8000 | 1 << 17 | 1 << 19 | 1 << 21
body = (b"\x0a5.5.5-10.11.6-MariaDB\x00" + struct.pack("<I", 7) + b"12345678\x00"
        + struct.pack("<HBHH", caps & 0xFFFF, 45, 2, caps >> 16) + b"\x15" + bytes(10)
        + b"abcdefghijkl\x00mysql_native_password\x00")
c.sendall(len(body).to_bytes(3, "little") + b"\x00" + body)
head = read_exact(c, 4)
request = read_exact(c, int.from_bytes(head[:3], "little"))
assert struct.unpack_from("<I", request)[0] & 0x800, "no switch to TLS asked"
record = read_exact(c, 5)
assert record[0] == 22, record
hello = read_exact(c, int.from_bytes(record[3:5], "big"))
assert hello[0] == 1, "not a ClientHello"
at = 4
legacy = hello[at:at + 2]
at += 2 + 32
at += 1 + hello[at]
at += 2 + int.from_bytes(hello[at:at + 2], "big")
at += 1 + hello[at]
end = at + 2 + int.from_bytes(hello[at:at + 2], "big")
at += 2
offered = []
while at < end:
    kind, size = struct.unpack_from(">HH", hello, at)
    data = hello[at + 4:at + 4 + size]
    if kind == 43:
        offered = [data[i:i + 2].hex() for i in range(1, 1 + data[0], 2)]
    at += 4 + size
print(record[1:3].hex(), legacy.hex(), " ".join(offered), flush=True)
c.close()
