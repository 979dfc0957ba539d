#!/usr/bin/env bash
# Installs what building and testing ata needs on Debian 12, only what is missing.
# Usage: scripts/setup.sh [--armhf] [--fuzz] [--bench] [--deb] [--fleet]
# Installing needs root: as root it installs directly; as a user it uses sudo for apt-get and
# dpkg only (and says so); without sudo it names the missing packages and stops. Nothing
# missing: it needs no privilege at all.
set -euo pipefail

want=(build-essential cmake ninja-build pkg-config libsqlite3-dev sqlite3 googletest libgtest-dev
      libgmock-dev python3 iproute2 procps)
armhf=0
for arg in "$@"; do
  case "$arg" in
    --armhf) armhf=1 ;;
    --fuzz) want+=(clang libclang-rt-14-dev) ;;  # libFuzzer is only a recommendation of clang
    --bench) want+=(libbenchmark-dev libspandsp-dev espeak-ng sox strace) ;;  # speech for the talk-off set; strace counts the daemon's system calls
    --deb) want+=(dpkg-dev debootstrap) ;;        # package dependencies; the package check
    --fleet) want+=(libmosquitto-dev mosquitto mosquitto-clients prometheus) ;;  # atafleet; its broker tests; promtool
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--armhf] [--fuzz] [--bench] [--deb] [--fleet]" >&2; exit 2 ;;
  esac
done

as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    [ -n "${said_sudo:-}" ] || echo "setup: this needs root: using sudo"
    said_sudo=1
    sudo -- "$@"
  else
    echo "setup: this needs root, and sudo is not installed: run scripts/setup.sh as root" >&2
    echo "setup: (it would run: $*)" >&2
    exit 1
  fi
}

if [ "$armhf" = 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "setup: adding the armhf architecture to dpkg"
    as_root dpkg --add-architecture armhf
    as_root apt-get update -q
  fi
  want+=(crossbuild-essential-armhf qemu-user libsqlite3-dev:armhf libgtest-dev:armhf libgmock-dev:armhf)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
as_root apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
