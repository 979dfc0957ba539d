#!/usr/bin/env python3
"""atamg end to end with a real SIP peer: atasim's board (its module with the voice port),
the real ata and the real atamg under a fresh root, and SIPp from Debian as the phone, the
trunk or the registrar, all on loopback and free ports. The phone's media is this script's
own RTP endpoint (SIPp's SDP names its port), so that it hears what the gateway sends (a tone,
RFC 4733 events) and speaks back.

    tests/e2e/sip/sip_e2e.py --build DIR CASE     (CASE: see CASES; "list" lists them)

Exit status: 0 pass, 1 fail, 77 skipped (SIPp missing, or atamg not built). Python 3 only.
"""

import argparse
import bisect
import glob
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# G.711, as the standard defines it.
def ulaw_to_lin(u):
    u = ~u & 0xFF
    t = ((u & 0x0F) << 3) + 0x84
    t <<= (u & 0x70) >> 4
    return (0x84 - t) if (u & 0x80) else (t - 0x84)


def alaw_to_lin(a):
    a ^= 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if (a & 0x80) else -t


def lin_to_ulaw(x):
    sign = 0x80 if x < 0 else 0
    x = min(abs(x), 32635) + 0x84
    exp = 7
    mask = 0x4000
    while exp > 0 and not (x & mask):
        exp -= 1
        mask >>= 1
    mant = (x >> (exp + 3)) & 0x0F
    return ~(sign | (exp << 4) | mant) & 0xFF


ULAW = [ulaw_to_lin(i) for i in range(256)]
ALAW = [alaw_to_lin(i) for i in range(256)]


def share(samples, freq):
    """Power at freq against the whole power of the samples (0..1)."""
    if not samples:
        return 0.0
    w = 2 * math.pi * freq / 8000
    re = sum(s * math.cos(w * i) for i, s in enumerate(samples))
    im = sum(s * math.sin(w * i) for i, s in enumerate(samples))
    power = sum(s * s for s in samples)
    return 0.0 if power == 0 else 2 * (re * re + im * im) / (len(samples) * power)


class RtpPhone:
    """The far end's ears and mouth: an RTP endpoint on a free loopback port."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.peer = None
        self.audio = []         # decoded samples received
        self.events = []        # RFC 4733 events received, each once
        self.packets = 0
        self.pt_audio = None
        self.lock = threading.Lock()
        self.tone = None
        self.stop = False
        self.seq = 1
        self.ts = 1000
        self.ssrc = 0x1234ABCD
        self.last_event_ts = None
        self.ptime = 20         # ms of audio in each packet it sends
        self.mute = False       # sends nothing while set
        self.sizes = set()      # payload sizes of the audio packets it received
        threading.Thread(target=self._recv, daemon=True).start()
        threading.Thread(target=self._send, daemon=True).start()

    def _recv(self):
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(2048)
            except OSError:
                return
            if len(data) < 12:
                continue
            pt = data[1] & 0x7F
            ts = struct.unpack("!I", data[4:8])[0]
            payload = data[12 + 4 * (data[0] & 0x0F):]
            with self.lock:
                self.peer = addr
                self.packets += 1
                if pt == 101 and len(payload) >= 4:
                    if ts != self.last_event_ts:
                        self.last_event_ts = ts
                        self.events.append("0123456789*#ABCD"[payload[0]] if payload[0] < 16 else "?")
                elif pt in (0, 8):
                    self.pt_audio = pt
                    self.sizes.add(len(payload))
                    table = ULAW if pt == 0 else ALAW
                    self.audio.extend(table[b] for b in payload)
                    del self.audio[:-16000]

    def _send(self):
        next_at = time.monotonic()
        k0 = 0
        while not self.stop:
            ptime = self.ptime
            next_at += ptime / 1000
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            with self.lock:
                peer, tone, pt = self.peer, self.tone, self.pt_audio
            n = 8 * ptime
            if peer is None or pt is None or self.mute:
                continue
            frame = []
            for i in range(n):
                k = k0 + i
                frame.append(int(8000 * math.sin(2 * math.pi * tone * k / 8000)) if tone else 0)
            k0 += n
            if pt == 0:
                payload = bytes(lin_to_ulaw(s) for s in frame)
            else:
                payload = self._alaw(frame) if tone else bytes([0xD5] * n)
            self._packet(pt, payload, marker=False)
            self.ts += n

    def _alaw(self, frame):
        # The nearest code of each sample (a table of the codes sorted by their values).
        if not hasattr(self, "_alaw_sorted"):
            self._alaw_sorted = sorted(range(256), key=lambda a: ALAW[a])
        vals = [ALAW[a] for a in self._alaw_sorted]
        out = bytearray()
        for s in frame:
            i = min(bisect.bisect_left(vals, s), 255)
            if i > 0 and abs(vals[i - 1] - s) < abs(vals[i] - s):
                i -= 1
            out.append(self._alaw_sorted[i])
        return bytes(out)

    def _packet(self, pt, payload, marker, ts=None):
        hdr = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, self.seq & 0xFFFF,
                          self.ts if ts is None else ts, self.ssrc)
        self.seq += 1
        with self.lock:
            peer = self.peer
        if peer is not None and not self.stop:
            try:
                self.sock.sendto(hdr + payload, peer)
            except OSError:
                pass  # closed at the end of the case

    def key(self, digit):
        """An RFC 4733 event of 100 ms, with its three end packets."""
        code = "0123456789*#ABCD".index(digit)
        ts = self.ts
        for i in range(5):
            self._packet(101, struct.pack("!BBH", code, 10, 160 * (i + 1)), marker=(i == 0), ts=ts)
            time.sleep(0.02)
        for _ in range(3):
            self._packet(101, struct.pack("!BBH", code, 0x80 | 10, 800), marker=False, ts=ts)

    def hears(self, freq, ms=300):
        with self.lock:
            s = list(self.audio[-ms * 8:])
        return share(s, freq), (math.sqrt(sum(x * x for x in s) / len(s)) if s else 0)

    def close(self):
        self.stop = True
        self.sock.close()


def tone_bytes(freq, seconds):
    """8 kHz 16-bit little-endian mono PCM of a tone (whole cycles each second)."""
    second = struct.pack("<8000h", *(int(8000 * math.sin(2 * math.pi * freq * i / 8000)) for i in range(8000)))
    return second * seconds


class Gateway:
    """atasim's board, the daemon and atamg under one fresh root. voice: False (none), "serial"
    (atasim's voice port) or "usb-audio" (a sound card of ALSA's file plugin: it captures a 1 kHz
    tone from ROOT/card-in.raw and plays into ROOT/card-out.raw)."""

    def __init__(self, build, name, settings, voice, order="mg_first", gap=0.0):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="sip-", dir="/tmp")
        self.procs = []
        self.sipp_runs = 0
        self.name = name
        self.voice = voice
        sim_args = ["--lines", "1", "--no-mg", "--quiet", "--transcript", self.path("transcript.txt")]
        if voice:
            sim_args.append("--no-dsp")  # atamg serves the DSP nodes
        r, w = os.pipe()
        self.sim = self.start([self.bin("atasim"), "--root", self.root, "--ready-fd", str(w)] + sim_args,
                              "atasim.log", pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            if f.read(6) != "ready\n":
                raise Failure("atasim did not start")
        base = {"TELPORT": "1", "SIP_PORT": str(free_port())}
        mg_env = None
        if voice == "serial":
            base.update({"GSM_VOICE": "serial", "GSM_VOICE_PORT": "/dev/ttyUSB4"})
        if voice == "usb-audio":
            base.update({"GSM_VOICE": "usb-audio", "GSM_VOICE_PORT": "card"})
            mg_env = dict(os.environ, ALSA_CONFIG_PATH=self.sound_card())
        base.update(settings)
        self.sip_port = int(base["SIP_PORT"])
        for k, v in base.items():
            self.ctl("set", k, v)
        self.mg_env = mg_env
        # Units start in any order: the daemon waits for the nodes atamg serves.
        if order == "ata_first":
            self.ata = self.start([self.bin("ata"), "--root", self.root], "ata.log")
            time.sleep(gap)
            self.start_mg()
        else:
            self.start_mg()
            ready = ["tmp/.ippui_cli0"] + (["dev/vpdspctl0", "dev/vpdsp1"] if voice else [])
            if gap:
                eventually(lambda: all(os.path.exists(self.path(p)) for p in ready), 10, "atamg serves")
                time.sleep(gap)
            self.ata = self.start([self.bin("ata"), "--root", self.root], "ata.log")

    def start_mg(self):
        self.mg = self.start([self.bin("atamg"), "--root", self.root], "atamg.log", env=self.mg_env)

    def bin(self, name):
        return os.path.join(self.build, name)

    def path(self, name):
        return os.path.join(self.root, name)

    def sound_card(self):
        """An ALSA configuration of the case's own: "card" captures from one file and plays into
        another, over a null device (each way a file plugin, since it also records what it
        captures)."""
        with open(self.path("card-in.raw"), "wb") as f:
            f.write(tone_bytes(1000, 60))
        conf = self.path("asound.conf")
        with open(conf, "w") as f:
            f.write('pcm.nul { type null }\n'
                    'pcm.card { type asym playback.pcm "card_out" capture.pcm "card_in" }\n'
                    f'pcm.card_out {{ type file slave.pcm "nul" format "raw" file "{self.path("card-out.raw")}" }}\n'
                    f'pcm.card_in {{ type file slave.pcm "nul" format "raw" file "/dev/null" '
                    f'infile "{self.path("card-in.raw")}" }}\n')
        return conf

    def card_plays(self, freq, ms=300):
        """The share of freq in the last ms of what the card played."""
        try:
            with open(self.path("card-out.raw"), "rb") as f:
                f.seek(0, os.SEEK_END)
                n = min(f.tell(), ms * 16) // 2 * 2
                f.seek(-n, os.SEEK_END)
                data = f.read(n)
        except OSError:
            return 0.0
        return share(list(struct.unpack(f"<{len(data) // 2}h", data)), freq)

    def start(self, argv, log, pass_fds=(), env=None):
        f = open(self.path(log), "wb")
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             pass_fds=pass_fds, start_new_session=True, env=env)
        self.procs.append(p)
        return p

    def ctl(self, *words):
        r = subprocess.run([self.bin("atasim"), "ctl", "--root", self.root] + list(words),
                           capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise Failure(f"atasim ctl {' '.join(words)}: {r.stdout}{r.stderr}")
        return r.stdout

    def query(self, *words):
        out = {}
        for line in self.ctl(*words).splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                out[k] = v
        return out

    def wait(self, iface, text, timeout=10, count=1):
        r = subprocess.run([self.bin("atasim"), "wait", "--root", self.root, "--timeout", f"{timeout}s",
                            "--count", str(count), iface, text], capture_output=True, text=True,
                           timeout=timeout + 10)
        if r.returncode != 0:
            raise Failure(f"{iface} {text!r} not seen within {timeout} s: {r.stderr.strip()}")

    def wait_setting(self, key, value, timeout=10):
        r = subprocess.run([self.bin("atasim"), "wait", "--root", self.root, "--timeout", f"{timeout}s",
                            "setting", key, value], capture_output=True, text=True, timeout=timeout + 10)
        if r.returncode != 0:
            raise Failure(f"setting {key}={value} not seen within {timeout} s")

    def log_has(self, text, name="atamg.log"):
        with open(self.path(name), "rb") as f:
            return text in f.read().decode("utf-8", "replace")

    def log_count(self, text, name="atamg.log"):
        with open(self.path(name), "rb") as f:
            return f.read().decode("utf-8", "replace").count(text)

    def alive(self):
        return self.mg.poll() is None

    def show_logs(self, lines=40):
        """The end of each process's log and of SIPp's messages, so that a failed run says why."""
        for name in sorted(os.listdir(self.root)):
            if not name.endswith(".log"):
                continue
            try:
                with open(self.path(name), errors="replace") as f:
                    tail = f.readlines()[-lines:]
            except OSError:
                continue
            if tail:
                print(f"---- {name} (last {len(tail)} lines)")
                print("".join(tail), end="")

    def close(self, keep):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 3
        for p in self.procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        if isinstance(sys.exc_info()[1], Failure):
            self.show_logs()
        if keep:
            print(f"root kept: {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


# What the scenarios' SDP says unless a case tells otherwise.
SDP_DEFAULTS = {
    "FORMATS": "8 0 101",
    "RTPMAPS": "a=rtpmap:8 PCMA/8000\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
               "a=fmtp:101 0-15",
    "PTIME": "20",
    "CONTACT": "sip:[local_ip]:[local_port];transport=[transport]",
    "HEADERS": "",
    "MIDCALL": "",
}


def info_request(cseq, ctype, body):
    """An in-dialog SIP INFO of the calling phone (uac_call.xml's dialogue) carrying a key."""
    return f"""<send retrans="500"><![CDATA[
      INFO sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: phone <sip:phone@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: {cseq} INFO
      Max-Forwards: 70
      Content-Type: {ctype}
      Content-Length: [len]

      {body}
    ]]></send>
  <recv response="200"/>"""


class Sipp:
    """SIPp on a free loopback port, running one scenario from this folder."""

    def __init__(self, gw, scenario, subst, role_args, port=None, ip="127.0.0.1", duration_ms=None,
                 calls=1):
        self.port = port or free_port()
        text = open(os.path.join(HERE, scenario)).read()
        for k, v in dict(SDP_DEFAULTS, **subst).items():
            if not v:  # a line of its own left empty would end a message's headers
                text = re.sub(r"^[ \t]*@" + k + r"@[ \t]*\n", "", text, flags=re.M)
            text = text.replace("@" + k + "@", v)
        gw.sipp_runs += 1
        tag = f"{self.port}-{gw.sipp_runs}"
        self.xml = gw.path(f"{scenario}.{tag}.xml")
        with open(self.xml, "w") as f:
            f.write(text)
        argv = ["sipp", "-sf", self.xml, "-i", ip, "-p", str(self.port), "-nostdin",
                "-trace_err", "-error_file", gw.path(f"sipp-{tag}-errors.log"),
                "-trace_msg", "-message_file", gw.path(f"sipp-{tag}-messages.log")]
        self.messages = gw.path(f"sipp-{tag}-messages.log")
        if calls:
            argv += ["-m", str(calls)]
        if duration_ms is not None:
            argv += ["-d", str(duration_ms)]
        self.proc = gw.start(argv + role_args, f"sipp-{tag}.log")
        self.gw = gw

    def wait(self, timeout):
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"SIPp {os.path.basename(self.xml)} did not end within {timeout} s")
        if rc != 0:
            raise Failure(f"SIPp {os.path.basename(self.xml)} failed ({rc}); see {self.gw.root}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


def eventually(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise Failure(f"{what}: not within {timeout} s")


def module_hears(gw, freq, timeout=5):
    def heard():
        q = gw.query("voice", "hears", str(freq), "over", "300")
        return float(q.get("share", "0")) > 0.5
    eventually(heard, timeout, f"the GSM caller hears {freq} Hz")


def phone_hears(phone, freq, timeout=5):
    eventually(lambda: phone.hears(freq)[0] > 0.5, timeout, f"the SIP phone hears {freq} Hz")


def trunk(peer_port):
    return {"SIP_SERVER": f"127.0.0.1:{peer_port}", "SIP_REGISTER": "0", "SIP_USER": "gw"}


def module_up(gw):
    gw.wait_setting("STATUS_LINE0", "LOGIN")
    gw.wait("modem", "AT+CGMM", timeout=10)


# --- the cases ----------------------------------------------------------------------------

def case_gsm_to_sip(build):
    """A GSM call forwarded to a SIP phone: ringback, answer, a 1 kHz tone each way, RFC 4733
    keys each way (the GSM caller's keyed in its audio), release by the GSM caller."""
    phone = RtpPhone()
    peer_port = free_port()
    gw = Gateway(build, "gsm_to_sip", dict(trunk(peer_port), L1_FW_NUM_TO_VOIP="801"), voice="serial")
    try:
        sipp = Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": ""}, [],
                    port=peer_port)
        module_up(gw)
        gw.ctl("ring", "5551234")
        gw.wait("modem", "ATA", timeout=10)
        gw.wait("modem", "AT+CPCMREG=1", timeout=5)
        if not gw.log_has("call 1: 180 Ringing"):
            raise Failure("the ringback was not reported")
        gw.ctl("voice", "tone", "1000")
        phone_hears(phone, 1000)
        phone.tone = 1000
        module_hears(gw, 1000)
        phone.tone = None
        # The GSM caller keys 5 in its audio: the daemon's detector hears it, atamg sends it.
        gw.ctl("voice", "dtmf", "5")
        eventually(lambda: "5" in phone.events, 5, "the SIP phone gets the key 5")
        phone.key("7")
        gw.wait("modem", "AT+VTS=7", timeout=5)
        gw.ctl("hangup")
        sipp.wait(10)  # the phone got its BYE
        gw.wait("modem", "AT+CPCMREG=0", timeout=5)
        with open(sipp.messages) as f:
            invite = f.read()
        for want in ("INVITE sip:801@127.0.0.1", "Remote-Party-ID: <sip:5551234@",
                     "P-Asserted-Identity: <sip:5551234@", "Allow: INVITE, ACK, BYE", "Supported: "):
            if want not in invite:
                raise Failure(f"the INVITE lacks {want!r}")
    finally:
        phone.close()
        gw.close(ARGS.keep)


def forwarded_call(gw, phone, peer_port, nth=1):
    """The nth GSM call, forwarded to the SIP trunk and answered there: the module answers."""
    sipp = Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": ""}, [], port=peer_port)
    module_up(gw)
    gw.ctl("ring", "5551234")
    gw.wait("modem", "ATA", timeout=10, count=nth)
    return sipp


def case_atamg_killed(build):
    """kill -9 of atamg in a call: the GSM call is released on the module within 1 s, the daemon
    goes on, and once atamg is back the next call works with no restart of the daemon."""
    phone = RtpPhone()
    peer_port = free_port()
    gw = Gateway(build, "atamg_killed", dict(trunk(peer_port), L1_FW_NUM_TO_VOIP="801"), voice="serial")
    try:
        sipp = forwarded_call(gw, phone, peer_port)
        back = gw.log_count("its nodes answer again", "ata.log")
        t0 = time.monotonic()
        os.killpg(gw.mg.pid, signal.SIGKILL)
        gw.mg.wait()
        gw.wait("modem", "ATH", timeout=1)
        print(f"ATH {time.monotonic() - t0:.2f} s after the kill")
        sipp.kill()
        time.sleep(1)
        if gw.ata.poll() is not None:
            raise Failure(f"the daemon ended ({gw.ata.returncode}) when atamg was killed")
        gw.wait_setting("STATUS_LINE0", "LOGOUT", timeout=5)
        gw.start_mg()
        eventually(lambda: gw.log_count("its nodes answer again", "ata.log") > back, 10,
                   "the line serves again")
        sipp = forwarded_call(gw, phone, peer_port, nth=2)
        gw.ctl("hangup")
        sipp.wait(10)
        if gw.ata.poll() is not None:
            raise Failure("the daemon ended")
    finally:
        phone.close()
        gw.close(ARGS.keep)


def start_order_case(order, gap):
    def case(build):
        phone = RtpPhone()
        peer_port = free_port()
        gw = Gateway(build, f"{order}_{gap}", dict(trunk(peer_port), L1_FW_NUM_TO_VOIP="801"),
                     voice="serial", order=order, gap=gap)
        try:
            sipp = forwarded_call(gw, phone, peer_port)
            gw.ctl("hangup")
            sipp.wait(10)
        finally:
            phone.close()
            gw.close(ARGS.keep)
    case.__doc__ = f"{order}, {gap} s apart: the first call works."
    return case


def case_sip_to_gsm(build):
    """A SIP phone calls a GSM number: PDIAL and rg, ATD, answered when the GSM call is up, a
    tone each way, RFC 4733 keys to the GSM call, release by the SIP phone."""
    phone = RtpPhone()
    trunk_port = free_port()
    gw = Gateway(build, "sip_to_gsm", trunk(trunk_port), voice="serial")
    try:
        module_up(gw)
        gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
        gw.ctl("autoanswer", "1500")
        sipp = Sipp(gw, "uac_call.xml", {"RTPPORT": str(phone.port), "WAITBYE": ""},
                    ["-s", "0123", f"127.0.0.1:{gw.sip_port}"], port=trunk_port, duration_ms=8000)
        gw.wait("modem", "ATD0123;", timeout=15)
        gw.wait("modem", "AT+CPCMREG=1", timeout=10)
        gw.ctl("voice", "tone", "1000")
        phone_hears(phone, 1000)
        phone.tone = 1000
        module_hears(gw, 1000)
        phone.key("3")
        gw.wait("modem", "AT+VTS=3", timeout=5)
        sipp.wait(20)
        gw.wait("modem", "ATH", timeout=5)
    finally:
        phone.close()
        gw.close(ARGS.keep)


def case_two_stage(build):
    """Two-stage dialling by keys in the GSM caller's audio: the caller hears the dial tone,
    keys 801#, and the call reaches the SIP phone; the phone hangs up."""
    phone = RtpPhone()
    peer_port = free_port()
    gw = Gateway(build, "two_stage", trunk(peer_port), voice="serial")
    try:
        sipp = Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": '<nop next="peer_hangs_up"/>'},
                    [], port=peer_port, duration_ms=2000)
        module_up(gw)
        gw.ctl("ring", "5551234")
        gw.wait("modem", "ATA", timeout=10)
        gw.wait("modem", "AT+CPCMREG=1", timeout=5)
        module_hears(gw, 425)  # the dial tone
        gw.ctl("voice", "dtmf", "801#")
        sipp.wait(20)
        gw.wait("modem", "ATH", timeout=5)
        with open(sipp.messages) as f:
            if "INVITE sip:801@127.0.0.1" not in f.read():
                raise Failure("the keyed number was not dialled")
    finally:
        phone.close()
        gw.close(ARGS.keep)


def case_usb_audio(build):
    """The module's voice as a USB sound card (ALSA's file plugin standing in for it): a GSM call
    forwarded to a SIP phone; the phone hears the card's 1 kHz, the card plays the phone's 600 Hz
    (another tone, so that nothing of the card's own reaches its output unnoticed)."""
    phone = RtpPhone()
    peer_port = free_port()
    gw = Gateway(build, "usb_audio", dict(trunk(peer_port), L1_FW_NUM_TO_VOIP="801"), voice="usb-audio")
    try:
        def opened():
            if gw.log_has("FAILED: voice port card"):
                with open(gw.path("atamg.log"), errors="replace") as f:
                    why = [l.strip() for l in f if "voice port card" in l or "ALSA" in l]
                raise Skip("ALSA's file or null plugin is missing: " + " / ".join(why[:2]))
            return gw.log_has("voice port card open")
        eventually(opened, 5, "atamg opens the card")
        sipp = Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": ""}, [],
                    port=peer_port)
        module_up(gw)
        gw.ctl("ring", "5551234")
        gw.wait("modem", "ATA", timeout=10)
        gw.wait("modem", "AT+CPCMREG=1", timeout=5)
        phone_hears(phone, 1000)
        phone.tone = 600
        eventually(lambda: gw.card_plays(600) > 0.5, 5, "the card plays the phone's 600 Hz")
        if gw.card_plays(1000) > 0.1:
            raise Failure("the card plays its own 1 kHz")
        gw.ctl("hangup")
        sipp.wait(10)
        gw.wait("modem", "AT+CPCMREG=0", timeout=5)
    finally:
        phone.close()
        gw.close(ARGS.keep)


def case_register(build):
    """Registration with digest authentication (SIPp challenging); the registrar dies (the line
    is logged out) and comes back (it is logged in again)."""
    reg_port = free_port()
    settings = {"SIP_SERVER": f"127.0.0.1:{reg_port}", "SIP_REGISTER": "1", "SIP_USER": "gw",
                "SIP_PASSWORD": "s3cret-pw"}
    gw = Gateway(build, "register", settings, voice=False)
    subst = {"USER": "gw", "PASSWORD": "s3cret-pw", "EXPIRES": "4"}
    try:
        # Each REGISTER dialogue is a call of its own to SIPp: no limit on them.
        reg = Sipp(gw, "registrar.xml", subst, [], port=reg_port, calls=0)
        gw.wait_setting("STATUS_LINE0", "LOGIN", timeout=10)
        reg.kill()
        gw.wait_setting("STATUS_LINE0", "LOGOUT", timeout=60)  # a 32 s transaction, and a loaded machine
        Sipp(gw, "registrar.xml", subst, [], port=reg_port, calls=0)
        gw.wait_setting("STATUS_LINE0", "LOGIN", timeout=20)
        for name in ("atamg.log", "ata.log"):
            if gw.log_has("s3cret-pw", name):
                raise Failure(f"the password is in {name}")
    finally:
        gw.close(ARGS.keep)


def case_stranger(build):
    """Malformed SIP, then an INVITE from a stranger: 403 and one log line; atamg stays up."""
    server = free_port()
    gw = Gateway(build, "stranger", dict(trunk(server), SIP_ALLOWED="127.0.0.3"), voice=False)
    try:
        module_up(gw)
        s = Sipp(gw, "uac_stranger.xml", {}, [f"127.0.0.1:{gw.sip_port}"], ip="127.0.0.2")
        s.wait(15)
        if not gw.log_has("INVITE from 127.0.0.2 refused with 403"):
            raise Failure("the refusal was not logged")
        if not gw.alive():
            raise Failure("atamg ended")
    finally:
        gw.close(ARGS.keep)


def case_message(build):
    """Short messages each way over a trunk: a received SMS becomes a MESSAGE to SMS_FW_NUM from
    the SMS's sender (the peer challenges it: digest authentication), and a phone's MESSAGE to a
    number reaches the module's AT+CMGS; one to a name is refused."""
    peer_port = free_port()
    settings = dict(trunk(peer_port), SIP_PASSWORD="s3cret-pw", SMS_MODE="RELAY", SMS_FW_NUM="801")
    gw = Gateway(build, "message", settings, voice=False)
    try:
        uas = Sipp(gw, "uas_message.xml", {"USER": "gw", "PASSWORD": "s3cret-pw"}, [], port=peer_port)
        module_up(gw)
        gw.ctl("sms", "5551234", "Grüße über SIP")
        uas.wait(10)
        eventually(lambda: gw.log_has("to sip:801@127.0.0.1:%d delivered: 202" % peer_port), 5,
                   "the MESSAGE answered 202")
        with open(uas.messages, "rb") as f:
            seen = f.read().decode("utf-8", "replace")
        for want in ("MESSAGE sip:801@127.0.0.1", '"5551234" <sip:5551234@127.0.0.1',
                     "P-Asserted-Identity: <sip:5551234@", "Content-Type: text/plain;charset=UTF-8",
                     "Authorization: Digest", "\r\n\r\nGrüße über SIP"):
            if want not in seen:
                raise Failure(f"the MESSAGE lacks {want!r}")
        uac = Sipp(gw, "uac_message.xml", {"TEXT": "Hi from the phone"},
                   ["-s", "0123", f"127.0.0.1:{gw.sip_port}"])
        uac.wait(10)
        gw.wait("modem", 'AT+CMGS="0123"', timeout=10)
        gw.wait("modem", r"Hi from the phone\x1a", timeout=5)
        for name in ("atamg.log", "ata.log"):
            if gw.log_has("s3cret-pw", name):
                raise Failure(f"the password is in {name}")
    finally:
        gw.close(ARGS.keep)


def case_no_answer(build):
    """A SIP phone that rings and never answers: the GSM caller gives up, the call is
    cancelled, and the line is free for the next call."""
    peer_port = free_port()
    gw = Gateway(build, "no_answer", dict(trunk(peer_port), L1_FW_NUM_TO_VOIP="801"), voice=False)
    try:
        sipp = Sipp(gw, "uas_no_answer.xml", {}, [], port=peer_port)
        module_up(gw)
        gw.ctl("ring", "5551234", "every", "2000", "times", "2")
        sipp.wait(20)  # the CANCEL came and was answered
        if not gw.log_has("line 0: wt"):
            raise Failure("the ringback was not reported to the daemon")
        if not gw.alive():
            raise Failure("atamg ended")
    finally:
        gw.close(ARGS.keep)


def case_options(build):
    """A proxy's OPTIONS ping: 200 with Allow, Accept and Supported while a call could be taken;
    503 while the module is not registered, and while the daemon is gone (killed: its socket
    file stays); a stranger's ping gets 403."""
    proxy = free_port()
    gw = Gateway(build, "options", trunk(proxy), voice=False)

    def ping(code, ip="127.0.0.1", port=proxy):
        heads = {"ALLOW": "INVITE.*BYE.*OPTIONS.*INFO", "ACCEPT": "application/sdp", "SUPPORTED": "timer",
                 "CHECK": "true"}
        if code == 403:  # a stranger is told nothing of what the gateway speaks
            heads["CHECK"] = "false"
        Sipp(gw, "uac_options.xml", dict(heads, CODE=str(code)), [f"127.0.0.1:{gw.sip_port}"],
             port=port, ip=ip).wait(10)
    try:
        module_up(gw)
        gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
        ping(200)
        ping(403, ip="127.0.0.2", port=free_port())
        # The network drops the module, and takes it back (as its "+CREG" news say).
        gw.ctl("creg", "0")
        gw.ctl("modem", "say", "+CREG: 0,0")
        gw.wait_setting("GSM_STATUS", "LOGOUT", timeout=5)
        ping(503)
        gw.ctl("creg", "1")
        gw.ctl("modem", "say", "+CREG: 0,1")
        gw.wait_setting("GSM_STATUS", "LOGIN", timeout=5)
        ping(200)
        gw.ata.send_signal(signal.SIGKILL)
        gw.ata.wait()
        ping(503)
    finally:
        gw.close(ARGS.keep)


def sip_call_up(gw, phone, trunk_port):
    """A SIP phone behind the trunk calls 0123, which answers: SIPp waits for the gateway's BYE."""
    module_up(gw)
    gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
    gw.ctl("autoanswer", "300")
    sipp = Sipp(gw, "uac_call.xml", {"RTPPORT": str(phone.port), "WAITBYE": '<nop next="wait_bye"/>'},
                ["-s", "0123", f"127.0.0.1:{gw.sip_port}"], port=trunk_port)
    gw.wait("modem", "ATD0123;", timeout=15)
    eventually(lambda: gw.log_has("ringing -> connected"), 5, "the call answered")
    eventually(lambda: phone.packets > 10, 5, "the call's RTP")
    return sipp


def case_dead_peer(build):
    """A SIP peer that vanishes in a call (no BYE, no more RTP): the call is ended with BYE within
    SIP_RTP_TIMEOUT and the GSM call released."""
    phone = RtpPhone()
    trunk_port = free_port()
    gw = Gateway(build, "dead_peer", dict(trunk(trunk_port), SIP_RTP_TIMEOUT="2"), voice=False)
    try:
        sipp = sip_call_up(gw, phone, trunk_port)
        phone.close()
        t0 = time.monotonic()
        sipp.wait(6)
        gone = time.monotonic() - t0
        if gone < 1.5:
            raise Failure(f"the call was ended after {gone:.1f} s, before SIP_RTP_TIMEOUT")
        gw.wait("modem", "ATH", timeout=5)
        if not gw.log_has("no RTP within SIP_RTP_TIMEOUT"):
            raise Failure("the end was not logged")
    finally:
        phone.close()
        gw.close(ARGS.keep)


def case_daemon_killed(build):
    """kill -9 of the daemon in a SIP call: the phone gets BYE within 2 s; the daemon started
    again finds its line served (logged in) without a restart of atamg."""
    phone = RtpPhone()
    trunk_port = free_port()
    gw = Gateway(build, "daemon_killed", trunk(trunk_port), voice=False)
    try:
        sipp = sip_call_up(gw, phone, trunk_port)
        gw.ata.send_signal(signal.SIGKILL)
        t0 = time.monotonic()
        sipp.wait(2.5)
        took = time.monotonic() - t0
        if took > 2.0:
            raise Failure(f"BYE after {took:.2f} s")
        gw.ctl("unset", "STATUS_LINE0")
        gw.ata.wait()
        gw.ata = gw.start([gw.bin("ata"), "--root", gw.root], "ata-again.log")
        gw.wait_setting("STATUS_LINE0", "LOGIN", timeout=10)
        if not gw.alive():
            raise Failure("atamg ended")
    finally:
        phone.close()
        gw.close(ARGS.keep)


def case_no_codec(build):
    """A 200 whose SDP has no codec in common (G.729 only): ACKed, ended with BYE, and the GSM
    call released."""
    phone = RtpPhone()
    peer_port = free_port()
    gw = Gateway(build, "no_codec", dict(trunk(peer_port), L1_FW_NUM_TO_VOIP="801"), voice=False)
    try:
        sipp = Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": "", "FORMATS": "18",
                                           "RTPMAPS": "a=rtpmap:18 G729/8000"}, [], port=peer_port)
        module_up(gw)
        gw.ctl("ring", "5551234")
        sipp.wait(10)  # ACK, then BYE
        gw.wait("modem", "ATH", timeout=5)
        if phone.packets:
            raise Failure(f"{phone.packets} RTP packets reached a peer without a codec in common")
    finally:
        phone.close()
        gw.close(ARGS.keep)


def case_registrar_contact(build):
    """A registered account reached through its registrar: SIPp registers the gateway and routes
    a call to the Contact it registered (placed to the line's fixed GSM number); one to the
    account's own address without the Contact's token is refused, whatever its source."""
    reg_port = free_port()
    settings = {"SIP_SERVER": f"127.0.0.1:{reg_port}", "SIP_REGISTER": "1", "SIP_USER": "gw",
                "L1_FW_NUM_TO_PSTN": "0123"}
    gw = Gateway(build, "registrar_contact", settings, voice=False)
    try:
        gw.ctl("autoanswer", "300")
        # The registrar routes its calls once the module is up (the daemon refuses them before).
        reg = Sipp(gw, "registrar_routes.xml", {"PAUSE": "7000"}, [], port=reg_port)
        reg.wait(30)
        with open(reg.messages) as f:
            seen = f.read()
        contact = [l for l in seen.splitlines() if l.startswith("Contact: <sip:") and "@127.0.0.1" in l]
        if not contact or "<sip:gw@" in contact[0]:
            raise Failure(f"the registered Contact holds no token: {contact[:1]}")
        if not gw.log_has("refused with 403: not at the registered Contact"):
            raise Failure("the INVITE without the token was not refused as such")
        if "ATD0123;" not in gw.ctl("last", "modem", "100"):
            raise Failure("the call at the Contact was not placed")
    finally:
        gw.close(ARGS.keep)


def case_inbound_auth(build):
    """A UDP trunk with SIP_INBOUND_AUTH: SIPp answers the gateway's digest challenge and its call
    is dialled; an INVITE that does not answer it is challenged (401) and dials nothing."""
    trunk_port = free_port()
    settings = dict(trunk(trunk_port), SIP_INBOUND_AUTH="1", SIP_PASSWORD="tr-unk-pw")
    gw = Gateway(build, "inbound_auth", settings, voice=False)
    try:
        module_up(gw)
        gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
        gw.ctl("autoanswer", "300")
        Sipp(gw, "uac_refused.xml", {"CODE": "401", "HEADERS": "", "UNSUPPORTED": ".*", "CHECK": "false"},
             ["-s", "0777", f"127.0.0.1:{gw.sip_port}"], port=trunk_port).wait(10)
        call = Sipp(gw, "uac_auth_call.xml", {"USER": "gw", "PASSWORD": "tr-unk-pw"},
                    ["-s", "0123", f"127.0.0.1:{gw.sip_port}"], port=trunk_port, duration_ms=1500)
        gw.wait("modem", "ATD0123;", timeout=15)
        call.wait(20)
        if "ATD0777" in gw.ctl("last", "modem", "100"):
                raise Failure("the unanswered challenge dialled")
        if gw.log_has("trusts the source addresses"):
            raise Failure("warned of trusted addresses with SIP_INBOUND_AUTH on")
    finally:
        gw.close(ARGS.keep)


def case_sip_manners(build):
    """What a trunk's INVITE may not do: dial a number outside SIP_DIAL_ALLOWED (403, no ATD);
    require an extension the gateway lacks (420 with Unsupported naming it); ask for a session
    shorter than 90 s (422). A number inside the map is dialled, its session timer granted, and
    its keys by SIP INFO reach the module."""
    trunk_port = free_port()
    gw = Gateway(build, "sip_manners", dict(trunk(trunk_port), SIP_DIAL_ALLOWED="0[1-8]xx|112"), voice=False)
    rows = [  # number, headers, code, Unsupported
        ("0900", "", 403, None),
        ("09001234", "", 403, None),
        ("0123", "Require: 100rel", 420, "100rel"),
        ("0123", "Require: timer, foo-bar", 420, "^ *foo-bar$"),
        ("0123", "Session-Expires: 30", 422, None),  # below RFC 4028's least
    ]
    try:
        module_up(gw)
        gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
        if not gw.log_has("trusts the source addresses"):
            raise Failure("no warning that a UDP trunk trusts addresses")
        gw.ctl("autoanswer", "300")
        for number, headers, code, unsupported in rows:
            Sipp(gw, "uac_refused.xml", {"CODE": str(code), "HEADERS": headers, "UNSUPPORTED": unsupported or ".*",
                                         "CHECK": "true" if unsupported else "false"},
                 ["-s", number, f"127.0.0.1:{gw.sip_port}"], port=trunk_port).wait(10)
        phone = RtpPhone()
        try:
            # Keys by SIP INFO both ways of writing them; a session timer asked for and granted.
            midcall = (info_request(2, "application/dtmf-relay", "Signal=5\nDuration=160") +
                       info_request(3, "application/dtmf", "#"))
            call = Sipp(gw, "uac_call.xml", {"RTPPORT": str(phone.port), "WAITBYE": "", "MIDCALL": midcall,
                                             "HEADERS": "Session-Expires: 1800\nSupported: timer"},
                        ["-s", "0123", f"127.0.0.1:{gw.sip_port}"], port=trunk_port, duration_ms=1500)
            gw.wait("modem", "ATD0123;", timeout=15)
            gw.wait("modem", "AT+VTS=5", timeout=10)
            gw.wait("modem", "AT+VTS=#", timeout=5)
            call.wait(20)
            with open(call.messages) as f:
                seen = f.read()
            for want in ("Session-Expires: 1800;refresher=uac", "Require: timer"):
                if want not in seen:
                    raise Failure(f"the 200 lacks {want!r}")
        finally:
            phone.close()
        if "ATD09" in gw.ctl("last", "modem", "100"):
                raise Failure("a number outside SIP_DIAL_ALLOWED was dialled")
    finally:
        gw.close(ARGS.keep)


def forged_invite(src, dst, sport, dport):
    """One UDP INVITE with a forged IP source, sent through a raw socket (its sender never sees an
    answer)."""
    body = ("v=0\r\no=x 1 1 IN IP4 203.0.113.9\r\ns=-\r\nc=IN IP4 203.0.113.9\r\nt=0 0\r\n"
            "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
    sip = (f"INVITE sip:0900123@{dst}:{dport} SIP/2.0\r\n"
           f"Via: SIP/2.0/UDP {src}:{sport};branch=z9hG4bK-forged-{os.getpid()}\r\n"
           f"From: <sip:trunk@{src}>;tag=forged\r\nTo: <sip:0900123@{dst}>\r\n"
           f"Call-ID: forged-{os.getpid()}@{src}\r\nCSeq: 1 INVITE\r\nContact: <sip:trunk@{src}:{sport}>\r\n"
           f"Max-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: {len(body)}\r\n\r\n{body}")
    payload = sip.encode()
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        s.sendto(ip + udp, (dst, 0))
    finally:
        s.close()


def case_forged_source(build):
    """A UDP INVITE whose IP source is forged to SIP_SERVER's address places no call, neither for
    a registered account (no Contact token) nor for a trunk with SIP_INBOUND_AUTH (challenged);
    a trunk without it does dial (what the start-up warning is about). Runs in a network
    namespace of its own (a raw socket), re-entered by this script."""
    if os.environ.get("ATA_E2E_NETNS") != "1":
        env = dict(os.environ, ATA_E2E_NETNS="1")
        argv = [sys.executable, os.path.abspath(__file__), "--build", build, "forged_source"]
        if ARGS.keep:
            argv.insert(2, "--keep")
        for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
            probe = subprocess.run(prefix + ["true"], capture_output=True)
            if probe.returncode == 0:
                r = subprocess.run(prefix + argv, env=env)
                if r.returncode == SKIP:
                    raise Skip("skipped inside the namespace")
                if r.returncode != 0:
                    raise Failure("the case failed inside its network namespace")
                return
        raise Skip("no network namespace can be made here (unshare --net, with or without a user namespace): "
                   + probe.stderr.decode(errors="replace").strip())
    if subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True).returncode != 0:
        raise Skip("ip (iproute2) cannot bring up the namespace's loopback")
    server = "127.0.0.5"
    rows = [  # label, settings, whether the forged INVITE may dial
        ("registered", {"SIP_REGISTER": "1", "SIP_USER": "gw"}, False),
        ("trunk with SIP_INBOUND_AUTH", {"SIP_REGISTER": "0", "SIP_USER": "gw", "SIP_PASSWORD": "pw",
                                         "SIP_INBOUND_AUTH": "1"}, False),
        ("trunk trusting addresses", {"SIP_REGISTER": "0", "SIP_USER": "gw"}, True),
    ]
    for label, settings, dials in rows:
        gw = Gateway(build, "forged_source", dict(settings, SIP_SERVER=f"{server}:5060"), voice=False)
        try:
            gw.wait("modem", "AT+CGMM", timeout=10)  # (the registered account finds no registrar)
            gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
            gw.ctl("autoanswer", "300")
            forged_invite(server, "127.0.0.1", 5060, gw.sip_port)
            if dials:
                gw.wait("modem", "ATD0900123;", timeout=5)
            else:
                time.sleep(2)
                if "ATD" in gw.ctl("last", "modem", "100"):
                    raise Failure("the forged INVITE was dialled")
        except Failure as e:
            raise Failure(f"{label}: {e}")
        finally:
            gw.close(ARGS.keep)


def make_certs(gw):
    """A test CA with a certificate for 127.0.0.1, and another CA that signed nothing of it."""
    def ssl(*args):
        r = subprocess.run(["openssl"] + list(args), capture_output=True, text=True, cwd=gw.root)
        if r.returncode != 0:
            raise Failure(f"openssl {args[0]}: {r.stderr.strip()}")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        ssl("req", "-x509", *ec, "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "1", "-subj", f"/CN={ca}")
    ssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(gw.path("san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "1", "-extfile", "san.ext")


class TlsFront:
    """The peer's TLS: a server on a free loopback port with the test CA's certificate, relaying
    each connection's bytes to SIPp over TCP. Counts the handshakes that failed."""

    def __init__(self, gw, sipp_port):
        import ssl
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(gw.path("server.pem"), gw.path("server.key"))
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.sipp_port = sipp_port
        self.failed = 0
        self.relayed = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            try:
                conn = self.ctx.wrap_socket(raw, server_side=True)
            except OSError:
                self.failed += 1
                raw.close()
                continue
            back = socket.create_connection(("127.0.0.1", self.sipp_port))
            threading.Thread(target=self._pipe, args=(conn, back), daemon=True).start()
            threading.Thread(target=self._pipe, args=(back, conn), daemon=True).start()

    def _pipe(self, a, b):
        while True:
            try:
                data = a.recv(4096)
                if not data:
                    break
                self.relayed += len(data)
                b.sendall(data)
            except OSError:
                break
        for s in (a, b):
            try:
                s.close()
            except OSError:
                pass

    def close(self):
        self.sock.close()


def case_transports(build):
    """A GSM call forwarded over TCP, and over TLS with a test CA; under another CA the TLS
    handshake fails and nothing reaches the peer."""
    if shutil.which("openssl") is None:
        raise Skip("openssl (the command) is missing: no test CA can be made")
    rows = [  # label, SIP_TRANSPORT, CA file (TLS), whether the call goes through
        ("tcp", "tcp", None, True),
        ("tls", "tls", "ca.pem", True),
        ("tls under another CA", "tls", "other-ca.pem", False),
    ]
    for label, transport, ca, connects in rows:
        phone = RtpPhone()
        sipp_port = free_port()
        gw = Gateway(build, "transports", {"TELPORT": "1"}, voice=False)
        front = None
        try:
            peer_port = sipp_port
            contact = {}
            if transport == "tls":
                make_certs(gw)
                front = TlsFront(gw, sipp_port)
                peer_port = front.port
                contact = {"CONTACT": f"sip:127.0.0.1:{front.port};transport=tls"}
            settings = dict(trunk(peer_port), L1_FW_NUM_TO_VOIP="801", SIP_TRANSPORT=transport)
            if ca:
                settings["SIP_CAFILE"] = gw.path(ca)
            for k, v in settings.items():
                gw.ctl("set", k, v)
            # atamg reads its settings at start: started again with them.
            gw.mg.send_signal(signal.SIGTERM)
            gw.mg.wait(timeout=5)
            gw.mg = gw.start([gw.bin("atamg"), "--root", gw.root], "atamg-2.log")
            sipp = Sipp(gw, "uas_answer.xml", dict(contact, RTPPORT=str(phone.port), HANGUP=""), ["-t", "t1"],
                        port=sipp_port)
            module_up(gw)
            gw.ctl("ring", "5551234")
            if connects:
                gw.wait("modem", "ATA", timeout=10)
                phone_hears_rtp = eventually(lambda: phone.packets > 5, 5, "RTP of the call")
                gw.ctl("hangup")
                sipp.wait(10)
            else:
                eventually(lambda: front.failed > 0, 10, "the refused handshake")
                time.sleep(1)
                if front.relayed:
                    raise Failure(f"{front.relayed} bytes reached the peer through an unchecked TLS")
                sipp.kill()
        except Failure as e:
            raise Failure(f"{label}: {e}")
        finally:
            if front:
                front.close()
            phone.close()
            gw.close(ARGS.keep)


class TlsBack(TlsFront):
    """A trunk's TLS toward atamg: a plain TCP port for SIPp, each connection relayed over TLS to
    atamg's SIP_PORT from the address src, atamg's certificate checked against the test CA."""

    def __init__(self, gw, src="127.0.0.1", cert=None):
        import ssl
        self.ctx = ssl.create_default_context(cafile=gw.path("ca.pem"))
        if cert:
            self.ctx.load_cert_chain(gw.path(cert + ".pem"), gw.path(cert + ".key"))
        self.gw = gw
        self.src = src
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.failed = 0
        self.relayed = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.gw.sip_port), timeout=5, source_address=(self.src, 0))
        return self.ctx.wrap_socket(raw, server_hostname="127.0.0.1")

    def _accept(self):
        while True:
            try:
                plain, _ = self.sock.accept()
            except OSError:
                return
            try:
                conn = self.connect()
                conn.settimeout(None)
            except OSError:
                self.failed += 1
                plain.close()
                continue
            threading.Thread(target=self._pipe, args=(plain, conn), daemon=True).start()
            threading.Thread(target=self._pipe, args=(conn, plain), daemon=True).start()


def tls_invite(conn, number):
    """A call to number sent on a TLS connection; the status line of atamg's final answer."""
    conn.sendall((f"INVITE sip:{number}@127.0.0.1 SIP/2.0\r\n"
                  "Via: SIP/2.0/TLS 127.0.0.2:5061;branch=z9hG4bK-tls-stranger\r\n"
                  "From: <sip:x@127.0.0.2>;tag=s1\r\nTo: <sip:" + number + "@127.0.0.1>\r\n"
                  "Call-ID: tls-stranger@127.0.0.2\r\nCSeq: 1 INVITE\r\n"
                  "Contact: <sip:x@127.0.0.2:5061;transport=tls>\r\nMax-Forwards: 70\r\n"
                  "Content-Length: 0\r\n\r\n").encode())
    data = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return data.split(b"\r\n")[0].decode(errors="replace")
        data += chunk
        for msg in data.split(b"\r\n\r\n")[:-1]:
            status = msg.split(b"\r\n")[0].decode(errors="replace")
            if not status.startswith("SIP/2.0 1"):
                return status


def case_tls_listener(build):
    """atamg's own certificate (SIP_CERTFILE): one open to others, then one without its key, are
    logged and atamg goes on without the listener; with a sound one a trunk's call in over TLS
    reaches the module, and a TLS client from neither SIP_SERVER nor SIP_ALLOWED gets 403."""
    if shutil.which("openssl") is None:
        raise Skip("openssl (the command) is missing: no test CA can be made")
    phone = RtpPhone()
    peer_port = free_port()
    gw = Gateway(build, "tls_listener", {"TELPORT": "1"}, voice=False)
    fronts = []
    try:
        make_certs(gw)
        with open(gw.path("atamg.pem"), "w") as f:
            f.write(open(gw.path("server.pem")).read() + open(gw.path("server.key")).read())
        os.chmod(gw.path("server.pem"), 0o600)
        os.chmod(gw.path("atamg.pem"), 0o640)
        settings = dict(trunk(peer_port), SIP_TRANSPORT="tls", SIP_CAFILE=gw.path("ca.pem"))
        for k, v in settings.items():
            gw.ctl("set", k, v)
        rows = [  # SIP_CERTFILE, what the log says of it
            ("missing.pem", "No such file or directory"),
            ("atamg.pem", "is open to group or others (mode 0640): chmod 600 it"),
            ("server.pem", "holds no private key"),
            ("atamg.pem", None),
        ]
        for n, (name, why) in enumerate(rows):
            if why is None:
                os.chmod(gw.path("atamg.pem"), 0o600)
            gw.ctl("set", "SIP_CERTFILE", gw.path(name))
            # atamg reads its settings at start: started again with them.
            gw.mg.send_signal(signal.SIGTERM)
            gw.mg.wait(timeout=5)
            log = f"atamg-{n + 2}.log"
            gw.mg = gw.start([gw.bin("atamg"), "--root", gw.root], log)
            eventually(lambda: gw.log_has("SIP on ", log), 5, "atamg's start")
            if why is None:
                break
            line = f"FAILED: SIP_CERTFILE {gw.path(name)}: "
            eventually(lambda: gw.log_has(line, log), 5, f"the log of {name}")
            with open(gw.path(log), errors="replace") as f:
                said = next(l for l in f if line in l)
            if why not in said or "no TLS listener" not in said:
                raise Failure(f"{name}: the log says {said.strip()!r}")
            # Not a byte of the key in the log.
            if "PRIVATE KEY" in open(gw.path(log), errors="replace").read():
                raise Failure("the key's content is in the log")
            back = TlsBack(gw)
            fronts.append(back)
            try:
                back.connect().close()
                raise Failure(f"{name}: a TLS handshake with atamg succeeded without a usable certificate")
            except OSError:
                pass
            if not gw.alive():
                raise Failure(f"{name}: atamg ended")
        if not gw.log_has("TLS connections taken on port", log):
            raise Failure("the listener's start is not logged")
        module_up(gw)
        gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
        # A stranger's TLS: the handshake is good (its certificate, of a CA atamg does not know,
        # is not asked for), the call is refused.
        stranger = TlsBack(gw, src="127.0.0.2", cert="other-ca")
        fronts.append(stranger)
        try:
            conn = stranger.connect()
            status = tls_invite(conn, "0456")
            conn.close()
        except OSError as e:
            raise Failure(f"a TLS client with a certificate of its own: {e}")
        if not status.startswith("SIP/2.0 403"):
            raise Failure(f"a stranger's call over TLS was answered {status!r}")
        # The trunk's call in over TLS reaches the module.
        gw.ctl("autoanswer", "300")
        back = TlsBack(gw)
        fronts.append(back)
        sipp = Sipp(gw, "uac_call.xml", {"RTPPORT": str(phone.port), "WAITBYE": ""},
                    ["-t", "t1", "-s", "0123", f"127.0.0.1:{back.port}"], port=peer_port, duration_ms=1500)
        gw.wait("modem", "ATD0123;", timeout=10)
        sipp.wait(15)
        gw.wait("modem", "ATH", timeout=5)
        if "ATD0456" in gw.ctl("last", "modem", "100"):
            raise Failure("the stranger's call was dialled")
    finally:
        for f in fronts:
            f.close()
        phone.close()
        gw.close(ARGS.keep)


def case_ptime(build):
    """Audio as peers send it: calls at ptime 10, 20, 30 and 60 each way; the phone hears the
    module's tone in packets of its own ptime, the module hears the phone's tone sent at it."""
    phone = RtpPhone()
    peer_port = free_port()
    gw = Gateway(build, "ptime", dict(trunk(peer_port), L1_FW_NUM_TO_VOIP="801"), voice="serial")
    try:
        module_up(gw)
        for ptime in (10, 20, 30, 60):
            with phone.lock:
                phone.sizes.clear()
                phone.audio.clear()
            phone.ptime = ptime
            phone.tone = None
            sipp = Sipp(gw, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": "", "PTIME": str(ptime)},
                        [], port=peer_port)
            gw.ctl("ring", "5551234")
            gw.wait("modem", "AT+CPCMREG=1", timeout=10)
            gw.ctl("voice", "tone", "1000")
            try:
                phone_hears(phone, 1000)
                phone.tone = 600
                module_hears(gw, 600)
            except Failure as e:
                raise Failure(f"ptime {ptime}: {e}")
            with phone.lock:
                sizes = set(phone.sizes)
            if sizes != {8 * ptime}:
                raise Failure(f"ptime {ptime}: the phone got packets of {sorted(sizes)} bytes")
            gw.ctl("voice", "tone", "0")
            gw.ctl("hangup")
            sipp.wait(10)
            gw.wait("modem", "AT+CPCMREG=0", timeout=5)
            phone.peer = None
    finally:
        phone.close()
        gw.close(ARGS.keep)


def case_malformed(build):
    """The malformed-SIP corpus (malformed/*.sip) replayed from the trunk's address and from a
    stranger's: atamg stays up, dials nothing, answers each of the stranger's datagrams at most
    once, discards the wrong Content-Lengths, and answers a proxy's ping with 200 after."""
    proxy = free_port()
    gw = Gateway(build, "malformed", dict(trunk(proxy), SIP_DIAL_ALLOWED="0123"), voice=False)
    corpus = sorted(glob.glob(os.path.join(HERE, "malformed", "*.sip")))
    try:
        if not corpus:
            raise Failure("no corpus")
        module_up(gw)
        gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
        gw.ctl("autoanswer", "300")
        for ip in ("127.0.0.1", "127.0.0.2"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((ip, proxy if ip == "127.0.0.1" else 0))
            s.settimeout(0.05)
            answers = {}
            for path in corpus:
                name = os.path.basename(path)
                with open(path, "rb") as f:
                    data = f.read()
                data = (data.replace(b"@PORT@", str(gw.sip_port).encode())
                        .replace(b"@SRCPORT@", str(s.getsockname()[1]).encode())
                        .replace(b"@NAME@", f"{name}-{ip}".encode()))
                s.sendto(data, ("127.0.0.1", gw.sip_port))
                answers[name] = 0
                time.sleep(0.05)
                if not gw.alive():
                    raise Failure(f"atamg ended at {name} from {ip}")
            # Answers told apart by their Call-ID, over longer than a retransmission's first wait.
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                try:
                    m = re.search(rb"Call-ID: ([^\r@]+)-" + re.escape(ip.encode()), s.recv(65536))
                except socket.timeout:
                    continue
                if m and m.group(1).decode() in answers:
                    answers[m.group(1).decode()] += 1
            s.close()
            if ip == "127.0.0.2":
                twice = [n for n, k in answers.items() if k > 1]
                if twice:
                    raise Failure(f"a stranger was answered more than once to {twice}")
                # A wrong Content-Length is dropped before anything else; a sound INVITE of a
                # stranger gets its one 403.
                heard = {n: answers[n] for n in ("clen_longer.sip", "clen_shorter.sip", "many_headers.sip")}
                if heard != {"clen_longer.sip": 0, "clen_shorter.sip": 0, "many_headers.sip": 1}:
                    raise Failure(f"answers to the stranger: {heard}")
        if "ATD" in gw.ctl("last", "modem", "100"):
            raise Failure("the corpus dialled")
        Sipp(gw, "uac_options.xml", {"CODE": "200", "ALLOW": "INVITE", "ACCEPT": "sdp", "SUPPORTED": "timer",
                                     "CHECK": "true"}, [f"127.0.0.1:{gw.sip_port}"], port=proxy).wait(10)
    finally:
        gw.close(ARGS.keep)


def reinvite(cseq, direction, rtpport):
    """A re-INVITE of the calling phone (uac_call.xml's dialogue) that puts the call on hold or
    takes it off, and its ACK."""
    return f"""<send retrans="500"><![CDATA[
      INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: phone <sip:phone@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To:[$peer_to]
      Call-ID: [call_id]
      CSeq: {cseq} INVITE
      Contact: <sip:phone@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=phone 53655765 {2353687637 + cseq} IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio {rtpport} RTP/AVP 0 8 101
      a=rtpmap:0 PCMU/8000
      a=rtpmap:8 PCMA/8000
      a=rtpmap:101 telephone-event/8000
      a={direction}
    ]]></send>
  <recv response="100" optional="true"/>
  <recv response="200"/>
  <send><![CDATA[
      ACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: phone <sip:phone@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To:[$peer_to]
      Call-ID: [call_id]
      CSeq: {cseq} ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]></send>"""


OPTIONS_ANSWER = """<recv request="OPTIONS"/>
  <send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      To:[$peer_to]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]></send>"""


def case_hold(build):
    """A SIP phone puts its call on hold (sendonly) and takes it back: no RTP reaches it while it
    holds; the call, silent both ways, outlives SIP_RTP_TIMEOUT by the in-dialog OPTIONS the
    phone answers; the audio comes back after."""
    phone = RtpPhone()
    trunk_port = free_port()
    gw = Gateway(build, "hold", dict(trunk(trunk_port), SIP_RTP_TIMEOUT="2"), voice=False)
    try:
        module_up(gw)
        gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
        gw.ctl("autoanswer", "300")
        # While it holds, the phone sends nothing either (its RTP muted from the test): the call
        # must be kept by the in-dialog OPTIONS, which the phone answers, not ended for silence.
        midcall = (f'<pause milliseconds="1000"/>' + reinvite(2, "sendonly", phone.port) +
                   OPTIONS_ANSWER + reinvite(3, "sendrecv", phone.port) + '<pause milliseconds="1500"/>')
        sipp = Sipp(gw, "uac_call.xml", {"RTPPORT": str(phone.port), "WAITBYE": "", "MIDCALL": midcall},
                    ["-s", "0123", f"127.0.0.1:{gw.sip_port}"], port=trunk_port, duration_ms=100)
        gw.wait("modem", "ATD0123;", timeout=15)
        counts = []
        t_end = time.monotonic() + 15
        held = False
        while sipp.proc.poll() is None and time.monotonic() < t_end:
            with phone.lock:
                counts.append(phone.packets)
            # Muted from the hold's re-INVITE to the one that takes the call back.
            try:
                with open(sipp.messages) as f:
                    seen = f.read()
            except OSError:
                seen = ""
            phone.mute = "a=sendonly" in seen and "CSeq: 3 INVITE" not in seen
            held = held or phone.mute
            time.sleep(0.1)
        sipp.wait(5)
        if not held:
            raise Failure("the phone never held the call")
        # The longest stretch without a new packet, and packets after it.
        still, best, best_end = 0, 0, 0
        for i in range(1, len(counts)):
            still = still + 1 if counts[i] == counts[i - 1] else 0
            if still > best:
                best, best_end = still, i
        if best < 10:
            raise Failure(f"RTP went on while the phone held the call (longest pause {best * 100} ms)")
        if counts[-1] - counts[best_end] < 20:
            raise Failure("no RTP after the call was taken off hold")
        if gw.log_has("call 1 ended"):
            raise Failure("the held call was ended")
    finally:
        phone.close()
        gw.close(ARGS.keep)


CASES = {
    "hold": case_hold,
    "malformed": case_malformed,
    "ptime": case_ptime,
    "transports": case_transports,
    "tls_listener": case_tls_listener,
    "registrar_contact": case_registrar_contact,
    "inbound_auth": case_inbound_auth,
    "sip_manners": case_sip_manners,
    "forged_source": case_forged_source,
    "dead_peer": case_dead_peer,
    "daemon_killed": case_daemon_killed,
    "no_codec": case_no_codec,
    "options": case_options,
    "gsm_to_sip": case_gsm_to_sip,
    "sip_to_gsm": case_sip_to_gsm,
    "two_stage": case_two_stage,
    "register": case_register,
    "stranger": case_stranger,
    "no_answer": case_no_answer,
    "usb_audio": case_usb_audio,
    "message": case_message,
    "atamg_killed": case_atamg_killed,
    "ata_first_at_once": start_order_case("ata_first", 0.0),
    "ata_first_5s": start_order_case("ata_first", 5.0),
    "mg_first_at_once": start_order_case("mg_first", 0.0),
    "mg_first_5s": start_order_case("mg_first", 5.0),
}


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("case")
    ARGS = ap.parse_args()
    if ARGS.case == "list":
        print("\n".join(CASES))
        return 0
    if shutil.which("sipp") is None:
        print("SKIP: sipp (Debian's sip-tester) is not installed: scripts/setup.sh --sip")
        return SKIP
    if not os.path.exists(os.path.join(ARGS.build, "atamg")):
        print("SKIP: atamg is not built (libre-dev, librem-dev or libasound2-dev missing)")
        return SKIP
    try:
        CASES[ARGS.case](ARGS.build)
    except Skip as e:
        print(f"SKIP: {e}")
        return SKIP
    except Failure as e:
        print(f"FAIL {ARGS.case}: {e}")
        return 1
    print(f"PASS {ARGS.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
