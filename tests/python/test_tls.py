"""TLS to MariaDB (tests/server/tls.sh): connections with the SSL keys,
what the server reports of them, client certificates for REQUIRE X509, and
every reason to refuse a server (unknown CA, another name, an expired
certificate) ending in a clear DB API error; a server without TLS is never
used in clear when TLS was asked for."""
import contextlib
import os
import shutil
import subprocess
import sys
import time

import pytest

import mysql
from helpers import MODULE_DIR, Relay, connect, plain_environment

NEEDED = ("MYSQL_TEST_TLS_HOST", "MYSQL_TEST_TLS_PORT", "MYSQL_TEST_TLS_CERTS")
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


@pytest.fixture
def tls():
    missing = [v for v in NEEDED if v not in os.environ]
    if missing:
        pytest.skip("no TLS test server: %s not set (run through scripts/test.sh)" % ", ".join(missing))
    env = os.environ
    certs = env["MYSQL_TEST_TLS_CERTS"]
    return dict(port=int(env["MYSQL_TEST_TLS_PORT"]), database=env["MYSQL_TEST_TLS_DATABASE"],
                certs=certs, ca=os.path.join(certs, "ca.pem"),
                user=env["MYSQL_TEST_TLS_USER"], password=env["MYSQL_TEST_TLS_PASSWORD"],
                ssl_user=env["MYSQL_TEST_TLS_SSL_USER"], ssl_password=env["MYSQL_TEST_TLS_SSL_PASSWORD"],
                x509_user=env["MYSQL_TEST_TLS_X509_USER"], x509_password=env["MYSQL_TEST_TLS_X509_PASSWORD"])


def open_tls(tls, host="localhost", user="ssl", **keys):
    args = {"host": host, "port": tls["port"], "database": tls["database"],
            "user": tls[user + "_user"] if user else tls["user"],
            "password": tls[user + "_password"] if user else tls["password"]}
    args.update(keys)
    return mysql.connect(**args)


def status(conn, name):
    cur = conn.cursor()
    cur.execute("SHOW SESSION STATUS LIKE '%s'" % name)
    return cur.fetchone()[1]


def refused(tls, why, **keys):
    with pytest.raises(mysql.OperationalError) as caught:
        open_tls(tls, **keys).close()
    assert isinstance(caught.value, mysql.MyOperationalError)
    assert caught.value.error_code == "2026", str(caught.value)
    assert str(caught.value) == "SSL connection error\r\n" + why
    return caught.value


def test_the_ssl_keys_give_a_tls_1_3_session(tls):
    for keys in ({"SSL CA Cert": tls["ca"]}, {"SSLCA": tls["ca"], "Use SSL": True}):
        conn = open_tls(tls, **keys)
        try:
            assert status(conn, "Ssl_version") == "TLSv1.3"
            assert status(conn, "Ssl_cipher").startswith("TLS_")
            cur = conn.cursor()
            cur.execute("SELECT CURRENT_USER()")
            assert cur.fetchone()[0] == tls["ssl_user"] + "@%"
        finally:
            conn.close()
    # The same through a connection string, at the address the certificate
    # names.
    conn = mysql.connect("Host=127.0.0.1;Port=%d;User ID=%s;Password=%s;SSL CA Cert=%s"
                         % (tls["port"], tls["ssl_user"], tls["ssl_password"], tls["ca"]))
    try:
        assert status(conn, "Ssl_version") == "TLSv1.3"
    finally:
        conn.close()


def test_require_ssl_and_require_x509(tls):
    with pytest.raises(mysql.OperationalError, match="Access denied"):
        open_tls(tls).close()  # REQUIRE SSL, asked in clear
    c = tls["certs"]
    for cert, key, password in (("client-rsa.pem", "client-rsa.key", ""),
                                ("client-ec.pem", "client-ec.key", ""),
                                ("client-rsa.pem", "client-rsa-enc.key", "keypass")):
        conn = open_tls(tls, user="x509", **{"SSL CA Cert": tls["ca"], "SSL Cert": os.path.join(c, cert),
                                            "SSL Key": os.path.join(c, key), "SSL Key Password": password})
        try:
            # The client certificate answers a TLS 1.3 CertificateRequest.
            assert status(conn, "Ssl_version") == "TLSv1.3"
            cur = conn.cursor()
            cur.execute("SELECT CURRENT_USER()")
            assert cur.fetchone()[0] == tls["x509_user"] + "@%"
        finally:
            conn.close()
    with pytest.raises(mysql.OperationalError, match="Access denied"):
        open_tls(tls, user="x509", **{"SSL CA Cert": tls["ca"]}).close()  # no certificate
    with pytest.raises(mysql.OperationalError, match="The key file .*client-rsa-enc.key cannot be used"):
        open_tls(tls, user="x509", **{"SSL CA Cert": tls["ca"], "SSL Cert": os.path.join(c, "client-rsa.pem"),
                                      "SSL Key": os.path.join(c, "client-rsa-enc.key"),
                                      "SSL Key Password": "wrong"}).close()
    with pytest.raises(mysql.OperationalError, match="must have a private key"):
        open_tls(tls, user="x509", **{"SSL CA Cert": tls["ca"],
                                      "SSL Cert": os.path.join(c, "client-rsa.pem")}).close()


def test_servers_that_must_be_refused(tls):
    refused(tls, "The certificate is not trusted by the trust provider",
            **{"SSL CA Cert": os.path.join(tls["certs"], "other-ca.pem")})
    # No CA file: the system's trust anchors, which do not know the test CA.
    refused(tls, "The certificate is not trusted by the trust provider", **{"Use SSL": True})
    # 127.0.0.2 reaches the same server, but the certificate does not name it.
    refused(tls, "The certificate subject name is not complies the server DNS name", host="127.0.0.2",
            **{"SSL CA Cert": tls["ca"]})
    # "Trust Server Certificate" turns every check off.
    conn = open_tls(tls, host="127.0.0.2", **{"Use SSL": True, "Trust Server Certificate": True})
    try:
        assert status(conn, "Ssl_version") == "TLSv1.3"
    finally:
        conn.close()


def run_later(code, shift):
    """Runs code in a fresh interpreter whose clock is shifted by faketime."""
    if not os.path.exists(FAKETIME_LIB):
        pytest.skip("faketime is not installed")
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    # libfaketime first: behind a preloaded sanitizer runtime its clock
    # interception hangs the start-up; the runtime is told not to insist.
    env["LD_PRELOAD"] = (FAKETIME_LIB + " " + env.get("LD_PRELOAD", "")).strip()
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    env["FAKETIME"] = shift
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_an_expired_certificate_is_refused(tls):
    code = """
import mysql
keys = {"SSL CA Cert": %r}
try:
    mysql.connect(host="localhost", port=%d, user=%r, password=%r, **keys).close()
    print("connected")
except mysql.OperationalError as e:
    print(e.error_code, repr(str(e)))
conn = mysql.connect(host="localhost", port=%d, user=%r, password=%r,
                     **dict(keys, **{"Ignore Server Certificate Validity": True}))
print("ignored", conn.cursor().execute("SELECT 1") is not None)
conn.close()
""" % (tls["ca"], tls["port"], tls["ssl_user"], tls["ssl_password"], tls["port"], tls["ssl_user"],
       tls["ssl_password"])
    lines = run_later(code, "+60d").splitlines()
    assert lines[0] == "2026 'SSL connection error\\r\\nThe certificate is not within its validity period'"
    assert lines[1] == "ignored True"


def test_a_server_without_tls_is_not_used_in_clear(server):
    with pytest.raises(mysql.OperationalError, match="The server does not support SSL connections") as caught:
        connect(server, **{"Use SSL": True}).close()
    assert caught.value.error_code == "2026"


def test_cipher_list(tls):
    # A list of TLS 1.2 suites alone gives TLS 1.2; TLS 1.3 suites give 1.3.
    for name, version in (("ECDHE-RSA-AES128-SHA256", "TLSv1.2"), ("AES256-GCM-SHA384", "TLSv1.2"),
                          ("ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2"), ("TLS_AES_128_GCM_SHA256", "TLSv1.3"),
                          ("TLS_CHACHA20_POLY1305_SHA256", "TLSv1.3")):
        conn = open_tls(tls, **{"SSL CA Cert": tls["ca"], "SSL Cipher List": name})
        try:
            assert status(conn, "Ssl_cipher") == name
            assert status(conn, "Ssl_version") == version
        finally:
            conn.close()
    with pytest.raises(mysql.OperationalError, match="names no cipher suite this client supports"):
        open_tls(tls, **{"SSL CA Cert": tls["ca"], "SSL Cipher List": "CAMELLIA256-SHA"}).close()
    # What the list excludes is not offered: the one suite left is agreed.
    for name, version in (("ECDHE-RSA-AES128-GCM-SHA256:AES256-GCM-SHA384:!ECDHE", "AES256-GCM-SHA384"),
                          ("ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:-AES128",
                           "ECDHE-RSA-AES256-GCM-SHA384"),
                          ("TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:!AESGCM",
                           "TLS_CHACHA20_POLY1305_SHA256")):
        conn = open_tls(tls, **{"SSL CA Cert": tls["ca"], "SSL Cipher List": name})
        try:
            assert status(conn, "Ssl_cipher") == version
        finally:
            conn.close()
    for name, why in (("ECDHE-RSA-AES128-GCM-SHA256:!ECDHE", "names no cipher suite this client supports"),
                      ("DEFAULT:!CAMELLIA", "cannot exclude !CAMELLIA")):
        with pytest.raises(mysql.OperationalError, match=why):
            open_tls(tls, **{"SSL CA Cert": tls["ca"], "SSL Cipher List": name}).close()



def test_the_cipher_list_reaches_tls_1_3_where_mysqlclient_s_does_not(tls):
    # docs/USAGE.md lists this among the differences from mysqlclient: its
    # cipher list leaves TLS 1.3 as it is; ours takes the excluded classes
    # out of the TLS 1.3 suites too, and with none left TLS 1.2 is agreed.
    MySQLdb = pytest.importorskip("MySQLdb")
    for listing, ours in (("DEFAULT:!AESGCM:!CHACHA20", "TLSv1.2"), ("DEFAULT:!AESGCM", "TLSv1.3"),
                          ("ECDHE-RSA-AES256-SHA", "TLSv1.2")):
        conn = open_tls(tls, **{"SSL CA Cert": tls["ca"], "SSL Cipher List": listing})
        try:
            assert status(conn, "Ssl_version") == ours
            cipher = status(conn, "Ssl_cipher")
            assert "GCM" not in cipher or "AESGCM" not in listing
        finally:
            conn.close()
        theirs = MySQLdb.connect(host="127.0.0.1", port=tls["port"], user=tls["ssl_user"],
                                 passwd=tls["ssl_password"], ssl={"ca": tls["ca"], "cipher": listing})
        try:
            assert status(theirs, "Ssl_version") == "TLSv1.3"
        finally:
            theirs.close()


def test_files_that_are_not_certificates(tls, tmp_path):
    bad = tmp_path / "ca.pem"
    bad.write_text("-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n")
    with pytest.raises(mysql.OperationalError, match="The CA certificate file .*ca.pem cannot be used"):
        open_tls(tls, **{"SSL CA Cert": str(bad)}).close()
    with pytest.raises(mysql.OperationalError, match="cannot be used"):
        open_tls(tls, **{"SSL CA Cert": str(tmp_path / "missing.pem")}).close()


def test_large_results_and_waits_over_tls(tls):
    conn = open_tls(tls, **{"SSL CA Cert": tls["ca"]})
    try:
        cur = conn.cursor()
        cur.execute("SELECT seq, REPEAT(CHAR(64 + seq), 1048576) FROM seq_1_to_20")
        rows = cur.fetchall()
        assert [len(r[1]) for r in rows] == [1048576] * 20
        assert all(r[1] == chr(64 + r[0]) * 1048576 for r in rows)
        cur.execute("SELECT SLEEP(3), 7")
        assert cur.fetchone() == (0, 7)
        # Large data the other way, in one statement.
        blob = os.urandom(5 * 1024 * 1024)
        cur.execute("SELECT LENGTH(:b), MD5(:b)", {"b": mysql.Binary(blob)})
        import hashlib
        assert cur.fetchone() == (len(blob), hashlib.md5(blob).hexdigest())
    finally:
        conn.close()
    # The connection's time-out bounds a wait over TLS as over plain TCP
    # (the records are read in the caller's thread): error 2013, then the
    # connection is closed.
    conn = open_tls(tls, **{"SSL CA Cert": tls["ca"], "ConnectionTimeout": 1})
    try:
        cur = conn.cursor()
        start = time.monotonic()
        with pytest.raises(mysql.OperationalError) as info:
            cur.execute("SELECT SLEEP(4)")
        assert 0.8 < time.monotonic() - start < 3
        assert info.value.error_code == "2013" and "Connection Timeout" in str(info.value), str(info.value)
        with pytest.raises(mysql.InterfaceError, match="^connection is closed$"):
            conn.cursor().execute("SELECT 42")
    finally:
        conn.close()


@pytest.fixture
def relay():
    made = []

    def make(host, port, *options):
        r = Relay(host, port, *options)
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()


def ok_packet(seq):
    return "070000%02x" % seq + "00000002000000"


# Two OK packets, numbered as the answer to the login that follows the
# switch and as that of the first command after it.
FORGED_OKS = ok_packet(3) + ok_packet(1)


@pytest.mark.parametrize("options, why", [
    # Bytes behind the greeting, in clear: never taken as the server's.
    (["--append", FORGED_OKS], "bytes arrived in clear before the switch to TLS"),
    (["--append", "00"], "1 bytes arrived in clear before the switch to TLS"),
    (["--append", os.urandom(300).hex()], "300 bytes arrived in clear before the switch to TLS"),
    # The TLS stream itself changed, shortened or cut.
    (["--flip", "40"], None),
    (["--flip", "900"], None),
    (["--drop", "5:3"], None),
    (["--cut", "200"], None),
])
@pytest.mark.parametrize("password", ["right", "wrong"])
def test_a_relay_that_changes_bytes_gets_no_connection(tls, relay, options, why, password):
    r = relay("127.0.0.1", tls["port"], *options)
    keys = {"SSL CA Cert": tls["ca"], "port": r.port, "Connection Timeout": 10}
    if password == "wrong":
        keys["password"] = "not the password"
    with pytest.raises(mysql.OperationalError) as caught:
        open_tls(tls, **keys).close()
    message = str(caught.value)
    if why is not None:
        assert caught.value.error_code == "2026", message
        assert message.startswith("SSL connection error\r\nThe connection was closed: ") and message.endswith(why), \
            message
    else:
        assert getattr(caught.value, "error_code", None) in ("2026", "2013"), message


def test_the_unchanged_relay_connects(tls, relay):
    r = relay("127.0.0.1", tls["port"])
    conn = open_tls(tls, **{"SSL CA Cert": tls["ca"], "port": r.port})
    try:
        assert status(conn, "Ssl_version") == "TLSv1.3"
    finally:
        conn.close()
    with pytest.raises(mysql.OperationalError) as caught:
        open_tls(tls, **{"SSL CA Cert": tls["ca"], "port": r.port, "password": "not the password"}).close()
    assert caught.value.error_code == "1045", str(caught.value)


@contextlib.contextmanager
def own_server(tls, tmp_path, name):
    """A MariaDB of the test's own serving <name>-chain.pem with <name>.key
    (tests/server/tls_certs.sh); yields its connection arguments and a
    function that switches it to another chain (FLUSH SSL)."""
    certs = tls["certs"]
    served_cert, served_key = tmp_path / "server.pem", tmp_path / "server.key"

    def serve(chain, key):
        shutil.copyfile(os.path.join(certs, chain + "-chain.pem"), served_cert)
        shutil.copyfile(os.path.join(certs, key + ".key"), served_key)

    serve(name, name)
    dbdir = tmp_path / "db"
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "server", "mariadb.sh")
    subprocess.run(["bash", script, "start", str(dbdir), "--ssl-cert=%s" % served_cert,
                    "--ssl-key=%s" % served_key, "--ssl-ca=%s" % tls["ca"]],
                   check=True, capture_output=True, env=plain_environment())
    try:
        env = dict(line.split(" ", 1)[1].split("=", 1) for line in (dbdir / "env").read_text().splitlines())
        args = dict(host="localhost", port=int(env["MYSQL_TEST_PORT"]), user=env["MYSQL_TEST_USER"],
                    password=env["MYSQL_TEST_PASSWORD"], database=env["MYSQL_TEST_DATABASE"])

        def switch(chain, key):
            serve(chain, key)
            admin = mysql.connect(**dict(args, **{"Use SSL": True, "Trust Server Certificate": True}))
            try:
                admin.cursor().execute("FLUSH SSL")
            finally:
                admin.close()

        yield args, switch
    finally:
        subprocess.run(["bash", script, "stop", str(dbdir)], capture_output=True, env=plain_environment())


def openssl_verify(tls, folder, leaf, *intermediates):
    """What `openssl verify` says of the leaf with the test CA and the
    intermediates in the given order."""
    certs = tls["certs"]
    bag = os.path.join(folder, "untrusted-%s.pem" % leaf)
    with open(bag, "w") as out:
        for name in intermediates:
            with open(os.path.join(certs, name + ".pem")) as f:
                out.write(f.read())
    return subprocess.run(["openssl", "verify", "-CAfile", tls["ca"], "-untrusted", bag,
                           os.path.join(certs, leaf + ".pem")], capture_output=True, text=True).stdout


def test_a_chain_outside_its_name_constraints_is_refused(tls, tmp_path):
    # A chain through a constrained intermediate (tests/server/tls_certs.sh);
    # `openssl verify` is the reference for each chain.
    with own_server(tls, tmp_path, "nc-outside") as (args, switch):
        keys = {"SSL CA Cert": tls["ca"]}
        assert "OK" not in openssl_verify(tls, tmp_path, "nc-outside", "nc-outside-ca")
        with pytest.raises(mysql.OperationalError) as caught:
            mysql.connect(**args, **keys).close()
        assert caught.value.error_code == "2026", str(caught.value)
        assert str(caught.value) == \
            "SSL connection error\r\nThe certificate subject name is not complies the server DNS name"

        # Inside its constraints, the same road connects.
        assert openssl_verify(tls, tmp_path, "nc-inside", "nc-inside-ca").strip().endswith("OK")
        switch("nc-inside", "nc-inside")
        conn = mysql.connect(**args, **keys)
        try:
            assert status(conn, "Ssl_version") == "TLSv1.3"
        finally:
            conn.close()


def test_a_chain_through_a_key_rollover_connects(tls, tmp_path):
    # The server sends its certificate and both certificates of its
    # intermediate's name (the old key signed the new one), in either order;
    # the test CA alone is configured, as openssl verify is given it.
    assert openssl_verify(tls, tmp_path, "roll-server", "roll-new", "roll-old").strip().endswith("OK")
    assert openssl_verify(tls, tmp_path, "roll-server", "roll-old", "roll-new").strip().endswith("OK")
    with own_server(tls, tmp_path, "roll-server") as (args, switch):
        for chain in ("roll-server", "roll-server-swapped"):
            switch(chain, "roll-server")
            conn = mysql.connect(**args, **{"SSL CA Cert": tls["ca"]})
            try:
                assert status(conn, "Ssl_version") == "TLSv1.3"
                cur = conn.cursor()
                cur.execute("SELECT 1")
                assert cur.fetchone()[0] == 1
            finally:
                conn.close()
        # The chain is still checked: another CA file refuses it.
        refused_here = {"SSL CA Cert": os.path.join(tls["certs"], "other-ca.pem")}
        with pytest.raises(mysql.OperationalError) as caught:
            mysql.connect(**args, **refused_here).close()
        assert caught.value.error_code == "2026", str(caught.value)
        assert str(caught.value) == "SSL connection error\r\nThe certificate is not trusted by the trust provider"


def test_chains_with_cross_and_link_certificates_connect(tls, tmp_path):
    # The server sends, beyond its intermediate, the configured root's
    # cross-certificate (its name and key certified by another root), then
    # the link certificate of a root's key rollover (the new key certified
    # by the old); clients of either root connect, as openssl verify says.
    # A path of 33 intermediates is refused with that reason.
    certs = tls["certs"]

    def verify(ca, chain):
        path = os.path.join(certs, chain + "-chain.pem")
        return subprocess.run(["openssl", "verify", "-CAfile", os.path.join(certs, ca + ".pem"), "-untrusted", path,
                               path], capture_output=True, text=True).stdout.strip()

    def connects(args, ca):
        conn = mysql.connect(**args, **{"SSL CA Cert": os.path.join(certs, ca + ".pem")})
        try:
            assert status(conn, "Ssl_version") == "TLSv1.3"
        finally:
            conn.close()

    with own_server(tls, tmp_path, "cross-server") as (args, switch):
        assert verify("cross-root", "cross-server").endswith("OK")
        connects(args, "cross-root")
        switch("link-server", "link-server")
        for ca in ("link-new", "link-old"):
            assert verify(ca, "link-server").endswith("OK"), ca
            connects(args, ca)
        switch("deep-server", "deep-server")
        assert verify("ca", "deep-server").endswith("OK")
        with pytest.raises(mysql.OperationalError) as caught:
            mysql.connect(**args, **{"SSL CA Cert": tls["ca"]}).close()
        assert caught.value.error_code == "2026", str(caught.value)
        assert str(caught.value).endswith(
            "The certificate is not trusted by the trust provider: the chain has more than 32 certificates"), \
            str(caught.value)


def test_a_malformed_row_is_reported_and_ends_the_session(server, relay):
    # The relay turns the length of a row's value into 0xFF, which starts no
    # length: "Malformed packet" (2027), and the next call finds the
    # connection closed (2006) rather than reading the rest of that reply.
    value = b"zqmalformedzq"
    r = relay(server.host, server.port, "--replace",
              (bytes([len(value)]) + value).hex() + ":" + (b"\xff" + value).hex())
    conn = connect(server, port=r.port)
    try:
        cur = conn.cursor()
        with pytest.raises(mysql.OperationalError) as caught:
            cur.execute("SELECT '%s' AS v" % value.decode())
            cur.fetchall()
        assert caught.value.error_code == "2027", str(caught.value)
        assert "Malformed packet" in str(caught.value)
        with pytest.raises(mysql.Error) as after:
            cur.execute("SELECT 1")
        assert getattr(after.value, "error_code", None) == "2006", str(after.value)
        assert str(after.value) == "MySQL server has gone away"
    finally:
        conn.close()
