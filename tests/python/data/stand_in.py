"""What the stand-in servers of this folder share: exact reads from a socket
or a paramiko channel (both read with recv, which gives b"" at the end), and
the greeting of a MariaDB-like server (protocol 10, native password), with or
without the offer to switch to TLS, and the accept loop of a server that
serves one connection after another."""
import socket
import struct


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_packet(stream):
    """One MySQL packet: its sequence number and payload."""
    head = read_exact(stream, 4)
    return head[3], read_exact(stream, int.from_bytes(head[:3], "little"))


def packet(sequence, payload):
    return len(payload).to_bytes(3, "little") + bytes([sequence & 0xFF]) + payload


def greeting(tls=False):
    """The greeting packet (sequence 0). With tls, it offers SSL, multi
    results and session tracking too, as a TLS-ready server does."""
    caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 1 << 19
    if tls:
        caps |= 0x800 | 1 << 17 | 1 << 21
    body = (b"\x0a5.5.5-10.11.6-MariaDB\x00" + struct.pack("<I", 7) + b"12345678\x00"
            + struct.pack("<HBHH", caps & 0xFFFF, 45, 2, caps >> 16) + b"\x15" + bytes(10)
            + b"abcdefghijkl\x00mysql_native_password\x00")
    return packet(0, body)


def pump(src, dst):
    """Copies src to dst until either side ends, then shuts both down."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_each(handle, backlog=8):
    """Listens on a free loopback port, prints it, and hands every
    connection to handle(c) in turn, closing it after; a client that goes
    at any point ends only its own connection."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)
    print(listener.getsockname()[1], flush=True)
    while True:
        c, _ = listener.accept()
        try:
            handle(c)
        except Exception:  # noqa: BLE001 (see the docstring)
            pass
        finally:
            c.close()
