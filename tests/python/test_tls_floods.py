"""A TLS peer that floods instead of negotiating: a server that answers the
client's hello with warning alerts and nothing else is refused after a few
of them (as `openssl s_client` refuses it), long before the connection's
time-out, instead of being read for as long as it keeps sending."""
import os
import subprocess
import sys

import pytest

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


@pytest.fixture
def alert_flood():
    peer = subprocess.Popen([sys.executable, os.path.join(DATA, "tls_alert_flood_server.py")],
                            stdout=subprocess.PIPE, text=True, cwd=DATA, env=dict(os.environ, PYTHONPATH=DATA))
    try:
        yield peer, int(peer.stdout.readline())
    finally:
        peer.kill()
        peer.wait()


def test_a_flood_of_warning_alerts_ends_the_handshake_at_once(alert_flood):
    import mysql
    peer, port = alert_flood
    with pytest.raises(mysql.Error) as raised:
        mysql.connect(host="127.0.0.1", port=port, user="u", password="p",
                      **{"Use SSL": True, "Trust Server Certificate": True, "Connection Timeout": 5})
    # A refusal of the TLS layer, not the time-out: before the bound the
    # client read alerts for as long as they came.
    assert getattr(raised.value, "error_code", None) == "2026", raised.value
    sent, closed = peer.communicate(timeout=30)[0].split()
    assert closed == "True" and int(sent) < 200, (sent, closed)


def test_openssl_refuses_the_same_flood(alert_flood):
    """The oracle: OpenSSL's client, through the same MySQL switch to TLS,
    gives up on the peer after a few warnings too."""
    peer, port = alert_flood
    out = subprocess.run(["openssl", "s_client", "-starttls", "mysql", "-connect", "127.0.0.1:%d" % port],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert out.returncode != 0
    assert "too many warn alerts" in out.stderr.lower() or "too many warn" in out.stdout.lower(), out.stderr
    sent, closed = peer.communicate(timeout=30)[0].split()
    assert closed == "True" and int(sent) < 200, (sent, closed)
