"""executemany against a server whose max_allowed_packet is small: the
rows are sent in as many statements as the limit needs, for the prepared
multi-row INSERT and for the text batches of UPDATE, where a row too big
for the text runs bound in its place; a batch that fails part way reports
the rows the statements before the failure wrote; values
of plain kinds, bound straight in their wire form, land as one execute
lands them, and values of other kinds still go through the parameters."""
import datetime
import hashlib
import decimal
import math
import os
import re

import pytest

import mysql
from helpers import MYSQLCLIENT, connect, kill_later, unique

pytestmark = pytest.mark.embedded_road

LIMIT = 4 << 20
BIG = 3 << 20  # two rows of this do not fit one packet


def while_packets_are_small(server, make):
    """What make() answers, called while the server's max_allowed_packet is
    4 MiB (the global value is restored afterwards; sessions made meanwhile
    keep the small one)."""
    # The test account holds every privilege, SET GLOBAL's included.
    admin = connect(server)
    cur = admin.cursor()
    cur.execute("SELECT @@global.max_allowed_packet")
    saved = cur.fetchone()[0]
    cur.execute("SET GLOBAL max_allowed_packet = %d" % LIMIT)
    try:
        return make()
    finally:
        cur.execute("SET GLOBAL max_allowed_packet = %d" % saved)
        admin.close()


@pytest.fixture
def small_packets(server):
    """A connection whose session's max_allowed_packet is 4 MiB, and a
    table of its own."""
    conn = while_packets_are_small(server, lambda: connect(server))
    c = conn.cursor()
    c.execute("SELECT @@max_allowed_packet")
    assert c.fetchone()[0] == LIMIT
    name = unique("zq_many_")
    c.execute("CREATE TABLE %s (id INT PRIMARY KEY, b LONGBLOB, t LONGTEXT)" % name)
    yield conn, name
    c.execute("DROP TABLE %s" % name)
    conn.close()


def content(conn, table):
    cur = conn.cursor()
    cur.execute("SELECT id, LENGTH(b), LENGTH(t), MD5(b) = MD5(REPEAT('x', LENGTH(b))) FROM %s ORDER BY id" % table)
    return cur.fetchall()


def test_batches_are_cut_at_the_servers_packet_limit(small_packets):
    conn, t = small_packets
    cur = conn.cursor()
    rows = [{"id": i, "b": b"x" * BIG, "t": "y" * (i * 1000)} for i in range(1, 5)]
    cur.executemany("INSERT INTO %s VALUES (:id, :b, :t)" % t, rows)
    assert cur.rowcount == 4
    assert content(conn, t) == [(i, BIG, i * 1000, 1) for i in range(1, 5)]
    # Many small rows next to one big one.
    small = [{"id": 100 + i, "b": b"x" * 10, "t": "s"} for i in range(2000)]
    cur.executemany("INSERT INTO %s VALUES (:id, :b, :t)" % t, small + [{"id": 99, "b": b"x" * BIG, "t": ""}])
    assert cur.rowcount == 2001
    # The text batch of an UPDATE, its literals escaped.
    cur.executemany("UPDATE %s SET t = :t WHERE id = :id" % t,
                    [{"id": i, "t": "'\\" * (BIG // 4)} for i in range(1, 5)])
    assert cur.rowcount == 4
    cur.execute("SELECT COUNT(*) FROM %s WHERE t = REPEAT('''\\\\', %d)" % (t, BIG // 4))
    assert cur.fetchone() == (4,)
    cur.execute("SELECT COUNT(*) FROM %s" % t)
    assert cur.fetchone() == (2005,)


def test_a_failing_batch_reports_what_it_wrote(small_packets):
    conn, t = small_packets
    cur = conn.cursor()
    cur.execute("INSERT INTO %s VALUES (3, '', '')" % t)
    rows = [{"id": i, "b": b"x" * BIG, "t": ""} for i in range(1, 5)]
    with pytest.raises(mysql.IntegrityError):
        cur.executemany("INSERT INTO %s VALUES (:id, :b, :t)" % t, rows)
    # Rows 1 and 2 went in their own statements before the duplicate.
    assert cur.rowcount == 2
    assert [r[0] for r in content(conn, t)] == [1, 2, 3]
    # With autocommit off the batch's transaction is rolled back: nothing
    # stays.
    conn.autocommit = False
    cur.execute("DELETE FROM %s WHERE id <> 3" % t)
    conn.commit()
    with pytest.raises(mysql.IntegrityError):
        cur.executemany("INSERT INTO %s VALUES (:id, :b, :t)" % t, rows)
    assert cur.rowcount == 0
    assert [r[0] for r in content(conn, t)] == [3]


# ---- values bound straight in their wire form -------------------------------------
KINDS = ("i BIGINT, f DOUBLE, s VARCHAR(100) CHARACTER SET utf8mb4, b VARBINARY(100), bn BLOB, flag TINYINT, "
         "d DATE, dt DATETIME(6), tm TIME(6), n INT")
KIND_ROWS = [
    (1, 0.5, "plain", b"\x00\x01", mysql.Binary(b"bin\x00"), True, datetime.date(2024, 2, 29),
     datetime.datetime(2024, 2, 29, 23, 59, 58, 123456), datetime.time(12, 34, 56, 789012), None),
    (-(2 ** 63), -1e300, "\u00e9t\u00e9 \u2603 \U0001f600", b"", mysql.Binary(b""), False,
     datetime.date(1000, 1, 1), datetime.datetime(1970, 1, 1), datetime.time(0, 0), None),
    (2 ** 63 - 1, 1 / 3, "", b"\xff" * 100, mysql.Binary(b"\xfe" * 3000), None, datetime.date(9999, 12, 31),
     datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), datetime.time(23, 59, 59, 999999), None),
    (None, None, None, None, None, None, None, None, None, None),
    (0, -0.0, "a'b\\c\"d", b"'\\", mysql.Binary(b"'"), True, datetime.date(2000, 1, 1),
     datetime.datetime(2000, 1, 1, 0, 0, 0, 1), datetime.time(1, 2, 3, 4), None),
]
MARKERS = "(:i, :f, :s, :b, :bn, :flag, :d, :dt, :tm, :n)"


@pytest.fixture
def two_tables(cur):
    names = [unique("zq_enc_"), unique("zq_one_")]
    for name in names:
        cur.execute("CREATE TABLE %s (k INT PRIMARY KEY AUTO_INCREMENT, %s)" % (name, KINDS))
    yield names
    for name in names:
        cur.execute("DROP TABLE %s" % name)


def table_rows(cur, name):
    cur.execute("SELECT i, f, s, b, bn, flag, d, dt, tm, n FROM %s ORDER BY k" % name)
    return cur.fetchall()


def test_plain_values_of_many_rows_land_as_one_row_at_a_time_lands_them(cur, two_tables):
    many, one = two_tables
    columns = "(i, f, s, b, bn, flag, d, dt, tm, n)"
    cur.executemany("INSERT INTO %s %s VALUES %s" % (many, columns, MARKERS), KIND_ROWS)
    assert cur.rowcount == len(KIND_ROWS)
    for row in KIND_ROWS:
        cur.execute("INSERT INTO %s %s VALUES %s" % (one, columns, MARKERS), row)
    got = table_rows(cur, many)
    assert got == table_rows(cur, one)
    # And as given: the bool as 1/0, the time as its timedelta.
    first = got[0]
    assert first[:5] == (1, 0.5, "plain", b"\x00\x01", b"bin\x00")
    assert first[5] == 1
    assert first[6:8] == (datetime.date(2024, 2, 29), datetime.datetime(2024, 2, 29, 23, 59, 58, 123456))
    assert first[8] in (datetime.time(12, 34, 56, 789012),
                        datetime.timedelta(hours=12, minutes=34, seconds=56, microseconds=789012))
    assert got[1][0] == -(2 ** 63) and got[2][0] == 2 ** 63 - 1
    assert got[1][2] == "\u00e9t\u00e9 \u2603 \U0001f600"
    assert got[2][4] == b"\xfe" * 3000
    assert got[3] == (None,) * 10
    assert got[4][2:5] == ("a'b\\c\"d", b"'\\", b"'")


def test_values_of_other_kinds_still_bind_through_the_parameters(cur, two_tables):
    many, _ = two_tables
    # A column of mixed kinds (an int and a text of one), an int above the
    # signed range, a Decimal: each is converted as one execute converts it.
    cur.execute("ALTER TABLE %s MODIFY i BIGINT UNSIGNED, MODIFY s VARCHAR(100) CHARACTER SET utf8mb4" % many)
    cur.executemany("INSERT INTO %s (i, s, f) VALUES (:i, :s, :f)" % many,
                    [(2 ** 64 - 1, "x", decimal.Decimal("1.25")), (5, 7, decimal.Decimal("2.5"))])
    cur.execute("SELECT i, s, f FROM %s ORDER BY k" % many)
    assert cur.fetchall() == [(2 ** 64 - 1, "x", 1.25), (5, "7", 2.5)]
    # A NaN is refused, its row named.
    with pytest.raises(mysql.DataError, match="row 2"):
        cur.executemany("INSERT INTO %s (f) VALUES (:f)" % many, [(1.0,), (math.nan,)])
    # Input sizes choose the types.
    cur.setinputsizes(str)
    cur.executemany("INSERT INTO %s (s) VALUES (:s)" % many, [(12,), (34,)])
    cur.execute("SELECT s FROM %s WHERE s IN ('12', '34') ORDER BY k" % many)
    assert cur.fetchall() == [("12",), ("34",)]


def test_a_name_given_twice_binds_its_value_twice(cur, two_tables):
    many, _ = two_tables
    cur.executemany("INSERT INTO %s (i, n, s) VALUES (:v, :v, :t)" % many,
                    [{"v": k, "t": "r%d" % k} for k in range(50)])
    cur.execute("SELECT COUNT(*) FROM %s WHERE i = n AND s = CONCAT('r', i)" % many)
    assert cur.fetchone()[0] == 50


def test_more_rows_than_one_statement_binds_run_in_several(cur, two_tables):
    many, _ = two_tables
    # 65535 markers at most per statement: 30000 rows of three make two.
    rows = [(k, "t%d" % k, datetime.date(2020, 1, 1) + datetime.timedelta(days=k % 1000)) for k in range(30000)]
    cur.executemany("INSERT INTO %s (i, s, d) VALUES (:i, :s, :d)" % many, rows)
    assert cur.rowcount == 30000
    cur.execute("SELECT COUNT(*), SUM(i), SUM(s = CONCAT('t', i)), MAX(d) FROM %s" % many)
    assert cur.fetchone() == (30000, sum(range(30000)), 30000, datetime.date(2022, 9, 26))


def test_a_batch_of_fast_rows_on_the_main_thread_goes_in_few_runs(cur, two_tables):
    # On the main thread a batch goes in runs a signal can stop between.
    # Each run is an execution of its own (and its row-group statement a
    # prepare): fast rows must reach long runs in a step or two, and the
    # next batch of the same text start where the last one settled.
    many, _ = two_tables

    def executions():
        cur.execute("SHOW SESSION STATUS LIKE 'Com_stmt_execute'")
        return int(cur.fetchone()[1])

    before = executions()
    reading = executions() - before
    rows = [(k, "r%d" % k) for k in range(4000)]
    runs = []
    for _ in range(2):
        before = executions()
        cur.executemany("INSERT INTO %s (i, s) VALUES (:i, :s)" % many, rows)
        assert cur.rowcount == len(rows)
        runs.append(executions() - before - reading)
    # Runs of 16, 32, 64 ... sets would be 8 each time.
    assert runs[0] <= 5 and runs[1] <= 4, runs
    cur.execute("SELECT COUNT(*), SUM(i), SUM(s = CONCAT('r', i)) FROM %s" % many)
    assert cur.fetchone() == (8000, 2 * sum(range(4000)), 8000)


def test_text_of_a_connection_in_another_character_set_is_converted(server, two_tables):
    many, _ = two_tables
    conn = connect(server, charset="latin1")
    try:
        c = conn.cursor()
        c.executemany("INSERT INTO %s (s) VALUES (:s)" % many, [("caf\u00e9",), ("na\u00efve",)])
        c.execute("SELECT s, HEX(CONVERT(s USING latin1)) FROM %s ORDER BY k" % many)
        assert c.fetchall() == [("caf\u00e9", "636166E9"), ("na\u00efve", "6E61EF7665")]
    finally:
        conn.close()


def test_bytes_written_as_hex_are_counted_as_sent(server, small_packets):
    # An UPDATE's text batch writes bytes as hex, twice their size: the cut
    # counts what is sent, and every row lands as mysqlclient stores it.
    conn, t = small_packets
    cur = conn.cursor()
    values = [bytes([i]) * (LIMIT // 3 - 100) for i in range(1, 5)]
    cur.executemany("INSERT INTO %s (id) VALUES (:id)" % t, [(i,) for i in range(1, 5)])
    cur.executemany("UPDATE %s SET b = :b WHERE id = :id" % t, [{"id": i, "b": v} for i, v in enumerate(values, 1)])
    assert cur.rowcount == 4
    cur.execute("SELECT id, MD5(b) FROM %s ORDER BY id" % t)
    assert cur.fetchall() == [(i, hashlib.md5(v).hexdigest()) for i, v in enumerate(values, 1)]


@pytest.fixture
def small_reference(server, small_packets):
    """mysqlclient's session with the same 4 MiB limit, and a table like
    small_packets' of its own (None and None on the embedded road, which
    mysqlclient cannot reach)."""
    if server.embedded:
        yield None, None
        return
    MySQLdb = pytest.importorskip("MySQLdb")
    ref = while_packets_are_small(server, lambda: MySQLdb.connect(
        host=server.host, port=server.port, user=server.user, passwd=server.password, db=server.database,
        autocommit=True))
    _, t = small_packets
    rcur = ref.cursor()
    rcur.execute("SELECT @@max_allowed_packet")
    assert rcur.fetchone()[0] == LIMIT
    rcur.execute("CREATE TABLE %s_ref LIKE %s" % (t, t))
    yield ref, t + "_ref"
    rcur.execute("DROP TABLE %s_ref" % t)
    ref.close()


@pytest.mark.parametrize("form, ending", [("UPDATE", ""), ("UPDATE", "; -- note"), ("INSERT", "")])
def test_a_row_too_big_as_text_runs_bound_in_its_place(small_packets, small_reference, form, ending):
    # Each big value fits a packet bound, but not written into the text as
    # hex (twice its size); mysqlclient's escaped text of it fits.
    conn, t = small_packets
    ref, rt = small_reference
    big = [os.urandom(BIG), bytes(range(256)) * (BIG // 256)]
    if form == "UPDATE":
        # Row 1 is written before and after the bound rows: the order holds.
        rows = [(1, b"first"), (2, big[0]), (1, b"second"), (3, big[1]), (4, b"after")]
        stored = {1: b"second", 2: big[0], 3: big[1], 4: b"after"}
        ours, theirs = "UPDATE %s SET b = :b WHERE id = :id", "UPDATE %s SET b = %%s WHERE id = %%s"
        params = [{"b": v, "id": i} for i, v in rows]
        ref_params = [(v, i) for i, v in rows]
        for table, c in ((t, conn.cursor()), (rt, ref and ref.cursor())):
            if c is not None:
                c.execute("INSERT INTO %s (id) VALUES (1), (2), (3), (4)" % table)
    else:
        rows = [(1, b"first"), (2, big[0]), (3, big[1]), (4, b"after")]
        stored = dict(rows)
        ours, theirs = "INSERT INTO %s (id, b) VALUES (:id, :b)", "INSERT INTO %s (id, b) VALUES (%%s, %%s)"
        params = [{"id": i, "b": v} for i, v in rows]
        ref_params = rows
    cur = conn.cursor()

    def executions():
        cur.execute("SHOW SESSION STATUS LIKE 'Com_stmt_execute'")
        return int(cur.fetchone()[1])

    # Reading the count is an execution too: counted once, then left out.
    before = executions()
    reading = executions() - before
    cur.executemany(ours % t + ending, params)
    assert cur.rowcount == len(rows)
    if form == "UPDATE":
        # The two big rows ran bound, the others in text.
        assert executions() - before - 2 * reading == 2
    expected = [(i, hashlib.md5(stored[i]).hexdigest()) for i in sorted(stored)]
    cur.execute("SELECT id, MD5(b) FROM %s ORDER BY id" % t)
    assert cur.fetchall() == expected
    if ref is not None:
        rcur = ref.cursor()
        rcur.executemany(theirs % rt, ref_params)
        rcur.execute("SELECT id, MD5(b) FROM %s ORDER BY id" % rt)
        assert [tuple(r) for r in rcur.fetchall()] == expected
    # A value that fits neither way is still refused before anything of
    # the call is sent, the rows that would fit bound included.
    cur.execute("UPDATE %s SET b = NULL" % t)
    with pytest.raises(mysql.OperationalError) as info:
        cur.executemany("UPDATE %s SET b = :b WHERE id = :id" % t,
                        [{"id": 1, "b": b"small"}, {"id": 2, "b": big[0]}, {"id": 3, "b": b"z" * (LIMIT + 10)}])
    assert info.value.error_code == "2020", str(info.value)
    assert "parameter `b`, row 3" in str(info.value)
    cur.execute("SELECT COUNT(*) FROM %s WHERE b IS NOT NULL" % t)
    assert cur.fetchone() == (0,)


# (how, the number of the row too large in the call). The long batches run
# on this (the main) thread in parts, so that Ctrl-C can stop them between
# two: the row is still refused before the first part, and counted in the
# call.
@pytest.mark.parametrize("how,row", [("execute", 1), ("update batch", 2), ("insert batch", 2), ("callproc", None),
                                     ("long update batch", 97), ("long insert batch", 97)])
def test_a_value_larger_than_a_packet_is_refused_before_it_is_sent(small_packets, routines, how, row):
    conn, t = small_packets
    cur = conn.cursor()
    cur.execute("INSERT INTO %s (id) VALUES (1), (2)" % t)
    big, small = b"z" * (LIMIT + 10), b"ok"
    with pytest.raises(mysql.OperationalError) as info:
        if how == "execute":
            cur.execute("UPDATE %s SET b = :b WHERE id = 1" % t, {"b": big})
        elif how == "update batch":
            cur.executemany("UPDATE %s SET b = :b WHERE id = :id" % t, [{"id": 1, "b": small}, {"id": 2, "b": big}])
        elif how == "insert batch":
            cur.executemany("INSERT INTO %s (id, b) VALUES (:id, :b)" % t, [(3, small), (4, big)])
        elif how == "long update batch":
            cur.executemany("UPDATE %s SET b = :b WHERE id = :id" % t,
                            [{"id": 1 + k % 2, "b": big if k + 1 == row else small} for k in range(120)])
        elif how == "long insert batch":
            cur.executemany("INSERT INTO %s (id, b) VALUES (:id, :b)" % t,
                            [(k + 3, big if k + 1 == row else small) for k in range(120)])
        else:
            cur.callproc(routines("PROCEDURE", unique("zq_big_"), "CREATE PROCEDURE {0}(IN v LONGBLOB) SELECT LENGTH(v)"),
                         (big,))
    assert info.value.error_code == "2020", str(info.value)
    message = str(info.value)
    assert message.startswith("Got packet bigger than 'max_allowed_packet'"), message
    if row is not None:
        assert "parameter `b`, row %d" % row in message, message
    # Nothing of the call was stored, and the connection goes on.
    cur.execute("SELECT id, b FROM %s ORDER BY id" % t)
    assert cur.fetchall() == [(1, None), (2, None)]


# How a statement may end: each row of a batch runs whatever follows its
# last word, as mysqlclient's one execute per row does.
ENDINGS = [
    "",
    " -- note",
    " # note",
    " /* note */",
    " --",
    " -- ",
    "\n-- note\n",
    ";",
    "; -- note",
    " ; # note\n",
    "-- note\n;",
    "; /* note */ ;",
    " /*! AND id > 1 */",  # a comment the server runs
    " /*! AND id > 1 */ # note",
    " /* open",  # the server refuses it
    " --\x01note",  # "--" before any control character
    " -- note\r",  # a carriage return does not end it
]


@pytest.fixture
def two_of_a_kind(server, cur):
    """(our cursor's table, mysqlclient's cursor and its own table), each of
    the same four rows; on the embedded road, which mysqlclient cannot
    reach, our table alone."""
    t = unique("zq_end_")
    tables = [(t, cur)]
    ref = None
    if not server.embedded:
        MySQLdb = pytest.importorskip("MySQLdb")
        ref = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                              db=server.database, autocommit=True)
        tables.append((t + "_ref", ref.cursor()))
    for table, c in tables:
        c.execute("CREATE TABLE %s (id INT PRIMARY KEY, v INT)" % table)
        c.execute("INSERT INTO %s VALUES (1, 0), (2, 0), (3, 0), (4, 0)" % table)
    yield t, (tables[1][1] if ref else None), t + "_ref"
    for table, c in tables:
        c.execute("DROP TABLE %s" % table)
    if ref is not None:
        ref.close()


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("form", ["UPDATE", "UPDATE ?", "DELETE"])
def test_every_row_runs_whatever_its_statement_ends_with(cur, two_of_a_kind, form, ending):
    t, rcur, rt = two_of_a_kind
    if form == "UPDATE":
        ours, theirs = "UPDATE {} SET v = :v WHERE id = :id", "UPDATE {} SET v = %s WHERE id = %s"
        rows = [(10, 1), (20, 2), (30, 3)]
        params = [{"v": v, "id": i} for v, i in rows]
    elif form == "UPDATE ?":
        ours, theirs = "UPDATE {} SET v = ? WHERE id = ?", "UPDATE {} SET v = %s WHERE id = %s"
        rows = params = [(10, 1), (20, 2), (30, 3)]
    else:
        ours, theirs = "DELETE FROM {} WHERE id = :id", "DELETE FROM {} WHERE id = %s"
        rows = [(1,), (2,), (3,)]
        params = [{"id": i} for (i,) in rows]
    # What mysqlclient does: every row runs (but for the rows the server's
    # own comment leaves out), or none (the call fails).
    expected = None if "open" in ending else 2 if "/*!" in ending else 3
    ran = [] if expected is None else [i for i in (1, 2, 3) if i > 1 or "/*!" not in ending]
    table = [(i, 10 * i if i in ran else 0) for i in (1, 2, 3, 4) if form != "DELETE" or i not in ran]
    if rcur is not None:
        MySQLdb = pytest.importorskip("MySQLdb")
        try:
            rcur.executemany((theirs + ending).format(rt), rows)
            assert rcur.rowcount == expected
        except MySQLdb.ProgrammingError:
            assert expected is None
        rcur.execute("SELECT id, v FROM %s ORDER BY id" % rt)
        assert [tuple(r) for r in rcur.fetchall()] == table
    if expected is None:
        with pytest.raises(mysql.ProgrammingError):
            cur.executemany((ours + ending).format(t), params)
    else:
        cur.executemany((ours + ending).format(t), params)
        assert cur.rowcount == expected
    cur.execute("SELECT id, v FROM %s ORDER BY id" % t)
    assert cur.fetchall() == table


@pytest.mark.server_road("kills a session's link, which an embedded session does not have")
@pytest.mark.parametrize("statement", ["UPDATE", "INSERT"])
def test_a_batch_cut_by_a_lost_link_says_more_may_have_run(server, statement):
    # The session is killed while a batch runs: what the server committed
    # may be more than rowcount counts (statements whose answers never came
    # back). The error says how many sets were applied and that up to a run
    # more may have run; the server's count is at least rowcount and at most
    # rowcount and that run.
    table = unique("zq_cut_")
    setup = connect(server)
    cur = setup.cursor()
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, v INT) ENGINE=InnoDB" % table)
    rows = 60
    try:
        if statement == "UPDATE":
            cur.executemany("INSERT INTO %s VALUES (:id, 0)" % table, [(i,) for i in range(rows)])
            text = "UPDATE %s SET v = 1 + SLEEP(:s) WHERE id = :id" % table
        else:
            text = "INSERT INTO %s VALUES (:id, 1 + SLEEP(:s))" % table
        conn = connect(server)
        victim = conn.cursor()
        victim.execute("SELECT CONNECTION_ID()")
        session = victim.fetchone()[0]

        killer = kill_later(setup, session, 0.6)
        try:
            with pytest.raises(mysql.OperationalError) as caught:
                victim.executemany(text, [{"id": i, "s": 0.05} for i in range(rows)])
        finally:
            killer.join()
        rowcount = victim.rowcount
        conn.close()
        cur.execute("SELECT COUNT(*) FROM %s WHERE v = 1" % table)
        ran = cur.fetchone()[0]
    finally:
        cur.execute("DROP TABLE " + table)
        setup.close()
    message = str(caught.value)
    assert caught.value.error_code in ("2013", "2006", "1927"), message
    match = re.search(r"the link was lost with (\d+) of %d parameter sets applied \(rowcount counts their rows\): "
                      r"up to (\d+) more had been sent and may have run on the server \(each committed as it ran\)$"
                      % rows, message)
    assert match, message
    applied, running = int(match.group(1)), int(match.group(2))
    assert applied <= rowcount <= ran <= applied + running, (applied, rowcount, ran, running)


@pytest.fixture
def counted(server):
    """A table of three rows and a counter beside it, and what they hold as
    mysqlclient reads them (on the embedded road, which it cannot reach,
    as another connection of the module reads them)."""
    if server.embedded:
        ref = connect(server, autocommit=True)
    else:
        MySQLdb = pytest.importorskip("MySQLdb")
        ref = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                              db=server.database, autocommit=True)
    k = ref.cursor()
    t = unique("zq_sev_")
    k.execute("CREATE TABLE %s (id INT PRIMARY KEY, v INT)" % t)
    k.execute("CREATE TABLE %s_log (n INT)" % t)
    k.execute("INSERT INTO %s VALUES (1, 0), (2, 0), (3, 0)" % t)
    k.execute("INSERT INTO %s_log VALUES (0)" % t)

    def held():
        k.execute("SELECT v FROM %s ORDER BY id" % t)
        values = [r[0] for r in k.fetchall()]
        k.execute("SELECT n FROM %s_log" % t)
        return values, k.fetchone()[0]

    yield t, held
    k.execute("DROP TABLE %s, %s_log" % (t, t))
    ref.close()


SEVERAL = "UPDATE {t} SET v = :v WHERE id = :id; UPDATE {t}_log SET n = n + 1"


@pytest.mark.server_road(MYSQLCLIENT)
@pytest.mark.parametrize("how, sets", [
    ("executemany", [{"v": 11, "id": 1}, {"v": 12, "id": 2}]),
    ("executemany", [{"v": 11, "id": 1}, {"v": "12", "id": 2}]),  # kinds differ: set by set
    ("executemany", [{"v": 11, "id": 1}]),
    ("execute", {"v": 11, "id": 1}),
])
def test_a_text_of_several_statements_is_refused_on_every_call(server, counted, how, sets):
    t, held = counted
    c = connect(server)
    try:
        cur = c.cursor()
        for _ in range(3):
            with pytest.raises(mysql.ProgrammingError) as e:
                getattr(cur, how)(SEVERAL.format(t=t), sets)
            assert e.value.error_code == "1064"
            if how == "executemany":
                # Said before anything was sent, and why.
                assert "a text of several statements cannot be run per set" in str(e.value)
            assert held() == ([0, 0, 0], 0)
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    finally:
        c.close()
