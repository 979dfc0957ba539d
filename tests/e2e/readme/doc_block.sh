# Sourced by the tests that run a document's code block as a reader pastes it.

# The indented lines of the first code block after the first line of file $1 that matches the
# regular expression $2.
doc_block() {
    awk -v heading="$2" '$0 ~ heading { seen = 1; next }
                         seen && /^    / { inside = 1; print substr($0, 5); next }
                         inside { exit }' "$1"
}

# Runs the text $2 in one shell from folder $1, in a process group of its own so that
# block_cleanup reaches whatever it started; then shows what it printed ($1/out.txt) and its
# errors ($1/err.txt).
run_block() {
    printf '%s\n' "$2" > "$1/block.sh"
    (cd "$1" && exec setsid bash "$1/block.sh" >"$1/out.txt" 2>"$1/err.txt") &
    block_pid=$!
    wait "$block_pid"
    block_pid=""
    echo "--- the block's output"
    cat "$1/out.txt"
    echo "--- its errors"
    cat "$1/err.txt"
}

# Ends whatever the block left running (a step that failed before its last line) and removes
# folder $1.
block_cleanup() {
    [ -n "${block_pid:-}" ] && kill -TERM -- "-$block_pid" 2>/dev/null
    sleep 0.5
    [ -n "${block_pid:-}" ] && kill -KILL -- "-$block_pid" 2>/dev/null
    rm -rf "$1"
}
