"""Large single values beside mysqlclient: a SHOW whose LIKE pattern is a
bound 64 MB string (the value written into the text by the driver), and a
200 MB `REPEAT` result fetched whole. Each run is a fresh process; wall and
CPU seconds of the client process are printed (the server's work is in the
wall time only).

    python3 bench/e2e/large.py --rounds 2 now=build-release/python \\
        base=/tmp/592608d/build-release/python

Needs the MYSQL_TEST_* variables of tests/server/mariadb.sh (its server
allows 1 GB packets). A benchmark, not a test: nothing checks a timing."""
import argparse
import os
import subprocess
import sys
import time

SHOW_BYTES = 64 * 1000 * 1000
REPEAT_BYTES = 200 * 1000 * 1000


def child(drv, kind):
    env = os.environ
    kw = dict(host=env["MYSQL_TEST_HOST"], port=int(env["MYSQL_TEST_PORT"]), user=env["MYSQL_TEST_USER"])
    if drv == "mysqlclient":
        import MySQLdb
        c = MySQLdb.connect(passwd=env["MYSQL_TEST_PASSWORD"], db=env["MYSQL_TEST_DATABASE"], charset="utf8mb4", **kw)
        mark = "%s"
    else:
        sys.path.insert(0, drv)
        import mysql
        c = mysql.connect(password=env["MYSQL_TEST_PASSWORD"], database=env["MYSQL_TEST_DATABASE"], **kw)
        mark = "?"
    cur = c.cursor()
    value = "abcdefgh" * (SHOW_BYTES // 8)
    t0, c0 = time.perf_counter(), time.process_time()
    if kind == "show":
        cur.execute("SHOW VARIABLES LIKE " + mark, (value,))
        rows = cur.fetchall()
        assert len(rows) == 0
    else:
        cur.execute("SELECT REPEAT('a', %d)" % REPEAT_BYTES)
        rows = cur.fetchall()
        assert len(rows[0][0]) == REPEAT_BYTES
    print("%.3f %.3f" % (time.perf_counter() - t0, time.process_time() - c0))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("builds", nargs="+", help="name=module folder of a build of ours")
    a = p.parse_args(argv)
    drivers = [("mysqlclient", "mysqlclient")] + [tuple(b.split("=", 1)) for b in a.builds]
    for kind in ("show", "repeat"):
        for _ in range(a.rounds):
            cells = []
            for name, drv in drivers:
                out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", drv, kind],
                                     check=True, capture_output=True, text=True).stdout.split()
                cells.append("%s %s / %s" % (name, out[-2], out[-1]))
            print(kind + " | " + " | ".join(cells), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main(sys.argv[1:])
