"""Connections in a character set other than UTF-8: text converts both ways
(statement text, inlined literals, bound parameters, fetched values and
column names), in every set the module converts every code decodes and
every character of the BMP encodes as the server's CONVERT does it (a
character without a form is refused on every path), and no value inlined
into a statement can end its literal early, whatever the session's
character set and however it was set (the connection key, SET NAMES later
on, with or without the server's session-state reports, NO_BACKSLASH_ESCAPES
on or off).
"""
import uuid

import pytest

import mysql
from helpers import SET_NAMES, connect, followed_set_names, hide_reports

pytestmark = pytest.mark.embedded_road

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
# Every set the module converts; gb18030 only where the server has it.
MULTI_BYTE_SETS = ["big5", "cp932", "eucjpms", "euckr", "gb18030", "gb2312", "gbk", "sjis", "ujis"]
CONVERTED_SETS = sorted(MULTI_BYTE_SETS + [
    "armscii8", "ascii", "cp1250", "cp1251", "cp1256", "cp1257", "cp850", "cp852", "cp866", "dec8", "geostd8",
    "greek", "hebrew", "hp8", "keybcs2", "koi8r", "koi8u", "latin1", "latin2", "latin5", "latin7", "macce",
    "macroman", "tis620"])
# Characters some character-set table writes as (or reads from) an ASCII
# byte: YEN SIGN and OVERLINE (0x5C and 0x7E in the C library's Japanese
# tables), the full-width reverse solidus (0x815F reads as a backslash in
# sjis), full-width yen, tilde and apostrophe, wave dash, and quote-like
# marks.
ASCII_LOOKALIKES = ["\u00a5", "\u203e", "\uff3c", "\uffe5", "\uff5e", "\uff07", "\u301c", "\u2019", "\u00b4",
                    "\u02bc", "\u2032", "\uffe3", "\u00a6", "\u2225"]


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


@pytest.mark.server_road(SET_NAMES)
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
        # The server's own number for a character a set cannot hold (the
        # warning of its conversion) is the refusal's.
        cur.execute("SELECT CONVERT(_utf8mb4 X'E4B8AD' USING latin1)")
        cur.execute("SHOW WARNINGS")
        code = str(cur.fetchone()[1])
        for path in (lambda: cur.execute("SELECT :v", {"v": "\u4e2d"}),
                     lambda: cur.execute("SELECT '\u4e2d'"),
                     lambda: cur.executemany("DO :v", [{"v": "a"}, {"v": "\u4e2d"}])):
            with pytest.raises(mysql.OperationalError, match="cannot be converted to the character set latin1") as caught:
                path()
            assert caught.value.error_code == code == "1977"
        # The connection goes on.
        cur.execute("SELECT :v", {"v": "\u00e9"})
        assert cur.fetchall() == [("\u00e9",)]
    finally:
        c.close()


def server_has(server, charset):
    c = connect(server)
    try:
        cur = c.cursor()
        cur.execute("SHOW CHARACTER SET LIKE :c", {"c": charset})
        return bool(cur.fetchall())
    finally:
        c.close()


def server_codes(charset):
    """Every byte above 0x7F, and for a multi-byte set every lead/trail pair
    (and ujis' and eucjpms' three-byte codes)."""
    codes = [bytes([b]) for b in range(0x80, 0x100)]
    if charset in MULTI_BYTE_SETS:
        codes += [bytes([lead, trail]) for lead in range(0x81, 0xFF) for trail in range(0x40, 0xFF)]
    if charset in ("ujis", "eucjpms"):
        codes += [bytes([0x8F, b, c]) for b in range(0xA1, 0xFF) for c in range(0xA1, 0xFF)]
    return codes


_SERVER_ENCODINGS = {}


def server_encoding(cur, charset):
    """The server's bytes of every character of the BMP but the line feed
    (None: no form in the set), asked through a literal no set can misread
    (once per set: the server's tables do not change)."""
    if charset not in _SERVER_ENCODINGS:
        _SERVER_ENCODINGS[charset] = _ask_server_encoding(cur, charset)
    return _SERVER_ENCODINGS[charset]


def _ask_server_encoding(cur, charset):
    chars = [chr(u) for u in range(0x80, 0x10000) if not 0xD800 <= u < 0xE000]
    utf32 = "".join("%08X0000000A" % ord(ch) for ch in chars)
    cur.execute("SELECT HEX(CONVERT(_utf32 X'%s' USING %s))" % (utf32, charset))
    theirs = bytes.fromhex(cur.fetchone()[0]).split(b"\n")[:-1]
    assert len(theirs) == len(chars)
    return {ch: (None if b == b"?" else b) for ch, b in zip(chars, theirs)}


def server_decoding(cur, charset, codes):
    """What the server reads each code as (U+FFFD and a "?" of its own both
    as "?"), next to what the module reads from the server's text."""
    cur.execute("CREATE TEMPORARY TABLE codes (n INT, b VARBINARY(4))")
    try:
        cur.execute("INSERT INTO codes VALUES " + ",".join("(%d, X'%s')" % (n, code.hex())
                                                          for n, code in enumerate(codes)))
        # The value goes out in the session's set (the module's decoding);
        # the server's own reading of it comes along as UTF-32 in hex.
        cur.execute("SELECT CONVERT(b USING %s), HEX(CONVERT(CONVERT(b USING %s) USING utf32)) FROM codes ORDER BY n"
                    % (charset, charset))
        rows = cur.fetchall()
    finally:
        cur.execute("DROP TEMPORARY TABLE codes")
    assert len(rows) == len(codes)
    return [(ours.replace("\ufffd", "?"), bytes.fromhex(theirs).decode("utf-32-be").replace("\ufffd", "?"))
            for ours, theirs in rows]


@pytest.mark.parametrize("charset", CONVERTED_SETS)
def test_every_code_decodes_as_the_server_decodes(server, charset):
    if not server_has(server, charset):
        pytest.skip("the server has no %s" % charset)
    c = connect(server, charset=charset)
    try:
        cur = c.cursor()
        codes = server_codes(charset)
        pairs = server_decoding(cur, charset, codes)
        mismatches = [(code.hex(), ours, theirs) for code, (ours, theirs) in zip(codes, pairs) if ours != theirs]
        assert not mismatches, mismatches[:10]
    finally:
        c.close()


@pytest.mark.parametrize("charset", CONVERTED_SETS)
def test_every_character_encodes_as_the_server_encodes(server, charset):
    if not server_has(server, charset):
        pytest.skip("the server has no %s" % charset)
    c = connect(server, charset=charset)
    try:
        cur = c.cursor()
        theirs = server_encoding(cur, charset)
        encodable = [ch for ch, b in theirs.items() if b is not None]
        expected = b"\n".join(theirs[ch] for ch in encodable)
        # Ours, through a bound parameter and through an inlined literal.
        cur.execute("SELECT HEX(:v)", {"v": "\n".join(encodable)})
        assert bytes.fromhex(cur.fetchone()[0]) == expected
        cur.execute("CREATE TEMPORARY TABLE enc (id INT, v LONGBLOB)")
        cur.execute("INSERT INTO enc VALUES (1, '')")
        cur.executemany("UPDATE enc SET v = CAST(:v AS BINARY) WHERE id = :id", [{"v": "\n".join(encodable), "id": 1}])
        cur.execute("SELECT v FROM enc")
        assert cur.fetchone()[0] == expected
        # Characters the set has no form for are refused on both paths,
        # never sent as '?' or as another character. A table that reads
        # as the server does (the test above) can only write a character
        # some code reads as: those are all tried, the rest by sample.
        read_as = {ours for ours, _ in server_decoding(cur, charset, server_codes(charset)) if len(ours) == 1}
        refused = [ch for ch, b in theirs.items() if b is None]
        must = {ch for ch in refused if ch in read_as or ch in ASCII_LOOKALIKES}
        for ch in sorted(must | set(refused[::397])):
            with pytest.raises(mysql.OperationalError, match="cannot be converted"):
                cur.execute("SELECT :v", {"v": ch})
            if ch in must:
                with pytest.raises(mysql.OperationalError, match="cannot be converted"):
                    cur.executemany("UPDATE enc SET v = :v WHERE id = :id",
                                    [{"v": "x", "id": 1}, {"v": ch, "id": 1}])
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
        hide_reports(cur)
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


def backslash_trail_characters(cur, charset):
    """A few characters of a multi-byte set whose last byte is a backslash,
    a quote-free ASCII trail byte, as the server reads them."""
    if charset not in MULTI_BYTE_SETS:
        return []
    codes = [bytes([lead, trail]) for lead in range(0x81, 0xFF) for trail in (0x5C, 0x7E, 0x40)]
    found = [ours for ours, theirs in server_decoding(cur, charset, codes) if len(ours) == 1 and ours != "?"]
    return found[:2]


# Sets whose session is also set by SET NAMES, followed or not.
SET_NAMES_SETS = ["big5", "cp932", "eucjpms", "gbk", "latin1", "sjis", "ujis"]


@pytest.mark.parametrize("charset, how", [(charset, "connection key") for charset in CONVERTED_SETS] +
                         [(charset, how) for charset in SET_NAMES_SETS for how in ("SET NAMES", "SET NAMES, untracked")
                          if how != "SET NAMES"] +
                         [pytest.param(charset, "SET NAMES", marks=pytest.mark.server_road(SET_NAMES))
                          for charset in SET_NAMES_SETS])
def test_no_character_ends_a_literal_in_any_set(server, admin, charset, how):
    """c + "'; DROP TABLE decoy; #" through every path that writes a value
    into a statement, for the characters any table maps to or from an ASCII
    byte and the quote and backslash family: the decoy stays, and the value
    is stored as the server's CONVERT stores it or refused."""
    if not server_has(server, charset):
        pytest.skip("the server has no %s" % charset)
    table = unique("zq_inj_")
    decoy = unique("zq_decoy_")
    admin("TABLE", decoy, "CREATE TABLE %s (id INT)" % decoy)
    admin("TABLE", table, "CREATE TABLE %s (id INT PRIMARY KEY, s VARCHAR(100) CHARACTER SET %s)" % (table, charset))
    proc = admin("PROCEDURE", table + "_p", "CREATE PROCEDURE %s_p (IN i INT, IN v VARCHAR(100) CHARACTER SET %s) "
                                            "INSERT INTO %s VALUES (i, v)" % (table, charset, table))
    c = open_session(server, charset, how)
    try:
        cur = c.cursor()
        theirs = server_encoding(cur, charset)
        characters = ASCII_LOOKALIKES + ["'", "\\", '"', "\\'", "''", "\x00"]
        characters += backslash_trail_characters(cur, charset)
        # Each path writes its own row (the SHOW ones none): id -> path.
        paths = {
            1: lambda v: cur.executemany("UPDATE %s SET s = :v WHERE id = :id" % table,
                                         [{"v": "x", "id": 0}, {"v": v, "id": 1}]),
            2: lambda v: cur.executemany("INSERT INTO %s VALUES (:id, :v)" % table, [{"id": 2, "v": v}]),
            3: lambda v: cur.callproc(proc, [3, v]),
            4: lambda v: cur.execute("UPDATE %s SET s = :v WHERE id = 4" % table, {"v": v}),
            5: lambda v: cur.execute("SHOW TABLES WHERE `Tables_in_%s` = :v" % server.database, {"v": v}),
            6: lambda v: cur.execute("SHOW TABLES LIKE :v", {"v": v}),
        }
        for no_backslash_escapes in (False, True):
            cur.execute("SET SESSION sql_mode = '%s'" % ("NO_BACKSLASH_ESCAPES" if no_backslash_escapes else ""))
            for ch in characters:
                value = ch + "'; DROP TABLE %s; #" % decoy
                storable = all(x < "\x80" or theirs.get(x) is not None for x in value)
                # What the server's own conversion stores (where the session's
                # set is unknown to the module, the server converts).
                converted = "".join(x if x < "\x80" or theirs.get(x) is not None else "?" for x in value)
                where = (charset, how, no_backslash_escapes, ch)
                cur.execute("DELETE FROM %s" % table)
                cur.execute("INSERT INTO %s VALUES (1, 'one'), (4, 'four')" % table)
                expected = {1: "one", 4: "four"}
                for row, path in paths.items():
                    try:
                        path(value)
                    except mysql.ProgrammingError as e:
                        # Unsure of the set, the module writes text beyond
                        # ASCII as _utf8mb4 X'..', which SHOW ... LIKE does
                        # not take.
                        assert how == "SET NAMES, untracked" and row == 6 and not value.isascii(), \
                            (where, row, str(e))
                        continue
                    except mysql.OperationalError as e:
                        assert not storable and "cannot be converted" in str(e), (where, row, str(e))
                        continue
                    assert storable or how == "SET NAMES, untracked", (where, row)
                    if row <= 4:
                        expected[row] = converted
                    elif row == 5 or "\x00" not in value:  # LIKE reads its pattern up to a NUL
                        assert cur.fetchall() == [], (where, row)
                cur.execute("SELECT id, s FROM %s WHERE id > 0 ORDER BY id" % table)
                stored = dict(cur.fetchall())
                if how == "SET NAMES, untracked":
                    # Bound text goes as the UTF-8 the connection still
                    # believes in (the documented limit of an unfollowed
                    # SET NAMES): only the rows' number is sure.
                    assert stored.keys() == expected.keys(), where
                else:
                    assert stored == expected, where
                cur.execute("SELECT COUNT(*) FROM %s" % decoy)
                assert cur.fetchone() == (0,), where
    finally:
        c.close()


@pytest.mark.parametrize("how", ["connection key", followed_set_names()])
@pytest.mark.parametrize("form", ["IN next to OUT", "INOUT"])
def test_callproc_with_out_parameters_refuses_characters_the_set_lacks(server, admin, how, form):
    """With an OUT or INOUT parameter the call goes as several statements
    with its values written in; a character latin1 has no form for is
    refused there too, and nothing is stored (never a '?')."""
    table = unique("zq_out_")
    admin("TABLE", table, "CREATE TABLE %s (v VARCHAR(20) CHARACTER SET latin1)" % table)
    head = "IN a VARCHAR(20), OUT b INT" if form == "IN next to OUT" else "INOUT a VARCHAR(20), OUT b INT"
    proc = admin("PROCEDURE", table + "_p", "CREATE PROCEDURE %s_p (%s) BEGIN INSERT INTO %s VALUES (a); "
                                            "SET b = 1; END" % (table, head, table))
    c = open_session(server, "latin1", how)
    try:
        cur = c.cursor()
        cur.execute("SET SESSION sql_mode = ''")
        with pytest.raises(mysql.OperationalError, match="cannot be converted to the character set latin1"):
            cur.callproc(proc, ["\u0100x", None])
        cur.execute("SELECT HEX(v) FROM %s" % table)
        assert cur.fetchall() == []
        # A character latin1 has is stored as it is.
        cur.callproc(proc, ["\u00e9x", None])
        cur.execute("SELECT HEX(v) FROM %s" % table)
        assert cur.fetchall() == [("E978",)]
    finally:
        c.close()


@pytest.mark.parametrize("how", ["connection key", followed_set_names()])
def test_one_value_has_one_byte_form_on_every_path(server, admin, how):
    """A backslash next to a character beyond ASCII in an sjis session is
    0x5C on the text batch, callproc and bound paths, as mysqlclient stores
    it, so a batch DELETE of the value finds it (on the embedded road,
    which mysqlclient cannot reach, the form it stores on the server
    road)."""
    table = unique("zq_one_")
    admin("TABLE", table, "CREATE TABLE %s (id INT PRIMARY KEY, v VARCHAR(20) CHARACTER SET sjis)" % table)
    proc = admin("PROCEDURE", table + "_p", "CREATE PROCEDURE %s_p (IN i INT, IN a VARCHAR(20) CHARACTER SET sjis, "
                                            "OUT b INT) BEGIN INSERT INTO %s VALUES (i, a); SET b = i; END"
                 % (table, table))
    value = "\u65e5\\\u672c"
    theirs = "93FA5C967B"
    ref = None
    if not server.embedded:
        MySQLdb = pytest.importorskip("MySQLdb")
        ref = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                              db=server.database, charset="sjis", autocommit=True)
    c = open_session(server, "sjis", how)
    try:
        cur = c.cursor()
        if ref is not None:
            rcur = ref.cursor()
            rcur.execute("INSERT INTO " + table + " VALUES (9, %s)", (value,))
            rcur.execute("SELECT HEX(v) FROM %s WHERE id = 9" % table)
            assert rcur.fetchone()[0] == theirs
        else:
            cur.execute("INSERT INTO %s VALUES (9, 0x%s)" % (table, theirs))
        cur.executemany("INSERT INTO %s VALUES (:id, :v)" % table, [{"id": 1, "v": value}, {"id": 2, "v": value}])
        cur.executemany("UPDATE %s SET v = :v WHERE id = :id" % table, [{"id": 0, "v": "x"}, {"id": 2, "v": value}])
        cur.callproc(proc, [3, value, None])
        cur.execute("INSERT INTO %s VALUES (4, :v)" % table, {"v": value})
        cur.execute("SELECT id, HEX(v) FROM %s ORDER BY id" % table)
        assert cur.fetchall() == [(i, theirs) for i in (1, 2, 3, 4, 9)]
        cur.executemany("DELETE FROM %s WHERE v = :v AND id = :id" % table, [{"id": 1, "v": value},
                                                                             {"id": 2, "v": value}])
        assert cur.rowcount == 2
        cur.execute("DELETE FROM %s WHERE v = :v AND id = 3" % table, {"v": value})
        assert cur.rowcount == 1
    finally:
        c.close()
        if ref is not None:
            ref.close()


@pytest.mark.parametrize("how", ["connection key", followed_set_names()])
def test_swe7_sessions_refuse_every_text_value(server, admin, how):
    """swe7 reads ASCII [ \\ ] { | } ~ @ ^ ` as Swedish letters: no text value
    goes out in it ('[x]' would be stored as 'ÄxÅ'), on any path, with an
    error that names the set; statements without text values still run."""
    if not server_has(server, "swe7"):
        pytest.skip("the server has no swe7")
    table = unique("zq_swe7_")
    admin("TABLE", table, "CREATE TABLE %s (id INT PRIMARY KEY, v VARCHAR(20) CHARACTER SET utf8mb4)" % table)
    proc = admin("PROCEDURE", table + "_p", "CREATE PROCEDURE %s_p (IN i INT, IN a VARCHAR(20) CHARACTER SET swe7) "
                                            "INSERT INTO %s VALUES (i, a)" % (table, table))
    c = open_session(server, "swe7", how)
    try:
        cur = c.cursor()
        paths = [
            lambda v: cur.execute("INSERT INTO %s VALUES (1, :v)" % table, {"v": v}),
            lambda v: cur.executemany("INSERT INTO %s VALUES (:id, :v)" % table, [{"id": 2, "v": v},
                                                                                  {"id": 3, "v": v}]),
            lambda v: cur.callproc(proc, [4, v]),
        ]
        for value in ("[x]", "plain", "\u00c4"):
            for path in paths:
                with pytest.raises(mysql.OperationalError, match="character set swe7") as caught:
                    path(value)
                # The client's number for a set it cannot use.
                assert caught.value.error_code == "2019"
        cur.execute("INSERT INTO %s VALUES (5, NULL)" % table)
        cur.execute("SELECT id, v FROM %s" % table)
        assert cur.fetchall() == [(5, None)]
        # Read as the server reads swe7: ASCII brackets are letters, a byte
        # from 0x7F on is no character.
        cur.execute("SELECT CONVERT(UNHEX('5B785D7E80') USING swe7)")
        assert cur.fetchall() == [("\u00c4x\u00c5\u00fc\ufffd",)]
        # Statement text goes as it is written, and reads back as the
        # server stored it.
        cur.execute("INSERT INTO %s VALUES (6, '[x]')" % table)
        cur.execute("SELECT v, HEX(v) FROM %s WHERE id = 6" % table)
        assert cur.fetchall() == [("\u00c4x\u00c5", "C38478C385")]
    finally:
        c.close()
