"""Delta lists that do not fit their base, over TLS, with `openssl verify
-crl_check -extended_crl -use_deltas` beside as the reference.

A delta is combined only with a base whose CRL number is at least the
delta's BaseCRLNumber and below the delta's own number (RFC 5280 5.2.4).
The CA's older delta, still within its next update, answered on the plain
http delta address in place of the current one (anyone on the path can
replay it) released an earlier hold of the certificate: it must not hide
the revocation the current base list carries. Such a delta serves no check
and is kept nowhere (neither in memory nor in HOME/CRL), so a later process
with the same HOME asks again and gets the CA's current delta.

The set-up (a relay that ends TLS with a leaf naming a base list and a
delta list at a scripted HTTP server, and connections in child processes
with a HOME of their own) is the one of test_crl."""
import os
import subprocess

from test_crl import PREFIX, cache_file, connect_in_child, setup  # noqa: F401  (setup is a fixture)

REVOKED = PREFIX + "The certificate is revoked"


def openssl_verify(setup, tmp_path, *ders):
    """openssl verify of the leaf with deltas processed and the lists given
    as its only ones: (accepted, output)."""
    files = []
    for i, der in enumerate(ders):
        pem = tmp_path / ("delta-list%d.pem" % i)
        subprocess.run(["openssl", "crl", "-inform", "DER", "-out", str(pem)], input=der, check=True,
                       capture_output=True)
        files += ["-CRLfile", str(pem)]
    certs = os.environ["MYSQL_TEST_TLS_CERTS"]
    proc = subprocess.run(["openssl", "verify", "-crl_check", "-extended_crl", "-use_deltas", "-CAfile",
                           os.path.join(certs, "ca.pem")] + files + [setup["leaf"]],
                          capture_output=True, text=True)
    return proc.returncode == 0, proc.stdout + proc.stderr


def replayed(lists):
    """The CA's current base list (number 20), which revokes the leaf, and
    its older delta (number 12, for base 10) that released a hold."""
    return (lists.make(revoked=True, number=20),
            lists.make(delta=True, revoked=True, reason="remove_from_crl", number=12, base=10))


def test_a_replayed_older_delta_does_not_hide_a_revocation(setup, tmp_path):
    crl, lists = setup["crl"], setup["lists"]
    base, old_delta = replayed(lists)
    crl.serve(base=[(200, base)], delta=[(200, old_delta)])
    assert connect_in_child(setup, tmp_path)[0][:2] == ["2026", REVOKED]
    accepted, output = openssl_verify(setup, tmp_path, base, old_delta)
    assert not accepted and "certificate revoked" in output, output
    # Nor does a delta made for a newer base than the one served.
    held = lists.make(revoked=True, reason="certificate_hold", number=10)
    newer = lists.make(delta=True, revoked=True, reason="remove_from_crl", number=13, base=12)
    crl.serve(base=[(200, held)], delta=[(200, newer)])
    assert connect_in_child(setup, tmp_path / "newer")[0][:2] == ["2026", REVOKED]
    accepted, output = openssl_verify(setup, tmp_path, held, newer)
    assert not accepted and "certificate revoked" in output, output
    # The delta that fits the held list releases it, here as in openssl.
    fits = lists.make(delta=True, revoked=True, reason="remove_from_crl", number=11, base=10)
    crl.serve(base=[(200, held)], delta=[(200, fits)])
    assert connect_in_child(setup, tmp_path / "fits")[0][0] == "ok"
    assert openssl_verify(setup, tmp_path, held, fits)[0]


def test_a_replayed_delta_is_kept_nowhere(setup, tmp_path):
    crl, lists = setup["crl"], setup["lists"]
    base, old_delta = replayed(lists)
    crl.serve(base=[(200, base)], delta=[(200, old_delta)])
    connect_in_child(setup, tmp_path)
    assert not cache_file(tmp_path, crl.url("/delta.crl")).exists()
    assert cache_file(tmp_path, crl.url("/base.crl")).read_bytes() == base
    # A new process with the same HOME, the CA's current lists served: the
    # base list kept serves it, the delta is asked for again, and the
    # certificate stays revoked.
    current = lists.make(delta=True, number=21, base=20)
    crl.serve(base=[(200, base)], delta=[(200, current)])
    assert connect_in_child(setup, tmp_path)[0][:2] == ["2026", REVOKED]
    assert crl.asked("delta") >= 1
    assert cache_file(tmp_path, crl.url("/delta.crl")).read_bytes() == current
    assert not openssl_verify(setup, tmp_path, base, current)[0]
