"""A one-connection SOCKS proxy that answers a CONNECT with a reply of the
wrong version: "socks4" reads a SOCKS4 request and answers 04 5a (result
granted, version 4 where a reply has 0); "socks5" goes through the
greeting and answers the request with a version-4 reply whose result is
"succeeded". It then holds the connection, sending nothing, until the
client closes it (at most 30 s). Prints its port on the first line; the
exit status is 0 when the client closed without sending anything more."""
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


def main(kind):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    listener.close()
    client.settimeout(30)
    with client:
        if kind == "socks4":
            request = read_exact(client, 9)  # no user id
            if request[:2] != b"\x04\x01" or request[8:] != b"\x00":
                raise ValueError("unexpected request %r" % request)
            client.sendall(b"\x04\x5a" + bytes(6))
        else:
            greeting = read_exact(client, 3)
            if greeting != b"\x05\x01\x00":
                raise ValueError("unexpected greeting %r" % greeting)
            client.sendall(b"\x05\x00")
            request = read_exact(client, 10)
            if request[:4] != b"\x05\x01\x00\x01":
                raise ValueError("unexpected request %r" % request)
            client.sendall(b"\x04\x00\x00\x01" + bytes(6))
        try:
            rest = client.recv(1)
        except ConnectionResetError:
            rest = b""  # closed with the rest of the reply unread
        if rest:
            raise ValueError("the client went on after the reply: %r" % rest)


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Exception as e:
        print("%s: %s" % (type(e).__name__, e), file=sys.stderr)
        sys.exit(1)
