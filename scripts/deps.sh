#!/usr/bin/env bash
# Installs with apt-get only the packages that are missing; silent when all are there.
# `deps.sh fuzz` adds the clang toolchain that only `make fuzz` needs;
# `deps.sh bench` the peer servers that only `make bench` runs.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libsqlite3-dev libldap-dev libcrypt-dev python3 tzdata tmux clang-format sharutils
      dnsmasq-base python3-aiosmtpd swaks postfix bind9-dnsutils netbase iproute2 util-linux strace
      curl fetchmail macutils)
[ "${1:-}" = fuzz ] && pkgs+=(clang-14 libclang-rt-14-dev)
[ "${1:-}" = bench ] && pkgs+=(dovecot-pop3d)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# postfix only supplies smtp-sink and smtp-source to the network tests: nothing
# is configured and no mail system is started.
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The benchmark starts its own Dovecot on loopback with a private
# configuration; the packaged service stays stopped.
if [ "${1:-}" = bench ]; then
  $SUDO systemctl disable --now dovecot 2>/dev/null || $SUDO service dovecot stop 2>/dev/null || true
fi
