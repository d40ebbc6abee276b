"""A stand-in MySQL server that offers TLS and answers the switch with
Python's ssl module, serving the certificate chain of folder/chain.pem with
the key folder/key.pem: the certificate and behind it whatever the test put
there (certificates that share its issuer's name, say). Prints its port,
then serves one connection after another until it is killed; a handshake
the client gives up is no error here."""
import os
import socket
import ssl
import sys

from stand_in import greeting, read_packet

folder = sys.argv[1]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "chain.pem"), os.path.join(folder, "key.pem"))
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print(listener.getsockname()[1], flush=True)
while True:
    c, _ = listener.accept()
    try:
        c.sendall(greeting(tls=True))
        read_packet(c)
        with context.wrap_socket(c, server_side=True) as tls:
            tls.recv(1)
    except (OSError, EOFError, ssl.SSLError):
        pass
    finally:
        c.close()
