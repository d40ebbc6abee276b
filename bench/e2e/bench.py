#!/usr/bin/python3
"""End-to-end benchmarks of the `mysql` module against mysqlclient (MySQLdb),
PyMySQL and the C client library floor, on one local MariaDB server.

run.sh is the one command: it installs what is missing, builds the module and
the C floor, starts a throwaway server and calls this script, which

  * loads the data the chosen workloads read (bench_rows: 8 mixed columns,
    bench_dates: date and time columns, bench_ints: a million rows of three
    INTs, bench_blobs: 200 LONGBLOBs of 1 MiB, bench_insert: the INSERT
    target),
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
import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time

DRIVERS = ("c", "c-bin", "mysqlclient", "mysqlclient-ss", "pymysql", "mysql", "mysql-decimal")
DRIVER_TITLES = {
    "c": "C library, text rows",
    "c-bin": "C library, binary rows",
    "mysqlclient": "mysqlclient",
    "mysqlclient-ss": "mysqlclient, unbuffered",
    "pymysql": "PyMySQL",
    "mysql": "mysql (ours)",
    "mysql-decimal": "ours, DECIMAL as Decimal",
    "mysql-base": "ours, earlier build",
    "mysql-base2": "ours, second earlier build",
}
# An earlier build of our module (--base-module-dir), run beside the current
# one for before/after figures from one run; a second one (--base2-module-dir)
# for a figure before and after two changes.
BASE = "mysql-base"
BASE2 = "mysql-base2"
# Our module, as it comes and with a connection-wide type cast that gives
# DECIMAL columns as decimal.Decimal (its default gives float), the type the
# other drivers build.
OURS = ("mysql", "mysql-decimal", BASE, BASE2)
ALL_DRIVERS = DRIVERS + (BASE, BASE2)
MYSQL_DECIMAL_TYPE = 214
WORKLOADS = ("fetchall", "fetchone", "fetchmany", "iterate", "dates", "ints", "blobs", "executemany", "point",
             "point-alt", "connect", "threads", "executemany-thread", "executemany-loop", "point-thread")
PY_DRIVERS = ("mysqlclient", "mysqlclient-ss", "pymysql") + OURS
# The fetch workloads: (query, how the rows are read, the table they need).
# The C floor reads them twice: as text rows (mysql_real_query) and as binary
# rows (a prepared statement with bound result buffers), the form our
# module's prepared statements read.
FETCHES = {
    "fetchall": ("rows", "all"),
    "fetchone": ("rows", "one"),
    "fetchmany": ("rows", "many"),
    "iterate": ("rows", "iter"),
    "dates": ("dates", "all"),
    "ints": ("ints", "all"),
    "blobs": ("blobs", "all"),
}
# The drivers that run each workload where not all do: the C floor has no
# threads workload (it measures the driver's own share of a query), and its
# binary-row form differs from the text form only where rows are fetched.
ONLY = {"threads": PY_DRIVERS}
# The workloads a thread of Python's own runs (point-thread,
# executemany-thread) and the loop of batches: the Python drivers only.
for _w in ("executemany-thread", "executemany-loop", "point-thread"):
    ONLY[_w] = PY_DRIVERS
for _w in ("executemany", "point", "point-alt", "connect"):
    ONLY[_w] = ("c",) + PY_DRIVERS
# mysqlclient's unbuffered cursor (SSCursor) is the peer of the loops that
# take rows one at a time or a few at a time: it holds one row at once.
UNBUFFERED = "mysqlclient-ss"
for _w in WORKLOADS:
    if _w not in ("fetchone", "fetchmany", "iterate"):
        ONLY[_w] = tuple(d for d in ONLY.get(_w, ALL_DRIVERS) if d != UNBUFFERED)

COLUMNS = "id, big, dbl, amount, name, dt, bin, nint"
SELECT_ALL = "SELECT %s FROM bench_rows" % COLUMNS
# Each table's query ends with the column its check reads: NULLs of the last
# column, or (blobs) the bytes of it.
QUERIES = {
    "rows": SELECT_ALL,
    "dates": "SELECT id, d1, d2, dt, dt6, tm, nd FROM bench_dates",
    "ints": "SELECT id, a, nb FROM bench_ints",
    "blobs": "SELECT id, data FROM bench_blobs",
}
# The second statement of the alternating point SELECTs.
POINT_OTHER = "id, name, dt"
BLOB_BYTES = 1 << 20

FULL = dict(rows=200_000, inserts=100_000, points=20_000, connects=1_000, threads=16, runs=5,
            ints=1_000_000, blobs=200)
QUICK = dict(rows=20_000, inserts=10_000, points=1_000, connects=100, threads=8, runs=3,
             ints=100_000, blobs=20)
# Each thread of the threads workload runs this many SELECT SLEEP(0.2).
SLEEPS_PER_THREAD = 3
SLEEP_SECONDS = 0.2
# The loop of batches (executemany-loop): this many batches of this many rows.
LOOP_BATCHES = 50
LOOP_ROWS = 1_000


# ---------------------------------------------------------------- the data

def point_keys(count, table_rows):
    """The primary keys of the point SELECTs: the C floor makes the same ones."""
    keys = []
    k = 12345
    for _ in range(count):
        k = (k * 1103515245 + 12345) & 0x7FFFFFFF
        keys.append(k % table_rows + 1)
    return keys


INSERT_DAY0 = datetime.date(2020, 1, 1).toordinal()


def insert_rows(count):
    """The rows of the executemany workload: the C floor makes the same ones."""
    return [(i + 1, (i + 1) * 1000003, (i + 1) / 7.0, "name-%d" % ((i * 7919) % 100000),
             datetime.date.fromordinal(INSERT_DAY0 + i % 3650))
            for i in range(count)]


def tables_needed(workloads):
    need = {FETCHES[w][0] for w in workloads if w in FETCHES}
    if any(w in ("point", "point-alt") for w in workloads):
        need.add("rows")
    if any(w.startswith("executemany") for w in workloads):
        need.add("insert")
    if "point-thread" in workloads:
        need.add("rows")
    return need


def load_data(server, sizes, workloads):
    """Creates and fills the tables the workloads read, through mysqlclient.
    MariaDB's sequence engine makes the rows server-side, so loading costs
    seconds (the 200 MiB of BLOBs most)."""
    import MySQLdb
    conn = MySQLdb.connect(**server_kwargs(server, "mysqlclient"))
    cur = conn.cursor()
    # A throwaway server: don't wait on the disk for every commit of the
    # insert workload, and keep every table in memory (the same for every
    # driver).
    cur.execute("SET GLOBAL innodb_flush_log_at_trx_commit = 2")
    cur.execute("SET GLOBAL innodb_buffer_pool_size = %d" % (768 << 20))
    need = tables_needed(workloads)

    def create(name, columns, fill, count):
        cur.execute("DROP TABLE IF EXISTS " + name)
        cur.execute("CREATE TABLE %s (%s) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4" % (name, columns))
        if fill:
            # Large tables go in slices: one statement's undo log stays small.
            step = 50_000 if name != "bench_blobs" else 20
            for lo in range(0, count, step):
                cur.execute(fill + " FROM seq_%d_to_%d" % (lo + 1, min(count, lo + step)))
            conn.commit()

    if "rows" in need:
        # VARCHAR of 5 to 45 characters, VARBINARY of 1 to 16 bytes, every
        # fifth nullable INT NULL, negative and positive decimals.
        create("bench_rows",
               "id INT NOT NULL PRIMARY KEY, big BIGINT NOT NULL, dbl DOUBLE NOT NULL,"
               " amount DECIMAL(12,2) NOT NULL, name VARCHAR(64) NOT NULL, dt DATETIME NOT NULL,"
               " bin VARBINARY(16) NOT NULL, nint INT NULL",
               "INSERT INTO bench_rows (%s) "
               "SELECT seq, seq * 2654435761, seq / 7.0 + 0.125,"
               " (CAST(seq * 7919 %% 2000000 AS SIGNED) - 1000000) / 100,"
               " LEFT(CONCAT(MD5(seq), MD5(seq + 1)), 5 + seq %% 41),"
               " TIMESTAMP'2020-01-01 00:00:00' + INTERVAL seq * 97 SECOND,"
               " LEFT(UNHEX(MD5(seq)), 1 + seq %% 16),"
               " IF(seq %% 5 = 0, NULL, CAST(seq * 3 AS SIGNED) - 300000)" % COLUMNS,
               sizes["rows"])
    if "dates" in need:
        # Dates over four centuries, date-times with and without fractions,
        # times of day, every fifth last DATE NULL.
        create("bench_dates",
               "id INT NOT NULL PRIMARY KEY, d1 DATE NOT NULL, d2 DATE NOT NULL, dt DATETIME NOT NULL,"
               " dt6 DATETIME(6) NOT NULL, tm TIME NOT NULL, nd DATE NULL",
               "INSERT INTO bench_dates SELECT seq,"
               " DATE'1900-01-01' + INTERVAL seq % 146000 DAY,"
               " DATE'2000-02-29' + INTERVAL seq % 9000 DAY,"
               " TIMESTAMP'2020-01-01 00:00:00' + INTERVAL seq * 97 SECOND,"
               " TIMESTAMP'2021-06-30 12:00:00' + INTERVAL seq * 1234567 MICROSECOND,"
               " SEC_TO_TIME(seq * 7 % 86400),"
               " IF(seq % 5 = 0, NULL, DATE'1970-01-01' + INTERVAL seq % 20000 DAY)",
               sizes["rows"])
    if "ints" in need:
        create("bench_ints", "id INT NOT NULL PRIMARY KEY, a INT NOT NULL, nb INT NULL",
               "INSERT INTO bench_ints SELECT seq, CAST(seq * 7919 % 1000003 AS SIGNED) - 500000,"
               " IF(seq % 5 = 0, NULL, seq % 65536)",
               sizes["ints"])
    if "blobs" in need:
        create("bench_blobs", "id INT NOT NULL PRIMARY KEY, data LONGBLOB NOT NULL",
               "INSERT INTO bench_blobs SELECT seq, REPEAT(UNHEX(MD5(seq)), %d)" % (BLOB_BYTES // 16),
               sizes["blobs"])
    if "insert" in need:
        create("bench_insert",
               "id INT NOT NULL PRIMARY KEY, big BIGINT NOT NULL, dbl DOUBLE NOT NULL,"
               " name VARCHAR(32) NOT NULL, day DATE NOT NULL", None, 0)
    checks = {"rows": ("bench_rows", "nint", sizes["rows"]), "dates": ("bench_dates", "nd", sizes["rows"]),
              "ints": ("bench_ints", "nb", sizes["ints"])}
    for table, (name, column, count) in checks.items():
        if table in need:
            cur.execute("SELECT COUNT(*), SUM(%s IS NULL) FROM %s" % (column, name))
            got, nulls = cur.fetchone()
            if got != count or int(nulls) != count // 5:
                raise SystemExit("loading %s gave %s rows, %s NULLs" % (name, got, nulls))
    # Warm the buffer pool so the first timed run reads from memory too
    # (server-side: rows kept here would raise this process's RSS for nothing).
    warm = {"rows": "SELECT SUM(LENGTH(name) + LENGTH(bin) + dbl + amount) FROM bench_rows",
            "dates": "SELECT SUM(TO_DAYS(d1) + TO_DAYS(d2) + SECOND(tm)) FROM bench_dates",
            "ints": "SELECT SUM(a + IFNULL(nb, 0)) FROM bench_ints",
            "blobs": "SELECT SUM(LENGTH(data)) FROM bench_blobs"}
    for table, query in warm.items():
        if table in need:
            cur.execute(query)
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
    if driver in ("mysqlclient", UNBUFFERED):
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
        if name in ("mysqlclient", UNBUFFERED):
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
        kw = server_kwargs(server, self.name, autocommit)
        if self.name == UNBUFFERED:
            import MySQLdb.cursors
            kw["cursorclass"] = MySQLdb.cursors.SSCursor
        return self.module.connect(**kw)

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


def timed_fetch(drv, server, args, stage, workload):
    """Reads the workload's table whole; check = NULLs of the last column, or
    for the BLOBs the KiB of the last column."""
    table, how = FETCHES[workload]
    blobs = table == "blobs"
    stage.name = "connect"
    conn = drv.connect(server)
    cur = conn.cursor()
    stage.name = "execute"
    rows = check = 0
    stage.rss_before = memory_kb("VmRSS")
    t0 = time.perf_counter()
    cur.execute(QUERIES[table])
    stage.name = how
    if how == "all":
        result = cur.fetchall()
        t1 = time.perf_counter()
        rows = len(result)
        if blobs:
            # Through the buffer: earlier builds of our binary type lack len().
            check = sum(len(memoryview(r[-1])) for r in result) // 1024
        else:
            check = sum(1 for r in result if r[-1] is None)
        if (workload == "fetchall" and result and drv.name not in ("mysql", BASE, BASE2)
                and type(result[0][3]).__name__ != "Decimal"):
            raise TypeError("DECIMAL fetched as %s, not Decimal" % type(result[0][3]).__name__)
        del result
    elif how == "iter":
        for row in cur:
            rows += 1
            if row[-1] is None:
                check += 1
        t1 = time.perf_counter()
    elif how == "one":
        fetchone = cur.fetchone
        row = fetchone()
        while row is not None:
            rows += 1
            if row[-1] is None:
                check += 1
            row = fetchone()
        t1 = time.perf_counter()
    else:
        fetchmany = cur.fetchmany
        batch = fetchmany(1000)
        while batch:
            rows += len(batch)
            for row in batch:
                if row[-1] is None:
                    check += 1
            batch = fetchmany(1000)
        t1 = time.perf_counter()
    stage.name = "close"
    cur.close()
    conn.close()
    return t1 - t0, rows, check


def timed_executemany(drv, server, args, stage, threaded=False):
    stage.name = "connect"
    conn = drv.connect(server, autocommit=False)
    cur = conn.cursor()
    stage.name = "truncate"
    cur.execute("TRUNCATE TABLE bench_insert")
    data = insert_rows(args.count)
    sql = "INSERT INTO bench_insert (id, big, dbl, name, day) VALUES (%s, %s, %s, %s, %s)" % tuple(
        drv.marker(n) for n in ("id", "big", "dbl", "name", "day"))
    stage.name = "executemany"

    def batch():
        t0 = time.perf_counter()
        cur.executemany(sql, data)
        conn.commit()
        return t0, time.perf_counter()

    t0, t1 = on_thread(batch) if threaded else batch()
    stage.name = "count"
    cur.execute("SELECT COUNT(*) FROM bench_insert")
    stored = cur.fetchone()[0]
    cur.close()
    conn.close()
    return t1 - t0, args.count, int(stored)


def on_thread(body):
    """Runs body() on a thread of Python's own; returns what it returns."""
    import threading
    out, failures = [], []

    def run():
        try:
            out.append(body())
        except BaseException as e:  # re-raised on the calling thread
            failures.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if failures:
        raise failures[0]
    return out[0]


def timed_executemany_loop(drv, server, args, stage):
    """LOOP_BATCHES batches of LOOP_ROWS rows (the rows of workload 3), autocommit on."""
    stage.name = "connect"
    conn = drv.connect(server, autocommit=True)
    cur = conn.cursor()
    stage.name = "truncate"
    cur.execute("TRUNCATE TABLE bench_insert")
    data = insert_rows(LOOP_BATCHES * LOOP_ROWS)
    sql = "INSERT INTO bench_insert (id, big, dbl, name, day) VALUES (%s, %s, %s, %s, %s)" % tuple(
        drv.marker(n) for n in ("id", "big", "dbl", "name", "day"))
    stage.name = "executemany"
    t0 = time.perf_counter()
    for b in range(LOOP_BATCHES):
        cur.executemany(sql, data[b * LOOP_ROWS:(b + 1) * LOOP_ROWS])
    t1 = time.perf_counter()
    stage.name = "count"
    cur.execute("SELECT COUNT(*) FROM bench_insert")
    stored = cur.fetchone()[0]
    cur.close()
    conn.close()
    return t1 - t0, LOOP_BATCHES * LOOP_ROWS, int(stored)


def timed_point(drv, server, args, stage, alternate, threaded=False):
    """Point SELECTs by key; with `alternate` every second one has another
    text (fewer columns), as code that reads two things in turn does."""
    stage.name = "connect"
    conn = drv.connect(server)
    cur = conn.cursor()
    keys = point_keys(args.count, args.rows)
    sql = "SELECT %s FROM bench_rows WHERE id = %s" % (COLUMNS, drv.marker("id"))
    other = "SELECT %s FROM bench_rows WHERE id = %s" % (POINT_OTHER, drv.marker("id"))
    texts = [sql, other if alternate else sql]
    stage.name = "point select"
    execute, fetchone = cur.execute, cur.fetchone

    def loop():
        found = total = 0
        t0 = time.perf_counter()
        for i, k in enumerate(keys):
            execute(texts[i & 1], (k,))
            row = fetchone()
            if row is not None:
                found += 1
                total += row[0]
        return t0, time.perf_counter(), found, total

    t0, t1, found, total = on_thread(loop) if threaded else loop()
    stage.name = "close"
    cur.close()
    conn.close()
    return t1 - t0, found, total


def timed_connect(drv, server, args, stage):
    ones = 0
    stage.name = "connect"
    # Every driver in the same mode, asked for: mysqlclient's and PyMySQL's
    # default (autocommit off) costs them a SET at each connect.
    drv.connect(server, autocommit=True).close()  # the first one pays for lazy imports
    t0 = time.perf_counter()
    for _ in range(args.count):
        stage.name = "connect"
        conn = drv.connect(server, autocommit=True)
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
        if args.workload in FETCHES:
            seconds, rows, check = timed_fetch(drv, server, args, stage, args.workload)
        elif args.workload in ("executemany", "executemany-thread"):
            seconds, rows, check = timed_executemany(drv, server, args, stage, args.workload.endswith("-thread"))
        elif args.workload == "executemany-loop":
            seconds, rows, check = timed_executemany_loop(drv, server, args, stage)
        elif args.workload in ("point", "point-alt", "point-thread"):
            seconds, rows, check = timed_point(drv, server, args, stage, args.workload == "point-alt",
                                               args.workload == "point-thread")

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

def fetch_rows(table, sizes):
    return {"rows": sizes["rows"], "dates": sizes["rows"], "ints": sizes["ints"],
            "blobs": sizes["blobs"]}[table]


def expected(workload, sizes):
    """(rows, check) that a correct run reports."""
    if workload in FETCHES:
        table = FETCHES[workload][0]
        n = fetch_rows(table, sizes)
        return n, (n * BLOB_BYTES // 1024 if table == "blobs" else n // 5)
    if workload in ("executemany", "executemany-thread"):
        return sizes["inserts"], sizes["inserts"]
    if workload == "executemany-loop":
        return LOOP_BATCHES * LOOP_ROWS, LOOP_BATCHES * LOOP_ROWS
    if workload in ("point", "point-alt", "point-thread"):
        return sizes["points"], sum(point_keys(sizes["points"], sizes["rows"]))
    if workload == "threads":
        n = sizes["threads"] * SLEEPS_PER_THREAD
        return n, n
    return sizes["connects"], sizes["connects"]


def command(driver, workload, sizes, opts):
    if driver in ("c", "c-bin"):
        if workload in FETCHES:
            table, how = FETCHES[workload]
            floor = ["fetch", "binary" if driver == "c-bin" else "text",
                     "store" if how == "all" else "use", table, fetch_rows(table, sizes)]
        else:
            floor = {"executemany": ["insert", sizes["inserts"]],
                     "point": ["point", sizes["points"], sizes["rows"]],
                     "point-alt": ["point-alt", sizes["points"], sizes["rows"]],
                     "connect": ["connect", sizes["connects"]]}[workload]
        return [opts.floor] + [str(x) for x in floor]
    count = {"executemany": sizes["inserts"], "executemany-thread": sizes["inserts"], "point": sizes["points"],
             "point-alt": sizes["points"], "point-thread": sizes["points"],
             "connect": sizes["connects"], "threads": sizes["threads"]}.get(workload, sizes["rows"])
    cmd = [sys.executable, "-X", "faulthandler", os.path.abspath(__file__), "worker", driver, workload,
           "--rows", str(sizes["rows"]), "--count", str(count)]
    module_dir = {BASE: opts.base_module_dir, BASE2: opts.base2_module_dir}.get(driver, opts.module_dir)
    if module_dir:
        cmd += ["--module-dir", module_dir]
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
                if (d, w) in errors or d not in ONLY.get(w, ALL_DRIVERS):
                    continue
                res = run_once(d, w, sizes, opts)
                if "error" in res:
                    errors[(d, w)] = res["error"]
                    status = "n/a (%s)" % res["error"]
                else:
                    results[(d, w)].append(res)
                    status = "%.3f s" % res["seconds"]
                print("  %-11s %-13s run %d/%d: %s" % (w, d, r + 1, opts.runs, status),
                      file=sys.stderr, flush=True)
    return results, errors


# ---------------------------------------------------------------- the table

# The memory rows: the peak RSS of a fetch workload (and, for the first, its
# growth from just before the query).
MEMORY = {"rss": "fetchall", "growth": "fetchall", "ints-rss": "ints", "blobs-rss": "blobs",
          "fetchone-rss": "fetchone", "iterate-rss": "iterate"}

# The targets for our module: (limit on its time or memory over
# mysqlclient's, limit over the C floor or None, text). The floor is the
# binary-row C client where it ran, else the text one.
GOALS = {
    # The bulk fetches build their objects through the interpreter's own
    # allocator, first touch of every page included (the module changes no
    # allocator hook and starts no thread behind a fetch).
    "fetchall": (0.40, None, "<= 0.40x"),
    "ints": (0.9, None, "<= 0.90x"),
    "blobs": (1.0, 1.3, "<= 1.00x, <= 1.3x C"),
    # The waits overlap as well as mysqlclient's do (1.00x), within noise.
    "threads": (1.05, None, "<= 1.05x"),
    "growth": None,
    # Rows taken one at a time: against the unbuffered cursor's time, and
    # a third of the buffered cursor's memory.
    "fetchone": (0.6, None, "<= 0.60x unbuffered"),
    "iterate": (0.6, None, "<= 0.60x unbuffered"),
    "fetchone-rss": (0.34, None, "<= 1/3"),
    "iterate-rss": (0.34, None, "<= 1/3"),
}
# The driver a goal's ratio is taken against, where not mysqlclient.
GOAL_BASE = {"fetchone": UNBUFFERED, "iterate": UNBUFFERED}
DEFAULT_GOAL = (1.0, None, "<= 1.00x")


def titles(sizes):
    return {
        "fetchall": "1. fetchall, %s rows x 8 cols" % format(sizes["rows"], ","),
        "fetchone": "2a. fetchone loop, same rows",
        "fetchmany": "2b. fetchmany(1000), same rows",
        "iterate": "2f. for row in cursor, same rows",
        "dates": "2c. fetchall, %s rows x 7 date/time cols" % format(sizes["rows"], ","),
        "ints": "2d. fetchall, %s rows x 3 INT" % format(sizes["ints"], ","),
        "blobs": "2e. fetchall, %d LONGBLOBs of 1 MiB" % sizes["blobs"],
        "executemany": "3. executemany INSERT, %s rows x 5 cols" % format(sizes["inserts"], ","),
        "point": "4. %s point SELECTs by key" % format(sizes["points"], ","),
        "point-alt": "4b. %s point SELECTs, two texts in turn" % format(sizes["points"], ","),
        "connect": "5. connect + SELECT 1 + close x %s" % format(sizes["connects"], ","),
        "executemany-thread": "3t. workload 3 on a thread of its own",
        "executemany-loop": "3l. %d x executemany of %s rows x 5 cols" % (LOOP_BATCHES, format(LOOP_ROWS, ",")),
        "point-thread": "4t. workload 4 on a thread of its own",

        "threads": "7. %d threads x %d SELECT SLEEP(%s), wall time" % (
            sizes["threads"], SLEEPS_PER_THREAD, SLEEP_SECONDS),
        "rss": "6. peak RSS of workload 1",
        "growth": "6b. RSS growth during workload 1",
        "ints-rss": "6c. peak RSS of workload 2d",
        "blobs-rss": "6d. peak RSS of workload 2e",
        "fetchone-rss": "6e. peak RSS of workload 2a",
        "iterate-rss": "6f. peak RSS of workload 2f",
    }


def table_rows(opts):
    return list(opts.workloads) + [m for m, w in MEMORY.items() if w in opts.workloads]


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
        for m, w in MEMORY.items():
            if w not in opts.workloads:
                continue
            runs = results[(d, w)]
            if (d, w) in errors:
                out[(d, m)] = errors[(d, w)]
            elif runs and m == "growth":
                out[(d, m)] = statistics.median(
                    max(0, r["peak_kb"] - r["before_kb"]) for r in runs) / 1024.0
            elif runs:
                out[(d, m)] = statistics.median(r["peak_kb"] for r in runs) / 1024.0
    return out


def value_cell(v, base, unit):
    text = "%.3f s" % v if unit == "s" else "%.0f MiB" % v
    if isinstance(base, float) and base > 0:
        text += " (%.2fx)" % (v / base)
    return text


def floor_of(w, med):
    for d in ("c-bin", "c"):
        v = med.get((d, w))
        if isinstance(v, float) and v > 0:
            return v
    return None


def print_table(sizes, med, opts, out):
    names = titles(sizes)
    head = ["workload"] + [DRIVER_TITLES[d] for d in opts.drivers]
    ours = "mysql" in opts.drivers
    if ours:
        head += ["ours / C floor", "goal for ours"]
    table = [head]
    for w in table_rows(opts):
        unit = "MiB" if w in MEMORY else "s"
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
        if ours:
            v, floor = med.get(("mysql", w)), floor_of(w, med)
            line.append("%.2fx" % (v / floor) if isinstance(v, float) and floor else "")
            line.append(goal_cell(w, med))
        table.append(line)
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    fmt = lambda r: "| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |"
    print(fmt(table[0]), file=out)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|", file=out)
    for r in table[1:]:
        print(fmt(r), file=out)


def goal_cell(w, med):
    goal = GOALS.get(w, DEFAULT_GOAL)
    if goal is None:
        return ""
    limit, floor_limit, text = goal
    ours, base = med.get(("mysql", w)), med.get((GOAL_BASE.get(w, "mysqlclient"), w))
    if not isinstance(ours, float) or not isinstance(base, float) or base <= 0:
        return text
    met = ours / base <= limit
    floor = floor_of(w, med)
    if floor_limit is not None and floor:
        met = met and ours <= floor_limit * floor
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
    if "c" in opts.drivers or "c-bin" in opts.drivers:
        try:
            import MySQLdb
            out.append(("libmariadb", MySQLdb.get_client_info()))
        except Exception:
            out.append(("libmariadb", "?"))
    for d in opts.drivers:
        if d in ("c", "c-bin"):
            continue
        if d in (BASE, BASE2):
            # Not imported here: it is a second module named mysql.
            out.append((d, "from " + (opts.base_module_dir if d == BASE else opts.base2_module_dir)))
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
    p.add_argument("--rows", type=int, help="rows of bench_rows and bench_dates (workloads 1, 2a-2c, 6)")
    p.add_argument("--ints", type=int, help="rows of bench_ints (workload 2d)")
    p.add_argument("--blobs", type=int, help="LONGBLOBs of 1 MiB in bench_blobs (workload 2e)")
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
    p.add_argument("--base-module-dir",
                   help="folder holding an earlier build of our module, run beside as " + BASE)
    p.add_argument("--base2-module-dir",
                   help="folder holding a second earlier build of our module, run beside as " + BASE2)
    p.add_argument("--timeout", type=int, default=600, help="seconds per run")
    p.add_argument("--json", help="also write every run's result to this file")
    opts = p.parse_args(argv)

    sizes = dict(QUICK if opts.quick else FULL)
    for k in ("runs", "rows", "ints", "blobs", "inserts", "points", "connects", "threads"):
        if getattr(opts, k) is not None:
            if getattr(opts, k) <= 0:
                p.error("--%s must be positive" % k)
            sizes[k] = getattr(opts, k)
    opts.runs = sizes["runs"]
    opts.drivers = [d for d in opts.drivers.split(",") if d]
    if opts.base_module_dir and BASE not in opts.drivers:
        opts.drivers.append(BASE)
    if BASE in opts.drivers and not opts.base_module_dir:
        p.error("%s needs --base-module-dir" % BASE)
    if opts.base2_module_dir and BASE2 not in opts.drivers:
        opts.drivers.append(BASE2)
    if BASE2 in opts.drivers and not opts.base2_module_dir:
        p.error("%s needs --base2-module-dir" % BASE2)
    opts.workloads = [w for w in opts.workloads.split(",") if w]
    for d in opts.drivers:
        if d not in ALL_DRIVERS:
            p.error("unknown driver %s" % d)
    for w in opts.workloads:
        if w not in WORKLOADS:
            p.error("unknown workload %s" % w)
    if ("c" in opts.drivers or "c-bin" in opts.drivers) and not (opts.floor and os.access(opts.floor, os.X_OK)):
        p.error("the C floor needs --floor BINARY (or leave c out of --drivers)")

    server = server_from_env()
    print("loading %s ..." % ", ".join(sorted(tables_needed(opts.workloads))), file=sys.stderr, flush=True)
    started = time.time()
    server_version = load_data(server, sizes, opts.workloads)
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
        wp.add_argument("driver", choices=PY_DRIVERS)
        wp.add_argument("workload", choices=WORKLOADS)
        wp.add_argument("--rows", type=int, required=True)
        wp.add_argument("--count", type=int, required=True)
        wp.add_argument("--module-dir")
        sys.exit(worker(wp.parse_args(sys.argv[2:])))
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
