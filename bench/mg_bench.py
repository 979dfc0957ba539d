#!/usr/bin/env python3
"""atamg's figures with the real daemon, atasim's module and SIPp on loopback: how long from a
SIP INVITE to the module's "ATD" and from a GSM ring to the INVITE; the audio delay the gateway
adds each way (numbered 20 ms frames from the module through atamg to an RTP echo and back); a
call of --minutes (default 1; 10 for the long run) with no frame lost or repeated; atamg's CPU
per call against a bare RTP echo relaying the same G.711 stream.

    bench/mg_bench.py [--build build/default] [--echo build/bench/bench/bench_rtp_echo]
                      [--minutes M] [--calls N]

Exit status: 0 figures printed and the long call clean, 1 a frame lost or repeated or a step
failed, 77 SIPp or atamg missing. A benchmark, not a test: it sets no time limit of its own.
"""

import argparse
import os
import re
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "sip"))
import sip_e2e as e2e  # noqa: E402

SYNC = [1, -1, 1, -1, 1, 1, -1, -1]
LEVEL = 16000


def frame_number(samples):
    """The number of a numbered frame of the module (see docs/atasim.md), or None."""
    if len(samples) < 40:
        return None
    for i, s in enumerate(SYNC):
        if samples[i] * s < LEVEL // 2:
            return None
    n = 0
    for b in range(32):
        x = samples[8 + b]
        if abs(x) < LEVEL // 2:
            return None
        n = (n << 1) | (1 if x > 0 else 0)
    return n


class EchoPhone(e2e.RtpPhone):
    """The phone as an RTP echo that also notes when each numbered frame reached it."""

    def __init__(self):
        self.arrivals = {}
        super().__init__()

    def _recv(self):
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(2048)
            except OSError:
                return
            now = time.monotonic()
            if len(data) < 12:
                continue
            self.sock.sendto(data, addr)  # straight back, as a bare echo does
            pt = data[1] & 0x7F
            if pt not in (0, 8):
                continue
            table = e2e.ULAW if pt == 0 else e2e.ALAW
            n = frame_number([table[b] for b in data[12:52]])
            if n is not None and n not in self.arrivals:
                self.arrivals[n] = now

    def _send(self):
        pass  # an echo only answers


def wall_of(line):
    m = re.match(r"-+ (\d+-\d+-\d+ \d+:\d+:\d+\.\d+)", line)
    if not m:
        return None
    return time.mktime(time.strptime(m.group(1).split(".")[0], "%Y-%m-%d %H:%M:%S")) + float("0." + m.group(1).split(".")[1])


def first_invite_wall(messages):
    """Wall time of the first INVITE in a SIPp message log."""
    stamp = None
    with open(messages) as f:
        for line in f:
            if line.startswith("----"):
                stamp = wall_of(line)
            elif line.startswith("INVITE "):
                return stamp
    return None


def transcript_time(gw, iface, text):
    """Seconds since atasim's start at which text crossed iface (its transcript), or None."""
    for line in gw.ctl("last", iface, "200").splitlines():
        m = re.match(r"\s*(\d+\.\d+)  .*?  (.*)$", line)
        if m and text in m.group(2):
            return float(m.group(1))
    return None


def transcript_offset(gw):
    """Wall time of atasim's time 0, from a mark put at a known instant."""
    before = time.time()
    gw.ctl("mark", "bench-clock")
    after = time.time()
    t = transcript_time(gw, "sim", "bench-clock")
    if t is None:
        raise e2e.Failure("no clock mark in the transcript: " + gw.ctl("last", "sim", "5"))
    return (before + after) / 2 - t


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ring_to_invite(build, calls):
    got = []
    for _ in range(calls):
        phone = e2e.RtpPhone()
        peer = e2e.free_port()
        gw = e2e.Gateway(build, "bench", dict(e2e.trunk(peer), L1_FW_NUM_TO_VOIP="801"), voice=False)
        try:
            sipp = e2e.Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": ""}, [], port=peer)
            e2e.module_up(gw)
            t0 = time.time()
            gw.ctl("ring", "5551234")
            gw.wait("modem", "ATA", timeout=10)
            t1 = first_invite_wall(sipp.messages)
            got.append((t1 - t0) * 1000)
            gw.ctl("hangup")
            sipp.wait(10)
        finally:
            phone.close()
            gw.close(False)
    return got


def invite_to_atd(build, calls):
    got = []
    for _ in range(calls):
        phone = e2e.RtpPhone()
        trunk = e2e.free_port()
        gw = e2e.Gateway(build, "bench", e2e.trunk(trunk), voice=False)
        try:
            e2e.module_up(gw)
            gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
            offset = transcript_offset(gw)
            gw.ctl("autoanswer", "300")
            sipp = e2e.Sipp(gw, "uac_call.xml", {"RTPPORT": str(phone.port), "WAITBYE": ""},
                            ["-s", "0123", f"127.0.0.1:{gw.sip_port}"], port=trunk, duration_ms=500)
            gw.wait("modem", "ATD0123;", timeout=15)
            sipp.wait(20)
            t_inv = first_invite_wall(sipp.messages)
            t_atd = transcript_time(gw, "modem", "ATD0123;") + offset
            got.append((t_atd - t_inv) * 1000)
        finally:
            phone.close()
            gw.close(False)
    return got


def voice_call(build, minutes, echo_bin):
    """A GSM call to an echo phone with numbered frames: delays, losses; then atamg's CPU with
    the bare echo as the far end's media."""
    phone = EchoPhone()
    peer = e2e.free_port()
    gw = e2e.Gateway(build, "bench", dict(e2e.trunk(peer), L1_FW_NUM_TO_VOIP="801"), voice="serial")
    out = {}
    try:
        sipp = e2e.Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": ""}, [], port=peer)
        e2e.module_up(gw)
        gw.ctl("ring", "5551234")
        gw.wait("modem", "AT+CPCMREG=1", timeout=10)
        time.sleep(1)
        gw.ctl("voice", "seq")
        cpu0, t0 = cpu_seconds(gw.mg.pid), time.monotonic()
        time.sleep(minutes * 60)
        cpu1, t1 = cpu_seconds(gw.mg.pid), time.monotonic()
        stats = gw.query("voice", "seqstats")
        start = int(stats["start_ms"]) / 1000.0
        ups = sorted((phone.arrivals[n] - (start + n * 0.020)) * 1000 for n in phone.arrivals)
        out["frames sent"] = int(stats["sent"])
        out["frames back"] = int(stats["received"])
        out["lost"] = int(stats["lost"])
        out["repeated"] = int(stats["repeated"])
        out["reordered"] = int(stats["reordered"])
        up = statistics.median(ups) if ups else float("nan")
        rt = float(stats["delay_avg_ms"])
        out["module to RTP (median ms)"] = up
        out["RTP to module (ms)"] = rt - up
        out["round trip (ms)"] = rt
        out["atamg CPU per call (%)"] = 100 * (cpu1 - cpu0) / (t1 - t0)
        gw.ctl("hangup")
        sipp.wait(10)
    finally:
        phone.close()
        gw.close(False)
    if echo_bin and os.path.exists(echo_bin):
        out["bare RTP echo CPU (%)"] = echo_cpu(echo_bin)
    return out


def echo_cpu(echo_bin, seconds=20):
    """The bare echo relaying a G.711 stream of 50 packets a second, as atamg's call does."""
    import socket
    portfile = f"/tmp/echo-{os.getpid()}.port"
    p = subprocess.Popen([echo_bin, portfile, str(seconds + 2)])
    e2e.eventually(lambda: os.path.exists(portfile) and open(portfile).read().strip(), 5, "the echo")
    port = int(open(portfile).read())
    os.unlink(portfile)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.5)
    c0, t0 = cpu_seconds(p.pid), time.monotonic()
    pkt = struct.pack("!BBHII", 0x80, 8, 0, 0, 1) + bytes([0xD5] * 160)
    for i in range(seconds * 50):
        s.sendto(pkt, ("127.0.0.1", port))
        s.recvfrom(2048)
        time.sleep(max(0.0, t0 + (i + 1) * 0.02 - time.monotonic()))
    c1, t1 = cpu_seconds(p.pid), time.monotonic()
    p.wait()
    return 100 * (c1 - c0) / (t1 - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--echo", default="build/bench/bench/bench_rtp_echo")
    ap.add_argument("--minutes", type=float, default=1)
    ap.add_argument("--calls", type=int, default=3)
    args = ap.parse_args()
    e2e.ARGS = argparse.Namespace(keep=False)
    if not os.path.exists(os.path.join(args.build, "atamg")) or e2e.shutil.which("sipp") is None:
        print("SKIP: atamg or sipp missing")
        return 77
    try:
        r2i = ring_to_invite(args.build, args.calls)
        i2a = invite_to_atd(args.build, args.calls)
        v = voice_call(args.build, args.minutes, args.echo)
    except e2e.Failure as e:
        print(f"FAIL: {e}")
        return 1
    print(f"RING to INVITE (ms, {len(r2i)} calls): " + " ".join(f"{x:.0f}" for x in r2i))
    print(f"INVITE to ATD (ms, {len(i2a)} calls): " + " ".join(f"{x:.0f}" for x in i2a))
    for k, x in v.items():
        print(f"{k}: {x:.1f}" if isinstance(x, float) else f"{k}: {x}")
    clean = v["lost"] == 0 and v["repeated"] == 0 and v["reordered"] == 0 and v["frames back"] > 0
    print(f"{args.minutes:g} min of call: " + ("no frame lost, repeated or reordered" if clean else "FRAMES LOST OR REPEATED"))
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
