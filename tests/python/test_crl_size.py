"""Large revocation lists over TLS: what a list costs is bounded by its
signature and its size, never by what its sender puts in it.

A forged list of 8 MiB (the CA's name, another key, some 365,000 entries)
at the certificate's CRL address costs one signature check: the
connection is refused ("The CRL signature is not valid"), and the process
grows by a few times the list's size at most. A genuine list of the same
size is read in memory of a few times its size, and the certificate
passes.

What is measured is the module's work, not the machine's load: the
processor time the connecting process spends (all its threads), under a
bound some ten times what the work takes, and whether the module's own
time-out fired, with a Connection Timeout that leaves a loaded machine
room. The wall time a loaded machine takes is not the module's: the
server may give up on a login that the relay held for the check (its own
connect_timeout), which says nothing of the list.

The set-up (a relay that ends TLS with a leaf naming a base list and a
delta list at a scripted HTTP server, and connections in child processes
with a HOME of their own) is the one of test_crl. Under the sanitizer
build the memory bound is not checked (its allocator keeps freed blocks
aside)."""
import datetime
import json
import os

from test_crl import PREFIX, setup  # noqa: F401  (setup is a fixture)
from helpers import run_python

SIZE = 8 << 20
# The connections' time-out (seconds): room for a loaded machine; the
# module's time-out must not be what ends the check.
TIMEOUT = 60
TIMED_OUT = "The server's certificate chain was not checked within"
# Processor seconds the connecting process may spend on a list of SIZE
# (about ten times what the check takes; reading every entry into objects
# took several times more), and under the sanitizers.
CPU = 6.0
CPU_SANITIZED = 30.0
# The process may grow by this many times the list's size at most (one
# object per field of every entry took some ninety times).
GROWTH = 10

CHILD = r"""
import json, resource, sys, time
import mysql

def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

args = json.loads(sys.argv[1])
# The peak resident size starts afresh at the present size (Linux resets
# it on "5" in clear_refs): what the connection adds is its growth.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
start, used = time.monotonic(), cpu()
try:
    conn = mysql.connect(**args)
    conn.close()
    out = ["ok"]
except mysql.Error as e:
    out = [e.error_code, str(e)]
out += [time.monotonic() - start, cpu() - used, status("VmHWM") - before]
print(json.dumps(out))
"""


def element(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(octets)]) + octets + content


def utc(moment):
    return element(0x17, moment.strftime("%y%m%d%H%M%SZ").encode())


def large_list(lists, size, key):
    """A list of the test CA's name with entries up to size bytes (none of
    them the leaf), signed with key (sha256WithRSAEncryption)."""
    from cryptography.hazmat.primitives.asymmetric import padding
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    when = utc(now - datetime.timedelta(hours=1))
    entry_size = len(element(0x30, element(0x02, b"\x10\x00\x00\x00") + when))
    entries = b"".join(element(0x30, element(0x02, (0x10000000 + i).to_bytes(4, "big")) + when)
                       for i in range(size // entry_size))
    algorithm = element(0x30, element(0x06, bytes.fromhex("2a864886f70d01010b")) + b"\x05\x00")
    number = element(0x30, element(0x06, b"\x55\x1d\x14") + element(0x04, element(0x02, b"\x01")))
    tbs = element(0x30, b"\x02\x01\x01" + algorithm + lists.ca.subject.public_bytes() + when +
                  utc(now + datetime.timedelta(days=1)) + element(0x30, entries) +
                  element(0xA0, element(0x30, number)))
    signature = key.sign(tbs, padding.PKCS1v15(), lists.hashes.SHA256())
    return element(0x30, tbs + algorithm + element(0x03, b"\x00" + signature))


def connect_measured(setup, home):
    """One connection in a fresh process whose HOME is home: [outcome...,
    seconds from the connect, processor seconds, growth of the peak
    resident size in bytes]."""
    args = dict(setup["args"], **{"Connection Timeout": TIMEOUT})
    code = "import sys; sys.argv[1:] = %r\n%s" % ([json.dumps(args)], CHILD)
    return json.loads(run_python(code, env={"HOME": str(home)}).splitlines()[-1])


def sanitized():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def check_bounds(result, size):
    seconds, used, growth = result[-3:]
    assert TIMED_OUT not in str(result[1]), result
    assert used < (CPU_SANITIZED if sanitized() else CPU), result
    if not sanitized():
        assert growth < GROWTH * size, result


def report(kind, der, result):
    print("%s %d bytes: %.2f s, %.2f s of processor, peak growth %.1f MB" %
          (kind, len(der), result[-3], result[-2], result[-1] / 1e6))


def test_a_forged_large_list_costs_one_signature_check(setup, tmp_path):
    crl, lists = setup["crl"], setup["lists"]
    forged = large_list(lists, SIZE, lists.other_key)
    assert len(forged) > SIZE - 1024
    crl.serve(base=[(200, forged)], delta=[(200, lists.make(delta=True))])
    result = connect_measured(setup, tmp_path)
    report("forged", forged, result)
    assert result[:2] == ["2026", PREFIX + "The CRL signature is not valid"], result[:2]
    check_bounds(result, len(forged))


def test_a_genuine_large_list_is_read_within_its_cost(setup, tmp_path):
    crl, lists = setup["crl"], setup["lists"]
    genuine = large_list(lists, SIZE, lists.ca_key)
    crl.serve(base=[(200, genuine)], delta=[(200, lists.make(delta=True))])
    result = connect_measured(setup, tmp_path)
    report("genuine", genuine, result)
    # The certificate passed: the connection is made, or, on a machine so
    # loaded that the check outlasted the server's own connect_timeout,
    # the server gave up on the login after it (not a refusal of ours).
    assert result[0] == "ok" or not any(word in str(result[1]) for word in ("CRL", "certificate", TIMED_OUT)), result
    check_bounds(result, len(genuine))
