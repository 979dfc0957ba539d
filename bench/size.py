#!/usr/bin/env python3
"""Size of the board's `ata` (stripped, static armhf, preset armhf-release) beside the previous
release's, and what each part of it costs, read from the link map the build writes.

    bench/size.py [BUILD_DIR]      (default: build/armhf-release)

The previous release's figure and the goal are the two lines of bench/size_previous.txt
(bytes, then what it is). Exit status 0 when the size is at most the goal, 1 when it is
larger, 2 when it cannot measure. Python 3 standard library and the cross binutils only.
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def parts(map_path):
    """Bytes of code and constant data per part: SQLite, the C library, libm, the C++ runtime,
    libgcc, the daemon's own code (and SQLite's objects by name)."""
    kept = re.compile(r"^ (\.(?:text|rodata|data|ARM\.ex\w*|eh_frame|gcc_except_table)\S*)"
                      r"(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+))?$")
    cont = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$")
    total, sqlite = {}, {}
    pending = None
    in_discard = False
    with open(map_path, encoding="utf-8", errors="replace") as fh:
        for line in fh:
            if line.startswith("Discarded input sections"):
                in_discard = True
            elif line.startswith("Memory Configuration") or line.startswith("Linker script"):
                in_discard = False
            if in_discard:
                continue
            m = kept.match(line.rstrip("\n"))
            if m:
                if m.group(2) is None:
                    pending = m.group(1)
                    continue
                size, obj = int(m.group(3), 16), m.group(4)
            elif pending:
                c = cont.match(line.rstrip("\n"))
                pending = None
                if not c:
                    continue
                size, obj = int(c.group(2), 16), c.group(3)
            else:
                continue
            if "libsqlite3" in obj:
                key = "SQLite"
                member = obj.rsplit("(", 1)[-1].rstrip(")")
                sqlite[member] = sqlite.get(member, 0) + size
            elif "libc.a" in obj:
                key = "C library"
            elif "libm.a" in obj or "libm-" in obj:
                key = "maths library (SQLite's functions)"
            elif "libstdc++" in obj or "libsupc++" in obj:
                key = "C++ runtime"
            elif "libgcc" in obj:
                key = "libgcc"
            elif "crt" in os.path.basename(obj):
                key = "start-up files"
            else:
                key = "the daemon's own code"
            total[key] = total.get(key, 0) + size
    return total, sqlite


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "armhf-release")
    exe = os.path.join(build, "ata")
    if not os.path.exists(exe):
        print(f"size: {exe} missing (cmake --preset armhf-release && cmake --build --preset "
              "armhf-release)", file=sys.stderr)
        return 2
    with open(os.path.join(HERE, "size_previous.txt"), encoding="utf-8") as fh:
        rows = [line.split(None, 1) for line in fh if line.strip()]
    (previous, what), (goal, goal_what) = [(int(r[0]), r[1].strip()) for r in rows[:2]]
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "ata")
        subprocess.run(["arm-linux-gnueabihf-strip", "-o", stripped, exe], check=True)
        size = os.path.getsize(stripped)
    print(f"stripped static armhf ata: {size:,} B")
    print(f"  beside {previous:,} B, {what}: {size / previous:.3f}x, {size - previous:+,} B")
    print(f"  beside {goal:,} B, {goal_what}: {size / goal:.3f}x, {size - goal:+,} B")
    map_path = os.path.join(build, "ata.map")
    if os.path.exists(map_path):
        total, sqlite = parts(map_path)
        print("what it holds (code and constant data, before stripping):")
        for key, b in sorted(total.items(), key=lambda kv: -kv[1]):
            print(f"  {key:40s} {b:>10,} B")
        top = sorted(sqlite.items(), key=lambda kv: -kv[1])[:8]
        print("  largest SQLite objects: " + ", ".join(f"{k} {v:,}" for k, v in top))
    return 0 if size <= goal else 1


if __name__ == "__main__":
    sys.exit(main())
