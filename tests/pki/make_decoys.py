# Writes certificates that carry a name and a public key of the caller's
# choosing and whose signature is random bytes, for the path-building tests
# of make_chains.sh (openssl cannot make RSA keys with public exponents of
# thousands of bits, and a decoy needs no private key):
#
#   make_decoys.py decoys OUT COUNT NAME_PEM subject|issuer MODULUS_BITS EXPONENT_BITS [keyid]
#       COUNT self-issued CA certificates named like the subject (or the
#       issuer) of NAME_PEM,
#       each with a random odd RSA modulus (top bit set) and a random odd
#       exponent of the given sizes; with "keyid" each carries a random
#       subject key identifier. All in one PEM file.
#   make_decoys.py leaf OUT KEY_PEM ISSUER_CN SIGNATURE_BYTES
#       an end entity "CN=decoy.test" with the key of KEY_PEM (a certificate),
#       issued by "CN=ISSUER_CN" without an authority key identifier, with a
#       random sha256WithRSAEncryption signature of the given length (below
#       any modulus of that length, so checking it costs a full operation).
import os
import sys

from asn1crypto import keys, pem, x509

VALIDITY = {"not_before": x509.Time(name="utc_time", value=x509.UTCTime("200101000000Z").native),
            "not_after": x509.Time(name="general_time", value=x509.GeneralizedTime("20491231000000Z").native)}
SHA256_RSA = {"algorithm": "sha256_rsa"}


def random_int(bits):
    n = int.from_bytes(os.urandom((bits + 7) // 8), "big")
    n &= (1 << bits) - 1
    return n | (1 << (bits - 1)) | 1


def certificate(subject, issuer, public_key, extensions, signature):
    tbs = x509.TbsCertificate({
        "version": "v3",
        "serial_number": int.from_bytes(os.urandom(8), "big"),
        "signature": SHA256_RSA,
        "issuer": issuer,
        "validity": VALIDITY,
        "subject": subject,
        "subject_public_key_info": public_key,
        "extensions": extensions,
    })
    return x509.Certificate({"tbs_certificate": tbs, "signature_algorithm": SHA256_RSA,
                             "signature_value": signature})


def read_certificate(path):
    with open(path, "rb") as f:
        data = f.read()
    if pem.detect(data):
        _, _, data = pem.unarmor(data)
    return x509.Certificate.load(data)


def decoys(out, count, name_pem, which, modulus_bits, exponent_bits, keyid=False):
    named = read_certificate(name_pem)
    name = named.subject if which == "subject" else named.issuer
    with open(out, "wb") as f:
        for _ in range(count):
            modulus = random_int(modulus_bits)
            key = keys.PublicKeyInfo({"algorithm": {"algorithm": "rsa", "parameters": None},
                                      "public_key": keys.RSAPublicKey({"modulus": modulus,
                                                                       "public_exponent": random_int(exponent_bits)})})
            extensions = [{"extn_id": "basic_constraints", "critical": True, "extn_value": {"ca": True}},
                          {"extn_id": "key_usage", "critical": True,
                           "extn_value": {"key_cert_sign", "crl_sign"}}]
            if keyid:
                extensions.append({"extn_id": "key_identifier", "critical": False, "extn_value": os.urandom(20)})
            signature = os.urandom(modulus_bits // 8 - 1)
            f.write(pem.armor("CERTIFICATE", certificate(name, name, key, extensions, b"\x00" + signature).dump()))


def leaf(out, key_pem, issuer_cn, signature_bytes):
    key = read_certificate(key_pem).public_key
    extensions = [{"extn_id": "basic_constraints", "critical": False, "extn_value": {"ca": False}}]
    signature = b"\x00" + os.urandom(signature_bytes - 1)
    cert = certificate(x509.Name.build({"common_name": "decoy.test"}),
                       x509.Name.build({"common_name": issuer_cn}), key, extensions, signature)
    with open(out, "wb") as f:
        f.write(pem.armor("CERTIFICATE", cert.dump()))


if __name__ == "__main__":
    if sys.argv[1] == "decoys":
        decoys(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]), int(sys.argv[7]),
               len(sys.argv) > 8 and sys.argv[8] == "keyid")
    elif sys.argv[1] == "leaf":
        leaf(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        sys.exit("usage: make_decoys.py decoys|leaf ...")
