"""An SSH server (paramiko) that takes any password and opens the tunnel the
client asks for with a send window of 2^32 - 1, so the window never holds the
client back. Inside the tunnel it plays a MySQL server: the greeting, an OK
for any login, a statement of one parameter and one column for every
prepare, 1 GiB for @@max_allowed_packet and an OK for every other small
command. When a packet of 1 MiB or more begins, or a parameter's long data
(a statement with a large parameter), it stops reading the socket
altogether, as a server that hangs: the transport's reader is held, the
connection stays open and the client's bytes fill the socket buffers.

Prints its port, then "stalled" and the time (time.monotonic(), which every
process of the machine shares) when it stops reading; serves one connection
and ends by itself after LIFETIME seconds whatever the client does."""
import os
import socket
import sys
import threading
import time

import paramiko

from paramiko_mysql import Server
from stand_in import greeting, packet, read_exact, read_packet

LIFETIME = float(sys.argv[1]) if len(sys.argv) > 1 else 40
STALL_AT = 1 << 20
hold = threading.Event()


def send_packet(channel, seq, payload):
    channel.sendall(packet(seq, payload))


def stop_reading(transport):
    # The transport's thread reads the socket through the packetizer: held
    # there, it reads nothing more (and sends nothing either).
    real = transport.packetizer.read_message

    def held():
        if hold.is_set():
            threading.Event().wait(LIFETIME)
        return real()

    transport.packetizer.read_message = held
    hold.set()


threading.Timer(LIFETIME, lambda: os._exit(0)).start()
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(LIFETIME)
print(listener.getsockname()[1], flush=True)
client, _ = listener.accept()
transport = paramiko.Transport(client, default_window_size=paramiko.common.MAX_WINDOW_SIZE)
transport.add_server_key(paramiko.RSAKey.generate(2048))
transport.start_server(server=Server())
channel = transport.accept(LIFETIME)
if channel is None:
    os._exit(1)
OK = b"\x00\x00\x00\x02\x00\x00\x00"
EOF_PACKET = b"\xfe\x00\x00\x02\x00"
# A parameter's or column's definition (a string) in the answer to a prepare.
DEFINITION = (b"\x03def" + b"\x00" * 3 + b"\x01?" * 2 + b"\x0c" + (45).to_bytes(2, "little") + (255).to_bytes(4, "little")
             + b"\xfd" + b"\x00" * 5)
try:
    channel.sendall(greeting())
    sequence, _ = read_packet(channel)
    send_packet(channel, sequence + 1, OK)
    while True:
        head = read_exact(channel, 4)
        length = int.from_bytes(head[:3], "little")
        if length >= STALL_AT:
            stop_reading(transport)
            print("stalled", time.monotonic(), flush=True)
            break
        payload = read_exact(channel, length)
        if payload[:1] == b"\x01":  # COM_QUIT
            break
        if payload[:1] == b"\x18":  # COM_STMT_SEND_LONG_DATA: the large parameter comes in pieces
            stop_reading(transport)
            print("stalled", time.monotonic(), flush=True)
            break
        if payload[:1] == b"\x16":  # COM_STMT_PREPARE: a statement of one parameter and one column
            send_packet(channel, 1, b"\x00" + (1).to_bytes(4, "little") + b"\x01\x00\x01\x00\x00\x00\x00")
            send_packet(channel, 2, DEFINITION)
            send_packet(channel, 3, EOF_PACKET)
            send_packet(channel, 4, DEFINITION)
            send_packet(channel, 5, EOF_PACKET)
        elif payload.startswith(b"\x03SELECT @@max_allowed_packet"):  # room for the parameter: 1 GiB
            for seq, part in enumerate([b"\x01", DEFINITION, EOF_PACKET, b"\x0a1073741824", EOF_PACKET], 1):
                send_packet(channel, seq, part)
        elif payload[:1] not in (b"\x18", b"\x19"):  # long data and close have no answer
            send_packet(channel, head[3] + 1, OK)
except (EOFError, OSError, paramiko.SSHException):
    pass
threading.Event().wait(LIFETIME)
