"""The module inside the process that loads it: while a bulk fetch builds its
rows (and runs Python code there: the finalizers of the collections that the
row objects start), the interpreter and the process stay as they were found
(allocator hooks, signal dispositions, collector settings, locale,
environment, no thread of the module's), so a fork at that moment, from a
finalizer or from another thread, leaves a child that works, and so does a
fork of a process that pools its connections; and memory that runs out
inside a method is MemoryError, never the end of the process."""
import ctypes
import gc
import locale
import os
import signal
import sys
import threading
import time
import traceback

import pytest

from helpers import connect, run_python

ROWS = 300000
BULK = ("SELECT seq, CAST(seq AS SIGNED) * 3 - 7, IF(seq MOD 7 = 0, NULL, seq MOD 1000) "
        "FROM seq_1_to_%d" % ROWS)


def bulk_row(i):
    return (i, i * 3 - 7, None if i % 7 == 0 else i % 1000)


def rows_are_right(rows, first=1):
    return all(row == bulk_row(i) for i, row in enumerate(rows, first))


# ---- what the process and the interpreter look like ----------------------

LIBC = ctypes.CDLL(None, use_errno=True)


class _ArenaHooks(ctypes.Structure):
    _fields_ = [("ctx", ctypes.c_void_p), ("alloc", ctypes.c_void_p), ("free", ctypes.c_void_p)]


class _MemHooks(ctypes.Structure):
    _fields_ = [("ctx", ctypes.c_void_p), ("malloc", ctypes.c_void_p), ("calloc", ctypes.c_void_p),
                ("realloc", ctypes.c_void_p), ("free", ctypes.c_void_p)]


def _hooks(struct, getter, *args):
    hooks = struct()
    getter(*args, ctypes.byref(hooks))
    return tuple(getattr(hooks, name) for name, _ in struct._fields_)


def _dispositions():
    # Every signal's handler, mask (the kernel's 64 bits) and flags, read
    # with sigaction itself: Python's signal.getsignal shows only its own
    # table. The layout is glibc's struct sigaction on x86-64.
    found = {}
    for sig in range(1, signal.NSIG):
        record = ctypes.create_string_buffer(152)
        if LIBC.sigaction(sig, None, record) == 0:
            raw = record.raw
            found[sig] = (raw[0:8], raw[8:16], raw[136:140])
    return found


# The C library's `environ` variable itself (what setenv and putenv change),
# read anew at each look.
ENVIRON = ctypes.POINTER(ctypes.c_char_p).in_dll(LIBC, "environ")


def _c_environment():
    entries = []
    i = 0
    while ENVIRON[i] is not None:
        entries.append(ENVIRON[i])
        i += 1
    return entries


def process_state():
    """Everything a driver could change process- or interpreter-wide."""
    return {
        "arena allocator": _hooks(_ArenaHooks, ctypes.pythonapi.PyObject_GetArenaAllocator),
        "memory allocators": [_hooks(_MemHooks, ctypes.pythonapi.PyMem_GetAllocator, ctypes.c_int(domain))
                              for domain in (0, 1, 2)],
        "signal dispositions": _dispositions(),
        "collector": (gc.isenabled(), gc.get_threshold()),
        "locale": locale.setlocale(locale.LC_ALL),
        "environment": _c_environment(),
        "sys": (sys.getrecursionlimit(), sys.getswitchinterval()),
        "threads": set(os.listdir("/proc/self/task")),
    }


def assert_as_found(found, now, where):
    # A thread some earlier test left may end meanwhile; none may start.
    extra = now["threads"] - found["threads"]
    assert not extra, "%s: %d more thread(s)" % (where, len(extra))
    changed = [key for key in found if key != "threads" and now[key] != found[key]]
    assert not changed, "%s: changed %s" % (where, ", ".join(changed))


# ---- Python code run from inside a fetch ----------------------------------

class InsideFetch:
    """Calls `action(n)` (n counting from 1) from inside the fetch that runs
    while `active` is set: each call comes from the finalizer of an object
    left as garbage in a cycle, which arms the next such object, so the
    collections that the fetch's row allocations start keep calling it."""

    def __init__(self, action):
        self.action = action
        self.calls = 0
        self.active = False
        self.failure = None

    def fetch(self, method, *args):
        _Garbage(self)
        self.active = True
        try:
            return method(*args)
        finally:
            self.active = False

    def run(self):
        self.calls += 1
        try:
            self.action(self.calls)
        except BaseException:  # a finalizer's exception is only printed
            self.failure = self.failure or traceback.format_exc()


class _Garbage:
    def __init__(self, owner):
        self.owner = owner
        self.cycle = self

    def __del__(self):
        if self.owner.active:
            self.owner.run()
            _Garbage(self.owner)


@pytest.fixture
def frequent_collections():
    """Collections every 500 container allocations while the test runs (the
    collector as it was is restored after)."""
    threshold, enabled = gc.get_threshold(), gc.isenabled()
    gc.enable()
    gc.set_threshold(500, 10, 10)
    yield
    gc.set_threshold(*threshold)
    if not enabled:
        gc.disable()
    gc.collect()


def wait_exit(pids, limit=120):
    """The children's exit statuses; children still running after `limit`
    seconds are killed and fail the test, so that a hang cannot hang the
    suite."""
    deadline = time.monotonic() + limit
    statuses = {}
    while len(statuses) < len(pids):
        for pid in pids:
            if pid not in statuses:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    statuses[pid] = status
        if len(statuses) < len(pids) and time.monotonic() > deadline:
            running = [pid for pid in pids if pid not in statuses]
            for pid in running:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            pytest.fail("%d forked child(ren) still ran after %d s" % (len(running), limit))
        time.sleep(0.05)
    return [statuses[pid] for pid in pids]


def assert_exited_cleanly(status):
    if os.WIFSIGNALED(status):
        pytest.fail("the forked child died of signal %d" % os.WTERMSIG(status))
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "the forked child exited with %d" % (
        os.WEXITSTATUS(status))


# ---- tests -----------------------------------------------------------------

def test_a_bulk_fetch_leaves_the_process_and_the_interpreter_as_found(cur, frequent_collections):
    # Read from inside fetchall and fetchmany (on plain TCP), after them,
    # while their rows live and once they are gone.
    found = process_state()
    seen = []
    inside = InsideFetch(lambda n: seen.append(process_state()) if n % 25 == 1 else None)
    cur.execute(BULK)
    rows = inside.fetch(cur.fetchall)
    assert inside.failure is None, inside.failure
    assert len(seen) > 5, "the collector ran too seldom inside the fetch"
    for i, state in enumerate(seen):
        assert_as_found(found, state, "inside fetchall (%d)" % i)
    assert_as_found(found, process_state(), "after fetchall, its rows alive")
    assert len(rows) == ROWS and rows_are_right(rows)
    del rows
    gc.collect()
    assert_as_found(found, process_state(), "after fetchall, its rows gone")
    seen.clear()
    cur.execute(BULK)
    part = inside.fetch(cur.fetchmany, ROWS // 2)
    assert inside.failure is None, inside.failure
    assert seen, "the collector never ran inside the fetch"
    for i, state in enumerate(seen):
        assert_as_found(found, state, "inside fetchmany (%d)" % i)
    assert_as_found(found, process_state(), "after fetchmany, its rows alive")
    assert len(part) == ROWS // 2 and rows_are_right(part)


def test_python_code_inside_a_fetch_sees_only_whole_objects(cur, frequent_collections):
    # A finalizer inside fetchall walks every item of every list and tuple
    # the collector knows: none has an empty slot (the row list being
    # filled among them).
    walked = []

    def walk(n):
        if n in (10, 200):
            walked.append(sum(1 for o in gc.get_objects() if type(o) in (list, tuple) for _ in o))

    inside = InsideFetch(walk)
    cur.execute(BULK)
    rows = inside.fetch(cur.fetchall)
    assert inside.failure is None, inside.failure
    assert len(walked) == 2
    assert len(rows) == ROWS and rows_are_right(rows)


def test_a_finalizer_that_forks_inside_fetchall_leaves_a_working_child(cur, frequent_collections):
    # The child goes on with the fetch the fork interrupted: it finishes it,
    # checks its rows and exits; the parent's rows are right too.
    parent = os.getpid()
    children = []

    def fork(n):
        if n == 50 and os.getpid() == parent:
            pid = os.fork()
            if pid:
                children.append(pid)

    inside = InsideFetch(fork)
    cur.execute(BULK)
    code = 2
    try:
        rows = inside.fetch(cur.fetchall)
        code = 0 if len(rows) == ROWS and rows_are_right(rows) else 1
    finally:
        if os.getpid() != parent:
            if code == 2:
                traceback.print_exc()
            sys.stderr.flush()
            os._exit(code)
    assert inside.failure is None, inside.failure
    assert children, "the finalizer never forked inside the fetch (%d calls)" % inside.calls
    for status in wait_exit(children):
        assert_exited_cleanly(status)
    assert code == 0, "the parent's rows are wrong"


def test_another_thread_forks_while_fetchall_runs_python_code(cur, server, frequent_collections):
    # Finalizers inside fetchall let another thread run and fork, at three
    # points of the fetch; each child allocates (about 150 MiB of objects),
    # connects anew and fetches.
    points = (30, 50, 70)
    parent = os.getpid()
    asked, answered = threading.Semaphore(0), threading.Semaphore(0)
    fetching = [True]
    children = []

    def child():
        code = 2
        try:
            kept = [(i, str(i) * 3, float(i)) for i in range(1000000)]
            conn = connect(server)
            fresh = conn.cursor()
            fresh.execute("SELECT seq, CONCAT('c', seq) FROM seq_1_to_50000")
            rows = fresh.fetchall()
            conn.close()
            code = 0 if rows == [(i, "c%d" % i) for i in range(1, 50001)] and len(kept) == 1000000 else 1
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(code)

    def forker():
        for _ in points:
            if not asked.acquire(timeout=120) or not fetching[0]:
                return
            try:
                pid = os.fork()
                if pid == 0:
                    child()
                children.append(pid)
            finally:
                answered.release()

    def let_it_fork(n):
        if n in points:
            asked.release()
            answered.acquire(timeout=120)

    thread = threading.Thread(target=forker)
    thread.start()
    inside = InsideFetch(let_it_fork)
    cur.execute(BULK)
    try:
        rows = inside.fetch(cur.fetchall)
    finally:
        fetching[0] = False
        asked.release()
        thread.join()
    assert os.getpid() == parent
    assert inside.failure is None, inside.failure
    assert len(children) == len(points), "the other thread forked %d times inside the fetch (%d calls)" % (
        len(children), inside.calls)
    for status in wait_exit(children):
        assert_exited_cleanly(status)
    assert len(rows) == ROWS and rows_are_right(rows)


EXHAUSTION = r"""
import resource
import mysql
conn = mysql.connect(host=%(host)r, port=%(port)d, user=%(user)r, password=%(password)r,
                     database=%(database)r)
cur = conn.cursor()
# A connection string and a cursor name the module copies whole before it
# looks at them; Python holds the text already, so only the module's own
# copy finds the address space full.
text = "SELECT 1 /* " + "x" * (256 << 20) + " */"
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
calls = [("connect", lambda: mysql.connect(text)), ("cursor", lambda: conn.cursor(name=text))]
outcomes = []
resource.setrlimit(resource.RLIMIT_AS, (size + (128 << 20), hard))
try:
    for name, call in calls:
        try:
            call()
            outcomes.append((name, "no error"))
        except Exception as e:
            outcomes.append((name, type(e).__name__))
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
cur.execute("SELECT 2")
outcomes.append(("after", cur.fetchall()))
print(outcomes)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator reserves more address space than any limit leaves")
def test_memory_running_out_inside_a_method_is_memory_error(server):
    # In a process of its own, with the address space limited: the failed
    # allocation is MemoryError from the method, and the cursor works on.
    out = run_python(EXHAUSTION % vars(server))
    assert out.strip() == str([("connect", "MemoryError"), ("cursor", "MemoryError"), ("after", [(2,)])])


POOLING_PARENT = r"""
import os
import sys
import time
import mysql
kw = dict(host=%(host)r, port=%(port)d, user=%(user)r, password=%(password)r, database=%(database)r)
def session(conn):
    cur = conn.cursor()
    cur.execute("SELECT CONNECTION_ID()")
    return cur.fetchone()[0]
mysql.connection_pool.enabled = True
first = mysql.connect(**kw)
parent = session(first)
first.close()  # idle in the pool, its validation thread started
pid = os.fork()
if pid == 0:
    conn = mysql.connect(**kw)
    own = session(conn)
    conn.close()
    # A normal exit: the module's cleanup at exit runs in the child too.
    sys.exit(0 if own != parent else 3)
deadline = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("the child hung at exit")
        sys.exit(1)
    time.sleep(0.05)
again = mysql.connect(**kw)
print(os.waitstatus_to_exitcode(status), again.pooled, session(again) == parent)
again.close()
"""


def test_a_child_of_a_pooling_process_works_and_leaves_the_parent_s_pool_alone(server):
    # The child inherits the pools with an idle session whose socket it
    # shares with the parent, and a validation thread that does not run in
    # it: it connects through a pool of its own and exits as Python programs
    # do (it used to hang there, waiting for that thread); the parent then
    # takes its own pooled session again, untouched.
    out = run_python(POOLING_PARENT % vars(server))
    assert out.split() == ["0", "True", "True"], out
