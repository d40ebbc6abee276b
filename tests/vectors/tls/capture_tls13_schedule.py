#!/usr/bin/env python3
"""Captures TLS 1.3 connections for the key-schedule tests: the bytes of
both directions (through a loopback relay), the secrets `openssl s_client`
wrote to its -keylogfile, and the resumption PSK of the session it saved
(`openssl sess_id -text`, "Resumption PSK").

Two chains per suite, each a first connection and a resumption:

- "psk_ke": against gnutls-serv limited to PSK-only key exchange, so no
  (EC)DHE enters the schedule and every secret follows from the PSK and the
  transcript. The first connection uses an external PSK (binder label "ext
  binder"); the second resumes with the ticket the first received ("res
  binder"). The client sends a KeyUpdate asking for the server's ("K").
  SHA-256 suites only: external PSKs hash with SHA-256.
- "hrr": against openssl s_server limited to P-384 while s_client offers an
  x25519 share first, so both connections start with a HelloRetryRequest;
  the second resumes (psk_dhe_ke) and so recomputes its binder after the
  retry request.

Writes tls13_schedule.json beside this script. Rerun to refresh:
    python3 tests/vectors/tls/capture_tls13_schedule.py
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from capture_tls_sessions import free_port, read_keylog, relay  # noqa: E402

EXTERNAL_PSK = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
LINES = [b"first line\n", b"K\n", b"second line\n"]


def start(cmd):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    return p


def connect(server_port, client_args, workdir, tag):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    keylog = os.path.join(workdir, tag + ".keys")
    sess_out = os.path.join(workdir, tag + ".pem")
    chunks = []
    t = threading.Thread(target=relay, args=(listener, server_port, chunks, time.time() + 10))
    t.start()
    client = subprocess.Popen(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % listener.getsockname()[1], "-tls1_3",
         "-keylogfile", keylog, "-sess_out", sess_out] + client_args,
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    for line in LINES:
        client.stdin.write(line)
        client.stdin.flush()
        time.sleep(0.5)
    client.stdin.close()
    time.sleep(0.5)
    client.kill()
    client.wait()
    t.join()
    listener.close()
    secrets = read_keylog(keylog)
    text = subprocess.run(["openssl", "sess_id", "-in", sess_out, "-noout", "-text"], capture_output=True,
                          text=True, check=True).stdout
    psk = [l.split(":", 1)[1].strip() for l in text.splitlines() if "Resumption PSK" in l][0]
    return {"chunks": [{"dir": d, "data": b.hex()} for d, b in chunks], "keylog": secrets,
            "saved_psk": psk.lower()}, sess_out


def chain(name, suite, server_cmd, first_args, second_args, workdir):
    port = free_port()
    server = start([a.replace("PORT", str(port)) for a in server_cmd])
    try:
        first, saved = connect(port, ["-ciphersuites", suite] + first_args, workdir, name + "_1")
        second, _ = connect(port, ["-ciphersuites", suite, "-sess_in", saved] + second_args, workdir, name + "_2")
    finally:
        server.kill()
        server.wait()
    print(name, len(first["chunks"]), len(second["chunks"]), file=sys.stderr)
    return {"name": name, "suite": suite, "connections": [first, second]}


def main():
    out = []
    with tempfile.TemporaryDirectory() as workdir:
        key = os.path.join(workdir, "key.pem")
        cert = os.path.join(workdir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        psk_file = os.path.join(workdir, "psk.txt")
        with open(psk_file, "w") as f:
            f.write("user:%s\n" % EXTERNAL_PSK)
        gnutls = ["gnutls-serv", "-p", "PORT", "--pskpasswd", psk_file, "--echo",
                  "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+PSK"]
        for suite in ("TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"):
            entry = chain("psk_ke_" + suite, suite, gnutls,
                          ["-psk", EXTERNAL_PSK, "-psk_identity", "user", "-allow_no_dhe_kex"],
                          ["-allow_no_dhe_kex"], workdir)
            entry["external_psk"] = EXTERNAL_PSK
            out.append(entry)
        openssl = ["openssl", "s_server", "-accept", "127.0.0.1:PORT", "-key", key, "-cert", cert, "-tls1_3",
                   "-rev", "-groups", "P-384"]
        for suite in ("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"):
            out.append(chain("hrr_" + suite, suite, openssl, ["-groups", "X25519:P-384"],
                             ["-groups", "X25519:P-384"], workdir))
    with open(os.path.join(HERE, "tls13_schedule.json"), "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
