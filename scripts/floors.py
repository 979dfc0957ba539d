#!/usr/bin/env python3
"""Checks the floors of src/: a unit includes only units of its own folder, of a folder before
its own on the same floor, or of lower floors; no two folders include each other, and the
includes between units make no circle. Prints every offending include and exits 1 if there is one.

Usage: scripts/floors.py [SRC_DIR]   (default: the src/ next to this script)
"""
import os
import re
import sys

# The floors from the ground up, each a list of its folders in their order: a folder may include
# folders of lower floors and those before it on its own floor, never one after it, so no two
# folders include each other.
FLOOR_ORDER = [
    ["util", "platform"],
    ["core"],
    ["events", "device", "media", "dialplan", "gsm", "group", "link"],
    ["channel"],
    # The one settings table of every program (src/settings), then the daemon's composition
    # root and the programs of their own beside it: each stands on the lower floors only as an
    # outside program of the board would, and no other folder includes it.
    ["settings", "app", "fleet", "mg", "probe"],
]
FLOORS = {f: n for n, folders in enumerate(FLOOR_ORDER, 1) for f in folders}
RANK = {f: r for r, f in enumerate(f for folders in FLOOR_ORDER for f in folders)}
# Folders that a program may not include although they are lower (the daemon's own line and
# its composition root), and the folders no other folder may include.
PROGRAM_BARS = {"fleet": {"app", "channel"}, "mg": {"app", "channel"}, "probe": {"app", "channel"}}
PROGRAMS = {"fleet", "mg", "probe"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def units(src):
    """Maps 'folder/name' to the set of 'folder/name' units its .hpp and .cpp include."""
    graph = {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for f in sorted(os.listdir(path)):
            stem, ext = os.path.splitext(f)
            if ext not in (".hpp", ".cpp", ".h", ".inc"):
                continue
            unit = f"{folder}/{stem}"
            deps = graph.setdefault(unit, set())
            with open(os.path.join(path, f), encoding="utf-8") as fh:
                for inc in INCLUDE.findall(fh.read()):
                    # A folder's rows (settings.def) count as that folder's: only the top floor
                    # assembles them.
                    if "/" not in inc:
                        continue
                    other = os.path.splitext(inc)[0]
                    if other != unit and os.path.isdir(os.path.join(src, inc.split("/")[0])):
                        deps.add(other)
    return graph


def cycles(graph):
    """Strongly connected components of more than one unit (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in graph:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def is_rows(folder, dep):
    """The settings table taking a folder's rows (settings.def, data only)."""
    return folder == "settings" and dep == f"{dep.split('/')[0]}/settings"


def folders(graph):
    """Maps each folder to the folders its units include, the settings table's rows left out."""
    out = {}
    for unit, deps in graph.items():
        folder = unit.split("/")[0]
        edges = out.setdefault(folder, set())
        for d in deps:
            dfolder = d.split("/")[0]
            if dfolder != folder and not is_rows(folder, d):
                edges.add(dfolder)
    return out


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    graph = units(src)
    bad = 0
    for unit, deps in sorted(graph.items()):
        folder = unit.split("/")[0]
        floor = FLOORS.get(folder)
        if floor is None:
            print(f"{unit}: folder has no floor")
            bad += 1
            continue
        for d in sorted(deps):
            dfolder = d.split("/")[0]
            df = FLOORS.get(dfolder, 99)
            if dfolder == folder or is_rows(folder, d):
                continue
            if df > floor:
                print(f"{unit} (floor {floor}) includes {d} (floor {df})")
                bad += 1
            elif df == floor and RANK[dfolder] > RANK[folder]:
                print(f"{unit} includes {d}, whose folder stands after {folder} on floor {floor}")
                bad += 1
            elif dfolder in PROGRAM_BARS.get(folder, ()):
                print(f"{unit}: the program {folder} includes {d} of the daemon")
                bad += 1
            elif dfolder in PROGRAMS:
                print(f"{unit} includes {d} of the program {dfolder}")
                bad += 1
    for comp in cycles(folders(graph)):
        print("folders include each other: " + ", ".join(comp))
        bad += 1
    for comp in cycles(graph):
        members = set(comp)
        edges = [f"{u} -> {d}" for u in comp for d in sorted(graph[u]) if d in members]
        print("circle among " + ", ".join(comp) + ":\n    " + "\n    ".join(edges))
        bad += 1
    if bad:
        print(f"{bad} problem(s)")
        return 1
    print(f"floors hold: {len(graph)} units in {len(FLOORS)} folders on {len(FLOOR_ORDER)} floors, "
          "no circle, no include upwards or back along a floor")
    return 0


if __name__ == "__main__":
    sys.exit(main())
