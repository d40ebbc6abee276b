"""An SSH server (paramiko) that takes any password and opens the tunnel the
client asks for, plays a MySQL server inside it up to the client's login
packet, and then ends the SSH connection with a disconnect message (reason
11, "by application", and a text of its own). Prints its port, serves one
connection, and stops by itself after 30 seconds at the most."""
import socket
import sys
import threading

import paramiko

from paramiko_mysql import Server
from stand_in import greeting, read_packet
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
channel.sendall(greeting())
read_packet(channel)
message = paramiko.Message()
message.add_byte(cMSG_DISCONNECT)
message.add_int(11)
message.add_string(REASON_TEXT)
message.add_string("")
transport._send_message(message)
transport.close()
print("disconnected", flush=True)
