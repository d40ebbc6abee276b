"""Revocation lists that say one thing twice, and what a connection says of
a list it cannot use, over TLS, with `openssl verify -crl_check
-extended_crl -use_deltas` beside as the reference.

A list of the test CA, signed with its key, whose entry for the leaf
carries two reasonCode extensions (keyCompromise, then removeFromCRL), in
the complete list or in a delta over a base that holds the leaf; one with
two CRL number extensions; one whose TBSCertList holds two SEQUENCEs of
entries after its dates (the first clean, the second revoking the leaf).
RFC 5280 allows an extension once (4.2, 5.3) and one revokedCertificates
(5.1): none of them is a list, and the connection is refused with "The CRL
is not valid", never read as one of its halves (the last reason, the first
SEQUENCE).

What the refusal says: an answer that is no list at all is "not valid"
(it was there), a list whose signature fails "The CRL signature is not
valid", and a CRL server that never answers ends at the connection's
time-out with the time-out's own text.

The set-up (a relay that ends TLS with a leaf naming a base list and a
delta list at a scripted HTTP server, and connections in child processes
with a HOME of their own) is the one of test_crl; the lists are written
as DER here, as python3-cryptography cannot say a thing twice."""
import datetime
import os
import subprocess

import pytest

from test_crl import PREFIX, connect_in_child, serve_leaf
from test_crl_size import element

NOT_VALID = PREFIX + "The CRL is not valid"


def timed(tmp_path_factory, seconds):
    """serve_leaf's set-up whose connections have a Connection Timeout of
    seconds."""
    for s in serve_leaf(tmp_path_factory):
        s["args"]["Connection Timeout"] = seconds
        yield s


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    # Room for a loaded machine: every list here is answered at once.
    yield from timed(tmp_path_factory, 20)


@pytest.fixture(scope="module")
def quick(tmp_path_factory):
    yield from timed(tmp_path_factory, 2)


def integer(n):
    return element(0x02, n.to_bytes(n.bit_length() // 8 + 1, "big"))


def extension(oid, value, critical=False):
    return element(0x30, element(0x06, oid) + (b"\x01\x01\xff" if critical else b"") + element(0x04, value))


def reason(code):
    return extension(b"\x55\x1d\x15", element(0x0A, bytes([code])))


def number(n):
    return extension(b"\x55\x1d\x14", integer(n))


def delta_of(n):
    return extension(b"\x55\x1d\x1b", integer(n), critical=True)


def signed(lists, entry_lists, extensions):
    """A list of the test CA signed with its key (sha256WithRSAEncryption):
    entry_lists, each a list of (serial, entry extensions), one SEQUENCE of
    entries each, after the dates."""
    from cryptography.hazmat.primitives.asymmetric import padding
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)

    def utc(moment):
        return element(0x17, moment.strftime("%y%m%d%H%M%SZ").encode())

    when = utc(now - datetime.timedelta(minutes=5))
    sequences = b"".join(
        element(0x30, b"".join(element(0x30, integer(serial) + when + (element(0x30, b"".join(exts)) if exts else b""))
                               for serial, exts in entries))
        for entries in entry_lists)
    algorithm = element(0x30, element(0x06, bytes.fromhex("2a864886f70d01010b")) + b"\x05\x00")
    tbs = element(0x30, integer(1) + algorithm + lists.ca.subject.public_bytes() + when +
                  utc(now + datetime.timedelta(days=1)) + sequences + element(0xA0, element(0x30, b"".join(extensions))))
    signature = lists.ca_key.sign(tbs, padding.PKCS1v15(), lists.hashes.SHA256())
    return element(0x30, tbs + algorithm + element(0x03, b"\x00" + signature))


def openssl_verify(setup, tmp_path, *ders):
    """openssl verify of the leaf with the lists given as its only ones:
    whether it accepts (a list it cannot load accepts nothing)."""
    files = []
    for i, der in enumerate(ders):
        pem = tmp_path / ("twice%d.pem" % i)
        if subprocess.run(["openssl", "crl", "-inform", "DER", "-out", str(pem)], input=der,
                          capture_output=True).returncode != 0:
            return False
        files += ["-CRLfile", str(pem)]
    certs = os.environ["MYSQL_TEST_TLS_CERTS"]
    proc = subprocess.run(["openssl", "verify", "-crl_check", "-extended_crl", "-use_deltas", "-CAfile",
                           os.path.join(certs, "ca.pem")] + files + [setup["leaf"]], capture_output=True, text=True)
    return proc.returncode == 0


KEY_COMPROMISE, CERTIFICATE_HOLD, REMOVE_FROM_CRL = 1, 6, 8


def served(setup, case):
    """The base and delta lists of a case; the leaf's serial is revoked
    (or held, or released) as the case says."""
    lists = setup["lists"]
    leaf, other = lists.serial, 0x7F01
    twice = [(leaf, [reason(KEY_COMPROMISE), reason(REMOVE_FROM_CRL)])]
    clean_delta = lists.make(delta=True, number=2, base=1)
    if case == "two-reasons":
        return signed(lists, [twice], [number(1)]), clean_delta
    if case == "two-reasons-in-the-delta":
        return (signed(lists, [[(leaf, [reason(CERTIFICATE_HOLD)])]], [number(10)]),
                signed(lists, [twice], [number(11), delta_of(10)]))
    if case == "two-numbers":
        return signed(lists, [[(other, [])]], [number(1), number(3)]), clean_delta
    if case == "two-entry-lists":
        return signed(lists, [[(other, [])], [(leaf, [reason(KEY_COMPROMISE)])]], [number(1)]), clean_delta
    assert case == "said-once"
    return signed(lists, [[(other, [])]], [number(1)]), clean_delta


# (case, whether openssl accepts the leaf): openssl takes the first of
# two CRL numbers; RFC 5280 4.2 allows one.
@pytest.mark.parametrize("case, openssl_accepts", [
    ("two-reasons", False),
    ("two-reasons-in-the-delta", False),
    ("two-numbers", True),
    ("two-entry-lists", False),
    ("said-once", True),
])
def test_a_list_that_says_one_thing_twice_is_not_valid(setup, tmp_path, case, openssl_accepts):
    base, delta = served(setup, case)
    setup["crl"].serve(base=[(200, base)], delta=[(200, delta)])
    result = connect_in_child(setup, tmp_path)[0]
    assert openssl_verify(setup, tmp_path, base, delta) == openssl_accepts
    if case == "said-once":
        assert result[0] == "ok", result
    else:
        assert result[:2] == ["2026", NOT_VALID]


def test_a_silent_crl_server_ends_at_the_time_out_saying_so(quick, tmp_path):
    # The CRL server takes the request and never answers: the check ends
    # with the connection's time-out (counted from the connect), and says
    # so rather than that the list is missing.
    lists = quick["lists"]
    quick["crl"].serve(base=[("silent", b"")], delta=[(200, lists.make(delta=True))])
    result = connect_in_child(quick, tmp_path)[0]
    assert result[:2] == ["2026", PREFIX + "The server's certificate chain was not checked within 2 seconds, "
                                           "the connection's time-out"], result
