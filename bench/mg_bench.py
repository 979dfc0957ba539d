#!/usr/bin/env python3
"""atamg's figures with the real daemon, atasim's module and SIPp on loopback: how long from a
SIP INVITE to the module's "ATD" and from a GSM ring to the INVITE; the audio delay the gateway
adds each way (numbered 20 ms frames from the module through atamg to an RTP echo and back); a
call of --minutes (default 1; 10 for the long run) with no frame lost or repeated; atamg's CPU
per call against a bare RTP echo relaying the same G.711 stream; the gaps of silence the module
hears under random loss and jitter of the peer's RTP (the concealment's work); atamg's memory
before, during and 10 s after a flood of strangers' INVITEs, and how often each was answered.

    bench/mg_bench.py [--build build/default] [--echo build/bench/bench/bench_rtp_echo]
                      [--minutes M] [--calls N] [--parts latency,voice,loss,flood]
                      [--loss-seconds S] [--flood-seconds S]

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


class LossyPhone(e2e.RtpPhone):
    """The phone sends a 425 Hz tone in 20 ms packets, each lost with probability loss and the
    others delayed by a random 0..jitter ms (so reordered too)."""

    def __init__(self):
        self.loss = 0.0
        self.jitter_ms = 0
        super().__init__()

    def _send(self):
        import random
        rng = random.Random(31)
        next_at = time.monotonic()
        k = 0
        while not self.stop:
            next_at += 0.02
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            with self.lock:
                peer, pt = self.peer, self.pt_audio
            if peer is None or pt is None:
                continue
            frame = [int(8000 * e2e.math.sin(2 * e2e.math.pi * 425 * (k + i) / 8000)) for i in range(160)]
            k += 160
            payload = bytes(e2e.lin_to_ulaw(x) for x in frame) if pt == 0 else self._alaw(frame)
            hdr = struct.pack("!BBHII", 0x80, pt, self.seq & 0xFFFF, self.ts, self.ssrc)
            self.seq += 1
            self.ts += 160
            if rng.random() < self.loss:
                continue
            lag = rng.uniform(0, self.jitter_ms) / 1000 if self.jitter_ms else 0
            if lag:
                threading.Timer(lag, self._out, (hdr + payload, peer)).start()
            else:
                self._out(hdr + payload, peer)

    def _out(self, data, peer):
        try:
            self.sock.sendto(data, peer)
        except OSError:
            pass


def gaps_of(path, quiet=300, least=80):
    """The gaps of silence (runs of at least least samples below quiet) in raw s16le audio: their
    count and total length in ms."""
    with open(path, "rb") as f:
        data = f.read()
    samples = struct.unpack(f"<{len(data) // 2}h", data[: len(data) // 2 * 2])
    count = total = run = 0
    for x in samples:
        if abs(x) < quiet:
            run += 1
            continue
        if run >= least:
            count += 1
            total += run
        run = 0
    if run >= least:
        count += 1
        total += run
    return count, total / 8


def loss_gaps(build, seconds):
    """A GSM call whose SIP peer sends a tone under loss and jitter: the gaps the module hears."""
    phone = LossyPhone()
    peer = e2e.free_port()
    gw = e2e.Gateway(build, "bench-loss", dict(e2e.trunk(peer), L1_FW_NUM_TO_VOIP="801"), voice="serial")
    rows = []
    try:
        sipp = e2e.Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": ""}, [], port=peer)
        e2e.module_up(gw)
        gw.ctl("ring", "5551234")
        gw.wait("modem", "AT+CPCMREG=1", timeout=10)
        e2e.eventually(lambda: phone.pt_audio is not None, 5, "the call's RTP")
        for jitter in (0, 50, 150):
            for loss in (0, 1, 5, 10):
                phone.loss, phone.jitter_ms = loss / 100, jitter
                time.sleep(1)  # the jitter buffer settles to the new stream
                path = gw.path(f"rec-{loss}-{jitter}.raw")
                gw.ctl("voice", "record", path)
                time.sleep(seconds)
                gw.ctl("voice", "record", "stop")
                n, ms = gaps_of(path)
                rows.append((loss, jitter, n, ms, seconds))
        gw.ctl("hangup")
        sipp.wait(10)
    finally:
        phone.close()
        gw.close(False)
    return rows


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def flood(build, seconds, rate=490):
    """Strangers' INVITEs at rate a second for seconds: atamg's RSS before, at its most, and 10 s
    after; answers per INVITE."""
    import socket
    server = e2e.free_port()
    gw = e2e.Gateway(build, "bench-flood", e2e.trunk(server), voice=False)
    out = {}
    try:
        e2e.module_up(gw)
        time.sleep(1)
        out["RSS before (kB)"] = rss_kb(gw.mg.pid)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.2", 0))
        s.setblocking(False)
        me = s.getsockname()
        answers = sent = 0
        peak = 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            msg = (f"INVITE sip:0900{sent}@127.0.0.1:{gw.sip_port} SIP/2.0\r\n"
                   f"Via: SIP/2.0/UDP {me[0]}:{me[1]};branch=z9hG4bK-f{sent}\r\n"
                   f"From: <sip:x@{me[0]}>;tag=f{sent}\r\nTo: <sip:0900@127.0.0.1>\r\n"
                   f"Call-ID: flood-{sent}@{me[0]}\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n"
                   f"Content-Length: 0\r\n\r\n").encode()
            s.sendto(msg, ("127.0.0.1", gw.sip_port))
            sent += 1
            while True:
                try:
                    s.recv(4096)
                    answers += 1
                except BlockingIOError:
                    break
            if sent % rate == 0:
                peak = max(peak, rss_kb(gw.mg.pid))
            time.sleep(max(0.0, t0 + sent / rate - time.monotonic()))
        end = time.monotonic()
        while time.monotonic() - end < 10:
            try:
                s.recv(4096)
                answers += 1
            except BlockingIOError:
                time.sleep(0.01)
        out["RSS at most during (kB)"] = peak
        out["RSS 10 s after (kB)"] = rss_kb(gw.mg.pid)
        out["INVITEs"] = sent
        out["answers per INVITE"] = answers / sent if sent else float("nan")
        out["atamg alive"] = gw.alive()
        s.close()
    finally:
        gw.close(False)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--echo", default="build/bench/bench/bench_rtp_echo")
    ap.add_argument("--minutes", type=float, default=1)
    ap.add_argument("--calls", type=int, default=3)
    ap.add_argument("--parts", default="latency,voice,loss,flood")
    ap.add_argument("--loss-seconds", type=float, default=6)
    ap.add_argument("--flood-seconds", type=float, default=60)
    args = ap.parse_args()
    parts = set(args.parts.split(","))
    e2e.ARGS = argparse.Namespace(keep=False)
    if not os.path.exists(os.path.join(args.build, "atamg")) or e2e.shutil.which("sipp") is None:
        print("SKIP: atamg or sipp missing")
        return 77
    r2i = i2a = v = loss = fl = None
    try:
        if "latency" in parts:
            r2i = ring_to_invite(args.build, args.calls)
            i2a = invite_to_atd(args.build, args.calls)
        if "voice" in parts:
            v = voice_call(args.build, args.minutes, args.echo)
        if "loss" in parts:
            loss = loss_gaps(args.build, args.loss_seconds)
        if "flood" in parts:
            fl = flood(args.build, args.flood_seconds)
    except e2e.Failure as e:
        print(f"FAIL: {e}")
        return 1
    clean = True
    if r2i is not None:
        print(f"RING to INVITE (ms, {len(r2i)} calls): " + " ".join(f"{x:.0f}" for x in r2i))
        print(f"INVITE to ATD (ms, {len(i2a)} calls): " + " ".join(f"{x:.0f}" for x in i2a))
    if v is not None:
        for k, x in v.items():
            print(f"{k}: {x:.1f}" if isinstance(x, float) else f"{k}: {x}")
        clean = v["lost"] == 0 and v["repeated"] == 0 and v["reordered"] == 0 and v["frames back"] > 0
        print(f"{args.minutes:g} min of call: " + ("no frame lost, repeated or reordered" if clean else "FRAMES LOST OR REPEATED"))
    if loss is not None:
        print("loss %  jitter ms  gaps of silence (>= 10 ms)  their total (ms)  over (s)")
        for l, j, n, ms, secs in loss:
            print(f"{l:6}  {j:9}  {n:26}  {ms:16.0f}  {secs:g}")
    if fl is not None:
        for k, x in fl.items():
            print(f"flood: {k}: {x:.2f}" if isinstance(x, float) else f"flood: {k}: {x}")
        clean = clean and fl["atamg alive"]
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
