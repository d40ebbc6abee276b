"""Values written into statement text (text batches, SHOW with markers,
procedure calls) mean the same text in every sql_mode, whatever the
connection believes the mode to be; statement texts are read in the mode
the session is in, however it was set; and a text batch that the server
reads otherwise than the module did raises instead of losing rows.

The stale mode comes from a procedure created under sql_mode '' whose body
sets NO_BACKSLASH_ESCAPES: when it ends the server restores the session's
mode but keeps the NO_BACKSLASH_ESCAPES bit in the status word of every
later reply. mysqlclient, which leaves the text to the server, is the
reference for what a batch does. Behind a relay that passes no report of
the mode (as some proxies do), the module learns it by asking, and never
while a command's answer is still unread."""
import binascii

import pytest

import mysql
from helpers import EMBEDDED, HIDE_REPORTS, OVER_TCP, Relay, connect, hide_reports, unique

pytestmark = pytest.mark.embedded_road

MySQLdb = pytest.importorskip("MySQLdb")

# Values that end or escape a literal in one mode or another, controls,
# and multi-byte characters (U+30BD is 0x83 0x5C in sjis, U+8868 0x95 0x5C).
HOSTILE = [
    "\\'; DROP TABLE {victim}; -- ",
    "\\' OR 1=1 -- ",
    "'", "''", "\\", "\\\\", "\\'", "'\\", '"', '\\"', "`", "a\x00b", "\x1a", "\n\r\t",
    "%_\\%", "x'; DROP TABLE {victim}; #", "\u00e9'\u00fc\\", "\u65e5\u672c\\'", "\U0001F600'\\", "\u30bd\u8868",
]


def hostile(victim):
    return [v.replace("{victim}", victim) for v in HOSTILE]


@pytest.fixture
def tables(cur):
    """A table for the values (text and bytes), a victim table no value
    may drop, and a procedure that leaves the status word's
    NO_BACKSLASH_ESCAPES bit set on the session."""
    t = unique("zq_sm_")
    cur.execute("SET sql_mode = ''")
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, s VARCHAR(200) CHARACTER SET utf8mb4, b VARBINARY(200)) "
                "DEFAULT CHARSET utf8mb4" % t)
    cur.execute("CREATE TABLE %s_victim (id INT)" % t)
    cur.execute("CREATE PROCEDURE %s_nbe() BEGIN SET sql_mode = 'NO_BACKSLASH_ESCAPES'; END" % t)
    cur.execute("CREATE PROCEDURE %s_in(IN i INT, IN s TEXT CHARACTER SET utf8mb4, IN b BLOB) INSERT INTO %s VALUES (i, s, b)" % (t, t))
    cur.execute("CREATE PROCEDURE %s_out(IN i INT, INOUT s TEXT CHARACTER SET utf8mb4, OUT b BLOB) "
                "BEGIN INSERT INTO %s VALUES (i, s, CAST(s AS BINARY)); SET b = CAST(s AS BINARY); "
                "SET s = CONCAT('<', s, '>'); END" % (t, t))
    yield t
    cur.execute("DROP TABLE IF EXISTS %s, %s_victim" % (t, t))
    for p in ("nbe", "in", "out"):
        cur.execute("DROP PROCEDURE IF EXISTS %s_%s" % (t, p))


def leave_stale_flag(cur, t):
    cur.execute("CALL %s_nbe()" % t)
    cur.callproc("%s_nbe" % t)
    cur.execute("SELECT @@session.sql_mode")
    assert "NO_BACKSLASH_ESCAPES" not in cur.fetchone()[0]


def victim_kept(cur, t):
    cur.execute("SHOW TABLES LIKE '%s_victim'" % t)
    return cur.fetchall() == [("%s_victim" % t,)]


def stored(cur, t):
    cur.execute("SELECT id, s, b FROM %s ORDER BY id" % t)
    return [tuple(r) for r in cur.fetchall()]


def as_bytes(v):
    return v.encode("utf-8")


# How each path writes the rows (id, s, b) into the table; each returns
# the rows it expects to be stored.
def by_execute(style):
    texts = {"named": "INSERT INTO {t} VALUES (:id, :s, :b)", "positional": "INSERT INTO {t} VALUES (:id, :s, :b)",
             "qmark": "INSERT INTO {t} VALUES (?, ?, ?)"}

    def run(cur, t, rows):
        for r in rows:
            params = {"id": r[0], "s": r[1], "b": r[2]} if style == "named" else r
            cur.execute(texts[style].format(t=t), params)
        return rows
    return run


def insert_batch(cur, t, rows):
    cur.executemany("INSERT INTO %s VALUES (:id, :s, :b)" % t, rows)
    assert cur.rowcount == len(rows)
    return rows


def insert_select_batch(cur, t, rows):
    cur.executemany("INSERT INTO %s (id, s, b) SELECT :id, :s, :b" % t, rows)
    assert cur.rowcount == len(rows)
    return rows


def update_batch(cur, t, rows):
    cur.executemany("INSERT INTO %s (id) VALUES (:id)" % t, [(r[0],) for r in rows])
    cur.executemany("UPDATE %s SET s = :s, b = :b WHERE id = :id" % t, [(r[1], r[2], r[0]) for r in rows])
    assert cur.rowcount == len(rows)
    return rows


def delete_batch(cur, t, rows):
    insert_batch(cur, t, rows)
    # Only a value read byte for byte matches its row.
    cur.executemany("DELETE FROM %s WHERE id = :id AND s = :s AND b = :b" % t, rows)
    assert cur.rowcount == len(rows)
    return []


def callproc_in(cur, t, rows):
    for r in rows:
        assert cur.callproc("%s_in" % t, r) == r
    return rows


def callproc_inout_out(cur, t, rows):
    for r in rows:
        assert cur.callproc("%s_out" % t, (r[0], r[1], None)) == (r[0], "<%s>" % r[1], r[2])
    return rows


def show_with_markers(cur, t, rows):
    cur.execute("SELECT DATABASE()")
    column = "Tables_in_" + cur.fetchone()[0]
    for r in rows:
        # One row exactly when the server read both values byte for byte.
        cur.execute("SHOW TABLES WHERE %s = :t AND HEX(CONVERT(:s USING utf8mb4)) = :hs AND HEX(:b) = :hb" % column,
                    {"t": t, "s": r[1], "hs": binascii.hexlify(as_bytes(r[1])).decode().upper(),
                     "b": r[2], "hb": binascii.hexlify(r[2]).decode().upper()})
        assert cur.fetchall() == [(t,)], r
        # And a value that would end its literal selects nothing.
        cur.execute("SHOW TABLES WHERE CONVERT(%s USING utf8mb4) = :s" % column, {"s": r[1]})
        assert cur.fetchall() == []
    return []


PATHS = {
    "execute named": by_execute("named"),
    "execute positional": by_execute("positional"),
    "execute qmark": by_execute("qmark"),
    "executemany insert": insert_batch,
    "executemany insert select": insert_select_batch,
    "executemany update": update_batch,
    "executemany delete": delete_batch,
    "callproc in": callproc_in,
    "callproc inout out": callproc_inout_out,
    "show with markers": show_with_markers,
}


@pytest.mark.parametrize("path", list(PATHS))
def test_values_stored_byte_for_byte_under_a_stale_mode(cur, tables, path):
    leave_stale_flag(cur, tables)
    rows = [(i, v, as_bytes(v)) for i, v in enumerate(hostile(tables + "_victim"), 1)]
    expected = PATHS[path](cur, tables, rows)
    assert victim_kept(cur, tables)
    assert stored(cur, tables) == expected


# Connection character sets whose characters' second byte may be a
# backslash, and one single-byte set; each with the values it can hold.
@pytest.mark.parametrize("charset,codec", [("sjis", "shift_jis"), ("gbk", "gbk"), ("big5", "big5"),
                                           ("latin1", "latin-1"), ("utf8mb4", "utf-8")])
@pytest.mark.parametrize("path", ["executemany update", "executemany delete", "callproc inout out",
                                  "show with markers"])
def test_multibyte_sessions_under_a_stale_mode(server, cur, tables, charset, codec, path):
    values = [v for v in hostile(tables + "_victim") + ["\u5f0c\u529f\u8a31\u8868\u30bd\\"]]
    fits = []
    for v in values:
        try:
            v.encode(codec)
            fits.append(v)
        except UnicodeEncodeError:
            pass
    conn = connect(server, charset=charset)
    try:
        c = conn.cursor()
        c.execute("SET sql_mode = ''")
        leave_stale_flag(c, tables)
        rows = [(i, v, as_bytes(v)) for i, v in enumerate(fits, 1)]
        expected = PATHS[path](c, tables, rows)
        assert victim_kept(c, tables)
        assert stored(c, tables) == expected
    finally:
        conn.close()


# Each batch row ends in what ANSI_QUOTES (and the modes made of it) reads
# as a name and a line comment, and the other modes as a string; MSSQL
# reads [x'] as a name.
QUOTED = 'UPDATE {t} SET v = {v} WHERE id = {id} AND "x\\" IS NULL -- "'
BRACKETED = "UPDATE {t} SET v = {v} WHERE id = {id} AND [x'] IS NULL -- ']"

FORMS = [
    ("SET @@sql_mode = 'ANSI_QUOTES'",), ("set @@SQL_MODE = 'ANSI_QUOTES'",), ("SET SESSION sql_mode = 'ANSI'",),
    ("SET @@local.sql_mode = 'ORACLE'",), ("SET sql_mode = 'NO_BACKSLASH_ESCAPES,ANSI_QUOTES'",),
    ("SET sql_mode = 'ANSI_QUOTES'", "SET STATEMENT sql_mode = '' FOR SELECT 1"),
    ("SET STATEMENT sql_mode = 'ANSI_QUOTES' FOR SELECT 1",),
    ("CALL {t}_ansi()",),
    (HIDE_REPORTS, "SET sql_mode = 'ANSI_QUOTES'"),
    (HIDE_REPORTS, "SET sql_mode = 'ANSI_QUOTES'", "SET @@sql_mode = ''"),
    ("SET sql_mode = 'MSSQL'",), ("SET sql_mode = 'MSSQL,NO_BACKSLASH_ESCAPES'",), ("SET sql_mode = 'ORACLE'",),
]


@pytest.fixture
def mode_table(cur):
    t = unique("zq_smf_")
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, v INT, `x\\` INT, `x'` INT)" % t)
    cur.execute("SET sql_mode = ''")
    cur.execute("CREATE PROCEDURE %s_ansi() BEGIN SET sql_mode = 'ANSI_QUOTES'; SELECT 1; END" % t)
    yield t
    cur.execute("DROP TABLE IF EXISTS %s" % t)
    cur.execute("DROP PROCEDURE IF EXISTS %s_ansi" % t)


def run_form(cursor, t, form, reference):
    c = cursor
    c.execute("SET sql_mode = ''")
    c.execute("DELETE FROM %s" % t)
    c.execute("INSERT INTO %s (id, v) VALUES (1, 0), (2, 0), (3, 0)" % t)
    for statement in form:
        if statement == HIDE_REPORTS:
            hide_reports(c)
            continue
        c.execute(statement.format(t=t))
        if c.description:
            c.fetchall()
        if reference == "mysqlclient":
            while c.nextset():
                pass
    c.execute("SELECT @@session.sql_mode")
    mode = c.fetchone()[0]
    return run_batch(c, t, BRACKETED if "MSSQL" in mode else QUOTED, reference)


def run_batch(c, t, text, reference):
    """The batch's outcome (its rowcount or its error) and the rows left.
    reference: None for the module's batch, "mysqlclient" for its batch,
    "literals" for what mysqlclient does, run by the module: a statement a
    row with the values written in."""
    marker = "%s" if reference else ":{}"
    sql = text.format(t=t, v=marker.format("v"), id=marker.format("id"))
    try:
        if reference == "literals":
            outcome = 0
            for i in (1, 2, 3):
                c.execute(sql % (i + 10, i))
                outcome += c.rowcount
        else:
            c.executemany(sql, [(i + 10, i) for i in (1, 2, 3)])
            outcome = c.rowcount
    except (mysql.Error, MySQLdb.Error) as e:
        outcome = e
    c.execute("SELECT id, v FROM %s ORDER BY id" % t)
    return outcome, [tuple(r) for r in c.fetchall()]


def beside_mysqlclient(server, run):
    """run(cursor, reference) on mysqlclient and on the module: the outcomes.
    On the embedded road, which mysqlclient cannot reach, the reference is
    what it does, on a session of the module's own."""
    if server.embedded:
        ref, reference = connect(server, charset="utf8mb4", autocommit=True), "literals"
    else:
        ref, reference = MySQLdb.connect(host=server.host, port=server.port, user=server.user,
                                         passwd=server.password, db=server.database, charset="utf8mb4",
                                         autocommit=True), "mysqlclient"
    conn = connect(server, charset="utf8mb4")
    try:
        return run(ref.cursor(), reference), run(conn.cursor(), None)
    finally:
        ref.close()
        conn.close()


@pytest.mark.parametrize("form", FORMS, ids=lambda f: " ; ".join(f))
def test_batches_read_in_the_mode_however_it_was_set(server, mode_table, form):
    expected, got = beside_mysqlclient(server, lambda c, ref: run_form(c, mode_table, form, ref))
    assert not isinstance(expected[0], Exception)
    assert got == expected


@pytest.mark.parametrize("text,values,applied", [
    (QUOTED.format(t="{t}", v=":v", id=":id"), [(11, 1), (12, 2), (13, 3)], [(1, 11), (2, 12), (3, 13)]),
    ('DELETE FROM {t} WHERE id = :id AND "x\\" IS NULL -- "', [(1,), (2,), (3,)], []),
])
def test_a_batch_after_an_unreported_mode_change_reads_as_the_server(cur, mode_table, text, values, applied):
    cur.execute("INSERT INTO %s (id, v) VALUES (1, 0), (2, 0), (3, 0)" % mode_table)
    # A mode change neither reported nor seen in the statement's text: the
    # session is asked before the batch is read ("x\" a name, the comment
    # to its end: one statement a row, each applied).
    hide_reports(cur)
    cur.execute("/*!SET sql_mode = 'ANSI_QUOTES' */")
    cur.executemany(text.format(t=mode_table), values)
    assert cur.rowcount == len(values)
    cur.execute("SELECT id, v FROM %s ORDER BY id" % mode_table)
    assert [tuple(r) for r in cur.fetchall()] == applied


def test_bracketed_names_in_mssql_mode(cur, mode_table):
    cur.execute("SET sql_mode = 'MSSQL'")
    # A marker inside a bracketed name is part of the name.
    cur.execute("SELECT 1 AS [a:b], 2 AS [c]]:d]")
    assert [d[0] for d in cur.description] == ["a:b", "c]:d"]
    cur.execute("SELECT DATABASE()")
    column = "Tables_in_" + cur.fetchone()[0]
    cur.execute("SHOW TABLES WHERE [%s] = :p" % column, {"p": mode_table})
    assert cur.fetchall() == [(mode_table,)]


def test_multi_statements_switch_only_when_needed(cur, routines):
    """A SHOW with markers runs with several statements per text refused;
    a text of one statement (a procedure call) runs in either state, so
    that a run of them switches once (the server counts each switch in
    Com_set_option). The embedded library takes no switch: there the
    module reads such a text in the mode the session answered just before
    it, and never switches."""
    p = routines("PROCEDURE", unique("zq_smp_"), "CREATE PROCEDURE {0}(IN a INT) SELECT a")

    def switches():
        cur.execute("SHOW SESSION STATUS LIKE 'Com_set_option'")
        return int(cur.fetchone()[1])

    cur.execute('SELECT "x"')
    cur.fetchall()
    before = switches()
    for _ in range(3):
        cur.execute("SHOW VARIABLES LIKE :p", {"p": "version"})
        assert cur.fetchone()[0] == "version"
        assert cur.callproc(p, (1,)) == (1,)
        assert cur.fetchall() == [(1,)]
    assert switches() - before == (0 if EMBEDDED else 1)


@pytest.fixture
def unreported(server):
    """connect(**extra): a connection through a relay that passes the
    server's greeting (session tracking offered) but no session-state report
    in any OK packet, as some proxies do."""
    relay = Relay(server.host, server.port, "--no-session-state")
    made = []

    def make(**extra):
        c = mysql.connect(host="127.0.0.1", port=relay.port, user=server.user, password=server.password,
                          database=server.database, **extra)
        made.append(c)
        return c

    yield make
    for c in made:
        if c.id is not None:
            c.close()
    relay.stop()


def first_select(cur, routine):
    cur.execute("SELECT 1")
    return cur.fetchall() == [(1,)]


def first_rows_left_unread(cur, routine):
    cur.execute("SELECT 1 UNION SELECT 2")
    if cur.fetchone() != (1,):
        return False
    cur.execute("SELECT 3")
    return cur.fetchall() == [(3,)]


def first_backslash(cur, routine):
    # A text the mode reads otherwise only by its backslash: the SET rides
    # with it.
    cur.execute("SELECT 'a\\\\b'")
    return cur.fetchall() == [("a\\b",)]


def first_backslash_rows_left_unread(cur, routine):
    cur.execute("SELECT 'a\\\\b' UNION SELECT 'c'")
    if cur.fetchone() != ("a\\b",):
        return False
    cur.execute("SELECT 3")
    return cur.fetchall() == [(3,)]


def first_parameter(cur, routine):
    cur.execute("SELECT :v", {"v": "a'\\\"b"})
    return cur.fetchall() == [("a'\\\"b",)]


def first_double_quoted(cur, routine):
    # A text that ANSI_QUOTES would read otherwise.
    cur.execute('SELECT "a\\" b" AS x')
    return cur.fetchall() == [('a" b',)]


def first_do(cur, routine):
    cur.execute("DO 1")
    cur.execute("SELECT 2")
    return cur.fetchall() == [(2,)]


def first_executemany(cur, routine):
    cur.executemany("DO :v", [(1,), (2,), (3,)])
    cur.execute("SELECT 2")
    return cur.fetchall() == [(2,)]


def first_callproc(cur, routine):
    return cur.callproc(routine, (7,)) == (7,) and cur.fetchall() == [(7,)]


FIRST_COMMANDS = {
    "select": first_select, "rows left unread": first_rows_left_unread, "backslash": first_backslash,
    "backslash, rows left unread": first_backslash_rows_left_unread, "parameter": first_parameter,
    "double-quoted text": first_double_quoted, "do": first_do, "executemany": first_executemany,
    "callproc": first_callproc,
}


@pytest.fixture
def echo_routine(routines):
    return routines("PROCEDURE", unique("zq_sme_"), "CREATE PROCEDURE {0}(IN a INT) SELECT a")


@pytest.mark.server_road(OVER_TCP)
@pytest.mark.parametrize("path", list(FIRST_COMMANDS))
def test_a_first_command_without_the_mode_report(unreported, echo_routine, path):
    # The mode is asked for where a command needs it, never while a
    # command's answer is still unread ("Commands out of sync"); the
    # session's tracking list is left as the server set it.
    conn = unreported()
    cur = conn.cursor()
    assert FIRST_COMMANDS[path](cur, echo_routine)
    cur.execute("SELECT @@GLOBAL.session_track_system_variables")
    default = cur.fetchone()[0]
    cur.execute('SELECT "m", @@session.sql_mode, @@session.session_track_system_variables')
    m, mode, tracked = cur.fetchone()
    assert m == "m"
    assert tracked == default
    assert "NO_BACKSLASH_ESCAPES" not in mode


@pytest.mark.server_road(OVER_TCP)
@pytest.mark.parametrize("mode", ["NO_BACKSLASH_ESCAPES", "NO_BACKSLASH_ESCAPES,ANSI_QUOTES"])
@pytest.mark.parametrize("path", list(PATHS))
def test_values_under_a_mode_set_without_reports(unreported, tables, mode, path):
    # Nothing reports the mode: the connection asks for it after the SET,
    # and every value written into statement text comes back unchanged.
    conn = unreported(charset="utf8mb4")
    c = conn.cursor()
    c.execute("SELECT 1")
    c.fetchall()
    c.execute("SET sql_mode = '%s'" % mode)
    rows = [(i, v, as_bytes(v)) for i, v in enumerate(hostile(tables + "_victim"), 1)]
    expected = PATHS[path](c, tables, rows)
    assert victim_kept(c, tables)
    assert stored(c, tables) == expected


# The connection sends no SET of its own: statements that read alike in
# every mode send nothing but themselves, and those that need the mode
# ask for it.
def set_statements(cur):
    cur.execute("SHOW SESSION STATUS LIKE 'Com_set_option'")
    return int(cur.fetchone()[1])


ALIKE = [
    ("SELECT 1", None), ("DO 1", None), ("SELECT 'it''s' AS x", None),
    ("SELECT id FROM {t}_victim WHERE id = :id", {"id": 1}), ("INSERT INTO {t}_victim VALUES (:id)", {"id": 5}),
]


def test_the_connection_sends_no_set_of_its_own(server, tables):
    conn = connect(server)
    try:
        c = conn.cursor()
        # The handshake set the session up; the embedded server has none:
        # the connect sets the session up with statements of its own.
        before = set_statements(c)
        assert before == 0 or server.embedded
        for text, params in ALIKE:
            c.execute(text.format(t=tables), params)
            if c.description:
                c.fetchall()
        assert set_statements(c) == before
        c.execute('SELECT "x"')
        assert c.fetchall() == [("x",)]
        assert set_statements(c) == before
        if not server.embedded:  # which has no session tracking
            c.execute("SELECT @@session.session_track_system_variables = @@GLOBAL.session_track_system_variables")
            assert c.fetchall() == [(1,)]
    finally:
        conn.close()


# A first change of the mode, made before anything needed the mode, in a
# comment the server runs.
HIDDEN = {
    "executable comment": "/*!SET sql_mode = '{mode}' */",
    "MariaDB comment": "/*M!100000 SET sql_mode = '{mode}' */",
}


def change_hidden(c, hidden, mode):
    before = set_statements(c)
    c.execute(HIDDEN[hidden].format(mode=mode))
    # The session ran that SET alone.
    assert set_statements(c) == before + 1


@pytest.mark.parametrize("hidden,mode", [("executable comment", "NO_BACKSLASH_ESCAPES"),
                                         ("MariaDB comment", "NO_BACKSLASH_ESCAPES,ANSI_QUOTES")])
@pytest.mark.parametrize("path", list(PATHS))
def test_values_after_a_hidden_mode_change_before_tracking(server, tables, hidden, mode, path):
    conn = connect(server, charset="utf8mb4")
    try:
        c = conn.cursor()
        change_hidden(c, hidden, mode)
        rows = [(i, v, as_bytes(v)) for i, v in enumerate(hostile(tables + "_victim"), 1)]
        expected = PATHS[path](c, tables, rows)
        assert victim_kept(c, tables)
        assert stored(c, tables) == expected
        c.execute("SELECT @@session.sql_mode")
        assert set(c.fetchone()[0].split(",")) == set(mode.split(","))
    finally:
        conn.close()


def run_hidden(cursor, t, hidden, reference):
    c = cursor
    c.execute("DELETE FROM %s" % t)
    c.execute("INSERT INTO %s (id, v) VALUES (1, 0), (2, 0), (3, 0)" % t)
    if reference:
        c.execute(HIDDEN[hidden].format(mode="ANSI_QUOTES"))
    else:
        change_hidden(c, hidden, "ANSI_QUOTES")
    return run_batch(c, t, QUOTED, reference)


@pytest.mark.parametrize("hidden", list(HIDDEN))
def test_a_batch_read_in_a_mode_changed_before_tracking(server, mode_table, hidden):
    expected, got = beside_mysqlclient(server, lambda c, ref: run_hidden(c, mode_table, hidden, ref))
    assert not isinstance(expected[0], Exception)
    assert got == expected
