#!/usr/bin/python3
"""A connect by host name: our module beside mysqlclient (MySQLdb), in one run.

In a private mount namespace (tests/python/name_namespace.py: its own
hosts file, nsswitch.conf "hosts: files dns" and a name server on a
loopback address; as root), each round times, for our module and for
mysqlclient in turn, a connect + SELECT 1 + close to the test server by
  * a name the hosts file gives,
  * a name only the name server knows,
  * the server's number;
and the time os.fork() takes in a thread while another thread's look-up
waits on a name server that never answers (ours and mysqlclient's),
beside os.fork() with no look-up under way. With --strace, the system
calls per connect of each client and kind (strace -f -c over 1 and over
1 + N connects; the difference over N, the name helper's counted in).

The server is the test server the peers' env names (MYSQL_TEST_HOST,
MYSQL_TEST_PORT, MYSQL_TEST_USER, MYSQL_TEST_PASSWORD):

  source .peers/env
  python3 bench/bench_name_lookup.py --module-dir build-release/python [--rounds 300] [--strace]

Benchmarks are not tests: nothing fails on a timing.
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

HOSTS_NAME = "db-hosts.zq-bench.test"
SERVER_NAME = "db.zq-bench.test"
SILENT_NAME = "silent.zq-bench.test"

# Runs in the namespace. argv[1]: the config. Prints JSON: per kind and
# client the seconds of each connect + SELECT 1 + close, and the fork times.
TIMING = r"""
import json, os, sys, threading, time
import MySQLdb, mysql

config = json.loads(sys.argv[1])
s = config["server"]

def ours(host):
    conn = mysql.connect(host=host, port=s["port"], user=s["user"], password=s["password"], **config["ours"])
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]
    conn.close()

def theirs(host):
    conn = MySQLdb.connect(host=host, port=s["port"], user=s["user"], password=s["password"],
                           connect_timeout=config["ours"]["ConnectionTimeout"])
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchall() == ((1,),)
    conn.close()

clients = {"ours": ours, "mysqlclient": theirs}
kinds = {"hosts file": config["hosts name"], "name server": config["server name"], "number": s["host"]}
times = {kind: {client: [] for client in clients} for kind in kinds}
# Warm both (the first look-up starts our helper; libraries load).
for kind, host in kinds.items():
    for client in clients.values():
        client(host)
for r in range(config["rounds"]):
    for kind, host in kinds.items():
        order = list(clients.items()) if r % 2 == 0 else list(clients.items())[::-1]
        for name, client in order:
            started = time.perf_counter()
            client(host)
            times[kind][name].append(time.perf_counter() - started)

def fork_times(count):
    waits = []
    def forker():
        for _ in range(count):
            started = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            waits.append(time.perf_counter() - started)
            os.waitpid(pid, 0)
            time.sleep(0.01)
    t = threading.Thread(target=forker)
    t.start()
    t.join()
    return waits

forks = {"no look-up": fork_times(config["forks"])}
for name, client in clients.items():
    def _try(c=client):
        try:
            c(config["silent name"])
        except Exception:
            pass
    stuck = threading.Thread(target=_try, daemon=True)
    stuck.start()
    time.sleep(0.3)
    forks["beside a stuck look-up, " + name] = fork_times(config["forks"])
print(json.dumps({"times": times, "forks": forks}), flush=True)
os._exit(0)
"""

# Runs in the namespace under strace: `count` connects of one client by one host.
COUNTED = r"""
import json, sys
import MySQLdb, mysql
config = json.loads(sys.argv[1])
s = config["server"]
for _ in range(config["count"]):
    if config["client"] == "ours":
        conn = mysql.connect(host=config["host"], port=s["port"], user=s["user"], password=s["password"],
                             **config["ours"])
    else:
        conn = MySQLdb.connect(host=config["host"], port=s["port"], user=s["user"], password=s["password"],
                               connect_timeout=config["ours"]["ConnectionTimeout"])
    cur = conn.cursor()
    cur.execute("SELECT 1")
    cur.fetchall()
    conn.close()
"""


def strace_total(run, config, env):
    with tempfile.NamedTemporaryFile(suffix=".strace") as out:
        run(["strace", "-f", "-c", "-o", out.name, sys.executable, "-c", COUNTED, json.dumps(config)], env=env,
            check=True, capture_output=True, timeout=300)
        text = open(out.name).read()
    # The closing line: "100.00  seconds  usecs/call  calls  [errors]  total".
    total = [line.split() for line in text.splitlines() if line.strip().endswith("total")][-1]
    return int(total[3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--forks", type=int, default=50)
    parser.add_argument("--strace", action="store_true")
    parser.add_argument("--strace-connects", type=int, default=50)
    parser.add_argument("--timeout", type=int, default=10, help="ConnectionTimeout / connect_timeout")
    args = parser.parse_args()
    # The tests' namespace and name server (their helpers import the module).
    sys.path[:0] = [os.path.abspath(args.module_dir), os.path.join(os.path.dirname(HERE), "tests", "python")]
    from helpers import namespace_ready
    from name_namespace import name_namespace
    reason = namespace_ready()
    if reason:
        sys.exit("cannot run: " + reason)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.abspath(args.module_dir)
    server = dict(host=env.get("MYSQL_TEST_HOST", "127.0.0.1"), port=int(env["MYSQL_TEST_PORT"]),
                  user=env.get("MYSQL_TEST_USER", "root"), password=env.get("MYSQL_TEST_PASSWORD", ""))
    address = socket.getaddrinfo(server["host"], None, socket.AF_INET)[0][4][0]
    hosts = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n%s %s\n" % (address, HOSTS_NAME)
    config = {"server": server, "hosts name": HOSTS_NAME, "server name": SERVER_NAME, "silent name": SILENT_NAME,
              "rounds": args.rounds, "forks": args.forks, "ours": {"ConnectionTimeout": args.timeout}}
    with name_namespace({SERVER_NAME: [address]}, silent=[SILENT_NAME], hosts=hosts,
                        resolver_options="timeout:30 attempts:1") as run:
        proc = run([sys.executable, "-c", TIMING, json.dumps(config)], env=env, capture_output=True, text=True,
                   timeout=3600)
        if proc.returncode != 0:
            sys.exit(proc.stderr)
        report = json.loads(proc.stdout.strip().splitlines()[-1])
        print("module: %s; %d rounds; load %.1f" % (args.module_dir, args.rounds, os.getloadavg()[0]))
        print()
        print("| connect + SELECT 1 + close by | ours median ms | mysqlclient median ms | ratio | ours mean | "
              "mysqlclient mean |")
        print("|---|---|---|---|---|---|")
        for kind, by in report["times"].items():
            o, t = statistics.median(by["ours"]) * 1000, statistics.median(by["mysqlclient"]) * 1000
            print("| %s | %.3f | %.3f | %.2f | %.3f | %.3f |" % (
                kind, o, t, o / t, statistics.mean(by["ours"]) * 1000, statistics.mean(by["mysqlclient"]) * 1000))
        print()
        print("| os.fork() in a thread | median ms | max ms |")
        print("|---|---|---|")
        for what, waits in report["forks"].items():
            print("| %s | %.2f | %.2f |" % (what, statistics.median(waits) * 1000, max(waits) * 1000))
        if args.strace:
            print()
            print("| system calls per connect (strace -f -c) | ours | mysqlclient |")
            print("|---|---|---|")
            for kind, host in (("hosts file", HOSTS_NAME), ("name server", SERVER_NAME), ("number", address)):
                row = []
                for client in ("ours", "mysqlclient"):
                    one = dict(config, client=client, host=host, count=1)
                    many = dict(one, count=1 + args.strace_connects)
                    row.append((strace_total(run, many, env) - strace_total(run, one, env)) / args.strace_connects)
                print("| %s | %.1f | %.1f |" % (kind, row[0], row[1]))


if __name__ == "__main__":
    main()
