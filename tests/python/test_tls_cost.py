"""What a TLS server can make the client pay for its certificate check: a
server (or anyone on the path) may send, behind its certificate, as many
certificates of its issuer's name as a message holds, each with a key whose
every use it prices. The keys no real signer uses are refused as they are
read, and whatever the check still costs ends at the connection's
"Connection Timeout". The server is a stand-in (data/decoy_chain_server.py:
Python's ssl serving the chain); the certificates are made here with
Python's cryptography, the decoys without any key pair behind them (a
random odd modulus and the exponent wanted). The same bounds hold for the
RSA key the password exchange uses."""
import datetime
import json
import os
import subprocess
import sys

import pytest

import mysql
from helpers import plain_environment, refused_by_chain_server

cryptography = pytest.importorskip("cryptography")
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

ISSUER = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "zq decoy CA")])


@pytest.fixture(scope="module")
def authority():
    """One RSA-2048 key: the CA's (self-signed certificate) and the
    server's, whose certificate it signs for localhost."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.timezone.utc)

    def build(subject, public_key, extensions=()):
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(ISSUER).public_key(public_key)
             .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
             .not_valid_after(now + datetime.timedelta(days=1)))
        for extension, critical in extensions:
            b = b.add_extension(extension, critical)
        return b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)

    ca = build(ISSUER, key.public_key(), [(x509.BasicConstraints(ca=True, path_length=None), True)])
    leaf = build(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]), key.public_key(),
                 [(x509.SubjectAlternativeName([x509.DNSName("localhost")]), False)])
    return key, build, ca, leaf


def decoy(build, modulus_bits, exponent):
    modulus = int.from_bytes(os.urandom(modulus_bits // 8), "big") | (1 << (modulus_bits - 1)) | 1
    return build(ISSUER, rsa.RSAPublicNumbers(exponent, modulus).public_key())


def der_tlv(tag, body):
    n = len(body)
    length = bytes([n]) if n < 0x80 else bytes([0x80 | (n.bit_length() + 7) // 8]) + n.to_bytes(
        (n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + body


def der_element_end(der, at):
    """The end of the DER element at `at`, and where its content starts."""
    n, content = der[at + 1], at + 2
    if n & 0x80:
        n, content = int.from_bytes(der[content:content + (n & 0x7F)], "big"), content + (n & 0x7F)
    return content, content + n


def with_signature_value(pem, value):
    """The certificate with its signature bits replaced: a signature as
    long as a decoy's modulus is what makes every trial with that decoy's
    key a whole public-key operation."""
    der = x509.load_pem_x509_certificate(pem).public_bytes(serialization.Encoding.DER)
    body, _ = der_element_end(der, 0)
    _, tbs_end = der_element_end(der, body)
    _, algorithm_end = der_element_end(der, tbs_end)
    der = der_tlv(0x30, der[body:algorithm_end] + der_tlv(0x03, b"\x00" + value))
    return x509.load_der_x509_certificate(der).public_bytes(serialization.Encoding.PEM)


def refused_by_chain(tmp_path, authority, decoys, timeout=5):
    """Serves the server's certificate and the decoys behind it; answers
    how long a connection with that "Connection Timeout" took to fail, and
    its error."""
    key, build, ca, leaf = authority
    (tmp_path / "ca.pem").write_bytes(ca)
    (tmp_path / "chain.pem").write_bytes(leaf + b"".join(decoys))
    (tmp_path / "key.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                         serialization.PrivateFormat.PKCS8,
                                                         serialization.NoEncryption()))
    return refused_by_chain_server(tmp_path, {"SSL CA Cert": str(tmp_path / "ca.pem"), "Connection Timeout": timeout})


@pytest.mark.parametrize("count, modulus_bits, exponent_bits", [
    # 190 RSA-3072 decoys with 3,000-bit exponents (255 KB on the wire) and
    # four RSA-16384 ones with 16,000-bit exponents: once a minute of
    # work for one connection, now keys refused as they are read.
    (190, 3072, 3000),
    (4, 16384, 16000),
])
def test_decoys_with_keys_no_signer_uses_cost_nothing(tmp_path, authority, count, modulus_bits, exponent_bits):
    build = authority[1]
    decoys = [decoy(build, modulus_bits, (1 << (exponent_bits - 1)) | 1) for _ in range(count)]
    elapsed, error = refused_by_chain(tmp_path, authority, decoys)
    assert error.error_code == "2026", str(error)
    assert str(error) == ("SSL connection error\r\nCertificate 2 of the peer's chain was refused: Key is broken: "
                          "the RSA public exponent has %d bits, at most 64 are accepted" % exponent_bits), str(error)
    assert elapsed < 3, elapsed


def test_what_the_check_still_costs_ends_at_the_connection_timeout(tmp_path, authority):
    # Decoys of keys within every bound (RSA-16384 with 64-bit exponents,
    # every certificate with a signature as long as their modulus) still
    # cost a whole public-key operation per trial: however many trials the
    # check makes, the connection fails within about its time-out.
    key, build, ca, leaf = authority

    def value():
        return b"\x01" + os.urandom(2047)

    decoys = [with_signature_value(decoy(build, 16384, (1 << 64) - 1), value()) for _ in range(55)]
    elapsed, error = refused_by_chain(tmp_path, (key, build, ca, with_signature_value(leaf, value())), decoys)
    assert error.error_code == "2026", str(error)
    assert elapsed < 10, (elapsed, str(error))
    if elapsed > 4:
        assert str(error) == ("SSL connection error\r\nThe server's certificate chain was not checked within 5 "
                              "seconds, the connection's time-out"), str(error)


PEER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "mysql", "peers", "mysql_peer.py")


def test_a_server_key_file_beyond_the_bounds_is_refused(tmp_path):
    # caching_sha2_password's full authentication with the key of "Server
    # Public Key File" (the scripted server of tests/mysql/peers): a key
    # with a 3,000-bit exponent is refused before any password is
    # encrypted with it.
    modulus = int.from_bytes(os.urandom(384), "big") | (1 << 3071) | 1
    key = rsa.RSAPublicNumbers((1 << 2999) | 1, modulus).public_key()
    path = tmp_path / "server-key.pem"
    path.write_bytes(key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    proc = subprocess.Popen([sys.executable, PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=plain_environment())
    try:
        port = int(proc.stdout.readline().split()[1])
        proc.stdin.write(json.dumps({"name": "caching", "plugin": "caching_sha2_password", "password": "pw",
                                     "client_key": True, "oaep": True}) + "\n")
        proc.stdin.flush()
        with pytest.raises(mysql.OperationalError) as caught:
            mysql.connect(host="127.0.0.1", port=port, user="u", password="pw",
                          **{"Server Public Key File": str(path), "Connection Timeout": 10}).close()
        assert "Key is broken: the RSA public exponent has 3000 bits, at most 64 are accepted" in str(caught.value), \
            str(caught.value)
        # The scripted server never got a password block.
        assert proc.stdout.readline().startswith("FAIL")
    finally:
        proc.kill()
        proc.wait()
