#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite (unit and end-to-end) with ctest.
# Usage: scripts/test.sh [PRESET]   (default preset: "default"; "asan" for the sanitizers)
# Run it as a user or as root. Missing Debian packages are installed first (as a user through
# sudo; see scripts/setup.sh); the build and the tests run as the caller. Tests that need root
# or a kernel feature (network namespaces) skip; the reasons are listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
preset="${1:-default}"
scripts/setup.sh --fleet --sip  # the fleet bridge, atamg and their peers too
build=$(cmake --preset "$preset" | sed -n 's/^-- Build files have been written to: //p')
cmake --build --preset "$preset"

# The suite mostly waits on the daemon's timers, many tests at a time; the longest go first.
tests=$(ctest --preset "$preset" -N | sed -n 's/^Total Tests: //p')
echo "test.sh: $tests tests; the end-to-end ones play calls in real time, the longest first"
soak=$(ctest --preset "$preset" -N -L soak | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$soak" ]; then
  minutes=$(ctest --preset "$preset" -N -V -L soak | sed -n 's/.*--minutes"\{0,1\} "\{0,1\}\([0-9.]*\).*/\1/p' | head -n 1)
  echo "test.sh: $soak plays mixed calls against the daemon for ${minutes:-a few} minutes among them"
fi

status=0
ctest --preset "$preset" || status=$?
python3 scripts/test_skips.py "$build" || true
exit "$status"
