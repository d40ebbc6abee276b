#!/usr/bin/env bash
# A throwaway OpenSSH server for the SSH tests.
#
#   tests/server/sshd.sh start DIR   generate host keys (RSA, ECDSA P-256,
#                                    P-384, P-521, Ed25519, DSA) and a
#                                    configuration under DIR (created fresh),
#                                    start sshd on a free loopback port and
#                                    write DIR/env with the ZQ_TEST_SSHD_*
#                                    exports
#   tests/server/sshd.sh stop DIR    stop it by its own pid and remove DIR
#
# Exports: ZQ_TEST_SSHD_PORT (the listening server), ZQ_TEST_SSHD_CONFIG
# (its configuration: tests start `sshd -i -f CONFIG -o ...` on a socket pair
# to force single algorithms on the server side), ZQ_TEST_SSHD_DIR (the host
# keys: ssh_host_<kind>_key.pub), ZQ_TEST_SSHD_BIN, and ZQ_TEST_SSH_USER /
# ZQ_TEST_SSH_PASSWORD: an OS user made for the run (no home, no shell) that
# may log in with that password; it is removed by stop.
#
# A second daemon carries database connections (its own configuration and
# PAM service, the same host keys but DSA, the same user), on four loopback
# ports:
#   ZQ_TEST_SSH_TUNNEL_PORT     password and public-key logins, forwarding on
#   ZQ_TEST_SSH_KBD_PORT        PasswordAuthentication no: keyboard-interactive
#                               through PAM only
#   ZQ_TEST_SSH_NOFORWARD_PORT  AllowTcpForwarding no
#   ZQ_TEST_SSH_REKEY_PORT      RekeyLimit 64K (the server re-keys often)
# and the user's key files under ZQ_TEST_SSH_CLIENT_KEYS (ssh-keygen's
# id_rsa, id_ecdsa, id_ed25519 and, encrypted with
# ZQ_TEST_SSH_KEY_PASSPHRASE, id_rsa_pass, id_ecdsa_pass, id_ed25519_pass;
# puttygen's id_rsa.ppk and id_ed25519_pass.ppk; id_refused, a key the
# server does not know). The PAM service is named after the daemon's
# program name (a symlink to sshd), and its file in /etc/pam.d goes with
# stop.
# sshd refuses to start unless run as root (it needs its privilege
# separation directory and user); CI runs the suite as root.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

# shellcheck source=tests/server/common.sh
source "$(dirname "$0")/common.sh"

sshd_bin=/usr/sbin/sshd

start() {
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 700 "$dir"
  mkdir -p /run/sshd
  chmod 755 /run/sshd
  ssh-keygen -q -t rsa -b 3072 -N '' -f "$dir/ssh_host_rsa_key"
  ssh-keygen -q -t ecdsa -b 256 -N '' -f "$dir/ssh_host_ecdsa256_key"
  ssh-keygen -q -t ecdsa -b 384 -N '' -f "$dir/ssh_host_ecdsa384_key"
  ssh-keygen -q -t ecdsa -b 521 -N '' -f "$dir/ssh_host_ecdsa521_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/ssh_host_ed25519_key"
  ssh-keygen -q -t dsa -N '' -f "$dir/ssh_host_dsa_key"

  local port user password
  port=$(free_port)
  user=zqssh$(head -c 12 /dev/urandom | base64 | tr -dc 'a-z0-9' | head -c 6)
  password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
  useradd --no-create-home --shell /usr/sbin/nologin "$user"
  echo "$user" >"$dir/os-user"
  echo "$user:$password" | chpasswd
  cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_rsa_key
HostKey $dir/ssh_host_ecdsa256_key
HostKey $dir/ssh_host_ecdsa384_key
HostKey $dir/ssh_host_ecdsa521_key
HostKey $dir/ssh_host_ed25519_key
HostKey $dir/ssh_host_dsa_key
PidFile $dir/sshd.pid
UsePAM no
StrictModes no
AuthorizedKeysFile none
PasswordAuthentication yes
AllowUsers $user
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowTcpForwarding no
X11Forwarding no
LogLevel VERBOSE
# The C++ suites connect from several test processes at once: no
# connection dropped for waiting logins.
MaxStartups 100
# Every algorithm of the client's tables, also those OpenSSH no longer
# enables by default.
KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1
HostKeyAlgorithms +ssh-rsa,ssh-dss
Ciphers +aes128-cbc,aes192-cbc,aes256-cbc,3des-cbc
CONF
  "$sshd_bin" -f "$dir/sshd_config" -E "$dir/sshd.log"
  local i
  for i in $(seq 1 100); do
    if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1).close()" "$port" 2>/dev/null; then
      break
    fi
    if [ "$i" = 100 ]; then
      echo "sshd did not start; its log:" >&2
      cat "$dir/sshd.log" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
  start_tunnel "$user"
  cat >"$dir/env" <<ENV
export ZQ_TEST_SSHD_PORT=$port
export ZQ_TEST_SSHD_CONFIG=$dir/sshd_config
export ZQ_TEST_SSHD_DIR=$dir
export ZQ_TEST_SSHD_BIN=$sshd_bin
export ZQ_TEST_SSH_USER=$user
export ZQ_TEST_SSH_PASSWORD=$password
export ZQ_TEST_SSH_TUNNEL_PORT=$tunnel_port
export ZQ_TEST_SSH_KBD_PORT=$kbd_port
export ZQ_TEST_SSH_NOFORWARD_PORT=$noforward_port
export ZQ_TEST_SSH_REKEY_PORT=$rekey_port
export ZQ_TEST_SSH_CLIENT_KEYS=$dir/client
export ZQ_TEST_SSH_KEY_PASSPHRASE=$key_passphrase
ENV
  echo "sshd on 127.0.0.1:$port"
}

# The daemon of the database tunnel tests (see the file comment).
start_tunnel() {
  local user=$1 service
  read -r tunnel_port kbd_port noforward_port rekey_port <<<"$(free_port 4)"
  key_passphrase=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)
  # The test user reads its authorized keys through the run's folder.
  chmod 711 "$dir"
  mkdir -p "$dir/client" "$dir/users"
  chmod 755 "$dir/users"
  ssh-keygen -q -t rsa -b 3072 -N '' -C zq-rsa -f "$dir/client/id_rsa"
  ssh-keygen -q -t ecdsa -b 384 -N '' -C zq-ecdsa -f "$dir/client/id_ecdsa"
  ssh-keygen -q -t ed25519 -N '' -C zq-ed25519 -f "$dir/client/id_ed25519"
  ssh-keygen -q -t rsa -b 2048 -N "$key_passphrase" -f "$dir/client/id_rsa_pass"
  ssh-keygen -q -t ecdsa -b 256 -N "$key_passphrase" -f "$dir/client/id_ecdsa_pass"
  ssh-keygen -q -t ed25519 -N "$key_passphrase" -f "$dir/client/id_ed25519_pass"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client/id_refused"
  puttygen "$dir/client/id_rsa" -O private -o "$dir/client/id_rsa.ppk"
  printf '%s\n' "$key_passphrase" >"$dir/client/passphrase"
  puttygen "$dir/client/id_ed25519_pass" --old-passphrase "$dir/client/passphrase" \
    --new-passphrase "$dir/client/passphrase" -O private -o "$dir/client/id_ed25519_pass.ppk"
  rm -f "$dir/client/passphrase"
  cat "$dir/client/id_rsa.pub" "$dir/client/id_ecdsa.pub" "$dir/client/id_ed25519.pub" \
    "$dir/client/id_rsa_pass.pub" "$dir/client/id_ecdsa_pass.pub" "$dir/client/id_ed25519_pass.pub" \
    >"$dir/users/authorized_keys"
  chmod 644 "$dir/users/authorized_keys"

  # sshd names its PAM service after its program name: a link of our own
  # name gets a service that only checks the password (no session modules,
  # which need a real login environment).
  service=zq-sshd-$user
  ln -s "$sshd_bin" "$dir/$service"
  echo "$service" >"$dir/pam-service"
  cat >"/etc/pam.d/$service" <<PAM
auth     required pam_unix.so
account  required pam_unix.so
session  required pam_permit.so
password required pam_deny.so
PAM
  cat >"$dir/sshd_tunnel_config" <<CONF
Port $tunnel_port
Port $kbd_port
Port $noforward_port
Port $rekey_port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_rsa_key
HostKey $dir/ssh_host_ecdsa256_key
HostKey $dir/ssh_host_ecdsa384_key
HostKey $dir/ssh_host_ecdsa521_key
HostKey $dir/ssh_host_ed25519_key
PidFile $dir/sshd_tunnel.pid
UsePAM yes
StrictModes no
AuthorizedKeysFile $dir/users/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
AllowUsers $user
PermitRootLogin no
AllowTcpForwarding yes
X11Forwarding no
LogLevel VERBOSE
MaxStartups 100
Match LocalPort $kbd_port
  PasswordAuthentication no
  KbdInteractiveAuthentication yes
Match LocalPort $noforward_port
  AllowTcpForwarding no
Match LocalPort $rekey_port
  RekeyLimit 64K
CONF
  "$dir/$service" -f "$dir/sshd_tunnel_config" -E "$dir/sshd_tunnel.log"
  wait_for_port 127.0.0.1 "$tunnel_port" "$dir/sshd_tunnel.log"
}

stop() {
  [ -d "$dir" ] || return 0
  if [ -f "$dir/sshd.pid" ]; then
    local pid i
    pid=$(cat "$dir/sshd.pid")
    if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
      for i in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  if [ -f "$dir/sshd_tunnel.pid" ]; then
    stop_pid "$dir/sshd_tunnel.pid"
  fi
  if [ -f "$dir/pam-service" ]; then
    rm -f "/etc/pam.d/$(cat "$dir/pam-service")"
  fi
  if [ -f "$dir/os-user" ]; then
    userdel "$(cat "$dir/os-user")" 2>/dev/null || true
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
