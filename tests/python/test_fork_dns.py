"""Forks while threads of the module resolve names.

A fork while a thread waits on a name server that never answers: the fork
does not wait for the look-up, and the child resolves names (from the hosts
file, and numeric ones) and connects. And Ctrl-C during such a look-up,
with no time-out, ends the connect at once.

A fork while a thread's look-up does slow local work: the hosts file is a
pipe that gives its text seconds late, or the hosts entry of the
name-service switch names a module that asks a daemon over a Unix socket,
which answers seconds late. The fork returns at once (it never waits for a
look-up), and each child resolves and connects.

Forks while threads resolve names from the hosts file, with the resolver's
configuration slow to read (a pipe that a feeder fills now and then, read
while the C library holds its configuration lock), beside busy loops: no
child ever waits on a lock a parent's look-up held; each resolves and
connects, with a Connection Timeout far longer than its deadline.

The name server is a UDP socket on a loopback address that takes queries
and never answers. The machine's resolver configuration is not touched:
the scenarios run in a private mount namespace (unshare -m, as root, the
way CI runs) where a resolv.conf, a hosts file and an nsswitch.conf are
bound over the real ones. Where such a namespace cannot be made the tests
are skipped."""
import contextlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

import pytest

from helpers import CHECKED_SESSION, MODULE_DIR, namespace_ready, plain_environment

# The start of every scenario: the test server's keys, and forks of a
# child() that each scenario defines, at most 8 running at once; a child
# still running at its deadline is killed and counted as hung.
START = r"""
import json
import os
import signal
import socket
import sys
import threading
import time
import mysql

config = json.loads(sys.argv[1])
server = dict(config["server"])
login = dict(port=server["port"], user=server["user"], password=server["password"],
             database=server["database"])
""" + CHECKED_SESSION + r"""
counts = {"forks": 0, "hung": 0, "exited 0": 0, "failed": 0}
waits = []
running = {}  # pid -> deadline
def reap():
    for pid, deadline in list(running.items()):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            counts["exited 0" if os.waitstatus_to_exitcode(status) == 0 else "failed"] += 1
            del running[pid]
        elif time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            counts["hung"] += 1
            del running[pid]

def fork(times):
    for _ in range(times):
        while len(running) >= 8:
            reap()
            time.sleep(0.005)
        started = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                child()
                code = 0
            except BaseException as e:
                sys.stderr.write("child: %r\n" % (e,))
            os._exit(code)
        waits.append(time.perf_counter() - started)
        counts["forks"] += 1
        running[pid] = time.monotonic() + config["deadline"]

def wait_for_children():
    while running:
        reap()
        time.sleep(0.005)
    counts["fork ms"] = sorted(round(w * 1000, 2) for w in waits)
"""

# The silent name server, bound before the module resolves anything.
SILENT_NAME_SERVER = START + r"""
silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
silent.bind((config["name server"], 53))
silent.settimeout(20)
"""


# Runs in the namespace, in an interpreter of its own. The silent name
# server is bound before the module resolves anything; a thread connects
# by a name only the name server could know, with a 1 s Connection Timeout.
# Once the first query has arrived the main thread forks: half the forks at
# once, the rest when that connect has given up while its look-up goes on.
# Prints the counts and the forks' own times as JSON.
SCENARIO = SILENT_NAME_SERVER + r"""

given_up = []
def connect_by_the_silent_name():
    started = time.monotonic()
    try:
        mysql.connect(host=config["silent name"], port=server["port"], user=server["user"],
                      password=server["password"], ConnectionTimeout=1).close()
        given_up.append("connected")
    except mysql.Error as e:
        given_up.append(round(time.monotonic() - started, 1))

threading.Thread(target=connect_by_the_silent_name, daemon=True).start()
deadline_of_connect = time.monotonic() + 15
silent.recvfrom(512)  # the look-up is under way (the query is never answered)

def child():
    # Names from the hosts file (one that only the namespace's file holds,
    # and "localhost") and a numeric host, each connected and queried.
    for host in (config["hosts name"], "localhost", server["host"]):
        session(host=host, **login)

fork(config["forks"] // 2)
while not given_up and time.monotonic() < deadline_of_connect:
    time.sleep(0.01)
fork(config["forks"] - config["forks"] // 2)
wait_for_children()
counts["connect gave up after"] = given_up
print(json.dumps(counts), flush=True)
# The thread still waits on the name server: leave without waiting for it.
os._exit(0)
"""


# Runs in the namespace: the main thread connects by the silent name with
# no time-out; a thread sends SIGINT once the query has arrived. Prints how
# the connect ended and the seconds from the signal to its end.
CTRL_C_SCENARIO = SILENT_NAME_SERVER + r"""
sent = []

def interrupt_once_asked():
    silent.recvfrom(512)
    time.sleep(0.2)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_once_asked, daemon=True).start()
try:
    mysql.connect(host=config["silent name"], port=server["port"], user=server["user"],
                  password=server["password"], ConnectionTimeout=0).close()
    outcome = "connected"
except KeyboardInterrupt:
    outcome = "interrupted"
except Exception as e:
    outcome = "error: %s" % (e,)
ended = time.monotonic()
print(json.dumps({"outcome": outcome, "after signal": round(ended - sent[0], 2) if sent else None}), flush=True)
os._exit(0)
"""


# Runs in the namespace, whose resolv.conf is a pipe that the test fills now
# and then: the C library reads it at every look-up, holding its
# configuration lock until the pipe has given it the text. Four threads
# connect by config["slow name"] without pause while the main thread forks;
# each child connects by that name with a Connection Timeout far longer
# than its deadline, so a child whose look-up waits on an inherited lock is
# killed at its deadline and counted as hung.
SLOW_CONFIGURATION_SCENARIO = START + r"""
stop = threading.Event()
rounds = [0]
failures = []

def connect_by_name():
    while not stop.is_set():
        try:
            session(host=config["slow name"], ConnectionTimeout=30, **login)
            rounds[0] += 1
        except Exception as e:
            failures.append(repr(e))
            return

def child():
    session(host=config["slow name"], ConnectionTimeout=3600, **login)

threads = [threading.Thread(target=connect_by_name) for _ in range(4)]
for t in threads:
    t.start()
while rounds[0] < len(threads) and not failures:
    time.sleep(0.01)
fork(config["forks"])
wait_for_children()
stop.set()
for t in threads:
    t.join()
counts["parent failures"] = failures
print(json.dumps(counts), flush=True)
os._exit(0)
"""


# Runs in the namespace: a thread connects by a name whose look-up stalls
# for seconds; once it has begun to wait (in the opening of the hosts pipe,
# or at the daemon, which makes the file config["stalled"]) the main thread
# forks three times. Each child connects by the numeric host, and by that
# name where it can resolve (a hosts file that is a pipe never does: the C
# library reads only a file it can seek in).
LATE_LOOK_UP_SCENARIO = START + r"""
outcome = []
def connect_by_the_late_name():
    try:
        session(host=config["late name"], ConnectionTimeout=60, **login)
        outcome.append("connected")
    except Exception as e:
        outcome.append(str(e))

def threads_of(pid):
    try:
        return ["/proc/%s/task/%s" % (pid, tid) for tid in os.listdir("/proc/%s/task" % pid)]
    except OSError:
        return []

def helpers():
    # The name helpers that serve this process (none is its child).
    mine = [b"--serve", str(os.getpid()).encode()]
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if f.read().split(b"\0")[1:3] == mine:
                    found.append(pid)
        except OSError:
            pass
    return found

def stalled():
    # The daemon has the question, or a thread of this process or of a
    # name helper of its waits in the opening of a pipe.
    if config["stalled"]:
        return os.path.exists(config["stalled"])
    threads = threads_of("self")
    for pid in helpers():
        threads += threads_of(pid)
    for thread in threads:
        try:
            with open(thread + "/wchan") as f:
                if f.read().strip() in ("wait_for_partner", "fifo_open"):
                    return True
        except OSError:
            pass
    return False

thread = threading.Thread(target=connect_by_the_late_name)
thread.start()
give_up = time.monotonic() + 30
while not stalled() and time.monotonic() < give_up:
    time.sleep(0.005)

def child():
    if config["late name resolves"]:
        session(host=config["late name"], **login)
    session(host=server["host"], **login)

for _ in range(3):
    fork(1)
    time.sleep(0.05)
wait_for_children()
thread.join()
counts["parent"] = outcome
print(json.dumps(counts), flush=True)
os._exit(0)
"""


# A name-service module that asks a daemon on the Unix socket named by
# ZQ_NAME_DAEMON whether it knows a name (one line out, one byte back, in a
# blocking read, as client modules of local daemons do) and answers
# 127.0.0.1 for the names it knows.
NAME_SERVICE_MODULE = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <nss.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int known(const char *name) {
    const char *path = getenv("ZQ_NAME_DAEMON");
    struct sockaddr_un at;
    char answer = 'n';
    size_t length = strlen(name);
    int fd;
    memset(&at, 0, sizeof at);
    if (!path || strlen(path) >= sizeof at.sun_path) return 0;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    at.sun_family = AF_UNIX;
    strcpy(at.sun_path, path);
    if (connect(fd, (struct sockaddr *)&at, sizeof at) != 0 || write(fd, name, length) != (ssize_t)length ||
        write(fd, "\n", 1) != 1 || read(fd, &answer, 1) != 1)
        answer = 'n';
    close(fd);
    return answer == 'y';
}

static size_t padding(const char *buffer) {
    uintptr_t off = (uintptr_t)buffer % sizeof(void *);
    return off ? sizeof(void *) - off : 0;
}

enum nss_status _nss_zqwait_gethostbyname4_r(const char *name, struct gaih_addrtuple **pat, char *buffer,
                                              size_t buflen, int *errnop, int *herrnop, int32_t *ttlp) {
    size_t pad = padding(buffer);
    struct gaih_addrtuple *t;
    if (buflen < pad + sizeof *t + strlen(name) + 1) {
        *errnop = ERANGE;
        *herrnop = NETDB_INTERNAL;
        return NSS_STATUS_TRYAGAIN;
    }
    if (!known(name)) {
        *errnop = ENOENT;
        *herrnop = HOST_NOT_FOUND;
        return NSS_STATUS_NOTFOUND;
    }
    t = (struct gaih_addrtuple *)(buffer + pad);
    memset(t, 0, sizeof *t);
    t->name = (char *)(t + 1);
    strcpy(t->name, name);
    t->family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", t->addr);
    *pat = t;
    if (ttlp) *ttlp = 0;
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_zqwait_gethostbyname2_r(const char *name, int af, struct hostent *result, char *buffer,
                                              size_t buflen, int *errnop, int *herrnop) {
    size_t pad = padding(buffer);
    char **list, *address;
    if (af != AF_INET) {
        *errnop = EAFNOSUPPORT;
        *herrnop = NO_DATA;
        return NSS_STATUS_NOTFOUND;
    }
    if (buflen < pad + 3 * sizeof(char *) + 4 + strlen(name) + 1) {
        *errnop = ERANGE;
        *herrnop = NETDB_INTERNAL;
        return NSS_STATUS_TRYAGAIN;
    }
    if (!known(name)) {
        *errnop = ENOENT;
        *herrnop = HOST_NOT_FOUND;
        return NSS_STATUS_NOTFOUND;
    }
    list = (char **)(buffer + pad);
    address = (char *)(list + 3);
    inet_pton(AF_INET, "127.0.0.1", address);
    list[0] = NULL;     /* no aliases */
    list[1] = address;  /* the address list */
    list[2] = NULL;
    result->h_name = address + 4;
    strcpy(result->h_name, name);
    result->h_aliases = list;
    result->h_addrtype = AF_INET;
    result->h_length = 4;
    result->h_addr_list = list + 1;
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_zqwait_gethostbyname_r(const char *name, struct hostent *result, char *buffer,
                                             size_t buflen, int *errnop, int *herrnop) {
    return _nss_zqwait_gethostbyname2_r(name, AF_INET, result, buffer, buflen, errnop, herrnop);
}
"""


def feed_late(fifo, text, late, stop):
    """Opens the pipe fifo for its first reader only after late seconds
    (the reader waits in its opening meanwhile), then hands text to each
    reader, one opening every 30 ms, until stop is set."""
    if not stop.wait(late):
        feed(fifo, text, stop)


def name_daemon(listener, known, late, stalled, stop):
    """Answers each question on listener (a name and a newline) with b"y"
    for the name known, else b"n"; the first question waits late seconds
    (the file stalled made) before its answer."""
    first = True
    while not stop.is_set():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:  # closed at the end of the scenario
            return

        def answer(conn, stall):
            with conn:
                conn.settimeout(5)
                name = b""
                while not name.endswith(b"\n"):
                    part = conn.recv(256)
                    if not part:
                        return
                    name += part
                if stall:
                    open(stalled, "w").close()
                    stop.wait(late)
                conn.sendall(b"y" if name.strip() == known.encode() else b"n")

        threading.Thread(target=answer, args=(conn, first), daemon=True).start()
        first = False


def feed(fifo, text, stop):
    """Hands text to each reader of the pipe fifo, one opening every 30 ms,
    until stop is set."""
    while not stop.is_set():
        fd = os.open(fifo, os.O_WRONLY)  # waits for a reader
        try:
            os.write(fd, text)
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)
        stop.wait(0.03)


def name_service_module(folder):
    """Builds NAME_SERVICE_MODULE into folder as libnss_zqwait.so.2; skips
    the test where no C compiler is at hand."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler for the name-service module")
    source = os.path.join(folder, "nss_zqwait.c")
    with open(source, "w") as f:
        f.write(NAME_SERVICE_MODULE)
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", os.path.join(folder, "libnss_zqwait.so.2"), source],
                   env=plain_environment(), check=True, capture_output=True)


def run_scenario(server, forks, resolver_options, scenario=SCENARIO, fed=False, late=None, busy_loops=0,
                 slow_name="localhost"):
    """Runs a scenario in a namespace of its own; returns its report. With
    fed, resolv.conf is a pipe that feed() fills meanwhile. With late, a
    pair (where, seconds), the first look-up of config["late name"] stalls
    for those seconds: where "hosts", in the hosts file (a pipe, see
    feed_late()); where "resolv.conf", in the resolver's configuration (a
    pipe likewise, read while the C library holds its configuration lock);
    where "name service", in a name-service module's daemon (see
    name_daemon()). busy_loops processes spin meanwhile."""
    reason = namespace_ready()
    if reason:
        pytest.skip(reason)
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as cleanup:
        # Run last to first: the feeders and the daemon are told to stop and
        # woken before they are joined.
        name_server = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        resolv_conf = os.path.join(tmp, "resolv.conf")
        text = "nameserver %s\noptions %s\n" % (name_server, resolver_options)
        late_name = "zq-fork-child.test"
        stop = threading.Event()
        threads, pipes = [], []

        def in_background(target, *args):
            threads.append(threading.Thread(target=target, args=args))
            threads[-1].start()

        def stop_all():
            stop.set()
            for path in pipes:
                os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))  # ends a feeder's wait for a reader
            for thread in threads:
                thread.join()

        cleanup.callback(stop_all)

        def pipe(path):
            os.mkfifo(path)
            pipes.append(path)

        if fed:
            pipe(resolv_conf)
            in_background(feed, resolv_conf, text.encode(), stop)
        elif late and late[0] == "resolv.conf":
            late_name = "zq-fork-twice.test"  # the resolver's to order, not the hosts file's alone
            pipe(resolv_conf)
            in_background(feed_late, resolv_conf, text.encode(), late[1], stop)
        else:
            with open(resolv_conf, "w") as f:
                f.write(text)
        hosts = os.path.join(tmp, "hosts")
        # zq-fork-twice.test has two different addresses, which the resolver
        # orders (the server listens on one; the other refuses at once).
        hosts_text = ("127.0.0.1 localhost zq-fork-child.test\n::1 localhost ip6-localhost\n"
                      "127.0.0.1 zq-fork-twice.test\n127.0.0.2 zq-fork-twice.test\n")
        nsswitch = os.path.join(tmp, "nsswitch.conf")
        nsswitch_text = "passwd: files\ngroup: files\nhosts: files dns\n"
        stalled = None
        env = dict(os.environ)
        env["PYTHONPATH"] = MODULE_DIR
        if late and late[0] == "hosts":
            pipe(hosts)
            in_background(feed_late, hosts, hosts_text.encode(), late[1], stop)
        else:
            with open(hosts, "w") as f:
                f.write(hosts_text)
        if late and late[0] == "name service":
            name_service_module(tmp)
            late_name = "zq-daemon-name.test"
            stalled = os.path.join(tmp, "stalled")
            nsswitch_text = "passwd: files\ngroup: files\nhosts: files zqwait\n"
            listener = cleanup.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
            env["ZQ_NAME_DAEMON"] = os.path.join(tmp, "daemon")
            listener.bind(env["ZQ_NAME_DAEMON"])
            listener.listen(64)
            listener.settimeout(0.05)
            in_background(name_daemon, listener, late_name, late[1], stalled, stop)
            env["LD_LIBRARY_PATH"] = tmp + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
        with open(nsswitch, "w") as f:
            f.write(nsswitch_text)
        for _ in range(busy_loops):
            loop = subprocess.Popen([sys.executable, "-c", "while True: pass"], env=plain_environment())
            cleanup.callback(loop.wait)
            cleanup.callback(loop.kill)
        config = {
            "name server": name_server, "silent name": "zq-silent-name.invalid",
            "hosts name": "zq-fork-child.test", "late name": late_name, "stalled": stalled,
            "late name resolves": not (late and late[0] == "hosts"), "slow name": slow_name,
            "forks": forks, "deadline": 20,
            "server": dict(host=server.host, port=server.port, user=server.user, password=server.password,
                           database=server.database),
        }
        shell = ('mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && '
                 'mount --bind "$3" /etc/nsswitch.conf && shift 3 && exec "$@"')
        proc = subprocess.run(["unshare", "-m", "sh", "-c", shell, "sh", resolv_conf, hosts, nsswitch,
                               sys.executable, "-c", scenario, json.dumps(config)],
                              env=env, capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])


def test_forks_do_not_wait_for_a_silent_name_server_and_children_resolve(server):
    # The look-up waits 30 s (the longest the resolver allows) for an
    # answer that never comes; 35 forks come meanwhile, and every child
    # resolves its names and exits 0 within its deadline.
    forks = 35
    counts = run_scenario(server, forks, "timeout:30 attempts:1")
    assert counts["forks"] == forks, counts
    assert counts["hung"] == 0, counts
    assert counts["exited 0"] == forks, counts
    # The connect gave up at its own time-out, not at the look-up's end.
    assert counts["connect gave up after"] and counts["connect gave up after"][0] != "connected", counts
    assert counts["connect gave up after"][0] < 1 + 5, counts
    # Not a timing bound: a fork that waited for the look-up would take the
    # name server's whole 30 s time-out.
    assert max(counts["fork ms"]) < 5000, counts


def test_ctrl_c_ends_a_look_up_that_has_no_time_out(server):
    # The name server never answers and the resolver would wait 30 s; the
    # connect has no time-out of its own. SIGINT ends it at once.
    report = run_scenario(server, 0, "timeout:30 attempts:1", CTRL_C_SCENARIO)
    assert report["outcome"] == "interrupted", report
    # Not a timing bound: a look-up on the caller's thread would end only
    # with the name server's 30 s.
    assert report["after signal"] < 5, report


@pytest.mark.parametrize("where", ["hosts", "resolv.conf", "name service"])
def test_a_fork_beside_a_slow_local_look_up_returns_at_once(server, where):
    # A thread's look-up stalls for 4 s in local work: opening a hosts file
    # (a pipe) that comes late; opening the resolver's configuration (a pipe
    # too) while the C library holds its configuration lock, which each
    # child is therefore forked with, taken for good; or a name-service
    # module's read from its daemon. The three forks meanwhile return at
    # once; each child connects (by the name too, where it resolves at all:
    # a child that looked it up with its own resolver would wait on that
    # lock until its deadline).
    counts = run_scenario(server, 3, "attempts:1", LATE_LOOK_UP_SCENARIO, late=(where, 4))
    print(counts)
    if where == "hosts":
        assert len(counts["parent"]) == 1 and "Unknown host" in counts["parent"][0], counts
    else:
        assert counts["parent"] == ["connected"], counts
    assert counts["forks"] == 3 and counts["exited 0"] == 3, counts
    # The bound under test: a fork that waited for the look-up would take
    # most of its 4 s (3.5 s and more, measured); a fork itself, of a
    # process under the sanitizer, takes up to a few hundred milliseconds,
    # and more on a machine loaded many times over.
    assert max(counts["fork ms"]) < 2500, counts


# The sanitizer runtime's allocator takes no care of fork(): a child forked
# while another thread is inside it waits on the allocator's own lock for
# good. The parent's threads here allocate without pause, so this test runs
# on the plain build (as the fork storms do).
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not safe across fork()")
@pytest.mark.parametrize("name", ["localhost", "zq-fork-twice.test"])
def test_no_child_inherits_a_look_up_of_a_slow_configuration(server, name):
    # Each look-up of the parent's four threads that asks the C library's
    # resolver holds its configuration lock until the pipe gives it the
    # text, tens of milliseconds at a time, while four busy loops keep the
    # machine's cores taken: "localhost" (one address in the hosts file)
    # and a name the hosts file gives two addresses. Every child resolves
    # the name and connects within its deadline, though its Connection
    # Timeout would let it wait an hour.
    forks = 64
    counts = run_scenario(server, forks, "attempts:1", SLOW_CONFIGURATION_SCENARIO, fed=True, busy_loops=4,
                          slow_name=name)
    print(counts)
    assert counts["parent failures"] == [], counts
    assert counts["forks"] == forks, counts
    assert counts["hung"] == 0, counts
    assert counts["exited 0"] == forks, counts
