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

# The indented lines of the first code block after the line that introduces it.
block=$(awk '/A GSM call from ring to release, by hand/ { seen = 1; next }
             seen && /^    / { inside = 1; print substr($0, 5); next }
             inside { exit }' "$readme")
[ -n "$block" ] || { echo "FAIL: no hand-run block in $readme"; exit 1; }

work=$(mktemp -d /tmp/ata-readme-XXXXXX) || exit 1
mkdir -p "$work/build" && ln -s "$build" "$work/build/demo"
cleanup() {
    # Whatever the block left running (a step that failed before its last line) goes too.
    [ -n "${shell_pid:-}" ] && kill -TERM -- "-$shell_pid" 2>/dev/null
    sleep 0.5
    [ -n "${shell_pid:-}" ] && kill -KILL -- "-$shell_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

script=${block//\/tmp\/r/$work\/r}
printf '%s\n' "$script" > "$work/block.sh"
# In a process group of its own, so that the cleanup reaches everything it started.
(cd "$work" && exec setsid bash "$work/block.sh" >"$work/out.txt" 2>"$work/err.txt") &
shell_pid=$!
wait "$shell_pid"
shell_pid=""

echo "--- the block's output"
cat "$work/out.txt"
echo "--- its errors"
cat "$work/err.txt"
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
