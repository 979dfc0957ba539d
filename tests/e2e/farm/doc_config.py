#!/usr/bin/env python3
"""docs/farm.md holds the farm's kamailio.cfg as tested: its block after the line
"<!-- kamailio.cfg -->", indented by four, must equal the file line for line.

    doc_config.py DOC CONFIG       exit 0 equal, 1 not (the first difference shown)
"""
import sys


def block(doc):
    lines = open(doc).read().split("\n")
    try:
        i = lines.index("<!-- kamailio.cfg -->")
    except ValueError:
        sys.exit(f"{doc}: no line <!-- kamailio.cfg -->")
    out = []
    for line in lines[i + 1:]:
        if line.startswith("    ") or line == "":
            out.append(line[4:])
        else:
            break
    while out and out[0] == "":
        out.pop(0)
    while out and out[-1] == "":
        out.pop()
    return out


def main():
    doc, cfg = sys.argv[1], sys.argv[2]
    want = open(cfg).read().rstrip("\n").split("\n")
    got = block(doc)
    for n, (a, b) in enumerate(zip(want, got), 1):
        if a != b:
            print(f"{doc}: line {n} of the configuration differs from {cfg}:\n  doc:  {b!r}\n  file: {a!r}")
            return 1
    if len(want) != len(got):
        print(f"{doc}: the configuration has {len(got)} lines, {cfg} {len(want)}")
        return 1
    print(f"{doc} shows {cfg} as it stands ({len(want)} lines)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
