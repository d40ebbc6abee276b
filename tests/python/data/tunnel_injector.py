"""An HTTP relay in front of the tunnel script that spoils chosen replies.

Usage: tunnel_injector.py SCRIPT_URL -- prints its own port, then relays
every request to SCRIPT_URL and its answer back. A write ("a=w") whose body
holds "inject-w-KIND" is answered by the relay itself with the reply of KIND
(the script never sees it); one holding "inject-r-KIND" goes through, and the
next read ("a=r") is answered with the reply of KIND instead.

Its own process: the connecting interpreter may hold its lock while the
driver waits for the network.
"""
import http.server
import re
import sys
import threading
import urllib.error
import urllib.request

REPLIES = {
    "er-empty": b"ER:",
    "er-text": b"ER:the script lost its way",
    "short": b"OK",
    "unknown": b"<html>oops</html>",
}

target = sys.argv[1]
armed = []
lock = threading.Lock()


class Relay(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, reason=None):
        self.send_response(status, reason)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def relay(self, body=None):
        query = self.path[self.path.index("?"):] if "?" in self.path else ""
        request = urllib.request.Request(target + query, data=body, method=self.command)
        for name in ("Authorization", "Content-Type"):
            if self.headers.get(name):
                request.add_header(name, self.headers[name])
        try:
            with urllib.request.urlopen(request, timeout=600) as reply:
                self.answer(reply.status, reply.read())
        except urllib.error.HTTPError as e:
            self.answer(e.code, e.read(), e.reason)

    def do_GET(self):
        if "a=r&" in self.path:
            with lock:
                kind = armed.pop(0) if armed else None
            if kind:
                self.answer(200, REPLIES[kind])
                return
        self.relay()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        found = re.search(rb"inject-([wr])-([a-z-]+)", body)
        if found and found.group(1) == b"w":
            self.answer(200, REPLIES[found.group(2).decode()])
            return
        if found:
            with lock:
                armed.append(found.group(2).decode())
        self.relay(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
