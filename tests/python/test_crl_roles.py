"""Revocation lists in the wrong place: genuine lists of the test CA,
signed with its key, that cannot serve the certificate they were fetched
for, with `openssl verify -crl_check -extended_crl` (which processes delta
lists, as the module does) beside as the reference.

- A delta list (deltaCRLIndicator) answered in place of the complete list
  is never the complete list (RFC 5280 5.2.4): it refuses the connection
  ("The CRL is not valid") rather than let a certificate the complete list
  revokes pass, and it is kept nowhere.
- A list for other certificates (an issuing distribution point for CA
  certificates only, or naming another distribution point) or with a
  critical extension nobody here processes refuses the connection that got
  it and is kept nowhere, so the next connection asks again and connects
  once the right list is served. One an older version left on disk is
  dropped and fetched again.

The set-up (a relay that ends TLS with a leaf naming lists at a scripted
HTTP server, and connections in child processes with a HOME of their own)
is the one of test_crl."""
import datetime
import os
import subprocess

import pytest

from test_crl import PREFIX, cache_file, connect_in_child, setup  # noqa: F401  (setup is a fixture)

NOT_VALID = PREFIX + "The CRL is not valid"


def make(setup, revoked=False, delta=False, idp=None, critical_oid=None):
    """A list of the test CA signed with its key; idp: an
    IssuingDistributionPoint extension; critical_oid: a critical extension
    of that OID nobody processes."""
    lists = setup["lists"]
    x509 = lists.x509
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    builder = (x509.CertificateRevocationListBuilder().issuer_name(lists.ca.subject)
               .last_update(now - datetime.timedelta(minutes=5))
               .next_update(now + datetime.timedelta(days=30))
               .add_extension(x509.CRLNumber(2 if delta else 1), critical=False))
    if delta:
        builder = builder.add_extension(x509.DeltaCRLIndicator(1), critical=True)
    if idp is not None:
        builder = builder.add_extension(idp, critical=True)
    if critical_oid:
        builder = builder.add_extension(
            x509.UnrecognizedExtension(x509.ObjectIdentifier(critical_oid), b"\x05\x00"), critical=True)
    if revoked:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(lists.serial)
            .revocation_date(now - datetime.timedelta(minutes=1)).build())
    crl = builder.sign(lists.ca_key, lists.hashes.SHA256())
    return crl.public_bytes(lists.serialization.Encoding.DER)


def idp(setup, only_ca=False, url=None):
    x509 = setup["lists"].x509
    names = [x509.UniformResourceIdentifier(url)] if url else None
    return x509.IssuingDistributionPoint(
        full_name=names, relative_name=None, only_contains_user_certs=False, only_contains_ca_certs=only_ca,
        only_some_reasons=None, indirect_crl=False, only_contains_attribute_certs=False)


def openssl_verify(setup, tmp_path, *ders):
    """The reference: openssl verify of the leaf with the lists given as
    its only ones; whether it accepts."""
    files = []
    for i, der in enumerate(ders):
        crl_pem = tmp_path / ("list%d.pem" % i)
        subprocess.run(["openssl", "crl", "-inform", "DER", "-out", str(crl_pem)], input=der, check=True,
                       capture_output=True)
        files += ["-CRLfile", str(crl_pem)]
    certs = os.environ["MYSQL_TEST_TLS_CERTS"]
    proc = subprocess.run(["openssl", "verify", "-crl_check", "-extended_crl", "-CAfile",
                           os.path.join(certs, "ca.pem")] + files + [setup["leaf"]],
                          capture_output=True, text=True)
    return proc.returncode == 0


def test_a_delta_in_place_of_the_complete_list_is_refused_and_not_kept(setup, tmp_path):
    crl = setup["crl"]
    revoking, delta = make(setup, revoked=True), make(setup, delta=True)
    # The delta comes first (replayed by anyone on the path), the list that
    # revokes the certificate after it.
    crl.serve(base=[(200, delta), (200, revoking)], delta=[(200, delta)])
    first, second = connect_in_child(setup, tmp_path, times=2)
    assert first[:2] == ["2026", NOT_VALID]
    assert second[:2] == ["2026", PREFIX + "The certificate is revoked"]
    assert crl.asked("base") == 2
    # The reference refuses the delta alone too.
    assert not openssl_verify(setup, tmp_path, delta)
    # What is kept for the complete list's address is the list that
    # applied, never the delta.
    assert cache_file(tmp_path, crl.url("/base.crl")).read_bytes() == revoking


WRONG = {
    "delta": lambda s: make(s, delta=True),
    "ca-only": lambda s: make(s, idp=idp(s, only_ca=True)),
    "other-point": lambda s: make(s, idp=idp(s, url="http://elsewhere.invalid/other.crl")),
    "critical": lambda s: make(s, critical_oid="1.3.6.1.4.1.55555.1"),
}


@pytest.mark.parametrize("kind", sorted(WRONG))
def test_a_list_that_does_not_apply_is_kept_nowhere(setup, tmp_path, kind):
    crl = setup["crl"]
    wrong, right = WRONG[kind](setup), make(setup)
    assert not openssl_verify(setup, tmp_path, wrong)
    assert openssl_verify(setup, tmp_path, right)
    crl.serve(base=[(200, wrong), (200, right)], delta=[(200, make(setup, delta=True))])
    first, second = connect_in_child(setup, tmp_path, times=2)
    assert first[:2] == ["2026", NOT_VALID]
    assert second[0] == "ok", second
    assert crl.asked("base") == 2
    # Only the list that applied is on disk, and another process uses it
    # without asking.
    assert cache_file(tmp_path, crl.url("/base.crl")).read_bytes() == right
    crl.serve(base=[(200, wrong)], delta=[(200, make(setup, delta=True))])
    assert connect_in_child(setup, tmp_path)[0][0] == "ok"
    assert crl.asked("base") == 0


@pytest.mark.parametrize("kind", sorted(WRONG))
def test_a_kept_list_that_does_not_apply_is_dropped_and_fetched_again(setup, tmp_path, kind):
    # As an older version kept it: genuine, but not for this certificate.
    crl = setup["crl"]
    right = make(setup)
    planted = cache_file(tmp_path, crl.url("/base.crl"))
    planted.parent.mkdir()
    planted.write_bytes(WRONG[kind](setup))
    crl.serve(base=[(200, right)], delta=[(200, make(setup, delta=True))])
    assert connect_in_child(setup, tmp_path)[0][0] == "ok"
    assert crl.asked("base") == 1
    assert planted.read_bytes() == right
