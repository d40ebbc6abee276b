"""Every MariaDB column type, written through each way a value travels
(bound by execute, written into the text by executemany of an UPDATE, a
procedure's IN parameter) and read back (fetched, and as a procedure's OUT
parameter), against mysqlclient (python3-mysqldb) as the reference: it
writes each value into the statement itself, and what the server stores of
it must be byte for byte what it stores of ours. What the two drivers hand
back differs only where docs/USAGE.md lists a difference on purpose
("Differences from mysqlclient")."""
import datetime
import decimal

import pytest

import mysql
from helpers import unique

MySQLdb = pytest.importorskip("MySQLdb")

MIB = 1024 * 1024
WKB_POINT = bytes.fromhex("0101000000000000000000f03f0000000000000040")
WKB_LINE = bytes.fromhex("010200000002000000000000000000000000000000000000000000000000000040000000000000f03f")

# (column type, values, SQL expression the value goes through, a procedure
# parameter type for it)
COLUMNS = [
    ("TINYINT", [-128, 127, 0], "{}", None),
    ("TINYINT UNSIGNED", [0, 255], "{}", None),
    ("SMALLINT", [-32768, 32767], "{}", None),
    ("MEDIUMINT UNSIGNED", [0, 16777215], "{}", None),
    ("INT", [-2147483648, 2147483647], "{}", None),
    ("INT UNSIGNED", [4294967295], "{}", None),
    ("BIGINT", [-2 ** 63, 2 ** 63 - 1], "{}", None),
    ("BIGINT UNSIGNED", [2 ** 64 - 1, 2 ** 63], "{}", None),
    ("BIT(1)", [0, 1], "{}", None),
    ("BIT(64)", [2 ** 64 - 1, 2 ** 63 + 5], "{}", None),
    ("FLOAT", [1.5, 3.4028234663852886e38, 1 / 3, -1e-30], "{}", None),
    ("DOUBLE", [1 / 3, 1.7976931348623157e308, 5e-324, -0.1, 123456789.12345679], "{}", None),
    ("DECIMAL(65,30)", [decimal.Decimal("12345678901234567890123456789012345.123456789012345678901234567891"),
                        decimal.Decimal("-0.000000000000000000000000000001"), decimal.Decimal("0")], "{}", None),
    ("DATE", [datetime.date(1, 1, 1), datetime.date(9999, 12, 31), datetime.date(2024, 2, 29)], "{}", None),
    ("TIME(6)", [datetime.time(23, 59, 59, 999999), datetime.time(0, 0), "838:59:59", "-12:00:00.5"], "{}", None),
    ("DATETIME(6)", [datetime.datetime(2024, 2, 29, 12, 34, 56, 789012), datetime.datetime(1000, 1, 1),
                     datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)], "{}", None),
    ("TIMESTAMP(6) NULL", [datetime.datetime(2024, 2, 29, 12, 34, 56, 789012), datetime.datetime(1970, 1, 2)],
     "{}", None),
    ("CHAR(10)", ["😀ĀΩ", "a", ""], "{}", None),
    ("VARCHAR(100)", ["😀ĀΩ’x\\'\"", "naïve", "\x00zero"], "{}", None),
    ("TEXT", ["😀" * 1000, "line\nbreak\ttab"], "{}", None),
    ("BINARY(4)", [b"\x00a\x00b", b"\xff\x00\x27\x5c"], "{}", None),
    ("VARBINARY(64)", [bytes(range(64)), b""], "{}", None),
    ("BLOB", [bytes(range(256)) * 10], "{}", None),
    ("JSON", ['{"a": [1, 2.5, "x"], "b": null}', "[]"], "{}", "LONGTEXT"),
    ("ENUM('a','b','ü')", ["b", "ü"], "{}", None),
    ("SET('a','b','c')", ["a,c", ""], "{}", None),
    ("GEOMETRY", [WKB_POINT, WKB_LINE], "ST_GeomFromWKB({})", "LONGBLOB"),
]


@pytest.fixture(scope="module")
def reference(server):
    conn = MySQLdb.connect(host=server.host, port=server.port, user=server.user, password=server.password,
                           database=server.database, charset="utf8mb4", autocommit=True)
    yield conn
    conn.close()


def param_type(column):
    """The column's type for a procedure parameter: procedure parameters
    take the database's character set unless told."""
    t = column[3] or column[0].replace(" NULL", "")
    return t + " CHARACTER SET utf8mb4" if t.split("(")[0] in ("CHAR", "VARCHAR", "TEXT") else t


def make_tables(cur, column):
    ours, theirs = unique("zq_dif_"), unique("zq_ref_")
    for name in (ours, theirs):
        cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, v %s) DEFAULT CHARSET=utf8mb4" % (name, column[0]))
    return ours, theirs


def drop(cur, *names):
    for name in names:
        cur.execute("DROP TABLE IF EXISTS %s" % name)


def write_reference(reference, table, column):
    rcur = reference.cursor()
    # mysqlclient writes bytes as a quoted string: the introducer makes it
    # the binary string a function of binary input takes.
    expr = column[2].format("_binary %s" if column[2] != "{}" else "%s")
    for i, v in enumerate(column[1]):
        rcur.execute("INSERT INTO " + table + " (id, v) VALUES (%s, " + expr + ")", (i, v))


def reference_rows(reference, table, column):
    """The column's values written by mysqlclient into table, and its
    reading of them."""
    write_reference(reference, table, column)
    rcur = reference.cursor()
    rcur.execute("SELECT v FROM %s ORDER BY id" % table)
    return [r[0] for r in rcur.fetchall()]


def same_storage(cur, ours, theirs):
    cur.execute("SELECT a.id, HEX(CAST(a.v AS BINARY)), HEX(CAST(b.v AS BINARY)) FROM %s a JOIN %s b USING (id) "
                "ORDER BY a.id" % (ours, theirs))
    rows = cur.fetchall()
    assert rows, "nothing stored"
    for row_id, mine, reference in rows:
        assert mine == reference, (row_id, mine, reference)


@pytest.mark.parametrize("column", COLUMNS, ids=[c[0] for c in COLUMNS])
@pytest.mark.parametrize("way", ["bound", "text batch", "procedure IN"])
def test_stored_as_mysqlclient_stores_it(cur, routines, reference, column, way):
    ours, theirs = make_tables(cur, column)
    try:
        write_reference(reference, theirs, column)
        expr = column[2]
        values = column[1]
        if way == "bound":
            for i, v in enumerate(values):
                cur.execute("INSERT INTO %s (id, v) VALUES (:id, %s)" % (ours, expr.format(":v")), {"id": i, "v": v})
        elif way == "text batch":
            cur.executemany("INSERT INTO %s (id) VALUES (:id)" % ours, [(i,) for i in range(len(values))])
            cur.executemany("UPDATE %s SET v = %s WHERE id = :id" % (ours, expr.format(":v")),
                            [{"id": i, "v": v} for i, v in enumerate(values)])
        else:
            param = param_type(column)
            name = routines("PROCEDURE", unique("zq_difp_"),
                            "CREATE PROCEDURE {0}(IN i INT, IN x %s) INSERT INTO %s (id, v) VALUES (i, %s)"
                            % (param, ours, expr.format("x")))
            for i, v in enumerate(values):
                cur.callproc(name, (i, v))
        same_storage(cur, ours, theirs)
    finally:
        drop(cur, ours, theirs)


def test_a_blob_past_16_mib_is_stored_as_mysqlclient_stores_it(cur, reference):
    column = ("LONGBLOB", [bytes(range(256)) * (17 * MIB // 256) + b"tail"], "{}", None)
    ours, theirs = make_tables(cur, column)
    try:
        write_reference(reference, theirs, column)
        cur.execute("INSERT INTO %s (id, v) VALUES (:id, :v)" % ours, {"id": 0, "v": column[1][0]})
        cur.execute("SELECT MD5(a.v) = MD5(b.v), LENGTH(a.v) FROM %s a JOIN %s b USING (id)" % (ours, theirs))
        assert cur.fetchone() == (1, len(column[1][0]))
        # And read back whole.
        cur.execute("SELECT v FROM %s" % ours)
        assert bytes(cur.fetchone()[0]) == column[1][0]
    finally:
        drop(cur, ours, theirs)


def normalize(column_type, value):
    """A value as the comparison sees it: the differences from mysqlclient
    that docs/USAGE.md lists ("Differences from mysqlclient") are folded."""
    if value is None:
        return None
    if isinstance(value, mysql.binary):
        value = bytes(value)
    kind = column_type.split("(")[0].split()[0]
    if kind == "DECIMAL":
        # DECIMAL comes as float unless a type cast asks for Decimal; with
        # the cast it is exact (checked below).
        return decimal.Decimal(value) if isinstance(value, decimal.Decimal) else value
    if kind == "TIME" and isinstance(value, datetime.time):
        # Within a day a TIME is a datetime.time; mysqlclient gives a
        # timedelta for every TIME.
        return datetime.timedelta(hours=value.hour, minutes=value.minute, seconds=value.second,
                                  microseconds=value.microsecond)
    if kind == "BIT" and isinstance(value, bytes):
        # BIT is an int here; mysqlclient gives its bytes.
        return int.from_bytes(value, "big")
    if kind == "SET" and isinstance(value, set):
        return ",".join(sorted(value))
    if kind == "JSON" and isinstance(value, bytes):
        return value.decode()
    return value


@pytest.mark.parametrize("column", [c for c in COLUMNS if c[0] != "GEOMETRY"], ids=lambda c: c[0])
def test_read_back_as_mysqlclient_reads_it(conn, reference, column):
    cur = conn.cursor()
    table = make_tables(cur, column)
    try:
        theirs = [normalize(column[0], v) for v in reference_rows(reference, table[1], column)]
        cur.addtypecast(214, decimal.Decimal)
        cur.execute("SELECT v FROM %s ORDER BY id" % table[1])
        mine = [normalize(column[0], r[0]) for r in cur.fetchall()]
        if column[0].startswith("FLOAT"):
            # mysqlclient reads a FLOAT as the server's text of it (six
            # significant digits); ours is the single itself.
            assert [float("%.6g" % m) for m in mine] == theirs
        else:
            assert mine == theirs
        # The same value as a procedure's OUT parameter (on a cursor without
        # the cast: OUT values follow the column rules, DECIMAL as float).
        out_cur = conn.cursor()
        name = unique("zq_difo_")
        out_cur.execute("CREATE PROCEDURE %s(IN i INT, OUT x %s) SELECT v INTO x FROM %s WHERE id = i"
                        % (name, param_type(column), table[1]))
        try:
            for i, expected in enumerate(theirs):
                out = normalize(column[0], out_cur.callproc(name, (i, None))[1])
                if column[0].startswith("FLOAT"):
                    assert float("%.6g" % out) == expected
                elif column[0].startswith("DECIMAL"):
                    assert out == float(expected)
                else:
                    assert out == expected, (i, out, expected)
        finally:
            out_cur.execute("DROP PROCEDURE IF EXISTS %s" % name)
    finally:
        drop(cur, *table)


# The two columns docs/USAGE.md lists as read differently on purpose, beside
# mysqlclient's reading of the same stored values: TINYINT(1) as bool (a
# type cast to int gives mysqlclient's number), GEOMETRY as a mysql.binary
# of the bytes mysqlclient gives.
@pytest.mark.parametrize("column, plain, cast", [
    (("TINYINT(1)", [-128, -58, -1, 0, 1, 2, 127], "{}", None), bool, int),
    (("GEOMETRY", [WKB_POINT, WKB_LINE], "ST_GeomFromWKB({})", None), bytes, bytes),
], ids=["TINYINT(1)", "GEOMETRY"])
def test_the_listed_differences_from_mysqlclient(conn, reference, column, plain, cast):
    cur = conn.cursor()
    table = make_tables(cur, column)
    try:
        theirs = reference_rows(reference, table[1], column)
        cur.execute("SELECT v FROM %s ORDER BY id" % table[1])
        mine = [r[0] for r in cur.fetchall()]
        if plain is bool:
            assert mine == [bool(v) for v in theirs] and all(type(v) is bool for v in mine)
        else:
            assert all(isinstance(v, mysql.binary) for v in mine) and [v.value for v in mine] == theirs
        cur.addtypecast("v", cast)
        cur.execute("SELECT v FROM %s ORDER BY id" % table[1])
        assert [r[0] for r in cur.fetchall()] == theirs
    finally:
        drop(cur, *table)
