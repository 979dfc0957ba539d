"""The whole chain for scripts/soak.py --chain: atasim's module and voice port, ata, atamg and
SIPp as the trunk, GSM calls forwarded and answered on SIP, with a fault every few minutes
(atamg killed and started again, the daemon killed and started again, atamg stopped for 3 s),
and the RSS and descriptors of each process reported once a minute. Python 3 standard library
only; it borrows the end-to-end tests' gateway from tests/e2e/sip."""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "sip"))
import sip_e2e  # noqa: E402  (the gateway, SIPp and the RTP phone of the end-to-end tests)

FD_TOLERANCE = 2            # descriptors a process may gain between the first and last minute
RSS_TOLERANCE = 1024 * 1024  # bytes of RSS
SETTLE_S = 30               # a process's first seconds after its start are no baseline


def sample(pid):
    """(RSS in KiB, descriptors) of a running process, or None."""
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        return rss, fds
    except (OSError, StopIteration):
        return None


def run(args):
    sip_e2e.ARGS = args
    phone = sip_e2e.RtpPhone()
    peer = sip_e2e.free_port()
    gw = sip_e2e.Gateway(args.build, "chain", dict(sip_e2e.trunk(peer), L1_FW_NUM_TO_VOIP="801"),
                         voice="serial")
    faults = ["kill_atamg", "kill_ata", "stop_atamg"]
    calls = failed = nth_ata = 0
    samples = {}
    start = time.monotonic()
    next_fault = start + args.fault_every * 60
    next_sample = start
    settled = start + SETTLE_S  # samples before this (a fresh start, a fault) are not a baseline
    problems = []
    try:
        while time.monotonic() - start < args.minutes * 60:
            now = time.monotonic()
            if now >= next_sample:
                next_sample += 60
                minute = int((now - start) // 60)
                row = []
                for name, proc in (("ata", gw.ata), ("atamg", gw.mg), ("atasim", gw.sim)):
                    s = sample(proc.pid)
                    if now >= settled:
                        samples.setdefault(name, []).append(s)
                    row.append(f"{name} rss={s[0]}KiB fds={s[1]}" if s else f"{name} -")
                print(f"minute {minute}: calls={calls} failed={failed}  " + "  ".join(row), flush=True)
            if now >= next_fault:
                next_fault += args.fault_every * 60
                fault = faults[0]
                faults = faults[1:] + faults[:1]
                print(f"fault: {fault}", flush=True)
                if fault == "kill_atamg":
                    os.killpg(gw.mg.pid, signal.SIGKILL)
                    gw.mg.wait()
                    gw.start_mg()
                elif fault == "kill_ata":
                    os.killpg(gw.ata.pid, signal.SIGKILL)
                    gw.ata.wait()
                    gw.ata = gw.start([gw.bin("ata"), "--root", gw.root], "ata.log")
                else:
                    os.killpg(gw.mg.pid, signal.SIGSTOP)
                    time.sleep(3)
                    os.killpg(gw.mg.pid, signal.SIGCONT)
                # Every process's baseline starts again after a restart, once it settled.
                samples = {}
                settled = time.monotonic() + SETTLE_S
                time.sleep(3)
                continue
            calls += 1
            try:
                sipp = sip_e2e.Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": ""},
                                    [], port=peer)
                sip_e2e.module_up(gw)
                nth_ata += 1
                gw.ctl("ring", "5551234")
                gw.wait("modem", "ATA", timeout=15, count=nth_ata)
                time.sleep(1)
                gw.ctl("hangup")
                sipp.wait(15)
            except sip_e2e.Failure as e:
                failed += 1
                print(f"call {calls} failed: {e}", flush=True)
                try:
                    sipp.kill()
                    gw.ctl("hangup")
                    # The answers really seen so far, so that the next wait is for a new one.
                    nth_ata = count_ata(gw)
                except (sip_e2e.Failure, OSError) as e2:
                    problems.append(f"the chain broke after call {calls}: {e2}")
                    break
            time.sleep(args.gap)
        for name, rows in samples.items():
            rows = [r for r in rows if r]
            if len(rows) >= 2 and rows[-1][1] > rows[0][1] + FD_TOLERANCE:
                problems.append(f"{name} gained descriptors: {rows[0][1]} -> {rows[-1][1]}")
            if len(rows) >= 2 and (rows[-1][0] - rows[0][0]) * 1024 > RSS_TOLERANCE:
                problems.append(f"{name} RSS grew: {rows[0][0]} -> {rows[-1][0]} KiB")
        if failed * 10 > calls:
            problems.append(f"{failed} of {calls} calls failed")
    finally:
        phone.close()
        gw.close(args.keep)
    print(f"calls={calls} failed={failed}")
    for p in problems:
        print(f"FAIL soak: {p}")
    if not problems:
        print("PASS soak (whole chain)")
    return 1 if problems else 0


def count_ata(gw):
    with open(gw.path("transcript.txt"), "rb") as f:
        return sum(1 for l in f.read().decode("utf-8", "replace").splitlines() if l.endswith("ata -> modem      ATA"))
