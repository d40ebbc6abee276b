"""Statements read as the session reads them: under ANSI_QUOTES a
double-quoted text is a name (no backslash escapes), otherwise a string;
NO_BACKSLASH_ESCAPES takes a backslash as itself. The module follows the
session's sql_mode (at connect, through the AnsiQuotesMode key, and after a
SET sql_mode), so batches end their rows where the server does and a SHOW
with markers never runs a second statement. mysqlclient, which leaves the
text to the server, is the reference for rowcount and rows; executable
comments and "--" before a control character are read as the server reads
them."""
import pytest

import mysql
from helpers import MYSQLCLIENT, connect, connect_args, hide_reports, unique

pytestmark = pytest.mark.embedded_road

MySQLdb = pytest.importorskip("MySQLdb")

MODES = ["", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"]


def reference(server, mode):
    ref = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                          db=server.database, charset="utf8mb4", autocommit=True)
    ref.cursor().execute("SET sql_mode = %s", (mode,))
    return ref


def ours(server, mode):
    conn = connect(server, charset="utf8mb4")
    conn.cursor().execute("SET sql_mode = ?", (mode,))
    return conn


@pytest.fixture
def table(cur):
    """A table with a column named x\\ (NULL in every row) and a victim
    table that no statement may drop."""
    name = unique("zq_aq_")
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, v INT, `x\\` INT)" % name)
    cur.execute("CREATE TABLE %s_victim (id INT)" % name)
    yield name
    cur.execute("DROP TABLE IF EXISTS %s, %s_victim" % (name, name))


def reset(cur, name):
    cur.execute("DELETE FROM %s" % name)
    cur.execute("INSERT INTO %s (id, v) VALUES (1, 0), (2, 0), (3, 0)" % name)


def rows(cur, name):
    cur.execute("SELECT id, v FROM %s ORDER BY id" % name)
    return [tuple(r) for r in cur.fetchall()]


def outcome(run):
    """rowcount, or the error's class family when it failed."""
    try:
        return run()
    except (mysql.Error, MySQLdb.Error) as e:
        return "error %s" % type(e).__name__.replace("My", "")


# Each row's statement ends in what ANSI_QUOTES reads as a name followed by a
# line comment, and what the other modes read as a string.
BATCHES = [
    ('UPDATE {t} SET v = :v WHERE id = :id AND "x\\" IS NULL -- "',
     'UPDATE {t} SET v = %s WHERE id = %s AND "x\\" IS NULL -- "', lambda i: (i + 10, i)),
    ('DELETE FROM {t} WHERE id = :id AND "x\\" IS NULL -- "',
     'DELETE FROM {t} WHERE id = %s AND "x\\" IS NULL -- "', lambda i: (i,)),
    ('INSERT INTO {t} (id, v, "x\\") VALUES (:id, :v, NULL) -- "',
     'INSERT INTO {t} (id, v, "x\\") VALUES (%s, %s, NULL) -- "', lambda i: (i + 10, i)),
]


@pytest.mark.server_road(MYSQLCLIENT)
@pytest.mark.parametrize("mode", MODES)
def test_batches_end_rows_where_the_server_does(server, table, cur, mode):
    ref, conn = reference(server, mode), ours(server, mode)
    try:
        for text, ref_text, values in BATCHES:
            params = [values(i) for i in (1, 2, 3)]

            def run_ours():
                c = conn.cursor()
                c.executemany(text.format(t=table), params)
                return c.rowcount

            def run_ref():
                c = ref.cursor()
                c.executemany(ref_text.format(t=table), params)
                return c.rowcount

            seen = []
            for run in (run_ours, run_ref):
                reset(cur, table)
                seen.append((outcome(run), rows(cur, table)))
            assert seen[0] == seen[1], (text, mode)
            if "ANSI" in mode:
                assert seen[0][0] == 3, text
    finally:
        ref.close()
        conn.close()


def show_statements(db):
    """(ours, mysqlclient's, values): each holds, after its marker, what
    ANSI_QUOTES or NO_BACKSLASH_ESCAPES reads as a second statement."""
    col = "Tables_in_%s" % db
    return [
        ('SHOW TABLES WHERE %s = :p OR %s IN (SELECT 1 AS "a\\"); DROP TABLE {v}; -- "' % (col, col),
         'SHOW TABLES WHERE %s = %%s OR %s IN (SELECT 1 AS "a\\"); DROP TABLE {v}; -- "' % (col, col), {"p": "x"}),
        ('SHOW TABLES WHERE %s = ? OR %s IN (SELECT 1 AS "a\\"); DROP TABLE {v}; # "' % (col, col),
         'SHOW TABLES WHERE %s = %%s OR %s IN (SELECT 1 AS "a\\"); DROP TABLE {v}; # "' % (col, col), ("x",)),
        ('SHOW VARIABLES WHERE Variable_name = ? OR Variable_name IN (SELECT "b\\"); DROP TABLE {v}; # ")',
         'SHOW VARIABLES WHERE Variable_name = %s OR Variable_name IN (SELECT "b\\"); DROP TABLE {v}; # ")',
         ("version",)),
        ('SHOW COLUMNS FROM {t} WHERE Field = :f OR Field IN (SELECT "c\\"); DROP TABLE {v}; -- ")',
         'SHOW COLUMNS FROM {t} WHERE Field = %s OR Field IN (SELECT "c\\"); DROP TABLE {v}; -- ")', {"f": "v"}),
    ]


def victim_kept(cur, table):
    cur.execute("SHOW TABLES LIKE '%s_victim'" % table)
    return len(cur.fetchall()) == 1


@pytest.mark.server_road(MYSQLCLIENT)
@pytest.mark.parametrize("mode", MODES)
def test_show_with_markers_runs_one_statement(server, table, cur, mode):
    ref, conn = reference(server, mode), ours(server, mode)
    try:
        for text, ref_text, values in show_statements(server.database):
            def run_ours():
                c = conn.cursor()
                c.execute(text.format(t=table, v=table + "_victim"), values)
                return sorted(map(tuple, c.fetchall()))

            def run_ref():
                c = ref.cursor()
                c.execute(ref_text.format(t=table, v=table + "_victim"),
                          tuple(values.values()) if isinstance(values, dict) else values)
                return sorted(map(tuple, c.fetchall()))

            got, expected = outcome(run_ours), outcome(run_ref)
            assert victim_kept(cur, table), (text, mode)
            assert got == expected, (text, mode)
    finally:
        ref.close()
        conn.close()


def test_show_refused_by_the_server_where_the_module_misreads(server, table, cur):
    """A session whose reports of sql_mode were turned off and whose mode
    then changed: the module reads the text as before, the server refuses
    the second statement it sees."""
    conn = connect(server)
    try:
        c = conn.cursor()
        hide_reports(c)
        c.execute("SET sql_mode = 'ANSI_QUOTES'")
        text = show_statements(server.database)[0][0].format(t=table, v=table + "_victim")
        with pytest.raises(mysql.ProgrammingError) as e:
            c.execute(text, {"p": "x"})
        assert e.value.error_code == "1064"
        assert victim_kept(cur, table)
        # Statements of several parts run again afterwards.
        c.executemany("UPDATE %s SET v = :v WHERE id = :id" % table, [(1, 1), (2, 2)])
        c.execute("SELECT 1")
        assert c.fetchone()[0] == 1
    finally:
        conn.close()


def test_mode_followed_from_the_key_and_set(server, table, cur):
    reset(cur, table)
    conn = mysql.connect("AnsiQuotesMode=aqAllow", **connect_args(server))
    try:
        c = conn.cursor()
        c.execute('SELECT "v" FROM %s WHERE id = :id' % table, {"id": 2})
        assert c.fetchone()[0] == 0  # the column, not the text
        c.execute("SET sql_mode = ''")
        c.execute('SELECT "v", :id FROM %s WHERE id = :id' % table, {"id": 2})
        assert tuple(c.fetchone()) == ("v", 2)
        c.execute("SET SESSION sql_mode = 'ANSI'")
        c.executemany('UPDATE %s SET "v" = :v WHERE id = :id -- "' % table, [(7, 1), (8, 2)])
        assert c.rowcount == 2
        assert rows(cur, table) == [(1, 7), (2, 8), (3, 0)]
    finally:
        conn.close()


@pytest.mark.parametrize("text, values, expected", [
    ("SELECT 1 /*! + :a */", (1,), 2),
    ("SELECT 1 /*!50000 + ? */", (2,), 3),
    ("SELECT 1 /*M!100000 + :a */", (3,), 4),
    # MariaDB skips MySQL's own syntax from 5.7 on: no marker there.
    ("SELECT 1 /*!50700 + :b */ + :a", (4,), 5),
    ("SELECT 1 --\x01 :b\n + :a", (5,), 6),
    ("SELECT 1 -- :b\r :c\n + :a", (6,), 7),
])
def test_comments_read_as_the_server_reads_them(server, cur, text, values, expected):
    cur.execute(text, values)
    assert cur.fetchone()[0] == expected
    if server.embedded:
        return  # mysqlclient, the reference, reaches the server over TCP only
    ref = reference(server, "")
    try:
        c = ref.cursor()
        c.execute(text.replace(":a", "%s").replace("?", "%s"), values)
        assert c.fetchone()[0] == expected
    finally:
        ref.close()
