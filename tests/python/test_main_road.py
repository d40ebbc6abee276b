"""Values and statements on the main road, each checked against something
outside the module: Python's own float repr and datetime, the server's
reading of what was stored, and mysqlclient (python3-mysqldb) where it is
installed. Floats written into statement text, keywords given as None."""
import datetime
import decimal
import struct

import pytest

import mysql
from helpers import MYSQLCLIENT, OVER_TCP, connect, unique

pytestmark = pytest.mark.embedded_road


@pytest.fixture
def table(cur):
    name = unique("zq_road_")
    yield name
    cur.execute("DROP TABLE IF EXISTS %s" % name)


FLOATS = [1 / 3, 123456789.12345679, 1.7976931348623157e308, -1.7976931348623157e308, 5e-324, 2.2250738585072014e-308,
          0.1 + 0.2, 1e16, 123456789012345680000.0, -0.0, 1e-7, 3.141592653589793]


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def test_floats_written_into_statement_text_come_back_exact(cur, table):
    # executemany of an UPDATE writes its values into the statement text:
    # each double must read back as the same double, each FLOAT as the
    # same single (what the server keeps of it).
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, d DOUBLE, f FLOAT)" % table)
    cur.executemany("INSERT INTO %s (id) VALUES (:id)" % table, [{"id": i} for i in range(len(FLOATS))])
    singles = [x if abs(x) < 3.4e38 else 1.0 for x in FLOATS]
    cur.executemany("UPDATE %s SET d = :d, f = :f WHERE id = :id" % table,
                    [{"id": i, "d": x, "f": singles[i]} for i, x in enumerate(FLOATS)])
    cur.execute("SELECT id, d, f, CAST(d AS CHAR) FROM %s ORDER BY id" % table)
    rows = cur.fetchall()
    for (i, d, f, text), x, s in zip(rows, FLOATS, singles):
        assert d == x, (i, d, x)
        # The server's own text of what it stored.
        assert float(text) == x, (i, text, x)
        assert float32(f) == float32(s), (i, f, s)


@pytest.mark.server_road(OVER_TCP)
@pytest.mark.parametrize("given", [
    {"password": None},
    {"database": None, "password": None},
])
def test_keywords_given_as_none_are_left_out(server, given):
    # password=None is the password not given; with the others given the
    # server's own settings apply.
    args = dict(host=server.host, port=server.port, user=server.user, password=server.password,
                database=server.database)
    args.update(given)
    if "password" in given and server.password:
        with pytest.raises(mysql.OperationalError) as caught:
            mysql.connect(**args).close()
        assert caught.value.error_code == "1045", str(caught.value)
        # The server says whether a password was sent: none was.
        assert "(using password: NO)" in str(caught.value), str(caught.value)
    args["password"] = server.password
    conn = mysql.connect(**args)
    try:
        cur = conn.cursor()
        cur.execute("SELECT DATABASE()")
        assert cur.fetchone()[0] == (None if given.get("database", "x") is None else server.database)
    finally:
        conn.close()


@pytest.mark.server_road(OVER_TCP)
def test_only_none_keywords_connect_with_the_defaults():
    # Nothing given but None: the defaults (localhost:3306), where no test
    # server runs, so the failure names that address, not the arguments.
    with pytest.raises(mysql.OperationalError) as caught:
        mysql.connect(host=None, user=None, password=None).close()
    assert "no arguments specified" not in str(caught.value)
    with pytest.raises(mysql.ProgrammingError, match="no arguments specified"):
        mysql.connect()


@pytest.mark.parametrize("extra", [-2, -1, 0, 1, 4 * 1024 * 1024])
def test_statement_texts_around_the_16_mib_packet_size(conn, extra):
    # The command byte and the text fill the first packet exactly when
    # extra is 0 (an empty packet follows); a text without parameters is
    # prepared with its execution sent behind.
    head, tail = "SELECT LENGTH('", "'), 7"
    size = 0xFFFFFF - 1 - len(head) - len(tail) + extra
    cur = conn.cursor()
    cur.execute(head + "a" * size + tail)
    assert cur.fetchone() == (size, 7)
    cur.execute("SELECT 8")
    assert cur.fetchone() == (8,)


@pytest.fixture
def objects(cur):
    made = []
    yield made
    for kind, name in reversed(made):
        cur.execute("DROP %s IF EXISTS %s" % (kind, name))


@pytest.mark.parametrize("text", [
    "CREATE VIEW {v} AS SELECT 'a:b' AS x",
    "CREATE VIEW {v} AS SELECT 'a?b' AS x",
    "CREATE VIEW {v} AS SELECT 'ab' AS x",
    "CREATE TABLE {t} AS SELECT 'a:b' AS x",
    "CREATE TABLE {t} AS SELECT 'a:b' AS x UNION SELECT 'c?d'",
    "CREATE PROCEDURE {p}() BEGIN SELECT 1; SET @b = 'x:y'; END",
    "CREATE PROCEDURE {p}() l1: BEGIN SELECT 'x:y'; END",
])
def test_statements_that_make_an_object_run_whatever_they_hold(cur, objects, text):
    # Each is run, returns no rows, and the object is there.
    names = {"v": unique("zq_v_"), "t": unique("zq_t_"), "p": unique("zq_p_")}
    kind = text.split()[1]
    name = names[{"VIEW": "v", "TABLE": "t", "PROCEDURE": "p"}[kind]]
    objects.append((kind, name))
    cur.execute(text.format(**names))
    assert cur.description is None
    cur.execute("SELECT COUNT(*) FROM information_schema.%s WHERE %s = :n AND %s = DATABASE()" %
                (("ROUTINES", "ROUTINE_NAME", "ROUTINE_SCHEMA") if kind == "PROCEDURE" else
                 ("TABLES", "TABLE_NAME", "TABLE_SCHEMA")), {"n": name})
    assert cur.fetchone() == (1,)


@pytest.mark.parametrize("text, params, rows", [
    ("(SELECT :a)", {"a": 5}, [(5,)]),
    ("((SELECT :a + 1))", {"a": 5}, [(6,)]),
    ("WITH x AS (SELECT :a AS v) SELECT v * 2 FROM x", {"a": 5}, [(10,)]),
    ("SELECT :a, 'b:c'", {"a": 1}, [(1, "b:c")]),
    ("SELECT ? + 1", (1,), [(2,)]),
])
def test_queries_with_markers_return_their_rows(cur, text, params, rows):
    cur.execute(text, params)
    assert cur.fetchall() == rows


def test_insert_select_and_select_into_with_markers(cur, table):
    cur.execute("CREATE TABLE %s (a INT)" % table)
    cur.execute("INSERT INTO %s (a) SELECT :a" % table, {"a": 3})
    assert cur.rowcount == 1
    cur.execute("SELECT a INTO @zq_into FROM %s WHERE a = :a" % table, {"a": 3})
    cur.execute("SELECT @zq_into")
    assert cur.fetchone() == (3,)


@pytest.mark.parametrize("charset", ["gbk", "latin1", "utf8mb4"])
def test_bytes_parameters_reach_the_server_unconverted(server, table, charset):
    # Whatever the client character set, bound bytes are stored as given
    # (a string type would be converted: b"\xbf'x" read as gbk loses a byte).
    conn = connect(server)
    try:
        cur = conn.cursor()
        cur.execute("CREATE TABLE %s (id INT, b VARBINARY(64), t BLOB)" % table)
        cur.execute("SET character_set_client = %s" % charset)
        values = [b"\xbf'x", b"\x81\\", bytes(range(256))[:64], b"\x00\xff\x27\x5c"]
        for i, v in enumerate(values):
            cur.execute("INSERT INTO %s VALUES (:i, :b, :b)" % table, {"i": i, "b": v})
        cur.execute("SELECT b, t, HEX(b) FROM %s ORDER BY id" % table)
        rows = cur.fetchall()
        assert [r[0] for r in rows] == values
        assert [r[1] for r in rows] == values
        assert [r[2] for r in rows] == [v.hex().upper() for v in values]
        # A bare bytes parameter comes back as bytes.
        cur.execute("SELECT :b", {"b": b"\xbf'x"})
        assert cur.fetchone() == (b"\xbf'x",)
    finally:
        conn.close()


@pytest.mark.parametrize("text, params", [
    ("SELECT %s", (1,)),
    ("SELECT %s, %s", [1, 2]),
    ("SELECT %(a)s", {"a": 1}),
    ("SELECT 'x' /* :a */, %s", (1,)),
])
def test_other_drivers_markers_are_named(cur, text, params):
    with pytest.raises(mysql.ProgrammingError, match=r"parameter markers are :name or \?"):
        cur.execute(text, params)
    # The cursor is still usable.
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)


@pytest.mark.parametrize("text, params, row", [
    ("SELECT '%s'", None, ("%s",)),
    ("SELECT '%s', :a", {"a": 2}, ("%s", 2)),
    ("SELECT 5 %% 3", None, None),
    ("SELECT \"%(a)s\", ?", (3,), ("%(a)s", 3)),
    ("SELECT 7 -- %s\n", None, (7,)),
])
def test_percent_signs_that_run_today_still_run(cur, text, params, row):
    if row is None:
        with pytest.raises(mysql.OperationalError):
            cur.execute(text, params)
        return
    cur.execute(text, params)
    assert cur.fetchone() == row


def mysqlclient(server):
    MySQLdb = pytest.importorskip("MySQLdb")
    return MySQLdb.connect(host=server.host, port=server.port, user=server.user, password=server.password,
                           database=server.database, charset="utf8mb4")


@pytest.mark.server_road(MYSQLCLIENT)
@pytest.mark.parametrize("column, rows", [
    ("VARCHAR(10)", [(1,), ("0042",), (None,), (2.5,)]),
    ("VARCHAR(30)", [(datetime.date(2024, 2, 29),), ("x",), (7,)]),
    ("DOUBLE", [(1,), (2.5,), ("3.25",), (True,)]),
    ("DECIMAL(12,3)", [(decimal.Decimal("1.125"),), (2,), (0.5,)]),
    ("VARBINARY(10)", [(b"\x00a",), ("b",), (None,)]),
])
@pytest.mark.parametrize("statement", ["insert", "update"])
def test_executemany_with_values_of_mixed_kinds_stores_what_mysqlclient_stores(server, cur, table, column, rows,
                                                                               statement):
    # Each row is stored as the same value sent alone: mysqlclient, which
    # writes every value into the text by itself, is the reference.
    ours, theirs = table, table + "_ref"
    ref = mysqlclient(server)
    try:
        rcur = ref.cursor()
        for name in (ours, theirs):
            cur.execute("DROP TABLE IF EXISTS %s" % name)
            cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, v %s)" % (name, column))
        if statement == "insert":
            cur.executemany("INSERT INTO %s (id, v) VALUES (:id, :v)" % ours,
                            [{"id": i, "v": r[0]} for i, r in enumerate(rows)])
            rcur.executemany("INSERT INTO " + theirs + " (id, v) VALUES (%s, %s)", [(i, r[0]) for i, r in enumerate(rows)])
        else:
            for name in (ours, theirs):
                cur.executemany("INSERT INTO %s (id) VALUES (:id)" % name, [(i,) for i in range(len(rows))])
            cur.executemany("UPDATE %s SET v = :v WHERE id = :id" % ours,
                            [{"id": i, "v": r[0]} for i, r in enumerate(rows)])
            rcur.executemany("UPDATE " + theirs + " SET v = %s WHERE id = %s", [(r[0], i) for i, r in enumerate(rows)])
        assert cur.rowcount == len(rows)
        ref.commit()
        cur.execute("SELECT a.v <=> b.v, HEX(a.v), HEX(b.v) FROM %s a JOIN %s b USING (id) ORDER BY id" % (ours, theirs))
        for same, mine, reference in cur.fetchall():
            assert same == 1, (mine, reference)
    finally:
        cur.execute("DROP TABLE IF EXISTS %s" % theirs)
        ref.close()


@pytest.mark.parametrize("value", [
    "x" * 65535, "x" * 65536, "x" * 300000, "é" * 40000, "😀" * 20000,
    b"\x00\xff" * 32768, b"y" * 300001,
], ids=lambda v: "%s-%d" % (type(v).__name__, len(v)))
def test_a_bare_parameter_comes_back_whole(conn, value):
    # Read at the length the execution's columns give, not cut at 65535.
    cur = conn.cursor()
    for _ in range(2):  # and again on the statement prepared already
        cur.execute("SELECT :p, LENGTH(:p)", {"p": value})
        got, length = cur.fetchone()
        assert bytes(got) == value if isinstance(value, bytes) else got == value
        assert length == len(value.encode() if isinstance(value, str) else value)
    cur.execute("SELECT :p", {"p": "short"})
    assert cur.fetchone() == ("short",)
