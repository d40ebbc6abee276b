"""Loops of kept prepared statements with other statements between them:
prepares (the server's Com_stmt_prepare, read on another
connection) and time per round, for builds of the module beside mysqlclient
(which prepares nothing). Each loop of each driver runs in a fresh process.

    python3 bench/kept_statements.py --rounds 300 now=build-release/python \\
        base=/tmp/base/build-release/python

Needs the MYSQL_TEST_* variables of tests/server/mariadb.sh. The first six
rounds of each loop (where its texts are prepared once and settle in the
caches) are counted apart, and not timed."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from rounds import connect as connect_driver  # noqa: E402


def connect(drv):
    """A connection in autocommit mode and the driver's positional marker."""
    c, _ = connect_driver(drv)
    return c, "%s" if drv == "mysqlclient" else "?"


def two_queries(cur, m, i):
    cur.execute("SELECT v FROM bench_kept WHERE id = " + m, (i % 10 + 1,))
    cur.fetchall()
    cur.execute("SELECT id FROM bench_kept WHERE v = " + m, (i,))
    cur.fetchall()


def batch(cur, m, i):
    two_queries(cur, m, i)
    cur.executemany("UPDATE bench_kept SET v = %s WHERE id = %s" % (m, m), [(i, k) for k in (1, 2, 3)])


def transaction(start):
    def run(cur, m, i):
        cur.execute(start)
        two_queries(cur, m, i)
        cur.execute("UPDATE bench_kept SET v = %s WHERE id = 1" % m, (i,))
        cur.execute("COMMIT")
    return run


def alternate(cur, m, i):
    cur.execute("SELECT %s + 0" % m, (i,))
    cur.fetchall()
    cur.execute("SELECT 1")
    cur.fetchall()


def set_variable(cur, m, i):
    cur.execute("SET @x = 1")
    two_queries(cur, m, i)


LOOPS = {
    "executemany UPDATE between two queries": batch,
    "BEGIN, two queries, UPDATE, COMMIT": transaction("BEGIN"),
    "START TRANSACTION, two queries, UPDATE, COMMIT": transaction("START TRANSACTION"),
    "SELECT ? + 0 and SELECT 1 in turn": alternate,
    "SET @x, two queries": set_variable,
}


def prepares(probe):
    cur = probe.cursor()
    cur.execute("SHOW GLOBAL STATUS LIKE 'Com_stmt_prepare'")
    return int(cur.fetchall()[0][1])


def child(drv, loop, rounds, probe_dir):
    # One module per process: the probe's is the driver's own.
    c, m = connect(drv)
    probe = connect(probe_dir if drv == "mysqlclient" else drv)[0]
    prepares(probe)
    first = prepares(probe)
    cur = c.cursor()
    body = LOOPS[loop]
    for i in range(-5, 1):
        body(cur, m, i)
    before = prepares(probe)
    first = before - first
    t0 = time.perf_counter()
    c0 = time.process_time()
    for i in range(1, rounds + 1):
        body(cur, m, i)
    wall = time.perf_counter() - t0
    cpu = time.process_time() - c0
    count = prepares(probe) - before
    c.close()
    probe.close()
    print(json.dumps({"first": first, "prepares": count, "ms": 1000 * wall / rounds, "cpu_ms": 1000 * cpu / rounds}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--child", nargs=3)
    ap.add_argument("builds", nargs="*", help="name=module_dir")
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.rounds, args.child[2])
        return
    builds = [b.split("=", 1) for b in args.builds]
    probe_dir = builds[0][1]
    sys.path.insert(0, probe_dir)
    c, _ = connect(probe_dir)
    cur = c.cursor()
    cur.execute("CREATE TABLE IF NOT EXISTS bench_kept (id INT PRIMARY KEY, v INT)")
    cur.execute("DELETE FROM bench_kept")
    cur.executemany("INSERT INTO bench_kept VALUES (?, ?)", [(i, i) for i in range(1, 11)])
    c.close()
    drivers = [(name, path) for name, path in builds] + [("mysqlclient", "mysqlclient")]
    print("| loop | " + " | ".join("%s prepares in the first 6 rounds" % n for n, _ in builds) + " | " +
          " | ".join("%s prepares in %d rounds more" % (n, args.rounds) for n, _ in builds) + " | " +
          " | ".join("%s ms/round (CPU)" % n for n, _ in drivers) + " |")
    print("|---" * (1 + 2 * len(builds) + len(drivers)) + "|")
    for loop in LOOPS:
        results = {n: [] for n, _ in drivers}
        for _ in range(args.runs):
            for name, path in drivers:
                out = subprocess.run([sys.executable, __file__, "--rounds", str(args.rounds), "--child", path, loop,
                                      probe_dir], capture_output=True, text=True, check=True).stdout
                results[name].append(json.loads(out))
        cells = ["%d" % statistics.median(r["first"] for r in results[n]) for n, _ in builds]
        cells += ["%d" % statistics.median(r["prepares"] for r in results[n]) for n, _ in builds]
        cells += ["%.2f (%.2f)" % (statistics.median(r["ms"] for r in results[n]),
                                   statistics.median(r["cpu_ms"] for r in results[n])) for n, _ in drivers]
        print("| %s | %s |" % (loop, " | ".join(cells)))


if __name__ == "__main__":
    main()
