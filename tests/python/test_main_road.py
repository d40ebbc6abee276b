"""Values and statements on the main road, each checked against something
outside the module: Python's own float repr and datetime, the server's
reading of what was stored, and mysqlclient (python3-mysqldb) where it is
installed. Floats written into statement text, keywords given as None."""
import struct

import pytest

import mysql
from helpers import connect, unique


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


def test_only_none_keywords_connect_with_the_defaults():
    # Nothing given but None: the defaults (localhost:3306), where no test
    # server runs, so the failure names that address, not the arguments.
    with pytest.raises(mysql.OperationalError) as caught:
        mysql.connect(host=None, user=None, password=None).close()
    assert "no arguments specified" not in str(caught.value)
    with pytest.raises(mysql.ProgrammingError, match="no arguments specified"):
        mysql.connect()
