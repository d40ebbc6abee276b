"""Ordinary programs on the embedded road (Embedded=True: the server library
inside the process), on a data folder made by mariadb-install-db (so that
procedures work): new cursors for one text, threads one after another on one
connection, procedures with several sets, SHOW with markers, connects from
several threads at once, the session's mode and collation followed as on the
server road, and Ctrl-C during a statement. Each program runs in a child
process (a crash shows as its return code); where rows are written, a second
process counts them and has the server check the tables (CHECK TABLE ...
EXTENDED)."""
import json
import os
import shutil
import subprocess

import pytest

import test_embedded_process as embedded
from test_embedded_process import COMMON, check_tables, run

INSTALL_DB = shutil.which("mariadb-install-db") or shutil.which("mysql_install_db")

pytestmark = [getattr(embedded, "pytestmark", pytest.mark.skipif(False, reason="")),
              pytest.mark.skipif(INSTALL_DB is None, reason="mariadb-install-db is not installed")]

# The programs that crashed the process, each case in its order on one
# connection; every case prints what it read.
HEAP = COMMON + r"""
c = mysql.connect(Embedded=True)
make(c, "heap")
cur = c.cursor()
cur.execute("CREATE PROCEDURE zq.p_two() BEGIN SELECT 1 AS a; SELECT 2 AS b, 3 AS c; END")
cur.close()
for case in sys.argv[1:]:
    if case == "new cursor":
        # The same text through a new cursor: closed, left open, not read.
        got = []
        for i in range(2):
            k = c.cursor(); k.execute("SELECT 1"); got += k.fetchall(); k.close()
        for i in range(2):
            k = c.cursor(); k.execute("SELECT :a", {"a": i}); got += k.fetchall()
        for text in ("SELECT 7", "SELECT 8", "SELECT 7"):
            k = c.cursor(); k.execute(text)
        k = c.cursor(); k.execute("SELECT 9"); got += k.fetchall()
        print(case, got)
    elif case == "one cursor":
        k = c.cursor()
        got = []
        for text, params in (("SELECT :a", {"a": 1}), ("SELECT :a", {"a": 2}), ("SELECT 3", None), ("SELECT :a", {"a": 4})):
            k.execute(text, params); got += k.fetchall()
        print(case, got)
    elif case == "threads":
        # One after another, each on the main thread's connection.
        def worker(i):
            k = c.cursor(); k.execute("SELECT :i", {"i": i}); seen.append(k.fetchall()[0][0]); k.close()
            write(c, "heap", 1)
        seen = []
        for i in range(6):
            t = threading.Thread(target=worker, args=(i,)); t.start(); t.join()
        print(case, seen)
    elif case == "call":
        k = c.cursor(); k.execute("CALL zq.p_two()"); got = k.fetchall(); k.close()
        k = c.cursor(); k.execute("CALL zq.p_two()"); k.close()
        k = c.cursor(); k.execute("SELECT 5"); got += k.fetchall()
        print(case, got)
    elif case == "callproc":
        k = c.cursor(); k.callproc("zq.p_two", ()); got = k.fetchall()
        k2 = c.cursor(); k.close(); k2.execute("SELECT 6"); got += k2.fetchall()
        print(case, got)
    elif case == "show":
        k = c.cursor(); k.execute("SHOW VARIABLES LIKE :p", {"p": "lower_case_table_names"}); got = k.fetchall()
        k.execute("SHOW DATABASES LIKE :p", {"p": "z%"}); got += k.fetchall()
        print(case, got)
c.close()
print("done", flush=True)
"""

# Connects from several threads at once, each cycle writing a row; each
# session names the thread it runs on (the server's list), never a thread
# of the program.
CONNECTS = COMMON + r"""
c = mysql.connect(Embedded=True)
make(c, "connects")
c.close()
errors, python, sessions = [], set(), set()

def cycles(n):
    python.add(threading.get_native_id())
    for _ in range(n):
        try:
            d = mysql.connect(Embedded=True, autocommit=False)
            k = d.cursor()
            k.execute("SELECT TID FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()")
            sessions.add(k.fetchall()[0][0])
            write(d, "connects", 1)
            d.close()
        except Exception as e:
            errors.append(repr(e))

workers = [threading.Thread(target=cycles, args=(int(sys.argv[1]),)) for _ in range(4)]
for w in workers:
    w.start()
for w in workers:
    w.join()
print("errors", errors[:3])
print("on program threads", sorted(sessions & python))
print("done", flush=True)
"""

# The session's mode and collation: what depends on them rests on the
# session's answer with no statement since, as on the server road. Each
# line is the case, what the module did and the server's own answer for
# the same values written by hand.
MODE = COMMON + r"""
import json
c = mysql.connect(Embedded=True)
k = c.cursor()
k.execute("CREATE DATABASE IF NOT EXISTS zq")
for case in sys.argv[1:]:
    if case.startswith("mode"):
        # A text that asked the session its mode, then a change it does not
        # report; a batch whose markers are inside a literal in the new mode.
        how = case.split(":", 1)[1]
        k.execute("DROP TABLE IF EXISTS zq.victim, zq.h")
        k.execute("CREATE TABLE zq.victim (id INT) ENGINE=InnoDB")
        k.execute("CREATE TABLE zq.h (id INT PRIMARY KEY, s VARCHAR(100)) ENGINE=InnoDB")
        k.execute("INSERT INTO zq.h VALUES (1, 'x'), (2, 'y')")
        k.execute("SET sql_mode = ''")
        k.execute("SELECT 'x\\y', :p", {"p": "a\\b"}); asked = k.fetchall()
        k.execute(how)
        try:
            k.executemany("UPDATE zq.h SET s = 'a\\' WHERE id = ' WHERE id = :id AND s <> :p -- '",
                          [{"id": 1, "p": "; DROP TABLE zq.victim; -- "}, {"id": 2, "p": "z"}])
            outcome = "ran"
        except mysql.Error as e:
            outcome = type(e).__name__
        k.execute("SHOW TABLES FROM zq LIKE 'victim'"); victim = k.fetchall()
        k.execute("SELECT id, s FROM zq.h ORDER BY id"); rows = k.fetchall()
        # A value with a backslash, in the new mode, comes back as it went.
        k.execute("SELECT :p", {"p": "a\\'b"}); value = k.fetchall()
        print(json.dumps([case, asked, outcome, victim, rows, value]))
        k.execute("SET sql_mode = ''")
    elif case.startswith("collation"):
        collation = case.split(":", 1)[1]
        k.execute("SET collation_connection = " + collation)
        k.execute("DROP TABLE IF EXISTS zq.w")
        k.execute("CREATE TABLE zq.w (id INT PRIMARY KEY, res INT) ENGINE=InnoDB")
        k.execute("INSERT INTO zq.w VALUES (1, NULL), (2, NULL), (3, NULL)")
        got, expected = [], []
        for expression, values, literal in (
                ("(:v = 'A\\\\B')", ["a\\b", "x", "A\\B"], "('%s' = 'A\\\\B')"),
                ("(:v IN ('\u00c9T\u00c9', 'x'))", ["\u00e9t\u00e9", "y", "X"], "('%s' IN ('\u00c9T\u00c9', 'x'))")):
            try:
                k.executemany("UPDATE zq.w SET res = %s WHERE id = :id" % expression,
                              [{"v": v, "id": i + 1} for i, v in enumerate(values)])
                k.execute("SELECT res FROM zq.w ORDER BY id"); got.append([r[0] for r in k.fetchall()])
            except mysql.Error as e:
                got.append(str(e))
            answers = []
            for v in values:
                k.execute("SELECT " + literal % v.replace("\\", "\\\\")); answers.append(k.fetchall()[0][0])
            expected.append(answers)
        print(json.dumps([case, got, expected]))
        k.execute("SET NAMES utf8mb4")
c.close()
print("done", flush=True)
"""

# Ctrl-C during a statement: the statement stops (KILL QUERY from another
# session of the process), the call raises KeyboardInterrupt, and the
# connection is closed as after an interrupt on the server road; the server
# goes on serving.
CTRL_C = r"""
import os, signal, sys, threading, time
import mysql
# As a terminal starts a program (a run in the background may have SIGINT
# ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
c = mysql.connect(Embedded=True)
k = c.cursor()
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    k.execute("SELECT SLEEP(60)")
    print("not interrupted", k.fetchall())
except KeyboardInterrupt:
    print("interrupted", int(time.monotonic() - start < 30))
try:
    k.execute("SELECT 1")
    print("still open")
except mysql.Error as e:
    print("closed", type(e).__name__)
c.close()
d = mysql.connect(Embedded=True)
k = d.cursor()
k.execute("SELECT 2")
print(k.fetchall())
k.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%'")
print("sleeping", k.fetchall()[0][0])
d.close()
print("done", flush=True)
"""

@pytest.fixture(scope="session")
def installed_folder(tmp_path_factory):
    """One data folder made by mariadb-install-db (system tables, mysql.proc),
    copied for each program."""
    base = tmp_path_factory.mktemp("installed")
    data = base / "data"
    proc = subprocess.run([INSTALL_DB, "--no-defaults", "--datadir=%s" % data, "--skip-test-db",
                           "--auth-root-authentication-method=normal", "--skip-name-resolve",
                           "--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M"]
                          + (["--user=root"] if os.geteuid() == 0 else []),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    return data


@pytest.fixture
def home(tmp_path, installed_folder):
    shutil.copytree(installed_folder, tmp_path / "data")
    (tmp_path / "tmp").mkdir()
    (tmp_path / ".my.cnf").write_text("[embedded]\ndatadir=%s/data\ntmpdir=%s/tmp\ninnodb-buffer-pool-size=16M\n"
                                      "innodb-log-file-size=4M\nskip-grant-tables\n" % (tmp_path, tmp_path))
    return tmp_path


def test_ordinary_programs_keep_the_heap_whole(home):
    cases = ["new cursor", "one cursor", "threads", "call", "callproc", "show"]
    rc, out, err = run(home, HEAP, *cases)
    assert (rc, out.splitlines(), err) == (0, [
        "new cursor [(1,), (1,), (0,), (1,), (9,)]",
        "one cursor [(1,), (2,), (3,), (4,)]",
        "threads [0, 1, 2, 3, 4, 5]",
        "call [(1,), (5,)]",
        "callproc [(1,), (6,)]",
        "show [('lower_case_table_names', '0'), ('zq',)]",
        "done"], ""), (rc, out, err[-3000:])
    check_tables(home, {"zq.heap_innodb": 6, "zq.heap_myisam": 6})


def test_connects_from_several_threads_at_once(home):
    rc, out, err = run(home, CONNECTS, "60")
    assert (rc, out.splitlines(), err) == (0, ["errors []", "on program threads []", "done"], ""), \
        (rc, out, err[-3000:])
    check_tables(home, {"zq.connects_innodb": 240, "zq.connects_myisam": 240})


def test_mode_and_collation_follow_the_session(home):
    sets = ["SET sql_mode = 'NO_BACKSLASH_ESCAPES'", "SET @@session.sql_mode = 'NO_BACKSLASH_ESCAPES'",
            "/*!50000 SET sql_mode = 'NO_BACKSLASH_ESCAPES' */"]
    collations = ["utf8mb4_unicode_ci", "utf8mb4_unicode_520_ci", "utf8mb4_bin"]
    rc, out, err = run(home, MODE, *(["mode:" + s for s in sets] + ["collation:" + c for c in collations]))
    assert rc == 0 and err == "" and out.splitlines()[-1] == "done", (rc, out, err[-3000:])
    lines = [json.loads(line) for line in out.splitlines()[:-1]]
    for line in lines[:len(sets)]:
        case, asked, outcome, victim, rows, value = line
        # In the new mode the batch's markers are inside a literal: the text
        # has none, and nothing runs; the victim stays, the rows too.
        assert [asked, outcome, victim, rows, value] == [
            [["xy", "a\\b"]], "MyOperationalError", [["victim"]], [[1, "x"], [2, "y"]], [["a\\'b"]]], line
    for case, got, expected in lines[len(sets):]:
        # Each value compares as the same value written by hand does.
        assert got == expected, (case, got, expected)
    assert len(lines) == len(sets) + len(collations), out


def test_ctrl_c_stops_the_running_statement(home):
    rc, out, err = run(home, CTRL_C)
    assert (rc, out.splitlines()) == (0, ["interrupted 1", "closed InterfaceError", "[(2,)]", "sleeping 0",
                                          "done"]), (rc, out, err[-3000:])
