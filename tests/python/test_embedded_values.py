"""Values bound on the embedded road (Embedded=True, the MariaDB embedded
server library in the process) reach the server and come back as they do
over TCP: each kind of value, the server's own reading of it (HEX, its
collation), under a client character set that reads bytes otherwise; and a
connect the server refuses carries the server's error, with nothing written
to the process's stderr, and a database whose name needs quoting is
entered as named. The same program runs in a child process on each
road (the embedded one with a data folder of its own); mysqlclient gives
the refusal's code and message."""
import ctypes
import json
import os
import subprocess
import sys

import pytest

from helpers import MODULE_DIR

try:
    ctypes.CDLL("libmariadbd.so.19")
except OSError:
    pytestmark = pytest.mark.skip(reason="libmariadbd19 is not installed")

# The program of each road: its connection's keywords in argv[1] (JSON);
# prints one JSON object, each value as its type's name and the repr of its
# value (a mysql.binary by its bytes).
PROBE = r"""
import datetime, decimal, json, sys
import mysql

args = json.loads(sys.argv[1])
out = {}

def shown(v):
    return "%s %r" % (type(v).__name__, getattr(v, "value", v))

try:
    mysql.connect(**dict(args, database="zq_no_such_database")).close()
    out["refused"] = "connected"
except mysql.Error as e:
    out["refused"] = [e.error_code, str(e)]

VALUES = [
    ("datetime", datetime.datetime(2024, 1, 2, 3, 4, 5, 678901)),
    ("date", datetime.date(2024, 1, 2)),
    ("time", datetime.time(1, 2, 3, 456000)),
    ("midnight", datetime.time(0, 0)),
    ("bytes", b"ab"),
    ("no bytes", b""),
    ("nul and 0xff", b"\x00\xff"),
    ("gbk lead byte", b"\xbf'x"),
    ("long bytes", bytes(range(256)) * 300),
    ("long text", "x" * 65536 + "\u00e9"),
    ("text", "a\u00e9\U0001F600"),
    ("decimal", decimal.Decimal("-12345678901234567890.0123456789")),
    ("uint64", 2 ** 64 - 1),
    ("int64", -2 ** 63),
    ("float", 1.5),
    ("bool", True),
    ("null", None),
]
c = mysql.connect(**args)
k = c.cursor()
for charset in ("utf8mb4", "gbk"):
    k.execute("SET character_set_client = " + charset)
    for name, v in VALUES:
        # Text beyond ASCII goes in the set the connection was opened with.
        if charset != "utf8mb4" and isinstance(v, str):
            continue
        try:
            k.execute("SELECT :v, HEX(:v), COLLATION(:v)", {"v": v})
            out[charset + " " + name] = [shown(x) for x in k.fetchall()[0]]
        except mysql.Error as e:
            out[charset + " " + name] = [type(e).__name__, str(e)]
c.close()

# A database name the session's USE must quote (a backtick, a letter
# beyond ASCII) is entered as named.
if args.get("Embedded"):
    name = "zq`q \u00e9"
    c = mysql.connect(**args)
    c.cursor().execute("CREATE DATABASE `%s`" % name.replace("`", "``"))
    c.close()
    c = mysql.connect(**dict(args, database=name))
    k = c.cursor()
    k.execute("SELECT DATABASE()")
    out["entered"] = [name, k.fetchall()[0][0]]
    c.close()
print(json.dumps(out))
"""


def run(code, args, home=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    if home is not None:
        # The embedded server reads its options from the home folder's .my.cnf.
        env["HOME"] = str(home)
    proc = subprocess.run([sys.executable, "-c", code, json.dumps(args)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr[-3000:])
    return json.loads(proc.stdout), proc.stderr


def embedded_home(tmp_path):
    for sub in ("data", "tmp"):
        (tmp_path / sub).mkdir()
    (tmp_path / ".my.cnf").write_text("[embedded]\ndatadir=%s/data\ntmpdir=%s/tmp\ninnodb-buffer-pool-size=16M\n"
                                      "innodb-log-file-size=4M\nskip-grant-tables\nmax-allowed-packet=64M\n"
                                      % (tmp_path, tmp_path))
    return tmp_path


def test_bound_values_and_a_refused_connect_match_the_server_road(server, tmp_path):
    tcp_args = dict(host=server.host, port=server.port, user=server.user, password=server.password,
                    database=server.database)
    over_tcp, _ = run(PROBE, tcp_args)
    embedded, err = run(PROBE, {"Embedded": True}, embedded_home(tmp_path))
    MySQLdb = pytest.importorskip("MySQLdb")
    with pytest.raises(MySQLdb.OperationalError) as caught:
        MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                        db="zq_no_such_database")
    code, message = caught.value.args
    # The refusal is mysqlclient's; the library writes nothing of its own to
    # the process's stderr; the rest is the server road's.
    over_tcp.pop("refused")
    name, entered = embedded.pop("entered")
    want = dict(over_tcp, refused=[str(code), message], entered=name, stderr="")
    assert dict(embedded, entered=entered, stderr=err) == want
