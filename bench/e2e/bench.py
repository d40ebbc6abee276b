#!/usr/bin/python3
"""End-to-end benchmarks of the `mysql` module against mysqlclient (MySQLdb),
PyMySQL and the C client library floor, on one local MariaDB server.

run.sh is the one command: it installs what is missing, builds the module and
the C floor, starts a throwaway server and calls this script, which

  * loads the data (bench_rows: 8 columns, bench_insert: 4 columns),
  * runs every workload for every driver several times, each run in a fresh
    process (`bench.py worker ...`, or the floor binary), interleaving the
    drivers so that drift of the machine hits all of them alike,
  * checks each run's row count and a workload-specific check value, so that
    a driver that returns the wrong rows is reported, never timed,
  * prints medians and the ratio to mysqlclient as a Markdown table.

The threads workload runs several threads, each on its own connection, each
waiting on SELECT SLEEP: its wall time shows whether a driver lets threads
wait for the server in parallel (the C floor does not run it).

Every driver runs the same DB API calls; only the statement text differs by
paramstyle ("named" `:name` for ours, "format" `%s` for the others). Timings
cover the workload only: imports, the connection (except in the connect
workload) and building the input rows happen before the clock starts.

A driver that cannot run a workload (our module while `connect` is not there
yet, for one) gets "n/a (stage: error)" in its cell; the script still exits 0.
Benchmarks are not tests: nothing fails on a timing.
"""
import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time

DRIVERS = ("c", "mysqlclient", "pymysql", "mysql", "mysql-decimal")
DRIVER_TITLES = {
    "c": "C library (libmariadb)",
    "mysqlclient": "mysqlclient",
    "pymysql": "PyMySQL",
    "mysql": "mysql (ours)",
    "mysql-decimal": "ours, DECIMAL as Decimal",
}
# Our module, as it comes and with a connection-wide type cast that gives
# DECIMAL columns as decimal.Decimal (its default gives float), the type the
# other drivers build.
OURS = ("mysql", "mysql-decimal")
MYSQL_DECIMAL_TYPE = 214
WORKLOADS = ("fetchall", "fetchone", "fetchmany", "executemany", "point", "connect", "threads")
# The drivers that run each workload where not all do: the C floor has no
# threads workload (it measures the driver's own share of a query).
ONLY = {"threads": ("mysqlclient", "pymysql") + OURS}

COLUMNS = "id, big, dbl, amount, name, dt, bin, nint"
SELECT_ALL = "SELECT %s FROM bench_rows" % COLUMNS

FULL = dict(rows=200_000, inserts=100_000, points=10_000, connects=1_000, threads=16, runs=5)
QUICK = dict(rows=20_000, inserts=10_000, points=1_000, connects=100, threads=8, runs=3)
# Each thread of the threads workload runs this many SELECT SLEEP(0.2).
SLEEPS_PER_THREAD = 3
SLEEP_SECONDS = 0.2


# ---------------------------------------------------------------- the data

def point_keys(count, table_rows):
    """The primary keys of the point SELECTs: the C floor makes the same ones."""
    keys = []
    k = 12345
    for _ in range(count):
        k = (k * 1103515245 + 12345) & 0x7FFFFFFF
        keys.append(k % table_rows + 1)
    return keys


def insert_rows(count):
    """The rows of the executemany workload: the C floor makes the same ones."""
    return [(i + 1, (i + 1) * 1000003, (i + 1) / 7.0, "name-%d" % ((i * 7919) % 100000))
            for i in range(count)]


def load_data(server, rows):
    """Creates and fills the tables through mysqlclient. MariaDB's sequence
    engine makes the rows server-side, so loading costs a second or two."""
    import MySQLdb
    conn = MySQLdb.connect(**server_kwargs(server, "mysqlclient"))
    cur = conn.cursor()
    # A throwaway server: don't wait on the disk for every commit of the
    # insert workload (the same for every driver).
    cur.execute("SET GLOBAL innodb_flush_log_at_trx_commit = 2")
    cur.execute("DROP TABLE IF EXISTS bench_rows")
    cur.execute("DROP TABLE IF EXISTS bench_insert")
    cur.execute(
        "CREATE TABLE bench_rows ("
        " id INT NOT NULL PRIMARY KEY,"
        " big BIGINT NOT NULL,"
        " dbl DOUBLE NOT NULL,"
        " amount DECIMAL(12,2) NOT NULL,"
        " name VARCHAR(64) NOT NULL,"
        " dt DATETIME NOT NULL,"
        " bin VARBINARY(16) NOT NULL,"
        " nint INT NULL"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")
    cur.execute(
        "CREATE TABLE bench_insert ("
        " id INT NOT NULL PRIMARY KEY,"
        " big BIGINT NOT NULL,"
        " dbl DOUBLE NOT NULL,"
        " name VARCHAR(32) NOT NULL"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")
    # VARCHAR of 5 to 45 characters, VARBINARY of 1 to 16 bytes, every fifth
    # nullable INT NULL, negative and positive decimals.
    cur.execute(
        "INSERT INTO bench_rows (%s) "
        "SELECT seq, seq * 2654435761, seq / 7.0 + 0.125,"
        " (CAST(seq * 7919 %% 2000000 AS SIGNED) - 1000000) / 100,"
        " LEFT(CONCAT(MD5(seq), MD5(seq + 1)), 5 + seq %% 41),"
        " TIMESTAMP'2020-01-01 00:00:00' + INTERVAL seq * 97 SECOND,"
        " LEFT(UNHEX(MD5(seq)), 1 + seq %% 16),"
        " IF(seq %% 5 = 0, NULL, CAST(seq * 3 AS SIGNED) - 300000)"
        " FROM seq_1_to_%d" % (COLUMNS, rows))
    conn.commit()
    cur.execute("SELECT COUNT(*), SUM(nint IS NULL) FROM bench_rows")
    count, nulls = cur.fetchone()
    if count != rows or int(nulls) != rows // 5:
        raise SystemExit("loading bench_rows gave %s rows, %s NULLs" % (count, nulls))
    # Warm the buffer pool so the first timed run reads from memory too
    # (server-side: rows kept here would raise this process's RSS for nothing).
    cur.execute("SELECT SUM(LENGTH(name) + LENGTH(bin) + dbl + amount) FROM bench_rows")
    cur.fetchall()
    cur.execute("SELECT VERSION()")
    version = cur.fetchone()[0]
    conn.close()
    return version


# ---------------------------------------------------------------- drivers

def server_from_env():
    need = ("HOST", "PORT", "USER", "PASSWORD", "DATABASE")
    missing = [n for n in need if not os.environ.get("MYSQL_TEST_" + n)]
    if missing:
        raise SystemExit("bench.py: MYSQL_TEST_%s not set (run bench/e2e/run.sh)" % missing[0])
    return {n.lower(): os.environ["MYSQL_TEST_" + n] for n in need}


def server_kwargs(server, driver, autocommit=None):
    if driver == "mysqlclient":
        kw = dict(host=server["host"], port=int(server["port"]), user=server["user"],
                  passwd=server["password"], db=server["database"], charset="utf8mb4")
    else:
        kw = dict(host=server["host"], port=int(server["port"]), user=server["user"],
                  password=server["password"], database=server["database"], charset="utf8mb4")
    if autocommit is not None:
        kw["autocommit"] = autocommit
    return kw


def connection_string(server, autocommit=None):
    parts = ["Server=" + server["host"], "Port=" + server["port"],
             "User ID=" + server["user"], "Password=" + server["password"],
             "Database=" + server["database"]]
    if autocommit is not None:
        parts.append("Autocommit=" + ("True" if autocommit else "False"))
    extra = os.environ.get("ZQ_BENCH_MYSQL_OPTIONS", "").strip(";")
    if extra:
        parts.append(extra)
    return ";".join(parts)


class Driver:
    """One DB API module with its way to connect and its parameter markers."""

    def __init__(self, name, module_dir):
        self.name = name
        if name == "mysqlclient":
            import MySQLdb as module
        elif name == "pymysql":
            import pymysql as module
        elif name in OURS:
            if module_dir:
                sys.path.insert(0, module_dir)
            import mysql as module
            where = os.path.dirname(os.path.abspath(getattr(module, "__file__", "") or ""))
            if module_dir and where != os.path.abspath(module_dir):
                raise ImportError("imported mysql from %s, not from %s" % (where, module_dir))
        else:
            raise ValueError("unknown driver " + name)
        self.module = module

    def connect(self, server, autocommit=None):
        if self.name in OURS:
            conn = self.module.connect(connection_string(server, autocommit))
            if self.name == "mysql-decimal":
                import decimal
                conn.addtypecast(MYSQL_DECIMAL_TYPE, decimal.Decimal)
            return conn
        return self.module.connect(**server_kwargs(server, self.name, autocommit))

    def marker(self, name):
        return ":" + name if self.name in OURS else "%s"

    def version(self):
        return str(getattr(self.module, "__version__", None) or getattr(self.module, "version", "?"))


# ---------------------------------------------------------------- workloads
# Each returns (seconds, rows, check); `stage` names the step for errors.

class Stage:
    name = "start"


def memory_kb(key):
    """VmHWM (peak) or VmRSS of this process image from /proc. ru_maxrss is no
    use here: Linux carries it over exec from the forking parent, so every
    run would report at least the runner's own size."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss if key == "VmHWM" else 0


def timed_fetch(drv, server, args, stage, how):
    stage.name = "connect"
    conn = drv.connect(server)
    cur = conn.cursor()
    stage.name = "execute"
    rows = nulls = 0
    stage.rss_before = memory_kb("VmRSS")
    t0 = time.perf_counter()
    cur.execute(SELECT_ALL)
    stage.name = how
    if how == "fetchall":
        result = cur.fetchall()
        t1 = time.perf_counter()
        rows = len(result)
        nulls = sum(1 for r in result if r[7] is None)
        if result and drv.name != "mysql" and type(result[0][3]).__name__ != "Decimal":
            raise TypeError("DECIMAL fetched as %s, not Decimal" % type(result[0][3]).__name__)
    elif how == "fetchone":
        fetchone = cur.fetchone
        row = fetchone()
        while row is not None:
            rows += 1
            if row[7] is None:
                nulls += 1
            row = fetchone()
        t1 = time.perf_counter()
    else:
        fetchmany = cur.fetchmany
        batch = fetchmany(1000)
        while batch:
            rows += len(batch)
            for row in batch:
                if row[7] is None:
                    nulls += 1
            batch = fetchmany(1000)
        t1 = time.perf_counter()
    stage.name = "close"
    cur.close()
    conn.close()
    return t1 - t0, rows, nulls


def timed_executemany(drv, server, args, stage):
    stage.name = "connect"
    conn = drv.connect(server, autocommit=False)
    cur = conn.cursor()
    stage.name = "truncate"
    cur.execute("TRUNCATE TABLE bench_insert")
    data = insert_rows(args.count)
    sql = "INSERT INTO bench_insert (id, big, dbl, name) VALUES (%s, %s, %s, %s)" % tuple(
        drv.marker(n) for n in ("id", "big", "dbl", "name"))
    stage.name = "executemany"
    t0 = time.perf_counter()
    cur.executemany(sql, data)
    conn.commit()
    t1 = time.perf_counter()
    stage.name = "count"
    cur.execute("SELECT COUNT(*) FROM bench_insert")
    stored = cur.fetchone()[0]
    cur.close()
    conn.close()
    return t1 - t0, args.count, int(stored)


def timed_point(drv, server, args, stage):
    stage.name = "connect"
    conn = drv.connect(server)
    cur = conn.cursor()
    keys = point_keys(args.count, args.rows)
    sql = "SELECT %s FROM bench_rows WHERE id = %s" % (COLUMNS, drv.marker("id"))
    stage.name = "point select"
    found = total = 0
    execute, fetchone = cur.execute, cur.fetchone
    t0 = time.perf_counter()
    for k in keys:
        execute(sql, (k,))
        row = fetchone()
        if row is not None:
            found += 1
            total += row[0]
    t1 = time.perf_counter()
    stage.name = "close"
    cur.close()
    conn.close()
    return t1 - t0, found, total


def timed_connect(drv, server, args, stage):
    ones = 0
    stage.name = "connect"
    drv.connect(server).close()  # the first one pays for lazy imports
    t0 = time.perf_counter()
    for _ in range(args.count):
        stage.name = "connect"
        conn = drv.connect(server)
        stage.name = "SELECT 1"
        cur = conn.cursor()
        cur.execute("SELECT 1")
        rows = cur.fetchall()
        if len(rows) == 1 and rows[0][0] == 1:
            ones += 1
        cur.close()
        stage.name = "close"
        conn.close()
    t1 = time.perf_counter()
    return t1 - t0, args.count, ones


def timed_threads(drv, server, args, stage):
    """`count` threads, each on its own connection, each running
    SLEEP_SECONDS-long statements: the wall time is SLEEPS_PER_THREAD x
    SLEEP_SECONDS when the driver lets the threads wait in parallel, `count`
    times that when it holds the interpreter lock through the wait."""
    import threading
    stage.name = "connect"
    conns = [drv.connect(server) for _ in range(args.count)]
    sql = "SELECT SLEEP(%s)" % SLEEP_SECONDS
    start = threading.Barrier(args.count + 1)
    done, failures = [], []

    def body(conn):
        try:
            cur = conn.cursor()
            start.wait()
            for _ in range(SLEEPS_PER_THREAD):
                cur.execute(sql)
                done.append(cur.fetchone()[0])
            cur.close()
        except BaseException as e:  # reported by the main thread
            failures.append(e)
            start.abort()

    threads = [threading.Thread(target=body, args=(c,)) for c in conns]
    for t in threads:
        t.start()
    stage.name = "SELECT SLEEP"
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    t1 = time.perf_counter()
    if failures:
        raise failures[0]
    stage.name = "close"
    for c in conns:
        c.close()
    return t1 - t0, len(done), sum(1 for v in done if v == 0)


def worker(args):
    """One run of one workload in this (fresh) process; prints one JSON line."""
    stage = Stage()
    out = {}
    try:
        stage.name = "import"
        drv = Driver(args.driver, args.module_dir)
        server = server_from_env()
        if args.workload in ("fetchall", "fetchone", "fetchmany"):
            seconds, rows, check = timed_fetch(drv, server, args, stage, args.workload)
        elif args.workload == "executemany":
            seconds, rows, check = timed_executemany(drv, server, args, stage)
        elif args.workload == "point":
            seconds, rows, check = timed_point(drv, server, args, stage)
        elif args.workload == "connect":
            seconds, rows, check = timed_connect(drv, server, args, stage)
        elif args.workload == "threads":
            seconds, rows, check = timed_threads(drv, server, args, stage)
        else:
            raise ValueError("unknown workload " + args.workload)
        out = dict(seconds=seconds, rows=rows, check=check, peak_kb=memory_kb("VmHWM"),
                   before_kb=getattr(stage, "rss_before", 0))
    except BaseException as e:  # reported in the table, never a traceback
        msg = " ".join(str(e).split())
        out = dict(error="%s: %s: %s" % (stage.name, type(e).__name__, msg))
    print(json.dumps(out))
    sys.stdout.flush()
    return 0


# ---------------------------------------------------------------- the runner

def expected(workload, sizes):
    """(rows, check) that a correct run reports."""
    if workload in ("fetchall", "fetchone", "fetchmany"):
        return sizes["rows"], sizes["rows"] // 5
    if workload == "executemany":
        return sizes["inserts"], sizes["inserts"]
    if workload == "point":
        return sizes["points"], sum(point_keys(sizes["points"], sizes["rows"]))
    if workload == "threads":
        n = sizes["threads"] * SLEEPS_PER_THREAD
        return n, n
    return sizes["connects"], sizes["connects"]


def command(driver, workload, sizes, opts):
    if driver == "c":
        floor = {"fetchall": ["fetch-store", sizes["rows"]],
                 "fetchone": ["fetch-use", sizes["rows"]],
                 "fetchmany": ["fetch-use", sizes["rows"]],
                 "executemany": ["insert", sizes["inserts"]],
                 "point": ["point", sizes["points"], sizes["rows"]],
                 "connect": ["connect", sizes["connects"]]}[workload]
        return [opts.floor] + [str(x) for x in floor]
    count = {"executemany": sizes["inserts"], "point": sizes["points"],
             "connect": sizes["connects"], "threads": sizes["threads"]}.get(workload, sizes["rows"])
    cmd = [sys.executable, "-X", "faulthandler", os.path.abspath(__file__), "worker", driver, workload,
           "--rows", str(sizes["rows"]), "--count", str(count)]
    if opts.module_dir:
        cmd += ["--module-dir", opts.module_dir]
    return cmd


def run_once(driver, workload, sizes, opts):
    """One fresh process; returns its result dict (with "error" on failure)."""
    cmd = command(driver, workload, sizes, opts)
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=opts.timeout)
    except subprocess.TimeoutExpired:
        return dict(error="timeout after %d s" % opts.timeout)
    lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
    if not lines:
        why = "signal %d" % -p.returncode if p.returncode < 0 else "exit %d" % p.returncode
        tail = " ".join(p.stderr.split())[-160:]
        return dict(error="crashed (%s)%s" % (why, ": " + tail if tail else ""))
    res = json.loads(lines[-1])
    if "error" not in res:
        want_rows, want_check = expected(workload, sizes)
        if res["rows"] != want_rows or res["check"] != want_check:
            res = dict(error="wrong result: rows %s (want %s), check %s (want %s)"
                       % (res["rows"], want_rows, res["check"], want_check))
    return res


def run_all(sizes, opts):
    results = {(d, w): [] for d in opts.drivers for w in opts.workloads}
    errors = {}
    for w in opts.workloads:
        for r in range(opts.runs):
            for d in opts.drivers:
                if (d, w) in errors or d not in ONLY.get(w, DRIVERS):
                    continue
                res = run_once(d, w, sizes, opts)
                if "error" in res:
                    errors[(d, w)] = res["error"]
                    status = "n/a (%s)" % res["error"]
                else:
                    results[(d, w)].append(res)
                    status = "%.3f s" % res["seconds"]
                print("  %-11s %-12s run %d/%d: %s" % (w, d, r + 1, opts.runs, status),
                      file=sys.stderr, flush=True)
    return results, errors


# ---------------------------------------------------------------- the table

# The targets for our module: (comparison, limit on its time or memory over
# mysqlclient's, text). Workload 1 must also stay within 2x of the C floor.
GOALS = {
    "fetchall": ("<=", 0.5, "<= 0.50x, <= 2x C"),
    "fetchone": ("<", 1.0, "< 1.00x"),
    "fetchmany": ("<", 1.0, "< 1.00x"),
    "executemany": ("<", 1.0, "< 1.00x"),
    "point": ("<=", 1.5, "<= 1.50x"),
    "connect": ("<=", 1.5, "<= 1.50x"),
    # The waits overlap as well as mysqlclient's do (1.00x), within noise.
    "threads": ("<=", 1.05, "<= 1.05x"),
    "rss": ("<=", 1.0, "<= 1.00x"),
    "growth": None,
}


def titles(sizes):
    return {
        "fetchall": "1. fetchall, %s rows x 8 cols" % format(sizes["rows"], ","),
        "fetchone": "2a. fetchone loop, same rows",
        "fetchmany": "2b. fetchmany(1000), same rows",
        "executemany": "3. executemany INSERT, %s rows x 4 cols" % format(sizes["inserts"], ","),
        "point": "4. %s point SELECTs by key" % format(sizes["points"], ","),
        "connect": "5. connect + SELECT 1 + close x %s" % format(sizes["connects"], ","),
        "threads": "7. %d threads x %d SELECT SLEEP(%s), wall time" % (
            sizes["threads"], SLEEPS_PER_THREAD, SLEEP_SECONDS),
        "rss": "6. peak RSS of workload 1",
        "growth": "6b. RSS growth during workload 1",
    }


def table_rows(opts):
    return list(opts.workloads) + (["rss", "growth"] if "fetchall" in opts.workloads else [])


def medians(results, errors, opts):
    """{(driver, table row): median (float) or the error text (str)}."""
    out = {}
    for d in opts.drivers:
        for w in opts.workloads:
            runs = results[(d, w)]
            if (d, w) in errors:
                out[(d, w)] = errors[(d, w)]
            elif runs:
                out[(d, w)] = statistics.median(r["seconds"] for r in runs)
        if "fetchall" in opts.workloads:
            runs = results[(d, "fetchall")]
            if (d, "fetchall") in errors:
                out[(d, "rss")] = out[(d, "growth")] = errors[(d, "fetchall")]
            elif runs:
                out[(d, "rss")] = statistics.median(r["peak_kb"] for r in runs) / 1024.0
                out[(d, "growth")] = statistics.median(
                    max(0, r["peak_kb"] - r["before_kb"]) for r in runs) / 1024.0
    return out


def value_cell(v, base, unit):
    text = "%.3f s" % v if unit == "s" else "%.0f MiB" % v
    if isinstance(base, float) and base > 0:
        text += " (%.2fx)" % (v / base)
    return text


def print_table(sizes, med, opts, out):
    names = titles(sizes)
    head = ["workload"] + [DRIVER_TITLES[d] for d in opts.drivers]
    if "mysql" in opts.drivers:
        head.append("goal for ours")
    table = [head]
    for w in table_rows(opts):
        unit = "MiB" if w in ("rss", "growth") else "s"
        base = med.get(("mysqlclient", w))
        line = [names[w]]
        for d in opts.drivers:
            v = med.get((d, w))
            if v is None:
                line.append("-")
            elif isinstance(v, str):
                line.append("n/a (%s)" % (v if len(v) <= 64 else v[:61] + "..."))
            else:
                line.append(value_cell(v, base, unit))
        if "mysql" in opts.drivers:
            line.append(goal_cell(w, med))
        table.append(line)
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    fmt = lambda r: "| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |"
    print(fmt(table[0]), file=out)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|", file=out)
    for r in table[1:]:
        print(fmt(r), file=out)


def goal_cell(w, med):
    goal = GOALS[w]
    if goal is None:
        return ""
    op, limit, text = goal
    ours, base = med.get(("mysql", w)), med.get(("mysqlclient", w))
    if not isinstance(ours, float) or not isinstance(base, float) or base <= 0:
        return text
    ratio = ours / base
    met = ratio < limit if op == "<" else ratio <= limit
    floor = med.get(("c", w))
    if w == "fetchall" and isinstance(floor, float) and floor > 0:
        met = met and ours <= 2 * floor
    return text + (": met" if met else ": missed")


def print_errors(errors, out):
    """The full text of every error, once, with where it happened."""
    seen = {}
    for (d, w), e in errors.items():
        seen.setdefault((d, e), []).append(w)
    for (d, e), ws in seen.items():
        print("%s, %s: %s" % (DRIVER_TITLES[d], ", ".join(ws), e), file=out)


def machine_info(server_version, drivers):
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            mem = "%.0f GiB" % (int(f.readline().split()[1]) / 1024 / 1024)
    except (OSError, ValueError, IndexError):
        pass
    distro = "?"
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    distro = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    lines = ["machine: %s, %d cores, %s RAM; %s; Linux %s" %
             (cpu, os.cpu_count() or 0, mem, distro, platform.release()),
             "server: MariaDB %s on 127.0.0.1 (TCP); Python %s" %
             (server_version, platform.python_version())]
    lines.append("drivers: " + ", ".join("%s %s" % (k, v) for k, v in drivers))
    return lines


def driver_versions(opts):
    out = []
    for d in opts.drivers:
        if d == "c":
            try:
                import MySQLdb
                out.append(("libmariadb", MySQLdb.get_client_info()))
            except Exception:
                out.append(("libmariadb", "?"))
            continue
        try:
            out.append((d, Driver(d, opts.module_dir).version()))
        except Exception as e:
            out.append((d, "not importable (%s)" % " ".join(str(e).split())[:60]))
    return out


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true", help="small counts, 3 runs: a smoke run")
    p.add_argument("--runs", type=int, help="runs per driver and workload (median taken)")
    p.add_argument("--rows", type=int, help="rows of bench_rows (workloads 1, 2, 6)")
    p.add_argument("--inserts", type=int, help="rows of the executemany workload")
    p.add_argument("--points", type=int, help="point SELECTs")
    p.add_argument("--connects", type=int, help="connect loops")
    p.add_argument("--threads", type=int, help="threads of the threads workload")
    p.add_argument("--drivers", default=",".join(DRIVERS),
                   help="comma-separated subset of " + ",".join(DRIVERS))
    p.add_argument("--workloads", default=",".join(WORKLOADS),
                   help="comma-separated subset of " + ",".join(WORKLOADS))
    p.add_argument("--floor", help="the built floor binary (run.sh builds it)")
    p.add_argument("--module-dir", help="folder holding our mysql module")
    p.add_argument("--timeout", type=int, default=600, help="seconds per run")
    p.add_argument("--json", help="also write every run's result to this file")
    opts = p.parse_args(argv)

    sizes = dict(QUICK if opts.quick else FULL)
    for k in ("runs", "rows", "inserts", "points", "connects", "threads"):
        if getattr(opts, k) is not None:
            if getattr(opts, k) <= 0:
                p.error("--%s must be positive" % k)
            sizes[k] = getattr(opts, k)
    opts.runs = sizes["runs"]
    opts.drivers = [d for d in opts.drivers.split(",") if d]
    opts.workloads = [w for w in opts.workloads.split(",") if w]
    for d in opts.drivers:
        if d not in DRIVERS:
            p.error("unknown driver %s" % d)
    for w in opts.workloads:
        if w not in WORKLOADS:
            p.error("unknown workload %s" % w)
    if "c" in opts.drivers and not (opts.floor and os.access(opts.floor, os.X_OK)):
        p.error("the C floor needs --floor BINARY (or leave c out of --drivers)")

    server = server_from_env()
    print("loading %s rows ..." % format(sizes["rows"], ","), file=sys.stderr, flush=True)
    started = time.time()
    server_version = load_data(server, sizes["rows"])
    results, errors = run_all(sizes, opts)

    print()
    for line in machine_info(server_version, driver_versions(opts)):
        print(line)
    print("medians of %d runs, each in a fresh process; (x) = time or memory relative "
          "to mysqlclient, below 1.00x is better" % opts.runs)
    print()
    med = medians(results, errors, opts)
    print_table(sizes, med, opts, sys.stdout)
    print()
    if errors:
        print_errors(errors, sys.stdout)
        print()
    print("total time %.0f s" % (time.time() - started))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(dict(sizes=sizes,
                           runs={"%s/%s" % k: v for k, v in results.items()},
                           errors={"%s/%s" % k: v for k, v in errors.items()}), f, indent=1)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        wp = argparse.ArgumentParser(prog="bench.py worker")
        wp.add_argument("driver", choices=DRIVERS[1:])
        wp.add_argument("workload", choices=WORKLOADS)
        wp.add_argument("--rows", type=int, required=True)
        wp.add_argument("--count", type=int, required=True)
        wp.add_argument("--module-dir")
        sys.exit(worker(wp.parse_args(sys.argv[2:])))
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
