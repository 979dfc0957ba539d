#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite (unit and end-to-end) with ctest.
# Usage: scripts/test.sh [PRESET]   (default preset: "default"; "asan" for the sanitizers)
# Run it as a user or as root. Missing Debian packages are installed first (as a user through
# sudo; see scripts/setup.sh); the build and the tests run as the caller. Tests that need root
# or a kernel feature (the group test's network namespaces) skip with the reason otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
preset="${1:-default}"
scripts/setup.sh --sip
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
