"""A Python signal whose handler raises ends every wait of the module within
a fraction of a second, and the handler's exception reaches the caller as it
is: a running statement (its outcome then unknown: the connection is closed,
and a note says so), a batch between two of its parameter sets (what ran
stays, a note says how much), a call waiting for a connection another thread
is using (it then does nothing), and a server that keeps announcing more
results."""
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import mysql
from helpers import FREEZING_RELAY, MYSQLCLIENT, OVER_TCP, connect, unique

pytestmark = pytest.mark.embedded_road

# Well above the interrupt slice (0.1 s), well below anything that waits
# for the server to finish.
BOUND = 1.5


class Alarm(Exception):
    """What the test's signal handler raises."""


@pytest.fixture
def alarm():
    """alarm(seconds): SIGALRM after `seconds`, whose handler raises Alarm."""
    def handler(signum, frame):
        raise Alarm("alarm")

    previous = signal.signal(signal.SIGALRM, handler)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def interrupted(call, after):
    """Runs call() with SIGALRM after `after` seconds; the Alarm it raised
    and the seconds from the signal to the raise."""
    signal.setitimer(signal.ITIMER_REAL, after)
    start = time.monotonic()
    with pytest.raises(Alarm) as info:
        call()
    return info.value, time.monotonic() - start - after


def notes(err):
    return " | ".join(getattr(err, "__notes__", []))


@pytest.fixture
def table(server):
    """A table of ids 1 to 1000 (v 0) and a procedure that sleeps, on a
    connection of their own (the test's may end closed)."""
    name = unique("zq_int_")
    own = connect(server)
    cur = own.cursor()
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, v INT NOT NULL DEFAULT 0)" % name)
    cur.execute("INSERT INTO %s (id) SELECT seq FROM seq_1_to_1000" % name)
    cur.execute("CREATE PROCEDURE %s_p (IN s DOUBLE) SELECT SLEEP(s)" % name)
    yield name
    cur.execute("DROP PROCEDURE %s_p" % name)
    cur.execute("DROP TABLE %s" % name)
    own.close()


def applied(server, table):
    c = connect(server)
    try:
        cur = c.cursor()
        cur.execute("SELECT COUNT(*) FROM %s WHERE v = 1" % table)
        return cur.fetchone()[0]
    finally:
        c.close()


# (what, how a statement that runs `s` seconds on the server is started)
RUNNING = [
    ("execute", lambda cur, t, s: cur.execute("SELECT SLEEP(:s)", {"s": s})),
    ("text batch", lambda cur, t, s: cur.executemany(
        "UPDATE %s SET v = SLEEP(:s) WHERE id = :id" % t, [{"s": s, "id": 1}, {"s": 0, "id": 2}])),
    ("procedure call", lambda cur, t, s: cur.callproc(t + "_p", [s])),
]


@pytest.mark.parametrize("timeout", [0, 30])
@pytest.mark.parametrize("what,run", RUNNING, ids=[r[0] for r in RUNNING])
def test_a_running_statement_is_interrupted_and_its_connection_closed(server, table, alarm, timeout, what, run):
    c = connect(server, ConnectionTimeout=timeout)
    try:
        cur = c.cursor()
        err, late = interrupted(lambda: run(cur, table, 5), 0.5)
        assert late < BOUND, (what, late)
        assert str(err) == "alarm"
        assert "outcome is unknown" in notes(err) and "connection was closed" in notes(err), notes(err)
        # The half-read answer is never read as a later statement's.
        with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
            cur.execute("SELECT 42")
        with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
            c.cursor()
    finally:
        c.close()


@pytest.mark.server_road(OVER_TCP)
def test_a_silent_server_without_a_time_limit_is_interrupted(server, alarm):
    proc = subprocess.Popen([sys.executable, FREEZING_RELAY, server.host, str(server.port)],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        c = mysql.connect(host="127.0.0.1", port=port, user=server.user, password=server.password,
                          database=server.database, ConnectionTimeout=0)
        cur = c.cursor()
        cur.execute("SELECT 1")
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        err, late = interrupted(lambda: cur.execute("DO 2"), 0.5)
        assert late < BOUND
        assert "outcome is unknown" in notes(err)
        c.close()
    finally:
        proc.kill()
        proc.wait()


def parameter_sets(kinds):
    # Each row sleeps 2 ms on the server: 1000 rows run about 2 s however
    # fast the server commits.
    if kinds == "same":
        return [(1, i) for i in range(1, 1001)]
    # Kinds that differ run set by set.
    return [(1, i if i % 2 else str(i)) for i in range(1, 1001)]


@pytest.mark.embedded_fault("the batch's next run after an interrupted one may crash in the library",
                            crashes=True)
@pytest.mark.parametrize("kinds", ["same", "mixed"])
def test_a_batch_stops_between_two_sets_and_keeps_what_ran(server, conn, table, alarm, kinds):
    cur = conn.cursor()
    sets = parameter_sets(kinds)
    err, late = interrupted(lambda: cur.executemany(
        "UPDATE %s SET v = :v + 0 * SLEEP(0.002) WHERE id = :id" % table, sets), 0.5)
    assert late < BOUND, late
    assert str(err) == "alarm"
    done = applied(server, table)
    assert 0 < done < len(sets)
    text = notes(err)
    if "outcome is unknown" in text:
        # The signal came while a run of sets was on the server: some of
        # them may have been applied.
        m = re.search(r"(\d+) of 1000 parameter sets were applied before the interrupt; "
                      r"up to (\d+) more were running on the server", text)
        assert m, text
        assert int(m.group(1)) <= done <= int(m.group(1)) + int(m.group(2)), (done, text)
    else:
        assert text == "%d of 1000 parameter sets were applied before the interrupt; " \
                       "the others were not sent" % done, (done, text)
        assert cur.rowcount == done
        # Nothing is in flight: the connection goes on.
        cur.execute("SELECT COUNT(*) FROM %s WHERE v = 1" % table)
        assert cur.fetchone() == (done,)


@pytest.mark.server_road(MYSQLCLIENT)
def test_mysqlclient_stops_a_batch_with_the_rows_so_far_applied(server, table, alarm):
    MySQLdb = pytest.importorskip("MySQLdb")
    ref = MySQLdb.connect(host=server.host, port=server.port, user=server.user, passwd=server.password,
                          db=server.database, autocommit=True)
    try:
        cur = ref.cursor()
        sets = [(1, i) for i in range(1, 1001)]
        err, late = interrupted(lambda: cur.executemany(
            "UPDATE " + table + " SET v = %s + 0 * SLEEP(0.002) WHERE id = %s", sets), 0.5)
        assert late < BOUND
        assert 0 < applied(server, table) < len(sets)
    finally:
        ref.close()


# Calls that wait for their turn on a connection another thread is using.
WAITING = [
    ("commit", lambda c, cur: c.commit()),
    ("close", lambda c, cur: c.close()),
    ("cursor", lambda c, cur: c.cursor()),
    ("execute", lambda c, cur: cur.execute("UPDATE {t} SET v = 1 WHERE id = 2")),
    ("rowcount", lambda c, cur: cur.rowcount),
]


@pytest.mark.parametrize("what,call", WAITING, ids=[w[0] for w in WAITING])
def test_a_call_waiting_for_its_turn_is_interrupted_and_does_nothing(server, table, alarm, what, call):
    c = connect(server)
    try:
        c.autocommit = False
        cur = c.cursor()
        # Uncommitted: a commit would keep it.
        cur.execute("UPDATE %s SET v = 1 WHERE id = 1" % table)
        busy = threading.Thread(target=lambda: c.cursor().execute("SELECT SLEEP(2)"))
        busy.start()
        time.sleep(0.3)
        if what == "execute":
            err, late = interrupted(lambda: cur.execute("UPDATE %s SET v = 1 WHERE id = 2" % table), 0.3)
        else:
            err, late = interrupted(lambda: call(c, cur), 0.3)
        assert late < BOUND, (what, late)
        assert str(err) == "alarm" and not notes(err)
        busy.join()
        # Nothing of the interrupted call happened: still open, the update
        # uncommitted, the other statement never ran.
        cur.execute("SELECT id FROM %s WHERE v = 1 ORDER BY id" % table)
        assert cur.fetchall() == [(1,)]
        c.rollback()
        assert applied(server, table) == 0
    finally:
        c.close()


# A relay that forwards the login and every statement, but answers the
# execution (COM_STMT_EXECUTE) of a statement whose text says "forever"
# with OK packets that each announce more results, for at most 20 s.
FOREVER = r"""
import signal, socket, struct, sys, threading, time
signal.alarm(60)
lst = socket.socket(); lst.bind(("127.0.0.1", 0)); lst.listen(8)
print(lst.getsockname()[1], flush=True)
def packet(sock):
    head = b""
    while len(head) < 4:
        more = sock.recv(4 - len(head))
        if not more: return None
        head += more
    n = head[0] | head[1] << 8 | head[2] << 16
    body = b""
    while len(body) < n:
        more = sock.recv(n - len(body))
        if not more: return None
        body += more
    return head + body
def down(s, c, stop):
    try:
        while not stop.is_set():
            data = s.recv(65536)
            if not data or stop.is_set(): break
            c.sendall(data)
    except OSError:
        pass
def serve(c):
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
    stop = threading.Event()
    threading.Thread(target=down, args=(s, c, stop), daemon=True).start()
    armed = False
    while True:
        p = packet(c)
        if p is None: return
        if p[4] == 0x16 and b"forever" in p:
            armed = True
        elif p[4] == 0x17 and armed:
            # The prepare's answer goes through first.
            time.sleep(0.3)
            stop.set()
            seq, end = 1, time.monotonic() + 20
            # OK: no rows, no id, autocommit + more results, no warnings.
            body = b"\x00\x00\x00" + struct.pack("<HH", 0x0002 | 0x0008, 0) + b"\x00"
            try:
                while time.monotonic() < end:
                    c.sendall(struct.pack("<I", len(body))[:3] + bytes([seq & 0xFF]) + body)
                    seq += 1
            except OSError:
                pass
            c.close()
            return
        s.sendall(p)
while True:
    c, _ = lst.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


@pytest.mark.server_road(OVER_TCP)
def test_more_results_for_ever_are_interrupted(server, alarm):
    proc = subprocess.Popen([sys.executable, "-c", FOREVER, server.host, str(server.port)],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        c = mysql.connect(host="127.0.0.1", port=port, user=server.user, password=server.password,
                          database=server.database, ConnectionTimeout=30)
        cur = c.cursor()
        cur.execute("SELECT 1")
        err, late = interrupted(lambda: cur.execute("SELECT 'forever'"), 1)
        assert late < BOUND
        assert str(err) == "alarm"
        c.close()
    finally:
        proc.kill()
        proc.wait()


# (exchange, what the server stalls in, the trigger, how the exchange is
# started before the signal, the call the signal interrupts)
CUT_EXCHANGES = [
    ("close drains further results", "rows", "SHOW",
     lambda c, cur: cur.execute("SHOW VARIABLES LIKE ?", ("x",)), lambda c, cur: cur.close()),
    ("execute reading rows", "row", "SELECT 'stall'",
     lambda c, cur: None, lambda c, cur: cur.execute("SELECT 'stall'")),
    ("execute awaiting the answer", "none", "SHOW",
     lambda c, cur: None, lambda c, cur: cur.execute("SHOW VARIABLES LIKE ?", ("x",))),
    ("commit", "none", "^COMMIT",
     lambda c, cur: cur.execute("SHOW TABLES"), lambda c, cur: c.commit()),
]


@pytest.mark.server_road(OVER_TCP)
@pytest.mark.parametrize("what,stall,trigger,start,call", CUT_EXCHANGES, ids=[e[0] for e in CUT_EXCHANGES])
def test_an_exchange_cut_by_a_signal_closes_the_link(alarm, what, stall, trigger, start, call):
    # The server stops half-way through its answer and sends the rest only
    # once the client speaks again: a link left open would read that rest
    # as the answer to the next statement.
    from scripted_server import ScriptedServer
    with ScriptedServer("stalled-answer", trigger=trigger, lifetime=30, arg=stall) as peer:
        c = mysql.connect(host="127.0.0.1", port=peer.port, user="u", password="p", ConnectionTimeout=30,
                          autocommit=trigger != "^COMMIT")
        try:
            cur = c.cursor()
            start(c, cur)
            err, late = interrupted(lambda: call(c, cur), 0.5)
            assert late < BOUND, (what, late)
            assert str(err) == "alarm"
            assert "connection was closed" in notes(err), (what, notes(err))
            # Whatever the next statement is, it never reads the old answer.
            with pytest.raises(mysql.Error, match="connection is closed|Lost connection"):
                c.cursor().execute("SELECT 1")
        finally:
            c.close()


@pytest.mark.embedded_fault("a signal during an execute whose rows keep arriving may act only at its end")
def test_rows_that_keep_arriving_are_interrupted(server, alarm):
    # The rows come faster than they are read, so no wait ever begins: the
    # signal is still acted on within about a slice, for the statement
    # that reads them and for the fetch that builds them. Each is timed in
    # full beside its interrupted run; the signal comes a third of the way
    # in and must win well before the end (a run left to finish is late by
    # the other two thirds).
    c = connect(server)
    try:
        cur = c.cursor()
        for what in ("execute", "fetchall"):
            # The signal is looked at once a slice (a tenth of a second)
            # while rows keep coming: the statement grows until a third of
            # its run is two slices or more, however fast this machine
            # reads it.
            rows = 600000
            while True:
                sql = "SELECT seq, REPEAT('x', 40) FROM seq_1_to_%d" % rows
                start = time.monotonic()
                cur.execute(sql)
                if what == "fetchall":
                    start = time.monotonic()
                    cur.fetchall()
                if time.monotonic() - start >= 0.6 or rows >= 2400000:
                    break
                rows *= 2
            if what == "execute":
                def call():
                    cur.execute(sql)
            else:
                cur.execute(sql)

                def call():
                    cur.fetchall()
            start = time.monotonic()
            call()
            whole = time.monotonic() - start
            if what == "fetchall":
                cur.execute(sql)
            err, late = interrupted(call, whole / 3)
            assert str(err) == "alarm"
            assert late < whole / 3, (what, late, whole)
            if what == "execute":
                # The answer was cut in the middle: the link is closed.
                assert "connection was closed" in notes(err)
                c.close()
                c = connect(server)
                cur = c.cursor()
    finally:
        c.close()


@pytest.mark.parametrize("kinds", ["same", "mixed"])
def test_a_batch_in_a_transaction_of_its_own_notes_that_none_was_committed(server, table, alarm, kinds):
    # With autocommit off the call starts the transaction, and a failure
    # rolls it back: whatever ran is undone.
    c = connect(server, autocommit=False)
    try:
        cur = c.cursor()
        err, late = interrupted(lambda: cur.executemany(
            "UPDATE %s SET v = :v + 0 * SLEEP(0.002) WHERE id = :id" % table, parameter_sets(kinds)), 0.5)
        assert late < BOUND, late
        assert str(err) == "alarm"
        assert applied(server, table) == 0
        text = notes(err)
        assert re.search(r"\d+ of 1000 parameter sets had run before the interrupt", text), text
        assert "the transaction was rolled back: none of them was committed" in text, text
        assert "were applied" not in text and "not sent" not in text, text
        assert cur.rowcount in (0, -1)
    finally:
        c.close()


@pytest.mark.server_road(OVER_TCP)
def test_a_signal_handler_that_calls_in_has_its_own_deadline(server):
    # The main thread waits for a server that never greets, within its
    # time-out of 1 s; the handler connects to such a server too, with a
    # time-out of 3 s, which must run out in full: the wait it interrupted
    # lends it no deadline. Time-outs never end early, so the lower bound
    # holds however busy the machine is.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    port = silent.getsockname()[1]
    seen = []

    def handler(signum, frame):
        start = time.monotonic()
        try:
            mysql.connect(host="127.0.0.1", port=port, user="u", password="p", ConnectionTimeout=3)
        except mysql.OperationalError as e:
            seen.append((time.monotonic() - start, e))

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(mysql.OperationalError) as info:
            mysql.connect(host="127.0.0.1", port=port, user="u", password="p", ConnectionTimeout=1)
        assert len(seen) == 1
        took, err = seen[0]
        assert took >= 2.9, (took, str(err))
        # Each error names the time-out that ran out.
        assert err.error_code == "2013" and "within 3 seconds" in str(err), str(err)
        assert info.value.error_code == "2013" and "within 1 second," in str(info.value), str(info.value)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        silent.close()


@pytest.mark.server_road(OVER_TCP)
def test_ctrl_c_while_a_dropped_cursor_drains_is_not_lost(alarm):
    # A finalizer cannot raise: the KeyboardInterrupt that a handler raised
    # while the dropped cursor drained further results comes right after,
    # and the link is closed as for any cut exchange.
    from scripted_server import ScriptedServer

    def handler(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, handler)
    with ScriptedServer("stalled-answer", trigger="SHOW", lifetime=30, arg="rows") as peer:
        c = mysql.connect(host="127.0.0.1", port=peer.port, user="u", password="p", ConnectionTimeout=30)
        try:
            cur = c.cursor()
            cur.execute("SHOW VARIABLES LIKE ?", ("x",))
            signal.setitimer(signal.ITIMER_REAL, 0.5)
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                del cur
                # Python raises a pending Ctrl-C at its next step (here
                # after a short sleep); in all, long enough for the server
                # to end its lifetime first.
                for _ in range(400):
                    time.sleep(0.1)
            assert time.monotonic() - start < 0.5 + BOUND
            with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
                c.cursor().execute("SELECT 1")
        finally:
            c.close()


@pytest.mark.server_road(OVER_TCP)
@pytest.mark.parametrize("how", ["close", "drop"])
def test_ctrl_c_while_close_drains_endless_results_closes_the_link(how):
    # The server answers the statement with result sets, each announcing one
    # more, for as long as it lives: closing the cursor (or dropping it)
    # drains them. Ctrl-C ends the drain wherever it lands, in the middle of
    # a packet or between two results, and the link goes with it: the next
    # statement never reads the rest as its own answer (packet numbers wrap
    # at 256, so a leftover one can pass for the first of a new answer).
    # Counted over runs that land at different points of the drain.
    from scripted_server import ScriptedServer

    def handler(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    outcomes = []
    try:
        with ScriptedServer("more-result-sets", trigger="SHOW", lifetime=60) as peer:
            for delay in (0.2, 0.3, 0.4, 0.5, 0.6):
                c = mysql.connect(host="127.0.0.1", port=peer.port, user="u", password="p",
                                  ConnectionTimeout=30)
                try:
                    cur = c.cursor()
                    cur.execute("SHOW VARIABLES LIKE ?", ("x",))
                    signal.setitimer(signal.ITIMER_REAL, delay)
                    with pytest.raises(KeyboardInterrupt) as info:
                        if how == "close":
                            cur.close()
                        else:
                            # A finalizer cannot raise: Python raises the
                            # Ctrl-C at its next step.
                            del cur
                            for _ in range(400):
                                time.sleep(0.1)
                    if how == "close":
                        assert "connection was closed" in notes(info.value), notes(info.value)
                    try:
                        c.cursor().execute("SELECT 1")
                        outcomes.append("the next statement ran")
                    except mysql.Error as e:
                        outcomes.append(str(e))
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    c.close()
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert outcomes == ["connection is closed"] * 5, outcomes

