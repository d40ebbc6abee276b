"""Every wait for the server is bounded by the connection's "Connection
Timeout" (0: no limit). A lapse raises error 2013 naming the time-out, and the
connection is broken afterwards: the late answer is never read as the answer
of a later statement."""
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

import mysql
from helpers import FREEZING_RELAY, connect


@pytest.fixture
def relay(server):
    proc = subprocess.Popen([sys.executable, FREEZING_RELAY, server.host, str(server.port)],
                            stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    yield proc, port
    proc.kill()
    proc.wait()


@pytest.fixture
def sleeper(conn):
    name = "zq_to_" + uuid.uuid4().hex[:8]
    cur = conn.cursor()
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, v INT)" % name)
    cur.execute("INSERT INTO %s VALUES (1, 0)" % name)
    cur.execute("CREATE PROCEDURE %s_p (IN s INT) SELECT SLEEP(s)" % name)
    yield name
    cur.execute("DROP PROCEDURE %s_p" % name)
    cur.execute("DROP TABLE %s" % name)


def assert_lapse(err, seconds):
    assert isinstance(err, mysql.OperationalError)
    assert err.error_code == "2013", str(err)
    assert "Lost connection" in str(err)
    # The time-out named as it reads: "1 second", "2 seconds".
    within = "did not answer within %d second%s, " % (seconds, "" if seconds == 1 else "s")
    assert "Connection Timeout" in str(err) and within in str(err), str(err)


# (what, how to run a statement that waits `s` seconds on the server)
PATHS = [
    ("prepared execute", lambda cur, t, s: cur.execute("SELECT SLEEP(:s)", {"s": s})),
    ("text batch", lambda cur, t, s: cur.executemany(
        "UPDATE %s SET v = SLEEP(:s) WHERE id = :id" % t, [{"s": s, "id": 1}, {"s": 0, "id": 1}])),
    ("procedure call", lambda cur, t, s: cur.callproc(t + "_p", [s])),
]


def test_a_statement_waits_no_longer_than_the_connection_timeout(server, sleeper):
    for what, run in PATHS:
        c = connect(server, ConnectionTimeout=1)
        try:
            cur = c.cursor()
            start = time.monotonic()
            with pytest.raises(mysql.OperationalError) as info:
                run(cur, sleeper, 4)
            elapsed = time.monotonic() - start
            assert 0.8 < elapsed < 3, (what, elapsed)
            assert_lapse(info.value, 1)
            # Broken: the late answer never comes back as a later result;
            # the connection says it is closed.
            with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
                c.cursor().execute("SELECT 42")
            with pytest.raises(mysql.Error):
                cur.execute("SELECT 42")
        finally:
            c.close()


def test_zero_means_no_limit_and_short_waits_pass(server, sleeper):
    for timeout, wait in ((0, 2), (3, 1)):
        c = connect(server, ConnectionTimeout=timeout)
        try:
            cur = c.cursor()
            cur.execute("SELECT SLEEP(:s)", {"s": wait})
            assert cur.fetchall() == [(0,)]
            cur.executemany("UPDATE %s SET v = SLEEP(:s) WHERE id = 1" % sleeper, [{"s": wait}])
        finally:
            c.close()


def test_a_server_that_stops_answering_is_given_up(server, relay):
    proc, port = relay
    c = mysql.connect(host="127.0.0.1", port=port, user=server.user, password=server.password,
                      database=server.database, ConnectionTimeout=1)
    try:
        cur = c.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        start = time.monotonic()
        with pytest.raises(mysql.OperationalError) as info:
            cur.execute("SELECT 2")
        assert time.monotonic() - start < 3
        assert_lapse(info.value, 1)
    finally:
        c.close()
