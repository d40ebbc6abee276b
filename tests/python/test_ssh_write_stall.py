"""A write through an SSH tunnel to a server that stopped reading: the SSH
server grants the largest window there is, so the channel never waits for
it, and then reads nothing more. A statement with a 64 MiB parameter must
end with 2013 within the connection's time-out, once (the failed write, the
close that follows and the statement's error together), not block for ever
nor wait a second time-out on the way out. The time is counted from the
moment the server stops reading: what comes before (the SSH server, in
Python, decrypting the first MiB on a busy machine) is the peer's time, not
the product's."""
import json
import os
import subprocess
import sys

from helpers import MODULE_DIR

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

# The client, in a process of its own so that its peak memory is its own.
CLIENT = r"""
import json, sys, time
import mysql
port, storage = int(sys.argv[1]), sys.argv[2]
conn = mysql.connect(host="127.0.0.1", port=3306, user="u", password="p",
                     **{"Use SSH": True, "SSH Host Name": "127.0.0.1", "SSH Port": port,
                        "SSH User Name": "tester", "SSH Password": "any", "SSH Storage Path": storage,
                        "Connection Timeout": 5})
cur = conn.cursor()
parameter = b"x" * (64 * 1024 * 1024)
start = time.monotonic()
code, text = None, ""
try:
    cur.execute("SELECT LENGTH(:p)", {"p": parameter})
except mysql.Error as e:
    code, text = getattr(e, "error_code", None), str(e)
failed_at = time.monotonic()
try:
    conn.close()
except mysql.Error:
    pass
closed_at = time.monotonic()
peak = 0
with open("/proc/self/status") as f:
    for line in f:
        if line.startswith("VmHWM:"):
            peak = int(line.split()[1]) * 1024
print(json.dumps({"code": code, "text": text, "started at": start, "failed at": failed_at,
                  "closed at": closed_at, "peak": peak}))
"""


def test_a_statement_to_a_server_that_stopped_reading_ends_within_one_time_out(tmp_path):
    peer = subprocess.Popen([sys.executable, os.path.join(DATA, "ssh_stall_server.py"), "40"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline())
        env = dict(os.environ, PYTHONPATH=MODULE_DIR)
        # The outer bound only keeps a client that hangs from hanging the run.
        client = subprocess.run([sys.executable, "-c", CLIENT, str(port), str(tmp_path)], env=env,
                                capture_output=True, text=True, timeout=60)
        assert client.returncode == 0, client.stderr
        words = peer.stdout.readline().split()
        assert words[:1] == ["stalled"], words
    finally:
        peer.kill()
        peer.wait()
    result = json.loads(client.stdout.strip().splitlines()[-1])
    stalled_at = float(words[1])
    result["failed after the stall"] = result["failed at"] - stalled_at
    result["closed after the stall"] = result["closed at"] - stalled_at
    print("server stalled %.2f s into the statement; error %.2f s later, closed %.2f s later; "
          "client peak memory %.0f MiB"
          % (stalled_at - result["started at"], result["failed after the stall"],
             result["closed after the stall"], result["peak"] / (1 << 20)))
    assert result["code"] == "2013", result["text"]
    # One time-out of 5 s from the stall, with room for a loaded machine and
    # the sanitizer build's slow encryption of the bytes that fill the
    # buffers; two time-outs, or a write that never ends, go past it.
    assert result["failed after the stall"] < 5 + 3.5, result
    assert result["closed after the stall"] < 5 + 3.5, result
