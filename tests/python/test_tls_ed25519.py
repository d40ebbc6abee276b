"""TLS 1.3 to a MariaDB of the test's own that serves Ed25519 certificates
(made here with openssl): the server signs its CertificateVerify with
Ed25519, which the client checks over the signed content itself; chains
whose certificates an Ed25519 CA signed, or whose Ed25519 leaf an RSA CA
signed, connect where `openssl verify` and mysqlclient accept them, and
another CA refuses them; an Ed25519 client certificate logs in a REQUIRE
X509 account."""
import shutil
import subprocess

import pytest

import mysql
from helpers import OwnTlsServer, tls_version

SERVER_EXT = ("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
CLIENT_EXT = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n"


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def make_certificates(folder):
    """edca (Ed25519, self-signed), rsaca (RSA, self-signed); ed-server and
    ed-client (Ed25519 keys) of edca, ed-rsaca-server (Ed25519 key) of
    rsaca."""
    ca = ["-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    openssl("genpkey", "-algorithm", "ed25519", "-out", "edca.key", cwd=folder)
    openssl("req", "-new", "-x509", "-key", "edca.key", "-out", "edca.pem", "-days", "30",
            "-subj", "/O=zq tests/CN=zq ed25519 CA", *ca, cwd=folder)
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsaca.key", cwd=folder)
    openssl("req", "-new", "-x509", "-key", "rsaca.key", "-out", "rsaca.pem", "-days", "30",
            "-subj", "/O=zq tests/CN=zq rsa CA", *ca, cwd=folder)
    for name, issuer, ext, cn in (("ed-server", "edca", SERVER_EXT, "localhost"),
                                  ("ed-client", "edca", CLIENT_EXT, "zqx509"),
                                  ("ed-rsaca-server", "rsaca", SERVER_EXT, "localhost")):
        openssl("genpkey", "-algorithm", "ed25519", "-out", name + ".key", cwd=folder)
        openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/O=zq tests/CN=" + cn,
                cwd=folder)
        (folder / (name + ".ext")).write_text(ext)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "30", "-extfile", name + ".ext", cwd=folder)


def openssl_verify(folder, ca, leaf):
    return subprocess.run(["openssl", "verify", "-CAfile", str(folder / (ca + ".pem")), str(folder / (leaf + ".pem"))],
                          capture_output=True, text=True).stdout.strip()


@pytest.fixture(scope="module")
def ed_server(tmp_path_factory):
    if shutil.which("mariadbd") is None or shutil.which("openssl") is None:
        pytest.skip("mariadbd or openssl missing")
    folder = tmp_path_factory.mktemp("ed25519")
    make_certificates(folder)
    server = OwnTlsServer(folder, "ed-server", "--ssl-ca=%s" % (folder / "edca.pem"))
    try:
        yield folder, server.args, server.serve
    finally:
        server.stop()


def session(args, **keys):
    conn = mysql.connect(**args, **keys)
    try:
        cur = conn.cursor()
        cur.execute("SHOW SESSION STATUS WHERE Variable_name IN ('Ssl_version', 'Ssl_cipher')")
        found = dict(cur.fetchall())
        cur.execute("SELECT CURRENT_USER(), 6 * 7")
        user, answer = cur.fetchone()
        assert answer == 42
        return found["Ssl_version"], found["Ssl_cipher"], user
    finally:
        conn.close()


def mysqlclient_connects(args, ca):
    MySQLdb = pytest.importorskip("MySQLdb")
    return tls_version(MySQLdb.connect(host="127.0.0.1", port=args["port"], user=args["user"],
                                       password=args["password"], database=args["database"], ssl={"ca": str(ca)}))


def refused(args, ca):
    with pytest.raises(mysql.OperationalError) as caught:
        mysql.connect(**args, **{"SSL CA Cert": str(ca)}).close()
    assert caught.value.error_code == "2026", str(caught.value)
    assert str(caught.value) == "SSL connection error\r\nThe certificate is not trusted by the trust provider"


def test_ed25519_server_certificates_over_tls_1_3(ed_server):
    folder, args, serve = ed_server
    for leaf, ca, other in (("ed-server", "edca", "rsaca"), ("ed-rsaca-server", "rsaca", "edca")):
        serve(leaf)
        assert openssl_verify(folder, ca, leaf).endswith("OK"), leaf
        assert mysqlclient_connects(args, folder / (ca + ".pem")) == "TLSv1.3", leaf
        version, cipher, _ = session(args, **{"SSL CA Cert": str(folder / (ca + ".pem"))})
        assert version == "TLSv1.3", leaf
        assert cipher.startswith("TLS_"), leaf
        # The signature checks still decide: a CA that did not sign the
        # chain refuses it.
        refused(args, folder / (other + ".pem"))


def test_ed25519_client_certificate_for_require_x509(ed_server):
    folder, args, serve = ed_server
    serve("ed-server")
    admin = mysql.connect(**args, **{"SSL CA Cert": str(folder / "edca.pem")})
    try:
        cur = admin.cursor()
        cur.execute("CREATE USER IF NOT EXISTS 'edx509'@'%' IDENTIFIED BY 'edx509pw' REQUIRE X509")
        cur.execute("GRANT SELECT ON %s.* TO 'edx509'@'%%'" % args["database"])
    finally:
        admin.close()
    x509 = dict(args, user="edx509", password="edx509pw")
    keys = {"SSL CA Cert": str(folder / "edca.pem"), "SSL Cert": str(folder / "ed-client.pem"),
            "SSL Key": str(folder / "ed-client.key")}
    version, _, user = session(x509, **keys)
    assert version == "TLSv1.3"
    assert user == "edx509@%"
    with pytest.raises(mysql.OperationalError, match="Access denied"):
        mysql.connect(**x509, **{"SSL CA Cert": str(folder / "edca.pem")}).close()
