"""Statements whose columns the server tells only when it runs them (SHOW,
INSERT/DELETE/REPLACE ... RETURNING, CALL of a procedure that selects),
run through execute: the executed result describes the rows, every
further result of a procedure call is read so the connection stays in
step, and a statement's warnings are there for SHOW WARNINGS."""
import pytest

import mysql
from helpers import unique

pytestmark = pytest.mark.embedded_road


def names(cur):
    return [d[0] for d in cur.description]


# (statement text with {t} for the table, column names, rows)
RETURNING_CASES = [
    ("INSERT INTO {t} (v) VALUES ('a'), ('b') RETURNING id, v", ["id", "v"], [(1, "a"), (2, "b")]),
    ("REPLACE INTO {t} (id, v) VALUES (2, 'B') RETURNING v, id * 10 AS x", ["v", "x"], [("B", 20)]),
    ("DELETE FROM {t} WHERE id = 1 RETURNING v", ["v"], [("a",)]),
    ("INSERT INTO {t} (v) VALUES (?) RETURNING CONCAT(v, '!') AS w", ["w"], [("p!",)]),
]


def test_returning_rows_come_back(cur, routines):
    t = routines("TABLE", unique("zq_ret_"), "CREATE TABLE {0} (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))")
    for text, columns, rows in RETURNING_CASES:
        if "?" in text:
            cur.execute(text.format(t=t), ("p",))
        else:
            cur.execute(text.format(t=t))
        assert names(cur) == columns, text
        assert cur.fetchall() == rows, text
        assert cur.rowcount == len(rows), text
    cur.execute("SELECT id, v FROM %s ORDER BY id" % t)
    assert cur.fetchall() == [(2, "B"), (3, "p")]


def test_show_statements_have_rows(cur):
    cur.execute("SHOW ENGINES")
    assert names(cur)[0] == "Engine"
    engines = [row[0] for row in cur.fetchall()]
    assert "InnoDB" in engines
    cur.execute("SHOW VARIABLES LIKE 'max_allowed_packet'")
    rows = cur.fetchall()
    assert len(rows) == 1 and rows[0][0] == "max_allowed_packet" and int(rows[0][1]) > 0


# (statements run first, the warnings SHOW WARNINGS then lists, as the
# mariadb command-line client shows them: a statement that uses no table
# and raises nothing keeps the list)
WARNING_CASES = [
    (["SELECT 1/0"], [("Warning", 1365, "Division by 0")]),
    (["SELECT 1/0", "SELECT 1"], [("Warning", 1365, "Division by 0")]),
    (["SELECT 1/0", "SELECT COUNT(*) FROM information_schema.COLLATIONS WHERE ID = 8"], []),
    (["DO CAST('12x' AS SIGNED)"], [("Warning", 1292, "Truncated incorrect INTEGER value: '12x'")]),
]


def test_warnings_of_the_last_statement(cur):
    for statements, expected in WARNING_CASES:
        for text in statements:
            cur.execute(text)
        cur.execute("SHOW WARNINGS")
        assert names(cur) == ["Level", "Code", "Message"]
        assert cur.fetchall() == expected, statements
        cur.execute("SHOW COUNT(*) WARNINGS")
        assert cur.fetchone() == (len(expected),)


@pytest.mark.embedded_fault("a failure in a later result of a CALL is not raised")
def test_call_results_keep_the_connection_in_step(conn, cur, routines):
    t = routines("TABLE", unique("zq_call_t_"), "CREATE TABLE {0} (n INT)")
    one = routines("PROCEDURE", unique("zq_call1_"), "CREATE PROCEDURE {0}() SELECT 1 AS a, 'x' AS b")
    two = routines("PROCEDURE", unique("zq_call2_"),
                  "CREATE PROCEDURE {0}(IN n INT) BEGIN INSERT INTO %s VALUES (n); "
                  "SELECT n AS first UNION SELECT n + 1; SELECT 'second' AS s; END" % t)
    none = routines("PROCEDURE", unique("zq_call0_"), "CREATE PROCEDURE {0}(IN n INT) INSERT INTO %s VALUES (n)" % t)
    late = routines("PROCEDURE", unique("zq_callerr_"),
                   "CREATE PROCEDURE {0}() BEGIN SELECT 1 AS a; "
                   "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'late failure'; END")
    # (statement, parameters, column names or None, rows)
    cases = [
        ("CALL %s()" % one, None, ["a", "b"], [(1, "x")]),
        ("CALL %s()" % one, None, ["a", "b"], [(1, "x")]),  # the kept statement again
        ("CALL %s(:n)" % two, {"n": 5}, ["first"], [(5,), (6,)]),
        ("CALL %s(:n)" % two, {"n": 7}, ["first"], [(7,), (8,)]),
        ("CALL %s(:n)" % none, {"n": 9}, None, None),
    ]
    for text, params, columns, rows in cases:
        if params:
            cur.execute(text, params)
        else:
            cur.execute(text)
        if columns is None:
            assert cur.description is None, text
            with pytest.raises(mysql.ProgrammingError, match="^the cursor does not return rows$"):
                cur.fetchall()
        else:
            assert names(cur) == columns, text
            assert cur.fetchall() == rows, text
        # The next statement, on this cursor and on another, finds the
        # connection ready.
        cur.execute("SELECT 2")
        assert cur.fetchall() == [(2,)]
        assert conn.cursor().execute("SELECT 3").fetchall() == [(3,)]
    # A failure in a later result of the call is the statement's failure.
    with pytest.raises(mysql.DatabaseError, match="late failure"):
        cur.execute("CALL %s()" % late)
    cur.execute("SELECT 4")
    assert cur.fetchall() == [(4,)]
    # Every call ran once: rows 5, 7, 9, and executemany's three.
    cur.executemany("CALL %s(:n)" % two, [{"n": 10}, {"n": 11}, {"n": 12}])
    cur.execute("SELECT n FROM %s ORDER BY n" % t)
    assert cur.fetchall() == [(5,), (7,), (9,), (10,), (11,), (12,)]


def test_call_left_unread_then_other_statements(conn, routines):
    p = routines("PROCEDURE", unique("zq_unread_"),
                "CREATE PROCEDURE {0}() BEGIN SELECT seq FROM seq_1_to_1000; SELECT 2; END")
    cur = conn.cursor()
    cur.execute("CALL %s()" % p)
    assert cur.fetchone() == (1,)
    # Not fetched to the end, the next statement still runs.
    cur.execute("SELECT 5")
    assert cur.fetchall() == [(5,)]
    cur.execute("CALL %s()" % p)
    cur.close()
    other = conn.cursor()
    other.execute("SELECT 6")
    assert other.fetchall() == [(6,)]
