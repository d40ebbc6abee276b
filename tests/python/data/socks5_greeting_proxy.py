"""A one-connection SOCKS5 proxy (no authentication) for the proxy tests:
it connects to the requested IPv4 target, waits for the server's greeting
and sends its own reply and that greeting in a single send, then relays
both ways until either side closes. Prints its port on the first line; the
exit status is 0 when the exchange went as expected."""
import select
import socket
import sys


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def relay(a, b):
    peers = {a: b, b: a}
    while True:
        ready, _, _ = select.select(list(peers), [], [], 30)
        if not ready:
            raise TimeoutError("relay idle for 30 s")
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            peers[s].sendall(data)


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    listener.close()
    client.settimeout(30)
    with client:
        greeting = read_exact(client, 3)
        if greeting != b"\x05\x01\x00":
            raise ValueError("unexpected greeting %r" % greeting)
        client.sendall(b"\x05\x00")
        request = read_exact(client, 10)
        if request[:4] != b"\x05\x01\x00\x01":
            raise ValueError("unexpected request %r" % request)
        host = socket.inet_ntoa(request[4:8])
        port = int.from_bytes(request[8:10], "big")
        with socket.create_connection((host, port), 30) as upstream:
            header = read_exact(upstream, 4)
            server_greeting = header + read_exact(upstream, int.from_bytes(header[:3], "little"))
            client.sendall(b"\x05\x00\x00\x01" + request[4:10] + server_greeting)
            relay(client, upstream)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:
        print("%s: %s" % (type(e).__name__, e), file=sys.stderr)
        sys.exit(1)
