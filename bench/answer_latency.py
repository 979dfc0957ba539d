#!/usr/bin/env python3
"""How long call control waits: the time from the media process's "CONNECTED" to the "ATA"
written to the module, over repeated runs of scenarios/callcontrol/answer_latency.scn (real
daemon against atasim, real time). Prints the count, the median, the 90th and 99th
percentiles and the largest, in milliseconds.

Usage: bench/answer_latency.py [--build DIR] [--ata PATH] [--runs N]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIO = os.path.join(HERE, "..", "scenarios", "callcontrol", "answer_latency.scn")
LINE = re.compile(r"^\s*(\d+\.\d+)\s+(\S+) -> (\S+)\s+(.*)$")


def latencies(transcript):
    """Milliseconds from each "CONNECTED" of mg0 to the next "ATA" to the module."""
    out, connected = [], None
    with open(transcript, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            t, src, dst, text = float(m.group(1)), m.group(2), m.group(3), m.group(4).strip()
            if src == "mg0" and dst == "ata" and text == "CONNECTED":
                connected = t
            elif src == "ata" and dst == "modem" and text == "ATA" and connected is not None:
                out.append((t - connected) * 1000.0)
                connected = None
    return out


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = max(0, min(len(sorted_values) - 1, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    ap.add_argument("--ata", help="the daemon to measure (default: BUILD/ata)")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    atasim = os.path.join(args.build, "atasim")
    ata = args.ata or os.path.join(args.build, "ata")
    values = []
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(args.runs):
            transcript = os.path.join(tmp, f"run{i}.txt")
            r = subprocess.run([atasim, "run", SCENARIO, "--ata", ata, "--quiet",
                                "--transcript", transcript], capture_output=True, text=True)
            if r.returncode != 0:
                print(f"run {i + 1}: the scenario failed\n{r.stdout}{r.stderr}", file=sys.stderr)
                return 1
            values += latencies(transcript)
    values.sort()
    print(f"CONNECTED -> ATA over {len(values)} calls ({args.runs} runs): "
          f"median {percentile(values, 50):.1f} ms, p90 {percentile(values, 90):.1f} ms, "
          f"p99 {percentile(values, 99):.1f} ms, max {values[-1]:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
