#!/usr/bin/env bash
# The README's block "A GSM call from ring to release, by hand" run as a reader pastes it right
# after the README's first command: from the top of the tree, with the demo's binaries in
# build/demo. Here the tree's top is a folder of the test's own whose build/demo is the build
# folder under test, and the block's root /tmp/r is a folder of the test's own too (other runs
# may use /tmp/r at the same time); every other line is run as written, in one shell.
#
#   readme_block.sh README.md BUILD_DIR
#
# Exit 0 when the block's last line shows the call as the README describes it, 1 otherwise.
set -u
readme=${1:?usage: readme_block.sh README.md BUILD_DIR}
build=${2:?usage: readme_block.sh README.md BUILD_DIR}
. "$(dirname "$0")/doc_block.sh"

block=$(doc_block "$readme" 'A GSM call from ring to release, by hand')
[ -n "$block" ] || { echo "FAIL: no hand-run block in $readme"; exit 1; }

work=$(mktemp -d /tmp/ata-readme-XXXXXX) || exit 1
mkdir -p "$work/build" && ln -s "$build" "$work/build/demo"
trap 'block_cleanup "$work"' EXIT

script=${block//\/tmp\/r/$work\/r}
run_block "$work" "$script"
fail=0
for want in 'RING' 'ata -> mg0 .*801' 'mg0 -> ata .*CONNECTED' 'ata -> modem +ATA$' 'ata -> modem +ATH$'; do
    grep -Eq -- "$want" "$work/out.txt" || { echo "FAIL: the call's transcript has no line matching '$want'"; fail=1; }
done
if grep -Eq 'command not found|atasim [a-z]+: |^ata: |^syscfg: ' "$work/err.txt"; then
    echo "FAIL: a line of the block failed (see its errors above)"
    fail=1
fi
[ "$fail" = 0 ] && echo "PASS the README's hand-run block"
exit "$fail"
