#!/usr/bin/env python3
"""An independent reader and writer of the stored-item envelope, for the
storage tests: hashlib for SHA-1, python3-cryptography for 3DES.

  envelope_oracle.py open <file> <password>
      prints "<magic> <content hex>" (the content deciphered when the
      envelope is enciphered and a password is given; the digest checked)
  envelope_oracle.py make <magic> <password> <content hex> <file>
      writes an envelope of that kind ("QVP1", "QVP2", "QVE1", "QVE2")
  envelope_oracle.py sha1 <text>
      prints the lower-case hex SHA-1 of the text's UTF-8 bytes
  envelope_oracle.py batch
      runs the commands of standard input, one per line, words separated
      by tabs

Envelope: "QV", "E" or "P", "1" (digest of the stored content) or "2"
(digest of the plain content), then Base64 of content || SHA-1 in lines of
64 characters. Cipher: 3DES-CBC, key SHA-1(password) followed by four zero
bytes, zero IV; a last partial block is XORed with the encryption of the
previous ciphertext block.
"""
import base64
import hashlib
import sys
import warnings

warnings.simplefilter("ignore")  # TripleDES is moving between modules

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def block_cipher(password):
    key = hashlib.sha1(password.encode()).digest() + b"\0" * 4
    return Cipher(algorithms.TripleDES(key), modes.ECB())


def crypt(data, password, decrypt):
    cipher = block_cipher(password)
    enc, dec = cipher.encryptor(), cipher.decryptor()
    out = bytearray()
    chain = b"\0" * 8
    whole = len(data) - len(data) % 8
    for i in range(0, whole, 8):
        block = data[i:i + 8]
        if decrypt:
            plain = bytes(a ^ b for a, b in zip(dec.update(block), chain))
            out += plain
            chain = block
        else:
            c = enc.update(bytes(a ^ b for a, b in zip(block, chain)))
            out += c
            chain = c
    if whole < len(data):
        stream = enc.update(chain)
        out += bytes(a ^ b for a, b in zip(data[whole:], stream))
    return bytes(out)


def run(argv):
    cmd = argv[1]
    if cmd == "batch":
        for line in sys.stdin:
            if line.strip():
                run([argv[0]] + line.rstrip("\n").split("\t"))
    elif cmd == "sha1":
        print(hashlib.sha1(argv[2].encode()).hexdigest())
    elif cmd == "open":
        text = open(argv[2], "rb").read()
        password = argv[3]
        magic = text[:4].decode()
        body = b"".join(text[4:].split())
        data = base64.b64decode(body)
        content, digest = data[:-20], data[-20:]
        if magic[3] == "1" and hashlib.sha1(content).digest() != digest:
            sys.exit("digest mismatch")
        if magic[2] == "E" and password:
            content = crypt(content, password, True)
        if magic[3] == "2" and hashlib.sha1(content).digest() != digest:
            sys.exit("digest mismatch")
        print(magic, content.hex())
    elif cmd == "make":
        magic, password, content, path = argv[2], argv[3], bytes.fromhex(argv[4]), argv[5]
        plain_digest = hashlib.sha1(content).digest()
        if magic[2] == "E":
            content = crypt(content, password, False)
        digest = plain_digest if magic[3] == "2" else hashlib.sha1(content).digest()
        text = magic + base64.b64encode(content + digest).decode()
        with open(path, "w") as f:
            for i in range(0, len(text), 64):
                f.write(text[i:i + 64] + "\n")
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    run(sys.argv)
