"""What the module writes into a statement text rests on the session's
answer for that very statement, never on its reports or a scan of texts.
After a change of sql_mode or character_set_client that the session does
not report (an unscoped SET @@, one in a comment the server runs, one behind
a line comment, mysqldump's saved-mode line), and with
results coming back wide, a value never becomes SQL: a text's markers are
read as the server reads them (where it sees none, the values given are
refused before anything is sent), and values are stored exactly.

Also: a value's collation form is not decided by the words of the text
(mysqlclient, which writes every value as a plain literal, is the
reference), and a batch of values beyond ASCII asks the session at most
once."""
import pytest

import mysql
from helpers import Relay, connect, unique

MySQLdb = pytest.importorskip("MySQLdb")

# Changes of the mode to {m} that MariaDB reports to no one.
HIDDEN = {
    "unscoped": "SET @@sql_mode = '{m}'",
    "versioned comment": "/*!50000 SET @@sql_mode = '{m}' */",
    "executable comment": "/*! SET @@sql_mode = '{m}' */",
    "MariaDB comment": "/*M!100000 SET @@sql_mode = '{m}' */",
    "line comment ended by a line feed": "--\nSET @@sql_mode = '{m}'",
    "mysqldump's line": "/*!40101 SET @OLD_SQL_MODE = @@SQL_MODE, @@SQL_MODE = '{m}' */",
}

# The mode the session starts in, and the one the hidden change sets: the
# other reading of a backslash either way.
DIRECTIONS = {
    "escapes to none": ("", "NO_BACKSLASH_ESCAPES"),
    "none to escapes": ("NO_BACKSLASH_ESCAPES,ANSI_QUOTES", "ANSI_QUOTES"),
}


# Texts with no marker in the server's reading of the mode given, where the
# other reading of a backslash sees markers outside any string.
def show_probe(mode, column):
    if "NO_BACKSLASH_ESCAPES" in mode:
        return "SHOW TABLES WHERE %s = 'a\\' OR %s = ' OR :p OR '' = '" % (column, column)
    return "SHOW TABLES WHERE %s = 'a\\' OR %s = :p -- '" % (column, column)


def update_probe(mode, table):
    if "NO_BACKSLASH_ESCAPES" in mode:
        return "UPDATE %s SET s = 'a\\' WHERE id = ' AND id = :id AND s <> :p OR '' = '" % table
    return "UPDATE %s SET s = 'a\\' WHERE id = :id AND s <> :p -- '" % table


@pytest.fixture
def table(server):
    t = unique("zq_us_")
    c = connect(server)
    cur = c.cursor()
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, s VARCHAR(200), u VARCHAR(200)) DEFAULT CHARSET utf8mb4" % t)
    cur.execute("CREATE TABLE %s_victim (id INT)" % t)
    yield t
    cur.execute("DROP TABLE IF EXISTS %s, %s_victim" % (t, t))
    c.close()


def reset_rows(cur, t):
    cur.execute("DELETE FROM %s" % t)
    cur.execute("INSERT INTO %s VALUES (1, 'one', 'one'), (2, 'two', 'two'), (3, 'three', 'three')" % t)


def rows_and_victim(server, t):
    """The table's rows and whether the victim table is there, as a session
    of mysqlclient reads them."""
    ref = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                          db=server.database, charset="utf8mb4")
    try:
        k = ref.cursor()
        k.execute("SELECT id, s, u FROM %s ORDER BY id" % t)
        rows = [tuple(r) for r in k.fetchall()]
        k.execute("SHOW TABLES LIKE '%s_victim'" % t)
        return rows, len(k.fetchall()) == 1
    finally:
        ref.close()


def run_probes(server, cur, t, mode):
    """The probes after a change the module was not told of: the markers the
    server does not see are refused, values are stored exactly."""
    cur.execute("SELECT DATABASE()")
    column = "Tables_in_" + cur.fetchone()[0]
    with pytest.raises(mysql.Error, match="incorrect number of parameter values"):
        cur.execute(show_probe(mode, column), {"p": " OR 1=1 OR "})
    with pytest.raises(mysql.Error, match="incorrect number of parameter values"):
        cur.executemany(update_probe(mode, t), [{"id": 1, "p": "; DROP TABLE %s_victim; -- " % t}, {"id": 2, "p": "x"}])
    hostile = " WHERE 1=1; DROP TABLE %s_victim; -- " % t
    cur.executemany("UPDATE %s SET s = :a, u = :b WHERE id = :id" % t,
                    [{"a": "x\\", "b": hostile, "id": 1}, {"a": "\\'; DROP TABLE %s_victim; -- " % t, "b": "y",
                                                            "id": 2}])
    assert rows_and_victim(server, t) == ([(1, "x\\", hostile), (2, "\\'; DROP TABLE %s_victim; -- " % t, "y"),
                                           (3, "three", "three")], True)
    cur.execute("SELECT @@session.sql_mode")
    assert set(cur.fetchone()[0].split(",")) == set(mode.split(","))


@pytest.mark.parametrize("hidden", list(HIDDEN))
@pytest.mark.parametrize("direction", list(DIRECTIONS))
def test_an_unreported_mode_change_makes_no_value_sql(server, table, direction, hidden):
    start, changed = DIRECTIONS[direction]
    c = connect(server)
    try:
        cur = c.cursor()
        reset_rows(cur, table)
        cur.execute("SET sql_mode = '%s'" % start)
        cur.execute("SELECT 'x\\\\y'")
        cur.fetchall()
        # The batch probe went once in the first mode, which finds markers
        # in it (and a string left open, in one direction): the same text
        # again is read anew.
        first = [{"id": 99, "p": "x"}, {"id": 98, "p": "y"}]
        if direction == "none to escapes":
            cur.executemany(update_probe(changed, table), first)
        else:
            with pytest.raises(mysql.ProgrammingError, match="1064|syntax"):
                cur.executemany(update_probe(changed, table), first)
        cur.execute(HIDDEN[hidden].format(m=changed))
        run_probes(server, cur, table, changed)
    finally:
        c.close()


@pytest.mark.parametrize("charset", ["gbk", "big5", "sjis"])
def test_an_unreported_character_set_makes_no_value_sql(server, table, charset):
    # The session reads gbk (big5, sjis) unreported while the module still
    # converts to UTF-8: "中" is E4 B8 AD there, and AD 5C one character,
    # which would eat a backslash escaping a quote.
    value = "\u4e2d\\' OR 1=1 -- "
    c = connect(server)
    try:
        cur = c.cursor()
        reset_rows(cur, table)
        cur.execute("SELECT DATABASE()")
        column = "Tables_in_" + cur.fetchone()[0]
        cur.execute("SET @@character_set_client = '%s'" % charset)
        cur.execute("SHOW TABLES WHERE %s = :p" % column, {"p": value})
        assert cur.fetchall() == []
        cur.executemany("UPDATE %s SET s = :p WHERE id = :id" % table, [{"p": value, "id": 1}, {"p": "x", "id": 2}])
        assert rows_and_victim(server, table) == ([(1, value, "one"), (2, "x", "two"), (3, "three", "three")], True)
    finally:
        c.close()


@pytest.fixture(scope="module")
def relay(server):
    r = Relay(server.host, server.port, "--no-session-state")
    yield r
    r.stop()


@pytest.mark.parametrize("route", ["tracking off", "a proxy strips the reports"])
@pytest.mark.parametrize("results", ["utf16", "utf32", "ucs2"])
def test_the_question_is_read_whatever_the_results_set(server, relay, table, route, results):
    # The answer to the module's own question comes back in a form no
    # character_set_results changes: a wide one is never read as ''.
    if route == "tracking off":
        c = connect(server)
    else:
        c = mysql.connect(host="127.0.0.1", port=relay.port, user=server.user, password=server.password,
                          database=server.database)
    try:
        cur = c.cursor()
        reset_rows(cur, table)
        cur.execute("SELECT DATABASE()")
        column = "Tables_in_" + cur.fetchone()[0]
        if route == "tracking off":
            cur.execute("SET session_track_system_variables = ''")
        cur.execute("SET sql_mode = 'NO_BACKSLASH_ESCAPES'")
        cur.execute("SET character_set_results = %s" % results)
        with pytest.raises(mysql.Error, match="incorrect number of parameter values"):
            cur.execute(show_probe("NO_BACKSLASH_ESCAPES", column), {"p": " OR 1=1 OR "})
        cur.executemany("UPDATE %s SET s = :a WHERE id = :id" % table, [{"a": "x\\", "id": 1}, {"a": "\\\\", "id": 2}])
        assert rows_and_victim(server, table) == ([(1, "x\\", "one"), (2, "\\\\", "two"), (3, "three", "three")],
                                                  True)
    finally:
        c.close()


# Item names that hold the letters of statements and settings that may
# change the session's reading: they decide nothing.
NAMES = ["executed_by", "filenames", "character_id"]
COLLATIONS = ["utf8mb4_unicode_ci", "utf8mb4_bin"]
EXPRESSIONS = ["{v} = 'a\\\\b'", "{v} = '\u00e9'", "COLLATION({v})"]
VALUES = ["A\\B", "a\\b", "\u00c9", "\u00e9"]


@pytest.fixture(params=COLLATIONS)
def sessions(request, server):
    ref = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                          db=server.database, charset="utf8mb4", autocommit=True)
    mine = connect(server, autocommit=True)
    for k in (ref, mine):
        k.cursor().execute("SET collation_connection = " + request.param)
    yield ref, mine
    ref.close()
    mine.close()


@pytest.fixture
def named_table(server):
    t = unique("zq_un_")
    c = connect(server)
    c.cursor().execute("CREATE TABLE %s (id INT PRIMARY KEY, %s) DEFAULT CHARSET utf8mb4"
                       % (t, ", ".join("%s VARCHAR(100)" % n for n in NAMES)))
    yield t
    c.cursor().execute("DROP TABLE IF EXISTS %s" % t)
    c.close()


def named_batch(conn, t, name, expression, reference):
    cur = conn.cursor()
    cur.execute("DELETE FROM %s" % t)
    marker, row = ("%s", "%s") if reference else (":v", ":id")
    cur.executemany("INSERT INTO %s (id) VALUES (%s)" % (t, row), [(i,) for i in range(len(VALUES))])
    sql = "UPDATE %s SET %s = (%s) WHERE id = %s" % (t, name, expression.format(v=marker), row)
    try:
        cur.executemany(sql, [(v, i) for i, v in enumerate(VALUES)] if reference else
                        [{"v": v, "id": i} for i, v in enumerate(VALUES)])
    except (mysql.Error, MySQLdb.Error) as e:
        return "error %s" % type(e).__name__.replace("My", "")
    cur.execute("SELECT %s FROM %s ORDER BY id" % (name, t))
    return [r[0] for r in cur.fetchall()]


@pytest.mark.parametrize("expression", EXPRESSIONS)
@pytest.mark.parametrize("name", NAMES)
def test_words_of_the_text_decide_no_collation(sessions, named_table, name, expression):
    ref, mine = sessions
    expected = named_batch(ref, named_table, name, expression, True)
    assert not isinstance(expected, str), expected
    assert named_batch(mine, named_table, name, expression, False) == expected


def questions(cur):
    cur.execute("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'QUESTIONS'")
    return int(cur.fetchone()[0])


@pytest.mark.parametrize("route", ["tracking off", "a proxy strips the reports"])
def test_a_batch_beyond_ascii_asks_at_most_once(server, relay, table, route):
    if route == "tracking off":
        c = connect(server)
    else:
        c = mysql.connect(host="127.0.0.1", port=relay.port, user=server.user, password=server.password,
                          database=server.database)
    try:
        cur = c.cursor()
        cur.execute("DELETE FROM %s" % table)
        cur.executemany("INSERT INTO %s (id) VALUES (:id)" % table, [{"id": i} for i in range(1000)])
        if route == "tracking off":
            cur.execute("SET session_track_system_variables = ''")
        rows = [{"s": "\u00e9\u4e2d%d" % i, "id": i} for i in range(1000)]
        before = questions(cur)
        cur.executemany("UPDATE %s SET s = :s WHERE id = :id" % table, rows)
        # The look at the count is a statement too, and so is each row's.
        asked = questions(cur) - before - 1 - len(rows)
        assert asked <= 1
        cur.execute("SELECT s FROM %s ORDER BY id" % table)
        assert [r[0] for r in cur.fetchall()] == [r["s"] for r in rows]
    finally:
        c.close()
