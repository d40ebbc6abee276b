"""A stand-in MySQL server that switches to TLS 1.3 (Python's ssl, so
OpenSSL) and then sends as many session tickets as it is told, as a server
may:

    python3 tls_ticket_server.py CERT KEY TICKETS

It prints its port and serves connections one after another, until 180
seconds have passed: the greeting (with the offer of TLS), the switch, the
handshake and its tickets, then an OK for the login and for every command
up to COM_QUIT or the end."""
import os
import socket
import ssl
import sys
import threading

from stand_in import greeting, packet, read_packet

OK = b"\x00\x00\x00\x02\x00\x00\x00"


def serve(c, context):
    try:
        c.settimeout(60)
        c.sendall(greeting(tls=True))
        read_packet(c)  # the switch to TLS
        t = context.wrap_socket(c, server_side=True)
        sequence, _ = read_packet(t)  # the login
        t.sendall(packet(sequence + 1, OK))
        while True:
            sequence, body = read_packet(t)
            if body[:1] == b"\x01":
                break
            t.sendall(packet(sequence + 1, OK))
    except (OSError, EOFError):
        pass
    finally:
        c.close()


def main():
    cert, key, tickets = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert, key)
    context.num_tickets = tickets
    threading.Timer(180, lambda: os._exit(0)).start()
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(16)
    print(lst.getsockname()[1], flush=True)
    while True:
        c, _ = lst.accept()
        serve(c, context)


if __name__ == "__main__":
    main()
