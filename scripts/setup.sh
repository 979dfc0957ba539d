#!/usr/bin/env bash
# Installs what building and testing ata needs on Debian 12, only what is missing.
# Usage: scripts/setup.sh [--armhf] [--fuzz] [--bench] [--deb] [--fleet] [--sip]
# Installing needs root: as root it installs directly; as a user it uses sudo for apt-get and
# dpkg only (and says so); without sudo it names the missing packages, shows the commands to
# run as root and stops. Nothing missing: it needs no privilege at all.
set -euo pipefail

want=(build-essential cmake ninja-build pkg-config libsqlite3-dev sqlite3 googletest libgtest-dev
      libgmock-dev python3 iproute2 procps)
armhf=0
for arg in "$@"; do
  case "$arg" in
    --armhf) armhf=1 ;;
    --fuzz) want+=(clang libclang-rt-14-dev) ;;  # libFuzzer is only a recommendation of clang
    --bench) want+=(libbenchmark-dev libspandsp-dev espeak-ng sox strace) ;;  # speech for the talk-off set; strace counts the daemon's system calls
    --deb) want+=(dpkg-dev file debootstrap lintian) ;;  # for CPack: dpkg-shlibdeps, file; the check
    --fleet) want+=(libmosquitto-dev mosquitto mosquitto-clients prometheus) ;;  # atafleet; its broker tests; promtool
    --sip) want+=(libre-dev librem-dev libasound2-dev libssl-dev sip-tester baresip-core) ;;  # atamg (SIP, the sound card) and its real peers
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--armhf] [--fuzz] [--bench] [--deb] [--fleet] [--sip]" >&2; exit 2 ;;
  esac
done

# Installing needs root: run directly as root, through sudo as a user (said once); without
# sudo nothing is installed, and the whole of what to run as root is shown instead.
if [ "$(id -u)" = 0 ]; then
  how=root
elif command -v sudo >/dev/null 2>&1; then
  how=sudo
else
  how=none
fi
as_root() {
  case "$how" in
    root) "$@" ;;
    sudo)
      [ -n "${said_sudo:-}" ] || echo "setup: this needs root: using sudo"
      said_sudo=1
      sudo -- "$@" ;;
  esac
}

add_armhf=0
if [ "$armhf" = 1 ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || add_armhf=1
  want+=(crossbuild-essential-armhf qemu-user libsqlite3-dev:armhf libgtest-dev:armhf libgmock-dev:armhf)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

install=(apt-get install -y -q --no-install-recommends "${missing[@]}")
if [ "$how" = none ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: installing them needs root, and sudo is not installed; as root, run:" >&2
  [ "$add_armhf" = 0 ] || echo "  dpkg --add-architecture armhf" >&2
  echo "  apt-get update -q && ${install[*]}" >&2
  exit 1
fi
if [ "$add_armhf" = 1 ]; then
  echo "setup: adding the armhf architecture to dpkg"
  as_root dpkg --add-architecture armhf
fi
echo "setup: installing ${missing[*]}"
as_root apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive "${install[@]}"
