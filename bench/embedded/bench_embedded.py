"""Cost per statement on the embedded road, two builds of the module side by
side in one run: a point query (SELECT :a, read), a 100,000-row fetch, and
a connect with its close.

    python3 bench/embedded/bench_embedded.py BEFORE_MODULE_DIR AFTER_MODULE_DIR

Each build runs in a child process of its own on a copy of one data folder
made by mariadb-install-db (the embedded server starts once per process);
the builds take turns, three rounds, and the best time of each is shown."""
import os
import shutil
import subprocess
import sys
import tempfile

PROGRAM = r"""
import sys, time
import mysql
c = mysql.connect(Embedded=True)
k = c.cursor()
k.execute("CREATE DATABASE IF NOT EXISTS zq")
k.execute("CREATE TABLE IF NOT EXISTS zq.big (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB")
k.execute("SELECT COUNT(*) FROM zq.big")
if k.fetchall()[0][0] == 0:
    k.execute("SET max_recursive_iterations = 200000")
    k.execute("INSERT INTO zq.big WITH RECURSIVE s (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
              "WHERE n < 100000) SELECT n, CONCAT('row ', n) FROM s")
c.commit()
n = 3000
start = time.perf_counter()
for i in range(n):
    k.execute("SELECT :a", {"a": i})
    k.fetchall()
point = (time.perf_counter() - start) / n
start = time.perf_counter()
k.execute("SELECT id, v FROM zq.big")
rows = len(k.fetchall())
fetch = time.perf_counter() - start
assert rows == 100000, rows
c.close()
start = time.perf_counter()
for i in range(200):
    mysql.connect(Embedded=True).close()
connect = (time.perf_counter() - start) / 200
print(point * 1e6, fetch * 1e3, connect * 1e3)
"""


def main():
    builds = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="zq-embedded-bench-")
    try:
        template = os.path.join(work, "template")
        subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + template, "--skip-test-db",
                        "--auth-root-authentication-method=normal", "--skip-name-resolve",
                        "--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M"]
                       + (["--user=root"] if os.geteuid() == 0 else []), check=True, capture_output=True)
        best = {b: [float("inf")] * 3 for b in builds}
        for _ in range(3):
            for build in builds:
                home = tempfile.mkdtemp(dir=work)
                shutil.copytree(template, os.path.join(home, "data"))
                os.mkdir(os.path.join(home, "tmp"))
                with open(os.path.join(home, ".my.cnf"), "w") as f:
                    f.write("[embedded]\ndatadir=%s/data\ntmpdir=%s/tmp\ninnodb-buffer-pool-size=64M\n"
                            "innodb-log-file-size=4M\nskip-grant-tables\n" % (home, home))
                env = dict(os.environ, PYTHONPATH=build, HOME=home)
                proc = subprocess.run([sys.executable, "-c", PROGRAM], env=env, capture_output=True,
                                      text=True)
                if proc.returncode != 0:
                    sys.exit("%s failed: %s" % (build, proc.stderr[-2000:]))
                out = proc.stdout.split()
                best[build] = [min(a, float(b)) for a, b in zip(best[build], out)]
        print("| build | point query, us | 100k-row fetch, ms | connect and close, ms |")
        print("|---|---|---|---|")
        for build in builds:
            print("| %s | %.0f | %.0f | %.2f |" % (build, *best[build]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
