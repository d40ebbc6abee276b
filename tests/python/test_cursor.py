"""The cursor against the test server: parameters by name and by position,
the fetch methods and iteration, scroll, description, rowcount, lastrowid,
row types, values that round-trip (unsigned 64-bit, NUL characters,
decimals), every column of an all-types table against the mariadb
command-line client, the PEP 249 cursor interface and the fixed messages."""
import datetime
import decimal
import gc
import os
import subprocess
import uuid

import pytest

import mysql
from helpers import EMBEDDED, MYSQLCLIENT, OWN_PROGRAM, run_python

pytestmark = pytest.mark.embedded_road


@pytest.fixture
def table(conn):
    name = "zq_cur_" + uuid.uuid4().hex[:8]
    c = conn.cursor()
    c.execute("CREATE TABLE %s (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), n INT)" % name)
    c.executemany("INSERT INTO %s (name, n) VALUES (:name, :n)" % name,
                  [("r%d" % i, i) for i in range(1, 6)])
    yield name
    c.execute("DROP TABLE %s" % name)


def test_parameters_by_name_and_by_position(cur, table):
    cur.execute("SELECT name FROM %s WHERE n = :n" % table, {"n": 2})
    assert cur.fetchall() == [("r2",)]
    cur.execute("SELECT name FROM %s WHERE n = :n" % table, [3])
    assert cur.fetchall() == [("r3",)]
    cur.execute("SELECT name FROM %s WHERE n = :n" % table, (4,))
    assert cur.fetchall() == [("r4",)]
    # Extra positional arguments form one parameter set.
    cur.execute("SELECT name FROM %s WHERE n BETWEEN :a AND :b ORDER BY n" % table, 2, 3)
    assert cur.fetchall() == [("r2",), ("r3",)]
    cur.execute("SELECT name FROM %s WHERE n = ?" % table, [5])
    assert cur.fetchall() == [("r5",)]
    # A marker inside a literal binds nothing.
    cur.execute("SELECT 'thi%s :may ca%(u)se? troub:1e'")
    assert cur.fetchall() == [("thi%s :may ca%(u)se? troub:1e",)]


# (call, rows): None for the parameters means none, as with other drivers.
NO_PARAMETERS = [
    (lambda c: c.execute("SELECT 1", None), [(1,)]),
    (lambda c: c.execute("SELECT '10:20 :x ?'", None), [("10:20 :x ?",)]),
    (lambda c: c.execute("SELECT 2", ()), [(2,)]),
    (lambda c: c.execute("SELECT 3"), [(3,)]),
    (lambda c: c.execute("SELECT :a", (None,)), [(None,)]),
    # Two values after the text are one set of two, None among them.
    (lambda c: c.execute("SELECT :a, :b", None, None), [(None, None)]),
]


@pytest.mark.parametrize("call,rows", NO_PARAMETERS)
def test_none_means_no_parameters(cur, call, rows):
    call(cur)
    assert cur.fetchall() == rows


def test_none_parameters_for_a_statement_with_markers_is_an_error(cur):
    with pytest.raises(mysql.OperationalError, match="^incorrect number of parameter values$"):
        cur.execute("SELECT :a", None)


def test_parameter_errors_have_exact_messages(cur, table):
    with pytest.raises(mysql.OperationalError, match="^parameter `nope` not found$"):
        cur.execute("SELECT name FROM %s WHERE n = :n" % table, {"nope": 1})
    with pytest.raises(mysql.OperationalError, match="^incorrect number of parameter values$"):
        cur.execute("SELECT name FROM %s WHERE n = :n" % table, [1, 2])
    with pytest.raises(mysql.OperationalError, match="unsupported value type|cannot create"):
        cur.execute("SELECT :a", [object()])


def test_fetch_methods_and_iteration(cur, table):
    sql = "SELECT n FROM %s ORDER BY n" % table
    cur.execute(sql)
    assert cur.rownumber == 0
    assert cur.fetchone() == (1,)
    assert cur.rownumber == 1
    assert cur.fetchmany() == [(2,)]
    cur.arraysize = 2
    assert cur.fetchmany() == [(3,), (4,)]
    assert cur.fetchmany(-3) == [(5,)]
    assert cur.fetchone() is None
    assert cur.fetchmany() == [] and cur.fetchall() == []
    cur.execute(sql)
    cur.arraysize = 0
    assert cur.fetchmany(0) == [(1,)] and cur.arraysize == 1
    assert cur.fetchall() == [(2,), (3,), (4,), (5,)]
    cur.execute(sql)
    assert [r[0] for r in cur] == [1, 2, 3, 4, 5]
    cur.execute(sql)
    assert iter(cur) is cur
    for _ in range(5):
        cur.next()
    with pytest.raises(StopIteration) as info:
        cur.next()
    assert info.value.value is cur


def test_large_results_read_every_way(cur):
    # A result of several blocks: every way of reading it (and of mixing
    # the ways) gives the rows as they come.
    n = 9000
    sql = "SELECT seq, CONCAT('r', seq), IF(MOD(seq, 7) = 0, NULL, seq / 4) FROM seq_1_to_%d" % n
    want = [(i, "r%d" % i, None if i % 7 == 0 else i / 4) for i in range(1, n + 1)]
    cur.execute(sql)
    assert cur.rowcount == n
    assert cur.fetchone() == want[0]
    assert cur.fetchmany(4000) == want[1:4001]
    assert cur.fetchall() == want[4001:]
    cur.scroll(8990, mode="absolute")
    assert cur.fetchall() == want[8990:]
    cur.execute(sql)
    assert [r for r in cur] == want
    # Another row type after the execute.
    cur.execute(sql)
    cur.rowtype = dict
    rows = cur.fetchall()
    assert len(rows) == n and rows[4501] == {"seq": 4502, "CONCAT('r', seq)": "r4502",
                                            "IF(MOD(seq, 7) = 0, NULL, seq / 4)": 4502 / 4}
    cur.rowtype = tuple
    # A cast that fails on one row: the rows before it come, then the error.
    cur.addtypecast("v", int)
    cur.execute("SELECT IF(seq = 6000, 'x', CAST(seq AS CHAR)) AS v FROM seq_1_to_%d" % n)
    assert cur.fetchmany(5999) == [(i,) for i in range(1, 6000)]
    with pytest.raises(mysql.DataError, match="cast column `v`"):
        cur.fetchone()


def _arena_hooks():
    import ctypes

    class Hooks(ctypes.Structure):
        _fields_ = [("ctx", ctypes.c_void_p), ("alloc", ctypes.c_void_p), ("free", ctypes.c_void_p)]

    hooks = Hooks()
    ctypes.pythonapi.PyObject_GetArenaAllocator(ctypes.byref(hooks))
    return (hooks.ctx, hooks.alloc, hooks.free)


def test_bulk_fetches_build_every_row_and_leave_the_allocator_as_found(cur):
    # Bulk fetches (the row list made at its final length, cut when fewer
    # rows come); the rows are checked against Python's own arithmetic, and
    # the object allocator's hooks are the same after every fetch.
    n = 60000
    hooks = _arena_hooks()
    sql = "SELECT seq, CONCAT('v', seq), seq / 4, IF(seq MOD 5 = 0, NULL, seq) FROM seq_1_to_%d" % n

    def row(i):
        return (i, "v%d" % i, decimal.Decimal(i) / 4, None if i % 5 == 0 else i)

    cur.execute(sql)
    first = cur.fetchmany(40000)
    assert _arena_hooks() == hooks
    rest = cur.fetchall()
    assert _arena_hooks() == hooks
    assert len(first) == 40000 and len(rest) == n - 40000
    got = first + rest
    assert all(got[i - 1] == row(i) for i in range(1, n + 1))
    assert cur.fetchall() == [] and cur.rownumber == n
    # After a scroll the rows left are counted from the new position.
    cur.scroll(n - 3, "absolute")
    assert cur.fetchall() == [row(n - 2), row(n - 1), row(n)]
    cur.scroll(0, "absolute")
    assert len(cur.fetchmany(n + 10)) == n
    assert _arena_hooks() == hooks


def _rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_large_fetch_rows_are_right_and_their_memory_goes_back(cur):
    # Tens of MiB of rows: they match Python's arithmetic, no thread is
    # left behind when fetchall returns (on the server road: the embedded
    # server's own workers come and go in the process as it works), and
    # once the rows are dropped the kernel has their memory back (when
    # objects come from Python's own allocator: under PYTHONMALLOC=malloc
    # there are no arenas, and the sanitizer's malloc holds freed memory
    # back).
    pymalloc = "malloc" not in os.environ.get("PYTHONMALLOC", "")
    n = 300000
    threads = len(os.listdir("/proc/self/task"))
    cur.execute("SELECT seq, CAST(seq AS SIGNED) * 3 - 7, IF(seq MOD 7 = 0, NULL, seq MOD 1000) FROM seq_1_to_%d" % n)
    gc.collect()
    stored = _rss_kib()
    rows = cur.fetchall()
    assert EMBEDDED or len(os.listdir("/proc/self/task")) == threads
    grown = _rss_kib() - stored
    assert grown > 30 * 1024
    assert len(rows) == n
    assert all(row == (i, i * 3 - 7, None if i % 7 == 0 else i % 1000) for i, row in enumerate(rows, 1))
    del rows
    gc.collect()
    assert not pymalloc or _rss_kib() - stored < grown // 4
    # The same through fetchmany, with rows kept from one call to the next.
    cur.execute("SELECT seq, CAST(seq AS SIGNED) * 3 - 7, IF(seq MOD 7 = 0, NULL, seq MOD 1000) FROM seq_1_to_%d" % n)
    parts = [cur.fetchmany(n // 2), cur.fetchmany(n)]
    assert [len(p) for p in parts] == [n // 2, n - n // 2]
    assert parts[0][0] == (1, -4, 1) and parts[1][-1] == (n, 3 * n - 7, n % 1000)
    del parts
    gc.collect()
    assert not pymalloc or _rss_kib() - stored < grown // 4


def test_scroll(cur, table):
    cur.execute("SELECT n FROM %s ORDER BY n" % table)
    with pytest.raises(IndexError, match="^invalid scroll value$"):
        cur.scroll(-1)
    cur.fetchall()
    cur.scroll(0, "absolute")
    assert cur.fetchone() == (1,)
    cur.scroll(4, mode="ABSOLUTE")
    assert cur.fetchone() == (5,)
    cur.scroll(-3)
    assert cur.fetchone() == (3,)
    with pytest.raises(IndexError, match="^invalid scroll value$"):
        cur.scroll(5, "absolute")
    assert cur.fetchone() == (4,)
    with pytest.raises(mysql.ProgrammingError, match="^invalid scroll mode$"):
        cur.scroll(1, "sideways")


def test_description_rowcount_and_lastrowid(cur, table):
    assert cur.description is None and cur.rowcount == -1 and cur.lastrowid is None
    assert cur.rownumber is None
    cur.execute("SELECT id, name, n FROM %s" % table)
    assert cur.rowcount == 5
    names = [d[0] for d in cur.description]
    assert names == ["id", "name", "n"]
    for d in cur.description:
        assert len(d) == 7 and tuple(d)[0] == d.name
    assert cur.description[0][1] == mysql.NUMBER and cur.description[0][1] != mysql.STRING
    assert cur.description[1][1] == mysql.STRING
    assert cur.description[1][2] is not None  # display size of a character column
    cur.execute("INSERT INTO %s (name, n) VALUES (:a, :b)" % table, ["new", 9])
    assert cur.description is None
    assert cur.rowcount == 1
    first = cur.lastrowid
    assert first == 6
    cur.executemany("INSERT INTO %s (name, n) VALUES (:a, :b)" % table, [["x", 10], ["y", 11]])
    assert cur.rowcount == 2
    cur.execute("UPDATE %s SET n = n + 100 WHERE n > :n" % table, [8])
    assert cur.rowcount == 3
    assert cur.lastrowid == -1
    cur.executemany("UPDATE %s SET name = :a WHERE n = :b" % table, [["p", 109], ["q", 110], ["z", 0]])
    assert cur.rowcount == 2
    cur.execute("SELECT * FROM %s WHERE 1 = 0" % table)
    assert cur.rowcount == 0 and cur.fetchall() == [] and len(cur.description) == 3
    # No parameter sets: nothing runs.
    for empty in ([], ()):
        cur.executemany("INSERT INTO %s (name, n) VALUES (:a, :b)" % table, empty)
        assert cur.rowcount == 0
    cur.execute("SELECT COUNT(*) FROM %s" % table)
    assert cur.fetchone() == (8,)


def test_non_row_statements_and_fetch_order(cur, table):
    with pytest.raises(mysql.ProgrammingError,
                       match="^cannot fetch from a cursor which is not executed yet$"):
        cur.fetchone()
    cur.execute("UPDATE %s SET n = n WHERE 1 = 0" % table)
    for call in (cur.fetchone, cur.fetchall, cur.fetchmany):
        with pytest.raises(mysql.ProgrammingError, match="^the cursor does not return rows$"):
            call()


def test_query_text_checks(cur):
    with pytest.raises(mysql.ProgrammingError, match="^no query specified$"):
        cur.execute()
    for bad in (b"SELECT 1", 5, " \t\r\n "):
        with pytest.raises(mysql.ProgrammingError, match="^invalid query specified$"):
            cur.execute(bad)
    with pytest.raises(mysql.ProgrammingError, match="^cannot execute a cursor with an empty query$"):
        cur.executemany("  ", [])
    cur.execute("\n\t SELECT 7 \n")
    assert cur.fetchall() == [(7,)]
    cur.executemany(b"SELECT :a", [[8]])
    assert cur.fetchall() == [(8,)]


@pytest.mark.parametrize("piece", ["a'b\\c:d?e\"f", "\u00e9\u20ac\U0001F600 :x ?"], ids=["ascii", "utf8"])
def test_long_texts_reach_the_server_intact(cur, piece):
    # Texts past the size whose statements the connection keeps, one past a
    # 16 MiB packet, each run twice and with a short one between: the
    # server's digest of the literal matches the text sent.
    import hashlib
    for count in (300_000, 17_000_000 // len(piece.encode())):
        value = piece * count
        literal = "'" + value.replace("\\", "\\\\").replace("'", "''") + "'"
        text = " \n SELECT MD5(%s) -- :y ?\n " % literal
        expected = [(hashlib.md5(value.encode()).hexdigest(),)]
        for _ in range(2):
            cur.execute(text)
            assert cur.fetchall() == expected
            cur.execute("SELECT 1")
            assert cur.fetchall() == [(1,)]


@pytest.mark.server_road(MYSQLCLIENT)
@pytest.mark.parametrize("piece", ["a'b\\c_d%e", "\u00e9\u20ac\U0001F600'"], ids=["ascii", "utf8"])
def test_long_values_written_into_a_show_match_as_bound(server, cur, piece):
    # SHOW takes no server-side parameters: a long bound value is written
    # into the text. The pattern matches what mysqlclient's does.
    MySQLdb = pytest.importorskip("MySQLdb")
    theirs = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                             db=server.database, charset="utf8mb4")
    try:
        for value, matches in (("version" + piece * (3_000_000 // len(piece)), False),
                               ("ver%" + piece * (3_000_000 // len(piece)) + "%", False), ("ver%", True)):
            cur.execute("SHOW VARIABLES LIKE ?", (value,))
            ours = cur.fetchall()
            c = theirs.cursor()
            c.execute("SHOW VARIABLES LIKE %s", (value,))
            assert [tuple(r) for r in ours] == [tuple(r) for r in c.fetchall()]
            assert bool(ours) == matches
    finally:
        theirs.close()


@pytest.mark.parametrize("head, piece, count", [
    ("", "a", 0), ("", "abc", 3), ("", "a", 3_000_000), ("\u00e9", "b", 3_000_000),
    ("", "b", 3_000_000), ("x", "\U0001F600", 300_000),
], ids=["empty", "short", "ascii", "first-char-not-ascii", "ascii-then-not", "four-byte"])
def test_long_text_values_come_back_as_the_server_made_them(cur, head, piece, count):
    # The server builds the value: ASCII or not at its start, its end, and
    # past the first megabyte.
    tail = "\u00e9" if head == "" and piece == "b" else ""
    cur.execute("SELECT CONCAT(?, REPEAT(?, ?), ?)", (head, piece, count, tail))
    assert cur.fetchall() == [(head + piece * count + tail,)]


def test_row_types(cur):
    cur.execute("SELECT 1 AS a, 'x' AS b")
    assert cur.rowtype is tuple
    # A tuple of values that hold no objects is left out of the cyclic
    # collector's lists, as CPython leaves such tuples; a list stays in.
    row = cur.fetchone()
    assert row == (1, "x") and not gc.is_tracked(row)
    cur.rowtype = list
    cur.execute("SELECT 1 AS a, 'x' AS b")
    row = cur.fetchone()
    assert row == [1, "x"] and gc.is_tracked(row)
    cur.rowtype = " \tDICT\n"
    assert cur.rowtype is dict
    cur.execute("SELECT 1 AS a, 'x' AS b")
    assert cur.fetchall() == [{"a": 1, "b": "x"}]
    for bad in ("object", 3, "set"):
        with pytest.raises(mysql.ProgrammingError, match="^invalid row type$"):
            cur.rowtype = bad


def test_named_cursor_runs_once(conn):
    cur = conn.cursor("c1")
    cur.execute("SELECT 1")
    with pytest.raises(mysql.ProgrammingError, match="^named cursor can not be executed more than once$"):
        cur.execute("SELECT 1")


def test_closed_cursor(conn):
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert repr(cur).endswith("cursor state: EXECUTED>")
    cur.close()
    assert repr(cur).endswith("cursor state: CLOSED>")
    calls = [cur.close, lambda: cur.execute("SELECT 1"), lambda: cur.executemany("SELECT 1", []),
             cur.fetchone, cur.fetchall, cur.fetchmany, lambda: cur.scroll(0), cur.setinputsizes,
             lambda: cur.setoutputsize(1), cur.cleartypecast, lambda: cur.addtypecast(mysql.STRING, str),
             lambda: next(iter(cur))]
    for call in calls:
        with pytest.raises(mysql.InterfaceError, match="^the cursor already closed$"):
            call()
    assert cur.rownumber is None and cur.rowcount == -1 and cur.connection is conn


def test_values_round_trip(cur):
    name = "zq_rt_" + uuid.uuid4().hex[:8]
    cur.execute("CREATE TABLE %s (u BIGINT UNSIGNED, s BIGINT, t TEXT, b BLOB, d DECIMAL(30,10), "
                "dt DATETIME(6), dd DATE, tm TIME(6), f DOUBLE)" % name)
    try:
        row = (2 ** 64 - 1, -2 ** 63, "a\x00b\u00e9\U0001f600"[:4], b"\x00\xff\x01",
               decimal.Decimal("12345678901234567890.0123456789"),
               datetime.datetime(2024, 2, 29, 12, 34, 56, 123456), datetime.date(1000, 1, 1),
               datetime.time(23, 59, 59, 999999), 1.5e-300)
        cur.execute("INSERT INTO %s VALUES (:u, :s, :t, :b, :d, :dt, :dd, :tm, :f)" % name, row)
        cur.execute("SELECT u, s, t, b, CAST(d AS CHAR), dt, dd, tm, f FROM %s" % name)
        got = cur.fetchone()
        assert got[0] == 2 ** 64 - 1 and got[1] == -2 ** 63
        assert got[2] == row[2]
        assert got[3] == row[3]
        assert decimal.Decimal(got[4]) == row[4]
        assert got[5:] == row[5:]
        # Values the driver returns can be sent back.
        cur.execute("SELECT COUNT(*) FROM %s WHERE u = :u AND t = :t AND dt = :dt" % name,
                    [got[0], got[2], got[5]])
        assert cur.fetchone() == (1,)
        cur.execute("SELECT d FROM %s" % name)
        assert isinstance(cur.fetchone()[0], float)
    finally:
        cur.execute("DROP TABLE %s" % name)


CURSOR_METHODS = ["close", "execute", "executemany", "fetchone", "fetchmany", "fetchall",
                  "setinputsizes", "setoutputsize", "scroll", "next", "addtypecast", "cleartypecast"]
CURSOR_ATTRIBUTES = ["description", "rowcount", "arraysize", "rownumber", "connection",
                     "lastrowid", "rowtype"]


def test_pep249_cursor_interface(cur):
    for name in CURSOR_METHODS:
        assert callable(getattr(cur, name)), name
    for name in CURSOR_ATTRIBUTES:
        assert hasattr(cur, name), name
    assert cur.arraysize == 1
    assert cur.setinputsizes() is None and cur.setoutputsize(10) is None
    assert cur.setinputsizes([None, int]) is None
    cur.setinputsizes()


# ---- the all-types table against the command-line client ----------------------

ALL_TYPES = """CREATE TABLE {t} (id INT PRIMARY KEY, c_tiny TINYINT, c_utiny TINYINT UNSIGNED,
  c_small SMALLINT, c_usmall SMALLINT UNSIGNED, c_medium MEDIUMINT, c_int INT, c_uint INT UNSIGNED,
  c_big BIGINT, c_ubig BIGINT UNSIGNED, c_float FLOAT, c_double DOUBLE, c_dec DECIMAL(30,10),
  c_date DATE, c_dt DATETIME(6), c_dt0 DATETIME, c_ts TIMESTAMP NULL, c_time TIME(6), c_year YEAR,
  c_char CHAR(5), c_vc VARCHAR(20), c_text TEXT, c_bin BINARY(3), c_vbin VARBINARY(10),
  c_blob BLOB, c_enum ENUM('a','b'), c_bit BIT(9))"""

ALL_ROWS = """INSERT INTO {t} VALUES
 (1, -128, 0, -32768, 0, -8388608, -2147483648, 0, -9223372036854775808, 0, -1.5, -2.25e-300,
  -12345678901234567890.0123456789, '1000-01-01', '1000-01-01 00:00:00.000001',
  '1970-01-01 00:00:00', '1970-01-02 00:00:00', '00:00:00', 1901, 'a', 'a', '', 'ab', '', '',
  'a', b'0'),
 (2, 127, 255, 32767, 65535, 8388607, 2147483647, 4294967295, 9223372036854775807,
  18446744073709551615, 3.25, 1.7976931348623157e308, 12345678901234567890.0123456789,
  '9999-12-31', '9999-12-31 23:59:59.999999', '2024-02-29 12:34:56', '2038-01-19 03:14:07',
  '23:59:59.999999', 2155, 'abcde', 'abcdefghijklmnopqrst', 'long text \\\\ é', 'xyz', 'v\\0b',
  'blob', 'b', b'100000001'),
 (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"""

# How each column's client text is parsed for comparison.
PARSERS = {
    "c_float": float, "c_double": float, "c_dec": float,
    "c_date": datetime.date.fromisoformat, "c_dt": datetime.datetime.fromisoformat,
    "c_dt0": datetime.datetime.fromisoformat, "c_ts": datetime.datetime.fromisoformat,
    "c_time": lambda v: datetime.time.fromisoformat(v if "." in v else v + ".000000"),
    "c_char": str, "c_vc": str, "c_text": str, "c_enum": str,
    "c_bin": lambda v: v.encode("latin-1"), "c_vbin": lambda v: v.encode("latin-1"),
    "c_blob": lambda v: v.encode("latin-1"),
}


def client_rows(server, sql):
    env = dict(os.environ, MYSQL_PWD=server.password)
    try:
        out = subprocess.run(["mariadb", "--no-defaults", "--batch", "--raw", "--skip-column-names",
                              "-h", server.host, "-P", str(server.port), "-u", server.user,
                              server.database, "-e", sql],
                             env=env, capture_output=True, check=True, timeout=60).stdout
    except FileNotFoundError:
        pytest.skip("no mariadb command-line client")
    return [line.split(b"\t") for line in out.decode("latin-1").encode("latin-1").split(b"\n") if line]


@pytest.mark.server_road("compared with the mariadb command-line client over TCP")
def test_all_types_equal_the_command_line_client(server, cur):
    t = "zq_all_" + uuid.uuid4().hex[:8]
    cur.execute(ALL_TYPES.format(t=t))
    try:
        cur.execute(ALL_ROWS.format(t=t))
        cur.execute("SELECT * FROM %s ORDER BY id" % t)
        names = [d[0] for d in cur.description]
        rows = cur.fetchall()
        select = ", ".join("%s + 0" % n if n == "c_bit" else n for n in names)
        expected = client_rows(server, "SELECT %s FROM %s ORDER BY id" % (select, t))
        assert len(rows) == len(expected) == 3
        for got, want in zip(rows, expected):
            for name, value, text in zip(names, got, want):
                text = text.decode("latin-1")
                if text == "NULL":
                    assert value is None, name
                    continue
                parse = PARSERS.get(name, int)
                expect = parse(text)
                if name == "c_float":
                    assert value == pytest.approx(expect, rel=1e-6), name
                elif name == "c_dec":
                    assert value == pytest.approx(expect, rel=1e-15), name
                elif name in ("c_text", "c_char", "c_vc", "c_enum"):
                    assert value == expect.encode("latin-1").decode("utf-8"), name
                else:
                    assert value == expect, (name, value, expect)
    finally:
        cur.execute("DROP TABLE %s" % t)


def test_time_outside_a_day_is_a_duration(cur):
    for text, value in (("838:59:59", datetime.timedelta(hours=838, minutes=59, seconds=59)),
                        ("-01:00:00", datetime.timedelta(hours=-1))):
        cur.execute("SELECT CAST('%s' AS TIME) AS t" % text)
        assert cur.fetchall() == [(value,)]
    cur.execute("SELECT CAST('12:00:00.5' AS TIME(1)) AS t")
    assert cur.fetchall() == [(datetime.time(12, 0, 0, 500000),)]


LONG_TEXT_CHILD = r"""
import os, sys
import mysql
env = os.environ

def mib(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":")) // 1024

conn = mysql.connect(host=env["MYSQL_TEST_HOST"], port=int(env["MYSQL_TEST_PORT"]), user=env["MYSQL_TEST_USER"],
                     password=env["MYSQL_TEST_PASSWORD"], database=env["MYSQL_TEST_DATABASE"])
cur = conn.cursor()
sql = "SELECT LENGTH('" + "abcdefgh" * (8 << 20) + "')"
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
before = mib("VmRSS")
cur.execute(sql)
assert cur.fetchall() == [(64 << 20,)]
print(mib("VmHWM") - before)
"""


@pytest.mark.server_road(OWN_PROGRAM)
@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="a sanitizer's allocator holds freed blocks back")
def test_a_long_statement_text_is_copied_once(server):
    # A 64 MiB text: the Python string, and one copy of it in the module
    # (its command's text, sent from there). A second copy, kept as the
    # record set opened, doubled the peak.
    grown = int(run_python(LONG_TEXT_CHILD).split()[-1])
    assert 60 <= grown < 96, grown
