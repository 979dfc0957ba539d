#!/usr/bin/env python3
"""Soak run: the real daemon against atasim under a fresh temporary root, playing mixed calls
of every flow in random order with random small delays, then checking that the line and the
module are idle and that the daemon's descriptors and memory stayed flat.

    scripts/soak.py [--calls N] [--minutes M] [--build DIR] [--seed S] [--flows A,B,...]
                    [--gap S] [--sanitized] [--keep] [--verbose]
    scripts/soak.py --chain [--minutes M] [--fault-every F] [--build DIR] [--keep]

Flows: GSM to VoIP forwarded and answered (released by either side), refused by a busy VoIP
side, unanswered; VoIP to GSM answered (released by either side) and busy; an "INFO" message.
Without --calls or --minutes it plays 30 calls. With both it stops at whichever comes first.
The descriptor count (/proc/PID/fd) and RSS (/proc/PID/status) are sampled once every flow
has been played once, and again at the end; the run fails when they grew beyond a small
tolerance (RSS is only reported with --sanitized: a sanitizer's heap grows by design).

A failed run keeps its root (the transcript and the daemon's log are in it). Exit status: 0
pass, 1 fail, 2 could not run. Python 3 standard library only.
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

RSS_TOLERANCE = 512 * 1024      # bytes the RSS may grow between the two samples
FD_TOLERANCE = 0                # descriptors the daemon may gain
LINE = 0                        # the GSM line
CALLER = "5551234"
VOIP_NUMBER = "801"             # where GSM calls are forwarded (L1_FW_NUM_TO_VOIP)
GSM_NUMBER = "0123"             # what the VoIP side dials on GSM (PDIAL)
SMS_SENDER = "+447700900123"
SETTINGS = {
    "TELPORT": "1",
    "L1_FW_NUM_TO_VOIP": VOIP_NUMBER,
    "PSTN_FW_FAIL": "0",        # a busy VoIP side refuses the GSM call
    "ENDPOINT_TYPE": "SIP",
    "SIP_PHONE_NUMBER": "8001",
}


class Failure(Exception):
    pass


class Lines:
    """Lines of a child's output, read by a thread, searchable from a mark on."""

    def __init__(self, stream, sink=None, echo=None):
        self.lines = []
        self.bytes = 0
        self.cond = threading.Condition()
        self.sink = sink
        self.echo = echo
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if self.sink is not None:
                self.sink.write(raw)
                self.sink.flush()
            if self.echo is not None:
                self.echo(line)
            with self.cond:
                self.lines.append(line)
                self.bytes += len(raw)
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait(self, pred, since, timeout, what):
        deadline = time.monotonic() + timeout
        i = since
        with self.cond:
            while True:
                while i < len(self.lines):
                    m = pred(self.lines[i])
                    if m:
                        return m
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = "\n    ".join(self.lines[-8:])
                    raise Failure(f"{what}: not seen within {timeout:g} s; last lines:\n    {tail}")
                self.cond.wait(left)


# A transcript line of atasim: "  12.345  ata -> mg0        hu".
TRANSCRIPT = re.compile(r"^\s*\d+\.\d+  (.{16})  (.*)$")


def exchange(who, text=None, regex=None):
    """A predicate on transcript lines: WHO ("ata -> mg0") and the text, exact or by regex."""
    rx = re.compile(regex) if regex else None

    def pred(line):
        m = TRANSCRIPT.match(line)
        if not m or m.group(1).strip() != who:
            return None
        t = m.group(2)
        if text is not None and t != text:
            return None
        if rx is not None and not rx.search(t):
            return None
        return t
    return pred


class Soak:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.atasim = os.path.join(self.build, "atasim")
        self.ata = os.path.join(self.build, "ata")
        for exe in (self.atasim, self.ata):
            if not os.access(exe, os.X_OK):
                print(f"soak: {exe} missing (build first, or give --build DIR)", file=sys.stderr)
                sys.exit(2)
        self.flows = args.flows.split(",") if args.flows else list(self.FLOWS)
        for f in self.flows:
            if f not in self.FLOWS:
                print(f"soak: no flow {f} (flows: {', '.join(self.FLOWS)})", file=sys.stderr)
                sys.exit(2)
        self.rng = random.Random(args.seed)
        # A sanitized daemon runs several times slower: its answers get more room.
        self.slack = 3 if args.sanitized else 1
        self.root = tempfile.mkdtemp(prefix="ata-soak-", dir="/tmp")
        self.sim = None
        self.daemon = None
        self.counts = {}
        self.samples = {}
        self.log_file = None

    # -- processes ------------------------------------------------------------------------

    def start(self):
        r, w = os.pipe()
        echo = (lambda l: print("  sim|", l)) if self.args.verbose else None
        self.sim = subprocess.Popen(
            [self.atasim, "--root", self.root, "--lines", "1", "--ready-fd", str(w)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as ready:
            if ready.readline().strip() != "ready":
                raise Failure("atasim did not come up")
        self.transcript_file = open(os.path.join(self.root, "transcript.txt"), "wb")
        self.transcript = Lines(self.sim.stdout, sink=self.transcript_file, echo=echo)
        for key, value in SETTINGS.items():
            self.ctl("set", key, value)
        self.log_file = open(os.path.join(self.root, "ata.log"), "wb")
        self.daemon = subprocess.Popen([self.ata, "--root", self.root],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = Lines(self.daemon.stderr, sink=self.log_file)
        self.started = time.monotonic()

    def stop(self):
        status = None
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                status = self.daemon.wait(5)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        if self.sim is not None and self.sim.poll() is None:
            self.sim.terminate()
            try:
                self.sim.wait(5)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        for f in (self.log_file, getattr(self, "transcript_file", None)):
            if f is not None:
                f.close()
        return status

    def cleanup(self, failed=False):
        if self.args.keep or failed:
            print(f"root kept: {self.root} (transcript.txt, ata.log)")
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def ctl(self, *words):
        r = subprocess.run([self.atasim, "ctl", "--root", self.root, *words],
                           capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise Failure(f"atasim ctl {' '.join(words)}: {(r.stderr or r.stdout).strip()}")
        return r.stdout

    def alive(self):
        if self.daemon.poll() is not None:
            raise Failure(f"the daemon ended with status {self.daemon.returncode}")

    # -- observations ---------------------------------------------------------------------

    def expect(self, who, text=None, regex=None, since=None, timeout=5.0):
        mark = self.transcript.mark() if since is None else since
        shown = text if text is not None else f"~{regex}"
        return self.transcript.wait(exchange(who, text, regex), mark, timeout * self.slack,
                                    f"{who} {shown}")

    def setting(self, key):
        out = subprocess.run([self.atasim, "ctl", "--root", self.root, "get", key],
                             capture_output=True, text=True, timeout=20).stdout.strip()
        return out.split("=", 1)[1] if "=" in out else None

    def wait_setting(self, key, value, timeout):
        timeout *= self.slack
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.setting(key) == value:
                return
            time.sleep(0.1)
        raise Failure(f"{key} is not {value} after {timeout:g} s (it is {self.setting(key)})")

    def states(self):
        """The line's and the module's state names, as the daemon reports them."""
        mark = self.log.mark()
        self.ctl("pipe", "STATE")
        wait = 5 * self.slack
        line = self.log.wait(lambda l: re.search(r"ata state=(.*)$", l), mark, wait, "ata state=")
        gsm = self.log.wait(lambda l: re.search(r"gsm state=(.*)$", l), mark, wait, "gsm state=")
        return line.group(1).strip(), gsm.group(1).strip()

    def modem(self):
        out = self.ctl("modem")
        return dict(l.split("=", 1) for l in out.splitlines() if "=" in l)

    def idle(self, timeout=40.0):
        """Waits until the line and the module are idle, the module's call included."""
        timeout *= self.slack
        deadline = time.monotonic() + timeout
        while True:
            self.alive()
            line, gsm = self.states()
            call = self.modem().get("call")
            if line == "FXO IDLE STATE" and gsm == "GSM IDLE STATE" and call == "idle":
                return
            if time.monotonic() > deadline:
                raise Failure(f"not idle after {timeout:g} s: line {line}, module {gsm}, call {call}")
            time.sleep(1.0)

    def sample(self):
        pid = self.daemon.pid
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for l in f:
                if l.startswith("VmRSS:"):
                    rss = int(l.split()[1]) * 1024
        return {"fds": fds, "rss": rss, "t": time.monotonic(), "log": self.log.bytes}

    def pause(self, low=0.2, high=1.5):
        time.sleep(self.rng.uniform(low, high))

    # -- flows ----------------------------------------------------------------------------

    def ring(self, every=3000, times=10):
        mark = self.transcript.mark()
        self.ctl("ring", CALLER, "every", str(every), "times", str(times))
        self.expect("ata -> mg0", "801", since=mark, timeout=5)

    def gsm_answered(self):
        self.ring()
        self.pause()
        mark = self.transcript.mark()
        self.ctl("mg", str(LINE), "CONNECTED")
        self.expect("ata -> modem", "ATA", since=mark, timeout=10)
        self.pause(0.5, 3.0)
        self.release_connected(ath_timeout=30)

    def release_connected(self, ath_timeout):
        """A connected call ends from either side, chosen at random."""
        mark = self.transcript.mark()
        if self.rng.random() < 0.5:
            self.ctl("hangup")
            self.expect("ata -> mg0", "hu", since=mark, timeout=5)
        else:
            self.ctl("mg", str(LINE), "idle")
            self.expect("ata -> mg0", "hu", since=mark, timeout=5)
            self.expect("ata -> modem", "ATH", since=mark, timeout=ath_timeout)

    def gsm_refused(self):
        self.ring()
        self.pause()
        mark = self.transcript.mark()
        self.ctl("mg", str(LINE), "bz")
        self.expect("ata -> mg0", "hu", since=mark, timeout=5)
        self.expect("ata -> modem", "ATH", since=mark, timeout=30)

    def gsm_unanswered(self):
        mark = self.transcript.mark()
        self.ring(every=2000, times=2)
        self.expect("modem note", regex=r"gave up$", since=mark, timeout=10)
        self.expect("ata -> mg0", "hu", since=mark, timeout=10)

    def voip_dial(self):
        mark = self.transcript.mark()
        self.ctl("mg", str(LINE), f"PDIAL {GSM_NUMBER}")
        self.ctl("mg", str(LINE), "rg")
        self.expect("ata -> modem", f"ATD{GSM_NUMBER};", since=mark, timeout=15)
        self.pause()

    def voip_answered(self):
        self.voip_dial()
        mark = self.transcript.mark()
        self.ctl("answer")
        self.expect("ata -> mg0", "hd", since=mark, timeout=5)
        self.pause(0.5, 3.0)
        self.release_connected(ath_timeout=15)

    def voip_busy(self):
        self.voip_dial()
        mark = self.transcript.mark()
        self.ctl("busy")
        self.expect("ata -> mg0", "hu", since=mark, timeout=5)
        self.expect("ata -> modem", "ATH", since=mark, timeout=15)

    def sms_info(self):
        mark = self.transcript.mark()
        self.ctl("sms", SMS_SENDER, "INFO")
        self.expect("ata -> modem", f'AT+CMGS="{SMS_SENDER}"', since=mark, timeout=15)
        self.expect("ata -> modem", regex=r"STATUS=LOGIN\\n \\x1a$", since=mark, timeout=15)

    FLOWS = ["gsm_answered", "gsm_refused", "gsm_unanswered", "voip_answered", "voip_busy",
             "sms_info"]

    # -- the run --------------------------------------------------------------------------

    def warm_up(self):
        self.expect("ata -> mg0", "hu", since=0, timeout=10)
        self.ctl("mg", str(LINE), "SVRD")
        self.wait_setting("STATUS_LINE0", "LOGIN", 10)
        # The module's message set-up after registration, and the polls queued behind it.
        self.expect("ata -> modem", "AT+CCFC=0,4", since=0, timeout=60)
        time.sleep(14)
        self.idle()

    def run(self):
        args = self.args
        limit_calls = args.calls if args.calls else (None if args.minutes else 30)
        self.start()
        self.warm_up()
        limit_end = time.monotonic() + args.minutes * 60 if args.minutes else None
        played = 0
        began = time.monotonic()
        # Every flow once in a fixed order, then the early sample, then random ones.
        order = list(self.flows)
        while True:
            if limit_calls is not None and played >= limit_calls:
                break
            if limit_end is not None and time.monotonic() >= limit_end:
                break
            flow = order.pop(0) if order else self.rng.choice(self.flows)
            t0 = time.monotonic()
            try:
                getattr(self, flow)()
                self.idle()
            except Failure as e:
                raise Failure(f"call {played + 1} ({flow}): {e}") from None
            played += 1
            c = self.counts.setdefault(flow, [0, 0.0])
            c[0] += 1
            c[1] += time.monotonic() - t0
            if args.verbose:
                print(f"call {played}: {flow} {time.monotonic() - t0:.1f} s", flush=True)
            if played == len(self.flows):
                self.samples["early"] = self.sample()
            self.pause(args.gap, args.gap + 1.8)
        self.idle()
        time.sleep(2)
        self.samples["final"] = self.sample()
        if "early" not in self.samples:
            raise Failure(f"only {played} calls played: too few for the early sample "
                          f"(every flow once, {len(self.flows)} calls)")
        self.played = played
        self.calls_time = time.monotonic() - began
        status = self.stop()
        return status

    def report(self, status):
        early, final = self.samples["early"], self.samples["final"]
        minutes = (final["t"] - self.started) / 60
        print(f"soak: {self.played} calls in {self.calls_time / 60:.1f} min "
              f"(seed {self.args.seed})")
        for flow in self.flows:
            n, t = self.counts.get(flow, [0, 0.0])
            print(f"  {flow:15} {n:4}   {t / n if n else 0:5.1f} s a call")
        print(f"  descriptors     {early['fds']} after every flow once, {final['fds']} at the end")
        print(f"  RSS             {early['rss'] // 1024} KiB, {final['rss'] // 1024} KiB at the end")
        print(f"  log             {final['log'] // 1024} KiB in {minutes:.1f} min "
              f"({final['log'] / 1024 / max(minutes, 1e-9):.0f} KiB a minute)")
        print(f"  daemon exit     {status}")
        problems = []
        if final["fds"] > early["fds"] + FD_TOLERANCE:
            problems.append(f"descriptors grew from {early['fds']} to {final['fds']}")
        grew = final["rss"] - early["rss"]
        if grew > RSS_TOLERANCE:
            msg = f"RSS grew by {grew // 1024} KiB (tolerance {RSS_TOLERANCE // 1024} KiB)"
            if self.args.sanitized:
                print(f"  note: {msg}; not checked for a sanitized daemon")
            else:
                problems.append(msg)
        if status != 0:
            problems.append(f"the daemon ended with status {status} on SIGTERM")
        return problems


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--calls", type=int, default=0, help="calls to play (default 30)")
    p.add_argument("--minutes", type=float, default=0, help="play calls for this long")
    p.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                   "..", "build", "default"),
                   help="the build directory holding ata and atasim (default build/default)")
    p.add_argument("--seed", type=int, default=None, help="random seed (default: from the time)")
    p.add_argument("--flows", default="",
                   help="comma-separated flows to play (default all: " + ", ".join(Soak.FLOWS) + ")")
    p.add_argument("--gap", type=float, default=0.2,
                   help="shortest pause in seconds between one call's end and the next (default 0.2)")
    p.add_argument("--sanitized", action="store_true",
                   help="the daemon is a sanitizer build: report RSS growth, do not fail on it")
    p.add_argument("--keep", action="store_true", help="keep the temporary root")
    p.add_argument("--verbose", action="store_true", help="print the transcript and each call")
    p.add_argument("--chain", action="store_true",
                   help="the whole chain (atasim, ata, atamg, SIPp) with faults; see docs/soak.md")
    p.add_argument("--fault-every", type=float, default=3,
                   help="with --chain: minutes between injected faults (default 3)")
    args = p.parse_args()
    if args.chain:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import soak_chain
        if not args.minutes:
            args.minutes = 10
        if args.gap == 0.2:
            args.gap = 0.5
        return soak_chain.run(args)
    if args.seed is None:
        args.seed = int(time.time())
    soak = Soak(args)
    try:
        status = soak.run()
        problems = soak.report(status)
    except Failure as e:
        print(f"FAIL soak: {e}")
        tail = soak.log.lines[-10:] if getattr(soak, "log", None) else []
        if tail:
            print("  last daemon log lines:\n    " + "\n    ".join(tail))
        soak.stop()
        soak.cleanup(failed=True)
        return 1
    except KeyboardInterrupt:
        soak.stop()
        soak.cleanup()
        return 1
    soak.cleanup(failed=bool(problems))
    if problems:
        for pr in problems:
            print(f"FAIL soak: {pr}")
        return 1
    print("PASS soak")
    return 0


if __name__ == "__main__":
    sys.exit(main())
