"""Names of the hosts file: the module reaches the address getaddrinfo gives.

The module reads /etc/hosts in its own process where the file alone decides
a look-up, and leaves every other name to its helper program. Each case
here is a hosts file (and a name-service switch) bound over the real ones
in a private mount namespace (unshare -m, as root, the way CI runs; skipped
where none can be made), a host and an IP version. A listener on every
loopback address (one dual-stack socket) tells which address a connect
reached; beside it, getaddrinfo in the same process (socket.getaddrinfo,
the family the IP version asks for) and, for look-ups of both families,
mysqlclient. The module must reach getaddrinfo's first address, or nothing
where getaddrinfo finds none.

The cases: IPv6 lines that the C library maps for an IPv4 look-up ("::1",
"::ffff:a.b.c.d"), hosts the C library reads as numbers (inet_aton's forms)
though a line names them, a NUL in a line, comments, blanks of each kind,
case, aliases, trailing dots, several lines for a name, and a switch whose
last "hosts" line the C library takes."""
import json
import os
import subprocess
import sys
import tempfile

import pytest

from helpers import MODULE_DIR, namespace_ready

FILES = "hosts: files\n"
# The C library takes the last "hosts" line, blanks before the colon or not.
FILES_THEN_DNS = "hosts: files\nhosts : dns\n"

# (id, hosts file, host, IP version, name-service switch)
CASES = [
    # For IPv4 the C library maps a "::1" line to 127.0.0.1 and a mapped
    # line to its IPv4 address; the first line decides the first address.
    ("loopback-v6-line-first", b"::1 h\n127.0.0.35 h\n", "h", "ivIPv4", FILES),
    ("loopback-v6-line-alone", b"::1 h\n", "h", "ivIPv4", FILES),
    ("mapped-line-first", b"::ffff:127.0.0.36 h\n127.0.0.37 h\n", "h", "ivIPv4", FILES),
    ("mapped-line-alone", b"::ffff:127.0.0.36 h\n", "h", "ivIPv4", FILES),
    ("other-v6-line-left-out", b"::2 h\n127.0.0.37 h\n", "h", "ivIPv4", FILES),
    ("loopback-v6-line-both", b"::1 h\n127.0.0.35 h\n", "h", "ivIPBoth", FILES),
    ("mapped-line-both", b"::ffff:127.0.0.36 h\n127.0.0.37 h\n", "h", "ivIPBoth", FILES),
    ("loopback-v6-line-ipv6", b"::1 h\n127.0.0.35 h\n", "h", "ivIPv6", FILES),
    # A host the C library reads as a number is that number: a line that
    # names its spelling is never read.
    ("short-number", b"127.0.0.38 127.1\n", "127.1", "ivIPv4", FILES),
    ("hex-number", b"127.0.0.38 0x7f.1\n", "0x7f.1", "ivIPv4", FILES),
    ("octal-number", b"127.0.0.38 0177.0.0.2\n", "0177.0.0.2", "ivIPv4", FILES),
    ("one-number", b"127.0.0.38 2130706435\n", "2130706435", "ivIPv4", FILES),
    ("short-number-both", b"127.0.0.38 127.1\n", "127.1", "ivIPBoth", FILES),
    # A NUL ends a line for the C library.
    ("nul-before-the-name", b"127.0.0.39 n\0 h\n", "h", "ivIPv4", FILES),
    ("nul-inside-the-name", b"127.0.0.39 h\0x\n", "h", "ivIPv4", FILES),
    ("nul-after-the-address", b"127.0.0.39\0 h\n127.0.0.40 h\n", "h", "ivIPv4", FILES),
    ("nul-line-then-the-name", b"127.0.0.39 n\0 h\n127.0.0.40 h\n", "h", "ivIPv4", FILES),
    # Comments, blanks, case, aliases, trailing dots, several lines.
    ("comment", b"127.0.0.43 a # h\n127.0.0.44 b#h\n", "h", "ivIPv4", FILES),
    ("comment-line", b"# 127.0.0.43 h\n127.0.0.44 h\n", "h", "ivIPv4", FILES),
    ("blanks", b"127.0.0.45\tt1\x0bt2\x0ct3\r\n", "t3", "ivIPv4", FILES),
    ("case", b"127.0.0.46 MiXeD.Test\n", "mixed.TEST", "ivIPv4", FILES),
    ("alias", b"127.0.0.47 canon alias1 alias2\n", "alias2", "ivIPv4", FILES),
    ("trailing-dot-asked", b"127.0.0.48 dot.test\n", "dot.test.", "ivIPv4", FILES),
    ("trailing-dot-written", b"127.0.0.48 dot.test.\n", "dot.test.", "ivIPv4", FILES),
    ("two-lines", b"127.0.0.49 m\n127.0.0.50 m\n", "m", "ivIPv4", FILES),
    ("one-address-twice", b"127.0.0.1 d\n::1 d\n", "d", "ivIPv4", FILES),
    ("beyond-ascii", b"127.0.0.51 caf\xc3\xa9 h\n", "h", "ivIPv4", FILES),
    ("missing", b"127.0.0.52 other\n", "h", "ivIPv4", FILES),
    # The switch: the C library reads the second "hosts" line and asks the
    # name server (none answers here), never the file.
    ("switch-last-line-wins", b"127.0.0.53 h\n", "h", "ivIPv4", FILES_THEN_DNS),
]

# Runs in the namespace, in an interpreter of its own: for each case of
# config["cases"] (id, hosts file, host, IP version) it writes the file in
# place (the bind mount keeps its inode) and connects three ways.
SCENARIO = r"""
import json
import socket
import sys
import threading

import mysql
try:
    import MySQLdb
except ImportError:
    MySQLdb = None

config = json.loads(sys.argv[1])
listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
listener.bind(("::", 0))
listener.listen(16)
port = listener.getsockname()[1]
reached = []

def accept():
    while True:
        conn, _ = listener.accept()
        reached.append(conn.getsockname()[0])
        conn.close()

threading.Thread(target=accept, daemon=True).start()

def plain(address):
    # An IPv4 address (or an IPv4-mapped one) as the listener shows it.
    return address[7:] if address.startswith("::ffff:") and "." in address else address

def one_connect(connect):
    del reached[:]
    try:
        connect().close()
    except Exception:
        pass
    assert len(reached) <= 1, reached
    return plain(reached[0]) if reached else None

families = {"ivIPv4": socket.AF_INET, "ivIPBoth": socket.AF_UNSPEC, "ivIPv6": socket.AF_UNSPEC}
report = {}
for case_id, hosts, host, version in config["cases"]:
    with open("/etc/hosts", "wb") as f:
        f.write(bytes.fromhex(hosts))
    try:
        found = socket.getaddrinfo(host.encode(), port, families[version], socket.SOCK_STREAM, socket.IPPROTO_TCP)
        gai = [plain(a[4][0]) for a in found]
    except socket.gaierror as e:
        gai = []
    row = {"getaddrinfo": gai,
           "module": one_connect(lambda: mysql.connect(host=host, port=port, user="u", IPVersion=version,
                                                       ConnectionTimeout=5))}
    if MySQLdb and families[version] == socket.AF_UNSPEC:
        row["mysqlclient"] = one_connect(lambda: MySQLdb.connect(host=host, port=port, user="u",
                                                                 connect_timeout=5))
    report[case_id] = row
print(json.dumps(report), flush=True)
"""


def run_cases(nsswitch, cases):
    """Runs the cases under one name-service switch; returns their rows."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name, text in (("hosts", ""), ("nsswitch.conf", nsswitch),
                           ("resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n")):
            paths[name] = os.path.join(tmp, name)
            with open(paths[name], "w") as f:
                f.write(text)
        config = {"cases": [(c[0], c[1].hex(), c[2], c[3]) for c in cases]}
        env = dict(os.environ)
        env["PYTHONPATH"] = MODULE_DIR
        shell = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && '
                 'mount --bind "$3" /etc/resolv.conf && shift 3 && exec "$@"')
        proc = subprocess.run(["unshare", "-m", "sh", "-c", shell, "sh", paths["hosts"], paths["nsswitch.conf"],
                               paths["resolv.conf"], sys.executable, "-c", SCENARIO, json.dumps(config)],
                              env=env, capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def rows():
    reason = namespace_ready()
    if reason:
        pytest.skip(reason)
    found = {}
    for nsswitch in (FILES, FILES_THEN_DNS):
        found.update(run_cases(nsswitch, [c for c in CASES if c[4] == nsswitch]))
    return found


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_the_module_reaches_the_address_getaddrinfo_gives(rows, case):
    row = rows[case[0]]
    first = row["getaddrinfo"][0] if row["getaddrinfo"] else None
    assert row["module"] == first, row
    if "mysqlclient" in row:
        assert row["mysqlclient"] == first, row
