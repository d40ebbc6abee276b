"""A man in the middle for the tests, run as its own process (the module may
hold the interpreter lock while it waits):

    python3 tamper_relay.py HOST PORT [--append HEX] [--flip N] [--drop N:K]
                                      [--cut N] [--proxy] [--no-session-state]

It listens on a free loopback port, prints that port on a line, and for
every connection it accepts connects to HOST:PORT and forwards both ways.
What it changes is in the server-to-client stream, counted from the end of
the server's first MySQL packet (its greeting):

  --append HEX  sends these bytes right behind the greeting, in the same
                write (so they arrive with it, in clear)
  --flip N      inverts byte N
  --drop N:K    leaves out K bytes from byte N on
  --cut N       closes both sides once N bytes went to the client
  --replace OLD:NEW
                replaces the first OLD (hex) the server sends with NEW (hex,
                the same length), found within one read
  --no-session-state
                forwards whole packets, and in every OK packet clears the
                "session state changed" status bit and leaves out the state
                report behind the message (a proxy that keeps
                CLIENT_SESSION_TRACK in the greeting but never passes a
                report on); the other changes are then not made
  --proxy       acts as an HTTP CONNECT proxy instead: reads the CONNECT
                request, connects to the host and port it names and
                answers "200"; --append then follows that reply, and the
                counting starts behind it

Each connection's changes are made once per connection."""
import argparse
import socket
import threading


def read_greeting(s):
    """The server's first packet, whole (header and payload)."""
    data = b""
    while len(data) < 4 or len(data) < 4 + int.from_bytes(data[:3], "little"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    size = 4 + int.from_bytes(data[:3], "little") if len(data) >= 4 else len(data)
    return data[:size], data[size:]


def read_connect_request(c):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    target = head.split(b"\r\n")[0].split(b" ")[1].decode()
    host, port = target.rsplit(":", 1)
    return (host.strip("[]"), int(port)), rest


def close(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def pump(src, dst, change=None):
    """Forwards src to dst; change(offset, data) gives what to send and
    whether to go on."""
    offset = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            out, go_on = (data, True) if change is None else change(offset, data)
            offset += len(data)
            if out:
                dst.sendall(out)
            if not go_on:
                break
    except OSError:
        pass
    close(src, dst)


SESSION_STATE_CHANGED = 0x4000


def lenenc_end(p, at):
    """Where the length-encoded integer at p[at] ends, and its value."""
    first = p[at]
    width = {0xFC: 2, 0xFD: 3, 0xFE: 8}.get(first, 0)
    if first == 0xFB or first == 0xFF or at + 1 + width > len(p):
        raise ValueError
    value = first if width == 0 else int.from_bytes(p[at + 1:at + 1 + width], "little")
    return at + 1 + width, value


def without_session_state(payload):
    """An OK packet (protocol 4.1, session tracking on) without its state
    report; any other packet as it is."""
    if not payload or payload[0] != 0x00:
        return payload
    try:
        at, _ = lenenc_end(payload, 1)  # affected rows
        at, _ = lenenc_end(payload, at)  # insert id
        if at + 4 > len(payload):
            return payload
        status = int.from_bytes(payload[at:at + 2], "little")
        if not status & SESSION_STATE_CHANGED:
            return payload
        info_at = at + 4
        at, size = lenenc_end(payload, info_at)
        info_end = at + size
        at, size = lenenc_end(payload, info_end)
        if at + size != len(payload):
            return payload  # not an OK packet after all (a row)
    except (ValueError, IndexError):
        return payload
    out = bytearray(payload[:info_end])
    out[info_at - 4:info_at - 2] = (status & ~SESSION_STATE_CHANGED).to_bytes(2, "little")
    return bytes(out)


def session_state_stripper():
    """A change (see pump) that forwards whole packets only, each OK
    packet without its session-state report."""
    held = b""

    def change(offset, data):
        nonlocal held
        held += data
        out = []
        while len(held) >= 4:
            size = int.from_bytes(held[:3], "little")
            if len(held) < 4 + size:
                break
            header, payload = held[:4], held[4:4 + size]
            held = held[4 + size:]
            if size < 0xFFFFFF:
                payload = without_session_state(payload)
                header = len(payload).to_bytes(3, "little") + header[3:]
            out.append(header + payload)
        return b"".join(out), True

    return change


def changer(args):
    if args.no_session_state:
        return session_state_stripper()
    replace = [bytes.fromhex(x) for x in args.replace.split(":")] if args.replace else None
    flip = args.flip
    drop = tuple(int(x) for x in args.drop.split(":")) if args.drop else None
    cut = args.cut

    def change(offset, data):
        nonlocal replace
        data = bytearray(data)
        end = offset + len(data)
        if replace is not None and replace[0] in data:
            at = data.index(replace[0])
            data[at:at + len(replace[0])] = replace[1]
            replace = None
        if flip is not None and offset <= flip < end:
            data[flip - offset] ^= 0xFF
        if drop is not None:
            start, count = drop
            lo, hi = max(start, offset), min(start + count, end)
            if lo < hi:
                del data[lo - offset:hi - offset]
        if cut is not None and end >= cut:
            return bytes(data[:max(0, cut - offset)]), False
        return bytes(data), True

    return change


def serve(c, args):
    extra = bytes.fromhex(args.append) if args.append else b""
    try:
        if args.proxy:
            target, early = read_connect_request(c)
            if target is None:
                close(c)
                return
            s = socket.create_connection(target)
            if early:
                s.sendall(early)
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + extra)
            rest = b""
        else:
            s = socket.create_connection((args.host, args.port))
            greeting, rest = read_greeting(s)
            c.sendall(greeting + extra)
    except OSError:
        close(c)
        return
    change = changer(args)
    if rest:
        out, go_on = change(0, rest)
        c.sendall(out)
        if not go_on:
            close(c, s)
            return
        offset0 = len(rest)
        base = change
        change = lambda offset, data: base(offset + offset0, data)  # noqa: E731
    threading.Thread(target=pump, args=(c, s), daemon=True).start()
    threading.Thread(target=pump, args=(s, c, change), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--append")
    p.add_argument("--flip", type=int)
    p.add_argument("--drop")
    p.add_argument("--cut", type=int)
    p.add_argument("--replace")
    p.add_argument("--proxy", action="store_true")
    p.add_argument("--no-session-state", action="store_true")
    args = p.parse_args()
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(16)
    print(lst.getsockname()[1], flush=True)
    while True:
        c, _ = lst.accept()
        serve(c, args)


if __name__ == "__main__":
    main()
