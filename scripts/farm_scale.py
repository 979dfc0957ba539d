#!/usr/bin/env python3
"""A farm at scale, on loopback: GATEWAYS gateways (atasim's board, the real ata and atamg under
a root each) behind Debian's Kamailio with the farm's kamailio.cfg (tests/e2e/farm), SIPp as
the phones placing CALLS calls through the proxy, up to half as many at once as there are
gateways. In the same run, SIPp places calls straight to one gateway's atamg, one at a time,
for the set-up time without the proxy. Prints every call placed or not, the set-up time
(INVITE to 200) p50/p99 both ways, and the processor time of each kind of process.

    scripts/farm_scale.py [--build build/default] [--gateways 20] [--calls 400] [--direct 20]

A few minutes; docs/farm.md has the figures. Exit 0 when every call was placed, 1 if not.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "farm"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "sip"))
import farm_e2e  # noqa: E402
from sip_e2e import Gateway, RtpPhone, Sipp, module_up, free_port  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def group_pids(pgid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.getpgid(int(d)) == pgid:
                    out.append(int(d))
            except OSError:
                pass
    return out


def rtts(sipp):
    """The response times SIPp traced (-trace_rtt), in ms."""
    base = sipp.xml.rsplit(".xml", 1)[0]
    d = os.path.dirname(sipp.xml)
    out = []
    for f in os.listdir(d):
        if f.endswith("_rtt.csv") and f.startswith(os.path.basename(base)):
            with open(os.path.join(d, f)) as fh:
                for line in fh:
                    parts = line.strip().split(";")
                    if len(parts) >= 3 and parts[2].isdigit():
                        out.append(float(parts[1]))
    return sorted(out)


def pct(v, p):
    if not v:
        return float("nan")
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def calls_of(log):
    ok = failed = 0
    with open(log, errors="replace") as f:
        for line in f:
            if line.strip().startswith("Successful call"):
                ok = int(line.split("|")[2])
            if line.strip().startswith("Failed call"):
                failed = int(line.split("|")[2])
    return ok, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build", "default"))
    ap.add_argument("--gateways", type=int, default=20)
    ap.add_argument("--calls", type=int, default=400)
    ap.add_argument("--direct", type=int, default=20)
    args = ap.parse_args()
    place = farm_e2e.Place()
    phone = RtpPhone()
    gateways = []
    try:
        t0 = time.monotonic()
        for i in range(args.gateways):
            gateways.append(Gateway(args.build, f"gw{i + 1}", dict(SIP_SERVER="", SIP_REGISTER="0",
                                                                     SIP_USER=f"gw{i + 1}"), voice=False))
        proxy = farm_e2e.Proxy(place, gateways, free_port())
        direct_port = free_port()
        for gw in gateways:
            gw.ctl("set", "SIP_SERVER", f"127.0.0.1:{proxy.port}")
            # The direct phone may call the first gateway too.
            gw.ctl("set", "SIP_ALLOWED", "127.0.0.1")
            gw.mg.send_signal(signal.SIGTERM)
            gw.mg.wait(timeout=5)
            gw.mg = gw.start([gw.bin("atamg"), "--root", gw.root], "atamg.log")
        for gw in gateways:
            module_up(gw)
            gw.wait_setting("GSM_STATUS", "LOGIN", timeout=30)
            gw.ctl("autoanswer", str(farm_e2e.ANSWER_MS))
        for gw in gateways:
            proxy.wait_state(gw, True, timeout=20)
        print(f"{args.gateways} gateways up and active behind the proxy in {time.monotonic() - t0:.0f} s")

        procs = {"atasim": [gw.sim.pid for gw in gateways], "ata": [gw.ata.pid for gw in gateways],
                 "atamg": [gw.mg.pid for gw in gateways], "kamailio": group_pids(proxy.proc.pid)}
        cpu0 = {k: sum(cpu_seconds(p) for p in v) for k, v in procs.items()}

        # Straight to one gateway, one call at a time: the set-up time without the proxy.
        first = gateways[0]
        subst = {"RTPPORT": str(phone.port), "WAITBYE": ""}
        direct = Sipp(place, os.path.join(farm_e2e.HERE, "uac_call.xml"), subst,
                      ["-s", "0123", "-r", "10", "-l", "1", "-trace_rtt", "-rtt_freq", "1",
                       f"127.0.0.1:{first.sip_port}"], port=direct_port, calls=args.direct,
                      duration_ms=farm_e2e.HOLD_MS)
        direct.proc.wait(timeout=args.direct * 10)
        # Wait for the proxy to hold the first gateway active again.
        proxy.wait_state(first, True, timeout=10)

        taken0 = {gw.name: farm_e2e.calls_taken(gw) for gw in gateways}
        t1 = time.monotonic()
        limit = max(1, args.gateways // 2)
        farm = Sipp(place, os.path.join(farm_e2e.HERE, "uac_call.xml"), subst,
                    ["-s", "0123", "-r", str(limit * 2), "-rp", "2000", "-l", str(limit), "-trace_rtt",
                     "-rtt_freq", "1", f"127.0.0.1:{proxy.port}"], calls=args.calls, duration_ms=farm_e2e.HOLD_MS)
        farm.proc.wait(timeout=args.calls * 5)
        wall = time.monotonic() - t1
        cpu1 = {k: sum(cpu_seconds(p) for p in v) for k, v in procs.items()}

        ok, failed = calls_of(place.path(os.path.basename(farm.messages).replace("-messages", "")))
        dok, dfailed = calls_of(place.path(os.path.basename(direct.messages).replace("-messages", "")))
        spread = sorted(farm_e2e.calls_taken(gw) - taken0[gw.name] for gw in gateways)
        v, d = rtts(farm), rtts(direct)
        print(f"through the proxy: {ok} of {args.calls} calls placed, {failed} failed, in {wall:.0f} s "
              f"(up to {limit} at once); calls per gateway {spread[0]} to {spread[-1]}")
        print(f"set-up time (INVITE to 200), through the proxy: p50 {pct(v, 50):.0f} ms, p99 {pct(v, 99):.0f} ms "
              f"({len(v)} calls)")
        print(f"set-up time, straight to one atamg: p50 {pct(d, 50):.0f} ms, p99 {pct(d, 99):.0f} ms "
              f"({dok} of {args.direct} placed)")
        for k in ("kamailio", "atamg", "ata", "atasim"):
            n = len(procs[k])
            used = cpu1[k] - cpu0[k]
            print(f"processor time of {k} ({n} process{'es' if n > 1 else ''}): {used:.1f} s in all, "
                  f"{used / max(1, n):.2f} s each, {100 * used / max(wall, 1) / max(1, n):.1f} % of a core each")
        return 0 if ok == args.calls and dok == args.direct else 1
    finally:
        phone.close()
        for gw in gateways:
            gw.close(False)
        place.close(False)


if __name__ == "__main__":
    sys.exit(main())
