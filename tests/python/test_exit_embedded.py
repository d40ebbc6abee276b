"""Process exit with the embedded server (libmariadbd, loaded at run time):
rows committed through it survive the exit whichever thread holds the
connection, also while another thread is inside a statement there, and the
exit neither waits for that statement nor prints anything. Each program
runs in a child process with its own data folder (the server starts once
per process); a second process reopens the folder and counts the rows."""
import ctypes
import os
import subprocess
import sys

import pytest

from helpers import MODULE_DIR

try:
    ctypes.CDLL("libmariadbd.so.19")
except OSError:
    pytestmark = pytest.mark.skip(reason="libmariadbd19 is not installed")

# Writes ROWS rows into an InnoDB and a MyISAM table, committed, from the
# thread `holder` says; with "daemon in a statement" another daemon thread
# is inside a long statement of the server when the program exits.
WRITER = r'''
import sys, threading
import mysql
holder, rows = sys.argv[1], int(sys.argv[2])

def write():
    c = mysql.connect(Embedded=True, autocommit=False)
    cur = c.cursor()
    cur.execute("CREATE DATABASE IF NOT EXISTS zq")
    for engine in ("InnoDB", "MyISAM"):
        cur.execute("CREATE TABLE IF NOT EXISTS zq.%s (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(20))"
                    " ENGINE=%s" % (engine, engine))
        for _ in range(rows):
            cur.execute("INSERT INTO zq.%s (v) VALUES ('x')" % engine)
    c.commit()
    return c

def sleep():
    c = mysql.connect(Embedded=True)
    c.cursor().execute("SELECT SLEEP(600)")

if holder == "main":
    kept = write()
else:
    written = threading.Event()
    def daemon():
        global kept
        kept = write()
        written.set()
        threading.Event().wait()
    threading.Thread(target=daemon, daemon=True).start()
    assert written.wait(60)
    if holder == "daemon in a statement":
        threading.Thread(target=sleep, daemon=True).start()
        threading.Event().wait(0.5)  # the statement runs meanwhile or soon
print("written", flush=True)
sys.exit(0)
'''

COUNTER = r'''
import mysql
c = mysql.connect(Embedded=True)
cur = c.cursor()
for engine in ("InnoDB", "MyISAM"):
    cur.execute("SELECT COUNT(*) FROM zq.%s" % engine)
    print(cur.fetchall()[0][0])
c.close()
'''


def run(folder, code, *args):
    """Runs code with the embedded server's data folder in folder; its
    return code, stdout and stderr. Well within the time-out unless exit
    waited for the statement."""
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    # The embedded server reads its options from the home folder's .my.cnf.
    env["HOME"] = str(folder)
    proc = subprocess.run([sys.executable, "-c", code] + list(args), env=env, capture_output=True, text=True,
                          timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.mark.parametrize("holder", ["main", "daemon", "daemon in a statement"])
def test_rows_committed_through_the_embedded_server_survive_exit(tmp_path, holder):
    (tmp_path / "data").mkdir()
    (tmp_path / "tmp").mkdir()
    (tmp_path / ".my.cnf").write_text("[embedded]\ndatadir=%s/data\ntmpdir=%s/tmp\n"
                                      "innodb-buffer-pool-size=16M\nskip-grant-tables\n" % (tmp_path, tmp_path))
    # A data folder made in this run, then the same folder again.
    for total in (20, 50):
        rc, out, err = run(tmp_path, WRITER, holder, str(total - 20 if total > 20 else 20))
        assert (rc, out, err) == (0, "written\n", ""), (rc, out, err[-3000:])
        rc, out, err = run(tmp_path, COUNTER)
        assert (rc, out.split(), err) == (0, [str(total), str(total)], ""), (rc, out, err[-3000:])
