"""Type casts (addtypecast) from every column kind to every Python type a
cast may name, against what Python itself makes of the column's value:
int(), float(), decimal.Decimal(), the isoformat readers, UTF-8 text and
bytes. A value Python cannot convert raises DataError at the fetch, never
a made-up value (0, 1899-12-30, the bytes of an internal form)."""
import datetime
import decimal
import uuid

import pytest

import mysql

pytestmark = pytest.mark.embedded_road

# (column, type, the value written in SQL)
COLUMNS = [
    ("c_tiny", "TINYINT", "-5"),
    ("c_int", "INT", "123"),
    ("c_big", "BIGINT", "-9000000000"),
    ("c_ubig", "BIGINT UNSIGNED", "18446744073709551615"),
    ("c_float", "FLOAT", "1.5"),
    ("c_double", "DOUBLE", "2.25"),
    ("c_dec", "DECIMAL(10,3)", "12.345"),
    ("c_vdate", "VARCHAR(40)", "'2024-05-06'"),
    ("c_vtime", "VARCHAR(40)", "'12:34:56'"),
    ("c_vdt", "VARCHAR(40)", "'2024-05-06 07:08:09'"),
    ("c_vnum", "VARCHAR(40)", "' 42 '"),
    ("c_vreal", "VARCHAR(40)", "'2.5'"),
    ("c_text", "TEXT", "'hello'"),
    ("c_vbin", "VARBINARY(20)", "'ab'"),
    ("c_bnum", "VARBINARY(20)", "'17'"),
    ("c_blob", "BLOB", "'xyz'"),
    ("c_date", "DATE", "'2024-05-06'"),
    ("c_time", "TIME(6)", "'12:34:56.5'"),
    ("c_dt", "DATETIME(6)", "'2024-05-06 07:08:09.123456'"),
    ("c_dt0", "DATETIME", "'2024-05-06 00:00:00'"),
    ("c_ts", "TIMESTAMP", "'2024-05-06 07:08:09'"),
    ("c_year", "YEAR", "2024"),
    ("c_bit", "BIT(8)", "5"),
    ("c_enum", "ENUM('a','b')", "'b'"),
]
TARGETS = [int, float, decimal.Decimal, bool, str, 5, bytes, mysql.binary,
           datetime.date, datetime.time, datetime.datetime]


class Refused(Exception):
    pass


def refuse():
    raise Refused()


def text_of(v, server_text):
    """The column's text: Python's own for whole numbers and bytes, the
    server's for the others (it knows the column's fraction digits)."""
    if type(v) is int:
        return str(v)
    if type(v) in (bytes, mysql.binary):
        return bytes(v).decode("utf-8")
    return v if type(v) is str else server_text


def expected(v, target, server_text):
    """What Python makes of the column's uncast value v as `target`."""
    if type(v) is mysql.binary:
        v = bytes(v)
    if type(v) is bytes and target not in (bytes, mysql.binary, str) and not isinstance(target, int):
        v = v.decode("utf-8")
    try:
        if target is int:
            return int(v) if type(v) in (int, float, decimal.Decimal, str) else refuse()
        if target is float:
            return float(v) if type(v) in (int, float, decimal.Decimal, str) else refuse()
        if target is decimal.Decimal:
            if type(v) is float:
                return decimal.Decimal(repr(v))
            return decimal.Decimal(v.strip() if type(v) is str else v) if type(v) in (int, str, decimal.Decimal) \
                else refuse()
        if target is bool:
            # Text is read as the number it spells.
            return bool(float(v)) if type(v) is str else bool(v) if type(v) in (int, float) else refuse()
        if target is str:
            return text_of(v, server_text)
        if isinstance(target, int):
            return text_of(v, server_text)[:target]
        if target in (bytes, mysql.binary):
            data = v if type(v) is bytes else text_of(v, server_text).encode("utf-8")
            return data if target is bytes else mysql.Binary(data)
        if target is datetime.date:
            if type(v) is datetime.datetime:
                return v.date()
            return datetime.date.fromisoformat(v.strip()) if type(v) is str else v if type(v) is datetime.date \
                else refuse()
        if target is datetime.time:
            if type(v) is datetime.datetime:
                return v.time()
            return datetime.time.fromisoformat(v.strip()) if type(v) is str else v if type(v) is datetime.time \
                else refuse()
        if target is datetime.datetime:
            if type(v) is datetime.date:
                return datetime.datetime.combine(v, datetime.time())
            return datetime.datetime.fromisoformat(v.strip()) if type(v) is str else v \
                if type(v) is datetime.datetime else refuse()
    except (ValueError, ArithmeticError, UnicodeError):
        refuse()
    refuse()


@pytest.fixture(scope="module")
def values(server):
    """Each column's uncast value and the server's text of it."""
    from helpers import connect
    conn = connect(server)
    cur = conn.cursor()
    table = "zq_casts_" + uuid.uuid4().hex[:8]
    cur.execute("CREATE TABLE %s (%s)" % (table, ", ".join("%s %s" % (n, t) for n, t, _ in COLUMNS)))
    cur.execute("INSERT INTO %s VALUES (%s)" % (table, ", ".join(v for _, _, v in COLUMNS)))
    cur.execute("SELECT * FROM %s" % table)
    natural = dict(zip((n for n, _, _ in COLUMNS), cur.fetchone()))
    cur.execute("SELECT %s FROM %s" % (", ".join("CAST(%s AS CHAR)" % n for n, _, _ in COLUMNS), table))
    texts = dict(zip((n for n, _, _ in COLUMNS), cur.fetchone()))
    yield conn, table, natural, texts
    cur.execute("DROP TABLE %s" % table)
    conn.close()


CASES = [(c, t) for c, _, _ in COLUMNS for t in TARGETS]


@pytest.mark.parametrize("column,target", CASES,
                         ids=["%s-%s" % (c, getattr(t, "__name__", t)) for c, t in CASES])
def test_cast_gives_what_python_gives(values, column, target):
    conn, table, natural, texts = values
    try:
        want = expected(natural[column], target, texts[column])
    except Refused:
        want = Refused
    for on_connection in (False, True):
        cur = conn.cursor()
        (conn if on_connection else cur).addtypecast(column, target)
        try:
            cur.execute("SELECT %s FROM %s" % (column, table))
            if want is Refused:
                with pytest.raises(mysql.DataError, match="column `%s`" % column):
                    cur.fetchone()
                continue
            got = cur.fetchone()[0]
            assert got == want and type(got) is type(want), (got, want)
        finally:
            conn.cleartypecast()
            cur.close()


def test_cast_by_type_code_and_group(cur):
    cur.execute("CREATE TEMPORARY TABLE zq_cast_codes (d DATE, dt DATETIME, v VARCHAR(20))")
    cur.execute("INSERT INTO zq_cast_codes VALUES ('2024-05-06', '2024-05-06 07:08:09', '2024-01-02')")
    cur.execute("SELECT d, dt, v FROM zq_cast_codes")
    codes = [d.type_code for d in cur.description]
    cur.addtypecast(codes[1], datetime.date)
    cur.addtypecast(mysql.STRING, datetime.date)
    cur.execute("SELECT d, dt, v FROM zq_cast_codes")
    assert cur.fetchall() == [(datetime.date(2024, 5, 6),) * 2 + (datetime.date(2024, 1, 2),)]
    cur.cleartypecast()
    cur.execute("SELECT d, dt, v FROM zq_cast_codes")
    assert cur.fetchall() == [(datetime.date(2024, 5, 6), datetime.datetime(2024, 5, 6, 7, 8, 9), "2024-01-02")]


def test_a_refused_value_names_its_column_and_the_cursor_goes_on(cur):
    cur.execute("CREATE TEMPORARY TABLE zq_cast_rows (n INT, v VARCHAR(20))")
    cur.executemany("INSERT INTO zq_cast_rows VALUES (:n, :v)", [(1, "2024-01-02"), (2, "soon"), (3, None)])
    cur.addtypecast("v", datetime.date)
    cur.execute("SELECT v FROM zq_cast_rows ORDER BY n")
    assert cur.fetchone() == (datetime.date(2024, 1, 2),)
    with pytest.raises(mysql.DataError, match="^cannot cast column `v` to datetime.date"):
        cur.fetchone()
    assert cur.fetchone() == (None,)
    cur.execute("SELECT v FROM zq_cast_rows WHERE n <> 2 ORDER BY n")
    assert cur.fetchall() == [(datetime.date(2024, 1, 2),), (None,)]
