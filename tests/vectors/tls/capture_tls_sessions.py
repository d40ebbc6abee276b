#!/usr/bin/env python3
"""Captures whole TLS sessions between `openssl s_client` and `openssl
s_server -rev` (a server that answers each line reversed) for the record
layer tests: encrypt-then-MAC (RFC 7366, which this library does not offer)
switched off; the bytes of both directions in the order they crossed a
loopback relay, and the secrets s_client wrote to its -keylogfile.

TLS 1.2 and earlier: the master secret (the tests derive the key block and
the Finished values with our PRF). TLS 1.3: the traffic keys and IVs
derived here from the logged traffic secrets with HKDF-Expand-Label
(RFC 8446 section 7.1) through python3-cryptography.

Writes sessions.json beside this script. Rerun to refresh:
    python3 tests/vectors/tls/capture_tls_sessions.py
"""
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = b"SELECT 1; -- record layer capture\n"

CASES = [
    # name, protocol flag, cipher option, suite name for the test, hash
    ("tls12_aes128_gcm", "-tls1_2", ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256"]),
    ("tls12_aes256_gcm", "-tls1_2", ["-cipher", "ECDHE-RSA-AES256-GCM-SHA384"]),
    ("tls12_chacha20", "-tls1_2", ["-cipher", "ECDHE-RSA-CHACHA20-POLY1305"]),
    ("tls12_aes128_cbc_sha256", "-tls1_2", ["-cipher", "ECDHE-RSA-AES128-SHA256"]),
    ("tls12_aes256_cbc_sha384", "-tls1_2", ["-cipher", "ECDHE-RSA-AES256-SHA384"]),
    ("tls12_rsa_aes128_cbc_sha", "-tls1_2", ["-cipher", "AES128-SHA"]),
    ("tls11_aes128_cbc_sha", "-tls1_1", ["-cipher", "ECDHE-RSA-AES128-SHA@SECLEVEL=0"]),
    ("tls10_aes256_cbc_sha", "-tls1", ["-cipher", "ECDHE-RSA-AES256-SHA@SECLEVEL=0"]),
    ("tls13_aes128_gcm", "-tls1_3", ["-ciphersuites", "TLS_AES_128_GCM_SHA256"]),
    ("tls13_aes256_gcm", "-tls1_3", ["-ciphersuites", "TLS_AES_256_GCM_SHA384"]),
    ("tls13_chacha20", "-tls1_3", ["-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"]),
]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def hkdf_expand_label(secret, label, length, hash_algorithm):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(hash_algorithm, length, info).derive(secret)


def relay(listener, server_port, chunks, deadline):
    conn, _ = listener.accept()
    upstream = socket.create_connection(("127.0.0.1", server_port))
    ends = {conn: ("c2s", upstream), upstream: ("s2c", conn)}
    open_ends = set(ends)
    while open_ends and time.time() < deadline:
        ready, _, _ = select.select(list(open_ends), [], [], 0.5)
        for s in ready:
            data = s.recv(65536)
            direction, other = ends[s]
            if not data:
                open_ends.discard(s)
                try:
                    other.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                continue
            chunks.append((direction, data))
            other.sendall(data)
    conn.close()
    upstream.close()


def capture(name, protocol, cipher_args, workdir):
    server_port = free_port()
    key = os.path.join(workdir, "key.pem")
    cert = os.path.join(workdir, "cert.pem")
    keylog = os.path.join(workdir, name + ".keys")
    server = subprocess.Popen(
        ["openssl", "s_server", "-accept", "127.0.0.1:%d" % server_port, "-key", key, "-cert", cert, "-rev",
         protocol, "-no_ticket", "-no_etm"] + cipher_args,
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    relay_port = listener.getsockname()[1]
    client = subprocess.Popen(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % relay_port, "-keylogfile", keylog, "-quiet",
         protocol, "-no_ticket", "-no_etm"] + cipher_args,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    chunks = []
    import threading
    t = threading.Thread(target=relay, args=(listener, server_port, chunks, time.time() + 10))
    t.start()
    time.sleep(1.0)
    client.stdin.write(MESSAGE)
    client.stdin.flush()
    time.sleep(1.0)
    client.stdin.close()
    time.sleep(0.5)
    client.kill()
    server.kill()
    t.join()
    client.wait()
    server.wait()
    listener.close()
    return chunks, {label: values[-1] for label, values in read_keylog(keylog).items()}


def read_keylog(path):
    """The secrets of a key log file: label -> every value, in order."""
    secrets = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                secrets.setdefault(parts[0], []).append(parts[2])
    return secrets


def main():
    out = []
    with tempfile.TemporaryDirectory() as workdir:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(workdir, "key.pem"), "-out", os.path.join(workdir, "cert.pem"), "-days", "2",
                        "-subj", "/CN=localhost"], check=True, capture_output=True)
        for name, protocol, cipher_args in CASES:
            chunks, secrets = capture(name, protocol, cipher_args, workdir)
            entry = {"name": name, "message_ascii": MESSAGE.decode(),
                     "chunks": [{"dir": d, "data": b.hex()} for d, b in chunks]}
            if "CLIENT_RANDOM" in secrets:
                entry["master_secret"] = secrets["CLIENT_RANDOM"]
            else:
                h = hashes.SHA384() if "aes256" in name else hashes.SHA256()
                key_length = 32 if ("aes256" in name or "chacha" in name) else 16
                for label, tag in (("CLIENT_HANDSHAKE_TRAFFIC_SECRET", "client_handshake"),
                                   ("SERVER_HANDSHAKE_TRAFFIC_SECRET", "server_handshake"),
                                   ("CLIENT_TRAFFIC_SECRET_0", "client_application"),
                                   ("SERVER_TRAFFIC_SECRET_0", "server_application")):
                    secret = bytes.fromhex(secrets[label])
                    entry[tag + "_key"] = hkdf_expand_label(secret, b"key", key_length, h).hex()
                    entry[tag + "_iv"] = hkdf_expand_label(secret, b"iv", 12, h).hex()
            out.append(entry)
            print(name, len(chunks), "chunks", file=sys.stderr)
    with open(os.path.join(HERE, "sessions.json"), "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
