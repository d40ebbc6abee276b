"""Interleaved rounds of small loops, each a fresh process, beside
mysqlclient and earlier builds of the module: point queries (main thread
and a thread of its own), connect + close, connect + SELECT 1 + close,
executemany (1 x 100,000 rows and 50 x 1,000 rows, both threads), the
system calls a point query makes (strace -f -c over two children, the
difference) and the time a 64 MiB statement text takes from execute to its
first large send (strace -tt).

    python3 bench/e2e/rounds.py --rounds 5 now=build-release/python \\
        base=/tmp/592608d/build-release/python

Needs the MYSQL_TEST_* variables of tests/server/mariadb.sh and strace.
Medians of wall and CPU seconds of the client process are printed."""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MARK = b"BENCH-MARK\n"


def connect(drv, autocommit=True):
    """Both drivers in the same autocommit mode, asked for explicitly:
    mysqlclient's own default is off, which costs it a `SET autocommit=0`
    round trip at every connect that our module (on by default) does not
    make."""
    env = os.environ
    kw = dict(host=env["MYSQL_TEST_HOST"], port=int(env["MYSQL_TEST_PORT"]), user=env["MYSQL_TEST_USER"])
    if drv == "mysqlclient":
        import MySQLdb
        return MySQLdb.connect(passwd=env["MYSQL_TEST_PASSWORD"], db=env["MYSQL_TEST_DATABASE"],
                               charset="utf8mb4", autocommit=autocommit, **kw), "%s"
    sys.path.insert(0, drv)
    import mysql
    return mysql.connect(password=env["MYSQL_TEST_PASSWORD"], database=env["MYSQL_TEST_DATABASE"],
                         autocommit=autocommit, **kw), ":a"


def child(drv, kind, n):
    """One loop in this process; prints wall and CPU seconds."""
    where = "thread" if kind.endswith("-thread") else "main"
    kind = kind.replace("-thread", "")
    if kind in ("connect", "connect-select"):
        connect(drv)[0].close()

        def body():
            for _ in range(n):
                c = connect(drv)[0]
                if kind == "connect-select":
                    cur = c.cursor()
                    cur.execute("SELECT 1")
                    cur.fetchall()
                    cur.close()
                c.close()
    elif kind == "point":
        c, m = connect(drv)
        cur = c.cursor()
        sql = "SELECT id, v FROM rounds_pq WHERE id = " + m

        def body():
            for i in range(n):
                cur.execute(sql, (i % 1000 + 1,))
                cur.fetchall()
        body()  # the statement prepared, the pages touched
    elif kind in ("many", "many-loop"):
        c, m = connect(drv, autocommit=False)
        cur = c.cursor()
        cur.execute("CREATE TABLE IF NOT EXISTS rounds_em (id INT PRIMARY KEY, big BIGINT, dbl DOUBLE, "
                    "name VARCHAR(40), day DATE)")
        cur.execute("TRUNCATE TABLE rounds_em")
        import datetime
        d0 = datetime.date(2020, 1, 1).toordinal()
        rows = [(i, i * 1000003, i / 7.0, "name-%d" % i, datetime.date.fromordinal(d0 + i % 3650))
                for i in range(n)]
        marks = ", ".join(["%s"] * 5 if m == "%s" else [":" + k for k in "abcde"])
        sql = "INSERT INTO rounds_em VALUES (%s)" % marks
        per = 1000 if kind == "many-loop" else n

        def body():
            for k in range(0, n, per):
                cur.executemany(sql, rows[k:k + per])
            c.commit()
    elif kind == "text":
        c, _ = connect(drv)
        cur = c.cursor()
        sql = "SELECT LENGTH('" + "abcdefgh" * (n // 8) + "')"

        def body():
            os.write(2, MARK)
            cur.execute(sql)
            cur.fetchall()
    else:
        raise SystemExit("unknown loop " + kind)
    t0, c0 = time.perf_counter(), time.process_time()
    if where == "main":
        body()
    else:
        t = threading.Thread(target=body)
        t.start()
        t.join()
    print("%.4f %.4f" % (time.perf_counter() - t0, time.process_time() - c0))


def run(drv, kind, n, strace=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", drv, kind, str(n)]
    if strace:
        cmd = ["strace", "-f", "-o", strace[1]] + strace[0] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    return float(out[-2]), float(out[-1])


def syscalls(drv, kind, n):
    """System calls per query: children of n and 2n queries, the difference
    (each child runs its loop twice: once to warm up, once timed)."""
    counts = []
    for k in (n, 2 * n):
        with tempfile.NamedTemporaryFile(suffix=".strace") as f:
            run(drv, kind, k, (["-c", "-U", "calls,name"], f.name))
            calls = {}
            for line in open(f.name):
                p = line.split()
                if len(p) == 2 and p[0].isdigit():
                    calls[p[1]] = int(p[0])
            counts.append(calls)
    names = ("sendto", "recvfrom", "poll", "getpid", "gettid", "read", "write")
    per = {s: (counts[1].get(s, 0) - counts[0].get(s, 0)) / (2 * n) for s in names}
    return sum(per.values()), {s: v for s, v in per.items() if v}


def to_wire(drv, size):
    """Seconds from execute to the first send of more than 64 KiB."""
    with tempfile.NamedTemporaryFile(suffix=".strace") as f:
        run(drv, "text", size, (["-tt", "-e", "trace=write,sendto"], f.name))
        start = None
        for line in open(f.name):
            m = re.search(r"(\d+):(\d+):(\d+\.\d+)", line)
            if not m:
                continue
            t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
            if "BENCH-MARK" in line and start is None:
                start = t
            elif start is not None and re.search(r"(sendto|write)\(\d+, .*= (\d+)$", line):
                if int(line.rsplit("=", 1)[1]) > 65536:
                    return t - start
    return float("nan")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--only", default="", help="comma-separated loops to run (default: all)")
    p.add_argument("builds", nargs="+", help="name=module folder of a build of ours")
    a = p.parse_args(argv)
    drivers = [("mysqlclient", "mysqlclient")] + [tuple(b.split("=", 1)) for b in a.builds]
    c, _ = connect("mysqlclient")
    cur = c.cursor()
    cur.execute("CREATE TABLE IF NOT EXISTS rounds_pq (id INT PRIMARY KEY, v VARCHAR(20))")
    cur.execute("SELECT COUNT(*) FROM rounds_pq")
    if cur.fetchone()[0] != 1000:
        cur.execute("TRUNCATE TABLE rounds_pq")
        cur.executemany("INSERT INTO rounds_pq VALUES (%s, %s)", [(i, "v%d" % i) for i in range(1, 1001)])
        c.commit()
    c.close()
    loops = [("point", 5000), ("point-thread", 5000), ("connect", 300), ("connect-select", 300),
             ("many", 100000), ("many-thread", 100000), ("many-loop", 50000), ("many-loop-thread", 50000)]
    only = set(filter(None, a.only.split(",")))
    loops = [x for x in loops if not only or x[0] in only]
    times = {}
    for _ in range(a.rounds):
        for kind, n in loops:
            for name, drv in drivers:
                times.setdefault((kind, name), []).append(run(drv, kind, n))
    print("loop | " + " | ".join(n for n, _ in drivers))
    for kind, n in loops:
        cells = []
        for name, _ in drivers:
            t = times[(kind, name)]
            cells.append("%.3f / %.3f" % (statistics.median(x[0] for x in t), statistics.median(x[1] for x in t)))
        print("%s x %d | %s" % (kind, n, " | ".join(cells)))
    if not only or "syscalls" in only:
        for kind in ("point", "point-thread"):
            print("system calls per query, %s | %s" % (kind, " | ".join(
                "%.2f %s" % syscalls(drv, kind, 2000) for _, drv in drivers)))
        sys.stdout.flush()
    if not only or "text" in only:
        for _ in range(2):
            print("64 MiB text to the wire (s) | " + " | ".join(
                "%.3f" % to_wire(drv, 64 << 20) for _, drv in drivers))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main(sys.argv[1:])
