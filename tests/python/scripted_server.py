"""A scripted MySQL server for the tests, run as its own process (the module
may hold the interpreter lock while it waits):

    python3 scripted_server.py SCENARIO [--trigger TEXT] [--lifetime S]
                                        [--arg VALUE] [--tls FOLDER] [--track]

It listens on a free loopback port, prints that port on a line, and serves
every connection it accepts in a thread of its own: a protocol-10 greeting,
any login accepted with an OK, then plain answers to every command until
a statement whose text contains TRIGGER (default: "SELECT"; "^TEXT": that
starts with TEXT) is queried, or
prepared and executed: the scenario answers that (and misbehaves). Scenarios that count something print one
line per event ("upload 120"). The process ends by itself after
--lifetime seconds (default 30), whatever its connections do. With --tls
the greeting offers TLS, and a client that asks for it is answered with
Python's ssl serving FOLDER/cert.pem and FOLDER/key.pem. With --track the
greeting offers session-state reports (CLIENT_SESSION_TRACK) too.

From a test: `with ScriptedServer("more-results") as s: ... s.port ...`."""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

LONG_PASSWORD = 0x1
FOUND_ROWS = 0x2
LONG_FLAG = 0x4
CONNECT_WITH_DB = 0x8
SSL = 0x800
LOCAL_FILES = 0x80
PROTOCOL_41 = 0x200
TRANSACTIONS = 0x2000
SECURE_CONNECTION = 0x8000
MULTI_STATEMENTS = 0x10000
MULTI_RESULTS = 0x20000
PS_MULTI_RESULTS = 0x40000
PLUGIN_AUTH = 0x80000
SESSION_TRACK = 0x800000
CAPABILITIES = (LONG_PASSWORD | FOUND_ROWS | LONG_FLAG | CONNECT_WITH_DB | LOCAL_FILES | PROTOCOL_41
                | TRANSACTIONS | SECURE_CONNECTION | MULTI_STATEMENTS | MULTI_RESULTS | PS_MULTI_RESULTS
                | PLUGIN_AUTH)

STATUS_AUTOCOMMIT = 0x0002
MORE_RESULTS_EXISTS = 0x0008

COM_QUIT = 0x01
COM_QUERY = 0x03
COM_STMT_PREPARE = 0x16
COM_STMT_EXECUTE = 0x17
COM_STMT_CLOSE = 0x19

MAX_PACKET = 0xFFFFFF
# The longest stream an endless scenario sends, whatever the client does.
STREAM_LIMIT = 6 << 30

OUTPUT = threading.Lock()


def report(line):
    with OUTPUT:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class ClientGone(Exception):
    pass


def lenenc(n):
    if n < 251:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + n.to_bytes(2, "little")
    if n < 1 << 24:
        return b"\xfd" + n.to_bytes(3, "little")
    return b"\xfe" + n.to_bytes(8, "little")


def lenenc_str(data):
    return lenenc(len(data)) + data


def markers(text):
    """The parameter markers of a statement text as the client sends it to
    be prepared (its values never inside it)."""
    return text.count(b"?")


def column_definition(name, type_code=0xFD, length=255):
    """A protocol-4.1 column definition (VAR_STRING in utf8mb4 by default)."""
    return (lenenc_str(b"def") + lenenc_str(b"") + lenenc_str(b"t") + lenenc_str(b"t") + lenenc_str(name)
            + lenenc_str(name) + b"\x0c" + (45).to_bytes(2, "little") + length.to_bytes(4, "little")
            + bytes([type_code]) + b"\x00\x00" + b"\x00" + b"\x00\x00")


class Peer:
    """One client connection."""

    def __init__(self, sock, deadline, tls=None):
        self.sock = sock
        self.seq = 0
        self.deadline = deadline
        self.tls = tls  # an ssl.SSLContext, or None
        self.statements = 0
        self.extra_caps = 0  # capabilities offered beyond CAPABILITIES
        sock.settimeout(1.0)

    def left(self):
        return self.deadline - time.monotonic()

    def _io(self, call, *args):
        # Short slices, so that the process's lifetime bounds every wait.
        while True:
            if self.left() <= 0:
                raise ClientGone("lifetime over")
            try:
                return call(*args)
            except socket.timeout:
                continue
            except OSError as e:
                raise ClientGone(str(e))

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self._io(self.sock.recv, n - len(data))
            if not chunk:
                raise ClientGone("client closed the connection")
            data += chunk
        return data

    def read(self):
        header = self.recv_exact(4)
        self.seq = (header[3] + 1) & 0xFF
        return self.recv_exact(int.from_bytes(header[:3], "little"))

    def send_raw(self, *pieces):
        # One wait for all of it, bounded by the lifetime.
        if self.left() <= 0:
            raise ClientGone("lifetime over")
        self.sock.settimeout(self.left())
        try:
            for piece in pieces:
                self.sock.sendall(piece)
        except OSError as e:  # the time-out among them
            raise ClientGone(str(e))
        finally:
            self.sock.settimeout(1.0)

    def send(self, payload):
        self.send_raw(len(payload).to_bytes(3, "little") + bytes([self.seq]), payload)
        self.seq = (self.seq + 1) & 0xFF

    def ok(self, status=STATUS_AUTOCOMMIT, affected=0):
        self.send(b"\x00" + lenenc(affected) + lenenc(0) + status.to_bytes(2, "little") + b"\x00\x00")

    def eof(self, status=STATUS_AUTOCOMMIT):
        self.send(b"\xfe\x00\x00" + status.to_bytes(2, "little"))

    def error(self, code, text, state=b"HY000"):
        self.send(b"\xff" + code.to_bytes(2, "little") + b"#" + state + text)

    def result(self, names, rows, status=STATUS_AUTOCOMMIT):
        """A text result set of string columns."""
        self.send(lenenc(len(names)))
        for name in names:
            self.send(column_definition(name))
        self.eof(status)
        for row in rows:
            self.send(b"".join(b"\xfb" if v is None else lenenc_str(v) for v in row))
        self.eof(status)

    def greet(self, ssl=False):
        self.seq = 0
        self.send(self.greeting(ssl))

    def greeting(self, ssl=False):
        """The greeting's payload."""
        seed = os.urandom(20)
        caps = CAPABILITIES | self.extra_caps | (SSL if ssl or self.tls else 0)
        return (b"\x0a" + b"10.11.0-MariaDB-scripted\x00" + (7).to_bytes(4, "little") + seed[:8] + b"\x00"
                + (caps & 0xFFFF).to_bytes(2, "little") + bytes([45])
                + STATUS_AUTOCOMMIT.to_bytes(2, "little") + (caps >> 16).to_bytes(2, "little")
                + bytes([21]) + bytes(10) + seed[8:] + b"\x00" + b"mysql_native_password\x00")

    def login(self):
        """The greeting, the client's answer (any; after a switch to TLS
        when it asks for one), an OK."""
        self.greet()
        answer = self.read()
        if self.tls and len(answer) == 32:
            self.sock.settimeout(max(self.left(), 0.1))
            try:
                self.sock = self.tls.wrap_socket(self.sock, server_side=True)
            except OSError as e:
                raise ClientGone(str(e))
            self.sock.settimeout(1.0)
            self.read()
        self.ok()

    def prepared(self, columns, definitions=None, statement_id=None, params=0):
        """The answer to COM_STMT_PREPARE: a statement announcing columns
        (and params parameters, whose definitions come first), followed by
        that many column definitions (or `definitions` of them); each
        statement gets an id of its own unless statement_id is given."""
        if statement_id is None:
            self.statements += 1
            statement_id = self.statements
        self.send(b"\x00" + statement_id.to_bytes(4, "little") + columns.to_bytes(2, "little")
                  + params.to_bytes(2, "little") + b"\x00\x00\x00")
        if params:
            for _ in range(params):
                self.send(column_definition(b"?"))
            self.eof()
        if definitions is None and not columns:
            return
        for _ in range(columns if definitions is None else definitions):
            self.send(column_definition(b"v"))
        self.eof()

    def commands(self, trigger):
        """Answers commands until a statement holding trigger comes: a
        query (returned) or a statement prepared (answered) and then
        executed (returned on COM_STMT_EXECUTE)."""
        armed = False
        while True:
            packet = self.read()
            if not packet or packet[0] == COM_QUIT:
                raise ClientGone("quit")
            command, text = packet[0], packet[1:]
            select = text.upper().lstrip().startswith(b"SELECT")
            # "^TEXT": a statement that starts with TEXT.
            hit = text.startswith(trigger[1:]) if trigger.startswith(b"^") else trigger in text
            if command == COM_QUERY and hit:
                return text
            if command == COM_QUERY and select and b"max_allowed_packet" in text:
                # What a batch asks before it cuts its text.
                self.result([b"v"], [[b"16777216"]])
            elif command == COM_QUERY and select:
                self.result([b"v"], [[b"1"]])
            elif command == COM_STMT_PREPARE:
                armed = trigger in text
                self.prepared(1 if select else 0, params=markers(text))
            elif command == COM_STMT_EXECUTE and armed:
                return text
            elif command == COM_STMT_EXECUTE:
                self.ok()
            elif command != COM_STMT_CLOSE:
                self.ok()

    def stream_full_packets(self):
        """Packets of 0xFFFFFF bytes with the right sequence numbers, and
        never a short one."""
        payload = b"\x05" * MAX_PACKET
        sent = 0
        while sent < STREAM_LIMIT:
            self.send(payload)
            sent += MAX_PACKET


SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__.replace("_", "-")] = fn
    return fn


@scenario
def endless_greeting(peer, args):
    peer.seq = 0
    peer.stream_full_packets()


@scenario
def trickled_greeting(peer, args):
    """The greeting, one byte every half second (the last never comes)."""
    payload = peer.greeting()
    data = len(payload).to_bytes(3, "little") + b"\x00" + payload
    for i in range(len(data) - 1):
        peer.send_raw(data[i:i + 1])
        time.sleep(0.5)
    peer.recv_exact(1)  # until the client goes, or the lifetime ends


@scenario
def endless_reply(peer, args):
    peer.login()
    peer.commands(args.trigger)
    peer.stream_full_packets()


@scenario
def more_results(peer, args):
    """Every answer to the statement says that more results follow, until
    the lifetime ends."""
    peer.login()
    peer.commands(args.trigger)
    while True:
        peer.ok(status=STATUS_AUTOCOMMIT | MORE_RESULTS_EXISTS)


@scenario
def more_result_sets(peer, args):
    """One-row result sets, each saying that more follow."""
    peer.login()
    peer.commands(args.trigger)
    while True:
        peer.result([b"v"], [[b"1"]], status=STATUS_AUTOCOMMIT | MORE_RESULTS_EXISTS)


@scenario
def endless_rows(peer, args):
    """A one-column result whose rows never end."""
    peer.login()
    peer.commands(args.trigger)
    peer.send(lenenc(1))
    peer.send(column_definition(b"v"))
    peer.eof()
    row = lenenc_str(b"NO_BACKSLASH_ESCAPES" * 10)
    sent = 0
    while sent < STREAM_LIMIT:
        peer.send(row)
        sent += len(row)


@scenario
def routine_without_body(peer, args):
    """SHOW CREATE shows the routine without its body (as to a user who may
    only run it); the statement that asks for its parameters (the trigger)
    is answered with parameter rows that never end; the session's mode and
    set are '' and utf8mb4."""
    peer.login()
    while True:
        packet = peer.read()
        if not packet or packet[0] == COM_QUIT:
            raise ClientGone("quit")
        text = packet[1:]
        if packet[0] != COM_QUERY:
            if packet[0] != COM_STMT_CLOSE:
                peer.ok()
        elif args.trigger in text:
            break
        elif text.startswith(b"SELECT CAST(@@session.sql_mode AS BINARY)"):
            peer.result([b"m", b"c"], [[b"", b"utf8mb4"]])
        elif text.startswith(b"SHOW CREATE"):
            peer.result([b"Procedure", b"sql_mode", b"Create Procedure"], [[b"p", b"", None]])
        elif text.upper().startswith(b"SELECT"):
            peer.result([b"v"], [[b"1"]])
        else:
            peer.ok()
    names = [b"ORDINAL_POSITION", b"PARAMETER_MODE", b"PARAMETER_NAME", b"DTD_IDENTIFIER"]
    peer.send(lenenc(len(names)))
    for name in names:
        peer.send(column_definition(name))
    peer.eof()
    row = lenenc_str(b"1") + lenenc_str(b"IN") + lenenc_str(b"a") + lenenc_str(b"int")
    sent = 0
    while sent < STREAM_LIMIT:
        # A thousand rows a write: the client, not this server, sets the pace.
        packets = []
        for _ in range(1000):
            packets.append(len(row).to_bytes(3, "little") + bytes([peer.seq]) + row)
            peer.seq = (peer.seq + 1) & 0xFF
        data = b"".join(packets)
        peer.send_raw(data)
        sent += len(data)


@scenario
def refused(peer, args):
    """The statement is refused with error --arg (code, then text after a
    space); later commands are answered as usual."""
    peer.login()
    code, _, text = args.arg.partition(" ")
    peer.commands(args.trigger)
    peer.error(int(code), text.encode())
    peer.commands(b"\x00never")


@scenario
def stalled_answer(peer, args):
    """The answer to the statement stops half-way: with --arg "rows", a
    whole result set ("first") saying more follow, then the head of a
    second and one row ("stale-1"); with "row", the head of the only result
    and a few thousand rows ("stale-1"); with "none", nothing. It goes on only
    once the client sends its next command, which never gets an answer of
    its own: the rest of the old answer ("stale-2", the end) comes instead,
    and later commands are answered as usual."""
    peer.login()
    peer.commands(args.trigger)
    more = STATUS_AUTOCOMMIT | MORE_RESULTS_EXISTS
    # A SELECT runs prepared, and its rows are binary: a zero byte and the
    # null bits first.
    prepared = args.trigger.upper().startswith(b"SELECT")

    def row(value):
        return (b"\x00\x00" if prepared else b"") + lenenc_str(value)

    if args.arg == "rows":
        peer.result([b"v"], [[b"first"]], status=more)
    if args.arg in ("rows", "row"):
        peer.send(lenenc(1))
        peer.send(column_definition(b"v"))
        peer.eof(more if args.arg == "rows" else STATUS_AUTOCOMMIT)
        # Enough rows that a fetch comes back for more.
        for _ in range(1 if args.arg == "rows" else 5000):
            peer.send(row(b"stale-1"))
    report("stalled")
    peer.read()
    if args.arg in ("rows", "row"):
        peer.send(row(b"stale-2"))
        peer.eof()
    else:
        peer.result([b"v"], [[b"stale-2"]])
    peer.commands(b"\x00never")


@scenario
def infile_again(peer, args):
    """Asks for the file --arg names, then again after each upload (at most
    a few times; "upload N" for each file that came, N its size), then an
    OK."""
    peer.login()
    while True:
        peer.commands(args.trigger)
        for _ in range(5):
            peer.send(b"\xfb" + args.arg.encode())
            data = b""
            while True:
                chunk = peer.read()
                if not chunk:
                    break
                data += chunk
            if not data:
                break  # refused
            report("upload %d" % len(data))
        peer.ok(affected=1)


@scenario
def huge_column(peer, args):
    """A column definition whose first string claims 2^62 bytes; then
    nothing, the connection held open."""
    peer.login()
    peer.commands(args.trigger)
    peer.send(lenenc(1))
    peer.send(b"\xfe" + (1 << 62).to_bytes(8, "little") + b"def")
    peer.recv_exact(1)  # until the client goes, or the lifetime ends


@scenario
def cut_in_result(peer, args):
    """The column count of a result set, then the connection closed."""
    peer.login()
    peer.commands(args.trigger)
    peer.send(lenenc(1))
    peer.sock.shutdown(socket.SHUT_RDWR)


@scenario
def ok_for_tls(peer, args):
    """A greeting that offers TLS; the client's request to switch is
    answered with a plain OK, as a server that did not take it would
    answer a login; then nothing, the connection held open."""
    peer.greet(ssl=True)
    peer.read()
    peer.ok()
    # Whatever the client sends next is read and dropped, until it goes or
    # the lifetime ends.
    while peer._io(peer.sock.recv, 4096):
        pass


@scenario
def set_refused(peer, args):
    """A server that offers session-state reports and refuses every SET
    (error 1227); every command is reported ("command 3 SET ..."), queries
    answer one row (a prepared DO none), other commands an OK."""
    peer.extra_caps = SESSION_TRACK
    peer.login()
    while True:
        packet = peer.read()
        if not packet or packet[0] == COM_QUIT:
            return
        report("command %d %s" % (packet[0], packet[1:41].decode("latin-1")))
        if packet[0] == COM_QUERY and packet[1:4].upper() == b"SET":
            peer.error(1227, b"Access denied; you need the SUPER privilege for this operation", b"42000")
        elif packet[0] == COM_QUERY:
            peer.result([b"v"], [[b"1"]])
        elif packet[0] == COM_STMT_PREPARE:
            peer.prepared(0 if packet[1:3] == b"DO" else 1, params=markers(packet[1:]))
        elif packet[0] != COM_STMT_CLOSE:
            peer.ok()


@scenario
def mode_with_a_longer_flag(peer, args):
    """A server that offers session-state reports and answers the question
    on the mode and the character set with the sql_mode
    "NO_BACKSLASH_ESCAPESX", a flag that only holds NO_BACKSLASH_ESCAPES's
    name, and utf8mb4; a SHOW is reported with its whole text ("show ...")
    and answered with no rows, other commands with an OK."""
    peer.extra_caps = SESSION_TRACK
    peer.login()
    mode = b"NO_BACKSLASH_ESCAPESX"
    while True:
        packet = peer.read()
        if not packet or packet[0] == COM_QUIT:
            return
        text = packet[1:]
        if packet[0] == COM_QUERY and text.startswith(b"SELECT CAST(@@session.sql_mode AS BINARY)"):
            peer.result([b"m", b"c"], [[mode, b"utf8mb4"]])
        elif packet[0] == COM_QUERY and text.upper().startswith(b"SHOW"):
            report("show " + text.decode("latin-1"))
            peer.result([b"Tables"], [])
        elif packet[0] == COM_STMT_PREPARE:
            peer.prepared(1)
        elif packet[0] != COM_STMT_CLOSE:
            peer.ok()


@scenario
def unasked_error(peer, args):
    """Once the client is idle after the login (no command for 0.3 s), an
    error packet nobody asked for (sequence 0, as a server sends before it
    drops an idle session: code --arg, default 4031); then the next command
    is read and the connection closed."""
    peer.login()
    while True:
        peer.sock.settimeout(0.3)
        try:
            header = peer.sock.recv(4, socket.MSG_PEEK)
        except socket.timeout:
            break
        finally:
            peer.sock.settimeout(1.0)
        if not header:
            return
        packet = peer.read()
        if packet[:1] == bytes([COM_QUERY]) and packet[1:].upper().lstrip().startswith(b"SELECT"):
            peer.result([b"v"], [[b"1"]])
        else:
            peer.ok()
    peer.seq = 0
    peer.error(int(args.arg or 4031), b"The client was disconnected by the server because of inactivity.")
    peer.read()


@scenario
def prepare_definitions(peer, args):
    """A statement holding the trigger is prepared with one column
    announced and --arg column definitions sent."""
    peer.login()
    while True:
        packet = peer.read()
        if not packet or packet[0] == COM_QUIT:
            return
        if packet[0] == COM_STMT_PREPARE and args.trigger in packet[1:]:
            peer.prepared(1, definitions=int(args.arg), params=markers(packet[1:]))
        elif packet[0] == COM_STMT_PREPARE:
            peer.prepared(1 if packet[1:].upper().lstrip().startswith(b"SELECT") else 0, params=markers(packet[1:]))
        elif packet[0] == COM_QUERY and packet[1:].upper().lstrip().startswith(b"SELECT"):
            peer.result([b"v"], [[b"1"]])
        elif packet[0] != COM_STMT_CLOSE:
            peer.ok()


def answer_statements(peer, prepare, executions=False):
    """After the login, answers commands until the client quits: each
    prepare by prepare(text) (reported "prepare"), each statement close
    reported ("close ID"), each execution with an OK (reported "execute"
    when executions is set), queries with one row, the rest with an OK."""
    peer.login()
    while True:
        packet = peer.read()
        if not packet or packet[0] == COM_QUIT:
            return
        if packet[0] == COM_STMT_PREPARE:
            report("prepare")
            prepare(packet[1:])
        elif packet[0] == COM_STMT_CLOSE:
            report("close %d" % int.from_bytes(packet[1:5], "little"))
        elif packet[0] == COM_STMT_EXECUTE and executions:
            report("execute")
            peer.ok(affected=1)
        elif packet[0] == COM_QUERY and packet[1:].upper().lstrip().startswith(b"SELECT"):
            peer.result([b"v"], [[b"1"]])
        else:
            peer.ok()


@scenario
def prepare_params(peer, args):
    """A statement holding the trigger is prepared with --arg parameters
    announced, whatever its text holds (any other with its markers); see
    answer_statements for the rest."""
    def prepare(text):
        params = int(args.arg) if args.trigger in text else markers(text)
        peer.prepared(1 if text.upper().lstrip().startswith(b"SELECT") else 0, params=params)

    answer_statements(peer, prepare, executions=True)


@scenario
def same_statement_id(peer, args):
    """Every prepare is answered with statement id 1 (a statement without
    columns), every execution with an OK."""
    answer_statements(peer, lambda text: peer.prepared(0, statement_id=1, params=markers(text)))


def serve_one(sock, args, deadline):
    peer = Peer(sock, deadline, args.context)
    if args.track:
        peer.extra_caps |= SESSION_TRACK
    try:
        SCENARIOS[args.scenario](peer, args)
    except ClientGone:
        pass
    finally:
        peer.sock.close()
        sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("--trigger", default="SELECT")
    p.add_argument("--lifetime", type=float, default=30)
    p.add_argument("--arg", default="")
    p.add_argument("--tls", default="")
    p.add_argument("--track", action="store_true")
    args = p.parse_args()
    args.trigger = args.trigger.encode()
    args.context = None
    if args.tls:
        import ssl
        args.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        args.context.load_cert_chain(os.path.join(args.tls, "cert.pem"), os.path.join(args.tls, "key.pem"))
    deadline = time.monotonic() + args.lifetime
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    report(str(listener.getsockname()[1]))
    while time.monotonic() < deadline:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve_one, args=(sock, args, deadline), daemon=True).start()
    listener.close()
    # Connections still open end with the process.
    sys.stdout.flush()
    os._exit(0)


class ScriptedServer:
    """The server above as a child process of the test."""

    def __init__(self, scenario_name, trigger="SELECT", lifetime=30, arg="", tls="", track=False):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), scenario_name,
                                      "--trigger", trigger, "--lifetime", str(lifetime), "--arg", arg,
                                      "--tls", str(tls)] + (["--track"] if track else []),
                                     stdout=subprocess.PIPE, text=True,
                                     env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        self.port = int(self.proc.stdout.readline())

    def report_lines(self, timeout=10):
        """The lines the scenario printed (the process is stopped first)."""
        self.stop()
        out, _ = self.proc.communicate(timeout=timeout)
        return out.splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    main()
