"""A private mount namespace for host-name look-ups, and a name server on a
loopback address that answers them.

The machine's resolver configuration is never touched: a program runs in a
mount namespace of its own (unshare -m, as root, the way CI runs) where a
resolv.conf naming the loopback name server, a hosts file and an
nsswitch.conf are bound over the real ones. The name server is a UDP
socket on port 53 of a random 127.x.y.z address, served by a thread of the
calling process: it answers A and AAAA questions for the names it is
given, NXDOMAIN for other names, and never answers the names it is told
to keep silent on. Used by the look-up tests and the look-up benchmark."""
import contextlib
import ipaddress
import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading

def _question(packet):
    """The name (lower case text), type and the question's bytes of a DNS
    query; None for anything else."""
    if len(packet) < 12:
        return None
    if struct.unpack("!H", packet[4:6])[0] != 1:
        return None
    labels, at = [], 12
    while True:
        if at >= len(packet):
            return None
        length = packet[at]
        at += 1
        if length == 0:
            break
        if length > 63 or at + length > len(packet):
            return None
        labels.append(packet[at:at + length].decode("ascii", "replace").lower())
        at += length
    if at + 4 > len(packet):
        return None
    qtype = struct.unpack("!H", packet[at:at + 2])[0]
    return ".".join(labels), qtype, packet[12:at + 4]


class LoopbackNameServer:
    """Answers names -> addresses (texts, IPv4 or IPv6) on 127.x.y.z:53 until
    closed; names in silent are never answered. queries counts what came."""

    def __init__(self, names, silent=()):
        self.names = {name.lower(): list(addresses) for name, addresses in names.items()}
        self.silent = {name.lower() for name in silent}
        self.queries = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(20):
            self.address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254),
                                              random.randint(2, 254))
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                continue
        else:
            raise OSError("no free loopback address for the name server")
        self.sock.settimeout(0.1)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _answer(self, packet):
        question = _question(packet)
        if question is None:
            return None
        name, qtype, raw = question
        if name in self.silent:
            return None
        known = self.names.get(name)
        records = b""
        count = 0
        for text in known or ():
            address = ipaddress.ip_address(text)
            if (qtype, address.version) in ((1, 4), (28, 6)):
                data = address.packed
                records += struct.pack("!HHHIH", 0xC00C, qtype, 1, 5, len(data)) + data
                count += 1
        rcode = 0 if known is not None else 3
        flags = 0x8180 | (packet[2] & 0x01) << 8 | rcode
        return packet[:2] + struct.pack("!HHHHH", flags, 1, count, 0, 0) + raw + records

    def _serve(self):
        while not self.stop.is_set():
            try:
                packet, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries += 1
            answer = self._answer(packet)
            if answer is not None:
                try:
                    self.sock.sendto(answer, peer)
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


@contextlib.contextmanager
def name_namespace(names, silent=(), hosts="127.0.0.1 localhost\n::1 localhost ip6-localhost\n",
                   nsswitch="passwd: files\ngroup: files\nhosts: files dns\n",
                   resolver_options="timeout:2 attempts:1"):
    """Yields a function run(args, **popen) that runs a program in a
    private mount namespace with these files and a LoopbackNameServer for
    names (see above) as its only name server. Raises OSError where the
    namespace cannot be made (helpers.namespace_ready() says why first)."""
    server = LoopbackNameServer(names, silent)
    with tempfile.TemporaryDirectory() as tmp:
        try:
            files = {}
            for name, text in (("resolv.conf", "nameserver %s\noptions %s\n" % (server.address, resolver_options)),
                               ("hosts", hosts), ("nsswitch.conf", nsswitch)):
                files[name] = os.path.join(tmp, name)
                with open(files[name], "w") as f:
                    f.write(text)
            shell = ('mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && '
                     'mount --bind "$3" /etc/nsswitch.conf && shift 3 && exec "$@"')

            def run(args, **popen):
                return subprocess.run(["unshare", "-m", "sh", "-c", shell, "sh", files["resolv.conf"],
                                       files["hosts"], files["nsswitch.conf"]] + list(args), **popen)

            run.server = server
            yield run
        finally:
            server.close()


def run_script(run, script, config, env, timeout=180):
    """Runs script (Python text) in the namespace with config as JSON in
    argv[1]; its last line of output, read as JSON."""
    proc = run([sys.executable, "-c", script, json.dumps(config)], env=env, capture_output=True, text=True,
               timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])
