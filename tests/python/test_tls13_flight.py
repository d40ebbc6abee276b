"""What a TLS 1.3 server may put between the messages of its flight, and
what it may not (RFC 8446 5, 5.1 and 6), against a scripted server of the
test's own (data/tls13_scripted_server.py) that sends alerts and
change_cipher_spec records where it is told, with `openssl s_client`
against the same server as the reference:

- a change_cipher_spec record between whole messages is dropped unread,
  at any point of the handshake; inside a message cut across records it is
  refused (no other record may come between the parts of a message);
- every alert but close_notify and user_canceled ends the handshake,
  whatever level it says; inside a cut message even user_canceled does;
- once the handshake is over, a run of records that carry no data (warning
  alerts, empty records, key updates) is refused with the text of the
  bound it ran into."""
import shutil

import pytest

import mysql
from der_certificates import Certificate
from helpers import Tls13ScriptedServer, openssl_s_client


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl missing")
    folder = tmp_path_factory.mktemp("tls13-flight")
    root = Certificate("zq flight root", ca=True)
    root_file, _ = root.write(folder, "root")
    leaf_file, key_file = Certificate("localhost", issuer=root).write(folder, "leaf")
    return root_file, leaf_file, key_file


def connect(root, port):
    mysql.connect(host="127.0.0.1", port=port, user="u", password="p",
                  **{"SSL CA Cert": str(root), "Connection Timeout": 5}).close()


ALERT_112 = "The other side has sent a failure alert: [112]"
UNEXPECTED = "Protocol error: unexpected packet type"


# (options, our refusal (None: we connect), whether openssl s_client
# connects): OpenSSL lets a record through between the parts of a cut
# message when it would pass between whole messages; RFC 8446 5.1 forbids
# any.
@pytest.mark.parametrize("options, refusal, openssl_connects", [
    ([], None, True),
    (["--split-ee", "--split-certificate"], None, True),
    (["--insert", "after-ee:ccs"], None, True),
    (["--split-ee", "--insert", "in-ee:ccs"], UNEXPECTED, True),
    (["--insert", "after-ee:unrecognized-name"], ALERT_112, False),
    (["--split-certificate", "--insert", "in-certificate:unrecognized-name"], UNEXPECTED, False),
    (["--insert", "after-ee:user-canceled"], None, True),
    (["--split-certificate", "--insert", "in-certificate:user-canceled"], UNEXPECTED, True),
], ids=["plain", "cut-messages", "ccs-between-messages", "ccs-inside-a-message", "warning-between-messages",
        "warning-inside-a-message", "user-canceled-between-messages", "user-canceled-inside-a-message"])
def test_records_inside_the_server_flight(chain, options, refusal, openssl_connects):
    root, leaf, key = chain
    with Tls13ScriptedServer(leaf, key, *options) as server:
        assert openssl_s_client(server.port, root)[0] == openssl_connects
        if refusal is None:
            connect(root, server.port)
            return
        with pytest.raises(mysql.OperationalError) as raised:
            connect(root, server.port)
        assert str(raised.value) == "SSL connection error\r\n" + refusal


@pytest.mark.parametrize("flood, text", [
    ("user-canceled:40", "more than 5 warning alerts in a row"),
    ("empty:40", "more than 32 records in a row without application data"),
    ("key-update:40", "more than 32 records in a row without application data"),
])
def test_a_run_of_records_without_data_after_the_handshake_names_its_bound(chain, flood, text):
    root, leaf, key = chain
    with Tls13ScriptedServer(leaf, key, "--flood", flood) as server:
        with pytest.raises(mysql.OperationalError) as raised:
            connect(root, server.port)
    assert text in str(raised.value), str(raised.value)


# --- the alert a record that has no place in the flight draws ------------------------
#
# The scripted server reads the alert the client sends back; openssl
# s_client meets the same server. (record inserted, keys of ours,
# options of openssl, our refusal (None: we connect), the alert we send,
# openssl's verdict and alert.) Where the two differ, RFC 8446 5 decides:
# "An implementation may receive an unencrypted record of type
# change_cipher_spec consisting of the single byte value 0x01 at any time
# after the first ClientHello message has been sent or received and
# before the peer's Finished message has been received and MUST simply
# drop it without further processing" (OpenSSL refuses one before the
# ServerHello), and "An implementation which receives any other
# change_cipher_spec value or which receives a protected
# change_cipher_spec record MUST abort the handshake with an
# "unexpected_message" alert" (OpenSSL says illegal_parameter to a value
# of 2).
TLS12 = {"SSL Cipher List": "ECDHE-RSA-AES128-GCM-SHA256"}
LEVEL_3 = "Protocol error: an alert of level 3, neither warning nor fatal"
NO_TYPE = "Protocol error: a protected record without a content type"


@pytest.mark.parametrize("insert, keys, openssl_options, refusal, alert, openssl", [
    ("after-finished:ccs", {}, [], UNEXPECTED, 10, (False, [(2, 10)])),
    ("after-ee:protected-ccs", {}, [], UNEXPECTED, 10, (False, [(2, 10)])),
    ("after-ee:padding-only", {}, [], NO_TYPE, 10, (False, [(2, 10)])),
    ("after-ee:ccs-2", {}, [], UNEXPECTED, 10, (False, [(2, 47)])),
    ("before-hello:level-3", TLS12, ["-tls1_2"], LEVEL_3, 47, (False, [(2, 47)])),
    ("before-hello:level-3", {}, [], LEVEL_3, 47, (False, [(2, 47)])),
    ("before-hello:ccs", {}, [], None, None, (False, [(2, 10)])),
    ("before-hello:ccs", TLS12, ["-tls1_2"], UNEXPECTED, None, (False, [])),
], ids=["ccs-after-the-server-finished", "protected-ccs", "padding-only-record", "ccs-of-value-2",
        "tls12-alert-of-level-3", "alert-of-level-3-before-the-version-is-known", "ccs-before-the-server-hello",
        "ccs-before-the-server-hello-to-a-tls12-client"])
def test_the_alert_a_misplaced_record_draws(chain, insert, keys, openssl_options, refusal, alert, openssl):
    root, leaf, key = chain
    with Tls13ScriptedServer(leaf, key, "--insert", insert) as server:
        assert (openssl_s_client(server.port, root, *openssl_options)[0], server.alerts()) == openssl
        try:
            mysql.connect(host="127.0.0.1", port=server.port, user="u", password="p",
                          **{"SSL CA Cert": str(root), "Connection Timeout": 5}, **keys).close()
            ours = None
        except mysql.OperationalError as e:
            ours = str(e)
        sent = server.alerts()
    assert ours == (None if refusal is None else "SSL connection error\r\n" + refusal)
    # Before the ServerHello a TLS 1.2 client's refusal of a
    # change_cipher_spec finds the scripted server gone on with its flight.
    if alert is not None:
        assert sent == [(2, alert)]


# --- records and alerts as RFC 8446 has them ------------------------------------------
#
# (options of the scripted server, whether we trust its root, our refusal
# (None: we connect), the alert we send, openssl's verdict and alert.)
# - A change_cipher_spec between the two records of a ServerHello cut in
#   two: no record comes between the records of one message (5.1).
# - A record whose inner plaintext (content, type, padding) exceeds 2^14 + 1
#   bytes: record_overflow (5.2: "The length MUST NOT exceed 2^14 + 1
#   octets" for TLSInnerPlaintext), the limit itself is fine. OpenSSL
#   bounds the content alone and takes the padding past the limit.
# - A chain we refuse: bad_certificate, which TLS 1.3 sends as fatal like
#   every alert but the two closure alerts (6.2); openssl says unknown_ca.
# (openssl s_client ends a connection it made with close_notify.)
OVERFLOW = "Protocol error: message length is invalid"
UNTRUSTED = "The certificate is not trusted by the trust provider"


@pytest.mark.parametrize("options, trusted, refusal, alert, openssl", [
    (["--split-hello"], True, None, None, (True, [(1, 0)])),
    (["--split-hello", "--insert", "in-hello:ccs"], True, UNEXPECTED, 10, (False, [(2, 10)])),
    (["--pad-ee", str(2 ** 14 + 1)], True, None, None, (True, [(1, 0)])),
    (["--pad-ee", str(2 ** 14 + 2)], True, OVERFLOW, 22, (True, [(1, 0)])),
    ([], False, UNTRUSTED, 42, (False, [(2, 48)])),
], ids=["hello-cut-in-two", "ccs-inside-the-server-hello", "inner-plaintext-at-the-limit",
        "inner-plaintext-over-the-limit", "untrusted-chain"])
def test_records_and_alerts_of_tls13(chain, tmp_path, options, trusted, refusal, alert, openssl):
    root, leaf, key = chain
    if not trusted:
        root, _ = Certificate("zq another root", ca=True).write(tmp_path, "other")
    with Tls13ScriptedServer(leaf, key, *options) as server:
        assert (openssl_s_client(server.port, root)[0], server.alerts()) == openssl
        try:
            connect(root, server.port)
            ours = None
        except mysql.OperationalError as e:
            ours = str(e)
        sent = server.alerts()
    assert ours == (None if refusal is None else "SSL connection error\r\n" + refusal)
    assert sent == ([] if alert is None else [(2, alert)])
