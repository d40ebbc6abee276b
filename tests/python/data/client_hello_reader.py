"""A stand-in MySQL server for one connection: it greets offering TLS,
takes the client's request to switch and reads the ClientHello that
follows. Prints its port on the first line, then the record's version, the
hello's own version and those its supported_versions extension lists (hex,
read here with nothing of the module's)."""
import socket
import struct

from stand_in import greeting, read_packet, read_exact

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
c, _ = listener.accept()
c.sendall(greeting(tls=True))
_, request = read_packet(c)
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
