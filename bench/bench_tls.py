#!/usr/bin/python3
"""What TLS costs a database connection, for our module and for mysqlclient
(MySQLdb on libmariadb and OpenSSL), in one run against one MariaDB that
serves TLS (tests/server/tls.sh; bench/run_tls.sh starts it and calls this).

For each driver, plain TCP and TLS to the same server and account:
  * connect: the median time of a whole connect (TCP, greeting, TLS
    handshake when asked, login), and its ratio TLS/plain;
  * fetch: `execute` + `fetchall()` of 200 000 mixed rows, the median time,
    the result's bytes on the wire (the server's Bytes_sent for the
    statement) per second, and the ratio TLS/plain;
  * point: 20 000 SELECTs of one row by primary key with a parameter
    (`execute` + `fetchone()`), the median time per query and the ratio
    TLS/plain: a round trip each, where a transport's own per-read cost
    shows.
Runs of the drivers and modes are interleaved so that drift of the machine
hits all of them alike. Each TLS session's version and suite are printed:
the ratios compare like with like only when the drivers agree on them.

Benchmarks are not tests: nothing runs this in CI and nothing fails on a
timing; a run whose row count is wrong is reported and not timed.
"""
import argparse
import os
import statistics
import sys
import time

ROWS = 200000
TABLE = "zq_bench_tls"
SELECT = "SELECT id, big, dbl, amount, name, dt, bin FROM " + TABLE


def server():
    env = os.environ
    missing = [v for v in ("MYSQL_TEST_TLS_PORT", "MYSQL_TEST_TLS_CERTS") if v not in env]
    if missing:
        sys.exit("no TLS test server (%s not set): run bench/run_tls.sh" % ", ".join(missing))
    return dict(host="localhost", port=int(env["MYSQL_TEST_TLS_PORT"]), user=env["MYSQL_TEST_TLS_USER"],
                password=env["MYSQL_TEST_TLS_PASSWORD"], database=env["MYSQL_TEST_TLS_DATABASE"],
                ca=os.path.join(env["MYSQL_TEST_TLS_CERTS"], "ca.pem"))


def connector(driver, srv, tls):
    if driver == "mysql":
        import mysql
        keys = {"SSL CA Cert": srv["ca"]} if tls else {}
        return lambda: mysql.connect(host=srv["host"], port=srv["port"], user=srv["user"],
                                     password=srv["password"], database=srv["database"], **keys)
    import MySQLdb
    keys = {"ssl": {"ca": srv["ca"]}} if tls else {}
    return lambda: MySQLdb.connect(host="127.0.0.1", port=srv["port"], user=srv["user"], passwd=srv["password"],
                                   db=srv["database"], **keys)


def status(conn, name):
    cur = conn.cursor()
    cur.execute("SHOW SESSION STATUS LIKE '%s'" % name)
    value = cur.fetchone()[1]
    cur.close()
    return value


def load(connect):
    conn = connect()
    cur = conn.cursor()
    cur.execute("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                "AND TABLE_NAME = '%s'" % TABLE)
    if cur.fetchone()[0] == 1:
        cur.execute("SELECT COUNT(*) FROM " + TABLE)
        if cur.fetchone()[0] == ROWS:
            conn.close()
            return
    cur.execute("DROP TABLE IF EXISTS " + TABLE)
    cur.execute("CREATE TABLE %s (id INT PRIMARY KEY, big BIGINT, dbl DOUBLE, amount DECIMAL(12,2), "
                "name VARCHAR(64), dt DATETIME, bin VARBINARY(16))" % TABLE)
    cur.execute("INSERT INTO %s SELECT seq, seq * 1000003, seq / 7, seq / 3, "
                "CONCAT('row ', seq, REPEAT('x', seq MOD 40)), '2024-01-01' + INTERVAL seq SECOND, "
                "UNHEX(SUBSTR(MD5(seq), 1, 2 + 2 * (seq MOD 15))) FROM seq_1_to_%d" % (TABLE, ROWS))
    cur.execute("COMMIT")
    conn.close()


def time_connect(connect, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        conn = connect()
        times.append(time.perf_counter() - start)
        conn.close()
    return times


def time_points(conn, driver, count):
    marker = ":id" if driver == "mysql" else "%s"
    sql = "SELECT id, big, dbl, amount, name, dt, bin FROM %s WHERE id = %s" % (TABLE, marker)
    cur = conn.cursor()
    execute, fetchone = cur.execute, cur.fetchone
    total = 0
    start = time.perf_counter()
    for i in range(count):
        execute(sql, ((i * 7919) % ROWS + 1,))
        total += fetchone()[0]
    seconds = time.perf_counter() - start
    cur.close()
    if total != sum((i * 7919) % ROWS + 1 for i in range(count)):
        raise RuntimeError("the point SELECTs read other rows")
    return seconds


def time_fetch(conn):
    before = int(status(conn, "Bytes_sent"))
    cur = conn.cursor()
    start = time.perf_counter()
    cur.execute(SELECT)
    rows = cur.fetchall()
    seconds = time.perf_counter() - start
    cur.close()
    sent = int(status(conn, "Bytes_sent")) - before
    if len(rows) != ROWS:
        raise RuntimeError("fetched %d rows, not %d" % (len(rows), ROWS))
    return seconds, sent


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=5, help="fetches per driver and mode (median)")
    p.add_argument("--connects", type=int, default=30, help="connects per driver and mode (median)")
    p.add_argument("--points", type=int, default=20000, help="point SELECTs per run")
    p.add_argument("--drivers", default="mysql,mysqlclient")
    p.add_argument("--module-dir", help="the folder of our built module (mysql.*.so)")
    opts = p.parse_args()
    if opts.module_dir:
        sys.path.insert(0, opts.module_dir)
    srv = server()
    drivers = opts.drivers.split(",")
    modes = ("plain", "tls")
    connects = {(d, m): connector(d, srv, m == "tls") for d in drivers for m in modes}
    load(connects[(drivers[0], "plain")])

    sessions = {}
    for d in drivers:
        conn = connects[(d, "tls")]()
        sessions[d] = "%s %s" % (status(conn, "Ssl_version"), status(conn, "Ssl_cipher"))
        conn.close()

    connect_times = {k: [] for k in connects}
    fetch_times = {k: [] for k in connects}
    point_times = {k: [] for k in connects}
    wire = {}
    held = {k: c() for k, c in connects.items()}
    for k, conn in held.items():
        time_fetch(conn)  # warm the server's caches and the driver
    rounds = max(1, opts.connects // 5)
    for _ in range(rounds):
        for k, c in connects.items():
            connect_times[k] += time_connect(c, 5)
    for _ in range(opts.runs):
        for k, conn in held.items():
            seconds, sent = time_fetch(conn)
            fetch_times[k].append(seconds)
            wire[k] = sent
        for k, conn in held.items():
            point_times[k].append(time_points(conn, k[0], opts.points))
    for conn in held.values():
        conn.close()

    print("TLS sessions: " + "; ".join("%s: %s" % (d, s) for d, s in sessions.items()))
    print("%d connects and %d fetches of %d rows per driver and mode (medians)" %
          (rounds * 5, opts.runs, ROWS))
    print()
    print("| driver | connect plain ms | connect TLS ms | TLS/plain | fetch plain ms | fetch TLS ms "
          "| plain MB/s | TLS MB/s | TLS/plain (time) | point plain us | point TLS us | TLS/plain |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    medians = {}
    for d in drivers:
        cp, ct = (statistics.median(connect_times[(d, m)]) for m in modes)
        fp, ft = (statistics.median(fetch_times[(d, m)]) for m in modes)
        pp, pt = (statistics.median(point_times[(d, m)]) / opts.points for m in modes)
        medians[d] = dict(fetch_tls=ft, point_tls=pt)
        mp, mt = (wire[(d, m)] / f / 1e6 for m, f in zip(modes, (fp, ft)))
        print("| %s | %.2f | %.2f | %.2f | %.0f | %.0f | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f |" %
              (d, cp * 1e3, ct * 1e3, ct / cp, fp * 1e3, ft * 1e3, mp, mt, ft / fp, pp * 1e6, pt * 1e6, pt / pp))
    if "mysql" in medians and "mysqlclient" in medians:
        ours, theirs = medians["mysql"], medians["mysqlclient"]
        print()
        print("ours over mysqlclient, both over TLS: point SELECTs %.2fx, fetchall %.2fx" %
              (ours["point_tls"] / theirs["point_tls"], ours["fetch_tls"] / theirs["fetch_tls"]))


if __name__ == "__main__":
    main()
