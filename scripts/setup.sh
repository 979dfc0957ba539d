#!/usr/bin/env bash
# Installs what building and testing ata needs on Debian 12, only what is missing.
# Usage: scripts/setup.sh [--armhf] [--fuzz] [--bench]   (run as root or with sudo)
set -euo pipefail

want=(build-essential cmake ninja-build pkg-config libsqlite3-dev sqlite3 googletest libgtest-dev
      libgmock-dev python3 iproute2 procps)
armhf=0
for arg in "$@"; do
  case "$arg" in
    --armhf) armhf=1 ;;
    --fuzz) want+=(clang libclang-rt-14-dev) ;;  # libFuzzer is only a recommendation of clang
    --bench) want+=(libbenchmark-dev libspandsp-dev espeak-ng sox) ;;  # speech for the talk-off set
    *) echo "usage: $0 [--armhf] [--fuzz] [--bench]" >&2; exit 2 ;;
  esac
done
if [ "$armhf" = 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
  want+=(crossbuild-essential-armhf qemu-user libsqlite3-dev:armhf libgtest-dev:armhf libgmock-dev:armhf)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
echo "installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
