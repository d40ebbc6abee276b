"""Values read whole and decoded as the server sends them, whatever the
session's character_set_results: in the binary set the server counts a
text column's length in characters of one byte while sending the column's
own bytes, and a kept statement whose column definitions the server skips
(they are cached) must not decode rows in a set the session has left since.
mysqlclient (text protocol, every value as the bytes sent) is the oracle."""
import uuid

import pytest

from helpers import connect

MySQLdb = pytest.importorskip("MySQLdb")

# name, column type, value: values longer in bytes than in characters, and
# shorter than 32 characters (held in the record itself, not beside it).
COLUMNS = [
    ("v", "VARCHAR(20) CHARACTER SET utf8mb4", "\u00e9" * 20),
    ("b", "VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", "\u00e9" * 20),
    ("c", "CHAR(5) CHARACTER SET utf8mb4", "\u00e9" * 5),
    ("e", "ENUM('\u00e9t\u00e9', 'x') CHARACTER SET utf8mb4", "\u00e9t\u00e9"),
    ("w", "VARCHAR(8) CHARACTER SET utf8mb4", "\U0001f600" * 8),
    ("s", "VARCHAR(40) CHARACTER SET utf8mb4", "\u20ac" * 40),
    ("t", "TEXT CHARACTER SET utf8mb4", "\u00e9" * 20),
    ("l", "VARCHAR(20) CHARACTER SET latin1", "\u00e9" * 20),
]
# Expressions without a table: their lengths are counted the same way.
EXPRESSIONS = ["'\u00e9t\u00e9'", "CONCAT(v, '')", "UPPER(c)"]

# The server's latin1 is cp1252 (0x80 is the euro sign).
CODECS = {"utf8mb4": "utf-8", "latin1": "cp1252"}


def unique(prefix):
    return prefix + uuid.uuid4().hex[:8]


@pytest.fixture
def table(conn):
    name = unique("zq_rs_")
    cur = conn.cursor()
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, %s)" % (name, ", ".join("%s %s" % c[:2] for c in COLUMNS)))
    cur.execute("INSERT INTO %s VALUES (1, %s)" % (name, ", ".join(":" + c[0] for c in COLUMNS)),
                {c[0]: c[2] for c in COLUMNS})
    yield name
    cur.execute("DROP PROCEDURE IF EXISTS %s_p" % name)
    cur.execute("DROP TABLE IF EXISTS %s" % name)


def reference_connection(server):
    return MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                           db=server.database, charset="utf8mb4", use_unicode=False)


def as_sent(value, results, column_set):
    """Our value as the bytes the server sent for it: text in the set the
    server converted it to (its column's own with binary or NULL)."""
    if isinstance(value, bytes):
        return value
    sent_in = column_set if results in ("binary", "NULL") else results
    return value.encode(CODECS[sent_in])


def column_set(expression):
    return "latin1" if expression == "l" else "utf8mb4"


def paths(conn, table):
    """Each way a row is read: a statement prepared afresh, the same
    statement kept by its cursor, the connection's kept statement taken by
    a new cursor, a bound parameter, and the text protocol (the rows of a
    procedure)."""
    keeper = conn.cursor()

    def fresh(expr):
        cur = conn.cursor()
        cur.execute("SELECT %s FROM %s" % (expr, table))
        return cur.fetchall()

    def kept(expr):
        for _ in range(2):
            keeper.execute("SELECT %s FROM %s" % (expr, table))
            rows = keeper.fetchall()
        return rows

    def bound(expr):
        return conn.cursor().execute("SELECT %s FROM %s WHERE id = :id" % (expr, table), {"id": 1}).fetchall()

    def text(expr):
        cur = conn.cursor()
        cur.execute("DROP PROCEDURE IF EXISTS %s_p" % table)
        cur.execute("CREATE PROCEDURE %s_p (IN i INT) SELECT %s FROM %s WHERE id = i" % (table, expr, table))
        cur.callproc("%s_p" % table, [1])
        return cur.fetchall()

    return {"fresh": fresh, "kept": kept, "kept by the connection": fresh, "bound": bound, "text": text}


@pytest.mark.parametrize("results", ["binary", "latin1", "utf8mb4", "NULL"])
def test_values_are_read_whole_in_every_results_set(server, conn, table, results):
    ref = reference_connection(server)
    try:
        ref_cur = ref.cursor()
        ref_cur.execute("SET character_set_results = %s" % results)
        conn.cursor().execute("SET character_set_results = %s" % results)
        ways = paths(conn, table)
        for expr in [c[0] for c in COLUMNS] + EXPRESSIONS:
            # Latin-1 bytes sent unconverted are no UTF-8: not text here.
            if results == "binary" and expr == "l":
                continue
            ref_cur.execute("SELECT %s FROM %s" % (expr, table))
            theirs = ref_cur.fetchall()[0][0]
            for way, read in ways.items():
                ours = read(expr)[0][0]
                assert as_sent(ours, results, column_set(expr)) == theirs, (results, expr, way, ours)
    finally:
        ref.close()


# A function that moves the session's results to latin1, and the statements
# that run it without starting a new generation of kept statements.
SHAPES = [
    "DO {f}()",
    "SELECT {f}()",
    "WITH x AS (SELECT 1 AS n) SELECT {f}() FROM x",
    "VALUES ({f}())",
    "INSERT INTO {g} VALUES (1)",
]


@pytest.fixture
def moving(conn):
    """A table of two texts, a function that sets character_set_results,
    and a table whose trigger runs SET NAMES."""
    t, f, g = unique("zq_mv_"), unique("zq_mvf_"), unique("zq_mvg_")
    cur = conn.cursor()
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, v VARCHAR(10) CHARACTER SET utf8mb4)" % t)
    cur.executemany("INSERT INTO %s VALUES (:id, :v)" % t, [(1, "\u00e9t\u00e9"), (2, "\u00c3\u00a9")])
    cur.execute("CREATE FUNCTION %s() RETURNS INT BEGIN SET character_set_results = latin1; RETURN 1; END" % f)
    cur.execute("CREATE TABLE %s (id INT)" % g)
    cur.execute("CREATE TRIGGER %s_ai AFTER INSERT ON %s FOR EACH ROW SET NAMES latin1" % (g, g))
    yield t, f, g
    for kind, name in (("TABLE", g), ("FUNCTION", f), ("TABLE", t)):
        cur.execute("DROP %s IF EXISTS %s" % (kind, name))


@pytest.mark.parametrize("shape", SHAPES)
def test_kept_statements_decode_rows_in_the_set_they_come_in(server, moving, shape):
    t, f, g = moving
    shape = shape.format(f=f, g=g)
    select = "SELECT v FROM %s ORDER BY id" % t
    expected = [("\u00e9t\u00e9",), ("\u00c3\u00a9",)]
    c = connect(server)
    try:
        keeper = c.cursor()
        keeper.execute(select)
        assert keeper.fetchall() == expected
        # The same text on a cursor given back: the connection keeps it.
        giver = c.cursor()
        giver.execute(select)
        giver.fetchall()
        giver.close()
        runner = c.cursor()
        runner.execute(shape)
        if runner.description:
            runner.fetchall()
        keeper.execute(select)
        kept = keeper.fetchall()
        taken = c.cursor().execute(select).fetchall()
        c.cursor().execute("SELECT 1 FROM DUAL WHERE 0 = :a", {"a": 1})
        fresh = c.cursor().execute(select + " LIMIT 2").fetchall()
    finally:
        c.close()
    ref = reference_connection(server)
    try:
        ref_cur = ref.cursor()
        ref_cur.execute(shape)
        ref_cur.fetchall()
        ref_cur.execute("SELECT @@character_set_results")
        results = ref_cur.fetchall()[0][0].decode()
        ref_cur.execute(select)
        theirs = [(v.decode(CODECS[results]),) for (v,) in ref_cur.fetchall()]
    finally:
        ref.close()
    assert results == "latin1"
    assert theirs == expected
    assert (kept, taken, fresh) == (expected, expected, expected)
