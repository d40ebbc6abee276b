"""A value written into a statement text (here a text batch) means what a plain literal of the session's collation means,
whatever collation_connection is: mysqlclient, which writes every value as
a plain quoted literal, is the reference. Values with a backslash, a
control character or text beyond ASCII are those that once went in a hex
form, which takes the character set's default collation instead. On the
embedded road, which mysqlclient cannot reach, the reference is what it
does: each row's statement with the value written in as a plain quoted
literal, escaped as it escapes it."""
import pytest

import mysql
from helpers import connect, unique

pytestmark = pytest.mark.embedded_road

MySQLdb = pytest.importorskip("MySQLdb")

COLLATIONS = ["utf8mb4_unicode_ci", "utf8mb4_unicode_520_ci", "utf8mb4_bin"]

# Expressions of one value ({v}); each gives a different answer, or an
# "Illegal mix of collations" error, where the value's collation is not the
# session's.
EXPRESSIONS = [
    "{v} = 'A\\\\B'",
    "{v} LIKE 'a\\\\\\\\b'",
    "{v} IN ('a\\\\b', 'x')",
    "STRCMP({v}, 'a\\\\b')",
    "FIELD({v}, 'a\\\\b')",
    "REPLACE('xA\\\\By', {v}, '-')",
    "({v} = _latin1'a\\\\b')",
    "{v} = '\u00e9'",
    "COLLATION({v})",
]

VALUES = ["A\\B", "a\\b", "\u00e9", "\u00c9\\", "a\x01b", "a'b\\"]


def outcome(run):
    try:
        return run()
    except (mysql.Error, MySQLdb.Error) as e:
        return "error %s" % type(e).__name__.replace("My", "")


# How mysqlclient escapes a value in a plain quoted literal.
ESCAPES = {"\\": "\\\\", "'": "\\'", '"': '\\"', "\x00": "\\0", "\n": "\\n", "\r": "\\r", "\x1a": "\\Z"}


def literal(value):
    return "'" + "".join(ESCAPES.get(c, c) for c in value) + "'"


@pytest.fixture(params=COLLATIONS)
def sessions(request, server):
    """A mysqlclient session (on the embedded road another session of the
    module, which writes the literals itself) and one of the module, in the
    collation."""
    if server.embedded:
        ref = connect(server, autocommit=True)
    else:
        ref = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                              db=server.database, charset="utf8mb4", autocommit=True)
    mine = connect(server, autocommit=True)
    for c in (ref, mine):
        c.cursor().execute("SET collation_connection = " + request.param)
    yield ref, mine
    ref.close()
    mine.close()


@pytest.fixture
def table(server):
    t = unique("zq_ic_")
    c = connect(server)
    c.cursor().execute("CREATE TABLE %s (id INT PRIMARY KEY, r VARCHAR(100)) DEFAULT CHARSET utf8mb4" % t)
    yield t
    c.cursor().execute("DROP TABLE IF EXISTS %s" % t)
    c.close()


def batch(conn, t, expression, reference):
    """The rows the batch leaves, or its error: reference True for the
    reference session (mysqlclient's, or the module's writing literals)."""
    cur = conn.cursor()
    literals = reference and not type(conn).__module__.startswith("MySQLdb")
    cur.execute("DELETE FROM %s" % t)
    cur.execute("INSERT INTO %s (id) VALUES %s" % (t, ", ".join("(%d)" % i for i in range(len(VALUES)))))
    marker, row = ("%s", "%s") if reference else (":v", ":id")
    sql = "UPDATE %s SET r = (%s) WHERE id = %s" % (t, expression.format(v=marker), row)

    def run():
        if literals:
            for i, v in enumerate(VALUES):
                cur.execute(sql % (literal(v), i))
        else:
            cur.executemany(sql, [(v, i) for i, v in enumerate(VALUES)] if reference else
                            [{"v": v, "id": i} for i, v in enumerate(VALUES)])
        cur.execute("SELECT r FROM %s ORDER BY id" % t)
        return [r[0] for r in cur.fetchall()]
    return outcome(run)


@pytest.mark.parametrize("expression", EXPRESSIONS)
def test_batch_values_take_the_session_collation(sessions, table, expression):
    ref, mine = sessions
    expected = batch(ref, table, expression, True)
    assert not isinstance(expected, str), expected
    assert batch(mine, table, expression, False) == expected
