"""Stored routines through cursor.callproc against the test server: IN,
INOUT and OUT parameters, a function's result, the procedure's own result
set, names that need quoting, a missing routine; and the cursor faults
found with it (decimal text width, null_ok, display_size in characters,
a named parameter used twice)."""
import datetime
import decimal

import pytest

import mysql
from helpers import MYSQLCLIENT, USERS, connect, kill_later, unique

pytestmark = pytest.mark.embedded_road


def test_in_inout_and_out_parameters(cur, routines):
    p = routines("PROCEDURE", unique("zq_p_"),
                 "CREATE PROCEDURE {0}(IN a INT, INOUT b VARCHAR(20), OUT c DATETIME) "
                 "BEGIN SET b = CONCAT(b, '-', a); SET c = '2021-02-03 04:05:06'; END")
    result = cur.callproc(p, (7, "x'y", None))
    # Inputs stay as given, INOUT and OUT take the values the call left.
    assert result == (7, "x'y-7", datetime.datetime(2021, 2, 3, 4, 5, 6))
    # The output values are also the row of the call's result.
    assert [d[0] for d in cur.description] == ["@b", "@c"]
    assert cur.fetchall() == [("x'y-7", datetime.datetime(2021, 2, 3, 4, 5, 6))]
    # A later statement on the same cursor is a plain statement again.
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]
    assert cur.callproc(p, [1, None, None]) == (1, None, datetime.datetime(2021, 2, 3, 4, 5, 6))


def test_function_result_comes_first(cur, routines):
    f = routines("FUNCTION", unique("zq_f_"),
                 "CREATE FUNCTION {0}(x INT, y INT) RETURNS DECIMAL(10,2) RETURN x * 1.5 + y")
    assert cur.callproc(f, (None, 3, 1)) == (5.5, 3, 1)


def test_procedure_result_set_is_fetched(cur, routines):
    p = unique("zq_rows_")
    routines("PROCEDURE", p, "CREATE PROCEDURE {0}(IN n INT) "
                             "BEGIN SELECT n AS a, n * 2 AS b UNION SELECT n + 1, n * 3; "
                             "SELECT 'second' AS s; END")
    assert cur.callproc(p, (10,)) == (10,)
    assert [d[0] for d in cur.description] == ["a", "b"]
    assert cur.fetchall() == [(10, 20), (11, 30)]
    assert cur.rowcount == 2
    # The connection is usable after the remaining results.
    cur.execute("SELECT 2")
    assert cur.fetchone() == (2,)


def test_procedure_without_parameters_or_rows(cur, routines):
    table = unique("zq_cp_t_")
    cur.execute("CREATE TABLE %s (n INT)" % table)
    try:
        p = unique("zq_np_")
        routines("PROCEDURE", p, "CREATE PROCEDURE {0}() INSERT INTO %s VALUES (1), (2)" % table)
        assert cur.callproc(p) is None
        assert cur.callproc(p, None) is None  # None: no parameters
        # An empty sequence given: its copy (PEP 249), as for any procedure.
        assert cur.callproc(p, []) == ()
        assert cur.callproc(p, ()) == ()
        assert cur.description is None
        with pytest.raises(mysql.ProgrammingError, match="^the cursor does not return rows$"):
            cur.fetchone()
        cur.execute("SELECT COUNT(*) FROM %s" % table)
        assert cur.fetchone() == (8,)
    finally:
        cur.execute("DROP TABLE %s" % table)


@pytest.mark.parametrize("written", ["zq proc'x", "`zq proc'x`", "{db}.zq proc'x", "`{db}`.`zq proc'x`"])
def test_names_that_need_quoting(cur, server, written):
    cur.execute("DROP PROCEDURE IF EXISTS `zq proc'x`")
    cur.execute("CREATE PROCEDURE `zq proc'x`(OUT n INT UNSIGNED) SET n = 42")
    try:
        assert cur.callproc(written.format(db=server.database), (None,)) == (42,)
    finally:
        cur.execute("DROP PROCEDURE `zq proc'x`")


@pytest.mark.parametrize("name", [
    "zq_missing_routine",
    # Quotes of other kinds and backslashes stay inside one identifier.
    "'a\\'' ; DROP TABLE zq_cp_victim; -- '",
    "\"x\"; DROP TABLE zq_cp_victim; -- \"",
    "`a`; DROP TABLE zq_cp_victim; -- `",
    "a`; DROP TABLE zq_cp_victim; -- ",
])
def test_missing_routine_is_a_server_error(cur, conn, name):
    cur.execute("CREATE TABLE IF NOT EXISTS zq_cp_victim (n INT)")
    try:
        other = conn.cursor()
        with pytest.raises(mysql.OperationalError) as info:
            other.callproc(name, ())
        assert info.value.error_code == "1305"
        # The failed look-up leaves the session usable, for this cursor and
        # for others; the table the name tried to drop is still there.
        other.execute("SELECT 1")
        assert other.fetchone() == (1,)
        cur.execute("SELECT COUNT(*) FROM zq_cp_victim")
        assert cur.fetchone() == (0,)
    finally:
        cur.execute("DROP TABLE IF EXISTS zq_cp_victim")


def test_callproc_arguments(cur):
    with pytest.raises(mysql.ProgrammingError, match="^no procedure specified$"):
        cur.callproc()
    for bad in (b"p", 1, "  \t"):
        with pytest.raises(mysql.ProgrammingError, match="^invalid procedure specified$"):
            cur.callproc(bad)


def test_decimal_cast_to_text_keeps_every_digit(server):
    c = connect(server)
    try:
        cur = c.cursor()
        cur.execute("CREATE TEMPORARY TABLE zq_dec (d DECIMAL(30,10), u DECIMAL(10,2) UNSIGNED)")
        cur.execute("INSERT INTO zq_dec VALUES (-12345678901234567890.0123456789, 12345678.91), "
                    "(12345678901234567890.0123456789, 0)")
        c.addtypecast(mysql.NUMBER, str)
        cur = c.cursor()
        cur.execute("SELECT d, u FROM zq_dec ORDER BY d")
        assert cur.fetchall() == [("-12345678901234567890.0123456789", "12345678.91"),
                                  ("12345678901234567890.0123456789", "0.00")]
    finally:
        c.close()


def test_description_null_ok_and_display_size(cur):
    cur.execute("CREATE TEMPORARY TABLE zq_desc (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                "k INT NOT NULL, v VARCHAR(20), c CHAR(5) NOT NULL, b VARBINARY(7), n INT)")
    cur.execute("SELECT id, k, v, c, b, n, 'abc' AS e FROM zq_desc")
    got = {d[0]: (d[2], d[6]) for d in cur.description}
    assert got == {"id": (None, False), "k": (None, False), "v": (20, True), "c": (5, False),
                   "b": (None, True), "n": (None, True), "e": (3, False)}


def test_named_parameter_used_twice_takes_one_value(cur):
    cur.execute("SELECT :a + :a AS s, :b AS t, :A * 10 AS u", {"a": 2, "b": 3})
    assert cur.fetchall() == [(4, 3, 20)]
    cur.execute("SELECT :a + :a AS s, :b AS t", (5, 6))
    assert cur.fetchall() == [(10, 6)]
    # Positional markers stay one parameter each.
    cur.execute("SELECT ? + ? AS s", (1, 2))
    assert cur.fetchall() == [(3,)]
    with pytest.raises(mysql.OperationalError, match="^incorrect number of parameter values$"):
        cur.execute("SELECT :a + :a", (1, 2))


def test_named_parameter_used_twice_in_a_batch(cur):
    cur.execute("CREATE TEMPORARY TABLE zq_twice (x INT, y INT)")
    cur.executemany("INSERT INTO zq_twice VALUES (:v, :v * 2)", [(1,), (2,), (3,)])
    assert cur.rowcount == 3
    cur.execute("UPDATE zq_twice SET y = :d WHERE x = :d OR y = :d", {"d": 2})
    cur.execute("SELECT x, y FROM zq_twice ORDER BY x")
    assert cur.fetchall() == [(1, 2), (2, 2), (3, 6)]


# Output parameters of every kind, read back whether or not the procedure
# also selects rows: (parameter list, body that sets them, inputs, outputs)
OUT_CASES = [
    ("OUT b BIGINT UNSIGNED", "SET b = 18446744073709551615", (None,), (18446744073709551615,)),
    ("INOUT b BIGINT UNSIGNED, IN x TINYINT UNSIGNED", "SET b = b + x",
     (18446744073709551610, 5), (18446744073709551615, 5)),
    ("OUT t TINYINT UNSIGNED, OUT s SMALLINT UNSIGNED, OUT m MEDIUMINT UNSIGNED, OUT i INT UNSIGNED",
     "BEGIN SET t = 255; SET s = 65535; SET m = 16777215; SET i = 4294967295; END",
     (None, None, None, None), (255, 65535, 16777215, 4294967295)),
    ("OUT c BLOB", "SET c = 'bl\\0ob'", (None,), (b"bl\0ob",)),
    ("OUT c TEXT", "SET c = 'text é'", (None,), ("text é",)),
    ("IN a INT, OUT c BLOB", "SET c = NULL", (1, None), (1, None)),
]


@pytest.mark.parametrize("selects", [False, True])
def test_output_parameters_with_and_without_rows(cur, routines, selects):
    for params, body, given, expected in OUT_CASES:
        if selects:
            body = "BEGIN %s; SELECT 'row' AS r UNION ALL SELECT 'row2'; END" % body.rstrip("; ")
        p = routines("PROCEDURE", unique("zq_out_"), "CREATE PROCEDURE {0}(%s) %s" % (params, body))
        result = cur.callproc(p, given)
        got = tuple(bytes(v) if isinstance(v, mysql.binary) else v for v in result)
        assert got == expected, params
        if selects:
            # The procedure's own rows stay the cursor's result.
            assert [d[0] for d in cur.description] == ["r"]
            assert cur.fetchall() == [("row",), ("row2",)]
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]


@pytest.mark.parametrize("precision", [6, 3, 0])
def test_datetime_and_time_fractions_go_in_and_come_out(cur, routines, precision):
    # The server's own reading of what arrived (DATE_FORMAT with %f) is the
    # reference, and the OUT values come back at the declared precision.
    name = routines("PROCEDURE", unique("zq_frac_"),
                    "CREATE PROCEDURE {0}(INOUT a DATETIME(%d), INOUT b TIME(%d), IN c DATETIME(%d), "
                    "OUT d DATETIME(%d), OUT e TIME(%d), OUT f VARCHAR(40)) "
                    "BEGIN SET a = a + INTERVAL 1 SECOND; SET d = c; SET e = TIME(c); "
                    "SET f = DATE_FORMAT(c, '%%Y-%%m-%%d %%H:%%i:%%s.%%f'); END" % ((precision,) * 5))
    a = datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)
    b = datetime.time(1, 2, 3, 654321)
    c = datetime.datetime(2024, 5, 6, 7, 8, 9, 987654)
    out = cur.callproc(name, (a, b, c, None, None, None))

    def server(kind, value):
        # What a column of that precision keeps, as the server converts it.
        cur.execute("SELECT CAST('%s' AS %s(%d))" % (value.isoformat(" ") if kind == "DATETIME" else value.isoformat(),
                                                   kind, precision))
        return cur.fetchone()[0]

    assert out[0] == server("DATETIME", a) + datetime.timedelta(seconds=1)
    assert out[1] == server("TIME", b)
    assert out[3] == server("DATETIME", c)
    assert out[4] == server("DATETIME", c).time()
    assert out[5] == server("DATETIME", c).strftime("%Y-%m-%d %H:%M:%S.%f")


@pytest.mark.parametrize("text", ["838:59:59", "24:00:00", "-12:00:00.5", "-00:00:01", "-838:59:59",
                                  "23:59:59.999999", "00:00:00"])
def test_time_out_values_outside_a_day_are_durations(cur, routines, text):
    # An OUT or INOUT TIME outside a time of day is the duration it is, as
    # the same value read by a SELECT (it failed "Invalid SQL date/time
    # values"); within a day it is a datetime.time, as a column's is.
    name = routines("PROCEDURE", unique("zq_dur_"),
                    "CREATE PROCEDURE {0}(IN s VARCHAR(20), OUT x TIME(6), INOUT y TIME(6)) "
                    "BEGIN SET x = s; SET y = s; END")
    cur.execute("SELECT CAST(:t AS TIME(6))", {"t": text})
    expected = cur.fetchone()[0]
    assert cur.callproc(name, (text, None, datetime.time(1, 2, 3))) == (text, expected, expected)
    assert cur.callproc(name, (text, None, None)) == (text, expected, expected)


def test_a_decimal_out_value_under_a_decimal_cast_is_exact(cur, routines):
    # With the cast the value comes exact (it came back None).
    text = "12345678901234567890123456789012345.123456789012345678901234567891"
    name = routines("PROCEDURE", unique("zq_decout_"), "CREATE PROCEDURE {0}(OUT x DECIMAL(65,30)) SET x = '%s'" % text)
    assert cur.callproc(name, (None,)) == (float(text),)
    cur.addtypecast(214, decimal.Decimal)
    assert cur.callproc(name, (None,)) == (decimal.Decimal(text),)


@pytest.fixture
def execute_only_user(server, cur):
    """A user that may EXECUTE routines the test account owns and do nothing
    else (the server then shows it no routine body): grant(kind, name)
    grants one; (user, password)."""
    user, password = unique("zqx_"), "Pw-" + unique("")
    cur.execute("CREATE USER '%s'@'%%' IDENTIFIED BY '%s'" % (user, password))

    def grant(kind, name):
        cur.execute("GRANT EXECUTE ON %s `%s`.`%s` TO '%s'@'%%'" % (kind, server.database, name, user))

    yield user, password, grant
    cur.execute("DROP USER '%s'@'%%'" % user)


@pytest.mark.server_road(USERS)
def test_a_user_who_may_only_execute_the_routine_calls_it(server, routines, execute_only_user):
    # SHOW CREATE gives such a user a NULL body; the parameters come from
    # information_schema.PARAMETERS, which lists them for it. mysqlclient
    # runs the same calls beside.
    MySQLdb = pytest.importorskip("MySQLdb")
    user, password, grant = execute_only_user
    p = routines("PROCEDURE", unique("zq_xp_"),
                 "CREATE PROCEDURE {0}(IN a INT, INOUT `b c` VARCHAR(10), OUT d DECIMAL(10,2), IN e TINYINT(1)) "
                 "BEGIN SET `b c` = CONCAT(`b c`, a); SET d = a / 3; SELECT a AS a_val, e AS e_val; END")
    f = routines("FUNCTION", unique("zq_xf_"),
                 "CREATE FUNCTION {0}(x INT UNSIGNED, y ENUM('p', 'q')) RETURNS VARCHAR(20) DETERMINISTIC "
                 "RETURN CONCAT(y, x)")
    grant("PROCEDURE", p)
    grant("FUNCTION", f)
    ours = connect(server, user=user, password=password)
    ref = MySQLdb.connect(host=server.host, port=server.port, user=user, passwd=password, db=server.database)
    try:
        cur = ours.cursor()
        cur.execute("SHOW CREATE PROCEDURE " + p)
        assert cur.fetchone()[2] is None  # the body is not shown to this user
        assert cur.callproc(p, (5, "x", None, 1)) == (5, "x5", 1.67, True)
        rcur = ref.cursor()
        rcur.callproc(p, (5, "x", None, 1))
        assert cur.fetchall() == [tuple(r) for r in rcur.fetchall()] == [(5, 1)]
        while rcur.nextset():
            pass
        rcur.execute("SELECT @_%s_1, @_%s_2" % (p, p))
        assert rcur.fetchone() == ("x5", decimal.Decimal("1.67"))
        assert cur.callproc(f, (None, 7, "q")) == ("q7", 7, "q")
        rcur.execute("SELECT %s(7, 'q')" % f)
        assert rcur.fetchone() == ("q7",)
    finally:
        ours.close()
        ref.close()


@pytest.mark.parametrize("selects", [True, False])
def test_executemany_of_a_call_counts_rows_as_mysqlclient_does(server, cur, routines, selects):
    # mysqlclient runs each set and adds up each run's count: the rows of
    # the call's first result where it gives one, else the rows the call's
    # last statement changed. The rows fetched are the last set's. (On the
    # embedded road, which mysqlclient cannot reach, the count it gives on
    # the server road.)
    table = unique("zq_emc_")
    cur.execute("CREATE TABLE %s (id INT, v INT)" % table)
    ref = None
    if not server.embedded:
        MySQLdb = pytest.importorskip("MySQLdb")
        ref = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                              db=server.database, autocommit=True)
    try:
        cur.execute("INSERT INTO %s VALUES (1, 0), (2, 0), (3, 0)" % table)
        p = routines("PROCEDURE", unique("zq_emp_"),
                     "CREATE PROCEDURE {0}(IN a INT) BEGIN UPDATE %s SET v = v + 1 WHERE id <= a; %s END"
                     % (table, "SELECT id, v FROM %s WHERE id <= a + 1;" % table if selects else ""))
        sets = [(1,), (2,), (1,)]
        expected = 2 + 3 + 2 if selects else 1 + 2 + 1
        if ref is not None:
            rcur = ref.cursor()
            rcur.executemany("CALL %s(%%s)" % p, sets)
            assert rcur.rowcount == expected
            # Its run changed the rows as ours is about to: the reference
            # table starts again.
            cur.execute("UPDATE %s SET v = 0" % table)
        cur.executemany("CALL %s(?)" % p, sets)
        assert cur.rowcount == expected
        if selects:
            assert cur.fetchall() == [(1, 3), (2, 1)]
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    finally:
        if ref is not None:
            ref.close()
        cur.execute("DROP TABLE %s" % table)


def run_rounds(conn, procedure, table, row, who, drop, marker):
    """Four rounds of a call whose later result sets are left unread, then
    a cursor dropped (closed, or its last reference deleted) and statements
    run after it; every value read, in order. who "call": the calling
    cursor goes, and rebinding the other name drops the previous round's
    cursor, which ran a prepared statement. who "other": only a cursor that
    ran a prepared statement goes, and the calling cursor runs its next
    statement itself. The count of the table's rows of value row comes
    last, read before a commit. marker is the parameter marker of the
    module."""
    seen = []
    held = {}

    def let_go(name):
        if drop == "close":
            held[name].close()
        del held[name]  # the last reference: the cursor is deallocated here

    held["other"] = conn.cursor()
    held["other"].execute("SELECT 'other', " + marker, (-1,))
    seen.append([tuple(r) for r in held["other"].fetchall()])
    for n in range(4):
        held["call"] = conn.cursor()
        held["call"].callproc(procedure, ())
        seen.append([tuple(r) for r in held["call"].fetchall()])
        if who == "call":
            fresh = conn.cursor()  # as `k2 = c.cursor()`: drops the last round's
            held.pop("other", None)
            let_go("call")
        else:
            let_go("other")
            fresh = held.pop("call")
        fresh.execute("SELECT 'fresh', " + marker, (n,))
        seen.append([tuple(r) for r in fresh.fetchall()])
        held["other"] = fresh
    held.clear()
    check = conn.cursor()
    check.execute("SELECT COUNT(*) FROM %s WHERE n = %d" % (table, row))
    seen.append([tuple(r) for r in check.fetchall()])
    check.close()
    conn.commit()
    return seen


@pytest.mark.parametrize("autocommit", [True, False], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("sets", [2, 3])
@pytest.mark.parametrize("drop", ["close", "del"])
@pytest.mark.parametrize("who", ["call", "other"])
def test_a_cursor_let_go_while_a_call_has_sets_unread_keeps_the_session(server, routines, who, drop, sets,
                                                                        autocommit):
    # The statement of a cursor that goes reads nothing of another
    # statement's answer and sends nothing while that answer is unread; the
    # calling cursor reads the rest of its own when it goes or runs its next
    # statement. Every round runs in the same session, and a transaction
    # open across them keeps its row. mysqlclient runs the same program.
    # (On the embedded road, which mysqlclient cannot reach, ours alone
    # gives what it gives on the server road.)
    p = routines("PROCEDURE", unique("zq_sets_"), "CREATE PROCEDURE {0}() BEGIN %s END"
                 % " ".join("SELECT 'set%d';" % i for i in range(sets)))
    table = unique("zq_kept_")
    setup = connect(server)
    setup.cursor().execute("CREATE TABLE %s (n INT) ENGINE=InnoDB" % table)
    ours = connect(server, autocommit=autocommit)
    runs = [(1, ours, "?")]
    if not server.embedded:
        MySQLdb = pytest.importorskip("MySQLdb")
        runs.append((2, MySQLdb.connect(host=server.host, port=server.port, user=server.user,
                                        passwd=server.password, db=server.database, autocommit=autocommit), "%s"))
    expected = [[("other", -1)]]
    for n in range(4):
        expected += [[("set0",)], [("fresh", n)]]
    try:
        results = []
        for row, conn, marker in runs:
            cur = conn.cursor()
            cur.execute("SELECT CONNECTION_ID()")
            session = cur.fetchone()[0]
            cur.execute("INSERT INTO %s VALUES (%d)" % (table, row))
            cur.close()
            results.append(run_rounds(conn, p, table, row, who, drop, marker))
            cur = conn.cursor()
            cur.execute("SELECT CONNECTION_ID()")
            assert cur.fetchone()[0] == session
            cur.close()
        assert results == [expected + [[(1,)]]] * len(runs)
        # Every row was committed: nothing the rounds did lost one.
        cur = setup.cursor()
        cur.execute("SELECT COUNT(*) FROM " + table)
        assert cur.fetchone() == (len(runs),)
    finally:
        for _, conn, _ in runs:
            conn.close()
        setup.cursor().execute("DROP TABLE " + table)
        setup.close()


@pytest.mark.parametrize("results", ["utf16", "utf16le", "utf32", "ucs2"])
def test_a_wide_result_set_reads_the_routine_definition(server, results):
    # The session sends its answers in a wide set: the routine's definition
    # is read in the set its column names, not taken for UTF-8 ("Parser:
    # The unknown symbol $00"), so the call goes with each value as its
    # parameter takes it. (Rows in a wide set are read by neither this
    # module nor mysqlclient: the routine gives none.)
    c = connect(server)
    name = unique("zq_wide_")
    table = unique("zq_wide_t_")
    try:
        cur = c.cursor()
        cur.execute("CREATE TABLE %s (a INT, b VARCHAR(10))" % table)
        cur.execute("CREATE PROCEDURE %s(IN `\xe4` INT, IN b VARCHAR(10)) "
                    "INSERT INTO %s VALUES (`\xe4` * 2, CONCAT(b, '!'))" % (name, table))
        cur.execute("SET character_set_results = %s" % results)
        assert cur.callproc(name, (21, "x\xe9")) == (21, "x\xe9")
    finally:
        c.close()
        own = connect(server)
        try:
            cur = own.cursor()
            rows = cur.execute("SELECT a, b FROM %s" % table).fetchall()
            cur.execute("DROP PROCEDURE IF EXISTS %s" % name)
            cur.execute("DROP TABLE %s" % table)
        finally:
            own.close()
    assert rows == [(42, "x\xe9!")]


@pytest.fixture
def side_table(server):
    """A table (id INT, InnoDB) and a connection of its own beside the
    test's: (that connection, the table's name); dropped after the test."""
    table = unique("zq_side_")
    setup = connect(server)
    setup.cursor().execute("CREATE TABLE %s (id INT) ENGINE=InnoDB" % table)
    yield setup, table
    setup.cursor().execute("DROP TABLE " + table)
    setup.close()


def reference(server, autocommit=True):
    """A mysqlclient connection to the test server."""
    MySQLdb = pytest.importorskip("MySQLdb")
    return MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                           db=server.database, autocommit=autocommit)


def _outcome(step):
    """("ok", value) for a step that returned, (error_code, class name,
    text) for one that raised."""
    try:
        return ("ok", step())
    except Exception as e:  # noqa: BLE001 - every outcome is compared
        code, text = getattr(e, "error_code", None), str(e)
        if code is None and len(getattr(e, "args", ())) == 2:
            code, text = str(e.args[0]), e.args[1]  # mysqlclient: (code, text)
        return (code, type(e).__name__, text)


def _run_failing_call(conn, how, after, procedure, marker):
    """A call whose procedure fails after its first result, then `after`,
    then a statement, then a commit: each step's outcome, in order."""
    cur = conn.cursor()
    # (What callproc returns is another test's.)
    steps = [_outcome(lambda: [cur.callproc(procedure, ()) if how == "callproc"
                               else cur.execute("CALL %s()" % procedure), None][1])]
    if steps[0][0] == "ok":
        steps.append(_outcome(lambda: [tuple(r) for r in cur.fetchall()]))
    if after == "next statement":
        steps.append(_outcome(lambda: cur.execute("SELECT " + marker, (1,)) and None))
    elif after == "close":
        steps.append(_outcome(cur.close))
    elif after == "commit":
        steps.append(_outcome(conn.commit))
    else:
        del cur  # its last reference: the cursor goes here
        steps.append(("ok", None))
    follow = cur if after in ("next statement", "commit") else conn.cursor()

    def statement():
        follow.execute("SELECT " + marker, (2,))
        return [tuple(r) for r in follow.fetchall()]

    steps.append(_outcome(statement))
    steps.append(_outcome(conn.commit))
    return steps


SUBQUERY = "Subquery returns more than 1 row"


@pytest.mark.server_road(MYSQLCLIENT)
@pytest.mark.parametrize("autocommit", [True, False], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("after", ["next statement", "close", "commit", "drop"])
@pytest.mark.parametrize("how", ["callproc", "execute"])
def test_a_procedure_that_fails_after_its_first_result_raises_before_anything_else_runs(server, routines, side_table,
                                                                                       how, after, autocommit):
    # The procedure writes a row, selects one, then stops on the server's
    # error (1242) in its second SELECT. The failure reaches the program
    # before any later statement of the session runs: at the call
    # (execute), at the cursor's next statement, close or the connection's
    # commit (which reads the rest of the call's answer first), or (the
    # cursor dropped) at the connection's next statement, saying it is the
    # earlier call's. It was never raised, and the half-run procedure was
    # committed (or the commit refused, 2014, and the link closed). With
    # autocommit off the call's transaction is rolled back as for any
    # failed statement; mysqlclient (beside) raises the same error but
    # commits the row.
    setup, table = side_table
    setup.cursor().execute("INSERT INTO %s VALUES (1), (2)" % table)
    p = routines("PROCEDURE", unique("zq_fail_"),
                 "CREATE PROCEDURE {0}() BEGIN INSERT INTO %s VALUES (9); SELECT 'first'; "
                 "SELECT (SELECT id FROM %s WHERE id < 3) AS x; INSERT INTO %s VALUES (10); END"
                 % (table, table, table))

    def written():
        cur = setup.cursor()
        cur.execute("SELECT COUNT(*) FROM %s WHERE id >= 9" % table)
        count = cur.fetchone()[0]
        cur.execute("DELETE FROM %s WHERE id >= 9" % table)
        return count

    ref = reference(server, autocommit)
    try:
        theirs = _run_failing_call(ref, how, after, p, "%s")
    finally:
        ref.close()
    theirs_written = written()
    conn = connect(server, autocommit=autocommit)
    try:
        ours = _run_failing_call(conn, how, after, p, "?")
    finally:
        conn.close()
    ours_written = written()

    # The oracle: the server's error, raised at some step; the row written
    # before it committed whatever the mode.
    assert [s for s in theirs if s[0] == "1242"], theirs
    assert theirs_written == 1
    first = [("ok", None), ("ok", [("first",)])]
    again = ("ok", [(2,)])
    late = ("1242", "MyOperationalError", "the earlier callproc of `%s` failed after its first result set%s: #21000%s"
            % (p, "" if autocommit else " (its transaction was rolled back)", SUBQUERY))
    if how == "execute":
        expected = [("1242", "MyOperationalError", "#21000" + SUBQUERY), ("ok", None), again, ("ok", None)]
    elif after == "next statement":
        expected = first + [late, again, ("ok", None)]
    elif after == "close":
        expected = first + [("1242", "ProgrammingError", late[2]), again, ("ok", None)]
    elif after == "drop":
        expected = first + [("ok", None), late, ("ok", None)]
    elif autocommit:
        # Nothing to commit; the cursor's next statement reads the rest.
        expected = first + [("ok", None), late, ("ok", None)]
    else:
        # The commit reads the rest of the call's answer first.
        expected = first + [late, again, ("ok", None)]
    assert ours == expected
    # The call's own statements commit as they run under autocommit; with a
    # transaction nothing of the failed call stays.
    assert ours_written == (1 if autocommit else 0)


def test_a_call_with_output_parameters_raises_the_failure_that_stopped_it(cur, routines):
    # The call reads its whole answer for the output values: the failure of
    # the procedure's second SELECT is the call's own error (it returned
    # (None,) as if the procedure had run, the output never set).
    table = unique("zq_fail_o_")
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY) ENGINE=InnoDB" % table)
    try:
        cur.execute("INSERT INTO %s VALUES (1), (2)" % table)
        p = routines("PROCEDURE", unique("zq_fail_out_"),
                     "CREATE PROCEDURE {0}(OUT o INT) BEGIN SELECT 'first'; "
                     "SELECT (SELECT id FROM %s WHERE id < 3) AS x; SET o = 5; END" % table)
        with pytest.raises(mysql.OperationalError) as caught:
            cur.callproc(p, (None,))
        assert caught.value.error_code == "1242"
        assert str(caught.value).endswith(SUBQUERY)
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    finally:
        cur.execute("DROP TABLE " + table)


@pytest.mark.server_road(MYSQLCLIENT)
def test_a_call_stopped_by_kill_query_raises_its_interruption(server, routines, side_table):
    # KILL QUERY from another connection stops the procedure in its second
    # SELECT: the interruption (1317) reaches the program at the cursor's
    # next statement, as the call's, and the procedure's last statement
    # never ran; it was dropped and the next statement ran. mysqlclient
    # (beside) raises the same error at its next statement.
    setup, table = side_table
    p = routines("PROCEDURE", unique("zq_kill_"),
                 "CREATE PROCEDURE {0}() BEGIN INSERT INTO %s VALUES (9); SELECT 'first'; "
                 "SELECT SLEEP(20) AS s; INSERT INTO %s VALUES (10); END" % (table, table))

    def run(conn, marker):
        cur = conn.cursor()
        cur.execute("SELECT CONNECTION_ID()")
        session = cur.fetchone()[0]

        # While the procedure sleeps (this module's call waits for the
        # procedure's next result; mysqlclient's has returned).
        killer = kill_later(setup, session, 0.5, query=True)
        try:
            cur.callproc(p, ())
            assert [tuple(r) for r in cur.fetchall()] == [("first",)]
        finally:
            killer.join()
        outcome = _outcome(lambda: cur.execute("SELECT " + marker, (1,)))
        assert [tuple(r) for r in (cur.execute("SELECT " + marker, (2,)) and cur.fetchall())] == [(2,)]
        return outcome

    ref = reference(server)
    try:
        theirs = run(ref, "%s")
    finally:
        ref.close()
    ours_conn = connect(server)
    try:
        ours = run(ours_conn, "?")
    finally:
        ours_conn.close()
    cur = setup.cursor()
    cur.execute("SELECT id FROM " + table)
    rows = cur.fetchall()
    assert theirs[0] == "1317", theirs
    assert ours == ("1317", "MyOperationalError", "the earlier callproc of `%s` failed after its first result set: "
                    "#70100%s" % (p, theirs[2]))
    assert rows == [(9,), (9,)]


@pytest.mark.server_road("an embedded session takes a statement's results over as it runs: nothing is left unread")
def test_a_call_refused_while_another_cursors_call_is_answered_says_the_link_is_closed(server, routines):
    # The refusal leaves the other call's answer unread, so the link goes:
    # the error says so (it said "read or close it first", too late), and
    # every later call finds the connection closed.
    two = routines("PROCEDURE", unique("zq_two_"), "CREATE PROCEDURE {0}() BEGIN SELECT 1; SELECT 2; END")
    one = routines("PROCEDURE", unique("zq_one_"), "CREATE PROCEDURE {0}() DO 1")
    conn = connect(server)
    first = conn.cursor()
    first.callproc(two)
    assert first.fetchall() == [(1,)]
    second = conn.cursor()
    with pytest.raises(mysql.OperationalError) as caught:
        second.callproc(one)
    assert caught.value.error_code == "2014"
    assert str(caught.value).endswith(": the connection is closed"), str(caught.value)
    with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
        second.callproc(one)
    first.close()
    conn.close()


@pytest.mark.server_road("the embedded server reports no change of character_set_results")
@pytest.mark.parametrize("results", ["utf16", "utf16le", "utf32", "ucs2"])
def test_output_values_under_a_wide_result_set(server, routines, results):
    # The session sends its answers in a wide set: the output values (text,
    # numbers and dates, which the server writes as text of that set too,
    # and the columns' names) read as under utf8mb4, the server's own
    # answer for the same call. They read as None (the names not found) or
    # failed ("\"" is an invalid integer).
    p = routines("PROCEDURE", unique("zq_wide_out_"),
                 "CREATE PROCEDURE {0}(IN a INT, OUT s VARCHAR(10), OUT n BIGINT, OUT d DECIMAL(10,2), "
                 "OUT t DATETIME, OUT b BLOB, INOUT x VARCHAR(10)) "
                 "BEGIN SET s = CONCAT('v\u00e9', a); SET n = -a * 1000000; SET d = a / 4; "
                 "SET t = '2020-01-02 03:04:05' + INTERVAL a DAY; SET b = 'b\\0y'; SET x = CONCAT(x, a); END")
    c = connect(server)
    try:
        cur = c.cursor()
        expected = cur.callproc(p, (5, None, None, None, None, None, "x\u00e9"))
        assert expected[1:4] == ("v\u00e95", -5000000, 1.25)
        cur.execute("SET character_set_results = " + results)
        got = cur.callproc(p, (5, None, None, None, None, None, "x\u00e9"))
        assert got[:5] == expected[:5] and got[6] == expected[6]
        assert bytes(got[5]) == bytes(expected[5]) == b"b\0y"
    finally:
        c.close()


@pytest.mark.server_road(MYSQLCLIENT)
def test_a_commit_reads_the_rest_of_a_calls_answer_first(server, routines, side_table):
    # With autocommit off, a commit right after a callproc whose later
    # results are unread reads them first and commits the call's row; the
    # cursor goes on. It was refused (2014) and the link closed, the row
    # lost; mysqlclient refuses it too (2014).
    setup, table = side_table
    p = routines("PROCEDURE", unique("zq_commit_"),
                 "CREATE PROCEDURE {0}() BEGIN INSERT INTO %s VALUES (1); SELECT 'a'; SELECT 'b'; END" % table)
    ref = reference(server, autocommit=False)
    try:
        rcur = ref.cursor()
        rcur.callproc(p, ())
        assert rcur.fetchall() == (("a",),)
        with pytest.raises(Exception) as theirs:
            ref.commit()
        assert (type(theirs.value).__name__, theirs.value.args[0]) == ("ProgrammingError", 2014)
    finally:
        ref.close()
    conn = connect(server, autocommit=False)
    try:
        cur = conn.cursor()
        cur.callproc(p, ())
        assert cur.fetchall() == [("a",)]
        conn.commit()
        assert cur.fetchall() == []
        cur.execute("SELECT 2")
        assert cur.fetchall() == [(2,)]
    finally:
        conn.close()
    cur = setup.cursor()
    cur.execute("SELECT COUNT(*) FROM " + table)
    assert cur.fetchone() == (1,)
