"""How the server's handshake is cut into TLS records: the TLS MariaDB of
tests/server/tls.sh behind a relay (data/tls_record_relay.py) that re-frames
the server's first flight.

- Handshake messages may span records, and records may hold the end of one
  message and the start of the next (RFC 8446 5.1, RFC 5246 6.2.1): a
  ServerHello and the rest of the flight cut into records of 1, 16 or 64
  bytes connect in TLS 1.3 and TLS 1.2, as mysqlclient and openssl s_client
  connect through the same relay.
- change_cipher_spec records after a TLS 1.3 ServerHello are dropped unread
  (RFC 8446 5), but a run of them is no handshake: a few pass, a stream is
  refused at once with an error that names the bound (as OpenSSL refuses
  it), long before the connection's time-out."""
import os
import subprocess
import sys

import pytest

import mysql
from helpers import openssl_s_client, tls_version
from test_tls import tls  # noqa: F401  (a fixture)

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
TLS12 = {"SSL Cipher List": "ECDHE-RSA-AES128-GCM-SHA256"}


class Relay:
    def __init__(self, tls, *options):
        self.peer = subprocess.Popen([sys.executable, os.path.join(DATA, "tls_record_relay.py"),
                                      os.environ["MYSQL_TEST_TLS_HOST"],
                                      str(tls["port"])] + list(options),
                                     stdout=subprocess.PIPE, text=True, cwd=DATA, env=dict(os.environ, PYTHONPATH=DATA))
        self.port = int(self.peer.stdout.readline())

    def report(self):
        """The relay's line for the connection that ended: CCS records sent,
        and whether the client had closed."""
        sent, closed = self.peer.stdout.readline().split()
        return int(sent), closed == "True"

    def stop(self):
        self.peer.kill()
        self.peer.wait()


@pytest.fixture
def relay(tls):
    made = []

    def make(*options):
        made.append(Relay(tls, *options))
        return made[-1]

    yield make
    for r in made:
        r.stop()


def connect(tls, port, **keys):
    return tls_version(mysql.connect(host="127.0.0.1", port=port, user=tls["user"], password=tls["password"],
                                     database=tls["database"], **{"SSL CA Cert": tls["ca"], "Connection Timeout": 5},
                                     **keys))


def openssl_connects(tls, port, *options):
    return openssl_s_client(port, tls["ca"], *options)[0]


@pytest.mark.parametrize("size", [1, 16, 64])
def test_a_first_flight_cut_into_small_records_connects(tls, relay, size):
    r = relay("--split", str(size))
    assert connect(tls, r.port) == "TLSv1.3"
    assert connect(tls, r.port, **TLS12) == "TLSv1.2"
    # The references through the same relay.
    assert openssl_connects(tls, r.port)
    assert openssl_connects(tls, r.port, "-tls1_2")
    MySQLdb = pytest.importorskip("MySQLdb")
    theirs = MySQLdb.connect(host="127.0.0.1", port=r.port, user=tls["user"], passwd=tls["password"],
                             ssl={"ca": tls["ca"]}, connect_timeout=5)
    theirs.close()


def test_a_few_change_cipher_spec_records_pass(tls, relay):
    r = relay("--ccs", "20")
    assert connect(tls, r.port) == "TLSv1.3"
    assert r.report()[0] == 20


def test_a_stream_of_change_cipher_spec_records_is_refused_at_once(tls, relay):
    r = relay("--ccs", "-1")
    with pytest.raises(mysql.OperationalError) as raised:
        connect(tls, r.port)
    # Refused by the bound, not by the time-out (the error says which),
    # after a few dozen records of the relay's thousands.
    assert raised.value.error_code == "2026", str(raised.value)
    assert "more than 32 empty or change_cipher_spec records in a row" in str(raised.value)
    sent, closed = r.report()
    assert closed and sent < 200, (sent, closed)
    # OpenSSL's client refuses the same stream.
    r = relay("--ccs", "-1")
    assert not openssl_connects(tls, r.port)
    sent, closed = r.report()
    assert closed and sent < 200, (sent, closed)


@pytest.fixture
def ticket_server(tls):
    certs = os.path.dirname(tls["ca"])
    made = []

    def make(tickets):
        peer = subprocess.Popen([sys.executable, os.path.join(DATA, "tls_ticket_server.py"),
                                 os.path.join(certs, "server-rsa.pem"), os.path.join(certs, "server-rsa.key"),
                                 str(tickets)],
                                stdout=subprocess.PIPE, text=True, cwd=DATA, env=dict(os.environ, PYTHONPATH=DATA))
        made.append(peer)
        return int(peer.stdout.readline())

    yield make
    for peer in made:
        peer.kill()
        peer.wait()


@pytest.mark.parametrize("tickets", [2, 33, 1000])
def test_a_server_may_send_many_session_tickets(tls, ticket_server, tickets):
    # Tickets are the server's to send; the client keeps a few and reads on.
    # (A time-out of its own: a thousand records take a while under the
    # sanitizers on a loaded machine, and what is tested is the verdict.)
    port = ticket_server(tickets)
    for _ in range(2):
        conn = mysql.connect(host="localhost", port=port, user="u", password="p",
                             **{"SSL CA Cert": tls["ca"], "Connection Timeout": 60})
        conn.close()
    MySQLdb = pytest.importorskip("MySQLdb")
    MySQLdb.connect(host="127.0.0.1", port=port, user="u", passwd="p", ssl={"ca": tls["ca"]},
                    connect_timeout=60).close()
