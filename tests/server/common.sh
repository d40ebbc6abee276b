# Shell helpers of the test-server scripts (sourced, not run).

# A loopback TCP port that nothing listens on right now.
free_port() {
  /usr/bin/python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}
