#!/usr/bin/env bash
# Installs what building and testing ata needs on Debian 12, only what is missing.
# Usage: scripts/setup.sh [--armhf] [--fuzz] [--bench] [--deb] [--fleet] [--sip]
# Installing needs root: as root it installs directly; as a user it uses sudo for apt-get and
# dpkg only (and says so); without sudo it names the missing packages, shows the commands to
# run as root and stops. Nothing missing: it needs no privilege at all.
set -euo pipefail

want=(build-essential cmake ninja-build pkg-config libsqlite3-dev sqlite3 googletest libgtest-dev
      libgmock-dev python3 iproute2 procps)
# atafleet (MQTT, /metrics, JSON); its broker tests; promtool; openssl for the broker's TLS test.
fleet=(libmosquitto-dev libmicrohttpd-dev libjansson-dev mosquitto mosquitto-clients prometheus openssl)
# atamg (SIP, the sound card) and its real peers; the farm's proxy.
sip=(libre-dev librem-dev libasound2-dev libssl-dev sip-tester baresip-core kamailio)
armhf=0
for arg in "$@"; do
  case "$arg" in
    --armhf) armhf=1 ;;
    --fuzz) want+=(clang libclang-rt-14-dev) ;;  # libFuzzer is only a recommendation of clang
    --bench) want+=(libbenchmark-dev libspandsp-dev espeak-ng sox strace) ;;  # speech for the talk-off set; strace counts the daemon's system calls
    --deb) want+=(dpkg-dev file debootstrap lintian systemd libmosquitto-dev libmicrohttpd-dev libjansson-dev libre-dev librem-dev libasound2-dev libssl-dev) ;;  # for CPack: dpkg-shlibdeps, file; the check (systemd-analyze); what the packages' programs link
    --fleet) want+=("${fleet[@]}") ;;
    --sip) want+=("${sip[@]}") ;;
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

is_missing() { ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${want[@]}"; do
  is_missing "$p" && missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# Without a way to root, the one stop names what the README's two commands (scripts/demo.sh,
# scripts/test.sh: the base, --fleet and --sip) will need as well, so that one visit to root
# is enough.
if [ "$how" = none ]; then
  for p in "${fleet[@]}" "${sip[@]}"; do
    is_missing "$p" && [[ " ${missing[*]} " != *" $p "* ]] && missing+=("$p")
  done
fi

install=(apt-get install -y -q --no-install-recommends "${missing[@]}")
if [ "$how" = none ]; then
  echo "setup: missing Debian packages (with those scripts/demo.sh and scripts/test.sh need): ${missing[*]}" >&2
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
