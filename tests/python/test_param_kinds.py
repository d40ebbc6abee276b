"""Parameter values whose kind changes between the rows of executemany, and
values no column can hold. A batch whose parameter values are of mixed
kinds runs row by row, each row stored as its values would be sent alone.
Where setinputsizes fixes a parameter's type, a row of another kind is
made that type the way Python converts it (int(), float(), Decimal(),
str(), the isoformat readers and writers, UTF-8), or, where Python refuses
or part of the value would be lost, fails with a DataError naming the
parameter and the row."""
import datetime
import decimal
import uuid

import pytest

import mysql

pytestmark = pytest.mark.embedded_road

# One value of every kind a parameter can have (with a name for the test id).
KINDS = {
    "int": 42,
    "float": 2.5,
    "bool": True,
    "decimal": decimal.Decimal("12.25"),
    "str-number": "17",
    "str-date": "2024-02-03",
    "str-time": "10:20:30",
    "str-datetime": "2024-02-03 10:20:30",
    "str-text": "hello",
    "bytes": b"by\xfftes",
    "binary": mysql.Binary(b"\x00bin"),
    "date": datetime.date(2024, 1, 2),
    "time": datetime.time(3, 4, 5),
    "datetime": datetime.datetime(2024, 1, 2, 3, 4, 5),
    "datetime-midnight": datetime.datetime(2024, 1, 2),
}
PAIRS = [(a, b) for a in KINDS for b in list(KINDS) + ["none"]]


@pytest.fixture(scope="module")
def store(server):
    """A BLOB column keeps whatever the server makes of each value as its
    bytes, so two ways of storing a value can be compared exactly."""
    from helpers import connect
    conn = connect(server)
    cur = conn.cursor()
    table = "zq_kinds_" + uuid.uuid4().hex[:8]
    cur.execute("CREATE TABLE %s (n INT, v BLOB)" % table)
    yield cur, table
    cur.execute("DROP TABLE %s" % table)
    conn.close()


def stored(cur, table):
    cur.execute("SELECT v FROM %s ORDER BY n" % table)
    rows = [None if v is None else bytes(v) for (v,) in cur.fetchall()]
    cur.execute("DELETE FROM %s" % table)
    return rows


def value(kind):
    return None if kind == "none" else KINDS[kind]


class Refused(Exception):
    pass


def refuse():
    raise Refused()


def whole(converted, original):
    if converted != original:
        raise Refused()
    return converted


def as_kind(v, like):
    """What Python makes of v as the kind of `like`; Refused when it cannot
    convert v whole."""
    if v is None or type(v) is type(like) or {type(v), type(like)} == {bytes, mysql.binary}:
        return v
    if type(v) in (bytes, mysql.binary) and type(like) not in (str, bytes, mysql.binary):
        try:
            v = bytes(v).decode("utf-8")  # bytes are read as their text
        except UnicodeError:
            refuse()
    try:
        if type(like) is bool:
            if type(v) is str:
                return whole(bool(float(v)), float(v))  # text is read as the number it spells
            return whole(bool(v), v) if type(v) in (int, float, decimal.Decimal) else refuse()
        if type(like) is int:
            if isinstance(v, (bool, float, decimal.Decimal)):
                return whole(int(v), v)
            return int(v) if type(v) is str else refuse()
        if type(like) is float:
            if type(v) in (int, bool):
                return whole(float(v), v)
            return float(v) if type(v) in (decimal.Decimal, str) else refuse()
        if type(like) is decimal.Decimal:
            if type(v) in (int, bool, str):
                return decimal.Decimal(v.strip() if type(v) is str else v)
            return decimal.Decimal(repr(v)) if type(v) is float else refuse()
        if type(like) is str:
            if type(v) is bool:
                return "1" if v else "0"
            if type(v) is datetime.datetime:
                return v.isoformat(" ")
            if type(v) in (datetime.date, datetime.time):
                return v.isoformat()
            if type(v) in (bytes, mysql.binary):
                return bytes(v).decode("utf-8")
            return str(v)
        if type(like) in (bytes, mysql.binary):
            return as_kind(v, "").encode("utf-8")  # the text of the value
        if type(like) is datetime.date:
            if type(v) is datetime.datetime:
                return whole(v.date(), v.date()) if v.time() == datetime.time() else refuse()
            return datetime.date.fromisoformat(v.strip()) if type(v) is str else refuse()
        if type(like) is datetime.datetime:
            if type(v) is datetime.date:
                return datetime.datetime.combine(v, datetime.time())
            return datetime.datetime.fromisoformat(v.strip()) if type(v) is str else refuse()
        if type(like) is datetime.time:
            return datetime.time.fromisoformat(v.strip()) if type(v) is str else refuse()
    except (ValueError, ArithmeticError, UnicodeError):
        raise Refused()
    raise Refused()


@pytest.mark.parametrize("first,second", PAIRS, ids=["%s-then-%s" % p for p in PAIRS])
def test_kind_changing_between_rows_stores_each_row_as_sent_alone(store, first, second):
    cur, table = store
    sql = "INSERT INTO %s VALUES (:n, :v)" % table
    alone = []
    for n, v in enumerate((value(first), value(second))):
        cur.execute(sql, (n, v))
        alone += stored(cur, table)
    cur.executemany(sql, [(0, value(first)), (1, value(second))])
    assert stored(cur, table) == alone


@pytest.mark.parametrize("first,second", PAIRS, ids=["%s-then-%s" % p for p in PAIRS])
def test_kind_changing_between_rows_under_a_fixed_input_size(store, first, second):
    cur, table = store
    sql = "INSERT INTO %s VALUES (:n, :v)" % table
    try:
        converted = as_kind(value(second), value(first))
    except Refused:
        converted = Refused
    alone = []
    if converted is not Refused:
        # Stored as the first row's kind of the same value would be on its own.
        for n, v in enumerate((value(first), converted)):
            cur.execute(sql, (n, v))
            alone += stored(cur, table)
    cur.setinputsizes([None, type(value(first))])
    try:
        if converted is Refused:
            with pytest.raises(mysql.DataError) as info:
                cur.executemany(sql, [(0, value(first)), (1, value(second))])
            # Refused: said plainly, for the row and the parameter it was,
            # in the class every other failure of a statement has too.
            assert isinstance(info.value, mysql.OperationalError)
            assert str(info.value).endswith("(parameter `v`, row 2)"), str(info.value)
            assert stored(cur, table) == []
            return
        cur.executemany(sql, [(0, value(first)), (1, value(second))])
        assert stored(cur, table) == alone
    finally:
        cur.setinputsizes()


# (column type, first value, second value, what the second row reads back)
INTO_COLUMNS = [
    ("DATE", datetime.date(2024, 1, 2), "2024-02-03", datetime.date(2024, 2, 3)),
    ("DATE", "2024-02-03", datetime.date(2024, 1, 2), datetime.date(2024, 1, 2)),
    ("DATE", datetime.date(2024, 1, 2), datetime.datetime(2024, 2, 3), datetime.date(2024, 2, 3)),
    ("DATETIME", datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-02-03 10:20:30",
     datetime.datetime(2024, 2, 3, 10, 20, 30)),
    ("DATETIME", datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.date(2024, 2, 3),
     datetime.datetime(2024, 2, 3)),
    ("TIME", datetime.time(3, 4, 5), "10:20:30", datetime.time(10, 20, 30)),
    ("VARCHAR(30)", "x", datetime.date(2024, 1, 2), "2024-01-02"),
    ("VARCHAR(30)", "x", datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"),
    ("VARCHAR(30)", "x", datetime.time(3, 4, 5), "03:04:05"),
    ("VARCHAR(30)", "x", 42, "42"),
    ("INT", 1, "42", 42),
    ("INT", 1, 7.0, 7),
    ("INT", 1, True, 1),
    ("DOUBLE", 1.5, 42, 42.0),
    ("DOUBLE", 1.5, "2.75", 2.75),
    ("DECIMAL(10,2)", decimal.Decimal("1.5"), 3, 3.0),
    ("DECIMAL(10,2)", decimal.Decimal("1.5"), "2.25", 2.25),
]


@pytest.mark.parametrize("column,first,second,read", INTO_COLUMNS,
                         ids=["%s-%s-%s" % (c[0], type(c[1]).__name__, type(c[2]).__name__)
                              for c in INTO_COLUMNS])
def test_kind_changing_between_rows_into_typed_columns(cur, column, first, second, read):
    cur.execute("CREATE TEMPORARY TABLE zq_into (n INT, v %s)" % column)
    cur.executemany("INSERT INTO zq_into VALUES (:n, :v)", [(1, first), (2, second)])
    cur.execute("SELECT v FROM zq_into WHERE n = 2")
    got = cur.fetchone()[0]
    assert got == read and type(got) is type(read)


# (values, column type): no column holds them; the message names the
# parameter, and the row when there are several.
UNREPRESENTABLE = [
    ([float("nan")], "INT"),
    ([float("inf")], "BIGINT"),
    ([float("-inf")], "DOUBLE"),
    ([float("nan")], "DOUBLE"),
    ([1, float("nan")], "INT"),
    ([1.5, float("nan")], "DOUBLE"),
    ([1, 2.5], "INT"),
    ([1, decimal.Decimal("2.5")], "INT"),
    ([datetime.date(2024, 1, 2), "not a date"], "DATE"),
    ([datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 3, 4, 5)], "DATE"),
]


@pytest.mark.parametrize("values,column", UNREPRESENTABLE)
def test_unrepresentable_values_are_data_errors(cur, values, column):
    cur.execute("CREATE TEMPORARY TABLE zq_bad (v %s)" % column)
    with pytest.raises(mysql.DataError) as info:
        if len(values) == 1:
            cur.execute("INSERT INTO zq_bad VALUES (:value)", values)
        else:
            # The type of the first row, fixed: the others are made it.
            cur.setinputsizes([type(values[0])])
            try:
                cur.executemany("INSERT INTO zq_bad VALUES (:value)", [(v,) for v in values])
            finally:
                cur.setinputsizes()
    message = str(info.value)
    assert "parameter `value`" in message, message
    if len(values) > 1:
        assert "row %d" % len(values) in message, message
    # Nothing of the call was stored, and the cursor goes on.
    cur.execute("SELECT COUNT(*) FROM zq_bad")
    assert cur.fetchone() == (0,)
