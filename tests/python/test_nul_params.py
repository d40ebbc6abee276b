"""A NUL in a connection parameter is refused before anything is sent.

Host names, user names, paths and the other texts end as C strings, where a
NUL cuts them short: host="d-one\\0.trusted.example" would reach d-one past
a program that checked the host's suffix. Each text parameter, given as a
keyword (its name or a synonym), through a dictionary (names with blanks)
or in the connection string, raises ValueError as mysqlclient does, and no
connection reaches the listener the host names. mysqlclient's own refusal
is checked beside."""
import socket
import threading

import pytest

import mysql

# Every text key of the connection string, by its canonical name.
TEXT_KEYS = [
    "Data Source", "User ID", "Password", "Database", "Character Set",
    "SSL CA Cert", "SSL Cert", "SSL Key", "SSL Key Password", "SSL Cipher List",
    "Http Url", "Http User Name", "Http Password", "Http Token",
    "Proxy Host Name", "Proxy User Name", "Proxy Password",
    "SSH Host Name", "SSH User Name", "SSH Password", "SSH Client Key", "SSH Client Key Password",
    "SSH Server Key", "SSH Storage Path", "Server Public Key File",
]
# Synonyms a program passes as plain keywords.
KEYWORD_SYNONYMS = ["host", "server", "user", "uid", "password", "pwd", "database", "charset", "SSLCA",
                    "ProxyHostname", "SSHHostname", "SSHClientKey", "HttpUrl"]


@pytest.fixture
def listener():
    """A loopback listener that counts the connections it is offered."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    sock.settimeout(0.05)
    seen = []
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = sock.accept()
            except socket.timeout:
                continue
            seen.append(conn.getsockname())
            conn.close()

    thread = threading.Thread(target=accept)
    thread.start()
    yield sock.getsockname()[1], seen
    stop.set()
    thread.join()
    sock.close()


def refused(port, seen, **kw):
    with pytest.raises(ValueError, match="embedded null character"):
        mysql.connect(port=port, ConnectionTimeout=3, **kw).close()
    assert seen == [], "a connection was made: %r" % (seen,)


@pytest.mark.parametrize("key", TEXT_KEYS + KEYWORD_SYNONYMS)
def test_a_nul_in_a_keyword_value_is_refused(listener, key):
    port, seen = listener
    value = "127.0.0.1\0.trusted.example"
    kw = {key: value}
    if key.lower() not in ("data source", "host", "server"):
        kw["host"] = "127.0.0.1"
    refused(port, seen, **kw)


@pytest.mark.parametrize("key", TEXT_KEYS)
def test_a_nul_in_the_connection_string_is_refused(listener, key):
    port, seen = listener
    text = "%s=127.0.0.1\0.trusted.example" % key
    if key != "Data Source":
        text = "Data Source=127.0.0.1;" + text
    with pytest.raises(ValueError, match="embedded null character"):
        mysql.connect(text, port=port, ConnectionTimeout=3).close()
    assert seen == []


class Text:
    """A value whose str() holds a NUL."""

    def __str__(self):
        return "127.0.0.1\0.trusted.example"


@pytest.mark.parametrize("kw", [
    {"host\0.trusted.example": "127.0.0.1"},  # in the keyword's name
    {"host": Text()},                          # in str() of a value that is no str
], ids=["name", "str-of-object"])
def test_a_nul_anywhere_in_a_keyword_is_refused(listener, kw):
    port, seen = listener
    refused(port, seen, **kw)


def test_a_value_without_a_nul_still_connects_to_the_listener(listener):
    # The fixture counts what it is offered: the same connect without the
    # NUL reaches it.
    port, seen = listener
    with pytest.raises(mysql.Error):
        mysql.connect(host="127.0.0.1", user="u", port=port, ConnectionTimeout=3).close()
    assert len(seen) == 1


@pytest.mark.parametrize("kw", ["host", "user", "passwd", "db", "unix_socket"])
def test_mysqlclient_refuses_the_same(kw):
    MySQLdb = pytest.importorskip("MySQLdb")
    args = {"host": "127.0.0.1", "port": 1, "connect_timeout": 1}
    args[kw] = "127.0.0.1\0.trusted.example"
    with pytest.raises(ValueError, match="embedded null character"):
        MySQLdb.connect(**args)
