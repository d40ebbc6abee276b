# Writes rsa_host_key.json: an RSA-2048 key made with python3-cryptography,
# the host key of the scripted SSH server in the key-exchange tests. Rerun
# to replace it.
import json
from cryptography.hazmat.primitives.asymmetric import rsa

k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
n = k.private_numbers()
fields = {"n": n.public_numbers.n, "e": n.public_numbers.e, "d": n.d, "p": n.p, "q": n.q}
with open("rsa_host_key.json", "w") as f:
    json.dump({k: format(v, "x").zfill((v.bit_length() + 7) // 8 * 2) for k, v in fields.items()}, f, indent=1)
    f.write("\n")
