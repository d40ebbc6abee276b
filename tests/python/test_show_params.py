"""SHOW statements with parameter markers. The server takes no marker where
SHOW ... LIKE wants its pattern, so such a statement runs as text with its
values written in as literals: the rows are those mysqlclient gets for the
same statement, and no value can change the statement (the rows are those
the server's LIKE of the value, bound, finds), whatever the session's
character set (multi-byte sets whose second byte may be a backslash
included) and whether NO_BACKSLASH_ESCAPES is on."""
import pytest

import mysql
from helpers import connect, followed_set_names, hide_reports, scalar, unique
from test_charsets import encodable

pytestmark = pytest.mark.embedded_road

MySQLdb = pytest.importorskip("MySQLdb")


def reference_connection(server):
    return MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                           db=server.database, charset="utf8mb4", autocommit=True)


@pytest.fixture
def show_table(cur):
    name = unique("zq_show_")
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, b BLOB, bc VARCHAR(10) DEFAULT 'x', KEY (bc))" % name)
    yield name
    cur.execute("DROP TABLE %s" % name)


def statements(db, table):
    """(our statement, mysqlclient's statement, our values, its values)."""
    prefix = table[:8] + "%"
    return [
        ("SHOW TABLES LIKE :p", "SHOW TABLES LIKE %s", {"p": table}, (table,)),
        ("SHOW FULL TABLES FROM `%s` LIKE ?" % db, "SHOW FULL TABLES FROM `%s` LIKE %%s" % db, (prefix,), (prefix,)),
        ("SHOW VARIABLES LIKE ?", "SHOW VARIABLES LIKE %s", ("version%",), ("version%",)),
        ("SHOW SESSION VARIABLES LIKE :v", "SHOW SESSION VARIABLES LIKE %s", {"v": "character\\_set\\_c%"},
         ("character\\_set\\_c%",)),
        ("SHOW DATABASES LIKE ?", "SHOW DATABASES LIKE %s", (db,), (db,)),
        ("SHOW COLUMNS FROM %s LIKE :c" % table, "SHOW COLUMNS FROM %s LIKE %%s" % table, {"c": "b%"}, ("b%",)),
        ("SHOW FULL COLUMNS FROM %s LIKE ?" % table, "SHOW FULL COLUMNS FROM %s LIKE %%s" % table, ("id",), ("id",)),
        ("SHOW INDEX FROM %s WHERE Key_name = ?" % table, "SHOW INDEX FROM %s WHERE Key_name = %%s" % table,
         ("bc",), ("bc",)),
        ("SHOW COLLATION LIKE ?", "SHOW COLLATION LIKE %s", ("utf8mb4_bin",), ("utf8mb4_bin",)),
        ("SHOW CHARACTER SET LIKE ?", "SHOW CHARACTER SET LIKE %s", ("gbk",), ("gbk",)),
        ("SHOW VARIABLES WHERE Variable_name = :a OR Variable_name = :b",
         "SHOW VARIABLES WHERE Variable_name = %s OR Variable_name = %s",
         {"a": "autocommit", "b": "sql_mode"}, ("autocommit", "sql_mode")),
        ("SHOW TABLES WHERE `Tables_in_%s` = :t OR `Tables_in_%s` LIKE :t" % (db, db),
         "SHOW TABLES WHERE `Tables_in_%s` = %%s OR `Tables_in_%s` LIKE %%s" % (db, db),
         {"t": table}, (table, table)),
        # The first keyword is found past comments, blanks and case.
        ("/* which */ SHOW TABLES LIKE :p", "/* which */ SHOW TABLES LIKE %s", {"p": table}, (table,)),
        ("  show\n tables -- note\n like :p", "  show\n tables -- note\n like %s", {"p": table}, (table,)),
    ]


def literal(value):
    """A text value written as a literal by hand (backslash escapes on)."""
    return "'" + value.replace("\\", "\\\\").replace("'", "''") + "'"


def test_rows_are_those_mysqlclient_gets(server, show_table):
    # On the embedded road, which mysqlclient cannot reach, the reference
    # is the server's reading of the statement with its values written in
    # by hand, run on a connection of its own.
    ref = connect(server, charset="utf8mb4") if server.embedded else reference_connection(server)
    ours = connect(server, charset="utf8mb4")
    try:
        rcur = ref.cursor()
        cur = ours.cursor()
        for sql, ref_sql, values, ref_values in statements(server.database, show_table):
            cur.execute(sql, values)
            got = cur.fetchall()
            if server.embedded:
                rcur.execute(ref_sql % tuple(literal(v) for v in ref_values))
            else:
                rcur.execute(ref_sql, ref_values)
            expected = [tuple(r) for r in rcur.fetchall()]
            assert expected, sql  # every statement here finds something
            assert got == expected, sql
            assert [d[0] for d in cur.description] == [d[0] for d in rcur.description], sql
            assert cur.rowcount == len(expected), sql
    finally:
        ours.close()
        ref.close()


def test_the_same_cursor_runs_them_again_with_other_values(conn, show_table):
    cur = conn.cursor()
    other = show_table + "_2"
    cur.execute("CREATE TABLE %s (i INT)" % other)
    try:
        for _ in range(2):
            for name in (show_table, other, show_table + "%", "no such table"):
                cur.execute("SHOW TABLES LIKE :p", {"p": name})
                want = sorted({show_table, other}) if name.endswith("%") else \
                    [name] if name in (show_table, other) else []
                assert sorted(r[0] for r in cur.fetchall()) == want, name
                # A query in between on the same cursor.
                cur.execute("SELECT :v", {"v": name})
                assert cur.fetchall() == [(name,)]
        # The statement without markers runs as it always did.
        cur.execute("SHOW TABLES LIKE '%s'" % other)
        assert cur.fetchall() == [(other,)]
        # executemany of a SHOW answers the rows of its last set.
        cur.executemany("SHOW TABLES LIKE :p", [{"p": show_table}, {"p": other}])
        assert cur.fetchall() == [(other,)]
    finally:
        cur.execute("DROP TABLE %s" % other)


# ---- injection -------------------------------------------------------------------
# Each is written after a prefix of the test's own; where it is a valid name a
# table of that name exists, next to a decoy that a changed statement (OR 1=1)
# would list too.
TEXT_PAYLOADS = [
    "x' OR '1'='1",
    "\\' OR 1=1 #",
    "%' OR 1=1 #",
    "\u7e17' OR 1=1 #",     # 0xBF 0x5C in gbk: the classic
    "\u4e57\\' OR 1=1 #",   # 0x81 0x5C in gbk, then a backslash
    "\u8a31' OR 1=1 #",     # 0xB3 0x5C in big5
    "\u529f\\' OR 1=1 #",   # 0xA5 0x5C in big5
    "\u30bd' OR 1=1 #",     # 0x83 0x5C in sjis
    "\u8868\\",             # 0x95 0x5C in sjis, a backslash before the closing quote
    "\u00bf' OR 1=1 #",     # 0xBF in latin1
    "a\x00' OR 1=1 #",
    "\"\x1a\n\r' OR 1=1 #",
]
BYTE_PAYLOADS = [
    b"\xbf' OR 1=1 #",
    b"\xbf\\' OR 1=1 #",
    b"\x81\\",
    b"\x00' OR 1=1 #",
]


@pytest.fixture(scope="module")
def payload_tables(server):
    """The prefix, and the payloads that name a table (made in UTF-8)."""
    c = connect(server, charset="utf8mb4")
    cur = c.cursor()
    prefix = unique("zq_inj")
    named = []
    for payload in TEXT_PAYLOADS:
        if any(ch < " " for ch in payload):
            continue  # no name holds control characters
        cur.execute("CREATE TABLE `%s` (i INT)" % (prefix + payload).replace("`", "``"))
        named.append(payload)
    cur.execute("CREATE TABLE %sdecoy (i INT)" % prefix)
    yield prefix, named
    for payload in named + ["decoy"]:
        cur.execute("DROP TABLE `%s`" % (prefix + payload).replace("`", "``"))
    c.close()


def open_session(server, charset, how, no_backslash_escapes):
    c = connect(server, charset=charset) if how == "connection key" else connect(server)
    cur = c.cursor()
    if how == "SET NAMES":
        cur.execute("SET NAMES %s" % charset)
    cur.execute("SET SESSION sql_mode = '%s'" % ("NO_BACKSLASH_ESCAPES" if no_backslash_escapes else ""))
    return c


@pytest.mark.parametrize("charset", ["gbk", "big5", "sjis", "latin1", "utf8mb4"])
@pytest.mark.parametrize("how", ["connection key", followed_set_names()])
@pytest.mark.parametrize("no_backslash_escapes", [False, True])
def test_no_value_changes_the_statement(server, payload_tables, charset, how, no_backslash_escapes):
    prefix, named = payload_tables
    db = server.database
    ours = open_session(server, charset, how, no_backslash_escapes)
    try:
        cur = ours.cursor()
        column = "`Tables_in_%s`" % db
        checked = 0
        for payload in TEXT_PAYLOADS:
            if not encodable(payload, charset):
                continue
            value = prefix + payload
            where = (charset, how, no_backslash_escapes, payload)
            # The exact name: that table, or none; never the decoy.
            cur.execute("SHOW TABLES WHERE %s = :v" % column, {"v": value})
            assert cur.fetchall() == ([(value,)] if payload in named else []), where
            # The pattern: what the server's LIKE of the value, bound, finds,
            # and the table itself when the pattern holds no wildcard or
            # escape of LIKE.
            cur.execute("SHOW TABLES LIKE :v", {"v": value})
            got = cur.fetchall()
            cur.execute("SELECT table_name FROM information_schema.tables "
                        "WHERE table_schema = DATABASE() AND table_name LIKE :v", {"v": value})
            assert sorted(got) == sorted(cur.fetchall()), where
            assert (prefix + "decoy",) not in got, where
            if payload in named and not any(ch in payload for ch in "\\%"):
                assert got == [(value,)], where
            # A variable's pattern: no variable has such a name.
            cur.execute("SHOW VARIABLES LIKE :v", {"v": payload})
            assert cur.fetchall() == [], where
            checked += 1
        assert checked >= 6
        # Bytes are one string too (the WHERE form takes any literal).
        for payload in BYTE_PAYLOADS:
            cur.execute("SHOW TABLES WHERE CAST(%s AS BINARY) IN (:v, :w)" % column,
                        {"v": prefix.encode() + payload, "w": payload})
            assert cur.fetchall() == [], (charset, how, no_backslash_escapes, payload)
        # The session is as it was.
        cur.execute("SELECT @@session.sql_mode")
        assert cur.fetchone()[0] == ("NO_BACKSLASH_ESCAPES" if no_backslash_escapes else "")
    finally:
        ours.close()


def test_a_session_the_connection_cannot_follow_gets_no_plain_text_beyond_ascii(server, payload_tables):
    prefix, named = payload_tables
    c = connect(server)
    try:
        cur = c.cursor()
        # The server stops reporting, then reads gbk while the connection
        # still converts to UTF-8: text beyond ASCII cannot go as a plain
        # string (its bytes would read differently), and the forms that
        # would are no pattern SHOW takes: the server refuses the statement.
        hide_reports(cur)
        cur.execute("SET NAMES gbk")
        for payload in TEXT_PAYLOADS:
            value = prefix + payload
            if not payload.isascii():
                with pytest.raises(mysql.ProgrammingError) as info:
                    cur.execute("SHOW TABLES LIKE :v", {"v": value})
                assert info.value.error_code == "1064", str(info.value)
                continue
            cur.execute("SHOW TABLES LIKE :v", {"v": value})
            got = cur.fetchall()
            assert (prefix + "decoy",) not in got, payload
            if payload in named and not any(ch in payload for ch in "\\%"):
                assert got == [(value,)], payload
    finally:
        c.close()


@pytest.mark.parametrize("text", [
    "SHOW TABLES LIKE :p; DROP TABLE {t}",
    "SHOW TABLES LIKE :p;DROP TABLE {t};",
    "SHOW TABLES LIKE :p ; -- note\nDROP TABLE {t}",
    "SHOW TABLES LIKE :p /* ; */ ;; DROP TABLE {t} # note",
    "SHOW COLUMNS FROM {t} WHERE Field LIKE :p AND Type <> ';'; DROP TABLE {t}",
])
def test_a_second_statement_is_refused_as_a_prepared_one_is(cur, show_table, text):
    # The same text without markers runs prepared: the server refuses it.
    with pytest.raises(mysql.ProgrammingError) as prepared:
        cur.execute(text.replace(":p", "'x'").format(t=show_table))
    with pytest.raises(mysql.ProgrammingError) as info:
        cur.execute(text.format(t=show_table), {"p": "x"})
    assert info.value.error_code == prepared.value.error_code == "1064", str(info.value)
    assert "DROP TABLE" in str(info.value)
    cur.execute("SHOW TABLES LIKE :p", {"p": show_table})
    assert cur.fetchall() == [(show_table,)]


@pytest.mark.parametrize("text, value, rows", [
    ("SHOW TABLES LIKE :p;", "{t}", [("{t}",)]),
    ("SHOW TABLES LIKE :p -- note", "{t}", [("{t}",)]),
    ("SHOW TABLES LIKE :p ; # note", "{t}", [("{t}",)]),
    ("SHOW TABLES LIKE :p", "x'; DROP TABLE {t}; -- ", []),
    ("SHOW COLUMNS FROM {t} WHERE Field LIKE :p AND Type <> ';DROP TABLE {t}'", "b%", [("b",), ("bc",)]),
])
def test_one_statement_runs_whatever_its_text_and_values_hold(cur, show_table, text, value, rows):
    cur.execute(text.format(t=show_table), {"p": value.format(t=show_table)})
    assert [r[:1] for r in cur.fetchall()] == [tuple(c.format(t=show_table) for c in r) for r in rows]
    cur.execute("SHOW TABLES LIKE :p", {"p": show_table})
    assert cur.fetchall() == [(show_table,)]


def test_a_show_with_values_leaves_transactions_and_the_pooled_session_working(server, show_table):
    # The values of such a SHOW are written into its text, which the server
    # is made to read as one statement. The statements the connection sends
    # of its own afterwards (a transaction's start: its isolation level and
    # BEGIN) still run, on this connection and on the session a pool hands
    # to its next user; the transactions still commit and roll back.
    pool = mysql.connection_pool
    pool.enabled = True
    pool[47].max_size = 1
    try:
        c = connect(server, autocommit=False, pool_id=47)
        cur = c.cursor()
        session = scalar(c, "SELECT CONNECTION_ID()")
        cur.execute("SHOW VARIABLES LIKE ?", ["a\\b"])
        assert cur.fetchall() == []
        c.commit()
        cur.execute("INSERT INTO %s (id) VALUES (1)" % show_table)
        c.rollback()
        cur.execute("SHOW SESSION VARIABLES LIKE ?", ["tx\\_isolation"])
        assert cur.fetchall() == [("tx_isolation", "REPEATABLE-READ")]
        cur.execute("INSERT INTO %s (id) VALUES (2)" % show_table)
        c.commit()
        cur.execute("SELECT id FROM %s" % show_table)
        assert cur.fetchall() == [(2,)]
        c.close()
        again = connect(server, autocommit=False, pool_id=47)
        try:
            assert again.pooled and scalar(again, "SELECT CONNECTION_ID()") == session
            k = again.cursor()
            k.execute("DELETE FROM %s" % show_table)
            again.commit()
            k.execute("SELECT COUNT(*) FROM %s" % show_table)
            assert k.fetchall() == [(0,)]
            # A batch text of several statements still runs.
            k.execute("SHOW VARIABLES LIKE ?", ["a\\b"])
            k.execute("INSERT INTO %s (id) VALUES (1), (2)" % show_table)
            k.executemany("UPDATE %s SET bc = :v WHERE id = :id" % show_table, [{"v": "p", "id": 1},
                                                                                 {"v": "q", "id": 2}])
            assert k.rowcount == 2
            again.rollback()
        finally:
            again.close()
    finally:
        pool.enabled = False
