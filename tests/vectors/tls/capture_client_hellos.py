#!/usr/bin/env python3
"""Captures the ClientHello messages that openssl s_client and gnutls-cli
send, for the hello-extension tests: each client connects to a loopback
listener that reads the first handshake message and closes. Writes
client_hellos.txt beside this script: one line per capture, a name and the
whole handshake message (type, length, body) in hex.

Rerun to refresh: python3 tests/vectors/tls/capture_client_hellos.py
"""
import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CLIENTS = [
    ("openssl_tls13", ["openssl", "s_client", "-connect", "127.0.0.1:{port}", "-servername", "db.example.com",
                       "-alpn", "mysql,h2", "-status"]),
    ("openssl_tls12", ["openssl", "s_client", "-connect", "127.0.0.1:{port}", "-servername", "db.example.com",
                       "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA256:DHE-RSA-CHACHA20-POLY1305"]),
    ("openssl_noext", ["openssl", "s_client", "-connect", "127.0.0.1:{port}", "-tls1_2", "-noservername",
                       "-no_ticket"]),
    ("gnutls_default", ["gnutls-cli", "--insecure", "-p", "{port}", "--sni-hostname", "db.example.com",
                        "--alpn", "mysql", "127.0.0.1"]),
    ("gnutls_tls12", ["gnutls-cli", "--insecure", "-p", "{port}", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2",
                      "--sni-hostname", "db.example.com", "127.0.0.1"]),
]


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("client closed early")
        data += chunk
    return data


def capture(argv):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    port = listener.getsockname()[1]
    cmd = [a.replace("{port}", str(port)) for a in argv]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn, _ = listener.accept()
        conn.settimeout(20)
        handshake = b""
        # Records of type 22 until one whole handshake message is in.
        while len(handshake) < 4 or len(handshake) < 4 + int.from_bytes(handshake[1:4], "big"):
            header = read_exact(conn, 5)
            assert header[0] == 22, header
            handshake += read_exact(conn, int.from_bytes(header[3:5], "big"))
        conn.close()
        return handshake[:4 + int.from_bytes(handshake[1:4], "big")]
    finally:
        proc.kill()
        proc.wait()
        listener.close()


def main():
    lines = ["# name hex-of-ClientHello-message (written by capture_client_hellos.py)"]
    for name, argv in CLIENTS:
        lines.append(name + " " + capture(argv).hex())
        print(name, "captured", file=sys.stderr)
    with open(os.path.join(HERE, "client_hellos.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
