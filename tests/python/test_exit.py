"""Process exit while other threads are inside the module: CPython ends a
thread that asks for the interpreter lock back after finalization began, and
the process must still end with the status the program asked for (never an
abort), at sys.exit and at an uncaught KeyboardInterrupt alike. mysqlclient,
run on the same program, is the reference."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from helpers import FREEZING_RELAY, MODULE_DIR, forked_runs, plain_environment, run_python

# Daemon threads that stay inside the module (connect, execute, fetch and
# close), one kind each or all together; the main thread waits until every
# thread went round at least once, then ends as `how` says. The program
# does `runs` runs: all but the last in children it forks one after the
# other (it has imported the module and has no other thread, so each starts
# as a fresh interpreter would, without its start-up: most of a run under
# the sanitizers), and the last itself; it prints each child's status.
PROGRAM = r'''
import os, signal, sys, threading, time
import {module} as db
KW = dict(host={host!r}, port={port}, user={user!r}, {pw}={password!r}, {dbname}={database!r})

def connecting():
    while True:
        c = db.connect(**KW)
        started.release()
        c.close()

def executing():
    c = db.connect(**KW)
    cur = c.cursor()
    while True:
        cur.execute("SELECT 1")
        started.release()

def fetching():
    c = db.connect(**KW)
    cur = c.cursor()
    while True:
        cur.execute("SELECT seq, REPEAT('x', 200) FROM seq_1_to_2000")
        cur.fetchall()
        started.release()

def closing():
    c = db.connect(**KW)
    while True:
        cur = c.cursor()
        cur.execute("SELECT 1")
        cur.close()
        started.release()

def sleeping():
    c = db.connect(**KW)
    cur = c.cursor()
    while True:
        started.release()
        cur.execute("SELECT SLEEP(0.05)")

def run():
    global started
    started = threading.Semaphore(0)
    kinds = {kinds!r}
    threads = [threading.Thread(target=globals()[k], daemon=True) for k in kinds for _ in range({per})]
    for t in threads:
        t.start()
    for _ in threads:
        assert started.acquire(timeout=60), "a thread never went round"
    time.sleep(0.2)
    print("ready", flush=True)
    if {how!r} == "exit":
        sys.exit(0)
    else:
        # Delivered to the main thread as Ctrl-C would be; nothing catches it.
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)

'''

KINDS = [["connecting"], ["executing"], ["fetching"], ["closing"], ["sleeping"],
         ["connecting", "executing", "fetching", "closing", "sleeping"]]


def program(server, module, kinds, how, per, runs=1):
    if module == "mysql":
        pw, dbname = "password", "database"
    else:
        pw, dbname = "passwd", "db"
    return PROGRAM.format(module=module, host=server.host, port=server.port, user=server.user,
                          password=server.password, database=server.database, pw=pw, dbname=dbname,
                          kinds=kinds, how=how, per=per) + forked_runs(runs, 60)


def run(code, timeout=120):
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)
    return proc


# A KeyboardInterrupt that nothing catches ends the process by the signal
# itself (Python re-raises SIGINT at exit): -2 as subprocess reports it.
EXPECTED = {"exit": 0, "interrupt": -signal.SIGINT}


@pytest.mark.parametrize("how", ["exit", "interrupt"])
@pytest.mark.parametrize("kinds", KINDS, ids=lambda k: "+".join(k) if len(k) < 2 else "all")
def test_exit_with_daemon_threads_inside_the_module_ends_as_the_program_asks(server, kinds, how):
    # The forced ending of a thread happens at a random point of its loop:
    # several runs reach the different places it can meet.
    runs = 3
    proc = run(program(server, "mysql", kinds, how, 8 if kinds == ["connecting"] else 2, runs), timeout=300)
    lines = proc.stdout.splitlines()
    assert lines.count("ready") == runs, (proc.stdout, proc.stderr[-2000:])
    assert [line for line in lines if line != "ready"] == ["child %d" % EXPECTED[how]] * (runs - 1), \
        (proc.stdout, proc.stderr[-2000:])
    assert proc.returncode == EXPECTED[how], (proc.returncode, proc.stderr[-2000:])
    assert "terminate called" not in proc.stderr
    assert "Fatal Python error" not in proc.stderr


@pytest.mark.parametrize("how", ["exit", "interrupt"])
def test_mysqlclient_ends_the_same_program_the_same_way(server, how):
    MySQLdb = pytest.importorskip("MySQLdb")
    del MySQLdb
    proc = run(program(server, "MySQLdb", ["connecting", "executing", "fetching", "closing", "sleeping"], how, 2))
    assert "ready" in proc.stdout, proc.stderr
    assert proc.returncode == EXPECTED[how], (proc.returncode, proc.stderr[-2000:])


# The pool at exit and at validation, against a server that stopped
# answering: a relay to the test server that is then stopped (SIGSTOP), so
# connections are still accepted by the kernel but nothing is answered.
POOLED = r'''
import sys, threading, time
import mysql
KW = dict(host="127.0.0.1", port={port}, user={user!r}, password={password!r}, database={database!r},
          ConnectionTimeout={timeout})
mysql.connection_pool.enabled = True
mysql.connection_pool.validate = True

def setting_up():
    # Set-up through the relay on a loaded machine: a connect that lapses
    # is tried again (the time-out bounds what comes after the stop).
    for attempt in range(3):
        try:
            return mysql.connect(**KW)
        except mysql.OperationalError as e:
            if attempt == 2 or getattr(e, "error_code", None) != "2013":
                raise

for c in [setting_up() for _ in range(3)]:
    c.close()
print("idle", flush=True)
sys.stdin.readline()  # the relay is stopped now

def connect():
    try:
        mysql.connect(**KW)
    except Exception as e:
        print("failed", type(e).__name__, getattr(e, "error_code", None), e, flush=True)

if {how!r} == "exit":
    threading.Thread(target=connect, daemon=True).start()
    time.sleep(0.5)
    print("exiting", flush=True)
    sys.exit(0)
start = time.monotonic()
connect()
print("took %.2f" % (time.monotonic() - start), flush=True)
'''


@pytest.fixture
def stalled_relay(server):
    # A plain interpreter: the sanitizer runtime would only slow its start.
    proc = subprocess.Popen([sys.executable, FREEZING_RELAY, server.host, str(server.port)],
                            stdout=subprocess.PIPE, text=True, env=plain_environment())
    port = int(proc.stdout.readline())
    yield proc, port
    proc.send_signal(signal.SIGCONT)
    proc.kill()
    proc.wait()


def stop(relay):
    """Stops the relay and waits until the kernel shows it stopped."""
    relay.send_signal(signal.SIGSTOP)
    for _ in range(500):
        with open("/proc/%d/stat" % relay.pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.01)
    raise AssertionError("the relay did not stop")


def pooled_program(server, port, how, timeout):
    code = POOLED.format(port=port, user=server.user, password=server.password, database=server.database,
                         how=how, timeout=timeout)
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    return subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("timeout", [0, 5])
def test_exit_does_not_wait_for_a_pooled_connect_to_a_stalled_server(server, stalled_relay, timeout):
    relay, port = stalled_relay
    proc = pooled_program(server, port, "exit", timeout)
    try:
        assert proc.stdout.readline() == "idle\n", proc.stderr.read()
        stop(relay)
        proc.stdin.write("go\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == "exiting\n"
        start = time.monotonic()
        rc = proc.wait(timeout=30)
        # Well below the time-out: exit never waits on the network.
        assert time.monotonic() - start < 3
        assert rc == 0, proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()


def test_validation_and_the_connect_after_it_end_within_one_time_out(server, stalled_relay):
    relay, port = stalled_relay
    proc = pooled_program(server, port, "connect", 3)
    try:
        assert proc.stdout.readline() == "idle\n", proc.stderr.read()
        stop(relay)
        out, err = proc.communicate("go\n", timeout=60)
        lines = out.splitlines()
        assert len(lines) >= 2 and lines[-1].startswith("took "), (out, err)
        # The pool's refusal when the check used the whole time-out; the
        # replacing connect's own when the check ended a moment before it
        # (that error's text has lines of its own).
        failed, took = " ".join(lines[:-1]), float(lines[-1].split()[1])
        # Either way the lapse of the time-out: error 2013.
        assert failed.startswith("failed MyOperationalError 2013 "), failed
        assert "3 seconds" in failed and "Connection Timeout" in failed, failed
        # One time-out (3 s) for both, with room for a busy machine.
        assert took < 3 + 1.5, took
    finally:
        proc.kill()
        proc.wait()


# A child of os.fork() that leaves through sys.exit while its parent's
# threads were inside the module at the fork, or while threads of its own
# are. Exit waits for no thread inside the module (none of the module's
# static objects goes away under them), so no child sleeps at exit: a child
# that waited would show many voluntary context switches in its resource
# usage, where an exit without a wait shows a handful: a count, not a time,
# which neither a busy machine nor the sanitizers' slow exit blurs. Each
# child also writes the moment its last Python code runs (an atexit
# handler) to a pipe, for the seconds from there to its end. Prints, per
# case and child, the seconds and the voluntary switches.
FORKED_EXIT = r'''
import atexit, json, os, signal, sys, threading, time
import mysql
KW = json.loads(SERVER)

def scalar(conn, sql):
    cur = conn.cursor()
    cur.execute(sql)
    return cur.fetchall()[0][0]

def sleepers(n):
    """n daemon threads inside the module, each waiting for the result of a
    long SLEEP that the server is seen to run (no time-out ends it); their
    connections."""
    conns = [mysql.connect(ConnectionTimeout=0, **KW) for _ in range(n)]
    ids = ",".join(str(scalar(c, "SELECT CONNECTION_ID()")) for c in conns)
    for c in conns:
        threading.Thread(target=lambda c=c: c.cursor().execute("SELECT SLEEP(60)"), daemon=True).start()
    monitor = mysql.connect(**KW)
    for _ in range(3000):
        if scalar(monitor, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (%s)"
                           " AND LEFT(INFO, 12) = 'SELECT SLEEP'" % ids) == n:
            break
        time.sleep(0.01)
    else:
        raise AssertionError("the sleepers never got to the server")
    monitor.close()
    return conns

def in_child(r, w, child):
    """The child's part: child(), then sys.exit; the time of its last Python
    code goes to w at exit."""
    os.close(r)
    code = 1
    try:
        child()
        atexit.register(lambda: os.write(w, repr(time.monotonic()).encode()))
        code = 0
    except BaseException as e:
        sys.stderr.write("child: %r\n" % e)
    sys.exit(code)

def exits(child):
    """Forks a child that does child() and then sys.exit(0); the seconds
    from its last Python code to its end, and its voluntary switches."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        in_child(r, w, child)
    return reap(pid, r, w)

def reap(pid, r, w):
    os.close(w)
    _, status, usage = os.wait4(pid, 0)
    end = time.monotonic()
    mark = os.read(r, 64)
    os.close(r)
    assert os.waitstatus_to_exitcode(status) == 0 and mark, status
    return round(end - float(mark), 4), usage.ru_nvcsw

class Forked(Exception):
    pass

def forked_in_a_wait(busy, child):
    """Forks from a signal handler that runs while the main thread waits
    inside the module for its turn on a connection a sleeper holds; the
    handler raises in both processes, which ends that wait (nothing taken).
    The child then does child() and exits."""
    r, w = os.pipe()
    pid = []
    def handler(signum, frame):
        pid.append(os.fork())
        raise Forked()
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        busy.cursor().execute("SELECT 1")
        raise AssertionError("the connection was free")
    except Forked:
        pass
    signal.signal(signal.SIGALRM, previous)
    if pid[0] == 0:
        in_child(r, w, child)
    return reap(pid[0], r, w)

times = {}
busy = sleepers(2)[0]
times["parent's threads"] = [exits(lambda: None) for _ in range(5)]
times["own thread"] = [exits(lambda: sleepers(1)) for _ in range(2)]
times["forked in a wait"] = [forked_in_a_wait(busy, lambda: None) for _ in range(3)]
times["forked in a wait, own thread"] = [forked_in_a_wait(busy, lambda: sleepers(1))]
print(json.dumps(times))
'''

# Far above an exit's own switches (up to about 25 with the sanitizer
# runtime on a loaded machine), far below a wait in short sleeps (about 180
# for a wait of 200 ms).
FEW_SWITCHES = 60


def test_a_forked_child_exits_without_waiting_for_threads_inside_the_module(server):
    kw = dict(host=server.host, port=server.port, user=server.user, password=server.password,
              database=server.database)
    out = run_python(FORKED_EXIT.replace("SERVER", repr(json.dumps(kw)), 1))
    children = json.loads(out.strip().splitlines()[-1])
    # Neither the parent's threads nor the child's own are waited for.
    # (Forked in a wait: the wait that the fork interrupted was the child's
    # own, and ended before its exit.)
    for case in ("parent's threads", "own thread", "forked in a wait", "forked in a wait, own thread"):
        for seconds, switches in children[case]:
            assert switches < FEW_SWITCHES, children


# A transaction left open on a server that stopped answering, the program
# then ending: sys.exit at the top level or inside the function that holds
# the connection, the end of the script, or a Ctrl-C nothing catches. The
# interpreter's close of the connection sends nothing and waits for
# nothing (the server rolls back a transaction whose session ends), whatever
# the Connection Timeout, and prints nothing the program did not cause.
SILENT_AT_EXIT = r'''
import os, signal, sys, time
import mysql
KW = dict(host="127.0.0.1", port={port}, user={user!r}, password={password!r}, database={database!r},
          ConnectionTimeout={timeout})

def end(how):
    if how.startswith("exit"):
        sys.exit(0)
    if how == "interrupt":
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)

def main(how):
    c = mysql.connect(autocommit=False, **KW)
    cur = c.cursor()
    cur.execute("CREATE TEMPORARY TABLE t (a INT)")
    cur.execute("INSERT INTO t VALUES (1)")
    print("open", flush=True)
    sys.stdin.readline()  # the relay is stopped now
    if how == "exit from a function":
        end(how)
    return c, cur

conn, cur = main({how!r})
end({how!r})
'''


@pytest.mark.parametrize("timeout", [0, 600])
@pytest.mark.parametrize("how", ["exit", "exit from a function", "end", "interrupt"])
def test_exit_with_a_transaction_open_on_a_silent_server_neither_waits_nor_speaks(server, stalled_relay,
                                                                                   how, timeout):
    relay, port = stalled_relay
    code = SILENT_AT_EXIT.format(port=port, user=server.user, password=server.password, database=server.database,
                                 timeout=timeout, how=how)
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "open\n", proc.stderr.read()
        stop(relay)
        # Far below any time-out that counts: the close never waits.
        _, err = proc.communicate("go\n", timeout=20)
        assert proc.returncode == EXPECTED["interrupt" if how == "interrupt" else "exit"], err
        if how == "interrupt":
            # Python's own report of the uncaught Ctrl-C, and nothing else.
            assert err.startswith("Traceback") and err.endswith("KeyboardInterrupt\n"), err
            assert "Exception ignored" not in err and "Lost connection" not in err, err
        else:
            assert err == ""
    finally:
        proc.kill()
        proc.wait()


# A sub-interpreter that used the module (a pooled connection, left open or
# closed; or one without the pool) and the main interpreter's sys.exit: the
# main interpreter's finalization ends the sub-interpreter and closes what
# it left open there, and the process ends with the asked status.
SUBINTERPRETER = r'''
import sys
import _xxsubinterpreters as interpreters
interp = interpreters.create()
interpreters.run_string(interp, """
import mysql
mysql.connection_pool.enabled = {pooled}
c = mysql.connect(host={host!r}, port={port}, user={user!r}, password={password!r}, database={database!r})
cur = c.cursor()
cur.execute("SELECT 1")
cur.fetchall()
if not {left_open}:
    c.close()
""")
print("ran", flush=True)
sys.exit(0)
'''


@pytest.mark.parametrize("pooled,left_open", [(True, True), (True, False), (False, True)],
                         ids=["pooled-open", "pooled-closed", "unpooled-open"])
def test_exit_after_a_subinterpreter_used_the_module_ends_the_process(server, pooled, left_open):
    code = SUBINTERPRETER.format(pooled=pooled, left_open=left_open, host=server.host, port=server.port,
                                 user=server.user, password=server.password, database=server.database)
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        out, err = proc.communicate(timeout=20)
        assert out == "ran\n", err
        assert proc.returncode == 0 and err == "", (proc.returncode, err)
    finally:
        proc.kill()
        proc.wait()
