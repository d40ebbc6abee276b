"""A statement text is read in the sql_mode the session has, never in a
guessed one, whatever took the session's reports away: tracking turned off
or changed by the program, a text that merely names it, a proxy that strips
the reports; and whatever changed the mode's traces: a procedure, a stored
function or a trigger that set sql_mode, after which the server restores
the session's mode but leaves the status word's NO_BACKSLASH_ESCAPES bit as
the routine set it. The server's own reading is the oracle: where it sees
no marker, a value given is refused before anything is sent.

Also: what asking costs (statements the server counts), and a mode read by
whole flag names."""
import pytest

import mysql
from helpers import Relay, connect, unique

DEFAULTS = {"default mode": "", "ansi quotes and no backslash escapes": "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"}

# What the session's mode is changed to inside each routine: the other
# reading of a backslash.
ROUTINE_MODE = {"": "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES": ""}

# How the reports are taken away (statements run first), or a proxy.
STATES = {
    "tracked": [],
    "tracking off": ["SET session_track_system_variables = ''"],
    "named in a text": ["SELECT 1 AS session_tracker"],
    "set to '*'": ["SET session_track_system_variables = '*'"],
    "set to 'sql_mode'": ["SET session_track_system_variables = 'sql_mode'"],
    "named in a comment": ["SELECT 1 /* session_track_system_variables */"],
    "off, then on again": ["SET session_track_system_variables = ''", "SELECT 'x\\\\y'",
                           "SET session_track_system_variables = 'sql_mode'"],
    "a proxy strips the reports": None,
}


# Texts whose markers sit inside a string in the server's reading and
# outside it in the reading of the status word the routine left: for a
# session reading a backslash as an escape ('C:\' OR ... -- ' is one
# string), and for one in NO_BACKSLASH_ESCAPES (' OR :p OR '' = ' is one).
def show_probe(session_mode, column):
    if "NO_BACKSLASH_ESCAPES" in session_mode:
        return "SHOW TABLES WHERE %s = 'C:\\' OR %s = ' OR :p OR '' = '" % (column, column)
    return "SHOW TABLES WHERE %s = 'C:\\' OR %s = :p -- '" % (column, column)


def update_probe(session_mode, table):
    if "NO_BACKSLASH_ESCAPES" in session_mode:
        return "UPDATE %s SET s = 'C:\\' WHERE id = ' AND id = :id AND s <> :p OR '' = '" % table
    return "UPDATE %s SET s = 'C:\\' WHERE id = :id AND s <> :p -- '" % table


@pytest.fixture(scope="module", params=list(DEFAULTS))
def server_default(request, server):
    """The server's default sql_mode for new sessions (SET GLOBAL), put back
    after the module's tests."""
    root = connect(server)
    cur = root.cursor()
    cur.execute("SELECT @@GLOBAL.sql_mode")
    saved = cur.fetchone()[0]
    cur.execute("SET GLOBAL sql_mode = :m", {"m": DEFAULTS[request.param]})
    yield DEFAULTS[request.param]
    cur.execute("SET GLOBAL sql_mode = :m", {"m": saved})
    root.close()


@pytest.fixture(scope="module")
def relay(server):
    r = Relay(server.host, server.port, "--no-session-state")
    yield r
    r.stop()


@pytest.fixture
def objects(server, server_default):
    """A table with rows, a victim table, and a procedure, a function and a
    trigger that each set the session's mode to the other reading."""
    t = unique("zq_mk_")
    c = connect(server)
    cur = c.cursor()
    other = ROUTINE_MODE[server_default]
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, s VARCHAR(50))" % t)
    cur.execute("INSERT INTO %s VALUES (1, 'one'), (2, 'two')" % t)
    cur.execute("CREATE TABLE %s_victim (id INT)" % t)
    cur.execute("CREATE TABLE %s_log (id INT)" % t)
    cur.execute("CREATE PROCEDURE %s_p() SET sql_mode = '%s'" % (t, other))
    cur.execute("CREATE FUNCTION %s_f() RETURNS INT DETERMINISTIC BEGIN SET sql_mode = '%s'; RETURN 1; END" % (t, other))
    cur.execute("CREATE TRIGGER %s_t BEFORE INSERT ON %s_log FOR EACH ROW SET sql_mode = '%s'" % (t, t, other))
    yield t
    cur.execute("DROP TABLE IF EXISTS %s, %s_victim, %s_log" % (t, t, t))
    cur.execute("DROP PROCEDURE IF EXISTS %s_p" % t)
    cur.execute("DROP FUNCTION IF EXISTS %s_f" % t)
    c.close()


CHANGERS = {
    "procedure": "CALL {t}_p()",
    "function": "SELECT {t}_f()",
    "trigger": "INSERT INTO {t}_log VALUES (1)",
}


def session(server, relay, state):
    if STATES[state] is None:
        c = mysql.connect(host="127.0.0.1", port=relay.port, user=server.user, password=server.password,
                          database=server.database)
    else:
        c = connect(server)
    cur = c.cursor()
    # A first text read by mode.
    cur.execute("SELECT 'x\\\\y'")
    cur.fetchall()
    for statement in STATES[state] or []:
        cur.execute(statement)
        if cur.description:
            cur.fetchall()
    return c, cur


@pytest.mark.parametrize("changer", list(CHANGERS))
@pytest.mark.parametrize("state", list(STATES))
def test_hostile_probes_are_read_as_the_server_reads_them(server, relay, server_default, objects, state, changer):
    t = objects
    c, cur = session(server, relay, state)
    try:
        cur.execute(CHANGERS[changer].format(t=t))
        if cur.description:
            cur.fetchall()
        cur.execute("SELECT @@session.sql_mode, DATABASE()")
        mode, db = cur.fetchone()
        assert mode == server_default
        with pytest.raises(mysql.Error, match="incorrect number of parameter values"):
            cur.execute(show_probe(mode, "Tables_in_" + db), {"p": " OR 1=1 OR "})
        with pytest.raises(mysql.Error, match="incorrect number of parameter values"):
            cur.executemany(update_probe(mode, t),
                            [{"id": 1, "p": "; DROP TABLE %s_victim; -- " % t}, {"id": 2, "p": "x"}])
        cur.execute("SHOW TABLES LIKE '%s_victim'" % t)
        assert cur.fetchall() == [("%s_victim" % t,)]
        cur.execute("SELECT id, s FROM %s ORDER BY id" % t)
        assert [tuple(r) for r in cur.fetchall()] == [(1, "one"), (2, "two")]
    finally:
        c.close()


def questions(cur):
    cur.execute("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'QUESTIONS'")
    return int(cur.fetchone()[0])


# Each round runs a statement that may change the mode, one that the mode
# reads otherwise, and a batch whose value (text beyond ASCII and a
# backslash) needs the mode and the character set to go as a plain literal.
def workload(cur, t):
    for i in range(4):
        cur.execute("CALL %s_p()" % t)
        cur.execute("SELECT :v, 'a\\\\b'", {"v": i})
        cur.fetchall()
        cur.executemany("UPDATE %s SET s = :s WHERE id = :id" % t,
                        [{"s": "\u00e9\\%d" % i, "id": 1}, {"s": "\\", "id": 2}])


# Reports or none, one question before each text or batch that needs the
# mode (or the set): no report says that a later statement left it alone.
@pytest.mark.parametrize("state,asked", [("tracked", 8), ("set to '*'", 8), ("tracking off", 8),
                                         ("a proxy strips the reports", 8)])
def test_the_mode_is_asked_only_where_a_text_needs_it(server, relay, server_default, objects, state, asked):
    c, cur = session(server, relay, state)
    try:
        before = questions(cur)
        workload(cur, objects)
        # The look at the count is a statement too; a batch text of two
        # statements counts two, and the first turns the reading of several
        # statements on (one more).
        assert questions(cur) - before - 1 == 17 + asked
        cur.execute("SELECT s FROM %s WHERE id = 1" % objects)
        assert cur.fetchall() == [("\u00e9\\3",)]
    finally:
        c.close()


def test_a_reported_mode_is_read_by_whole_flag_names(server, relay, server_default):
    # The mode's name list as the lexer and the SHOW path read it: the same
    # reading, whole names only (the server reports what it keeps).
    c, cur = session(server, relay, "tracked")
    try:
        cur.execute("SELECT DATABASE()")
        column = "Tables_in_" + cur.fetchone()[0]
        cur.execute("SET sql_mode = 'NO_BACKSLASH_ESCAPES'")
        # A value with a quote and a backslash stays one value.
        cur.execute("SHOW TABLES WHERE %s = :v OR 1 = 0" % column, {"v": "a\\' OR 1=1 -- "})
        assert cur.fetchall() == []
        cur.execute("SET sql_mode = ''")
        cur.execute("SHOW TABLES WHERE %s = :v OR 1 = 0" % column, {"v": "a\\' OR 1=1 -- "})
        assert cur.fetchall() == []
    finally:
        c.close()
