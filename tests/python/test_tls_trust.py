"""A server's self-made certificate path, sent with its own self-signed
root and with certificates named like its intermediate and its root (other
keys, no key identifiers) that spend the client's signature trials before
the root's self-signature can be tested: whatever the trials leave open, a
root the server sends is never taken as trusted. With an unrelated "SSL CA
Cert", with the system store ("Use SSL" alone) and against a trusted root
whose name the server's root copies, every connection is refused with 2026
as untrusted, as `openssl verify` refuses the chain; the same path passes
the certificate check when its own root is the CA file. The certificates
come from tests/tls/make_trust_chains.sh; the server is
data/decoy_chain_server.py (Python's ssl serving the chain as it stands)."""
import os
import shutil
import subprocess

import pytest

from helpers import plain_environment, refused_by_chain_server

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "tls", "make_trust_chains.sh")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
UNTRUSTED = "SSL connection error\r\nThe certificate is not trusted by the trust provider"
SIGNATURE = "SSL connection error\r\nThe certificate signature is not valid"


@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    folder = tmp_path_factory.mktemp("trust-chains")
    subprocess.run(["bash", SCRIPT, str(folder)], check=True, env=plain_environment(), stdout=subprocess.DEVNULL,
                   timeout=300)
    return folder


def sent_path(chain_set, decoys, ahead):
    """The server's leaf, then its intermediate and its root, each with
    `decoys` certificates of its name ahead of it or behind it."""
    sent = [chain_set + "-leaf"]
    for link in ("int", "root"):
        named = ["%s-%s-decoy-%d" % (chain_set, link, i) for i in range(1, decoys + 1)]
        real = chain_set + "-" + link
        sent += named + [real] if ahead else [real] + named
    return sent


def openssl_verdict(chains, sent, trust_file, tmp_path):
    bag = tmp_path / "untrusted.pem"
    bag.write_bytes(b"".join((chains / (n + ".pem")).read_bytes() for n in sent[1:]))
    r = subprocess.run(["openssl", "verify", "-CAfile", str(trust_file), "-untrusted", str(bag),
                        str(chains / (sent[0] + ".pem"))], capture_output=True, text=True, env=plain_environment(),
                       timeout=60)
    return r.stdout + r.stderr


def connect_through(chains, sent, keys, tmp_path):
    """Serves what `sent` names (the leaf's key with it); the time the
    connect took to fail, and its error."""
    serve = tmp_path / "serve"
    serve.mkdir()
    (serve / "chain.pem").write_bytes(b"".join((chains / (n + ".pem")).read_bytes() for n in sent))
    shutil.copy(chains / (sent[0].rsplit("-", 1)[0] + "-leaf.key"), serve / "key.pem")
    return refused_by_chain_server(serve, dict(keys, **{"Connection Timeout": 5}))


TRUSTS = {
    # what the client trusts: the certificate set the server sends, the
    # connection's keys, the anchors openssl is given
    "an unrelated CA file": ("self", lambda c: {"SSL CA Cert": str(c / "other.pem")}, lambda c: c / "other.pem"),
    "the system store": ("self", lambda c: {"Use SSL": True}, lambda c: SYSTEM_BUNDLE),
    "a CA file whose name the sent root copies": ("copy", lambda c: {"SSL CA Cert": str(c / "trusted.pem")},
                                                   lambda c: c / "trusted.pem"),
}


@pytest.mark.parametrize("decoys, placement", [(0, "ahead")] + [(n, p) for n in (1, 2, 3, 4)
                                                                  for p in ("ahead", "behind")])
@pytest.mark.parametrize("trust", list(TRUSTS))
def test_a_sent_root_never_ends_the_path_as_trusted(chains, tmp_path, trust, decoys, placement):
    chain_set, keys, anchors = TRUSTS[trust]
    sent = sent_path(chain_set, decoys, placement == "ahead")
    verdict = openssl_verdict(chains, sent, anchors(chains), tmp_path)
    assert ": OK" not in verdict, verdict
    elapsed, error = connect_through(chains, sent, keys(chains), tmp_path)
    assert error.error_code == "2026", str(error)
    # Four decoys ahead of the intermediate use up the trials of its link:
    # the first of its name is taken, and its signature is found wrong.
    why = SIGNATURE if (decoys, placement) == (4, "ahead") else UNTRUSTED
    assert str(error) == why, str(error)
    assert elapsed < 8, elapsed


@pytest.mark.parametrize("placement", ["ahead", "behind"])
def test_the_same_path_passes_with_its_root_as_the_ca_file(chains, tmp_path, placement):
    # The check is past once the client sends its login: the stand-in then
    # closes, which is no certificate error.
    sent = sent_path("self", 3, placement == "ahead")
    if placement == "behind":
        assert ": OK" in openssl_verdict(chains, sent, chains / "self-root.pem", tmp_path)
    elapsed, error = connect_through(chains, sent, {"SSL CA Cert": str(chains / "self-root.pem")}, tmp_path)
    assert error.error_code != "2026", str(error)
    assert "certificate" not in str(error), str(error)
