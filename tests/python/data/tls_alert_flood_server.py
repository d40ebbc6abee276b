"""A stand-in MySQL server that offers TLS and, once the client's hello has
come, answers with nothing but TLS warning alerts (user_canceled), one every
few milliseconds, until the client goes or 20 seconds have passed. Serves one
connection, prints its port first, and then reports on stdout how many
alerts it sent and whether the client closed."""
import socket
import time

from stand_in import greeting, read_exact, read_packet

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(20)
print(listener.getsockname()[1], flush=True)
alert = bytes([21, 3, 3, 0, 2, 1, 90])
sent = 0
closed = False
try:
    c, _ = listener.accept()
    c.settimeout(5)
    c.sendall(greeting(tls=True))
    read_packet(c)  # the switch to TLS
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
