#!/usr/bin/env python3
"""Prints the tests of the last ctest run that did not run, each with the reason it gave.

    scripts/test_skips.py BUILD_DIR

Reads BUILD_DIR/Testing/Temporary/LastTest.log. A skipped test's reason is the "SKIP: ..."
line of a script, or the message of a GoogleTest skip. Prints nothing when every test ran.
"""

import re
import sys


def blocks(log):
    """(name, output, result lines) of every test in the log."""
    name, out, rest, where = None, [], [], None
    for line in log.splitlines():
        m = re.match(r"^\d+/\d+ Test: (.+)$", line)
        if m:
            if name is not None:
                yield name, out, rest
            name, out, rest, where = m.group(1), [], [], None
            continue
        if line == "Output:":
            where = "head"
        elif where == "head" and line.startswith("-----"):
            where = "out"
        elif where == "out" and line == "<end of output>":
            where = "rest"
        elif where == "out":
            out.append(line)
        elif where == "rest":
            rest.append(line)
    if name is not None:
        yield name, out, rest


def reason(out):
    for line in out:
        if line.startswith("SKIP:"):
            return line[5:].strip()
    for i, line in enumerate(out):
        if re.search(r":\d+: Skipped$", line):
            text = []
            for more in out[i + 1:]:
                if more.startswith("[  SKIPPED ]"):
                    break
                text.append(more.strip())
            return " ".join(t for t in text if t) or "skipped without a reason"
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    try:
        with open(f"{sys.argv[1]}/Testing/Temporary/LastTest.log", errors="replace") as f:
            log = f.read()
    except OSError as e:
        print(f"test_skips: {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    skipped = []
    for name, out, rest in blocks(log):
        # A script skips with exit 77 after its "SKIP:" line; GoogleTest's skip is found by
        # the skip expression that gtest_discover_tests sets (a whole-binary run has none).
        if any(l.startswith("SKIP:") for l in out) or any("Skip regular expression" in r for r in rest):
            skipped.append((name, reason(out) or "skipped without a reason"))
    if not skipped:
        return 0
    print(f"{len(skipped)} test{'' if len(skipped) == 1 else 's'} skipped, each with its reason:")
    width = min(max(len(n) for n, _ in skipped), 60)
    for name, why in sorted(skipped):
        print(f"  {name:{width}}  {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
