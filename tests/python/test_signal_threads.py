"""Ctrl-C reaches a program whose threads are inside the module: threads
the module starts (a connect's connector thread, the pool's check) never
take a signal meant for the process, so the main thread, asleep in
time.sleep, is woken by it and the program ends with KeyboardInterrupt's
status."""
import os
import signal
import subprocess
import sys
import time

from helpers import MODULE_DIR, plain_environment

RUNS = 20

# Threads connect by name with a time-out (each connect starts a connector
# thread of the module) and run a statement; the main thread sleeps. The
# try begins before the first thread starts: a Ctrl-C that reaches the main
# thread anywhere (a loaded machine may not have it asleep yet) ends the
# workers, which the exit waits for. SIGUSR1 writes every thread's stack,
# for the report of a child that did not end.
CHILD = r"""
import faulthandler, signal, sys, threading, time
import mysql
faulthandler.register(signal.SIGUSR1, all_threads=True)
host, port, user, password, database = sys.argv[1:6]
stop = threading.Event()

def work():
    while not stop.is_set():
        try:
            c = mysql.connect(host="localhost", port=int(port), user=user, password=password,
                              database=database, ConnectionTimeout=10)
            c.cursor().execute("SELECT 1")
            c.close()
        except mysql.Error:
            time.sleep(0.01)

try:
    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    print("ready", flush=True)
    time.sleep(600)
finally:
    stop.set()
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


def test_ctrl_c_with_module_threads_ends_every_run(server):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    args = [server.host, str(server.port), server.user, server.password, server.database]
    procs = [subprocess.Popen([sys.executable, "-c", CHILD] + args, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        # The threads are busy connecting by now.
        time.sleep(0.5)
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
