"""Connections in a character set other than UTF-8: text converts both ways
(statement text, inlined literals, bound parameters, fetched values and
column names), every code of latin1, gbk, big5, euckr and sjis decodes and
every character encodes as the server does it, and no value inlined into a
statement can end its literal early, whatever the session's character set
and however it was set (the connection key, SET NAMES later on, with or
without the server's session-state reports, NO_BACKSLASH_ESCAPES on or off).
"""
import uuid

import pytest

import mysql
from helpers import connect

# MySQL's name -> Python's codec of the same table (MySQL's latin1 is code
# page 1252; its few differences from the servers are avoided below).
PY_CODEC = {"latin1": "cp1252", "gbk": "gbk", "big5": "big5", "euckr": "cp949", "sjis": "shift_jis",
            "utf8mb4": "utf-8"}
# Text of each set, with characters whose last byte is a backslash (0x5C)
# where the set has them, next to quotes and backslashes.
SAMPLES = {
    "latin1": ["caf\u00e9 \u20ac", "\u00bf'\\\"", "\u00e0\u00e9\u00ee\u00f5\u00fc\u00df\u00ff"],
    "gbk": ["\u4e2d\u6587", "\u4e57'\\", "\u4e57\\'\u6f22\u5b57"],
    "big5": ["\u4e2d\u6587", "\u8a31'\\", "\u529f\\'\u9ad4"],
    "euckr": ["\ud55c\uad6d\uc5b4", "\uac00'\\", "\uae00\\'"],
    "sjis": ["\u65e5\u672c\u8a9e", "\u30bd'\\", "\u8868\\'\uff71"],
    "utf8mb4": ["\U0001f600 \u00e9", "\u4e57'\\", "\u30bd\\'"],
}
SETS = ["latin1", "gbk", "big5", "euckr", "sjis"]


def unique(prefix):
    return prefix + uuid.uuid4().hex[:8]


@pytest.fixture
def admin(conn):
    made = []
    cur = conn.cursor()

    def make(kind, name, text):
        cur.execute(text)
        made.append((kind, name))
        return name

    yield make
    for kind, name in reversed(made):
        cur.execute("DROP %s IF EXISTS %s" % (kind, name))


def fetch_text_protocol(cur, proc, *args):
    """Rows of a SELECT inside a procedure: sent in the text protocol."""
    cur.callproc(proc, list(args))
    return cur.fetchall()


@pytest.mark.parametrize("charset", SETS + ["utf8mb4"])
def test_text_round_trips_on_every_path(server, admin, charset):
    table = unique("zq_cs_")
    c = connect(server, charset=charset)
    try:
        cur = c.cursor()
        admin("TABLE", table, "CREATE TABLE %s (id INT PRIMARY KEY, v VARCHAR(40) CHARACTER SET %s, "
                              "m TEXT CHARACTER SET %s)" % (table, charset, charset))
        proc = admin("PROCEDURE", table + "_p",
                     "CREATE PROCEDURE %s_p (IN i INT) SELECT v, m, HEX(v) FROM %s WHERE id = i" % (table, table))
        for n, text in enumerate(SAMPLES[charset]):
            expected_hex = text.encode(PY_CODEC[charset]).hex().upper()
            base = 10 * n
            # Bound parameters (prepared statement).
            cur.execute("INSERT INTO %s VALUES (:id, :v, :m)" % table, {"id": base + 1, "v": text, "m": text})
            # Inlined literals (a batch of UPDATEs is sent as text).
            cur.execute("INSERT INTO %s (id) VALUES (%d), (%d)" % (table, base + 2, base + 3))
            cur.executemany("UPDATE %s SET v = :v, m = :m WHERE id = :id" % table,
                            [{"v": text, "m": text, "id": base + 2}, {"v": text, "m": text, "id": base + 3}])
            # A literal written in the statement text itself.
            literal = text.replace("\\", "\\\\").replace("'", "\\'")
            cur.execute("INSERT INTO %s VALUES (%d, '%s', '%s')" % (table, base + 4, literal, literal))
            for row in range(base + 1, base + 5):
                cur.execute("SELECT v, m, HEX(v) FROM %s WHERE id = :id" % table, {"id": row})
                assert cur.fetchall() == [(text, text, expected_hex)], (charset, row)
                assert fetch_text_protocol(cur, proc, row) == [(text, text, expected_hex)], (charset, row)
            # Names of columns come back in the session's set too (names
            # hold no characters beyond the BMP).
            if max(map(ord, text)) > 0xFFFF:
                continue
            cur.execute("SELECT v AS `%s` FROM %s WHERE id = :id" % (text.replace("`", "``"), table),
                        {"id": base + 1})
            assert cur.description[0][0] == text
    finally:
        c.close()


def test_set_names_later_on_is_followed(server, admin):
    table = unique("zq_cs_")
    c = connect(server)
    try:
        cur = c.cursor()
        admin("TABLE", table, "CREATE TABLE %s (id INT PRIMARY KEY, v VARCHAR(40) CHARACTER SET utf8mb4)" % table)
        for n, charset in enumerate(SETS + ["utf8mb4"]):
            cur.execute("SET NAMES %s" % charset)
            text = SAMPLES[charset][1]
            cur.execute("INSERT INTO %s VALUES (:id, :v)" % table, {"id": 2 * n, "v": text})
            cur.executemany("INSERT INTO %s VALUES (:id, :v)" % table, [{"id": 2 * n + 1, "v": text}])
            cur.execute("SELECT v, @@character_set_client FROM %s WHERE id IN (:a, :b) ORDER BY id" % table,
                        {"a": 2 * n, "b": 2 * n + 1})
            assert cur.fetchall() == [(text, charset), (text, charset)]
    finally:
        c.close()


def test_characters_without_a_form_in_the_set_are_refused(server):
    c = connect(server, charset="latin1")
    try:
        cur = c.cursor()
        with pytest.raises(mysql.OperationalError, match="cannot be converted to the character set latin1"):
            cur.execute("SELECT :v", {"v": "\u4e2d"})
        with pytest.raises(mysql.OperationalError, match="cannot be converted to the character set latin1"):
            cur.execute("SELECT '\u4e2d'")
        # The connection goes on.
        cur.execute("SELECT :v", {"v": "\u00e9"})
        assert cur.fetchall() == [("\u00e9",)]
    finally:
        c.close()


def server_codes(charset):
    """Every byte above 0x7F and every lead/trail pair."""
    codes = [bytes([b]) for b in range(0x80, 0x100)]
    if charset != "latin1":
        codes += [bytes([lead, trail]) for lead in range(0x81, 0xFF) for trail in range(0x40, 0xFF)]
    return codes


@pytest.mark.parametrize("charset", SETS)
def test_every_code_decodes_as_the_server_decodes(server, charset):
    c = connect(server, charset=charset)
    try:
        cur = c.cursor()
        cur.execute("CREATE TEMPORARY TABLE codes (b VARBINARY(4))")
        codes = server_codes(charset)
        cur.execute("INSERT INTO codes VALUES " + ",".join("(X'%s')" % code.hex() for code in codes))
        # The value goes out in the session's set (our decoding); the
        # server's own reading of it comes along as UTF-32 in hex.
        cur.execute("SELECT HEX(b), CONVERT(b USING %s), HEX(CONVERT(CONVERT(b USING %s) USING utf32)) "
                    "FROM codes" % (charset, charset))
        rows = cur.fetchall()
        assert len(rows) == len(codes)
        mismatches = []
        for code, ours, theirs in rows:
            expected = bytes.fromhex(theirs).decode("utf-32-be")
            if expected == "?" and code != "3F":
                ok = ours in ("\ufffd", "?") or (len(ours) == 2 and ours[0] in "\ufffd?")
            else:
                ok = ours == expected
            if not ok:
                mismatches.append((code, ours, expected))
        assert not mismatches, mismatches[:10]
    finally:
        c.close()


@pytest.mark.parametrize("charset", SETS)
def test_every_character_encodes_as_the_server_encodes(server, charset):
    chars = [chr(u) for u in range(0x80, 0x10000) if not 0xD800 <= u < 0xE000]
    c = connect(server, charset=charset)
    try:
        cur = c.cursor()
        # The server's encoding, from a literal no character set can misread.
        utf32 = "".join("%08X0000000A" % ord(ch) for ch in chars)
        cur.execute("SELECT HEX(CONVERT(_utf32 X'%s' USING %s))" % (utf32, charset))
        theirs = bytes.fromhex(cur.fetchone()[0]).split(b"\n")[:-1]
        assert len(theirs) == len(chars)
        encodable = [ch for ch, b in zip(chars, theirs) if b != b"?"]
        expected = b"\n".join(b for b in theirs if b != b"?")
        # Ours, through a bound parameter and through an inlined literal.
        cur.execute("SELECT HEX(:v)", {"v": "\n".join(encodable)})
        assert bytes.fromhex(cur.fetchone()[0]) == expected
        cur.execute("CREATE TEMPORARY TABLE enc (id INT, v LONGBLOB)")
        cur.execute("INSERT INTO enc VALUES (1, '')")
        cur.executemany("UPDATE enc SET v = CAST(:v AS BINARY) WHERE id = :id", [{"v": "\n".join(encodable), "id": 1}])
        cur.execute("SELECT v FROM enc")
        assert cur.fetchone()[0] == expected
        # Characters the set has no form for are refused, never sent as '?'.
        refused = [ch for ch, b in zip(chars, theirs) if b == b"?"]
        for ch in refused[::97]:
            with pytest.raises(mysql.OperationalError, match="cannot be converted"):
                cur.execute("SELECT :v", {"v": ch})
    finally:
        c.close()


# ---- injection ---------------------------------------------------------------------

BYTE_PAYLOADS = [
    b"\xbf' , marker = 1 WHERE id = 3 -- ",
    b"\xbf\\' , marker = 1 WHERE id = 3 -- ",
    b"\xbf\x5c\x27; UPDATE {t} SET marker = 1; -- ",
    b"\x81\\",
    b"\x81'",
    b"\x81\x5c\x27 OR 1=1 -- ",
    b"\x00\x1a'\"\\",
    b"\\",
    b"'",
]
TEXT_PAYLOADS = [
    "\u00bf' , marker = 1 WHERE id = 3 -- ",
    "\u4e57' , marker = 1 WHERE id = 3 -- ",       # 0x81 0x5C in gbk
    "\u8a31\\' , marker = 1 WHERE id = 3 -- ",     # 0xA5 0x5C in big5
    "\u30bd'; UPDATE {t} SET marker = 1; -- ",     # 0x83 0x5C in sjis
    "\u8868\\",                                     # 0x95 0x5C in sjis
    "\x00\x1a'\"\\",
    "\u00e9\\'",
]


def encodable(text, charset):
    try:
        text.encode(PY_CODEC[charset])
        return True
    except UnicodeEncodeError:
        return False


def open_session(server, charset, how):
    if how == "connection key":
        return connect(server, charset=charset)
    c = connect(server)
    cur = c.cursor()
    if how == "SET NAMES, untracked":
        # The server stops reporting: the connection cannot know the set.
        cur.execute("SET SESSION session_track_system_variables = ''")
    cur.execute("SET NAMES %s" % charset)
    return c


@pytest.mark.parametrize("charset", ["gbk", "big5", "sjis", "latin1", "utf8mb4"])
@pytest.mark.parametrize("how", ["connection key", "SET NAMES", "SET NAMES, untracked"])
@pytest.mark.parametrize("no_backslash_escapes", [False, True])
def test_inlined_values_never_end_their_literal(server, admin, charset, how, no_backslash_escapes):
    table = unique("zq_inj_")
    admin("TABLE", table, "CREATE TABLE %s (id INT PRIMARY KEY, b VARBINARY(200), "
                          "s VARCHAR(200) CHARACTER SET %s, marker INT NOT NULL DEFAULT 0)" % (table, charset))
    proc = admin("PROCEDURE", table + "_p",
                 "CREATE PROCEDURE %s_p (IN i INT, IN bb VARBINARY(200), IN ss VARCHAR(200) CHARACTER SET %s) "
                 "UPDATE %s SET b = bb, s = ss WHERE id = i" % (table, charset, table))
    c = open_session(server, charset, how)
    try:
        cur = c.cursor()
        cur.execute("SET SESSION sql_mode = '%s'" % ("NO_BACKSLASH_ESCAPES" if no_backslash_escapes else ""))

        def reset():
            cur.execute("DELETE FROM %s" % table)
            cur.execute("INSERT INTO %s (id, b, s) VALUES (1, 'one', 'one'), (2, 'two', 'two'), "
                        "(3, 'three', 'three')" % table)

        def rows():
            cur.execute("SELECT id, b, s, marker FROM %s ORDER BY id" % table)
            return cur.fetchall()

        untouched = (3, b"three", "three", 0)
        for b_payload in BYTE_PAYLOADS:
            b_payload = b_payload.replace(b"{t}", table.encode())
            for s_payload in TEXT_PAYLOADS:
                s_payload = s_payload.replace("{t}", table)
                ok = encodable(s_payload, charset)
                where = (charset, how, no_backslash_escapes, b_payload, s_payload)
                for path in ("executemany UPDATE", "callproc", "executemany DELETE"):
                    reset()
                    try:
                        if path == "executemany UPDATE":
                            cur.executemany("UPDATE %s SET b = :b, s = :s WHERE id = :id" % table,
                                            [{"b": b_payload, "s": s_payload, "id": 1},
                                             {"b": b_payload, "s": s_payload, "id": 2}])
                        elif path == "callproc":
                            cur.callproc(proc, [1, b_payload, s_payload])
                        else:
                            cur.execute("UPDATE %s SET b = :b WHERE id = 1" % table, {"b": b_payload})
                            cur.executemany("DELETE FROM %s WHERE b = :b AND s <> :s AND id = :id" % table,
                                            [{"b": b_payload, "s": s_payload, "id": 1},
                                             {"b": b_payload, "s": s_payload, "id": 3}])
                    except mysql.Error as e:
                        # Only a text the set cannot hold may fail, and then
                        # nothing was changed.
                        assert not ok, (where, path, str(e))
                        assert rows()[-1] == untouched, (where, path)
                        continue
                    got = rows()
                    # Never another row, never another statement.
                    assert got[-1] == untouched and all(r[3] == 0 for r in got), (where, path, got)
                    if not ok:
                        continue  # the server stored what it could of the text
                    if path == "executemany UPDATE":
                        assert got == [(1, b_payload, s_payload, 0), (2, b_payload, s_payload, 0), untouched], \
                            (where, path)
                    elif path == "callproc":
                        assert got == [(1, b_payload, s_payload, 0), (2, b"two", "two", 0), untouched], \
                            (where, path)
                    else:
                        assert got == [(2, b"two", "two", 0), untouched], (where, path)
    finally:
        c.close()
