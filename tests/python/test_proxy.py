"""Connections through real proxies in front of the test server (started by
tests/server/proxies.sh): dante as SOCKS4 and SOCKS5, with and without a
user name and password, tinyproxy and squid (with Basic credentials) for
HTTP CONNECT. Through each: a query, a 16 MB row, and the failures a user
meets (wrong proxy password, a destination the proxy refuses, nothing
listening on the proxy port), each a DB API error that names the proxy.
Small scripted SOCKS proxies: one delivers the server's greeting in the
same segment as its reply, one grants in a reply of another version, which
is refused at once."""
import contextlib
import os
import subprocess
import sys
import time

import pytest

import mysql
from helpers import connect, free_port

SIXTEEN_MB = 16 * 1024 * 1024


class Proxies:
    def __init__(self):
        env = os.environ
        self.socks = int(env["ZQ_TEST_SOCKS_PORT"])
        self.socks_auth = int(env["ZQ_TEST_SOCKS_AUTH_PORT"])
        self.socks_user = env["ZQ_TEST_SOCKS_USER"]
        self.socks_password = env["ZQ_TEST_SOCKS_PASSWORD"]
        self.tinyproxy = int(env["ZQ_TEST_TINYPROXY_PORT"])
        self.squid = int(env["ZQ_TEST_SQUID_PORT"])
        self.squid_user = env["ZQ_TEST_SQUID_USER"]
        self.squid_password = env["ZQ_TEST_SQUID_PASSWORD"]

    def settings(self, kind):
        """Connection keywords for one proxy set-up: (kind name, keywords)."""
        p = dict(ProxyHostname="127.0.0.1")
        if kind == "socks4":
            p.update(ProxyPort=self.socks, ProxySocksVersion="Socks4")
        elif kind == "socks5":
            p.update(ProxyPort=self.socks, ProxySocksVersion="Socks5")
        elif kind == "socks5-names":
            # The proxy resolves the target's name.
            p.update(ProxyPort=self.socks, ProxySocksVersion="Socks5", ProxyResolveDNS=False)
        elif kind == "socks5-user":
            p.update(ProxyPort=self.socks_auth, ProxySocksVersion="Socks5",
                     ProxyUsername=self.socks_user, ProxyPassword=self.socks_password)
        elif kind == "tinyproxy":
            p.update(ProxyPort=self.tinyproxy)
        elif kind == "squid":
            p.update(ProxyPort=self.squid, ProxyUsername=self.squid_user,
                     ProxyPassword=self.squid_password)
        else:
            raise ValueError(kind)
        return p


KINDS = ["socks4", "socks5", "socks5-names", "socks5-user", "tinyproxy", "squid"]
PROTOCOL = {"socks4": "SOCKS4", "socks5": "SOCKS5", "socks5-names": "SOCKS5",
            "socks5-user": "SOCKS5", "tinyproxy": "HTTP", "squid": "HTTP"}


@pytest.fixture(scope="module")
def proxies(server):
    if "ZQ_TEST_SOCKS_PORT" not in os.environ:
        pytest.skip("no test proxies: ZQ_TEST_* not set (run through scripts/test.sh)")
    return Proxies()


def target_host(kind, server):
    # A name makes the SOCKS5 proxy resolve it; elsewhere the test server's
    # own address.
    return "localhost" if kind == "socks5-names" else server.host


@pytest.mark.parametrize("kind", KINDS)
def test_query_and_a_16_mb_row_through_each_proxy(server, proxies, kind):
    c = connect(server, host=target_host(kind, server), **proxies.settings(kind))
    try:
        cur = c.cursor()
        cur.execute("SELECT CONNECTION_ID(), 6 * 7")
        conn_id, answer = cur.fetchone()
        assert answer == 42
        cur.execute("SELECT REPEAT('ab', %d), 'after'" % (SIXTEEN_MB // 2))
        big, after = cur.fetchone()
        assert len(big) == SIXTEEN_MB and big[:4] == "abab" and big[-2:] == "ab"
        assert after == "after"
        # The row also goes the other way.
        cur.execute("SELECT LENGTH(:v)", {"v": "z" * SIXTEEN_MB})
        assert cur.fetchone()[0] == SIXTEEN_MB
        # Seen by the server as a client of the proxy, on its own connection.
        cur.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %d" % conn_id)
        assert cur.fetchone()[0] == 1
    finally:
        c.close()


def test_proxy_keys_in_the_connection_string(server, proxies):
    text = ("Proxy Host Name=127.0.0.1;Proxy Port=%d;Proxy User Name=%s;Proxy Password=%s;"
            "Proxy Socks Version=Socks5" % (proxies.socks_auth, proxies.socks_user,
                                          proxies.socks_password))
    c = mysql.connect(text, host=server.host, port=server.port, user=server.user,
                      password=server.password, database=server.database)
    try:
        cur = c.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone()[0] == 1
        assert proxies.socks_password not in repr(c)
    finally:
        c.close()


def expect_proxy_error(server, kind, keywords, port=None, host=None):
    with pytest.raises(mysql.OperationalError) as info:
        connect(server, host=host or server.host, port=port or server.port, **keywords).close()
    message = str(info.value)
    assert "%s proxy server '127.0.0.1' port %d" % (PROTOCOL[kind], keywords["ProxyPort"]) in message
    return message


@pytest.mark.parametrize("kind,expected", [
    ("socks5-user", "Socks access denied"),
    ("squid", "HTTP error: 407"),
])
def test_wrong_proxy_password(server, proxies, kind, expected):
    keywords = proxies.settings(kind)
    keywords["ProxyPassword"] = "not-" + keywords["ProxyPassword"]
    message = expect_proxy_error(server, kind, keywords)
    assert "did not open a connection to '%s' port %d" % (server.host, server.port) in message
    assert expected in message
    assert keywords["ProxyPassword"] not in message


@pytest.mark.parametrize("kind,expected", [
    ("socks4", "Socks access denied"),
    ("socks5", "Socks access denied [2]"),  # not allowed by the rule set
    ("socks5-user", "Socks access denied [2]"),
    ("tinyproxy", "HTTP error: 403"),
    ("squid", "HTTP error: 403"),
])
def test_destination_the_proxy_refuses(server, proxies, kind, expected):
    port = free_port()  # the proxies open the test server's port only
    message = expect_proxy_error(server, kind, proxies.settings(kind), port=port)
    assert "did not open a connection to '%s' port %d" % (server.host, port) in message
    assert expected in message


@pytest.mark.parametrize("kind", ["socks4", "socks5", "tinyproxy"])
def test_nothing_listening_on_the_proxy_port(server, proxies, kind):
    keywords = proxies.settings(kind)
    keywords["ProxyPort"] = free_port()
    message = expect_proxy_error(server, kind, keywords)
    assert message.startswith("Cannot reach the %s proxy server" % PROTOCOL[kind])
    assert "Connection refused" in message


def test_http_proxy_user_name_with_a_colon_is_refused(server, proxies):
    keywords = proxies.settings("squid")
    keywords["ProxyUsername"] = "a:b"
    message = expect_proxy_error(server, "squid", keywords)
    assert "user name holds ':'" in message


@contextlib.contextmanager
def scripted_proxy(way):
    """The scripted SOCKS proxy (data/socks_scripted_proxy.py) in its own
    process, since the connecting call keeps this interpreter busy; yields
    its port and checks that it ended content."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "socks_scripted_proxy.py")
    proxy = subprocess.Popen([sys.executable, script, way], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        yield int(proxy.stdout.readline())
        _, errors = proxy.communicate(timeout=15)
        assert proxy.returncode == 0, errors
    finally:
        if proxy.poll() is None:
            proxy.kill()
            proxy.wait()


def test_server_greeting_in_the_same_segment_as_the_socks5_reply(server):
    with scripted_proxy("greeting") as port:
        c = connect(server, ProxyHostname="127.0.0.1", ProxyPort=port, ProxySocksVersion="Socks5")
        try:
            cur = c.cursor()
            cur.execute("SELECT 'through'")
            assert cur.fetchone()[0] == "through"
        finally:
            c.close()


@pytest.mark.parametrize("kind,protocol", [("socks4", "SOCKS4"), ("socks5", "SOCKS5"), ("socks5-method", "SOCKS5")])
def test_a_reply_of_another_socks_version_is_refused_at_once(kind, protocol):
    # The scripted proxy grants the request in a reply of the wrong version
    # and then sends nothing: taken as a grant, the connection would wait
    # for a greeting until its time-out and end in "server did not answer".
    # A method reply of the wrong version is no refusal either: it names
    # the version, not "access denied".
    with scripted_proxy(kind) as port:
        target = free_port()
        started = time.monotonic()
        with pytest.raises(mysql.OperationalError) as info:
            mysql.connect(host="127.0.0.1", port=target, user="nobody", password="none",
                          ProxyHostname="127.0.0.1", ProxyPort=port, ProxySocksVersion=kind[:6].capitalize(),
                          **{"Connection Timeout": 10}).close()
        elapsed = time.monotonic() - started
        message = str(info.value)
        assert "%s proxy server '127.0.0.1' port %d" % (protocol, port) in message, message
        assert "did not open a connection to '127.0.0.1' port %d" % target in message, message
        assert "Unknown Socks version [4]" in message, message
        assert info.value.error_code != "2013", message
        # Well before the time-out that a wait for the greeting would take.
        assert elapsed < 10, elapsed
