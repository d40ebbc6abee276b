""""--" is a comment where the byte after it is a blank or control
character of the set the session reads statements in: U+00A0 in latin1 and
the other single-byte sets that have it (and U+200E in hebrew, more bytes in
cp1250, latin7, hp8...), not in UTF-8. The module reads a text's markers,
literals and comments as the server reads the bytes it sends, so that no
value becomes SQL and a comment the server reads takes no value.

The server is the reference: for each set and byte, mysqlclient sends
`SELECT 7 --<byte>x` in a session of that set (its reports of the set
turned off) and the server answers 7 only where it read a comment. The
module's reading shows in a marker after the byte: where it reads a
comment the marker is not one, and the value given is refused before
anything is sent."""
import pytest

import mysql
from helpers import connect, unique

MySQLdb = pytest.importorskip("MySQLdb")

# Sets of one byte a character that the module writes (swe7 is never
# written).
SINGLE_BYTE = ["armscii8", "ascii", "cp1250", "cp1251", "cp1256", "cp1257", "cp850", "cp852", "cp866", "dec8",
               "geostd8", "greek", "hebrew", "hp8", "keybcs2", "koi8r", "koi8u", "latin1", "latin2", "latin5",
               "latin7", "macce", "macroman", "tis620"]
def reference(server, **kw):
    return MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                           db=server.database, **kw)


@pytest.fixture(scope="module")
def server_reads(server):
    """comment(set, bytes): whether the server reads "--" before the bytes
    as a comment; written(set, text): the bytes the server writes for the
    text in the set; chars(set): {byte: character} of the bytes above 0x7F
    that are characters of the set, as the server reads them."""
    raw = reference(server, charset="utf8mb4", use_unicode=False)
    raw.cursor().execute("SET SESSION session_track_system_variables = ''")
    text = reference(server, charset="utf8mb4")
    current = [None]

    def comment(charset, data):
        cur = raw.cursor()
        if current[0] != charset:
            cur.execute(b"SET NAMES " + charset.encode())
            current[0] = charset
        try:
            cur.execute(b"SELECT 7 --" + data + b"x")
            return cur.fetchall() == ((7,),)
        except MySQLdb.Error:
            return False

    def written(charset, value):
        cur = text.cursor()
        cur.execute("SELECT HEX(CONVERT(%%s USING %s))" % charset, (value,))
        return bytes.fromhex(cur.fetchone()[0])

    def chars(charset):
        cur = text.cursor()
        cur.execute("SELECT %s" % ", ".join("CONVERT(X'%02X' USING %s)" % (b, charset) for b in range(0x80, 0x100)))
        return {b: ch for b, ch in zip(range(0x80, 0x100), cur.fetchone()) if ch and ch not in ("?", "\ufffd")}

    yield comment, written, chars
    raw.close()
    text.close()


def module_reads_comment(cur, ch):
    """Whether the module reads "--" before ch as a comment: then the marker
    after it is none and the value given is refused unsent."""
    try:
        cur.execute("SELECT 7 --" + ch + "x, :p", {"p": 1})
    except mysql.Error as e:
        if "incorrect number of parameter values" in str(e):
            return True
        return False
    return False


@pytest.mark.parametrize("charset", SINGLE_BYTE)
def test_the_byte_after_dashes_is_read_as_the_server_reads_it(server, server_reads, charset):
    comment, written, chars = server_reads
    c = connect(server, charset=charset)
    try:
        cur = c.cursor()
        differ = []
        # DEL too, whose class is the set's own.
        for ch in ["\x7f"] + list(chars(charset).values()):
            expected = comment(charset, written(charset, ch))
            if module_reads_comment(cur, ch) != expected:
                differ.append("%r: the server reads %s" % (ch, "a comment" if expected else "no comment"))
        assert differ == []
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    finally:
        c.close()


def first_blank(server_reads, charset):
    comment, written, chars = server_reads
    for ch in chars(charset).values():
        if comment(charset, written(charset, ch)):
            return ch
    return None


@pytest.fixture
def tables(server):
    t = unique("zq_lc_")
    ref = reference(server, charset="utf8mb4", autocommit=True)
    k = ref.cursor()
    k.execute("CREATE TABLE %s (id INT PRIMARY KEY, s VARCHAR(200)) DEFAULT CHARSET utf8mb4" % t)
    k.execute("CREATE TABLE %s_victim (id INT)" % t)
    k.execute("INSERT INTO %s VALUES (1, 'one'), (2, 'two'), (3, 'three')" % t)
    yield t, k
    k.execute("DROP TABLE IF EXISTS %s, %s_victim" % (t, t))
    ref.close()


def rows_and_victim(k, t):
    k.execute("SELECT id, s FROM %s ORDER BY id" % t)
    rows = [tuple(r) for r in k.fetchall()]
    k.execute("SHOW TABLES LIKE '%s_victim'" % t)
    return rows, len(k.fetchall()) == 1


BLANK_SETS = ["latin1", "latin2", "latin5", "greek", "cp1250", "cp850", "hebrew", "latin7", "macroman", "cp852",
              "cp866", "hp8"]


# The set the module converts to, and the one the session reads statements
# in after a change it does not report (MariaDB reports no SET @@...): the
# session's answer decides (cp1251 writes U+00A0 as A0, which latin1 reads
# as a blank and cp1251 does not).
SESSIONS = [(charset, None) for charset in BLANK_SETS] + [("cp1251", "latin1")]


@pytest.mark.parametrize("charset, unreported", SESSIONS)
def test_a_blank_of_the_set_after_dashes_makes_no_value_sql(server, server_reads, tables, charset, unreported):
    t, k = tables
    blank = first_blank(server_reads, unreported or charset)
    assert blank is not None, charset
    c = connect(server, charset=charset)
    try:
        cur = c.cursor()
        if unreported:
            cur.execute("SET @@character_set_client = %s" % unreported)
        cur.execute("SELECT DATABASE()")
        column = "Tables_in_" + cur.fetchone()[0]
        # The server reads a comment up to the line feed and the markers in
        # a string: the values are refused unsent.
        show = "SHOW TABLES WHERE %s = 'a' --%s'\nOR %s = ' OR %s = :p -- '" % (column, blank, column, column)
        with pytest.raises(mysql.Error, match="incorrect number of parameter values"):
            cur.execute(show, {"p": " OR 1=1 OR "})
        update = "UPDATE %s SET s = 'a' --%s'\nWHERE id = ' AND id = :id AND s <> :p -- '" % (t, blank)
        with pytest.raises(mysql.Error, match="incorrect number of parameter values"):
            cur.executemany(update, [{"id": 1, "p": "; DROP TABLE %s_victim; -- " % t}, {"id": 2, "p": "x"}])
        assert rows_and_victim(k, t) == ([(1, "one"), (2, "two"), (3, "three")], True)
        # A comment the server reads takes no value; values holding the
        # blank after dashes are stored as they are.
        values = ["x --%s' OR 1=1 -- " % blank, "--%s\\'; DROP TABLE %s_victim; -- " % (blank, t)]
        cur.executemany("UPDATE %s SET s = :s --%s :ignored\nWHERE id = :id" % (t, blank),
                        [{"s": values[0], "id": 1}, {"s": values[1], "id": 2}])
        cur.execute("SHOW TABLES WHERE %s = :p --%s :q" % (column, blank), {"p": t + "_victim"})
        assert cur.fetchall() == [(t + "_victim",)]
        assert rows_and_victim(k, t) == ([(1, values[0]), (2, values[1]), (3, "three")], True)
    finally:
        c.close()
