"""RSA public keys of any size and exponent in every form the key readers
take, written by Python's cryptography package (an implementation other than
ours): for each input line "name modulus_bits exponent_hex" it writes into
the folder given as the argument
  name.spki.pem   SubjectPublicKeyInfo ("PUBLIC KEY")
  name.pkcs1.der  RSAPublicKey (PKCS#1 DER)
  name.pub        the OpenSSH one-line public key
  name.crt.der    an X.509 certificate of the key (signed by a throwaway
                  P-256 key: only its key matters)
and prints "name modulus_hex exponent_hex". The modulus is a random odd
number of exactly that many bits: no key pair is generated, so sizes of
16,384 bits and more cost nothing."""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

folder = sys.argv[1]
signer = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "zq key bounds")])
now = datetime.datetime.now(datetime.timezone.utc)
for line in sys.stdin:
    if not line.strip():
        continue
    label, bits, exponent = line.split()
    bits, exponent = int(bits), int(exponent, 16)
    modulus = int.from_bytes(os.urandom((bits + 7) // 8), "big") % (1 << bits) | (1 << (bits - 1)) | 1
    key = rsa.RSAPublicNumbers(exponent, modulus).public_key()
    base = os.path.join(folder, label)
    with open(base + ".spki.pem", "wb") as f:
        f.write(key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    with open(base + ".pkcs1.der", "wb") as f:
        f.write(key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1))
    with open(base + ".pub", "wb") as f:
        f.write(key.public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH) + b"\n")
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key)
            .serial_number(x509.random_serial_number()).not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=1)).sign(signer, hashes.SHA256()))
    with open(base + ".crt.der", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))
    print(label, "%x" % modulus, "%x" % exponent)
