"""Certificates written field by field in DER, for the RSASSA-PSS cases that
no certificate tool makes on request: a key bound by parameters of any
kind (negative or huge salts, another MGF1 hash), and signatures whose
parameters say what the key forbids or what no signature may say (a
trailer field of 2). The signatures themselves are real (Python's
cryptography signs the TBSCertificate), so `openssl verify` and
`openssl s_client` judge the same bytes the client does."""
import datetime

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

RSA_ENCRYPTION = "1.2.840.113549.1.1.1"
RSASSA_PSS = "1.2.840.113549.1.1.10"
SHA256_WITH_RSA = "1.2.840.113549.1.1.11"
MGF1 = "1.2.840.113549.1.1.8"
HASHES = {"sha1": ("1.3.14.3.2.26", hashes.SHA1), "sha256": ("2.16.840.1.101.3.4.2.1", hashes.SHA256),
          "sha384": ("2.16.840.1.101.3.4.2.2", hashes.SHA384), "sha512": ("2.16.840.1.101.3.4.2.3", hashes.SHA512)}


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        size = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        size = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + size + body


def seq(*parts):
    return tlv(0x30, b"".join(parts))


def integer(n):
    return tlv(0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=True))


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    out = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(chunk)
    return tlv(0x06, out)


def explicit(n, body):
    return tlv(0xA0 + n, body)


def bits(body, unused=0):
    return tlv(0x03, bytes([unused]) + body)


def hash_algorithm(name):
    return seq(oid(HASHES[name][0]), b"\x05\x00")


def pss_parameters(hash="sha256", mgf=None, salt=None, trailer=None):
    """RSASSA-PSS-params with the fields given (the hash always, MGF1 with
    the hash unless told otherwise, the salt and trailer when given)."""
    parts = b"" if hash == "sha1" else explicit(0, hash_algorithm(hash))
    parts += explicit(1, seq(oid(MGF1), hash_algorithm(mgf or hash)))
    if salt is not None:
        parts += explicit(2, integer(salt))
    if trailer is not None:
        parts += explicit(3, integer(trailer))
    return seq(parts)


class Pss:
    """How a PSS key is bound (params: None for an id-RSASSA-PSS key
    without parameters) or how a PSS signature is made and described."""

    def __init__(self, hash="sha256", mgf=None, salt=32, trailer=None, params=True):
        self.hash, self.mgf, self.salt, self.trailer, self.params = hash, mgf or hash, salt, trailer, params

    def encoded(self):
        return pss_parameters(self.hash, self.mgf, self.salt, self.trailer) if self.params else b""

    def sign(self, key, data):
        return key.sign(data, padding.PSS(mgf=padding.MGF1(HASHES[self.mgf][1]()), salt_length=self.salt),
                        HASHES[self.hash][1]())


def name(common):
    return seq(tlv(0x31, seq(oid("2.5.4.3"), tlv(0x0C, common.encode()))))


def extension(dotted, value, critical=False):
    return seq(oid(dotted), b"\x01\x01\xff" if critical else b"", tlv(0x04, value))


class Certificate:
    """A certificate with a fresh 2048-bit RSA key. key_pss: None for an
    rsaEncryption key, else the Pss that binds the id-RSASSA-PSS key.
    signature: None for sha256WithRSAEncryption, else the Pss of an
    RSASSA-PSS signature. issuer: None for a self-signed one."""

    serial = 1

    def __init__(self, common, ca=False, key_pss=None, issuer=None, signature=None):
        self.common, self.key = common, rsa.generate_private_key(public_exponent=65537, key_size=2048)
        numbers = self.key.public_key().public_numbers()
        if key_pss is None:
            algorithm = seq(oid(RSA_ENCRYPTION), b"\x05\x00")
        else:
            algorithm = seq(oid(RSASSA_PSS), key_pss.encoded())
        spki = seq(algorithm, bits(seq(integer(numbers.n), integer(numbers.e))))
        signer = issuer or self
        if signature is None:
            signature_algorithm = seq(oid(SHA256_WITH_RSA), b"\x05\x00")
        else:
            signature_algorithm = seq(oid(RSASSA_PSS), signature.encoded())
        now = datetime.datetime.now(datetime.timezone.utc)
        validity = seq(*(tlv(0x17, t.strftime("%y%m%d%H%M%SZ").encode())
                         for t in (now - datetime.timedelta(days=1), now + datetime.timedelta(days=30))))
        if ca:
            extensions = [extension("2.5.29.19", seq(b"\x01\x01\xff"), True),
                          extension("2.5.29.15", bits(b"\x06", 1), True)]
        else:
            extensions = [extension("2.5.29.19", seq()), extension("2.5.29.15", bits(b"\x80", 7), True),
                          extension("2.5.29.37", seq(oid("1.3.6.1.5.5.7.3.1"))),
                          extension("2.5.29.17", seq(tlv(0x82, b"localhost"), tlv(0x87, bytes([127, 0, 0, 1]))))]
        Certificate.serial += 1
        tbs = seq(explicit(0, integer(2)), integer(Certificate.serial), signature_algorithm, name(signer.common),
                  validity, name(common), spki, explicit(3, seq(*extensions)))
        if signature is None:
            value = signer.key.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
        else:
            value = signature.sign(signer.key, tbs)
        self.der = seq(tbs, signature_algorithm, bits(value))

    def pem(self):
        import base64
        text = base64.encodebytes(self.der).decode().replace("\n", "")
        lines = [text[i:i + 64] for i in range(0, len(text), 64)]
        return "-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n"

    def write(self, folder, stem):
        """folder/stem.pem (the certificate) and folder/stem.key (its key,
        PKCS #8); returns the two paths."""
        cert, key = folder / (stem + ".pem"), folder / (stem + ".key")
        cert.write_text(self.pem())
        key.write_bytes(self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        return cert, key
