"""A stand-in MySQL server whose TLS is `openssl s_server`'s, so that
openssl checks what the client sends in its handshake (its certificate and
the signature of its CertificateVerify):

    python3 openssl_server_front.py S_SERVER_ARGS...

It starts `openssl s_server -naccept 1 -accept 127.0.0.1:P` with the
arguments given, prints its own port, and takes one connection: it greets
(offering TLS), reads the client's switch, and from there relays bytes
between the client and s_server. Once s_server reports its handshake done,
a MySQL OK to the login goes to its input, which it sends to the client
(a connect asks nothing more). When s_server ends, it prints what s_server said of the
client's signature ("Peer signature type: ...", "Peer signing digest:
...") and any error lines it printed, then "end"."""
import socket
import subprocess
import sys
import threading

from stand_in import greeting, packet, pump, read_packet

OK = b"\x00\x00\x00\x02\x00\x00\x00"
KEPT = ("Peer signature type", "Peer signing digest", "CIPHER is", "verify error", "ERROR")


def main():
    args = sys.argv[1:]
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = subprocess.Popen(["openssl", "s_server", "-naccept", "1", "-accept", "127.0.0.1:%d" % port] + args,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    said = []
    ready = threading.Event()

    def watch():
        # s_server prints the connection (the peer's signature among it)
        # once its handshake is done, and only when no input of its own was
        # waiting then: the answers follow that line.
        for raw in server.stdout:
            line = raw.decode("latin-1").rstrip("\r\n")
            if line.startswith("ACCEPT"):
                ready.set()
            if line.startswith(KEPT) or ":error:" in line:
                said.append(line)
            if line.startswith("CIPHER is"):
                server.stdin.write(packet(3, OK))
                server.stdin.flush()
        ready.set()

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    ready.wait(20)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    try:
        c, _ = listener.accept()
        c.settimeout(30)
        c.sendall(greeting(tls=True))
        read_packet(c)  # the switch to TLS
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        back = threading.Thread(target=pump, args=(s, c), daemon=True)
        back.start()
        pump(c, s)
        back.join(30)
    except (OSError, EOFError):
        pass
    try:
        server.stdin.close()
    except OSError:
        pass
    try:
        server.wait(20)
    except subprocess.TimeoutExpired:
        server.kill()
    watcher.join(5)
    for line in said:
        print(line, flush=True)
    print("end", flush=True)


if __name__ == "__main__":
    main()
