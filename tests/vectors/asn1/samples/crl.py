import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
d = sys.argv[1]
key = serialization.load_pem_private_key(open(d + '/ca.key', 'rb').read(), None)
ca = x509.load_pem_x509_certificate(open(d + '/ca.pem', 'rb').read())
now = datetime.datetime(2024, 1, 1)
b = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject).last_update(now)
     .next_update(now + datetime.timedelta(days=7)))
for serial, reason in [(1, x509.ReasonFlags.key_compromise), (0x1234567890, x509.ReasonFlags.superseded), (3, None)]:
    rb = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now)
    if reason:
        rb = rb.add_extension(x509.CRLReason(reason), False)
    rb = rb.add_extension(x509.InvalidityDate(now - datetime.timedelta(days=1)), False)
    b = b.add_revoked_certificate(rb.build())
b = b.add_extension(x509.CRLNumber(1000), False)
b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(key.public_key()), False)
b = b.add_extension(x509.IssuingDistributionPoint(
    full_name=[x509.UniformResourceIdentifier("http://crl.example.com/a.crl")], relative_name=None,
    only_contains_user_certs=True, only_contains_ca_certs=False, only_some_reasons=None, indirect_crl=False,
    only_contains_attribute_certs=False), True)
open(d + '/crl.der', 'wb').write(b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
