#!/usr/bin/env bash
# The demo: builds ata, atasim and syscfg if needed, then plays scenarios/calls/demo.scn: the
# daemon runs on a simulated board under a temporary root, a GSM call is forwarded to a VoIP
# number and a VoIP call is placed on GSM. Prints the transcript, writes it with a sequence
# diagram (Mermaid and SVG) to build/demo/out, and stops by itself (about a minute).
# Usage: scripts/demo.sh [--no-setup]
# Run it as a user or as root. Missing Debian packages are installed first (as a user through
# sudo; see scripts/setup.sh; --no-setup skips that); the build and the demo run as the caller.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/demo"
out="$build/out"
setup=1
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--no-setup]" >&2; exit 2 ;;
  esac
done

# Everything the demo needs, its SIP call included, in one go: one stop for root at most.
if [ "$setup" = 1 ]; then
  "$top/scripts/setup.sh" --sip
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DATA_TESTS=OFF >/dev/null
fi
# syscfg too: the README's hand-run block uses all three from build/demo.
echo "building ata, atasim and syscfg in $build ..."
cmake --build "$build" --target ata atasim syscfg >/dev/null

mkdir -p "$out"
echo "playing $top/scenarios/calls/demo.scn (about a minute) ..."
# Each step is shown as it is met, with its time; the verdict comes once, at the end.
set +e
"$build/atasim" run "$top/scenarios/calls/demo.scn" --ata "$build/ata" \
  --transcript "$out/transcript.txt" --diagram "$out/calls.mmd" --svg "$out/calls.svg" \
  2>&1 | tee "$out/run.txt" | awk '/^(PASS|FAIL) / { verdict = 1 } !verdict { print; fflush() }'
status=${PIPESTATUS[0]}
set -e
echo
echo "the calls, as they crossed the interfaces:"

# The transcript without the daemon's log lines and the periodic polls, which it also holds.
grep -v -E ' ata -> log | pin bank | key detection [02] |\(echo\)|  (OK|AT\+CSQ|AT\+CREG\?|\+CSQ: .*|\+CREG: .*)$' \
  "$out/transcript.txt" || true
echo
grep -E '^(PASS|FAIL)' -A8 "$out/run.txt" || true
echo
echo "transcript:        $out/transcript.txt (daemon log lines included)"
echo "sequence diagram:  $out/calls.mmd (Mermaid) and $out/calls.svg"
echo "the programs:      $build (the README's hand-run block puts them on the PATH)"

# A real SIP call: atamg with SIPp from Debian as the phone and the simulated module carrying
# the voice; bench/mg_bench.py plays it and shows what it measured.
echo
echo "a real SIP call: ata + atamg + the simulated module, SIPp from Debian as the phone ..."
cmake -S "$top" -B "$build" >/dev/null
if cmake --build "$build" --target atamg >/dev/null 2>&1 && command -v sipp >/dev/null; then
  python3 "$top/bench/mg_bench.py" --build "$build" --calls 1 --minutes 0.25 --parts latency,voice || true
else
  echo "skipped: atamg needs libre-dev, librem-dev, libasound2-dev and libssl-dev, the phone sip-tester (scripts/setup.sh --sip)"
fi
exit "$status"
