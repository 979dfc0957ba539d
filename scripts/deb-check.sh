#!/usr/bin/env bash
# The package check: installs the amd64 Debian package into a fresh Debian 12 root made with
# debootstrap (a chroot), starts the daemon there through its init script on the simulated
# board, checks it (the line logs in, a second daemon is refused), stops it, purges the package,
# checks that nothing of it is left, and removes the root. A few minutes at most; the downloaded
# packages are kept in build/debootstrap-cache for the next run.
#
# Usage: scripts/deb-check.sh [PACKAGE.deb]   (default: builds build/deb/ata_*_amd64.deb)
# Needs root (debootstrap, chroot, mounts): a user re-runs it through sudo when sudo is there.
# Exit 0 pass, or skip with the line "SKIP: reason" (not root and no sudo, no debootstrap, or
# debootstrap cannot make the root); 1 fail.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
skip() { echo "SKIP: $*"; exit 0; }
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=${1:-}
if [ -z "$deb" ]; then
  # Built as the calling user, before any elevation, so that the tree stays theirs.
  (cd "$top" && cmake --preset deb >/dev/null && cmake --build --preset deb --target package >/dev/null)
  deb=$(ls "$top"/build/deb/ata_*_amd64.deb | tail -n 1)
fi
[ -f "$deb" ] || fail "no package $deb"
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null 2>&1 ||
    skip "the package check needs root (debootstrap, chroot); run it as root or install sudo"
  echo "the package check needs root: running it through sudo"
  exec sudo -- "$0" "$deb"
fi
command -v debootstrap >/dev/null 2>&1 ||
  skip "debootstrap is not installed (scripts/setup.sh --deb installs it)"

# Every mount below lives in a mount namespace of this script alone: whatever ends the script,
# nothing stays mounted on the host.
if [ -z "${ATA_DEB_CHECK_NS:-}" ]; then
  ATA_DEB_CHECK_NS=1 exec unshare --mount --propagation private -- "$0" "$deb"
fi

# The host's Debian mirror, else the usual one.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 ~ /^http/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

cache="$top/build/debootstrap-cache"
mkdir -p "$cache"
root=$(mktemp -d /tmp/ata-deb-XXXXXX)

cleanup() {
  local p
  # Programs started inside the root are this script's: end them by their pids.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for m in dev/ptmx dev/pts proc; do umount -l "$root/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

echo "making a Debian 12 root in $root from $mirror ..."
t0=$SECONDS
if ! debootstrap --variant=minbase --include=libsqlite3-0,libmosquitto1 --cache-dir="$cache" bookworm "$root" "$mirror" \
     >"$cache/debootstrap.log" 2>&1; then
  tail -n 5 "$cache/debootstrap.log"
  skip "debootstrap cannot make a Debian 12 root here (see $cache/debootstrap.log)"
fi
echo "root made in $((SECONDS - t0)) s"

mount -t proc proc "$root/proc"
# A pty of its own for the simulated GSM module: a private devpts instance and its ptmx.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
if [ ! -L "$root/dev/ptmx" ]; then
  [ -e "$root/dev/ptmx" ] || touch "$root/dev/ptmx"
  mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
fi
cp "$deb" "$root/tmp/ata.deb"

chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C /bin/bash -s <<'EOF' ||
set -euo pipefail
step() { echo "-- $*"; }
fail() { echo "FAIL: $*"; exit 1; }

step "install"
dpkg -i /tmp/ata.deb
ata --version && syscfg --version && atasim --version
for f in /usr/lib/systemd/system/ata.service /etc/init.d/ata /etc/default/ata \
         /usr/share/man/man8/ata.8 /usr/share/man/man8/syscfg.8 /usr/share/man/man1/atasim.1; do
  [ -e "$f" ] || fail "$f not installed"
done

step "start on the simulated board through the init script"
mkdir -p /tmp/r
atasim --root /tmp/r --lines 1 --quiet &
sim=$!
atasim wait --root /tmp/r
syscfg --root /tmp/r set TELPORT 1
echo 'ATA_OPTS="--root /tmp/r"' >/etc/default/ata
/etc/init.d/ata start
/etc/init.d/ata status

step "check"
atasim wait --root /tmp/r mg0 hu
atasim ctl --root /tmp/r mg 0 SVRD >/dev/null
atasim wait --root /tmp/r setting STATUS_LINE0 LOGIN
if ata --root /tmp/r 2>/tmp/second; then fail "a second daemon started on the same root"; fi
grep -q "holds the lock file /tmp/r/var/run/ata.pid" /tmp/second || fail "second start: $(cat /tmp/second)"

step "stop"
/etc/init.d/ata stop
if /etc/init.d/ata status; then fail "still running after stop"; fi
kill "$sim"
wait "$sim" || true

step "purge"
dpkg --purge ata
for f in /usr/bin/ata /usr/bin/syscfg /usr/bin/atasim /etc/init.d/ata /etc/default/ata \
         /usr/lib/systemd/system/ata.service /usr/share/man/man8/ata.8 /usr/share/ata; do
  [ ! -e "$f" ] || fail "$f left behind"
done
if dpkg-query -W -f='${Status}' ata 2>/dev/null | grep -q installed; then fail "still installed"; fi
echo "package installed, started, checked, stopped and purged"
EOF
  fail "the check inside the Debian 12 root failed (see above)"
echo "PASS: package check ($(basename "$deb")) in $((SECONDS - t0)) s"
