"""A cursor that executes the same query text again keeps its server-side
prepared statement: each case compares the kept statement's rows,
description, rowcount and errors with a fresh cursor's (which prepares the
text anew), and the server's own statement counters show how many
statements were prepared, executed and left open."""
import datetime
import decimal
import time
import uuid

import pytest

import mysql
from helpers import connect

pytestmark = pytest.mark.embedded_road


@pytest.fixture
def table(conn):
    name = "zq_reuse_" + uuid.uuid4().hex[:8]
    c = conn.cursor()
    c.execute("CREATE TABLE %s (id INT PRIMARY KEY, name VARCHAR(20), amount DECIMAL(10,2), "
              "at DATETIME, note VARCHAR(10) NULL) ENGINE=InnoDB" % name)
    c.executemany("INSERT INTO %s VALUES (:id, :name, :amount, :at, :note)" % name,
                  [(i, "r%d" % i, decimal.Decimal("%d.25" % i), datetime.datetime(2024, 1, i, 8, 30),
                    None if i % 2 else "n%d" % i) for i in range(1, 6)])
    c.close()
    yield name
    c = conn.cursor()
    c.execute("DROP TABLE IF EXISTS %s" % name)
    c.close()


def fresh(conn, text, params=None, setup=None):
    """What a new cursor (a newly prepared statement) gives for the text."""
    cur = conn.cursor()
    try:
        if setup:
            setup(cur)
        cur.execute(text, params)
        return cur.fetchall(), cur.description, cur.rowcount
    finally:
        cur.close()


def shape(description):
    return [tuple(d) for d in description] if description else description


def test_same_text_with_values_of_every_type(conn, table):
    # (text, parameter values in turn, the rows each gives)
    cases = [
        ("SELECT id, name FROM %s WHERE id = :id",
         [(3,), ("2",), (None,), (decimal.Decimal("4"),), (5.0,), (99,), (1,)],
         [[(3, "r3")], [(2, "r2")], [], [(4, "r4")], [(5, "r5")], [], [(1, "r1")]]),
        ("SELECT id FROM %s WHERE at = :at",
         [(datetime.datetime(2024, 1, 2, 8, 30),), (datetime.datetime(2024, 1, 2),),
          (datetime.datetime(2024, 1, 5, 8, 30),)],
         [[(2,)], [], [(5,)]]),
        ("SELECT id FROM %s WHERE amount = :a OR name = :n ORDER BY id",
         [(decimal.Decimal("1.25"), "r3"), (None, "r4"), (decimal.Decimal("2.25"), None), ("5.25", 1)],
         [[(1,), (3,)], [(4,)], [(2,)], [(5,)]]),
        ("SELECT id, note FROM %s WHERE note <=> :note ORDER BY id",
         [(None,), ("n2",), ("none",)],
         [[(1, None), (3, None), (5, None)], [(2, "n2")], []]),
    ]
    cur = conn.cursor()
    for text, values, expected in cases:
        text = text % table
        for params, rows in zip(values, expected):
            cur.execute(text, params)
            assert cur.rowcount == len(rows), (text, params)
            assert cur.fetchall() == rows, (text, params)
            want_rows, want_desc, want_count = fresh(conn, text, params)
            assert want_rows == rows
            assert shape(cur.description) == shape(want_desc), (text, params)
            assert cur.rowcount == want_count


def test_result_columns_that_follow_the_parameter_type(conn):
    # The columns of "SELECT :v" take the parameter's type: the kept
    # statement is described again for each.
    values = [7, "seven", None, decimal.Decimal("7.125"), datetime.datetime(2024, 7, 7, 7, 7, 7),
              datetime.date(2024, 7, 7), 2 ** 63 + 5, -1.5, b"\x00\x07", 8]
    cur = conn.cursor()
    for value in values:
        cur.execute("SELECT :v AS v, :v IS NULL AS isnull", (value,))
        row = cur.fetchone()
        want_rows, want_desc, _ = fresh(conn, "SELECT :v AS v, :v IS NULL AS isnull", (value,))
        assert [row] == want_rows, value
        assert shape(cur.description) == shape(want_desc), value
        assert row[1] == (value is None)


def test_select_star_after_the_table_changes(conn, table):
    cur = conn.cursor()
    text = "SELECT * FROM %s WHERE id = :id" % table
    cur.execute(text, (1,))
    assert len(cur.fetchone()) == 5
    assert [d[0] for d in cur.description] == ["id", "name", "amount", "at", "note"]
    other = conn.cursor()
    other.execute("ALTER TABLE %s ADD COLUMN extra INT NOT NULL DEFAULT 42" % table)
    cur.execute(text, (2,))
    row = cur.fetchone()
    assert row == (2, "r2", decimal.Decimal("2.25"), datetime.datetime(2024, 1, 2, 8, 30), "n2", 42)
    assert [d[0] for d in cur.description] == ["id", "name", "amount", "at", "note", "extra"]
    assert shape(cur.description) == shape(fresh(conn, text, (2,))[1])
    # A dropped column and a changed type are seen as well.
    other.execute("ALTER TABLE %s DROP COLUMN name, MODIFY COLUMN extra VARCHAR(5)" % table)
    cur.execute(text, (3,))
    assert cur.fetchall() == [(3, decimal.Decimal("3.25"), datetime.datetime(2024, 1, 3, 8, 30), None, "42")]
    assert shape(cur.description) == shape(fresh(conn, text, (3,))[1])
    other.close()


def test_interleaved_texts_and_two_cursors(conn, table):
    by_id = "SELECT name FROM %s WHERE id = :id" % table
    by_name = "SELECT id, amount FROM %s WHERE name = :name" % table
    a, b = conn.cursor(), conn.cursor()
    for i in range(1, 6):
        a.execute(by_id, (i,))
        b.execute(by_id, (6 - i,))
        assert a.description[0][0] == "name" and b.rowcount == 1
        assert a.fetchall() == [("r%d" % i,)]
        a.execute(by_name, ("r%d" % i,))
        assert [d[0] for d in a.description] == ["id", "amount"]
        assert a.fetchall() == [(i, decimal.Decimal("%d.25" % i))]
        assert b.fetchone() == ("r%d" % (6 - i),)
        assert b.fetchone() is None


def test_unread_rows_are_dropped_by_the_next_execute(conn, table):
    cur = conn.cursor()
    text = "SELECT id FROM %s WHERE id >= :low ORDER BY id" % table
    cur.execute(text, (1,))
    assert cur.fetchone() == (1,)
    assert cur.rownumber == 1
    cur.execute(text, (4,))
    assert cur.rownumber == 0 and cur.rowcount == 2
    assert cur.fetchall() == [(4,), (5,)]
    assert cur.rownumber == 2
    cur.execute(text, (6,))
    assert cur.rowcount == 0 and cur.fetchone() is None
    assert cur.description[0][0] == "id"


def test_failed_executes_and_the_next_one(conn, table):
    # (parameters, None for success or a part of the error's message)
    text = "SELECT id, (SELECT id FROM %s WHERE id >= :low) AS above FROM %s WHERE id = :id" % (table, table)
    many = "Subquery returns more than 1 row"
    steps = [((5, 1), None), ((1, 1), many), ((5, 2), None), ((5,), "parameter"), ((5, 3), None),
             ((1, 4), many), ((1, 4), many), ((5, 5), None)]
    cur = conn.cursor()
    for params, error in steps:
        if error is None:
            cur.execute(text, params)
            assert cur.rowcount == 1
            assert cur.fetchall() == [(params[1], 5)]
            assert [d[0] for d in cur.description] == ["id", "above"]
            continue
        with pytest.raises(mysql.Error) as failed:
            cur.execute(text, params)
        check = conn.cursor()
        with pytest.raises(mysql.Error) as expected:
            check.execute(text, params)
        check.close()
        assert type(failed.value) is type(expected.value)
        assert str(failed.value) == str(expected.value)
        assert error in str(failed.value)
        with pytest.raises(mysql.ProgrammingError):
            cur.fetchone()


def test_type_casts_apply_to_the_next_execute(conn, table):
    cur = conn.cursor()
    text = "SELECT id, amount FROM %s WHERE id = :id" % table
    # (change before the execute, the cursor's own casts since then, row)
    number_as_str = lambda c: c.addtypecast(mysql.NUMBER, str)
    steps = [
        (None, None, (2, decimal.Decimal("2.25"))),
        (lambda: number_as_str(cur), number_as_str, ("2", "2.25")),
        (cur.cleartypecast, None, (2, decimal.Decimal("2.25"))),
        (lambda: conn.addtypecast("amount", str), None, (2, "2.25")),
        # As many rules as before, another one.
        (lambda: (conn.cleartypecast(), conn.addtypecast("amount", float)), None, (2, 2.25)),
        (conn.cleartypecast, None, (2, decimal.Decimal("2.25"))),
    ]
    for change, own, row in steps:
        if change:
            change()
        cur.execute(text, (2,))
        assert cur.fetchone() == row
        want_rows, want_desc, _ = fresh(conn, text, (2,), own)
        assert want_rows == [row]
        assert shape(cur.description) == shape(want_desc)


def session_counters(conn):
    """The connection's own statement counters (its counting statement, kept
    after its first run, included)."""
    cur = conn.cursor()
    cur.execute("SHOW SESSION STATUS WHERE Variable_name IN "
                "('Com_stmt_prepare', 'Com_stmt_execute', 'Com_stmt_close')")
    counts = {name: int(value) for name, value in cur.fetchall()}
    cur.close()
    counts["alive"] = counts["Com_stmt_prepare"] - counts["Com_stmt_close"]
    return counts


def test_one_prepare_for_many_executes_and_kept_by_the_connection(server, table):
    text = "SELECT name FROM %s WHERE id = :id" % table
    probe = connect(server)
    conn = connect(server)
    try:
        session_counters(conn)
        before = session_counters(conn)
        cur = conn.cursor()
        for i in range(100):
            cur.execute(text, (i % 5 + 1,))
            assert cur.fetchone() == ("r%d" % (i % 5 + 1),)
        after = session_counters(conn)
        # Besides the 100 executes: one prepare, and the counting's execute.
        assert after["Com_stmt_prepare"] - before["Com_stmt_prepare"] == 1
        assert after["Com_stmt_execute"] - before["Com_stmt_execute"] == 100 + 1
        assert after["alive"] == before["alive"] + 1
        # Another text adds a statement: the connection keeps the first one
        # for its text's next execute, on this cursor or any other.
        cur.execute("SELECT id FROM %s WHERE name = :n" % table, ("r1",))
        cur.close()
        kept = session_counters(conn)
        assert kept["alive"] == before["alive"] + 2
        other = conn.cursor()
        other.execute(text, (2,))
        assert other.fetchone() == ("r2",)
        other.close()
        assert session_counters(conn)["Com_stmt_prepare"] == kept["Com_stmt_prepare"]
        # They go with the connection (the server ends a session a moment
        # after the client's quit).
        session = conn.id
        cur = probe.cursor()
        conn.close()
        deadline = time.monotonic() + 10
        while cur.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = :id",
                          (session,)).fetchone()[0]:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        probe.close()
        if conn.id is not None:
            conn.close()


def test_kept_statement_in_a_transaction(server, table):
    locker = connect(server, autocommit=False)
    other = connect(server)
    try:
        cur = locker.cursor()
        text = "SELECT name FROM %s WHERE id = :id FOR UPDATE" % table
        probe = other.cursor()

        def row_locked(i):
            try:
                probe.execute("SELECT name FROM %s WHERE id = :id FOR UPDATE NOWAIT" % table, (i,))
                probe.fetchall()
                return False
            except mysql.Error:
                return True

        for i in (1, 2, 3):
            # Each execute after a commit starts the transaction again and
            # takes its lock.
            cur.execute(text, (i,))
            assert cur.fetchone() == ("r%d" % i,)
            assert row_locked(i)
            locker.commit()
            assert not row_locked(i)
        cur.execute(text, (4,))
        locker.rollback()
        assert not row_locked(4)
    finally:
        locker.close()
        other.close()


def test_setinputsizes_and_executemany_with_the_kept_statement(conn, table):
    cur = conn.cursor()
    text = "SELECT :v AS v"
    cur.execute(text, (5,))
    assert cur.fetchone() == (5,)
    cur.setinputsizes([str])
    cur.execute(text, (6,))
    assert cur.fetchone() == fresh_with_sizes(conn, text, (6,), [str])
    cur.setinputsizes()
    cur.execute(text, (7,))
    assert cur.fetchone() == (7,)
    # A query run through executemany takes its last parameter set.
    by_id = "SELECT name FROM %s WHERE id = :id" % table
    cur.execute(by_id, (1,))
    cur.executemany(by_id, [(2,), (3,)])
    assert cur.fetchall() == [("r3",)]
    cur.execute(by_id, (4,))
    assert cur.fetchall() == [("r4",)]


def fresh_with_sizes(conn, text, params, sizes):
    cur = conn.cursor()
    try:
        cur.setinputsizes(sizes)
        cur.execute(text, params)
        return cur.fetchone()
    finally:
        cur.close()


def test_texts_in_turn_keep_their_statements_ready(conn, table):
    """A cursor keeps the last few texts' statements ready: each comes back
    with its own description, follows the casts and table changes made
    meanwhile, and an old one goes when more texts come."""
    cur = conn.cursor()
    by_id = "SELECT id, amount FROM %s WHERE id = :id" % table
    star = "SELECT * FROM %s WHERE id = :id" % table
    count = "SELECT COUNT(*) AS n FROM %s" % table
    for i in (1, 2):
        cur.execute(by_id, (i,))
        assert cur.fetchall() == [(i, decimal.Decimal("%d.25" % i))]
        assert [d[0] for d in cur.description] == ["id", "amount"]
        cur.execute(star, (i,))
        assert len(cur.fetchone()) == 5 and cur.description[4][0] == "note"
        cur.execute(count)
        assert cur.fetchall() == [(5,)] and cur.description[0][0] == "n"
    # A cast made while by_id waits applies when it comes back.
    cur.addtypecast(mysql.NUMBER, str)
    cur.execute(by_id, (3,))
    assert cur.fetchall() == [("3", "3.25")]
    cur.cleartypecast()
    # A column added while star waits shows when it comes back.
    conn.cursor().execute("ALTER TABLE %s ADD COLUMN extra INT NOT NULL DEFAULT 9" % table)
    cur.execute(star, (4,))
    assert cur.fetchone()[5] == 9 and cur.description[5][0] == "extra"
    cur.rowtype = dict
    cur.execute(by_id, (5,))
    assert cur.fetchall() == [{"id": 5, "amount": decimal.Decimal("5.25")}]
    cur.rowtype = tuple
    # More texts than are kept: the oldest goes, and runs again anew.
    for k in range(6):
        cur.execute("SELECT id + %d FROM %s WHERE id = :id" % (k, table), (1,))
        assert cur.fetchall() == [(1 + k,)]
    cur.execute(by_id, (2,))
    assert cur.fetchall() == [(2, decimal.Decimal("2.25"))]
    cur.close()
    # The cursor's statements went back to the connection: a new cursor
    # runs by_id without a prepare.
    other = conn.cursor()
    before = session_counters(conn)["Com_stmt_prepare"]
    other.execute(by_id, (1,))
    assert other.fetchall() == [(1, decimal.Decimal("1.25"))]
    assert session_counters(conn)["Com_stmt_prepare"] == before


def test_queries_without_parameters_run_once_per_execute(conn, table):
    """A new query text without parameters may travel with its prepare: it
    still runs exactly once per execute, its errors are the statement's own,
    and the connection stays in step whatever follows."""
    cur = conn.cursor()
    cur.execute("SET @runs = 0")
    before = session_counters(conn)
    texts = ["SELECT @runs := @runs + %d" % k for k in (1, 10, 100)]
    expected = 0
    for text in texts + texts + [" select @runs := @runs + 1000 FROM DUAL"]:
        c = conn.cursor()
        c.execute(text)
        step = int(text.split("+ ")[1].split()[0])
        expected += step
        assert c.fetchall() == [(expected,)]
        c.close()
    after = session_counters(conn)
    assert after["Com_stmt_execute"] - before["Com_stmt_execute"] == 7 + 1
    cur.execute("SELECT @runs")
    assert cur.fetchone() == (expected,)
    # A query that fails to prepare fails once; the next one runs.
    with pytest.raises(mysql.ProgrammingError, match="no_such_column"):
        cur.execute("SELECT no_such_column FROM %s" % table)
    cur.execute("SELECT COUNT(*) FROM %s" % table, ())
    assert cur.fetchall() == [(5,)]
    # Rows left unread, then another statement on the connection.
    cur.execute("SELECT id FROM %s ORDER BY id" % table)
    assert cur.fetchone() == (1,)
    other = conn.cursor()
    other.execute("SELECT name FROM %s WHERE id = 2" % table)
    assert other.fetchall() == [("r2",)]
    assert cur.fetchall() == [(2,), (3,), (4,), (5,)]
