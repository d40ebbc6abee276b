"""A stand-in MySQL server that offers TLS and answers the switch with
Python's ssl module, serving the certificate chain of folder/chain.pem with
the key folder/key.pem: the certificate and behind it whatever the test put
there (certificates that share its issuer's name, say). Prints its port,
then serves one connection after another until it is killed; a handshake
the client gives up is no error here."""
import os
import socket
import ssl
import struct
import sys

from socks5_greeting_proxy import read_exact

folder = sys.argv[1]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "chain.pem"), os.path.join(folder, "key.pem"))
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print(listener.getsockname()[1], flush=True)
caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x800 | 0x2000 | 0x8000 | 1 << 17 | 1 << 19 | 1 << 21
body = (b"\x0a5.5.5-10.11.6-MariaDB\x00" + struct.pack("<I", 7) + b"12345678\x00"
        + struct.pack("<HBHH", caps & 0xFFFF, 45, 2, caps >> 16) + b"\x15" + bytes(10)
        + b"abcdefghijkl\x00mysql_native_password\x00")
while True:
    c, _ = listener.accept()
    try:
        c.sendall(len(body).to_bytes(3, "little") + b"\x00" + body)
        head = read_exact(c, 4)
        read_exact(c, int.from_bytes(head[:3], "little"))
        with context.wrap_socket(c, server_side=True) as tls:
            tls.recv(1)
    except (OSError, EOFError, ssl.SSLError):
        pass
    finally:
        c.close()
