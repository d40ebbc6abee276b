"""Kerberos single sign-on against MariaDB's auth_gssapi plugin in the
throwaway realm of tests/server/kerberos.sh: a login with the user's ticket
and no password, and the errors without a ticket or for another user."""
import os

import pytest

import mysql

NEEDED = ("MYSQL_TEST_GSSAPI_HOST", "MYSQL_TEST_GSSAPI_PORT", "MYSQL_TEST_GSSAPI_USER",
          "KRB5_TEST_CONFIG", "KRB5_TEST_CCACHE")


@pytest.fixture
def realm(monkeypatch):
    missing = [v for v in NEEDED if v not in os.environ]
    if missing:
        pytest.skip("no Kerberos test server: %s not set (run through scripts/test.sh)" % ", ".join(missing))
    env = os.environ
    monkeypatch.setenv("KRB5_CONFIG", env["KRB5_TEST_CONFIG"])
    monkeypatch.setenv("KRB5CCNAME", env["KRB5_TEST_CCACHE"])
    return dict(host=env["MYSQL_TEST_GSSAPI_HOST"], port=int(env["MYSQL_TEST_GSSAPI_PORT"]),
                user=env["MYSQL_TEST_GSSAPI_USER"], database=env.get("MYSQL_TEST_GSSAPI_DATABASE", ""))


def test_login_with_a_ticket_and_no_password(realm):
    conn = mysql.connect(**realm)
    try:
        cur = conn.cursor()
        cur.execute("SELECT CURRENT_USER(), DATABASE(), 6 * 7")
        assert cur.fetchone() == ("%s@%%" % realm["user"], realm["database"] or None, 42)
    finally:
        conn.close()


def test_without_a_ticket_the_error_is_the_kerberos_one(realm, monkeypatch, tmp_path):
    monkeypatch.setenv("KRB5CCNAME", "FILE:%s" % (tmp_path / "no-ticket"))
    with pytest.raises(mysql.OperationalError) as caught:
        mysql.connect(**realm)
    text = str(caught.value)
    assert "auth_gssapi_client" in text
    assert "GSSAPI: " in text and "No Kerberos credentials available" in text, text


def test_a_ticket_of_another_principal_is_refused_by_the_server(realm):
    if "MYSQL_TEST_GSSAPI_OTHER_USER" not in os.environ:
        pytest.skip("no second gssapi user")
    with pytest.raises(mysql.OperationalError) as caught:
        mysql.connect(**dict(realm, user=os.environ["MYSQL_TEST_GSSAPI_OTHER_USER"]))
    assert "GSSAPI name mismatch" in str(caught.value)
