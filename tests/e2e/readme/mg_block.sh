#!/usr/bin/env bash
# docs/mg.md's block "The same on the simulated board" run as a reader pastes it, with the
# build under test on the PATH: the block's root /tmp/gw and its two SIP ports become the
# test's own (other runs may use them at the same time); every other line is run as written,
# in one shell.
#
#   mg_block.sh docs/mg.md BUILD_DIR
#
# Exit 0 when the probe named the module's ports and the gateway came up, 1 otherwise; 77 when
# atamg is not built.
set -u
doc=${1:?usage: mg_block.sh docs/mg.md BUILD_DIR}
build=${2:?usage: mg_block.sh docs/mg.md BUILD_DIR}
build=$(cd "$build" && pwd)
. "$(dirname "$0")/doc_block.sh"
[ -x "$build/atamg" ] || { echo "SKIP: atamg is not built (scripts/setup.sh --sip)"; exit 77; }

block=$(doc_block "$doc" '^### The same on the simulated board')
[ -n "$block" ] || { echo "FAIL: no block \"The same on the simulated board\" in $doc"; exit 1; }

work=$(mktemp -d /tmp/ata-mgdoc-XXXXXX) || exit 1
trap 'block_cleanup "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
script=${block//\/tmp\/gw/$work\/gw}
script=${script//127.0.0.1:5070/127.0.0.1:$(free_port)}
script=${script//SIP_PORT 5071/SIP_PORT $(free_port)}
PATH="$build:$PATH" run_block "$work" "$script"
fail=0
for want in '/dev/ttyS0: AT port of module 1' 'voice port: /dev/ttyUSB4' 'set GSM_VOICE_PORT /dev/ttyUSB4'; do
    grep -Fq -- "$want" "$work/out.txt" || { echo "FAIL: the probe's report has no line with '$want'"; fail=1; }
done
if grep -Eq 'command not found|atasim [a-z]+: |^ata: |^atamg: |^syscfg: |^ataprobe: |not seen within' "$work/err.txt"; then
    echo "FAIL: a line of the block failed (see its errors above)"
    fail=1
fi
# The daemon may start before atamg serves its DSP nodes: it waits for them, and the block's
# wait for the line's login (above: "not seen within") shows that it found them.
[ "$fail" = 0 ] && echo "PASS docs/mg.md's block on the simulated board"
exit "$fail"
