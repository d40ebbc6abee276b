"""Cost of the values written into text batches: executemany of an UPDATE
(one statement per parameter set, values inlined) over ROWS rows, with
strings of three kinds (plain ASCII, holding a quote, holding a
backslash), for our module (and an earlier build of it, when given) and
mysqlclient beside. Prints the client CPU per row (process time, so the
server's work is not counted) and the bytes the server received per row
(its session counter Bytes_received).

    python3 bench/e2e/literals.py [--rows N] [--base-module-dir DIR]

with MYSQL_TEST_HOST, _PORT, _USER, _PASSWORD and _DATABASE set (as
tests/server/mariadb.sh writes them) and the module in $ZQ_BUILD_DIR/python.
A benchmark, not a test: nothing checks a timing."""
import argparse
import json
import os
import subprocess
import sys

KINDS = {
    "plain": "value %06d of plain text",
    "quote": "O'Brien's value %06d",
    "backslash": "C:\\dir\\value %06d",
}

CHILD = r"""
import json, os, sys, time
driver, rows, kind, pattern = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
e = os.environ
if driver == "mysqlclient":
    import MySQLdb
    conn = MySQLdb.connect(host=e["MYSQL_TEST_HOST"], port=int(e["MYSQL_TEST_PORT"]), user=e["MYSQL_TEST_USER"],
                           passwd=e["MYSQL_TEST_PASSWORD"], db=e["MYSQL_TEST_DATABASE"], charset="utf8mb4",
                           autocommit=True)
    marker = "%s"
else:
    sys.path.insert(0, driver)
    import mysql
    conn = mysql.connect(host=e["MYSQL_TEST_HOST"], port=int(e["MYSQL_TEST_PORT"]), user=e["MYSQL_TEST_USER"],
                         password=e["MYSQL_TEST_PASSWORD"], database=e["MYSQL_TEST_DATABASE"], charset="utf8mb4")
    marker = "?"
cur = conn.cursor()
cur.execute("DROP TABLE IF EXISTS zq_bench_lit")
cur.execute("CREATE TABLE zq_bench_lit (id INT PRIMARY KEY, s VARCHAR(64)) DEFAULT CHARSET utf8mb4")
cur.executemany("INSERT INTO zq_bench_lit (id) VALUES (" + marker + ")", [(i,) for i in range(rows)])
params = [(pattern % i, i) for i in range(rows)]
def received():
    cur.execute("SHOW SESSION STATUS LIKE 'Bytes_received'")
    return int(cur.fetchone()[1])
before = received()
started = time.process_time()
cur.executemany("UPDATE zq_bench_lit SET s = " + marker + " WHERE id = " + marker, params)
cpu = time.process_time() - started
sent = received() - before
cur.execute("SELECT COUNT(*) FROM zq_bench_lit WHERE s = " + marker, (pattern % 7,))
assert cur.fetchone()[0] == 1
cur.execute("DROP TABLE zq_bench_lit")
print(json.dumps({"cpu_us_per_row": cpu * 1e6 / rows, "bytes_per_row": sent / rows}))
"""


def run(driver, rows, kind):
    out = subprocess.run([sys.executable, "-c", CHILD, driver, str(rows), kind, KINDS[kind]],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--base-module-dir", default="")
    args = ap.parse_args()
    ours = os.path.join(os.environ.get("ZQ_BUILD_DIR", "build"), "python")
    drivers = [("ours", ours)]
    if args.base_module_dir:
        drivers.append(("ours, earlier build", args.base_module_dir))
    drivers.append(("mysqlclient", "mysqlclient"))
    print("| driver | values | client CPU per row (us) | bytes sent per row |")
    print("|---|---|---|---|")
    for name, driver in drivers:
        for kind in KINDS:
            r = run(driver, args.rows, kind)
            print("| %s | %s | %.2f | %.1f |" % (name, kind, r["cpu_us_per_row"], r["bytes_per_row"]))


if __name__ == "__main__":
    main()
