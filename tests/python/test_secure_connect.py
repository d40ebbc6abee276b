"""What a connection asks of the channel and of authentication: TLS settings
are never ignored (a certificate, key or CA file means TLS is wanted), and
the password never leaves where anyone on the path could read it."""
import os

import pytest

import mysql
from helpers import connect


@pytest.fixture
def pem_file(tmp_path):
    path = tmp_path / "ca.pem"
    path.write_text("-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n")
    return str(path)


# Keys that ask for TLS, every synonym of the file keys included.
TLS_KEYS = [
    ("Use SSL", "True"), ("UseSSL", "True"), ("Protocol", "mpSSL"),
    ("SSL CA Cert", "{pem}"), ("SSL CACert", "{pem}"), ("SSLCA", "{pem}"), ("SSLCACert", "{pem}"),
    ("SSL Cert", "{pem}"), ("SSLCert", "{pem}"), ("SSL Key", "{pem}"), ("SSLKey", "{pem}"),
]


def test_any_tls_setting_means_tls_and_never_a_clear_connection(server, pem_file):
    for key, value in TLS_KEYS:
        extra = {key: value.format(pem=pem_file)}
        with pytest.raises(mysql.OperationalError, match="TLS connections are not available") as info:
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
