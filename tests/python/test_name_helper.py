"""The name helper (mysql-resolve) as a program sees it.

Look-ups by a name only the name server knows, in a private mount namespace
with a loopback name server (name_namespace.py), beside getaddrinfo:
- a thread that forks every few milliseconds children that outlive the
  look-ups (they keep copies of whatever descriptors were open at the fork)
  delays no connect;
- the helper stays out of the program's own process handling: it is no
  child of the program, so no SIGCHLD, os.waitpid(-1) never reports it
  (also while a look-up is under way), the
  program's own child is reported to os.wait() as it is, one helper is
  kept across look-ups, a forked child looks up with a helper of its own,
  and no helper outlives the process;
- a helper that is missing, not executable, crashes, writes garbage,
  answers with an address of a family not asked for, or closes its output
  and lingers is named in the error with its path; one that answers and
  keeps its socket open answers at once. These use a copy of the module
  with a stand-in beside it, and no namespace."""
import os
import shutil
import socket
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import CHECKED_SESSION, MODULE_DIR, namespace_ready, plain_environment
from name_namespace import name_namespace, run_script

NAME = "db.zq-name-helper.test"
SILENT = "silent.zq-name-helper.test"

START = r"""
import json
import os
import sys
import threading
import time
import mysql

config = json.loads(sys.argv[1])
server = dict(config["server"])
login = dict(port=server["port"], user=server["user"], password=server["password"],
             database=server["database"])
""" + CHECKED_SESSION + r"""
def helpers():
    # The name helpers that serve this process (none is its child).
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if len(words) >= 3 and words[0].endswith(b"/mysql-resolve") and words[1:3] == [
                b"--serve", str(os.getpid()).encode()]:
            found.append(int(pid))
    return sorted(found)

def children():
    # This process's own children (every thread's).
    pids = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return sorted(pids)
"""

# A thread forks every config["fork every"] seconds; each child sleeps
# config["child life"] seconds and leaves with os._exit. Meanwhile the main
# thread connects config["connects"] times by the name server's name with a
# Connection Timeout of 3 s. Prints the failures and the slowest connect.
FORKS_BESIDE_LOOK_UPS = START + r"""
import signal
stop = threading.Event()
children = []
def forker():
    while not stop.is_set():
        pid = os.fork()
        if pid == 0:
            time.sleep(config["child life"])
            os._exit(0)
        children.append(pid)
        for p in list(children):
            if os.waitpid(p, os.WNOHANG)[0]:
                children.remove(p)
        time.sleep(config["fork every"])

thread = threading.Thread(target=forker)
thread.start()
failures, slowest = [], 0.0
for _ in range(config["connects"]):
    started = time.monotonic()
    try:
        session(host=config["name"], ConnectionTimeout=3, **login)
    except Exception as e:
        failures.append(str(e).splitlines()[0])
    slowest = max(slowest, time.monotonic() - started)
stop.set()
thread.join()
for p in children:
    os.kill(p, signal.SIGKILL)
    os.waitpid(p, 0)
print(json.dumps({"failures": failures, "slowest": round(slowest, 2)}), flush=True)
"""


def server_config(server):
    return dict(host=server.host, port=server.port, user=server.user, password=server.password,
                database=server.database)


def namespace_or_skip():
    reason = namespace_ready()
    if reason:
        pytest.skip(reason)


def environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    return env


# The sanitizer runtime's allocator takes no care of fork(): a child forked
# while another thread allocates may wait on its lock for good.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not safe across fork()")
def test_forks_that_outlive_look_ups_delay_no_connect(server):
    # Children forked every 5 ms that live 4 s each hold a copy of every
    # descriptor open at their fork, a helper's among them: a look-up that
    # read its answer until the descriptor closed waited for such a child,
    # past the 3 s time-out.
    namespace_or_skip()
    address = socket.getaddrinfo(server.host, None, socket.AF_INET)[0][4][0]
    with name_namespace({NAME: [address]}) as run:
        report = run_script(run, FORKS_BESIDE_LOOK_UPS,
                            {"server": server_config(server), "name": NAME, "connects": 60, "fork every": 0.005,
                             "child life": 4}, environment())
    print(report)
    assert report["failures"] == [], report


# The helper is never the program's: no SIGCHLD, no os.waitpid(-1) result
# (also while a look-up waits on a silent name server), the program's own
# child reported as it is; kept across look-ups; a forked child's own; gone
# once the process has ended. Prints what it saw.
PROCESS_HANDLING = START + r"""
import signal
seen = {"sigchld": 0}
signal.signal(signal.SIGCHLD, lambda *a: seen.__setitem__("sigchld", seen["sigchld"] + 1))
rounds = []
for _ in range(3):
    session(host=config["name"], **login)
    rounds.append(helpers())
seen["rounds"] = rounds

# A look-up that waits on a silent name server, in a thread.
def wait_on_the_silent_name():
    try:
        mysql.connect(host=config["silent"], ConnectionTimeout=3, **login)
    except mysql.Error:
        pass
waiter = threading.Thread(target=wait_on_the_silent_name)
waiter.start()
time.sleep(0.5)
seen["helpers while waiting"] = helpers()
seen["children while waiting"] = children()
# Another look-up meanwhile takes a helper of its own: it does not wait.
started = time.monotonic()
session(host=config["name"], **login)
seen["connect beside the waiting look-up"] = round(time.monotonic() - started, 2)
seen["helpers beside the waiting look-up"] = helpers()
try:
    seen["waitpid(-1) while waiting"] = list(os.waitpid(-1, os.WNOHANG))
except ChildProcessError:
    seen["waitpid(-1) while waiting"] = "no child"
waiter.join()
seen["sigchld before the program's child"] = seen["sigchld"]

# The program's own child: os.wait() reports it, with its status.
pid = os.fork()
if pid == 0:
    time.sleep(0.3)
    os._exit(7)
done, status = os.wait()
seen["wait"] = [done == pid, os.waitstatus_to_exitcode(status)]

# A forked child (no exec) looks up on its own.
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    outcome = "connected"
    try:
        session(host=config["name"], ConnectionTimeout=10, **login)
    except Exception as e:
        outcome = repr(e)
    os.write(write, json.dumps([outcome, helpers()]).encode())
    os._exit(0)
os.close(write)
with os.fdopen(read) as f:
    seen["child"] = json.loads(f.read())
os.waitpid(pid, 0)
seen["helpers after the child"] = helpers()
print(json.dumps(seen), flush=True)
"""


def alive(pid):
    # A process that is gone, or a zombie nobody has reaped yet.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_the_helper_stays_out_of_the_programs_process_handling(server):
    namespace_or_skip()
    address = socket.getaddrinfo(server.host, None, socket.AF_INET)[0][4][0]
    with name_namespace({NAME: [address]}, silent=[SILENT]) as run:
        seen = run_script(run, PROCESS_HANDLING, dict(server=server_config(server), name=NAME, silent=SILENT),
                          environment())
    print(seen)
    kept = seen["rounds"][0]
    assert len(kept) == 1 and seen["rounds"] == [kept] * 3, seen
    assert seen["sigchld before the program's child"] == 0, seen
    assert seen["waitpid(-1) while waiting"] == "no child", seen
    assert seen["children while waiting"] == [], seen
    # The waiting look-up took the helper kept; a look-up beside it started
    # a second one (not a timing bound: a look-up queued behind the
    # waiting one would take the name server's 2 s).
    assert seen["helpers while waiting"] == kept, seen
    assert len(seen["helpers beside the waiting look-up"]) == 2, seen
    assert seen["connect beside the waiting look-up"] < 1.5, seen
    assert seen["wait"] == [True, 7], seen
    outcome, child_helpers = seen["child"]
    assert outcome == "connected", seen
    assert len(child_helpers) == 1 and child_helpers[0] not in seen["helpers beside the waiting look-up"], seen
    # Both are kept once the name server's answer (none, after 2 s) came.
    assert seen["helpers after the child"] == seen["helpers beside the waiting look-up"], seen
    # The process has ended: its helpers end with it.
    every = seen["helpers after the child"] + child_helpers
    ending = time.monotonic() + 10
    while any(alive(pid) for pid in every) and time.monotonic() < ending:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in every), seen


# Stand-ins for the helper, beside a copy of the module. A request's answer
# frame for request 1 (the first of a process): 127.0.0.1, or ::1.
ANSWER_V4 = r"\023\000\000\000\001\000\000\000" + r"\000" * 8 + r"\001\000\004\177\000\000\001"
ANSWER_V6 = (r"\043\000\000\000\001\000\000\000" + r"\000" * 8 + r"\001\000\006" + r"\000" * 15 + r"\001"
             + r"\000" * 4)
STAND_INS = {
    "missing": (None, "could not be started: No such file or directory"),
    "not executable": ("#!/bin/sh\n", "could not be started: Permission denied"),
    "crashing": ("#!/bin/sh\nkill -SEGV $$\n", "ended without an answer"),
    "garbled": ("#!/bin/sh\nprintf 'garbled answer'\nexec sleep 30\n", "gave an answer that could not be read"),
    "other family": ("#!/bin/sh\nprintf '%s'\nexec sleep 30\n" % ANSWER_V6,
                     "answered with an address of a family not asked for"),
    "closes its output and lingers": ("#!/bin/sh\nexec 0<&- 1>&-\nexec sleep 30\n", "ended without an answer"),
    "answers and keeps its socket open": ("#!/bin/sh\nprintf '%s'\nexec sleep 30\n" % ANSWER_V4, None),
}


@pytest.mark.parametrize("kind", list(STAND_INS))
def test_a_failing_helper_is_named_with_its_path(server, tmp_path, kind):
    script, expected = STAND_INS[kind]
    module = [name for name in os.listdir(MODULE_DIR) if name.startswith("mysql.") and name.endswith(".so")][0]
    shutil.copy(os.path.join(MODULE_DIR, module), tmp_path / module)
    helper = tmp_path / "mysql-resolve"
    if script is not None:
        helper.write_text(script)
        if kind != "not executable":
            helper.chmod(stat.S_IRWXU)
    code = textwrap.dedent("""
        import sys, time, mysql
        started = time.monotonic()
        try:
            mysql.connect(host="zq-stand-in.invalid", port=%d, user=%r, password=%r, ConnectionTimeout=10).close()
            print("connected")
        except mysql.Error as e:
            print(repr(str(e)))
        print(round(time.monotonic() - started, 2))
        """) % (server.port, server.user, server.password)
    env = plain_environment() if "libasan" not in os.environ.get("LD_PRELOAD", "") else dict(os.environ)
    env["PYTHONPATH"] = str(tmp_path)
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    outcome, seconds = proc.stdout.strip().splitlines()[-2:]
    print(kind, outcome, seconds)
    if expected is None:
        assert outcome == "connected", proc.stdout
    else:
        assert "Unknown host 'zq-stand-in.invalid': the name helper %s %s" % (helper, expected) in outcome, outcome
    # Not a timing bound: a helper whose end was awaited would take the
    # whole 10 s time-out.
    assert float(seconds) < 8, proc.stdout
