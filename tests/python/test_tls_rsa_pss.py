"""RSASSA-PSS server keys (id-RSASSA-PSS, made with `openssl genpkey
-algorithm RSA-PSS`) on a MariaDB of the test's own: the client offers the
rsa_pss_pss schemes, and checks what such a server signs with them, in its
TLS 1.3 CertificateVerify and its TLS 1.2 ServerKeyExchange; a key whose
parameters bind it to SHA-384 signs with rsa_pss_pss_sha384. Chains that a
PSS CA signed with RSASSA-PSS signatures are checked too. mysqlclient and
`openssl verify` beside give the verdicts, and another CA refuses."""
import itertools
import os
import shutil
import subprocess
import sys

import pytest

import mysql
from der_certificates import Certificate, Pss
from helpers import OwnTlsServer, Tls13ScriptedServer, openssl_s_client, self_signed_certificate, tls_version

SERVER_EXT = ("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
TLS12 = {"SSL Cipher List": "ECDHE-RSA-AES128-GCM-SHA256"}
PSS_KEY = ["-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"]
PSS_SHA384_KEY = PSS_KEY + ["-pkeyopt", "rsa_pss_keygen_md:sha384", "-pkeyopt", "rsa_pss_keygen_mgf1_md:sha384",
                            "-pkeyopt", "rsa_pss_keygen_saltlen:48"]
PSS_SIGNATURE = ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-sha256"]


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def make_certificates(folder):
    """rsaca (RSA, PKCS#1 signatures) and pssca (an RSASSA-PSS key, PSS
    signatures); pss-server (an RSASSA-PSS key without parameters) and
    pss384-server (bound to SHA-384) of rsaca; pss-pssca-server of pssca."""
    ca = ["-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsaca.key", cwd=folder)
    openssl("req", "-new", "-x509", "-key", "rsaca.key", "-out", "rsaca.pem", "-days", "30",
            "-subj", "/O=zq tests/CN=zq rsa CA", *ca, cwd=folder)
    openssl("genpkey", *PSS_KEY, "-out", "pssca.key", cwd=folder)
    openssl("req", "-new", "-x509", "-key", "pssca.key", "-out", "pssca.pem", "-days", "30", *PSS_SIGNATURE,
            "-subj", "/O=zq tests/CN=zq pss CA", *ca, cwd=folder)
    for name, key, issuer, signature in (("pss-server", PSS_KEY, "rsaca", []),
                                         ("pss384-server", PSS_SHA384_KEY, "rsaca", []),
                                         ("pss-pssca-server", PSS_KEY, "pssca", PSS_SIGNATURE)):
        openssl("genpkey", *key, "-out", name + ".key", cwd=folder)
        openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/O=zq tests/CN=localhost",
                cwd=folder)
        (folder / (name + ".ext")).write_text(SERVER_EXT)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "30", "-extfile", name + ".ext", *signature,
                cwd=folder)


@pytest.fixture(scope="module")
def pss_server(tmp_path_factory):
    if shutil.which("mariadbd") is None or shutil.which("openssl") is None:
        pytest.skip("mariadbd or openssl missing")
    folder = tmp_path_factory.mktemp("rsa-pss")
    make_certificates(folder)
    server = OwnTlsServer(folder, "pss-server")
    try:
        yield folder, server.args, server.serve
    finally:
        server.stop()


def version(args, **keys):
    return tls_version(mysql.connect(**args, **keys, **{"Connection Timeout": 5}))


def mysqlclient_version(args, ca):
    MySQLdb = pytest.importorskip("MySQLdb")
    return tls_version(MySQLdb.connect(host="127.0.0.1", port=args["port"], user=args["user"],
                                       password=args["password"], database=args["database"], ssl={"ca": str(ca)}))


@pytest.mark.parametrize("leaf, ca, other", [
    ("pss-server", "rsaca", "pssca"),
    ("pss384-server", "rsaca", "pssca"),
    ("pss-pssca-server", "pssca", "rsaca"),
])
def test_rsassa_pss_server_keys(pss_server, leaf, ca, other):
    folder, args, serve = pss_server
    serve(leaf)
    ca_file, other_file = str(folder / (ca + ".pem")), str(folder / (other + ".pem"))
    verified = subprocess.run(["openssl", "verify", "-CAfile", ca_file, str(folder / (leaf + ".pem"))],
                              capture_output=True, text=True).stdout
    assert verified.strip().endswith("OK"), verified
    assert openssl_s_client(args["port"], ca_file) == (True, "RSA-PSS")
    assert openssl_s_client(args["port"], ca_file, "-tls1_2")[0]
    assert mysqlclient_version(args, ca_file) == "TLSv1.3"
    assert version(args, **{"SSL CA Cert": ca_file}) == "TLSv1.3"
    assert version(args, **{"SSL CA Cert": ca_file}, **TLS12) == "TLSv1.2"
    # The signatures still decide: a CA that did not sign the chain refuses it.
    with pytest.raises(mysql.OperationalError) as caught:
        version(args, **{"SSL CA Cert": other_file})
    assert str(caught.value) == "SSL connection error\r\nThe certificate is not trusted by the trust provider"


# --- what a key's RSASSA-PSS parameters allow ------------------------------------------------
#
# A key's parameters restrict every signature made with it (RFC 4055 3.1:
# the same hash and MGF1 hash, a salt at least as long), and parameters that
# no signature may carry (a negative salt or one beyond the modulus, a
# trailer field other than 1) make the key or the signature invalid. The
# certificates are written field by field (der_certificates), served by a
# scripted TLS 1.3 server; `openssl verify` and `openssl s_client` judge
# the same bytes.


def verdicts(root, chain, key, *options):
    """Ours and openssl s_client's (connected or not) on the chain served
    with the options, trusting root."""
    with Tls13ScriptedServer(chain, key, *options) as server:
        try:
            mysql.connect(host="127.0.0.1", port=server.port, user="u", password="p",
                          **{"SSL CA Cert": str(root), "Connection Timeout": 5}).close()
            ours = True
        except mysql.OperationalError:
            ours = False
        return ours, openssl_s_client(server.port, root)[0]


@pytest.mark.parametrize("binding, signature, valid", [
    (Pss("sha384", salt=48), Pss("sha256", salt=32), False),
    (Pss("sha256", salt=64), Pss("sha256", salt=32), False),
    (Pss("sha256", salt=32), Pss("sha256", mgf="sha1", salt=32), False),
    (Pss(params=False), Pss("sha256", salt=32, trailer=2), False),
    (Pss("sha384", salt=48), Pss("sha384", salt=48), True),
    (Pss("sha256", salt=64), Pss("sha256", salt=64), True),
    (Pss("sha256", salt=20), Pss("sha256", salt=32), True),
    (Pss(params=False), Pss("sha256", salt=32), True),
    (Pss(params=False), Pss("sha512", mgf="sha1", salt=0, trailer=1), True),
], ids=["ca-sha384-signs-sha256", "ca-salt64-signs-salt32", "ca-mgf-sha256-signs-mgf-sha1", "trailer-field-2",
        "ca-sha384-signs-sha384", "ca-salt64-signs-salt64", "ca-salt20-signs-salt32", "unbound-ca",
        "unbound-ca-mgf1-sha1-trailer-1"])
def test_a_ca_key_binds_the_signatures_it_makes(tmp_path, binding, signature, valid):
    if shutil.which("openssl") is None:
        pytest.skip("openssl missing")
    own = Pss(binding.hash, salt=binding.salt) if binding.params else Pss("sha256")
    root = Certificate("zq pss root", ca=True, key_pss=binding, signature=own)
    leaf = Certificate("localhost", issuer=root, signature=signature)
    root_file, _ = root.write(tmp_path, "root")
    chain, key = leaf.write(tmp_path, "leaf")
    verified = subprocess.run(["openssl", "verify", "-CAfile", str(root_file), str(chain)], capture_output=True,
                              text=True).stdout.strip().endswith("OK")
    assert (verdicts(root_file, chain, key), verified) == ((valid, valid), valid)


@pytest.mark.parametrize("binding, scheme, salt, ours, openssl_s", [
    (Pss("sha256", salt=-1), "0x0809", 32, False, False),
    (Pss("sha256", salt=10000), "0x0809", 32, False, False),
    (Pss("sha256", salt=64), "0x0809", 32, False, False),
    (Pss("sha256", mgf="sha1", salt=32), "0x0809", 32, False, False),
    (Pss("sha384", salt=48), "0x0809", 32, False, False),
    # RFC 4055 3.1: the trailer field is 1; OpenSSL reads no further than
    # the salt of a TLS key and lets this one sign.
    (Pss("sha256", salt=32, trailer=2), "0x0809", 32, False, True),
    (Pss(params=False), "0x0809", 32, True, True),
    (Pss("sha256", salt=32), "0x0809", 32, True, True),
    (Pss("sha256", salt=20), "0x0809", 32, True, True),
    (Pss("sha384", salt=48), "0x080A", 48, True, True),
], ids=["salt-minus-1", "salt-10000", "min-salt-64", "mgf1-sha1", "sha384-key-signs-sha256", "trailer-field-2",
        "unbound", "sha256-salt32", "sha256-min-salt20", "sha384-salt48"])
def test_a_server_key_signs_only_as_bound(tmp_path, binding, scheme, salt, ours, openssl_s):
    if shutil.which("openssl") is None:
        pytest.skip("openssl missing")
    root = Certificate("zq rsa root", ca=True)
    leaf = Certificate("localhost", issuer=root, key_pss=binding)
    root_file, _ = root.write(tmp_path, "root")
    chain, key = leaf.write(tmp_path, "leaf")
    assert verdicts(root_file, chain, key, "--scheme", scheme, "--salt", str(salt)) == (ours, openssl_s)


# --- RSASSA-PSS client keys ---------------------------------------------------------------
#
# The client's key as `openssl genpkey -algorithm RSA-PSS` writes it (PKCS#8
# with id-RSASSA-PSS, plain or encrypted), its certificate required and its
# CertificateVerify checked by `openssl s_server -Verify 1` behind a MySQL
# greeting (data/openssl_server_front.py). The key signs with an
# rsa_pss_pss scheme its parameters allow (RFC 4055 3.1: the same hash and
# MGF1 hash, a salt at least as long; RFC 8446 4.2.3: MGF1 with the
# scheme's hash, a salt as long as the digest), or not at all. A key bound
# to SHA-256 whose MGF1 hash is left at its default (SHA-1) fits no scheme:
# we refuse it, while OpenSSL signs rsa_pss_pss_sha256 with MGF1 and SHA-1,
# which RFC 8446 4.2.3 does not allow ("The digest used in the mask
# generation function and the digest being signed are both the
# corresponding hash algorithm").

FRONT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "openssl_server_front.py")
NO_SCHEME = "SSL connection error\r\nThe certificate does not correspond to the required signature algorithms"


class OpensslServer:
    """openssl s_server (data/openssl_server_front.py) requiring and
    checking a client certificate of ca, serving cert and key with the
    options given, for one connection."""

    def __init__(self, folder, *options):
        data = os.path.dirname(FRONT)
        self.peer = subprocess.Popen([sys.executable, FRONT, "-cert", str(folder / "cert.pem"),
                                      "-key", str(folder / "key.pem"), "-Verify", "1", "-CAfile",
                                      str(folder / "clientca.pem"), "-verify_return_error"] + list(options),
                                     stdout=subprocess.PIPE, text=True, cwd=data, env=dict(os.environ, PYTHONPATH=data))
        self.port = int(self.peer.stdout.readline())

    def report(self):
        """What s_server said of the client's signature once the connection
        ended: its digest, or the error that ended the handshake (None:
        no handshake)."""
        lines = self.peer.communicate(timeout=60)[0].splitlines()
        self.lines = lines
        digest = [line.split(":", 1)[1].strip() for line in lines if line.startswith("Peer signing digest")]
        if any(line.startswith("CIPHER is") for line in lines):
            return digest[0] if digest else "?"
        errors = [line for line in lines if ":error:" in line]
        return "refused" if errors else None

    def stop(self):
        self.peer.kill()
        self.peer.wait()


@pytest.fixture(scope="module")
def client_keys(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl missing")
    folder = tmp_path_factory.mktemp("pss-client")
    self_signed_certificate(str(folder))
    ca = ["-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "clientca.key", "-out", "clientca.pem",
            "-days", "2", "-subj", "/CN=zq client CA", *ca, cwd=folder)
    return folder


def make_client(folder, name, options):
    """name.key (PKCS#8), name.enc.key (encrypted PKCS#8) and name.pem, a
    certificate of the client CA."""
    openssl("genpkey", *PSS_KEY, *options, "-out", name + ".key", cwd=folder)
    openssl("pkcs8", "-topk8", "-in", name + ".key", "-v2", "aes-256-cbc", "-passout", "pass:key secret",
            "-out", name + ".enc.key", cwd=folder)
    openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/CN=zq client " + name, cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", "clientca.pem", "-CAkey", "clientca.key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", cwd=folder)


def client_verdict(folder, name, version, encrypted):
    """Ours against s_server: None when we connect (and s_server's digest
    of our signature), else our error."""
    server = OpensslServer(folder, version)
    keys = {"SSL CA Cert": str(folder / "cert.pem"), "SSL Cert": str(folder / (name + ".pem")),
            "SSL Key": str(folder / (name + (".enc.key" if encrypted else ".key"))), "Connection Timeout": 5}
    if encrypted:
        keys["SSL Key Password"] = "key secret"
    try:
        mysql.connect(host="127.0.0.1", port=server.port, user="u", password="p", **keys).close()
    except mysql.OperationalError as e:
        server.stop()
        return str(e), None
    return None, server.report()


def openssl_client_verdict(folder, name, version):
    """openssl s_client with the same key against s_server: s_server's
    digest of its signature, or "refused"."""
    server = OpensslServer(folder, version)
    openssl_s_client(server.port, folder / "cert.pem", version, "-cert", str(folder / (name + ".pem")),
                     "-key", str(folder / (name + ".key")))
    return server.report()


PSS_MGF = ["-pkeyopt", "rsa_pss_keygen_mgf1_md:sha256"]
CLIENTS = itertools.count()


@pytest.mark.parametrize("options, refusal, digest, openssl_digest", [
    ([], None, "SHA256", "SHA256"),
    (["-pkeyopt", "rsa_pss_keygen_md:sha256", *PSS_MGF, "-pkeyopt", "rsa_pss_keygen_saltlen:32"], None, "SHA256",
     "SHA256"),
    (PSS_SHA384_KEY[len(PSS_KEY):], None, "SHA384", "SHA384"),
    (["-pkeyopt", "rsa_pss_keygen_md:sha256", *PSS_MGF, "-pkeyopt", "rsa_pss_keygen_saltlen:20"], None, "SHA256",
     "SHA256"),
    (["-pkeyopt", "rsa_pss_keygen_md:sha256", *PSS_MGF, "-pkeyopt", "rsa_pss_keygen_saltlen:64"], NO_SCHEME, None,
     "refused"),
    (["-pkeyopt", "rsa_pss_keygen_md:sha256", "-pkeyopt", "rsa_pss_keygen_saltlen:32"], NO_SCHEME, None, "SHA256"),
], ids=["unbound", "sha256-salt32", "sha384-salt48", "sha256-min-salt20", "sha256-min-salt64",
        "sha256-mgf1-sha1"])
@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
def test_rsassa_pss_client_keys(client_keys, version, options, refusal, digest, openssl_digest):
    folder = client_keys
    name = "client%d" % next(CLIENTS)
    make_client(folder, name, options)
    assert openssl_client_verdict(folder, name, version) == openssl_digest
    for encrypted in (False, True):
        assert client_verdict(folder, name, version, encrypted) == (refusal, digest)


def test_rsassa_pss_client_keys_on_a_tls_mariadb(tmp_path):
    """The same keys for an account REQUIRE X509 on the TLS MariaDB of
    tests/server/tls.sh, which checks the certificate against its CA and
    the signature with its own library; mysqlclient beside."""
    needed = ["MYSQL_TEST_TLS_PORT", "MYSQL_TEST_TLS_CERTS", "MYSQL_TEST_TLS_X509_USER"]
    if any(v not in os.environ for v in needed) or shutil.which("openssl") is None:
        pytest.skip("no TLS test server")
    env = os.environ
    certs = env["MYSQL_TEST_TLS_CERTS"]
    for name in ("clientca.pem", "clientca.key"):
        shutil.copy(os.path.join(certs, "ca.pem" if name.endswith("pem") else "ca.key"), tmp_path / name)
    args = dict(host="localhost", port=int(env["MYSQL_TEST_TLS_PORT"]), user=env["MYSQL_TEST_TLS_X509_USER"],
                password=env["MYSQL_TEST_TLS_X509_PASSWORD"], database=env["MYSQL_TEST_TLS_DATABASE"])
    ca = os.path.join(certs, "ca.pem")
    MySQLdb = pytest.importorskip("MySQLdb")
    for options in ([], PSS_SHA384_KEY[len(PSS_KEY):]):
        name = "client%d" % next(CLIENTS)
        make_client(tmp_path, name, options)
        cert, key = str(tmp_path / (name + ".pem")), str(tmp_path / (name + ".enc.key"))
        theirs = MySQLdb.connect(host="127.0.0.1", port=args["port"], user=args["user"], passwd=args["password"],
                                 ssl={"ca": ca, "cert": cert, "key": str(tmp_path / (name + ".key"))})
        cur = theirs.cursor()
        cur.execute("SELECT CURRENT_USER()")
        assert cur.fetchone()[0] == args["user"] + "@%"
        theirs.close()
        for keys in ({}, TLS12):
            conn = mysql.connect(**args, **keys, **{"SSL CA Cert": ca, "SSL Cert": cert, "SSL Key": key,
                                                    "SSL Key Password": "key secret", "Connection Timeout": 5})
            cur = conn.cursor()
            cur.execute("SELECT CURRENT_USER()")
            assert cur.fetchone()[0] == args["user"] + "@%"
            assert tls_version(conn) == ("TLSv1.2" if keys else "TLSv1.3")


# A client key bound to SHA-384 against a server whose CertificateRequest
# names rsa_pss_pss_sha256 alone (s_server -client_sigalgs): the key fits
# none of the schemes asked for, so it signs nothing (RFC 8446 4.4.3, RFC
# 5246 7.4.8: the scheme must be one the server named) and says so with a
# fatal handshake_failure, in TLS 1.3 as in TLS 1.2. openssl s_client sends
# no certificate at all, which s_server -Verify refuses.
@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
def test_a_client_key_that_fits_no_requested_scheme_signs_nothing(client_keys, version):
    folder = client_keys
    name = "client%d" % next(CLIENTS)
    make_client(folder, name, PSS_SHA384_KEY[len(PSS_KEY):])
    asked = ("-client_sigalgs", "rsa_pss_pss_sha256")
    server = OpensslServer(folder, version, *asked)
    openssl_s_client(server.port, folder / "cert.pem", version, "-cert", str(folder / (name + ".pem")),
                     "-key", str(folder / (name + ".key")))
    assert server.report() == "refused"
    assert any("peer did not return a certificate" in line for line in server.lines), server.lines
    server = OpensslServer(folder, version, *asked)
    keys = {"SSL CA Cert": str(folder / "cert.pem"), "SSL Cert": str(folder / (name + ".pem")),
            "SSL Key": str(folder / (name + ".key")), "Connection Timeout": 5}
    with pytest.raises(mysql.OperationalError) as raised:
        mysql.connect(host="127.0.0.1", port=server.port, user="u", password="p", **keys).close()
    assert str(raised.value) == NO_SCHEME
    assert server.report() == "refused"
    assert any("alert handshake failure" in line for line in server.lines), server.lines
