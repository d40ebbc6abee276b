#!/bin/sh
# Writes the small key files the key-file unit and mutation tests start
# from, made by the tools that define the formats (password "pass phrase"
# where protected):
#   putty-*.ppk     puttygen: version 2 and version 3 (Argon2id with a small
#                   cost), plain and protected
#   sshcom-*.key    puttygen -O private-sshcom (ssh.com private keys)
#   openssh-*.key   ssh-keygen (OpenSSH private keys, 2 bcrypt rounds)
# Run: sh tests/vectors/keyfiles/gen_keyfiles.sh (rerunning changes the keys).
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'pass phrase' > "$tmp/pass"
: > "$tmp/empty"
putty() { out=$1; shift; puttygen -q "$@" -o "$out" 2>/dev/null; }
putty putty-ed25519-v2-aes.ppk -t ed25519 -C "putty ed25519" --ppk-param version=2 --new-passphrase "$tmp/pass"
putty putty-ed25519-v3-argon2id.ppk -t ed25519 -C "putty ed25519" \
  --ppk-param version=3,kdf=argon2id,memory=256,passes=2,parallel=1 --new-passphrase "$tmp/pass"
putty putty-rsa-v2.ppk -t rsa -b 1024 -C "putty rsa" --ppk-param version=2 --new-passphrase "$tmp/empty"
putty putty-dsa-v3.ppk -t dsa -b 1024 -C "putty dsa" --ppk-param version=3 --new-passphrase "$tmp/empty"
putty putty-ecdsa-v3.ppk -t ecdsa -b 256 -C "putty ecdsa" --ppk-param version=3 --new-passphrase "$tmp/empty"
puttygen -q putty-rsa-v2.ppk --old-passphrase "$tmp/empty" -O private-sshcom -o sshcom-rsa-3des.key \
  --new-passphrase "$tmp/pass"
puttygen -q putty-dsa-v3.ppk --old-passphrase "$tmp/empty" -O private-sshcom -o sshcom-dsa.key \
  --new-passphrase "$tmp/empty"
ssh-keygen -q -t ed25519 -a 2 -N 'pass phrase' -C "openssh ed25519" -f "$tmp/ed"
ssh-keygen -q -t rsa -b 1024 -N '' -C "openssh rsa" -f "$tmp/rsa"
ssh-keygen -q -t ecdsa -b 256 -a 2 -N 'pass phrase' -Z aes128-cbc -C "openssh ecdsa" -f "$tmp/ec"
cp "$tmp/ed" openssh-ed25519-aes256ctr.key
cp "$tmp/rsa" openssh-rsa.key
cp "$tmp/ec" openssh-ecdsa-aes128cbc.key
