"""Ctrl-C reaches a program whose threads are inside the module: every
thread the module starts (the pool's validation thread; a connect starts
none) blocks the asynchronous signals, read from the kernel's own record of each
thread, so a signal meant for the process goes to the main thread, asleep in
time.sleep, which is woken by it and ends the program with
KeyboardInterrupt's status.

The worker threads of the program block SIGINT themselves, as a program
whose threads start threads must for its Ctrl-C to reach the main thread
every time: restoring the signals a thread start blocks has an instant in
which a signal already meant for the main thread is taken by the starting
thread instead. CPython's own thread start has it (a program whose threads
start threading.Thread loses a Ctrl-C now and then on a loaded machine), and
so has ours; the hand-over that keeps ours to that instant is tested in C++
(tests/support/test_thread_start.cpp)."""
import os
import signal
import subprocess
import sys
import time

from helpers import MODULE_DIR

RUNS = 20

# Signals the workers leave unblocked; a thread of the module blocks them
# whatever the thread that started it blocks.
ASYNC = [signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM, signal.SIGCHLD]

# Threads connect by name with a time-out, half of them through a pool (whose
# validation thread is the module's), and run a statement; the main thread
# sleeps. The
# try begins before the first thread starts: a Ctrl-C that reaches the main
# thread anywhere (a loaded machine may not have it asleep yet) ends the
# workers, which the exit waits for. The ready line names the workers'
# thread ids; the workers begin to connect once a line comes on stdin (when
# every child is ready, so that none connects while the others start).
# SIGUSR1 writes every thread's stack, for the report of a child that did
# not end.
CHILD = r"""
import faulthandler, signal, sys, threading, time
import mysql
faulthandler.register(signal.SIGUSR1, all_threads=True)
mysql.connection_pool.enabled = True
host, port, user, password, database = sys.argv[1:6]
stop = threading.Event()
go = threading.Event()
ids = []

def work(pooled):
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    pooling = dict(pool_id=5) if pooled else dict(disable_pooling=True)
    ids.append(threading.get_native_id())
    go.wait()
    while not stop.is_set():
        try:
            c = mysql.connect(host="localhost", port=int(port), user=user, password=password,
                              database=database, ConnectionTimeout=10, **pooling)
            c.cursor().execute("SELECT 1")
            c.close()
        except mysql.Error:
            time.sleep(0.01)

try:
    threads = [threading.Thread(target=work, args=(i % 2 == 0,)) for i in range(4)]
    for t in threads:
        t.start()
    while len(ids) < len(threads):
        time.sleep(0.01)
    print("ready", *ids, flush=True)
    sys.stdin.readline()
    go.set()
    time.sleep(600)
finally:
    stop.set()
    go.set()
"""


def where_it_waits(p):
    """The kernel's word for where each thread of a child waits, and the
    Python stacks the child writes on SIGUSR1."""
    threads = []
    try:
        tids = sorted(os.listdir(f"/proc/{p.pid}/task"), key=int)
    except OSError:
        tids = []
    for tid in tids:
        try:
            with open(f"/proc/{p.pid}/task/{tid}/wchan") as f:
                threads.append(f"{'main' if int(tid) == p.pid else tid}: {f.read() or '-'}")
        except OSError:
            pass
    p.send_signal(signal.SIGUSR1)
    time.sleep(2)
    p.kill()
    stderr = p.communicate()[1]
    return f"pid {p.pid} waits in {', '.join(threads)}\n{stderr}"


def live_status(pid, tid):
    """The fields of a thread's status file, or None once the thread ended
    (gone, dead or a zombie)."""
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return None
    state = fields.get("State", "").split()
    return fields if state and state[0] not in ("X", "Z") else None


def blocked_signals(pid, tid):
    """The signals a live thread blocks, from its status file; None once it
    ended. A thread that ends has no mask left (it reads empty), also in the
    file whose State line still said it ran: the kernel writes the state
    before the mask. So the mask counts only when the thread still lives
    after it was read."""
    fields = live_status(pid, tid)
    if fields is None or "SigBlk" not in fields or live_status(pid, tid) is None:
        return None
    bits = int(fields["SigBlk"], 16)
    return {s for s in ASYNC + [signal.SIGINT] if bits & (1 << (s - 1))}


def module_threads_seen(procs, workers, wanted=40, rounds=3000):
    """Reads the signal masks of the threads of every child that are
    neither its main thread nor one of its workers (the module's threads:
    the pool's validation thread); returns how many were read and those that
    left an asynchronous signal unblocked."""
    seen, unblocked = 0, []
    for _ in range(rounds):
        for p in procs:
            try:
                tids = [int(t) for t in os.listdir(f"/proc/{p.pid}/task")]
            except OSError:
                continue
            for tid in tids:
                if tid == p.pid or tid in workers[p.pid]:
                    continue
                blocked = blocked_signals(p.pid, tid)
                if blocked is None:
                    continue
                seen += 1
                if set(ASYNC) - blocked:
                    unblocked.append((p.pid, tid, sorted(set(ASYNC) - blocked)))
        if seen >= wanted:
            break
    return seen, unblocked


def test_ctrl_c_with_module_threads_ends_every_run(server):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    args = [server.host, str(server.port), server.user, server.password, server.database]
    procs = [subprocess.Popen([sys.executable, "-c", CHILD] + args, env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    try:
        workers = {}
        for p in procs:
            words = p.stdout.readline().split()
            assert words[:1] == ["ready"]
            workers[p.pid] = {int(w) for w in words[1:]}
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        # The threads are busy connecting by now: every thread of the module
        # blocks what its starter leaves unblocked.
        seen, unblocked = module_threads_seen(procs, workers)
        assert seen > 0, "no thread of the module was seen"
        assert unblocked == [], unblocked
        for p in procs:
            p.send_signal(signal.SIGINT)
        statuses, reports = [], []
        # Far beyond what ending takes; the sleep asked for is 600 s.
        end = time.monotonic() + 120
        for p in procs:
            try:
                statuses.append(p.wait(timeout=max(end - time.monotonic(), 1)))
            except subprocess.TimeoutExpired:
                statuses.append("still running")
                reports.append(where_it_waits(p))
        assert statuses == [-signal.SIGINT] * RUNS, "\n".join(reports)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.communicate()
