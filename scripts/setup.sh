#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root); packages
# already present are skipped, so a second run costs a few seconds.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  python3-dev python3-pytest python3-cryptography libmariadb-dev python3-mysqldb
  python3-venv python3-pip python3-setuptools python3-wheel python3-build
  mariadb-server mariadb-client
  libmariadb3 libmariadbd19
  openssl tzdata procps locales
  dante-server tinyproxy squid lighttpd lighttpd-mod-openssl php-cli php-cgi
  ca-certificates openssh-client openssh-server dumpasn1 curl
  argon2 python3-bcrypt python3-cryptography-vectors python3-asn1crypto putty-tools faketime
  gnutls-bin
  krb5-kdc krb5-admin-server krb5-user mariadb-plugin-gssapi-server python3-gssapi python3-paramiko
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian's packaged server starts itself on install; the tests run their own.
if command -v systemctl >/dev/null 2>&1; then systemctl stop mariadb >/dev/null 2>&1 || true; fi
# Likewise the proxies, the web server, the Kerberos services and sshd (the
# tests start their own on free ports).
for unit in danted tinyproxy squid lighttpd krb5-kdc krb5-admin-server ssh; do
  if command -v systemctl >/dev/null 2>&1; then systemctl stop "$unit" >/dev/null 2>&1 || true
  elif command -v service >/dev/null 2>&1; then service "$unit" stop >/dev/null 2>&1 || true; fi
done
# Text comparisons collate with en_US.UTF-8 whatever the environment says.
if ! locale -a 2>/dev/null | grep -qix 'en_US.utf8'; then
  sed -i 's/^# *en_US.UTF-8 UTF-8/en_US.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi
