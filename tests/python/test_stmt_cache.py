"""The prepared statements a connection keeps: a text executed again, on
any cursor of the connection, runs its kept statement without a new prepare;
what is kept is bounded; a USE or a change of sql_mode prepares the texts
anew; the server's statement limit is met by closing kept statements. The
server's own counters tell what was prepared."""
import time
import uuid

import pytest

import mysql
from helpers import EMBEDDED, OVER_TCP, connect

pytestmark = pytest.mark.embedded_road


def session_prepares(conn):
    cur = conn.cursor()
    cur.execute("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'")
    count = int(cur.fetchone()[1])
    cur.close()
    return count


def global_count(conn, name):
    cur = conn.cursor()
    cur.execute("SHOW GLOBAL STATUS LIKE '%s'" % name)
    value = int(cur.fetchone()[1])
    cur.close()
    return value


@pytest.fixture
def table(conn):
    name = "zq_cache_" + uuid.uuid4().hex[:8]
    cur = conn.cursor()
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, name VARCHAR(10))" % name)
    cur.executemany("INSERT INTO %s VALUES (:id, :name)" % name, [(i, "n%d" % i) for i in range(1, 6)])
    cur.close()
    yield name
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS %s" % name)
    cur.close()


def test_texts_in_turn_and_new_cursors_prepare_each_text_once(conn, table):
    by_id = "SELECT name FROM %s WHERE id = :id" % table
    by_name = "SELECT id FROM %s WHERE name = :name" % table
    session_prepares(conn)  # its own statement is kept from here on
    start = session_prepares(conn)
    cur = conn.cursor()
    for i in range(1, 6):
        cur.execute(by_id, (i,))
        assert cur.fetchall() == [("n%d" % i,)]
        cur.execute(by_name, ("n%d" % i,))
        assert cur.fetchall() == [(i,)]
        assert [d[0] for d in cur.description] == ["id"]
        # A cursor per statement, as with-blocks make them.
        other = conn.cursor()
        other.execute(by_id, (6 - i,))
        assert other.fetchall() == [("n%d" % (6 - i),)]
        other.close()
    cur.close()
    # Each text once on the first cursor (which keeps both ready), and the
    # text the first cursor holds once more for the cursors made per
    # statement (they share it through the connection).
    assert session_prepares(conn) == start + 3


def test_a_text_with_markers_and_one_without_in_turn_prepare_once(conn):
    session_prepares(conn)
    start = session_prepares(conn)
    cur = conn.cursor()
    for i in range(8):
        cur.execute("SELECT ? + 0", (i,))
        assert cur.fetchall() == [(i,)]
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    assert session_prepares(conn) == start + 2


# Loops whose statements between the kept ones change neither the database
# nor the character set nor the mode: the module's own batch of UPDATE or
# DELETE rows, and a transaction started by a statement.
def batch_round(cur, table, i):
    cur.executemany("UPDATE %s SET name = :name WHERE id = :id" % table, [("r%d" % i, k) for k in (1, 2, 3)])


def delete_round(cur, table, i):
    cur.executemany("DELETE FROM %s WHERE id = :id" % table, [(100 + i,), (200 + i,)])


def transaction_round(start):
    def run(cur, table, i):
        cur.execute(start)
        cur.execute("UPDATE %s SET name = :name WHERE id = 5" % table, ("t%d" % i,))
        cur.execute("COMMIT")
    return run


KEEPING_ROUNDS = {
    "executemany UPDATE": batch_round,
    "executemany DELETE": delete_round,
    "BEGIN": transaction_round("BEGIN"),
    "begin work": transaction_round(" begin work "),
    "START TRANSACTION": transaction_round("START TRANSACTION"),
    "START TRANSACTION READ WRITE": transaction_round("START TRANSACTION READ WRITE, WITH CONSISTENT SNAPSHOT"),
}


@pytest.mark.parametrize("kind", list(KEEPING_ROUNDS))
def test_batches_and_transaction_starts_keep_the_kept_statements(conn, table, kind):
    by_id = "SELECT name FROM %s WHERE id = :id" % table
    by_name = "SELECT id FROM %s WHERE name = :name" % table
    cur = conn.cursor()
    other = conn.cursor()

    def round_(i):
        cur.execute(by_id, (4,))
        assert cur.fetchall() == [("n4",)]
        cur.execute(by_name, ("n4",))
        assert cur.fetchall() == [(4,)]
        KEEPING_ROUNDS[kind](other, table, i)

    round_(0)
    session_prepares(conn)
    start = session_prepares(conn)
    for i in range(1, 6):
        round_(i)
    assert session_prepares(conn) == start


def session_statements(conn):
    """Statements alive on the connection's session: its prepares less its
    closes (the counting statement's own prepare included)."""
    cur = conn.cursor()
    cur.execute("SHOW SESSION STATUS WHERE Variable_name IN ('Com_stmt_prepare', 'Com_stmt_close')")
    counts = dict(cur.fetchall())
    cur.close()
    return int(counts["Com_stmt_prepare"]) - int(counts["Com_stmt_close"])


def run_texts(conn, table, count):
    """count different texts, one after the other on one cursor."""
    cur = conn.cursor()
    for i in range(count):
        cur.execute("SELECT %d AS n, name FROM %s WHERE id = :id" % (i, table), (1,))
        assert cur.fetchall() == [(i, "n1")]
    cur.close()


def wait_until(condition, deadline):
    # A statement close or a quit has no reply: the server may count a
    # moment later.
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_kept_statements_are_bounded_and_go_with_the_connection(server, table):
    probe = connect(server)
    try:
        before = global_count(probe, "Prepared_stmt_count")
        conn = connect(server)
        run_texts(conn, table, 40)
        # 16 of the 40 texts kept, and the counting statement running.
        assert session_statements(conn) == 16 + 1
        conn.close()
        wait_until(lambda: global_count(probe, "Prepared_stmt_count") == before, time.monotonic() + 10)
    finally:
        probe.close()


def statement_counts(conn):
    """The server's statement closes so far and statements alive now, all
    sessions together (one text, so the probe keeps one statement)."""
    cur = conn.cursor()
    cur.execute("SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_stmt_close', 'Prepared_stmt_count')")
    counts = {k: int(v) for k, v in cur.fetchall()}
    cur.close()
    return counts["Com_stmt_close"], counts["Prepared_stmt_count"]


def test_a_closing_connection_leaves_its_statements_to_the_session_end(server, table):
    """The server frees a session's statements when it ends: the connection
    quits without a COM_STMT_CLOSE for each kept one, the server's count of
    live statements comes back all the same, and statements dropped from the
    cache of a connection that stays open are still closed one by one."""
    probe = connect(server)

    def session_alive(session):
        return probe.cursor().execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = :id",
                                      (session,)).fetchone()[0]

    try:
        # The probe's own statements kept before the counts are taken.
        session_alive(0)
        statement_counts(probe)
        closes, alive = statement_counts(probe)
        conn = connect(server)
        session = conn.cursor().execute("SELECT CONNECTION_ID()").fetchone()[0]
        run_texts(conn, table, 20)
        # The cache of 16 let 5 of the 21 texts go while the connection
        # was open (a sixth with the counting statement given back): each
        # was closed on the server then.
        assert session_statements(conn) == 16 + 1
        conn.close()
        deadline = time.monotonic() + 10
        wait_until(lambda: not session_alive(session), deadline)
        wait_until(lambda: statement_counts(probe)[1] == alive, deadline)
        # The session's 6 closes, and none at its end (on the embedded road
        # the 16 kept ones too: the library's statements hold memory of the
        # session's thread, which its close of the session leaves).
        assert statement_counts(probe)[0] - closes == (6 + 16 if server.embedded else 6)
    finally:
        probe.close()


def test_session_changes_prepare_the_texts_again(conn, table):
    cur = conn.cursor()
    # sql_mode: || is OR, then (PIPES_AS_CONCAT) a concatenation, for the
    # cursor's kept statement and for a new cursor alike.
    concat = "SELECT 'a' || 'b' AS v"
    cur.execute(concat)
    assert cur.fetchall() == [(0,)]
    other = conn.cursor()
    other.execute(concat)
    assert other.fetchall() == [(0,)]
    other.close()
    conn.cursor().execute("SET SESSION sql_mode = CONCAT(@@sql_mode, ',PIPES_AS_CONCAT')")
    cur.execute(concat)
    assert cur.fetchall() == [("ab",)]
    other = conn.cursor()
    other.execute(concat)
    assert other.fetchall() == [("ab",)]
    other.close()
    # USE: the table is not in the other database.
    text = "SELECT COUNT(*) FROM %s" % table
    cur.execute(text)
    assert cur.fetchall() == [(5,)]
    database = conn.cursor().execute("SELECT DATABASE()").fetchone()[0]
    conn.cursor().execute("USE information_schema")
    with pytest.raises(mysql.DatabaseError, match=table):
        cur.execute(text)
    with pytest.raises(mysql.DatabaseError, match=table):
        conn.cursor().execute(text)
    conn.cursor().execute("USE `%s`" % database)
    cur.execute(text)
    assert cur.fetchall() == [(5,)]


@pytest.mark.embedded_fault("the server's limit on statements is not met by closing kept ones")
def test_the_server_limit_on_statements_closes_kept_ones(server, table):
    admin = connect(server)
    saved = admin.cursor().execute("SELECT @@GLOBAL.max_prepared_stmt_count").fetchone()[0]
    worker = connect(server)
    try:
        cur = worker.cursor()
        for i in range(10):
            cur.execute("SELECT %d AS n FROM %s WHERE id = :id" % (i, table), (1,))
            assert cur.fetchall() == [(i,)]
        # Room for four more statements on the whole server: the kept ones
        # of this connection make room for new texts.
        in_use = global_count(admin, "Prepared_stmt_count")
        admin.cursor().execute("SET GLOBAL max_prepared_stmt_count = %d" % (in_use + 4))
        for i in range(10, 30):
            cur.execute("SELECT %d AS n FROM %s WHERE id = :id" % (i, table), (1,))
            assert cur.fetchall() == [(i,)]
    finally:
        worker.close()
        admin.cursor().execute("SET GLOBAL max_prepared_stmt_count = %d" % saved)
        admin.close()


def test_executes_get_their_column_definitions(conn, table):
    """Every execute of a kept statement gets its column definitions: the
    server's metadata cache would skip them whatever the session's results
    set became since (a function may move it unreported), so it is not
    taken up; a changed table's new columns are read."""
    def sent():
        cur = conn.cursor()
        cur.execute("SHOW SESSION STATUS LIKE 'Bytes_sent'")
        value = int(cur.fetchone()[1])
        cur.close()
        return value

    text = ("SELECT id, name, id + 1 AS a, name AS b, id * 2 AS c, UPPER(name) AS d, "
            "id - 1 AS e, LOWER(name) AS f FROM %s WHERE id = :id" % table)
    cur = conn.cursor()
    cur.execute(text, (1,))
    cur.fetchall()
    sent()
    overhead = -sent() + sent()  # what one counting statement adds
    start = sent()
    for i in range(1, 6):
        cur.execute(text, (i,))
        assert cur.fetchall() == [(i, "n%d" % i, i + 1, "n%d" % i, i * 2, "N%d" % i, i - 1, "n%d" % i)]
    per_execute = (sent() - start - overhead) / 5
    # Eight column definitions alone are more than 300 bytes (the embedded
    # server sends none: it counts no bytes).
    assert per_execute > 300 or EMBEDDED, per_execute
    # New columns are described again, and read.
    star = "SELECT * FROM %s WHERE id = :id" % table
    cur.execute(star, (2,))
    assert cur.fetchall() == [(2, "n2")]
    conn.cursor().execute("ALTER TABLE %s ADD COLUMN extra INT NOT NULL DEFAULT 7" % table)
    cur.execute(star, (2,))
    assert cur.fetchall() == [(2, "n2", 7)]
    assert [d[0] for d in cur.description] == ["id", "name", "extra"]
    # The same columns but the last one told otherwise: the first are taken
    # as they were, the last read anew.
    pair = "SELECT id, name FROM %s WHERE id = :id" % table
    cur.execute(pair, (3,))
    assert cur.fetchall() == [(3, "n3")]
    conn.cursor().execute("ALTER TABLE %s MODIFY name VARCHAR(30) CHARACTER SET latin1" % table)
    conn.cursor().execute("UPDATE %s SET name = :v WHERE id = 3" % table, ("\u00e9t\u00e9",))
    cur.execute(pair, (3,))
    assert cur.fetchall() == [(3, "\u00e9t\u00e9")]
    assert cur.description[1][2] == 30


# A USE however written: executable comments, a "--" comment ended by a
# line feed, dynamic SQL in a compound statement, a routine (its dynamic
# USE outlives the call).
HIDDEN_USES = [
    "/*!50000 USE `{db}` */",
    "/*! USE `{db}` */",
    "/*M!100000 USE `{db}` */",
    "--\nUSE `{db}`",
    "BEGIN NOT ATOMIC EXECUTE IMMEDIATE 'USE `{db}`'; END",
    "CALL {proc}()",
]


@pytest.fixture
def two_databases(server):
    """The test's database and another, each with a table of the same name
    holding its own row, and a procedure that moves the session to the
    other."""
    from helpers import unique
    first = server.database
    other = unique("zq_other_")
    table = unique("zq_t2_")
    proc = "`%s`.`%s`" % (first, unique("zq_use_"))
    c = connect(server)
    cur = c.cursor()
    cur.execute("CREATE DATABASE `%s`" % other)
    for db in (first, other):
        cur.execute("CREATE TABLE `%s`.%s (v VARCHAR(20))" % (db, table))
        cur.execute("INSERT INTO `%s`.%s VALUES ('%s')" % (db, table, "first" if db == first else "other"))
    cur.execute("CREATE PROCEDURE %s() EXECUTE IMMEDIATE 'USE `%s`'" % (proc, other))
    yield first, other, table, proc
    cur.execute("DROP PROCEDURE %s" % proc)
    cur.execute("DROP TABLE `%s`.%s" % (first, table))
    cur.execute("DROP DATABASE `%s`" % other)
    c.close()


def hidden_use_readings(execute, first, other, table, proc):
    """What `SELECT v FROM table` reads before and after each hidden USE."""
    seen = []
    for form in HIDDEN_USES:
        execute("USE `%s`" % first, False)
        seen.append((form, execute("SELECT v FROM %s" % table, True)))
        execute(form.format(db=other, proc=proc), False)
        seen.append((form, execute("SELECT v FROM %s" % table, True)))
    return seen


@pytest.mark.parametrize("through", ["server", pytest.param("relay without reports",
                                                              marks=pytest.mark.server_road(OVER_TCP))])
def test_a_hidden_use_prepares_the_texts_again(server, two_databases, through):
    # The server reports the database for each of these forms; a relay that
    # drops the reports leaves the connection to judge by the statements
    # alone. Either way the kept statement of the SELECT, prepared in the
    # first database, is not run in the other: its text is prepared again
    # there, as mysqlclient (which prepares nothing) reads it (on the server
    # road: the embedded one has no room for it).
    from helpers import Relay
    first, other, table, proc = two_databases
    relay = Relay(server.host, server.port, "--no-session-state") if through != "server" else None
    conn = connect(server, host="127.0.0.1", port=relay.port) if relay else connect(server)
    try:
        # The SELECT's own cursor keeps its statement, a fresh cursor takes
        # the connection's kept one: both are checked.
        keeper = conn.cursor()

        def execute(sql, rows):
            if not rows:
                conn.cursor().execute(sql)
                return None
            keeper.execute(sql)
            kept = keeper.fetchall()
            fresh = conn.cursor().execute(sql).fetchall()
            assert kept == fresh, (sql, kept, fresh)
            return kept

        ours = hidden_use_readings(execute, first, other, table, proc)
    finally:
        conn.close()
        if relay:
            relay.stop()
    if not server.embedded:
        MySQLdb = pytest.importorskip("MySQLdb")
        reference = MySQLdb.connect(host=server.host, port=server.port, user=server.user,
                                    passwd=server.password, db=first)
        try:
            ref_cur = reference.cursor()

            def execute_reference(sql, rows):
                ref_cur.execute(sql)
                return [tuple(r) for r in ref_cur.fetchall()] if rows else None

            theirs = hidden_use_readings(execute_reference, first, other, table, proc)
        finally:
            reference.close()
        assert ours == theirs
    assert [rows for _, rows in ours] == [[("first",)], [("other",)]] * len(HIDDEN_USES)
