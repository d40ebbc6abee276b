"""A one-connection SOCKS proxy for the proxy tests, in one of three ways:
- "greeting" (SOCKS5, no authentication): connects to the requested IPv4
  target, waits for the server's greeting and sends its own reply and that
  greeting in a single send, then relays both ways until either side
  closes;
- "socks4": reads a SOCKS4 request and answers 04 5a (result granted,
  version 4 where a reply has 0);
- "socks5": goes through the greeting and answers the request with a
  version-4 reply whose result is "succeeded";
- "socks5-method": answers the SOCKS5 greeting with a version-4 method
  reply that selects "no authentication".
The two wrong-version ways then hold the connection, sending nothing, until
the client closes it (at most 30 s). Prints its port on the first line; the
exit status is 0 when the exchange went as expected (for the wrong versions:
the client closed without sending anything more)."""
import select
import socket
import sys

from stand_in import read_exact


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


def socks5_request(client):
    """The SOCKS5 greeting (no authentication) and an IPv4 CONNECT request."""
    greeting = read_exact(client, 3)
    if greeting != b"\x05\x01\x00":
        raise ValueError("unexpected greeting %r" % greeting)
    client.sendall(b"\x05\x00")
    request = read_exact(client, 10)
    if request[:4] != b"\x05\x01\x00\x01":
        raise ValueError("unexpected request %r" % request)
    return request


def serve_greeting(client):
    request = socks5_request(client)
    host = socket.inet_ntoa(request[4:8])
    port = int.from_bytes(request[8:10], "big")
    with socket.create_connection((host, port), 30) as upstream:
        header = read_exact(upstream, 4)
        server_greeting = header + read_exact(upstream, int.from_bytes(header[:3], "little"))
        client.sendall(b"\x05\x00\x00\x01" + request[4:10] + server_greeting)
        relay(client, upstream)


def serve_wrong_version(client, kind):
    if kind == "socks5-method":
        read_exact(client, 3)
        client.sendall(b"\x04\x00")
    elif kind == "socks4":
        request = read_exact(client, 9)  # no user id
        if request[:2] != b"\x04\x01" or request[8:] != b"\x00":
            raise ValueError("unexpected request %r" % request)
        client.sendall(b"\x04\x5a" + bytes(6))
    else:
        socks5_request(client)
        client.sendall(b"\x04\x00\x00\x01" + bytes(6))
    try:
        rest = client.recv(1)
    except ConnectionResetError:
        rest = b""  # closed with the rest of the reply unread
    if rest:
        raise ValueError("the client went on after the reply: %r" % rest)


def main(kind):
    if kind not in ("greeting", "socks4", "socks5", "socks5-method"):
        raise ValueError("unknown way %r" % kind)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    listener.close()
    client.settimeout(30)
    with client:
        if kind == "greeting":
            serve_greeting(client)
        else:
            serve_wrong_version(client, kind)


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Exception as e:
        print("%s: %s" % (type(e).__name__, e), file=sys.stderr)
        sys.exit(1)
