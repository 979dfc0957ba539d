#!/usr/bin/env python3
"""How long call control waits, on the real daemon against atasim in real time:

- CONNECTED -> ATA: from the media process's "CONNECTED" to the "ATA" written to the module,
  with nothing but the polls around (scenarios/callcontrol/answer_latency.scn), and with a
  poll, a message send or a stored-message read out at the module when the call rings
  (bench/latency/*.scn: the module answers those commands slowly, as a live network does,
  and the VoIP side answers 1 s after the announcement);
- +CLIP -> dial line: from the module's "+CLIP" to the last line the daemon sends the media
  process for the call (the number to dial, after "hd" and "RPID"), which atamg turns into its
  INVITE at once.

Prints, per condition, the count, the median, the 99th percentile and the largest, in ms.

Usage: bench/answer_latency.py [--build DIR] [--ata PATH] [--runs N] [--only NAME]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CONDITIONS = [
    ("idle", os.path.join(HERE, "..", "scenarios", "callcontrol", "answer_latency.scn")),
    ("poll in flight", os.path.join(HERE, "latency", "poll_in_flight.scn")),
    ("message send in flight", os.path.join(HERE, "latency", "sms_send_in_flight.scn")),
    ("stored read in flight", os.path.join(HERE, "latency", "stored_read_in_flight.scn")),
]
LINE = re.compile(r"^\s*(\d+\.\d+)\s+(\S+) -> (\S+)\s+(.*)$")
DIAL = re.compile(r"^\d+$")


def measure(transcript):
    """(CONNECTED -> ATA, +CLIP -> dial line) in milliseconds, each call once."""
    answers, clips = [], []
    connected = clip = None
    with open(transcript, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            t, src, dst, text = float(m.group(1)), m.group(2), m.group(3), m.group(4).strip()
            if src == "modem" and dst == "ata" and text.startswith("+CLIP:"):
                clip = clip if clip is not None else t
            elif src == "ata" and dst == "mg0" and DIAL.match(text) and clip is not None:
                clips.append((t - clip) * 1000.0)
                clip = None
            elif src == "mg0" and dst == "ata" and text == "CONNECTED":
                connected = t
            elif src == "ata" and dst == "modem" and text == "ATA" and connected is not None:
                answers.append((t - connected) * 1000.0)
                connected = None
            elif src == "ata" and dst == "mg0" and text == "hu":
                clip = None
    return answers, clips


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = max(0, min(len(sorted_values) - 1, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


def summary(name, values):
    values = sorted(values)
    if not values:
        return f"{name}: no calls"
    return (f"{name}: {len(values)} calls, median {percentile(values, 50):.1f} ms, "
            f"p99 {percentile(values, 99):.1f} ms, max {values[-1]:.1f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    ap.add_argument("--ata", help="the daemon to measure (default: BUILD/ata)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", help="one condition by its name's first word (idle, poll, ...)")
    args = ap.parse_args()
    atasim = os.path.join(args.build, "atasim")
    ata = args.ata or os.path.join(args.build, "ata")
    all_clips = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, scenario in CONDITIONS:
            if args.only and not name.startswith(args.only):
                continue
            answers = []
            for i in range(args.runs):
                transcript = os.path.join(tmp, f"{name.split()[0]}{i}.txt")
                r = subprocess.run([atasim, "run", scenario, "--ata", ata, "--quiet",
                                    "--transcript", transcript], capture_output=True, text=True)
                if r.returncode != 0:
                    print(f"{name}, run {i + 1}: the scenario failed\n{r.stdout}{r.stderr}",
                          file=sys.stderr)
                    return 1
                a, c = measure(transcript)
                answers += a
                all_clips += c
            print(summary(f"CONNECTED -> ATA, {name}", answers), flush=True)
    print(summary("+CLIP -> dial line to the media process", all_clips))
    return 0


if __name__ == "__main__":
    sys.exit(main())
