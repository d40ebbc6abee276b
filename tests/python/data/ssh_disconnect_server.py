"""An SSH server (paramiko) that takes any password and opens the tunnel the
client asks for, plays a MySQL server inside it up to the client's login
packet, and then ends the SSH connection with a disconnect message (reason
11, "by application", and a text of its own). Prints its port, serves one
connection, and stops by itself after 30 seconds at the most."""
import socket
import struct
import sys
import threading

import paramiko

from paramiko_mysql import Server, read_exact
from paramiko.common import cMSG_DISCONNECT

REASON_TEXT = "the test server goes away"


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(30)
print(listener.getsockname()[1], flush=True)
threading.Timer(30, lambda: sys.exit(0)).start()
client, _ = listener.accept()
transport = paramiko.Transport(client)
transport.add_server_key(paramiko.RSAKey.generate(2048))
transport.start_server(server=Server())
channel = transport.accept(20)
caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 1 << 19
body = (b"\x0a5.5.5-10.11.6-MariaDB\x00" + struct.pack("<I", 7) + b"12345678\x00"
        + struct.pack("<HBHH", caps & 0xFFFF, 45, 2, caps >> 16) + b"\x15" + bytes(10)
        + b"abcdefghijkl\x00mysql_native_password\x00")
channel.sendall(len(body).to_bytes(3, "little") + b"\x00" + body)
head = read_exact(channel, 4)
read_exact(channel, int.from_bytes(head[:3], "little"))
message = paramiko.Message()
message.add_byte(cMSG_DISCONNECT)
message.add_int(11)
message.add_string(REASON_TEXT)
message.add_string("")
transport._send_message(message)
transport.close()
print("disconnected", flush=True)
