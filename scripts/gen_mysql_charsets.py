#!/usr/bin/env python3
"""Writes src/mysql/MyCharsetTables.inc: the conversion tables of the MySQL
character sets the client converts with its own code, read from a running
server, so that the client writes and reads every character exactly as the
server does.

For each set the server is asked, in a UTF-8 session and through hex
literals only, for the character of every byte above 0x7F and of every
sequence of two (and, for ujis and eucjpms, three) bytes its lexer reads as
one character (CONVERT(X'..' USING set)), and for the bytes of every
character of the BMP (CONVERT(_utf32 X'..' USING set)). The file holds the
decoding tables and, per set, the characters whose encoding is not the
inverse of the decoding (one of several codes of the same character, or
no form at all although a code reads as it). A set whose bytes below 0x80
are not ASCII (swe7) is left out: the client's literals rest on ASCII
being ASCII.

For every set a session can read statements in (these, swe7 and the UTF-8
sets), the server is also asked which bytes, right after "--", make it a
comment there (the set's blanks and control characters): it runs
`SELECT 7 --<byte>x` in a session of that set and answers 7 only where it
read a comment. The client's lexer reads the byte after "--" with those
classes, as the server does.

Run it from the repository root with a server to ask (mysqlclient's
MySQLdb does the asking):

    python3 scripts/gen_mysql_charsets.py --host 127.0.0.1 --port 3306 --user u --password p

(the MYSQL_TEST_* variables of tests/server/mariadb.sh serve as defaults).
tests/python/test_charsets.py compares the result with a live server code by
code.
"""
import argparse
import os
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "mysql", "MyCharsetTables.inc")

# How the servers' lexers tell the bytes of one character of a multi-byte
# set: forms separated by blanks, the byte ranges of each position of a form
# separated by "/". A byte above 0x7F that starts no form is a character by
# itself (or none).
MULTI_BYTE = {
    "big5": "A1-F9/40-7E,A1-FE",
    "ujis": "8E/A1-DF A1-FE/A1-FE 8F/A1-FE/A1-FE",
    "sjis": "81-9F,E0-FC/40-7E,80-FC",
    "euckr": "81-FE/41-5A,61-7A,81-FE",
    "gb2312": "A1-F7/A1-FE",
    "gbk": "81-FE/40-7E,80-FE",
    "cp932": "81-9F,E0-FC/40-7E,80-FC",
    "eucjpms": "8E/A1-DF A1-FE/A1-FE 8F/A1-FE/A1-FE",
}
# Sets stored as another set's tables with the codes that differ.
BASES = {"cp932": "sjis", "eucjpms": "ujis"}
# Sets that never convert: UTF-8 passes through, the wide ones cannot be a
# client's set.
SKIPPED = {"utf8mb3", "utf8mb4", "binary", "ucs2", "utf16", "utf16le", "utf32"}


def parse_forms(text):
    forms = []
    for form in text.split():
        positions = []
        for position in form.split("/"):
            values = set()
            for part in position.split(","):
                low, _, high = part.partition("-")
                values.update(range(int(low, 16), int(high or low, 16) + 1))
            positions.append(values)
        forms.append(positions)
    return forms


def extents(forms, length):
    """(lead low, lead high, trail low, trail high) of the forms of a length;
    for three bytes the extent of the second and third bytes."""
    chosen = [f for f in forms if len(f) == length]
    if not chosen:
        return None
    if length == 2:
        leads = set().union(*(f[0] for f in chosen))
        trails = set().union(*(f[1] for f in chosen))
    else:
        leads = set().union(*(f[1] for f in chosen))
        trails = set().union(*(f[2] for f in chosen))
    return min(leads), max(leads), min(trails), max(trails)


def query_hex(cur, sql):
    cur.execute(sql)
    value = cur.fetchone()[0]
    return bytes.fromhex(value.decode() if isinstance(value, bytes) else value)


def server_decode(cur, charset, codes):
    """The character each code reads as (0 for none), one query for all."""
    literal = "".join(code.hex() + "0a" for code in codes)
    utf32 = query_hex(cur, "SELECT HEX(CONVERT(CONVERT(X'%s' USING %s) USING utf32))" % (literal, charset))
    text = utf32.decode("utf-32-be").split("\n")[:-1]
    assert len(text) == len(codes), charset
    result = []
    for code, chars in zip(codes, text):
        if len(chars) != 1 or (chars == "?" and code != b"?") or ord(chars) > 0xFFFF:
            result.append(0)
        else:
            result.append(ord(chars))
    return result


def server_encode(cur, charset):
    """The bytes of every character of the BMP but the line feed (None:
    no form in the set)."""
    points = [u for u in range(0x10000) if u != 0x0A and not 0xD800 <= u < 0xE000]
    literal = "".join("%08X0000000A" % u for u in points)
    data = query_hex(cur, "SELECT HEX(CONVERT(_utf32 X'%s' USING %s))" % (literal, charset))
    codes = data.split(b"\n")[:-1]
    assert len(codes) == len(points), charset
    return {u: (None if code == b"?" and u != 0x3F else code) for u, code in zip(points, codes)}


def block_codes(extent, prefix=b""):
    """The codes of a block, row by row: prefix + row byte + column byte."""
    ll, lh, tl, th = extent
    return [prefix + bytes([l, t]) for l in range(ll, lh + 1) for t in range(tl, th + 1)]


def tables(cur, charset):
    forms = parse_forms(MULTI_BYTE.get(charset, ""))
    ascii = [b for b in range(0x80) if b != 0x0A]
    if server_decode(cur, charset, [bytes([b]) for b in ascii]) != [b or 0 for b in ascii]:
        return None  # not ASCII below 0x80
    leads = set().union(*(f[0] for f in forms)) if forms else set()
    single_codes = [bytes([b]) for b in range(0x80, 0x100)]
    single = [0 if code[0] in leads else u for code, u in zip(single_codes, server_decode(cur, charset, single_codes))]
    double = triple = None
    double_extent = extents(forms, 2)
    triple_extent = extents(forms, 3)
    triple_lead = min(next(iter(f[0])) for f in forms if len(f) == 3) if triple_extent else 0
    blocks = [(single_codes, single)]
    if double_extent:
        codes = block_codes(double_extent)
        double = server_decode(cur, charset, codes)
        blocks.append((codes, double))
    if triple_extent:
        codes = block_codes(triple_extent, bytes([triple_lead]))
        triple = server_decode(cur, charset, codes)
        blocks.append((codes, triple))

    def valid(code):
        return len(code) == 1 or any(len(f) == len(code) and all(b in p for b, p in zip(code, f)) for f in forms)

    # The encoding the client derives: the inverse of the decoding, the last
    # of several codes of a character winning (MyCharsets.cpp does the same).
    inverse = {}
    for codes, decoded in blocks:
        for code, u in zip(codes, decoded):
            if u and valid(code):
                inverse[u] = code
    encode = server_encode(cur, charset)
    # ASCII is written as it is: the server reads every byte below 0x80 as
    # ASCII (checked above), whatever its own conversion writes for one.
    quirks = [u for u in range(0x80) if u != 0x0A and encode[u] != bytes([u])]
    if quirks:
        print(charset, "writes ASCII otherwise:", ["%04X %s" % (u, encode[u].hex()) for u in quirks], file=sys.stderr)
    exceptions = []
    for u in range(0x80, 0x10000):
        if 0xD800 <= u < 0xE000:
            continue
        if inverse.get(u) != encode[u]:
            exceptions.append((u, encode[u]))
    return {"single": single, "double": double, "double_extent": double_extent, "triple": triple,
            "triple_extent": triple_extent, "triple_lead": triple_lead,
            "exceptions": exceptions, "forms": MULTI_BYTE.get(charset, "")}


def line_comment_bytes(conn, charset):
    """The bytes after which "--" is a comment in a session that reads
    statements in the set; None where the set cannot be a session's."""
    cur = conn.cursor()
    try:
        cur.execute(b"SET NAMES " + charset.encode())
    except Exception:
        return None  # a wide set
    found = []
    for b in range(256):
        # A byte of its own follows: the server drops blanks at the end of
        # a text, and a "--" there is a comment whatever came after it.
        try:
            cur.execute(b"SELECT 7 --" + bytes([b]) + b"x")
            rows = cur.fetchall()
        except Exception:
            continue
        if len(rows) == 1 and len(rows[0]) == 1 and rows[0][0] == 7:
            found.append(b)
    return found


def hex_lines(text, width=128):
    return ["    \"%s\"" % text[i:i + width] for i in range(0, len(text), width)] or ["    \"\""]


def c_name(charset, part):
    return "k%s%s" % (charset.capitalize(), part)


def emit(out, name, text):
    out.append("constexpr char %s[] =" % name)
    out.extend(hex_lines(text))
    out[-1] += ";"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default=os.environ.get("MYSQL_TEST_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(os.environ.get("MYSQL_TEST_PORT", "3306")))
    parser.add_argument("--user", default=os.environ.get("MYSQL_TEST_USER", "root"))
    parser.add_argument("--password", default=os.environ.get("MYSQL_TEST_PASSWORD", ""))
    parser.add_argument("--output", default=OUT)
    args = parser.parse_args()
    import MySQLdb

    conn = MySQLdb.connect(host=args.host, port=args.port, user=args.user, password=args.password,
                           charset="utf8mb4")
    cur = conn.cursor()
    cur.execute("SELECT VERSION()")
    version = cur.fetchone()[0]
    cur.execute("SHOW CHARACTER SET")
    names = sorted(row[0] for row in cur.fetchall() if row[0] not in SKIPPED)
    out = [
        "// Generated by scripts/gen_mysql_charsets.py from %s; do not edit." % version,
        "// Per set: the UTF-16 code of each byte above 0x7F that is a character by",
        "// itself; of each pair (and triple) of bytes, row by row of lead bytes;",
        "// 4 hex digits per code, 0000 for none. A set may share another's pair and",
        "// triple tables; its Patch lists the codes that read otherwise: 6 hex",
        "// digits of the bytes, 4 of the character. Encode lists the characters",
        "// whose bytes are not the inverse of the decoding: 4 hex digits of the",
        "// code point, 6 of its bytes (000000: no form in the set). Last, the",
        "// collations of these sets by id.",
        "",
    ]
    entries = []
    made = {}
    for charset in names:
        t = tables(cur, charset)
        if t is None:
            print("skipped", charset, "(not ASCII below 0x80)", file=sys.stderr)
            continue
        made[charset] = t
    # A base's tables come before the sets that share them.
    for charset in sorted(made, key=lambda name: name in BASES):
        t = made[charset]
        emit(out, c_name(charset, "Single"), "".join("%04X" % u for u in t["single"]))
        double = triple = "nullptr"
        patch = ""
        base = BASES.get(charset)
        if base:
            # The base's pair and triple tables with this set's differences.
            b = made[base]
            assert b["forms"] == t["forms"], (charset, base)
            double = c_name(base, "Double") if t["double"] else "nullptr"
            triple = c_name(base, "Triple") if t["triple"] else "nullptr"
            for part, extent, prefix in (("double", "double_extent", b""),
                                         ("triple", "triple_extent", bytes([t["triple_lead"]]))):
                if t[part]:
                    patch += "".join("%06X%04X" % (int.from_bytes(code, "big"), u)
                                     for code, u, was in zip(block_codes(t[extent], prefix), t[part], b[part])
                                     if u != was)
        else:
            if t["double"]:
                double = c_name(charset, "Double")
                emit(out, double, "".join("%04X" % u for u in t["double"]))
            if t["triple"]:
                triple = c_name(charset, "Triple")
                emit(out, triple, "".join("%04X" % u for u in t["triple"]))
        emit(out, c_name(charset, "Patch"), patch)
        emit(out, c_name(charset, "Encode"),
             "".join("%04X%06X" % (u, int.from_bytes(code, "big") if code else 0) for u, code in t["exceptions"]))
        out.append("")
        d = t["double_extent"] or (0, 0, 0, 0)
        tr = t["triple_extent"] or (0, 0, 0, 0)
        entries.append("    {\"%s\", \"%s\", %s, %s, %s, %s, %s, {0x%02X, 0x%02X, 0x%02X, 0x%02X}, 0x%02X, "
                       "{0x%02X, 0x%02X, 0x%02X, 0x%02X}}," % (
                           charset, t["forms"], c_name(charset, "Single"), double, triple, c_name(charset, "Patch"),
                           c_name(charset, "Encode"), *d, t["triple_lead"], *tr))
        print(charset, "patches", len(patch) // 10, "exceptions", len(t["exceptions"]), file=sys.stderr)
    out.append("constexpr TTableSpec kTableSpecs[] = {")
    out.extend(entries)
    out.append("};")
    out.append("")
    # The collations of these sets, by id, for values that come in their
    # columns' sets.
    cur.execute("SELECT ID, CHARACTER_SET_NAME FROM information_schema.COLLATIONS WHERE ID IS NOT NULL ORDER BY ID")
    collations = ["{%d, \"%s\"}" % (i, name) for i, name in cur.fetchall() if name in made]
    out.append("constexpr TCollationSet kCollationSets[] = {")
    for k in range(0, len(collations), 6):
        out.append("    " + ", ".join(collations[k:k + 6]) + ",")
    out.append("};")
    out.append("")
    # The classes of the byte after "--", asked in sessions of each set, as
    # raw bytes, with the server's reports of the set turned off (mysqlclient
    # would follow them to sets Python has no codec for).
    probe = MySQLdb.connect(host=args.host, port=args.port, user=args.user, password=args.password,
                            charset="utf8mb4", use_unicode=False)
    probe.cursor().execute("SET SESSION session_track_system_variables = ''")
    cur.execute("SHOW CHARACTER SET")
    out.append("// Per set a session can read statements in: the bytes after which \"--\" is")
    out.append("// a comment there, 2 hex digits each.")
    out.append("constexpr TLineCommentSpec kLineCommentBytes[] = {")
    for charset in sorted(row[0] for row in cur.fetchall()):
        found = line_comment_bytes(probe, charset)
        if found is None:
            continue
        out.append("    {\"%s\", \"%s\"}," % (charset, "".join("%02X" % b for b in found)))
        print(charset, "comment bytes above 0x7E:", ["%02X" % b for b in found if b > 0x7E], file=sys.stderr)
    out.append("};")
    out.append("")
    probe.close()
    with open(args.output, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(out))
    print("wrote", os.path.normpath(args.output), file=sys.stderr)


if __name__ == "__main__":
    main()
