"""What a connection asks of the channel and of authentication: TLS settings
are never ignored (a certificate, key or CA file means TLS is wanted), and
the password never leaves where anyone on the path could read it."""
import os
import subprocess
import sys

import pytest

import mysql
from helpers import connect


@pytest.fixture
def pem_file(tmp_path):
    """A well-formed certificate, of no authority the server knows."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "zq test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    path = tmp_path / "ca.pem"
    path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return str(path)


# Keys that ask for TLS, every synonym of the file keys included.
TLS_KEYS = [
    ("Use SSL", "True"), ("UseSSL", "True"), ("Protocol", "mpSSL"),
    ("SSL CA Cert", "{pem}"), ("SSL CACert", "{pem}"), ("SSLCA", "{pem}"), ("SSLCACert", "{pem}"),
    ("SSL Cert", "{pem}"), ("SSLCert", "{pem}"), ("SSL Key", "{pem}"), ("SSLKey", "{pem}"),
]


def test_any_tls_setting_means_tls_and_never_a_clear_connection(server, pem_file):
    # The test server has no TLS: every key that asks for it ends in an
    # error (a certificate without its key even before the server is asked).
    for key, value in TLS_KEYS:
        extra = {key: value.format(pem=pem_file)}
        with pytest.raises(mysql.OperationalError,
                           match="does not support SSL connections|must have a private key") as info:
            connect(server, **extra).close()
        assert isinstance(info.value, mysql.MyOperationalError), key


def test_settings_that_do_not_ask_for_tls_connect_in_clear(server):
    for key, value in [("Use SSL", "False"), ("SSL Cipher List", "HIGH"), ("SSL CA Cert", "")]:
        c = connect(server, **{key: value})
        try:
            cur = c.cursor()
            cur.execute("SELECT 1")
            assert cur.fetchall() == [(1,)]
        finally:
            c.close()


@pytest.fixture
def ed25519_user(server, conn):
    """An account of a plugin this client does not have (MariaDB's ed25519)."""
    cur = conn.cursor()
    cur.execute("SELECT COUNT(*) FROM information_schema.plugins WHERE plugin_name = 'ed25519'")
    if cur.fetchone()[0] == 0:
        try:
            cur.execute("INSTALL SONAME 'auth_ed25519'")
        except mysql.Error as e:
            pytest.skip("the server has no ed25519 plugin: %s" % e)
    user = "zq_ed_" + os.urandom(4).hex()
    cur.execute("CREATE USER '%s'@'%%' IDENTIFIED VIA ed25519 USING PASSWORD('secret')" % user)
    yield user
    cur.execute("DROP USER '%s'@'%%'" % user)


def test_a_plugin_this_client_lacks_is_refused_by_name(server, ed25519_user):
    with pytest.raises(mysql.OperationalError, match="^Unsupported auth method: client_ed25519$"):
        mysql.connect(host=server.host, port=server.port, user=ed25519_user, password="secret")


def test_public_key_settings_are_connection_keys(server):
    # Over the server's own plugin no RSA key is needed: the settings are
    # accepted and change nothing.
    for extra in ({"Allow Public Key Retrieval": "True"}, {"AllowPublicKeyRetrieval": "False"},
                  {"Server Public Key File": "/nonexistent/server-key.pem"}):
        c = connect(server, **extra)
        c.close()
    with pytest.raises(mysql.OperationalError):
        connect(server, **{"Allow Public Key Retrieval": "maybe"})


# The stand-in server runs in a process of its own: the module keeps the
# interpreter lock while it waits.
HELLO_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "client_hello_reader.py")

# 7f1c is TLS 1.3's draft 28, listed beside the final version for servers
# that still speak it.
TLS_NAMES = {"0304": "1.3", "7f1c": "1.3", "0303": "1.2", "0302": "1.1", "0301": "1.0", "0300": "SSL 3.0"}


@pytest.mark.parametrize("keys", [{"Use SSL": True}, {"Use SSL": True, "SSL Cipher List": "ALL"}])
def test_the_database_road_offers_tls_1_2_and_1_3_as_the_module_says(keys):
    proc = subprocess.Popen([sys.executable, HELLO_READER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        with pytest.raises(mysql.OperationalError):
            mysql.connect(host="127.0.0.1", port=port, user="u", password="p",
                          **{"Connection Timeout": 10, **keys}).close()
        out, _ = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0
    record, legacy, *offered = out.split()
    assert record in ("0301", "0303") and legacy == "0303"
    offered = sorted({TLS_NAMES.get(v, v) for v in offered})
    assert offered == ["1.2", "1.3"]
    # What the module's own description says of it.
    assert "own TLS %s and %s," % tuple(offered) in mysql.__doc__.replace("\r\n", " ")
