# Shell helpers of the test-server scripts (sourced, not run).

# Loopback TCP ports that nothing listens on right now: one, or $1 of them
# on one line. They are bound all at once, so they differ from each other
# (ports taken one call at a time may repeat, and two servers, or two
# listeners of one server, would then share a port).
free_port() {
  /usr/bin/python3 - "${1:-1}" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
for s in held:
    s.close()
PY
}

# Runs the command "$@" until it succeeds (10 s at most), or fails saying
# $1 and showing the log $2.
wait_until() {
  local what=$1 log=$2 i
  shift 2
  for i in $(seq 1 100); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$what; log:" >&2
  cat "$log" >&2 || true
  exit 1
}

# Waits until something accepts on host $1 port $2, or fails showing the
# log $3.
wait_for_port() {
  wait_until "server on $1 port $2 did not start" "$3" /usr/bin/python3 -c \
    "import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close()" "$1" "$2"
}

# Waits until something accepts on the Unix socket $1, or fails showing the
# log $2.
wait_for_unix_socket() {
  wait_until "nothing accepts on $1" "$2" /usr/bin/python3 -c \
    "import socket,sys; s=socket.socket(socket.AF_UNIX); s.settimeout(1); s.connect(sys.argv[1]); s.close()" "$1"
}

# Waits until the script at URL $1 answers itself (a body of "OK:" or "ER:",
# whatever the status: the web server's own "Service Unavailable" is not the
# script), or fails showing the log $2.
wait_for_script() {
  wait_until "the script at $1 did not answer" "$2" /usr/bin/python3 -c '
import sys, urllib.request, urllib.error
try:
    body = urllib.request.urlopen(sys.argv[1], timeout=2).read()
except urllib.error.HTTPError as e:
    body = e.read()
sys.exit(0 if body[:3] in (b"OK:", b"ER:") else 1)' "$1"
}

# Stops the process whose id the file $1 holds (TERM, then KILL after 5 s).
stop_pid() {
  [ -f "$1" ] || return 0
  local pid i
  pid=$(cat "$1")
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}
