#!/usr/bin/env python3
"""A farm on loopback: three gateways (each atasim's board with the real ata and atamg under a
root of its own) behind Debian's Kamailio with the dispatcher module (kamailio.cfg beside
this script, the one docs/farm.md shows), SIPp as the phones in front and as the PBX behind.

    tests/e2e/farm/farm_e2e.py --build DIR [--keep]

In one run: calls from SIP spread over the three; a gateway whose module is unregistered
answers the dispatcher's OPTIONS with 503 and gets no call; a 486 of a gateway fails over to
the next; a GSM call from every gateway reaches the PBX through the same proxy; a gateway
killed in a call: its call released, the calls after it placed on the others.

Exit status: 0 pass, 1 fail, 77 skipped (kamailio, kamcmd or SIPp missing, Kamailio cannot
run here, or atamg not built).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sip"))
import sip_e2e  # noqa: E402  the gateway, SIPp and RTP helpers of the SIP tests
from sip_e2e import Failure, Gateway, RtpPhone, Sipp, Skip, eventually, free_port, module_up  # noqa: E402

SKIP = 77


class _GatewayRoots:
    """The gateways' roots of a farm are named farm-sip-*: what cleans up after the SIP tests'
    own roots leaves them alone."""

    @staticmethod
    def mkdtemp(prefix="", dir=None):
        return tempfile.mkdtemp(prefix="farm-" + prefix, dir=dir)


sip_e2e.tempfile = _GatewayRoots
# Each gateway has one module, so one call at a time, and answers the proxy's OPTIONS with 503
# while it is in one: the proxy leaves it out until its next ping, up to a second after the
# call. The phones place one call at a time (a call lasts over a second: the daemon sees the
# answer at its next poll of the module), so the next goes to a gateway that is free and known
# to be.
RATE = 10
ANSWER_MS = 100
HOLD_MS = 100
CONFIG = os.path.join(HERE, "kamailio.cfg")


class Place:
    """Where the proxy and the phones keep their files and processes (as a Gateway does)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="farm-", dir="/tmp")
        self.procs = []
        self.sipp_runs = 0

    def path(self, name):
        # A scenario of this folder is named by its whole path: its copy goes here all the same.
        return os.path.join(self.root, os.path.basename(name))

    def start(self, argv, log, pass_fds=(), env=None):
        f = open(self.path(log), "wb")
        # In its own folder: what a program writes where it runs (SIPp's traces) stays there.
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             pass_fds=pass_fds, start_new_session=True, env=env, cwd=self.root)
        self.procs.append(p)
        return p

    def close(self, keep):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        if keep:
            print(f"proxy's files kept: {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


class Proxy:
    """Kamailio on a free loopback port, its dispatcher's set 1 the gateways, PBX the SIPp behind."""

    def __init__(self, place, gateways, pbx_port):
        self.place = place
        self.port = free_port()
        with open(place.path("dispatcher.list"), "w") as f:
            for gw in gateways:
                f.write(f"1 sip:127.0.0.1:{gw.sip_port}\n")
        self.ctl = place.path("kamailio_ctl")
        self.log = place.path("kamailio.log")
        self.proc = place.start(
            ["kamailio", "-f", CONFIG, "-DD", "-E", "-Y", place.root, "-P", place.path("kamailio.pid"),
             "-w", place.root, "-A", f"PROXY_LISTEN=udp:127.0.0.1:{self.port}",
             "-A", f'DISPATCHER_LIST="{place.path("dispatcher.list")}"',
             "-A", f'CTL_SOCKET="unix:{self.ctl}"', "-A", f'PBX="sip:127.0.0.1:{pbx_port}"'],
            "kamailio.log")
        deadline = time.monotonic() + 10
        while not os.path.exists(self.ctl):
            if self.proc.poll() is not None:
                with open(self.log, errors="replace") as f:
                    why = [l.strip() for l in f if "ERROR" in l or "CRITICAL" in l]
                raise Skip("kamailio cannot run here: " + (" / ".join(why[:3]) or f"exit {self.proc.returncode}"))
            if time.monotonic() > deadline:
                raise Failure("kamailio did not open its control socket within 10 s")
            time.sleep(0.05)

    def states(self):
        """Each destination's flags as the dispatcher holds them: {"127.0.0.1:port": "AP", ...}."""
        r = subprocess.run(["kamcmd", "-s", f"unix:{self.ctl}", "dispatcher.list"], capture_output=True,
                           text=True, timeout=10)
        out = {}
        uri = None
        for line in r.stdout.splitlines():
            m = re.search(r"URI: sip:([0-9.]+:[0-9]+)", line)
            if m:
                uri = m.group(1)
            m = re.search(r"FLAGS: (\w+)", line)
            if m and uri:
                out[uri] = m.group(1)
                uri = None
        return out

    def wait_state(self, gw, active, timeout=6):
        key = f"127.0.0.1:{gw.sip_port}"
        try:
            eventually(lambda: self.states().get(key, "").startswith("A" if active else "I"), timeout,
                       f"the dispatcher holds {gw.name} {'active' if active else 'inactive'}")
        except Failure as e:
            raise Failure(f"{e} (it holds {self.states()})")

    def log_count(self, text):
        with open(self.log, errors="replace") as f:
            return f.read().count(text)


def calls_taken(gw):
    """The INVITEs this gateway's atamg took to a line (its log says each)."""
    with open(gw.path("atamg.log"), errors="replace") as f:
        return len(re.findall(r"call \d+ from \S+ to line \d+", f.read()))


def calls_up(gw):
    """The calls this gateway's atamg saw answered."""
    with open(gw.path("atamg.log"), errors="replace") as f:
        return f.read().count("ringing -> connected")


def phones(place, proxy, phone, calls, rate, hold_ms, wait_bye=False):
    """SIPp as the phones in front of the proxy: calls to 0123, rate a second, each held."""
    subst = {"RTPPORT": str(phone.port), "WAITBYE": '<nop next="wait_bye"/>' if wait_bye else ""}
    args = ["-s", "0123", "-r", str(rate), "-rp", "1000", "-l", "1", f"127.0.0.1:{proxy.port}"]
    return Sipp(place, os.path.join(HERE, "uac_call.xml"), subst, args, calls=calls, duration_ms=None if wait_bye else hold_ms)


def unregistered(gw, lost):
    gw.ctl("creg", "0" if lost else "1")
    gw.ctl("modem", "say", "+CREG: 0,0" if lost else "+CREG: 0,1")
    gw.wait_setting("GSM_STATUS", "LOGOUT" if lost else "LOGIN", timeout=5)


def first_dialled(gateways, before, timeout=10):
    """The gateway whose count of taken calls grew first."""
    def grew():
        for gw in gateways:
            if calls_taken(gw) > before[gw.name]:
                return gw
        return None
    return eventually(grew, timeout, "a gateway takes the call")


def run(build, keep):
    place = Place()
    phone = RtpPhone()
    gateways = []
    try:
        pbx_port = free_port()
        for i in range(3):
            gateways.append(Gateway(build, f"gw{i + 1}",
                                    dict(SIP_SERVER="", SIP_REGISTER="0", SIP_USER=f"gw{i + 1}",
                                         L1_FW_NUM_TO_VOIP="801"), voice=False))
        proxy = Proxy(place, gateways, pbx_port)
        for gw in gateways:
            # The gateways' trunk is the proxy: they take calls from it and send theirs to it.
            gw.ctl("set", "SIP_SERVER", f"127.0.0.1:{proxy.port}")
        # atamg reads its settings at its start: start it again with the proxy's address.
        for gw in gateways:
            gw.mg.send_signal(signal.SIGTERM)
            gw.mg.wait(timeout=5)
            gw.mg = gw.start([gw.bin("atamg"), "--root", gw.root], "atamg.log")
        a, b, c = gateways
        for gw in gateways:
            module_up(gw)
            gw.wait_setting("GSM_STATUS", "LOGIN", timeout=15)
            gw.ctl("autoanswer", str(ANSWER_MS))
        for gw in gateways:
            proxy.wait_state(gw, True, timeout=10)
        print("three gateways active behind the proxy")

        # A gateway whose module is not registered answers OPTIONS with 503: it gets no call.
        unregistered(c, True)
        proxy.wait_state(c, False)
        before = {gw.name: calls_taken(gw) for gw in gateways}
        phones(place, proxy, phone, calls=6, rate=RATE, hold_ms=HOLD_MS).wait(40)
        got = {gw.name: calls_taken(gw) - before[gw.name] for gw in gateways}
        print(f"6 calls with gw3 unregistered: {got}")
        if got["gw3"] != 0 or got["gw1"] == 0 or got["gw2"] == 0 or got["gw1"] + got["gw2"] < 6:
            raise Failure(f"the calls did not go to the registered gateways only: {got}")

        # Registered again: the calls spread over all three.
        unregistered(c, False)
        proxy.wait_state(c, True)
        before = {gw.name: calls_taken(gw) for gw in gateways}
        phones(place, proxy, phone, calls=24, rate=RATE, hold_ms=HOLD_MS).wait(90)
        got = {gw.name: calls_taken(gw) - before[gw.name] for gw in gateways}
        print(f"24 calls over three gateways: {got}")
        if min(got.values()) < 4 or sum(got.values()) < 24:
            raise Failure(f"the calls did not spread over the three gateways: {got}")

        # A 486 from the gateway that took the call: the proxy tries the next one.
        for gw in gateways:
            proxy.wait_state(gw, True)
            gw.ctl("autoanswer", "0")
        before = {gw.name: calls_taken(gw) for gw in gateways}
        busy_before = proxy.log_count(": 486, next ")
        call = phones(place, proxy, phone, calls=1, rate=1, hold_ms=HOLD_MS)
        first = first_dialled(gateways, before)
        first.wait("modem", "ATD0123;", timeout=5)
        first.ctl("busy")
        others = [gw for gw in gateways if gw is not first]
        second = first_dialled(others, before)
        second.wait("modem", "ATD0123;", timeout=5)
        second.ctl("answer")
        call.wait(15)
        if proxy.log_count(": 486, next ") <= busy_before:
            raise Failure(f"the proxy did not see {first.name}'s 486 before it tried {second.name}")
        print(f"486 from {first.name}: the call placed on {second.name}")

        # A GSM call on every gateway reaches the PBX behind the same proxy.
        for gw in gateways:
            gw.ctl("autoanswer", str(ANSWER_MS))
        pbx = Sipp(place, "uas_answer.xml", {"RTPPORT": str(phone.port), "HANGUP": '<nop next="peer_hangs_up"/>'},
                   [], port=pbx_port, calls=3, duration_ms=300)
        for i, gw in enumerate(gateways):
            gw.ctl("ring", f"555000{i + 1}")
            gw.wait("modem", "ATA", timeout=10)
            gw.wait("modem", "ATH", timeout=10)
        pbx.wait(15)
        with open(pbx.messages, errors="replace") as f:
            seen = f.read()
        for i in range(3):
            if f"sip:555000{i + 1}@" not in seen:
                raise Failure(f"the PBX got no call from gw{i + 1} (5550001..3)")
        print("a GSM call from each gateway reached the PBX through the proxy")

        # A gateway killed in a call: atamg ends its call with BYE, the proxy routes around it.
        before = {gw.name: calls_up(gw) for gw in gateways}
        long_call = phones(place, proxy, phone, calls=1, rate=1, hold_ms=0, wait_bye=True)
        victim = eventually(lambda: next((gw for gw in gateways if calls_up(gw) > before[gw.name]), None), 10,
                            "the long call answered")
        victim.ata.send_signal(signal.SIGKILL)
        victim.ata.wait()
        long_call.wait(10)  # its BYE came: the call is released
        rest = [gw for gw in gateways if gw is not victim]
        before = {gw.name: calls_taken(gw) for gw in gateways}
        phones(place, proxy, phone, calls=6, rate=RATE, hold_ms=HOLD_MS).wait(40)
        got = {gw.name: calls_taken(gw) - before[gw.name] for gw in gateways}
        print(f"{victim.name} killed in a call: released; 6 calls after it: {got}")
        if sum(got[gw.name] for gw in rest) < 6 or any(got[gw.name] == 0 for gw in rest):
            raise Failure(f"the calls after the kill were not placed on the other two: {got}")
    finally:
        phone.close()
        for gw in gateways:
            gw.close(keep)
        place.close(keep)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    for tool, why in (("kamailio", "Debian's kamailio is not installed"), ("kamcmd", "kamcmd (kamailio) is not installed"),
                      ("sipp", "sipp (Debian's sip-tester) is not installed")):
        if shutil.which(tool) is None:
            print(f"SKIP: {why}: scripts/setup.sh --sip")
            return SKIP
    if not os.path.exists(os.path.join(args.build, "atamg")):
        print("SKIP: atamg is not built (scripts/setup.sh --sip)")
        return SKIP
    sip_e2e.ARGS = args
    try:
        run(args.build, args.keep)
    except Skip as e:
        print(f"SKIP: {e}")
        return SKIP
    except Failure as e:
        print(f"FAIL farm: {e}")
        return 1
    print("PASS farm")
    return 0


if __name__ == "__main__":
    sys.exit(main())
