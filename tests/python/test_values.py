"""Values at the edges of their column types, stored and read back through
both statement paths (prepared execute, and the text statements of
executemany UPDATE): fractional seconds of TIMESTAMP, BIT(64) with the
top bit set, DECIMAL of the server's 65 digits, decimal.Decimal
parameters computed by the server as decimals, and the first day of the
calendar."""
import datetime
import decimal
import uuid

import pytest

import mysql

pytestmark = pytest.mark.embedded_road

D = decimal.Decimal


@pytest.fixture
def table(cur):
    made = []

    def make(columns):
        name = "zq_val_" + uuid.uuid4().hex[:8]
        cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, %s)" % (name, columns))
        made.append(name)
        return name

    yield make
    for name in made:
        cur.execute("DROP TABLE %s" % name)


# (column type, SQL literal stored, value read back; with decimal_cast the
# DECIMAL columns come as decimal.Decimal)
COLUMN_CASES = [
    ("TIMESTAMP(6) NULL", "'2024-01-02 03:04:05.123456'", datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)),
    ("TIMESTAMP(3) NULL", "'2024-01-02 03:04:05.987'", datetime.datetime(2024, 1, 2, 3, 4, 5, 987000)),
    ("TIMESTAMP NULL", "'1999-12-31 23:59:59'", datetime.datetime(1999, 12, 31, 23, 59, 59)),
    ("DATETIME(6)", "'2024-01-02 03:04:05.000001'", datetime.datetime(2024, 1, 2, 3, 4, 5, 1)),
    ("BIT(64)", "b'%s'" % ("1" * 64), 2 ** 64 - 1),
    ("BIT(64)", "b'1%s'" % ("0" * 63), 2 ** 63),
    ("BIT(63)", "b'%s'" % ("1" * 63), 2 ** 63 - 1),
    ("BIT(8)", "b'10000001'", 129),
    ("DECIMAL(65,0)", "9" * 65, D("9" * 65)),
    ("DECIMAL(65,0)", "-" + "9" * 65, D("-" + "9" * 65)),
    ("DECIMAL(65,30)", "12345678901234567890123456789012345.123456789012345678901234567890",
     D("12345678901234567890123456789012345.123456789012345678901234567890")),
    ("DECIMAL(65,30)", "-0.000000000000000000000000000001", D("-0.000000000000000000000000000001")),
    ("DECIMAL(10,2)", "-12345678.90", D("-12345678.90")),
]


def test_columns_read_back_whole(conn, cur, table):
    conn.addtypecast(214, D)
    for column, literal, expected in COLUMN_CASES:
        t = table("v " + column)
        cur.execute("INSERT INTO %s VALUES (1, %s)" % (t, literal))
        cur.execute("SELECT v FROM %s WHERE id = :id" % t, {"id": 1})
        assert cur.fetchall() == [(expected,)], column
        # The same value bound as a parameter finds its row.
        cur.execute("SELECT COUNT(*) FROM %s WHERE v = :v" % t, {"v": expected})
        assert cur.fetchall() == [(1,)], column


# (parameters, expression, result with DECIMAL as decimal.Decimal)
DECIMAL_PARAMETER_CASES = [
    ({"a": D("0.1"), "b": D("0.2")}, ":a + :b", D("0.3")),
    ({"a": D("1.10"), "b": D("2.205")}, ":a * :b", D("2.42550")),
    ({"a": D("9" * 65)}, ":a", D("9" * 65)),
    ({"a": D("-" + "9" * 35 + "." + "9" * 30)}, ":a", D("-" + "9" * 35 + "." + "9" * 30)),
    ({"a": D("1E+3")}, ":a + 1", D("1001")),
    ({"a": D("0.1")}, "CAST(:a AS CHAR)", "0.1"),
]


def test_decimal_parameters_are_decimals(conn, cur):
    conn.addtypecast(214, D)
    for params, expression, expected in DECIMAL_PARAMETER_CASES:
        cur.execute("SELECT %s" % expression, params)
        got = cur.fetchall()[0][0]
        assert got == expected and type(got) is type(expected), (expression, got)
    # Without the cast a DECIMAL result is the float of the decimal value.
    conn.cleartypecast()
    cur.execute("SELECT :a + :b", {"a": D("0.1"), "b": D("0.2")})
    assert cur.fetchall() == [(0.3,)]


# TIME values: a time of day is datetime.time, anything else (a duration
# of 24 hours or more, or a negative one) datetime.timedelta, on both
# protocols: (text stored, value read back)
TIME_CASES = [
    ("00:00:00", datetime.time(0, 0)),
    ("23:59:59.999999", datetime.time(23, 59, 59, 999999)),
    ("24:00:00", datetime.timedelta(hours=24)),
    ("838:59:59", datetime.timedelta(hours=838, minutes=59, seconds=59)),
    ("-838:59:59", -datetime.timedelta(hours=838, minutes=59, seconds=59)),
    ("-00:00:00.000001", -datetime.timedelta(microseconds=1)),
    ("-01:30:00.5", -datetime.timedelta(hours=1, minutes=30, seconds=0.5)),
    ("100:00:00.25", datetime.timedelta(hours=100, microseconds=250000)),
]


def test_time_values_as_time_or_duration(cur, table):
    t = table("v TIME(6)")
    for i, (text, _) in enumerate(TIME_CASES):
        cur.execute("INSERT INTO %s VALUES (%d, '%s')" % (t, i, text))
    expected = [(i, value) for i, (_, value) in enumerate(TIME_CASES)]
    # Binary rows (a prepared statement).
    cur.execute("SELECT id, v FROM %s ORDER BY id" % t)
    assert cur.fetchall() == expected
    # Text rows: a procedure's result read before its output parameter.
    cur.execute("DROP PROCEDURE IF EXISTS zq_val_times")
    cur.execute("CREATE PROCEDURE zq_val_times(OUT n INT) BEGIN SELECT id, v FROM %s ORDER BY id; "
                "SET n = 1; END" % t)
    try:
        assert cur.callproc("zq_val_times", (None,)) == (1,)
        assert cur.fetchall() == expected
    finally:
        cur.execute("DROP PROCEDURE zq_val_times")
    # As text through a type cast, sign and all.
    cur.addtypecast(216, str)
    cur.execute("SELECT v FROM %s ORDER BY id" % t)
    assert [row[0] for row in cur.fetchall()] == [
        "00:00:00.000000", "23:59:59.999999", "24:00:00.000000", "838:59:59.000000", "-838:59:59.000000",
        "-00:00:00.000001", "-01:30:00.500000", "100:00:00.250000"]


# Dates and date-times at the start of the calendar, written through the
# statements that inline values as literals (executemany UPDATE, a
# procedure call with an INOUT parameter) as well as the prepared ones.
EARLY = [
    (datetime.date(1, 1, 1), datetime.datetime(1, 1, 1, 0, 0, 0)),
    (datetime.date(99, 12, 31), datetime.datetime(99, 1, 2, 3, 4, 5, 6)),
    (datetime.date(999, 6, 7), datetime.datetime(999, 6, 7, 23, 59, 59, 999999)),
]


def test_early_dates_keep_their_year(cur, table):
    t = table("d DATE, dt DATETIME(6)")
    rows = [{"id": i, "d": d, "dt": dt} for i, (d, dt) in enumerate(EARLY)]
    expected = [(i, d, dt) for i, (d, dt) in enumerate(EARLY)]
    cur.executemany("INSERT INTO %s VALUES (:id, :d, :dt)" % t, rows)
    cur.execute("SELECT id, d, dt FROM %s ORDER BY id" % t)
    assert cur.fetchall() == expected
    cur.execute("UPDATE %s SET d = NULL, dt = NULL" % t)
    cur.executemany("UPDATE %s SET d = :d, dt = :dt WHERE id = :id" % t, rows)
    cur.execute("SELECT id, d, dt FROM %s ORDER BY id" % t)
    assert cur.fetchall() == expected
    cur.execute("DROP PROCEDURE IF EXISTS zq_val_early")
    cur.execute("CREATE PROCEDURE zq_val_early(INOUT d DATE, INOUT dt DATETIME(6)) BEGIN END")
    try:
        for d, dt in EARLY:
            dt = dt.replace(microsecond=0)  # a routine's DATETIME keeps whole seconds
            assert cur.callproc("zq_val_early", (d, dt)) == (d, dt)
    finally:
        cur.execute("DROP PROCEDURE zq_val_early")


# Values Python itself cannot convert: a DataError of the statement, with
# Python's error as its cause: (statement, parameters or None, cast).
UNCONVERTIBLE = [
    ("SELECT :a", {"a": 2 ** 64}, None, OverflowError),
    ("SELECT :a", {"a": -2 ** 63 - 1}, None, OverflowError),
    ("SELECT CAST(X'FF41' AS BINARY(2))", None, (223, str), UnicodeDecodeError),
    ("SELECT CAST(X'FF41' AS BINARY(2)) AS v UNION ALL SELECT 'ok'", None, (223, str), UnicodeDecodeError),
]


def test_values_python_cannot_convert_are_data_errors(conn):
    for text, params, cast, cause in UNCONVERTIBLE:
        cur = conn.cursor()
        if cast:
            cur.addtypecast(*cast)
        with pytest.raises(mysql.DataError) as info:
            if params is None:
                cur.execute(text)
                cur.fetchall()
            else:
                cur.execute(text, params)
        assert isinstance(info.value.__cause__, cause), text
        assert str(info.value), text
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]


def test_server_messages_in_the_connection_character_set(server):
    # The server writes its messages in the connection's character set.
    from helpers import connect
    for charset in ("latin1", "utf8mb4"):
        conn = connect(server, charset=charset)
        try:
            cur = conn.cursor()
            with pytest.raises(mysql.ProgrammingError) as info:
                cur.execute("SELECT * FROM `caf\u00e9_missing`")
            assert info.value.error_code == "1146"
            assert "caf\u00e9_missing" in str(info.value), charset
        finally:
            conn.close()
