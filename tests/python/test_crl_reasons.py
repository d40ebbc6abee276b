"""Revocation split by reason (RFC 5280 6.3.3), with `openssl verify
-crl_check -extended_crl` beside as the reference for every case.

The leaf names two distribution points: x.crl for keyCompromise and y.crl
for every other reason. It is known not to be revoked only once the lists
had cover every reason together (a point's reasons, narrowed by a list's
onlySomeReasons): when y.crl cannot be had (404, a cut connection), the
reasons it stands for stay open and the connection is refused as for a
list that cannot be had ("The CRL is not found"), whatever x.crl says. The
key-compromise list answered in y.crl's place names the other point:
it refuses ("The CRL is not valid") and is kept nowhere. Lists that cover
every reason together are kept, and serve the next process without a
request. A lone list for some reasons only, at a point for every reason, is
not the complete list.

Lists that cannot serve a later check are not written to HOME/CRL: an
outdated one (its next update past) refuses the connection that got it and
leaves no file.

The set-up (a relay that ends TLS with a leaf naming lists at a scripted
HTTP server, and connections in child processes with a HOME of their own)
is the one of test_crl."""
import pytest

from test_crl import PREFIX, cache_file, connect_in_child, serve_leaf
from test_crl_roles import openssl_verify

NOT_FOUND = PREFIX + "The CRL is not found"
NOT_VALID = PREFIX + "The CRL is not valid"
REVOKED = PREFIX + "The certificate is revoked"
KEY_COMPROMISE = ["key_compromise"]
OTHER_REASONS = ["ca_compromise", "affiliation_changed", "superseded", "cessation_of_operation",
                 "certificate_hold", "privilege_withdrawn", "aa_compromise"]


def split_points(crl):
    return ("crlDistributionPoints=dpx,dpy\n[dpx]\nfullname=URI:%s\nreasons=keyCompromise\n"
            "[dpy]\nfullname=URI:%s\nreasons=CACompromise,affiliationChanged,superseded,cessationOfOperation,"
            "certificateHold,privilegeWithdrawn,AACompromise\n" % (crl.url("/x.crl"), crl.url("/y.crl")))


def roomy(served):
    """A set-up of serve_leaf whose connections may take their time: every
    list here is answered or refused at once, so the time-out is only room
    for a loaded machine (a TLS relay and a CRL server in Python, beside the
    sanitizers), never what a case is about."""
    for s in served:
        s["args"]["Connection Timeout"] = 20
        yield s


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    yield from roomy(serve_leaf(tmp_path_factory))


@pytest.fixture(scope="module")
def split(tmp_path_factory):
    yield from roomy(serve_leaf(tmp_path_factory, split_points))


# The lists of the test CA a case serves: the point their issuing
# distribution point names (as a CA that splits by reason names them: openssl
# takes a list that names none for the leaf's first point only), their
# onlySomeReasons, whether they revoke the leaf.
LISTS = {
    "kc": ("x", KEY_COMPROMISE, False),
    "kc-revoking": ("x", KEY_COMPROMISE, True),
    "full": ("y", None, False),
    "full-revoking": ("y", None, True),
    "others": ("y", OTHER_REASONS, False),
}

# x.crl's answer, y.crl's answer (a list, or a status and body; status None
# cuts the connection), our outcome; openssl is given the lists that were
# answered.
SPLIT = [
    ("kc", "full-revoking", REVOKED),
    ("kc", (404, b"not here"), NOT_FOUND),
    ("kc", (None, b""), NOT_FOUND),
    ((404, b"not here"), "full", NOT_FOUND),
    ("kc", "full", "ok"),
    ("kc", "others", "ok"),
    ("kc-revoking", (404, b"not here"), REVOKED),
    ("kc", "kc", NOT_VALID),
]


def answer(setup, served):
    if not isinstance(served, str):
        return served
    point, reasons, revoked = LISTS[served]
    return 200, setup["lists"].make(point=setup["crl"].url("/%s.crl" % point), reasons=reasons, revoked=revoked)


def check(setup, tmp_path, outcome, **served):
    """Serves the answers, connects once in a child and compares with the
    outcome and with openssl given the lists that were answered."""
    answers = {name: [answer(setup, s)] for name, s in served.items()}
    setup["crl"].serve(**answers)
    result = connect_in_child(setup, tmp_path)[0]
    if outcome == "ok":
        assert result[0] == "ok", result
    else:
        assert result[:2] == ["2026", outcome]
    had = [body for (status, body), in answers.values() if status == 200]
    assert openssl_verify(setup, tmp_path, *had) == (outcome == "ok")
    assert setup["crl"].asked("x") == 1


@pytest.mark.parametrize("x, y, outcome", SPLIT, ids=["y-revokes", "y-404", "y-cut", "x-404", "clean", "y-scoped",
                                                     "x-revokes-y-404", "kc-list-at-y"])
def test_lists_split_by_reason_must_cover_every_reason(split, tmp_path, x, y, outcome):
    check(split, tmp_path, outcome, x=x, y=y)
    if outcome == "ok":
        # The lists kept cover every reason for the next process too,
        # without a request.
        split["crl"].serve(x=[(404, b"not here")], y=[(404, b"not here")])
        assert connect_in_child(split, tmp_path)[0][0] == "ok"
        assert split["crl"].asked("x") == 0 and split["crl"].asked("y") == 0
    if y == "kc":
        # The key-compromise list does not apply at y.crl: kept nowhere
        # there (the next check asks again), while x.crl keeps it.
        assert not cache_file(tmp_path, split["crl"].url("/y.crl")).exists()
        assert cache_file(tmp_path, split["crl"].url("/x.crl")).exists()


@pytest.mark.parametrize("reasons, outcome", [
    (KEY_COMPROMISE, NOT_FOUND),
    (KEY_COMPROMISE + OTHER_REASONS, "ok"),
], ids=["key-compromise-only", "every-reason"])
def test_a_lone_list_for_some_reasons_is_not_the_complete_list(setup, tmp_path, reasons, outcome):
    # The leaf of test_crl: one point for every reason, and a delta list
    # of the same scope.
    lists = setup["lists"]
    setup["crl"].serve(base=[(200, lists.make(reasons=reasons))],
                       delta=[(200, lists.make(delta=True, reasons=reasons))])
    result = connect_in_child(setup, tmp_path)[0]
    if outcome == "ok":
        assert result[0] == "ok", result
    else:
        assert result[:2] == ["2026", outcome]
    assert openssl_verify(setup, tmp_path, lists.make(reasons=reasons)) == (outcome == "ok")


def test_an_outdated_list_is_not_written_to_the_cache(setup, tmp_path):
    crl, lists = setup["crl"], setup["lists"]
    outdated = lists.make(next_days=-1)
    crl.serve(base=[(200, outdated)], delta=[(200, lists.make(delta=True))])
    assert connect_in_child(setup, tmp_path)[0][:2] == ["2026", NOT_VALID]
    assert not openssl_verify(setup, tmp_path, outdated)
    assert not cache_file(tmp_path, crl.url("/base.crl")).exists()
    # The next connection asks again, and keeps the list that serves it.
    fresh = lists.make()
    crl.serve(base=[(200, fresh)], delta=[(200, lists.make(delta=True))])
    assert connect_in_child(setup, tmp_path)[0][0] == "ok"
    assert cache_file(tmp_path, crl.url("/base.crl")).read_bytes() == fresh


def der(tag, content):
    assert len(content) < 0x80
    return bytes([tag, len(content)]) + content


def point_der(crl, reasons=None, crl_issuer=None):
    """A crlDistributionPoints extension line of one point, int.crl's
    address at the CRL server, written as DER: reasons, the ReasonFlags
    content octets; crl_issuer, a CN naming the point's CRL issuer."""
    content = der(0xA0, der(0xA0, der(0x86, crl.url("/base.crl").encode())))
    if reasons is not None:
        content += der(0x81, reasons)
    if crl_issuer:
        cn = der(0x31, der(0x30, der(0x06, b"\x55\x04\x03") + der(0x0C, crl_issuer.encode())))
        content += der(0xA2, der(0xA4, der(0x30, cn)))
    return "crlDistributionPoints=DER:%s\n" % der(0x30, der(0x30, content)).hex()


@pytest.fixture(scope="module")
def no_reason(tmp_path_factory):
    yield from serve_leaf(tmp_path_factory, lambda crl: point_der(crl, reasons=b"\x00"))


@pytest.fixture(scope="module")
def indirect(tmp_path_factory):
    yield from serve_leaf(tmp_path_factory, lambda crl: point_der(crl, crl_issuer="zq CRL issuer"))


def test_a_point_whose_reasons_name_none_covers_none(no_reason, tmp_path):
    # The reasons field is there but names no reason (an empty BIT
    # STRING): the list of that point answers for no reason.
    lists = no_reason["lists"]
    no_reason["crl"].serve(base=[(200, lists.make())])
    assert connect_in_child(no_reason, tmp_path)[0][:2] == ["2026", NOT_FOUND]
    assert not openssl_verify(no_reason, tmp_path, lists.make())


def test_indirect_lists_are_refused_saying_so(indirect, tmp_path):
    # Lists a CRL issuer other than the certificate's issuer signs are not
    # processed: the status stays open, and the message says why.
    lists = indirect["lists"]
    indirect["crl"].serve(base=[(200, lists.make())])
    assert connect_in_child(indirect, tmp_path)[0][:2] == [
        "2026", NOT_FOUND + ": indirect CRLs are not supported"]
    assert indirect["crl"].asked("base") == 0
