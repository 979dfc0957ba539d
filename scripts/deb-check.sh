#!/usr/bin/env bash
# The package check: runs lintian on the amd64 Debian packages (ata and ata-mg) and
# systemd-analyze on their units, then installs both into a fresh Debian 12 root made with
# debootstrap (a chroot), starts the daemon there through its init script on the simulated
# board, checks it (the line logs in, a second daemon is refused, one without a board waits for
# it, a start that fails says why),
# starts and stops atamg through its own, stops the daemon, purges the packages, checks that
# nothing of them is left.
# With --suite it then runs the test suite as a plain user in the same root: what scripts/setup.sh
# installs, the tree with its build/default copied in, and the README's test command
# (scripts/test.sh) as that user; with --suite-unit only the unit tests (ctest -LE "e2e|soak").
# The root goes at the end. A few minutes; the downloaded packages are kept in
# build/debootstrap-cache for the next run.
#
# Usage: scripts/deb-check.sh [--suite | --suite-unit] [PACKAGE.deb ...]
#        (default: builds build/deb/ata_*_amd64.deb and ata-mg_*_amd64.deb; the suite needs
#        build/default)
# Needs root (debootstrap, chroot, mounts): a user re-runs it through sudo when sudo is there.
# Exit 0 pass, or skip with the line "SKIP: reason" (what building the packages needs is
# missing, not root and no sudo, no debootstrap, no private mount namespace, or debootstrap
# cannot make the root); 1 fail.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
skip() { echo "SKIP: $*"; exit 0; }
fail() { echo "FAIL: $*" >&2; exit 1; }

suite=""
debs=()
for arg in "$@"; do
  case "$arg" in
    --suite) suite=whole ;;
    --suite-unit) suite=unit ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "deb-check.sh: unknown option $arg" >&2
        echo "usage: $0 [--suite | --suite-unit] [PACKAGE.deb ...]" >&2; exit 2 ;;
    *) debs+=("$arg") ;;
  esac
done
if [ ${#debs[@]} -eq 0 ]; then
  # What building the packages needs, before CPack or the configuration would fail on it.
  need=()
  for tool in dpkg-deb dpkg-shlibdeps file cmake ninja pkg-config; do
    command -v "$tool" >/dev/null 2>&1 || need+=("$tool")
  done
  for lib in libmosquitto libre librem alsa; do
    pkg-config --exists "$lib" 2>/dev/null || need+=("$lib (its -dev package)")
  done
  [ ${#need[@]} -eq 0 ] ||
    skip "building the packages needs ${need[*]}: scripts/setup.sh --deb installs them"
  # Built as the calling user, before any elevation, so that the tree stays theirs.
  (cd "$top" && cmake --preset deb >/dev/null && cmake --build --preset deb --target package >/dev/null)
  debs=("$(ls "$top"/build/deb/ata_*_amd64.deb | tail -n 1)" "$(ls "$top"/build/deb/ata-mg_*_amd64.deb | tail -n 1)")
fi
for i in "${!debs[@]}"; do
  [ -f "${debs[$i]}" ] || fail "no package ${debs[$i]}"
  debs[$i]=$(cd "$(dirname "${debs[$i]}")" && pwd)/$(basename "${debs[$i]}")
done
deb=${debs[0]}
[ -z "$suite" ] || [ -x "$top/build/default/ata" ] ||
  fail "the suite in the root needs the tree's build/default: run scripts/test.sh first"

if [ -z "${ATA_DEB_CHECK_NS:-}" ]; then
  # Debian's own checker first: it needs no privilege. Its pedantic tags count too.
  if command -v lintian >/dev/null 2>&1; then
    for d in "${debs[@]}"; do
      echo "lintian $(basename "$d") ..."
      lint=0
      out=$(lintian --pedantic --fail-on error,warning,pedantic "$d" 2>&1) || lint=$?
      printf '%s\n' "$out" | grep -v '^running with root privileges' || true
      [ "$lint" = 0 ] || fail "lintian reports errors, warnings or pedantic tags on $(basename "$d") (see above)"
    done
    echo "lintian: no error, no warning, no pedantic tag"
  else
    echo "lintian is not installed (scripts/setup.sh --deb installs it): the packages are not linted"
  fi
  # The units as systemd reads them, over the packages' files and this machine's targets: any
  # word from it (an unknown key, a missing program) is a fault.
  if command -v systemd-analyze >/dev/null 2>&1 && [ -d /usr/lib/systemd/system ]; then
    units=$(mktemp -d /tmp/ata-units-XXXXXX)
    for d in "${debs[@]}"; do dpkg-deb -x "$d" "$units"; done
    cp -n /usr/lib/systemd/system/*.target "$units/usr/lib/systemd/system/"
    # A template is read through an instance of it.
    for t in "$units"/usr/lib/systemd/system/*@.service; do
      [ -e "$t" ] && ln -s "$(basename "$t")" "${t%@.service}@check.service"
    done
    said=$(cd "$units" && systemd-analyze verify --man=no --root="$units" \
             $(cd "$units" && ls usr/lib/systemd/system/*.service | sed 's|^|/|') 2>&1) || said="$said (exit $?)"
    rm -rf "$units"
    [ -z "$said" ] || { printf '%s\n' "$said"; fail "systemd-analyze verify: the units above are not clean"; }
    echo "systemd-analyze verify: the units are clean"
  else
    echo "systemd-analyze is not installed (scripts/setup.sh --deb installs systemd): the units are not verified"
  fi
fi

again=("$0")
case "$suite" in
  whole) again+=(--suite) ;;
  unit) again+=(--suite-unit) ;;
esac
again+=("${debs[@]}")
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null 2>&1 ||
    skip "the package check needs root (debootstrap, chroot); run it as root or install sudo"
  echo "the package check needs root: running it through sudo"
  exec sudo -- "${again[@]}"
fi
command -v debootstrap >/dev/null 2>&1 ||
  skip "debootstrap is not installed (scripts/setup.sh --deb installs it)"

# Every mount below lives in a mount namespace of this script alone: whatever ends the script,
# nothing stays mounted on the host. Making it private needs the root file system to be a
# mount point, which a chroot or some containers do not give: probe exactly that first.
if [ -z "${ATA_DEB_CHECK_NS:-}" ]; then
  why=$(unshare --mount --propagation private true 2>&1) ||
    skip "cannot make a private mount namespace here (${why#unshare: }), so the root's mounts would reach the host"
  ATA_DEB_CHECK_NS=1 exec unshare --mount --propagation private -- "${again[@]}"
fi

# The host's Debian mirror, else the usual one.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 ~ /^http/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

cache="$top/build/debootstrap-cache"
mkdir -p "$cache"
root=$(mktemp -d /tmp/ata-deb-XXXXXX)
chmod 755 "$root"  # the root's / for its plain user too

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
if ! debootstrap --variant=minbase --include=libsqlite3-0,libmosquitto1,libmicrohttpd12,libjansson4,libre0,librem0,libasound2 --cache-dir="$cache" bookworm "$root" "$mirror" \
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
mg_deb=""
for d in "${debs[@]:1}"; do
  case "$(basename "$d")" in ata-mg_*) cp "$d" "$root/tmp/ata-mg.deb"; mg_deb=1 ;; esac
done
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }

in_root MG="$mg_deb" /bin/bash -s <<'EOF' ||
set -euo pipefail
step() { echo "-- $*"; }
fail() { echo "FAIL: $*"; exit 1; }

step "install"
dpkg -i /tmp/ata.deb
ata --version && syscfg --version && atasim --version && atadtmf --version && ataprobe --version
for f in /usr/lib/systemd/system/ata.service /usr/lib/systemd/system/ata@.service /etc/init.d/ata /etc/default/ata \
         /usr/share/man/man8/ata.8.gz /usr/share/man/man8/syscfg.8.gz /usr/share/man/man1/atasim.1.gz \
         /usr/share/man/man1/atadtmf.1.gz /usr/share/man/man8/ataprobe.8.gz /usr/share/doc/ata/copyright /usr/share/doc/ata/changelog.gz; do
  [ -e "$f" ] || fail "$f not installed"
done

ls /etc/rc[0-6S].d/ | grep -q 'ata$' || fail "the init script is not registered with update-rc.d"
if [ -n "$MG" ]; then
  dpkg -i /tmp/ata-mg.deb
  atamg --version
  for f in /usr/lib/systemd/system/atamg.service /usr/lib/systemd/system/ata.service.d/atamg.conf \
           /usr/lib/systemd/system/atamg@.service /usr/lib/systemd/system/ata@.service.d/atamg.conf \
           /etc/init.d/atamg /etc/default/atamg /usr/share/man/man8/atamg.8.gz \
           /usr/share/doc/ata-mg/copyright /usr/share/doc/ata-mg/changelog.gz; do
    [ -e "$f" ] || fail "$f not installed"
  done
  ls /etc/rc[0-6S].d/ | grep -q 'atamg$' || fail "atamg's init script is not registered with update-rc.d"
fi

step "a daemon without its board waits for it; a start that fails says why"
mkdir -p /tmp/nothing/etc
echo 'ATA_OPTS="--root /tmp/nothing"' >/etc/default/ata
/etc/init.d/ata start 2>/tmp/why || { cat /tmp/why; fail "the daemon without a board did not start to wait for it"; }
pid=$(cat /tmp/nothing/var/run/ata.pid)
sleep 2
kill -0 "$pid" 2>/dev/null || fail "the daemon without a board ended"
/etc/init.d/ata stop
echo 'ATA_OPTS="--root /tmp/no/such/root"' >/etc/default/ata
if /etc/init.d/ata start 2>/tmp/why; then fail "the daemon started on a missing root"; fi
cat /tmp/why
grep -q "exit status 1 (cannot start" /tmp/why && grep -q "^  ata: " /tmp/why ||
  fail "the daemon's own words are not shown"
if [ -x /etc/init.d/atafleet ]; then
  cp /etc/default/atafleet /tmp/atafleet.default
  echo 'ATAFLEET_OPTS="--root /tmp/no/such/root"' >/etc/default/atafleet
  if /etc/init.d/atafleet start 2>/tmp/why; then fail "atafleet started on a missing root"; fi
  cat /tmp/why
  grep -q "atafleet failed to start: exit status 1 (cannot start" /tmp/why ||
    fail "atafleet's init script does not say why it did not start"
  cp /tmp/atafleet.default /etc/default/atafleet
fi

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

if [ -n "$MG" ]; then
  step "atamg through its init script (a trunk on loopback, nothing sent)"
  mkdir -p /tmp/m/etc /tmp/m/tmp
  syscfg --root /tmp/m set TELPORT 1
  syscfg --root /tmp/m set SIP_REGISTER 0
  syscfg --root /tmp/m set SIP_SERVER 127.0.0.1:5098
  syscfg --root /tmp/m set SIP_PORT 5097
  echo 'ATAMG_OPTS="--root /tmp/no/such/root"' >/etc/default/atamg
  if /etc/init.d/atamg start 2>/tmp/why; then fail "atamg started on a missing root"; fi
  cat /tmp/why
  grep -q "atamg failed to start: exit status 1 (cannot start" /tmp/why && grep -q "^  atamg: " /tmp/why ||
    fail "atamg's init script does not say why it did not start"
  echo 'ATAMG_OPTS="--root /tmp/m --log stderr"' >/etc/default/atamg
  /etc/init.d/atamg start
  /etc/init.d/atamg status
  [ -S /tmp/m/tmp/.ippui_cli0 ] || fail "atamg does not serve line 0's link"
  /etc/init.d/atamg stop
  if /etc/init.d/atamg status; then fail "atamg still runs after stop"; fi
fi

step "purge"
[ -z "$MG" ] || dpkg --purge ata-mg
dpkg --purge ata
for f in /usr/bin/atamg /etc/init.d/atamg /etc/default/atamg /usr/lib/systemd/system/atamg.service \
         /usr/lib/systemd/system/ata.service.d /usr/lib/systemd/system/atamg@.service \
         /usr/lib/systemd/system/ata@.service.d /usr/share/man/man8/atamg.8.gz /usr/share/doc/ata-mg \
         /usr/share/lintian/overrides/ata-mg /var/run/atamg.pid /etc/rc[0-6S].d/[SK][0-9][0-9]atamg; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f left behind"
done
for f in /usr/bin/ata /usr/bin/syscfg /usr/bin/atasim /usr/bin/atadtmf /usr/bin/ataprobe /etc/init.d/ata /etc/default/ata \
         /usr/lib/systemd/system/ata.service /usr/lib/systemd/system/ata@.service /usr/share/man/man8/ata.8.gz /usr/share/ata /usr/share/doc/ata \
         /etc/rc[0-6S].d/[SK][0-9][0-9]ata; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f left behind"
done
if dpkg-query -W -f='${Status}' ata 2>/dev/null | grep -q installed; then fail "still installed"; fi
echo "package installed, started, checked, stopped and purged"
EOF
  fail "the check inside the Debian 12 root failed (see above)"
names=$(for d in "${debs[@]}"; do basename "$d"; done | paste -sd ' ')
echo "PASS: package check ($names) in $((SECONDS - t0)) s"
[ -n "$suite" ] || exit 0

# The suite as a plain user in the same root: what setup.sh installs, the tree at its own path
# (the build refers to it), owned by that user.
what="scripts/test.sh"
[ "$suite" = whole ] || what="the unit tests"
echo "-- the suite as a plain user in the root (scripts/setup.sh, then $what)"
t1=$SECONDS
mkdir -p "$root$top/build"
tar -C "$top" --exclude=./build --exclude=./.git -cf - . | tar -C "$root$top" -xf -
cp -a "$top/build/default" "$root$top/build/"
rm -rf "$root$top/build/default/Testing"
# What test.sh asks setup.sh for, installed as root here: the plain user cannot.
in_root "$top/scripts/setup.sh" --fleet --sip >"$root/tmp/setup.log" 2>&1 || { tail -n 20 "$root/tmp/setup.log"; fail "setup.sh in the root"; }
in_root useradd --create-home --shell /bin/bash tester
in_root chown -R tester: "$top"
run_as_tester() {
  in_root setpriv --reuid=tester --regid=tester --init-groups \
    /usr/bin/env -i HOME=/home/tester USER=tester PATH=/usr/bin:/bin LC_ALL=C "$@"
}
status=0
if [ "$suite" = unit ]; then
  run_as_tester /bin/bash -c "cd '$top' && cmake --preset default >/dev/null &&
    { ctest --preset default -LE 'e2e|soak'; status=\$?; python3 scripts/test_skips.py build/default; exit \$status; }" ||
    status=$?
else
  run_as_tester "$top/scripts/test.sh" || status=$?
fi
echo "the suite as a plain user in the root: exit $status in $((SECONDS - t1)) s"
[ "$status" = 0 ] || fail "the suite failed as a plain user (see above)"
echo "PASS: the suite as a plain user in the root"
