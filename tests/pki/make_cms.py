"""CMS messages that openssl will not write, built with python3-asn1crypto and
python3-cryptography from the keys make_cms.sh made (run in its folder):

- signed data whose signed attributes lack the message digest, lack the
  content type, name another content type, or repeat the message digest
  (each correctly signed, so only the attribute rule refuses them);
- enveloped data with a chosen padded plaintext (three bytes of padding, a
  bad pad, a pad byte of 0, a pad longer than the block), an IV that is not
  an OCTET STRING or not one block long, an unsupported key-encryption
  algorithm, RC2 content, a content-encryption key of the wrong length, an
  OAEP label, no encrypted content, an other-recipient-info, and a
  key-agreement recipient with two encrypted keys.
"""
import datetime
import hashlib
import os

from asn1crypto import algos, cms, core, pem, x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CONTENT = b"hello CMS"


def load_cert(name):
    with open(name + ".pem", "rb") as f:
        _, _, der = pem.unarmor(f.read())
    return x509.Certificate.load(der)


def load_key(name):
    with open(name + ".key", "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def write(name, content_type, content, patch=None):
    der = cms.ContentInfo({"content_type": content_type, "content": content}).dump()
    with open(name, "wb") as f:
        f.write(patch(der) if patch else der)


def issuer_and_serial(cert):
    return cms.IssuerAndSerialNumber({"issuer": cert.issuer, "serial_number": cert.serial_number})


def attribute(kind, value):
    return cms.CMSAttribute({"type": kind, "values": [value]})


def signed(name, attrs):
    cert, key = load_cert("rsa"), load_key("rsa")
    signed_attrs = cms.CMSAttributes(attrs)
    signature = key.sign(signed_attrs.dump(), padding.PKCS1v15(), hashes.SHA256())
    signer = cms.SignerInfo({
        "version": "v1",
        "sid": cms.SignerIdentifier({"issuer_and_serial_number": issuer_and_serial(cert)}),
        "digest_algorithm": algos.DigestAlgorithm({"algorithm": "sha256"}),
        "signed_attrs": signed_attrs,
        "signature_algorithm": algos.SignedDigestAlgorithm({"algorithm": "rsassa_pkcs1v15"}),
        "signature": signature,
    })
    write(name, "signed_data", cms.SignedData({
        "version": "v1",
        "digest_algorithms": [algos.DigestAlgorithm({"algorithm": "sha256"})],
        "encap_content_info": {"content_type": "data", "content": CONTENT},
        "certificates": [cert],
        "signer_infos": [signer],
    }))


def signed_fixtures():
    digest = hashlib.sha256(CONTENT).digest()
    when = cms.Time({"utc_time": datetime.datetime(2024, 5, 1, 12, 0, tzinfo=datetime.timezone.utc)})
    ctype = attribute("content_type", "data")
    time = attribute("signing_time", when)
    md = attribute("message_digest", digest)
    signed("s_no_digest.der", [ctype, time])
    signed("s_no_ctype.der", [time, md])
    signed("s_other_ctype.der", [attribute("content_type", "signed_data"), md])
    signed("s_two_digests.der", [ctype, md, md])
    signed("s_py_good.der", [ctype, time, md])


def ktri(cert, encrypted_key, algorithm="rsaes_pkcs1v15", parameters=None):
    kea = {"algorithm": algorithm}
    if parameters is not None:
        kea["parameters"] = parameters
    return cms.RecipientInfo({"ktri": cms.KeyTransRecipientInfo({
        "version": "v0",
        "rid": cms.RecipientIdentifier({"issuer_and_serial_number": issuer_and_serial(cert)}),
        "key_encryption_algorithm": cms.KeyEncryptionAlgorithm(kea),
        "encrypted_key": encrypted_key,
    })})


def enveloped(name, plaintext, cek=None, iv=None, recipients=None, algorithm="aes128_cbc", parameters=None,
              patch=None, omit_content=False):
    """plaintext is encrypted as it stands (already padded); the IV goes
    into the parameters unless they are given; patch(der, iv) may change the
    encoding."""
    cert = load_cert("rsa")
    cek = cek if cek is not None else os.urandom(16)
    iv = iv if iv is not None else os.urandom(16)
    if recipients is None:
        pub = cert.public_key.dump()
        key = serialization.load_der_public_key(pub)
        recipients = [ktri(cert, key.encrypt(cek, padding.PKCS1v15()))]
    encryptor = Cipher(algorithms.AES(cek[:16]), modes.CBC(iv)).encryptor()
    info = {
        "content_type": "data",
        "content_encryption_algorithm": {
            "algorithm": algorithm,
            "parameters": parameters if parameters is not None else core.OctetString(iv),
        },
    }
    if not omit_content:
        info["encrypted_content"] = encryptor.update(plaintext) + encryptor.finalize()
    write(name, "enveloped_data", cms.EnvelopedData({
        "version": "v0",
        "recipient_infos": recipients,
        "encrypted_content_info": info,
    }), patch=(lambda der: patch(der, iv)) if patch else None)


def enveloped_fixtures():
    cert = load_cert("rsa")
    key = serialization.load_der_public_key(cert.public_key.dump())
    body = b"0123456789abc"  # 13 bytes: a 16-byte block with three pad bytes
    enveloped("e_pad3.der", body + b"\x03\x03\x03")
    enveloped("e_pad_bad.der", body + b"\x03\x02\x03")
    enveloped("e_pad_zero.der", body + b"\x03\x03\x00")
    enveloped("e_pad_big.der", b"0123456789abcdef" * 2 + b"\x11" * 16)
    # The IV as a UTF8String of the same length.
    enveloped("e_iv_not_octets.der", body + b"\x03\x03\x03",
              patch=lambda der, iv: der.replace(b"\x04\x10" + iv, b"\x0c\x10" + iv))
    enveloped("e_iv_short.der", body + b"\x03\x03\x03", parameters=core.OctetString(b"\x00" * 8))
    enveloped("e_no_content.der", body + b"\x03\x03\x03", omit_content=True)
    enveloped("e_cek_length.der", body + b"\x03\x03\x03", cek=os.urandom(20))
    cek = os.urandom(16)
    rsa_kem = ktri(cert, key.encrypt(cek, padding.PKCS1v15()), algorithm="1.2.840.113549.1.9.16.3.14")
    enveloped("e_kek_unsupported.der", body + b"\x03\x03\x03", cek=cek, recipients=[rsa_kem])
    enveloped("e_rc2.der", body + b"\x03\x03\x03", algorithm="1.2.840.113549.3.2",
              parameters=algos.Rc2Params({"rc2_parameter_version": 58, "iv": os.urandom(8)}))
    label = padding.OAEP(mgf=padding.MGF1(hashes.SHA384()), algorithm=hashes.SHA256(), label=b"cms label")
    oaep = cms.RSAESOAEPParams({
        "hash_algorithm": {"algorithm": "sha256"},
        "mask_gen_algorithm": {"algorithm": "mgf1", "parameters": {"algorithm": "sha384"}},
        "p_source_algorithm": {"algorithm": "p_specified", "parameters": b"cms label"},
    })
    enveloped("e_oaep_label.der", body + b"\x03\x03\x03", cek=cek,
              recipients=[ktri(cert, key.encrypt(cek, label), "rsaes_oaep", oaep)])
    ori = cms.RecipientInfo({"ori": cms.OtherRecipientInfo({"ori_type": "1.2.3.4", "ori_value": core.Null()})})
    enveloped("e_ori.der", body + b"\x03\x03\x03", recipients=[ori])
    rek = {"rid": cms.KeyAgreementRecipientIdentifier({"issuer_and_serial_number": issuer_and_serial(cert)}),
           "encrypted_key": os.urandom(24)}
    kari = cms.RecipientInfo({"kari": cms.KeyAgreeRecipientInfo({
        "version": "v3",
        "originator": cms.OriginatorIdentifierOrKey({"subject_key_identifier": os.urandom(20)}),
        "key_encryption_algorithm": {"algorithm": "aes128_wrap"},
        "recipient_encrypted_keys": [rek, rek],
    })})
    enveloped("e_kari_two_keys.der", body + b"\x03\x03\x03", recipients=[kari])


signed_fixtures()
enveloped_fixtures()
