"""A TCP relay: forwards both ways between its listener and host:port (the
arguments) until it gets SIGUSR1; then it reads nothing more and keeps every
connection open, as a server, proxy or SSH server that stopped answering and
stopped reading. Prints its port first; ends by itself after a minute."""
import signal
import socket
import sys
import threading
import time

frozen = threading.Event()
signal.signal(signal.SIGUSR1, lambda *a: frozen.set())
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)


def pump(a, b):
    try:
        while not frozen.is_set():
            data = a.recv(65536)
            if not data or frozen.is_set():
                break
            b.sendall(data)
    except OSError:
        pass
    frozen.wait()


def accept():
    while True:
        c, _ = listener.accept()
        s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
        threading.Thread(target=pump, args=(c, s), daemon=True).start()
        threading.Thread(target=pump, args=(s, c), daemon=True).start()


threading.Thread(target=accept, daemon=True).start()
time.sleep(60)
