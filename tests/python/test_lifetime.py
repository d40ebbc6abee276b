"""Cursor and connection lifetime: dropped cursors release their server
statements, cycles through subclasses are collected, Python code that runs
while a cursor binds or fetches cannot close what is in use, and network
waits let other Python threads run. These tests also run against the
sanitizer build of the module (scripts/test.sh)."""
import decimal
import gc
import sys
import threading
import time

import pytest

import mysql
from helpers import connect, connect_args, module_type, scalar

pytestmark = pytest.mark.embedded_road


def session_of(conn):
    return scalar(conn, "SELECT CONNECTION_ID()")


def prepared_statements(conn):
    cur = conn.cursor()
    cur.execute("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'")
    count = int(cur.fetchone()[1])
    cur.close()
    return count


def session_gone(observer, session, timeout=10.0):
    """Whether the server session ends within the timeout (a client's
    quit reaches the server's process list a little later)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if scalar(observer, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = :id",
                  [session]) == 0:
            return True
        time.sleep(0.05)
    return False


@pytest.fixture
def observer(server):
    c = connect(server)
    yield c
    c.close()


class Unraisable:
    """Collects what finalizers raise, as (type, text) pairs, while in use
    (set inside the test: pytest installs its own hook for the call)."""
    def __enter__(self):
        self.seen = []
        self.old = sys.unraisablehook
        sys.unraisablehook = lambda info: self.seen.append((info.exc_type, str(info.exc_value)))
        return self.seen

    def __exit__(self, *exc):
        sys.unraisablehook = self.old


# ---- dropped cursors and cycles ------------------------------------------------

def test_dropped_cursors_release_their_server_statements(conn, observer):
    before = prepared_statements(observer)
    for i in range(300):
        cur = conn.cursor()
        cur.execute("SELECT :n + 1", [i])
        assert cur.fetchone() == (i + 1,)
        del cur
    # Nothing but the connection keeps them: each went with its last
    # reference, its statement with it.
    assert prepared_statements(observer) - before < 20
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def test_cursor_made_and_dropped_in_one_expression(conn):
    conn.cursor().execute("SELECT 1")
    assert conn.cursor().execute("SELECT 2").fetchall() == [(2,)]


def test_closing_the_connection_closes_the_cursors_still_alive(server):
    c = connect(server)
    kept = [c.cursor() for _ in range(5)]
    for cur in kept[::2]:
        cur.execute("SELECT 1")
    del kept[1]
    c.close()
    for cur in kept:
        assert repr(cur).endswith("cursor state: CLOSED>")
        with pytest.raises(mysql.InterfaceError, match="^the cursor already closed$"):
            cur.execute("SELECT 1")


# (what the subclass instances keep): each shape is a reference cycle, or
# none, through instance attributes of subclasses of the module's types.
CYCLES = ["cursor->connection", "both ways", "connection->cursor", "cursor->itself"]


@pytest.mark.parametrize("shape", CYCLES)
def test_subclass_cycles_are_collected_and_the_session_closes(server, observer, shape):
    class Connection(module_type("connection")):
        pass

    class Cursor(module_type("cursor")):
        pass

    c = Connection(**connect_args(server))
    cur = Cursor(c)
    cur.execute("SELECT 1")
    if shape in ("cursor->connection", "both ways"):
        cur.conn = c
    if shape in ("connection->cursor", "both ways"):
        c.cur = cur
    if shape == "cursor->itself":
        cur.me = cur
        cur.setinputsizes([cur])
    session = session_of(c)
    del c, cur
    gc.collect()
    assert session_gone(observer, session)


def test_gc_sees_the_objects_a_cursor_holds(conn):
    cur = conn.cursor()
    sizes = [int]
    cur.setinputsizes(sizes)
    cur.execute("SELECT 1 AS a")
    assert sizes in gc.get_referents(cur)
    assert cur.description in gc.get_referents(cur)


# ---- Python code that runs while the cursor is busy ------------------------------

class Closing(decimal.Decimal):
    """A Decimal whose text runs the given step first."""
    step = None

    def __str__(self):
        type(self).step()
        return decimal.Decimal.__str__(self)


def closing_value(step):
    return type("Closing", (Closing,), {"step": staticmethod(step)})("1.5")


# (what the bound value's code does, the message it gets)
BUSY_CALLS = [
    (lambda cur: cur.close(), "^cursor is busy$"),
    (lambda cur: cur.execute("SELECT 2"), "^cursor is busy$"),
    (lambda cur: cur.connection.close(), "^connection is busy$"),
    (lambda cur: cur.connection.commit(), "^connection is busy$"),
    (lambda cur: cur.connection.cursor().execute("SELECT 3"), "^connection is busy$"),
    (lambda cur: cur.setinputsizes(), "^cursor is busy$"),
    (lambda cur: cur.addtypecast(mysql.STRING, str), "^cursor is busy$"),
    (lambda cur: setattr(cur, "rowtype", dict), "^cursor is busy$"),
]


@pytest.mark.parametrize("call,message", BUSY_CALLS)
def test_code_run_while_binding_cannot_reenter(conn, call, message):
    cur = conn.cursor()
    with pytest.raises(mysql.ProgrammingError, match=message):
        cur.execute("SELECT :a", [closing_value(lambda: call(cur))])
    # Both are whole and usable afterwards.
    cur.execute("SELECT CAST(:a AS CHAR)", [decimal.Decimal("2.5")])
    assert cur.fetchall() == [("2.5",)]
    assert scalar(conn, "SELECT 4") == 4


@pytest.mark.parametrize("call,message", BUSY_CALLS[:3])
def test_generator_feeding_executemany_cannot_reenter(conn, call, message):
    cur = conn.cursor()
    cur.execute("CREATE TEMPORARY TABLE zq_feed (n INT)")

    def rows():
        yield (1,)
        call(cur)
        yield (2,)

    with pytest.raises(mysql.ProgrammingError, match=message):
        cur.executemany("INSERT INTO zq_feed VALUES (:n)", rows())
    cur.executemany("INSERT INTO zq_feed VALUES (:n)", ((n,) for n in range(3)))
    cur.execute("SELECT COUNT(*) FROM zq_feed")
    assert cur.fetchone() == (3,)


class Finalizer:
    """Runs a step when the garbage collector frees it; it sits in a cycle
    so that only the collector frees it."""
    def __init__(self, step):
        self.step = step
        self.me = self

    def __del__(self):
        self.step()


@pytest.mark.parametrize("target", ["connection", "cursor"])
def test_finalizer_during_fetchall_cannot_cut_the_fetch_short(server, target):
    c = connect(server)
    cur = c.cursor()
    cur.execute("SELECT seq, CONCAT('row ', seq) FROM seq_1_to_20000")
    victim = c if target == "connection" else cur
    fetchall = cur.fetchall
    old = gc.get_threshold()
    gc.disable()
    with Unraisable() as unraisable:
        try:
            # Collected by the first collection inside fetchall, while the
            # rows are built.
            for _ in range(200):
                Finalizer(victim.close)
            gc.set_threshold(50)
            gc.enable()
            rows = fetchall()
        finally:
            gc.set_threshold(*old)
            gc.enable()
        gc.collect()
    assert len(rows) == 20000
    assert rows[-1] == (20000, "row 20000")
    assert (mysql.ProgrammingError, "%s is busy" % target) in unraisable
    c.close()


def test_dropping_cursors_while_their_connection_is_busy(conn, observer):
    # The dropped cursors' statements are released once the connection is
    # free again; nothing is sent in the middle of another exchange.
    victims = [conn.cursor() for _ in range(30)]
    for v in victims:
        v.execute("SELECT 5")
    before = prepared_statements(observer)
    cur = conn.cursor()
    cur.execute("SELECT CAST(:a AS CHAR)", [closing_value(lambda: victims.clear())])
    assert cur.fetchall() == [("1.5",)]
    # A statement close has no reply: a round trip on the connection makes
    # sure the server has read them before the count.
    assert scalar(conn, "SELECT 6") == 6
    assert before - prepared_statements(observer) >= 25


# ---- threads ------------------------------------------------------------------------

def run_thread(target):
    errors = []

    def body():
        try:
            target()
        except BaseException as e:  # reported to the test thread
            errors.append(e)

    t = threading.Thread(target=body)
    t.start()
    return t, errors


def test_network_waits_let_other_threads_run(server, observer):
    c = connect(server)
    session = session_of(c)
    t, errors = run_thread(lambda: c.cursor().execute("SELECT SLEEP(30)"))
    try:
        # This thread runs while the other waits for the server: it sees
        # the query running and ends it.
        deadline = time.monotonic() + 20
        while scalar(observer, "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                     "WHERE ID = :id AND INFO LIKE 'SELECT SLEEP%'", [session]) == 0:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        observer.cursor().execute("KILL QUERY %d" % session)
    finally:
        t.join(25)
    assert not t.is_alive()
    # SLEEP ends early and answers 1, or the server reports the interruption.
    assert not errors or isinstance(errors[0], mysql.Error)
    c.close()


def test_one_thread_at_a_time_on_a_shared_connection(server, observer):
    table = "zq_shared_%d" % threading.get_ident()
    observer.cursor().execute("CREATE TABLE %s (n INT)" % table)
    c = connect(server)
    cur = c.cursor()
    started = threading.Event()

    def rows():
        for n in range(2000):
            if n == 10:
                started.set()
                time.sleep(0.05)  # the closing thread gets its turn here
            yield (n,)

    def close_it():
        started.wait(10)
        c.close()

    t, errors = run_thread(close_it)
    try:
        # The close waits until the statement is done with the connection.
        cur.executemany("INSERT INTO %s VALUES (:n)" % table, rows())
        t.join(20)
        assert not t.is_alive() and not errors
        assert repr(c).endswith("connected=False>")
        assert scalar(observer, "SELECT COUNT(*) FROM %s" % table) == 2000
    finally:
        observer.cursor().execute("DROP TABLE %s" % table)


def test_threads_sharing_a_connection_and_its_cursors(server):
    c = connect(server)
    cursors = [c.cursor() for _ in range(4)]
    results = []

    def work(cur, k):
        for i in range(50):
            cur.execute("SELECT :k * 1000 + :i", [k, i])
            results.append(cur.fetchone()[0] == k * 1000 + i)
            if i % 10 == 0:
                c.cursor().execute("SELECT 1")

    threads = [run_thread(lambda cur=cur, k=k: work(cur, k)) for k, cur in enumerate(cursors)]
    for t, errors in threads:
        t.join(60)
        assert not t.is_alive() and not errors, errors
    assert len(results) == 200 and all(results)
    c.close()
