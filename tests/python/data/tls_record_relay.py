"""A relay between a client and a MySQL server that speaks TLS, which
re-frames the server's TLS records before the keys change:

    python3 tls_record_relay.py HOST PORT [--split N] [--ccs K]

It passes the server's greeting on, then reads the server's TLS records.
Until the server's first change_cipher_spec or protected record, it cuts
every handshake record into records of at most N bytes of plaintext
(--split; the messages inside are left as they are, so one message spans
several records, and several end or begin inside one record). After the
server's first handshake record (the ServerHello) it sends K
change_cipher_spec records of its own (--ccs; -1: one every few
milliseconds until the client goes or 20 seconds have passed). Everything
else is passed on as it is.

It prints its port, serves connections one after another, and for each
prints the number of change_cipher_spec records it sent and whether the
client had closed ("7 True"). It ends by itself after 60 seconds."""
import argparse
import os
import socket
import threading
import time

from stand_in import read_exact, read_packet, packet, pump

CCS = bytes([20, 3, 3, 0, 1, 1])


def serve(c, args):
    s = socket.create_connection((args.host, args.port))
    sequence, body = read_packet(s)
    c.sendall(packet(sequence, body))
    threading.Thread(target=pump, args=(c, s), daemon=True).start()
    reframing, sent, closed = True, 0, False
    try:
        while True:
            try:
                head = read_exact(s, 5)
            except EOFError:
                break
            body = read_exact(s, int.from_bytes(head[3:5], "big"))
            if head[0] != 22 or not reframing:
                reframing = False
                c.sendall(head + body)
                continue
            step = args.split or len(body)
            for at in range(0, len(body), step):
                part = body[at:at + step]
                c.sendall(head[:3] + len(part).to_bytes(2, "big") + part)
            if args.ccs and sent == 0:
                end = time.monotonic() + 20
                while args.ccs < 0 and time.monotonic() < end or sent < args.ccs:
                    c.sendall(CCS)
                    sent += 1
                    if args.ccs < 0:
                        time.sleep(0.005)
    except OSError:
        closed = True
    print(sent, closed, flush=True)
    for x in (c, s):
        x.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--split", type=int, default=0)
    p.add_argument("--ccs", type=int, default=0)
    args = p.parse_args()
    threading.Timer(60, lambda: os._exit(0)).start()
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(16)
    lst.settimeout(60)
    print(lst.getsockname()[1], flush=True)
    while True:
        try:
            c, _ = lst.accept()
        except OSError:
            break
        serve(c, args)


if __name__ == "__main__":
    main()
